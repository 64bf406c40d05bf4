// Win32 thread, lock and sleep, of platform/platform.h.
#include <windows.h>

#include <process.h>
#include <stdlib.h>  // _doserrno

#include "platform/last_error.h"

namespace {

// The server starts one thread and creates one lock: each handle points at
// the one slot here, which also carries the portable procedure and its
// argument through the Win32 start routine's one pointer. A second one at
// the same time is refused as the system refuses one too many.
struct ThreadSlot {
    volatile LONG inUse;
    HANDLE thread;
    ThreadProcedure procedure;
    void* argument;
};
ThreadSlot gThread;

// The registry's lock is held for a copy or a scan of at most 64 slots, twice
// per pass at most: a slim reader/writer lock, taken exclusively, does that in
// user space, where a kernel mutex costs a system call to take and another to
// release. The same one lock with the same rules; only its cost changes.
volatile LONG gLockInUse = 0;
SRWLOCK gLock = SRWLOCK_INIT;

// Started through the C runtime (_beginthreadex), not CreateThread: the
// thread prints and formats through the runtime, which then sets up its
// per-thread state for it and frees it when the thread ends.
unsigned __stdcall runThread(void*) {
    gThread.procedure(gThread.argument);
    return 0;
}

}  // namespace

ThreadHandle startThread(ThreadProcedure procedure, void* argument) {
    if (InterlockedCompareExchange(&gThread.inUse, 1, 0) != 0) {
        noteError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    gThread.procedure = procedure;
    gThread.argument = argument;
    unsigned threadId;
    _doserrno = 0;
    gThread.thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, runThread, nullptr, 0, &threadId));
    if (gThread.thread == nullptr) {
        // _doserrno has the system's code when the system refused the
        // thread; when the runtime refused by itself, the thread's last
        // error is the best reason there is.
        const unsigned long code = _doserrno;
        noteError(static_cast<int>(code != 0 ? code : GetLastError()));
        InterlockedExchange(&gThread.inUse, 0);
        return nullptr;
    }
    return &gThread;
}

void joinThread(ThreadHandle) {
    WaitForSingleObject(gThread.thread, INFINITE);
    CloseHandle(gThread.thread);
    InterlockedExchange(&gThread.inUse, 0);
}

MutexHandle createMutex() {
    if (InterlockedCompareExchange(&gLockInUse, 1, 0) != 0) {
        noteError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    InitializeSRWLock(&gLock);
    return &gLock;
}

void lockMutex(MutexHandle mutex) {
    AcquireSRWLockExclusive(static_cast<SRWLOCK*>(mutex));
}

void unlockMutex(MutexHandle mutex) {
    ReleaseSRWLockExclusive(static_cast<SRWLOCK*>(mutex));
}

void closeMutex(MutexHandle) {
    // A slim lock owns no kernel object: nothing to release but the slot.
    InterlockedExchange(&gLockInUse, 0);
}

void sleepMilliseconds(int milliseconds) {
    Sleep(static_cast<DWORD>(milliseconds));
}

uint32_t monotonicMilliseconds() {
    return GetTickCount();
}
