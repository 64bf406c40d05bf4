#include <windows.h>

#include "platform/native.h"

namespace {

// The Win32 start routine takes one pointer; carry the portable procedure
// and its argument in a fixed slot.
constexpr int kPoolSize = 4;

struct ThreadSlot {
    volatile LONG inUse;
    HANDLE thread;
    ThreadProcedure procedure;
    void* argument;
};

ThreadSlot gThreads[kPoolSize];

DWORD WINAPI runThread(LPVOID slotAddress) {
    ThreadSlot* slot = static_cast<ThreadSlot*>(slotAddress);
    slot->procedure(slot->argument);
    return 0;
}

}  // namespace

ThreadHandle nativeStartThread(ThreadProcedure procedure, void* argument) {
    for (ThreadSlot& slot : gThreads) {
        if (InterlockedCompareExchange(&slot.inUse, 1, 0) != 0) {
            continue;
        }
        slot.procedure = procedure;
        slot.argument = argument;
        DWORD threadId;
        slot.thread = CreateThread(nullptr, 0, runThread, &slot, 0, &threadId);
        if (slot.thread == nullptr) {
            nativeNoteError(static_cast<int>(GetLastError()));
            InterlockedExchange(&slot.inUse, 0);
            return nullptr;
        }
        return &slot;
    }
    return nullptr;
}

void nativeWaitThread(ThreadHandle thread) {
    WaitForSingleObject(static_cast<ThreadSlot*>(thread)->thread, INFINITE);
}

void nativeCloseThread(ThreadHandle thread) {
    ThreadSlot* slot = static_cast<ThreadSlot*>(thread);
    CloseHandle(slot->thread);
    InterlockedExchange(&slot->inUse, 0);
}

MutexHandle nativeCreateMutex() {
    return CreateMutexA(nullptr, FALSE, nullptr);
}

void nativeLockMutex(MutexHandle mutex) {
    WaitForSingleObject(static_cast<HANDLE>(mutex), INFINITE);
}

void nativeUnlockMutex(MutexHandle mutex) {
    ReleaseMutex(static_cast<HANDLE>(mutex));
}

void nativeCloseMutex(MutexHandle mutex) {
    CloseHandle(static_cast<HANDLE>(mutex));
}

void nativeSleepMilliseconds(int milliseconds) {
    Sleep(static_cast<DWORD>(milliseconds));
}
