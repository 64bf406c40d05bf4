// POSIX thread, mutex and sleep, the functions of platform/platform.h.
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>

#include "platform/last_error.h"

namespace {

// The server starts one thread and creates one mutex: each handle points at
// the one slot here, and no memory is allocated. A second one at the same
// time is refused, as the system refuses one too many.
struct ThreadSlot {
    std::atomic<bool> inUse;
    pthread_t thread;
    ThreadProcedure procedure;
    void* argument;
};
ThreadSlot gThread;
std::atomic<bool> gMutexInUse{false};
pthread_mutex_t gMutex;

void* runThread(void*) {
    gThread.procedure(gThread.argument);
    return nullptr;
}

}  // namespace

ThreadHandle startThread(ThreadProcedure procedure, void* argument) {
    if (gThread.inUse.exchange(true)) {
        noteError(EAGAIN);  // as pthread_create says when out of threads
        return nullptr;
    }
    gThread.procedure = procedure;
    gThread.argument = argument;
    const int error = pthread_create(&gThread.thread, nullptr, runThread, nullptr);
    if (error != 0) {
        noteError(error);
        gThread.inUse.store(false);
        return nullptr;
    }
    return &gThread;
}

void joinThread(ThreadHandle) {
    pthread_join(gThread.thread, nullptr);
    gThread.inUse.store(false);
}

MutexHandle createMutex() {
    if (gMutexInUse.exchange(true)) {
        noteError(EAGAIN);
        return nullptr;
    }
    const int error = pthread_mutex_init(&gMutex, nullptr);
    if (error != 0) {
        noteError(error);
        gMutexInUse.store(false);
        return nullptr;
    }
    return &gMutex;
}

void lockMutex(MutexHandle mutex) {
    pthread_mutex_lock(static_cast<pthread_mutex_t*>(mutex));
}

void unlockMutex(MutexHandle mutex) {
    pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex));
}

void closeMutex(MutexHandle mutex) {
    pthread_mutex_destroy(static_cast<pthread_mutex_t*>(mutex));
    gMutexInUse.store(false);
}

void sleepMilliseconds(int milliseconds) {
    timespec left = {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

uint32_t monotonicMilliseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint32_t>(now.tv_sec * 1000u + now.tv_nsec / 1000000);
}
