// Win32 thread, lock and sleep, of platform/platform.h.
#include <windows.h>

#include <process.h>
#include <stdlib.h>  // _doserrno

#include "platform/last_error.h"

namespace {

// The Win32 start routine takes one pointer; carry the portable procedure
// and its argument in a fixed slot. Locks live in fixed slots too.
constexpr int kPoolSize = 4;

struct ThreadSlot {
    volatile LONG inUse;
    HANDLE thread;
    ThreadProcedure procedure;
    void* argument;
};

ThreadSlot gThreads[kPoolSize];

struct MutexSlot {
    volatile LONG inUse;
    SRWLOCK lock;
};

MutexSlot gMutexes[kPoolSize];

// Started through the C runtime (_beginthreadex), not CreateThread: the
// thread prints and formats through the runtime, which then sets up its
// per-thread state for it and frees it when the thread ends.
unsigned __stdcall runThread(void* slotAddress) {
    ThreadSlot* slot = static_cast<ThreadSlot*>(slotAddress);
    slot->procedure(slot->argument);
    return 0;
}

}  // namespace

ThreadHandle startThread(ThreadProcedure procedure, void* argument) {
    for (ThreadSlot& slot : gThreads) {
        if (InterlockedCompareExchange(&slot.inUse, 1, 0) != 0) {
            continue;
        }
        slot.procedure = procedure;
        slot.argument = argument;
        unsigned threadId;
        _doserrno = 0;
        slot.thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, runThread, &slot, 0, &threadId));
        if (slot.thread == nullptr) {
            // _doserrno has the system's code when the system refused the
            // thread; when the runtime refused by itself, the thread's last
            // error is the best reason there is.
            const unsigned long code = _doserrno;
            noteError(static_cast<int>(code != 0 ? code : GetLastError()));
            InterlockedExchange(&slot.inUse, 0);
            return nullptr;
        }
        return &slot;
    }
    return nullptr;
}

void joinThread(ThreadHandle thread) {
    ThreadSlot* slot = static_cast<ThreadSlot*>(thread);
    WaitForSingleObject(slot->thread, INFINITE);
    CloseHandle(slot->thread);
    InterlockedExchange(&slot->inUse, 0);
}

// The registry's lock is held for a copy or a scan of at most 64 slots, twice
// per pass at most: a slim reader/writer lock, taken exclusively, does that in
// user space, where a kernel mutex costs a system call to take and another to
// release. The same one lock with the same rules; only its cost changes.
MutexHandle createMutex() {
    for (MutexSlot& slot : gMutexes) {
        if (InterlockedCompareExchange(&slot.inUse, 1, 0) == 0) {
            InitializeSRWLock(&slot.lock);
            return &slot;
        }
    }
    return nullptr;
}

void lockMutex(MutexHandle mutex) {
    AcquireSRWLockExclusive(&static_cast<MutexSlot*>(mutex)->lock);
}

void unlockMutex(MutexHandle mutex) {
    ReleaseSRWLockExclusive(&static_cast<MutexSlot*>(mutex)->lock);
}

void closeMutex(MutexHandle mutex) {
    // A slim lock owns no kernel object: nothing to release but the slot.
    InterlockedExchange(&static_cast<MutexSlot*>(mutex)->inUse, 0);
}

void sleepMilliseconds(int milliseconds) {
    Sleep(static_cast<DWORD>(milliseconds));
}
