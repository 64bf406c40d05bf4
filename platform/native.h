// The native functions behind the Platform table, one set in posix/, one in
// windows/, under the same names; native_table.cpp gathers them.
#pragma once

#include "platform/platform.h"

int nativeSocketsStartup();
void nativeSocketsCleanup();
SocketHandle nativeOpenStreamSocket();
int nativeBindAnyAddress(SocketHandle socket, unsigned short port);
int nativeListenOn(SocketHandle socket, int backlog);
SocketHandle nativeAcceptConnection(SocketHandle listening, WakeupHandle stop);
int nativeResolveHost(const char* name, uint32_t* address);
int nativeConnectTo(SocketHandle socket, uint32_t address, unsigned short port);
int nativePollReadable(SocketSet* set);
int nativeReceive(SocketHandle socket, void* buffer, int length);
int nativeSendAll(SocketHandle socket, const void* buffer, int length, Sending sending);
void nativeFinishSending(SocketHandle socket);
void nativeCloseSocket(SocketHandle socket);
SocketError nativeLastSocketError();
PeerState nativePeerState(SocketHandle socket);
int nativeBytesWaiting(SocketHandle socket);

ThreadHandle nativeStartThread(ThreadProcedure procedure, void* argument);
void nativeJoinThread(ThreadHandle thread);
MutexHandle nativeCreateMutex();
void nativeLockMutex(MutexHandle mutex);
void nativeUnlockMutex(MutexHandle mutex);
void nativeCloseMutex(MutexHandle mutex);
void nativeSleepMilliseconds(int milliseconds);

void nativeWriteOutput(const char* text, size_t length);
uint32_t nativeOutputControlBytes();
int nativeReadLine(char* buffer, int capacity, bool* lineEnded, bool* moreAtHand);
void nativePauseConsole();

void nativeClaimStandardDescriptors();
void nativeDescribeLastError(char* buffer, size_t capacity);
void nativeWriteDiagnostic(const char* text, size_t length);

WakeupHandle nativeCreateWakeup();
void nativeRaiseWakeup(WakeupHandle wakeup);
int nativeWaitReadable(SocketSet* set, WakeupHandle wakeup);
void nativeCloseWakeup(WakeupHandle wakeup);

// The calling thread's last error, kept in errors.cpp of each platform.
// noteError keeps the system's own code of a failure that is no socket
// call's (the thread, mutex and console code report theirs).
void noteError(int systemError);
// Kept across a stretch (the output path) that may fail on its own and must
// not change it: the code and kind of the last failure, and the thread's
// own error variable (errno on POSIX, GetLastError on Windows).
struct SavedError {
    int systemError;
    SocketError kind;
    int threadError;
};
SavedError saveError();
void restoreError(const SavedError& saved);
