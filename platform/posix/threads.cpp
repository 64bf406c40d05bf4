// POSIX thread, mutex and sleep, of platform/platform.h.
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>

#include "platform/last_error.h"

namespace {

// Handles point into these small fixed pools: no memory is allocated.
constexpr int kPoolSize = 4;

struct ThreadSlot {
    std::atomic<bool> inUse;
    pthread_t thread;
    ThreadProcedure procedure;
    void* argument;
};

struct MutexSlot {
    std::atomic<bool> inUse;
    pthread_mutex_t mutex;
};

ThreadSlot gThreads[kPoolSize];
MutexSlot gMutexes[kPoolSize];

template <typename Slot>
Slot* claimSlot(Slot (&pool)[kPoolSize]) {
    for (Slot& slot : pool) {
        bool expected = false;
        if (slot.inUse.compare_exchange_strong(expected, true)) {
            return &slot;
        }
    }
    return nullptr;
}

void* runThread(void* slotAddress) {
    ThreadSlot* slot = static_cast<ThreadSlot*>(slotAddress);
    slot->procedure(slot->argument);
    return nullptr;
}

}  // namespace

ThreadHandle startThread(ThreadProcedure procedure, void* argument) {
    ThreadSlot* slot = claimSlot(gThreads);
    if (slot == nullptr) {
        noteError(EAGAIN);  // as pthread_create says when out of threads
        return nullptr;
    }
    slot->procedure = procedure;
    slot->argument = argument;
    const int error = pthread_create(&slot->thread, nullptr, runThread, slot);
    if (error != 0) {
        noteError(error);
        slot->inUse.store(false);
        return nullptr;
    }
    return slot;
}

void joinThread(ThreadHandle thread) {
    ThreadSlot* slot = static_cast<ThreadSlot*>(thread);
    pthread_join(slot->thread, nullptr);
    slot->inUse.store(false);
}

MutexHandle createMutex() {
    MutexSlot* slot = claimSlot(gMutexes);
    if (slot == nullptr) {
        noteError(EAGAIN);
        return nullptr;
    }
    const int error = pthread_mutex_init(&slot->mutex, nullptr);
    if (error != 0) {
        noteError(error);
        slot->inUse.store(false);
        return nullptr;
    }
    return slot;
}

void lockMutex(MutexHandle mutex) {
    pthread_mutex_lock(&static_cast<MutexSlot*>(mutex)->mutex);
}

void unlockMutex(MutexHandle mutex) {
    pthread_mutex_unlock(&static_cast<MutexSlot*>(mutex)->mutex);
}

void closeMutex(MutexHandle mutex) {
    MutexSlot* slot = static_cast<MutexSlot*>(mutex);
    pthread_mutex_destroy(&slot->mutex);
    slot->inUse.store(false);
}

void sleepMilliseconds(int milliseconds) {
    timespec left = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
