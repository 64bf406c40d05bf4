// The native Platform table: the machine's own functions, entry by entry.
#include "platform/native.h"

namespace {

// Filled by field name, not by position: many entries share a type (the
// mutex's lock, unlock and close; the thread's wait and close), so a table
// filled in order would still compile after a reordering and connect the
// wrong functions without a word. Worked out at compile time, so the table
// is constant data: no guarded initialisation at the first call, and with it
// no C++ runtime library that the programs would load for that alone.
constexpr Platform makeNativeTable() {
    Platform table = {};
    table.socketsStartup = nativeSocketsStartup;
    table.socketsCleanup = nativeSocketsCleanup;
    table.openStreamSocket = nativeOpenStreamSocket;
    table.bindAnyAddress = nativeBindAnyAddress;
    table.listenOn = nativeListenOn;
    table.acceptConnection = nativeAcceptConnection;
    table.resolveHost = nativeResolveHost;
    table.connectTo = nativeConnectTo;
    table.pollReadable = nativePollReadable;
    table.receive = nativeReceive;
    table.sendAll = nativeSendAll;
    table.finishSending = nativeFinishSending;
    table.closeSocket = nativeCloseSocket;
    table.lastSocketError = nativeLastSocketError;

    table.startThread = nativeStartThread;
    table.joinThread = nativeJoinThread;
    table.createMutex = nativeCreateMutex;
    table.lockMutex = nativeLockMutex;
    table.unlockMutex = nativeUnlockMutex;
    table.closeMutex = nativeCloseMutex;
    table.sleepMilliseconds = nativeSleepMilliseconds;

    table.writeOutput = nativeWriteOutput;
    table.outputControlBytes = nativeOutputControlBytes;
    table.readLine = nativeReadLine;
    table.pauseConsole = nativePauseConsole;

    table.claimStandardDescriptors = nativeClaimStandardDescriptors;
    table.describeLastError = nativeDescribeLastError;
    table.writeDiagnostic = nativeWriteDiagnostic;
    table.peerState = nativePeerState;
    table.bytesWaiting = nativeBytesWaiting;

    table.createWakeup = nativeCreateWakeup;
    table.raiseWakeup = nativeRaiseWakeup;
    table.waitReadable = nativeWaitReadable;
    table.closeWakeup = nativeCloseWakeup;
    return table;
}

constexpr Platform kNativeTable = makeNativeTable();

}  // namespace

const Platform& nativePlatform() {
    return kNativeTable;
}
