// The native functions behind the Platform table, one set in posix/, one in windows/.
// Both use the same names; native_table.cpp gathers them into the native table.
#pragma once

#include "platform/platform.h"

int nativeSocketsStartup();
void nativeSocketsCleanup();
SocketHandle nativeOpenStreamSocket();
int nativeBindAnyAddress(SocketHandle socket, unsigned short port);
int nativeListenOn(SocketHandle socket, int backlog);
SocketHandle nativeAcceptConnection(SocketHandle listening);
void nativeStopAccepting(SocketHandle listening);
int nativeResolveHost(const char* name, uint32_t* address);
int nativeConnectTo(SocketHandle socket, uint32_t address, unsigned short port);
int nativePollReadable(SocketSet* set);
int nativeReceive(SocketHandle socket, void* buffer, int length);
int nativeSendAll(SocketHandle socket, const void* buffer, int length, Sending sending);
void nativeFlushSends(SocketHandle socket);
void nativeFinishSending(SocketHandle socket);
void nativeCloseSocket(SocketHandle socket);
SocketError nativeLastSocketError();

ThreadHandle nativeStartThread(ThreadProcedure procedure, void* argument);
void nativeWaitThread(ThreadHandle thread);
void nativeCloseThread(ThreadHandle thread);
MutexHandle nativeCreateMutex();
void nativeLockMutex(MutexHandle mutex);
void nativeUnlockMutex(MutexHandle mutex);
void nativeCloseMutex(MutexHandle mutex);
void nativeSleepMilliseconds(int milliseconds);

void nativeWriteOutput(const char* text, size_t length);
uint32_t nativeOutputControlBytes();
int nativeReadLine(char* buffer, int capacity, bool* lineEnded);
bool nativeLineAtHand(int capacity);
void nativePauseConsole();

void nativeClaimStandardDescriptors();
void nativeDescribeLastError(char* buffer, size_t capacity);
void nativeWriteDiagnostic(const char* text, size_t length);
PeerState nativePeerState(SocketHandle socket, int waitMilliseconds);
int nativeBytesWaiting(SocketHandle socket);
// Keeps the system's own code of a failure that is no socket call's, for
// nativeDescribeLastError: the thread, mutex and console code report theirs.
void nativeNoteError(int systemError);
// The calling thread's last error, kept across a stretch (the output path)
// that may fail on its own and must not change it.
struct NativeErrorState {
    int systemError;
    SocketError kind;
    int errnoValue;
};
NativeErrorState nativeSaveError();
void nativeRestoreError(const NativeErrorState& saved);

WakeupHandle nativeCreateWakeup();
void nativeRaiseWakeup(WakeupHandle wakeup);
int nativeWaitReadable(SocketSet* set, WakeupHandle wakeup);
void nativeCloseWakeup(WakeupHandle wakeup);
int nativePrepareStopAccepting(SocketHandle listening);
