#include "platform/native.h"

const Platform& nativePlatform() {
    static const Platform table = {
        nativeSocketsStartup,  nativeSocketsCleanup, nativeOpenStreamSocket, nativeBindAnyAddress,
        nativeListenOn,        nativeAcceptConnection, nativeStopAccepting,  nativeResolveHost,
        nativeConnectTo,       nativePollReadable,   nativeReceive,          nativeSendAll,
        nativeCloseSocket,     nativeLastSocketError, nativeStartThread,     nativeWaitThread,
        nativeCloseThread,     nativeCreateMutex,    nativeLockMutex,        nativeUnlockMutex,
        nativeCloseMutex,      nativeSleepMilliseconds, nativeWriteOutput,   nativeReadLine,
        nativePauseConsole,
        nativeClaimStandardDescriptors, nativeDescribeLastError, nativeWriteDiagnostic, nativePeerHasGone,
        nativeCreateWakeup,    nativeRaiseWakeup,    nativeWaitReadable,     nativeCloseWakeup,
    };
    return table;
}
