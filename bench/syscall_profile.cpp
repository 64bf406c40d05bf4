// The benchmark's profiler: preloaded into the server, it times the server's system calls.
//
// The profile run preloads it (LD_PRELOAD). It times the receives, the poll,
// the output writes and the lock calls of each thread with the time-stamp
// counter (a monotonic clock where there is none) and prints the totals on
// SIGTERM. An exact count, because a sampling profiler on a virtual machine
// can put most samples on the poll, which is not where the time goes.
#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

// Ticks of the cheapest clock there is: the x86 time-stamp counter, or
// elsewhere the monotonic clock in nanoseconds. Only differences are used,
// converted with the rate measured at start-up, so either will do.
inline unsigned long long ticks() {
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<unsigned long long>(now.tv_sec) * 1000000000ull +
           static_cast<unsigned long long>(now.tv_nsec);
#endif
}

enum Kind { kRecv, kPoll, kWrite, kLock, kUnlock, kKinds };
const char* const kNames[kKinds] = {"recv", "poll", "write", "mutex_lock", "mutex_unlock"};

// Totals of one thread, counted from its first receive; `atLastRecv` is a
// copy taken at each receive, so the idle passes after the last frame (until
// the benchmark stops the server) are left out.
struct Totals {
    unsigned long long cycles[kKinds];
    unsigned long long calls[kKinds];
    unsigned long long longest[kKinds];  // the longest single call
};
struct Slot {
    Totals running;
    Totals atLastRecv;
    unsigned long long firstRecvTsc;
    unsigned long long lastRecvTsc;
    // Time between the starts of successive polls: one pass of the loop.
    unsigned long long lastPollTsc;
    unsigned long long longestPass;
    unsigned long long passesOver1ms;
};
double gCyclesPerMs = 0;
constexpr int kSlots = 8;
Slot gSlots[kSlots];
std::atomic<int> gNextSlot{0};
thread_local int tSlot = -1;
unsigned long long gStartTsc;
timespec gStartTime;

Slot& mine() {
    if (tSlot < 0) {
        tSlot = gNextSlot.fetch_add(1) % kSlots;
    }
    return gSlots[tSlot];
}

void account(Kind k, unsigned long long start) {
    const unsigned long long end = ticks();
    Slot& s = mine();
    if (k == kRecv && s.firstRecvTsc == 0) {
        s.firstRecvTsc = start;
    }
    if (s.firstRecvTsc == 0 && k != kLock && k != kUnlock && k != kWrite) {
        return;  // nothing received yet: idle start-up passes
    }
    if (s.firstRecvTsc == 0) {
        // The acceptance thread receives nothing: keep only its longest calls.
        if (end - start > s.atLastRecv.longest[k]) s.atLastRecv.longest[k] = end - start;
        return;
    }
    if (end - start > s.running.longest[k]) s.running.longest[k] = end - start;
    if (k == kPoll) {
        if (s.lastPollTsc != 0) {
            const unsigned long long pass = start - s.lastPollTsc;
            if (pass > s.longestPass) s.longestPass = pass;
            if (gCyclesPerMs > 0 && static_cast<double>(pass) > gCyclesPerMs) ++s.passesOver1ms;
        }
        s.lastPollTsc = start;
    }
    s.running.cycles[k] += end - start;
    s.running.calls[k] += 1;
    if (k == kRecv) {
        s.lastRecvTsc = end;
        s.atLastRecv = s.running;
    }
}

template <typename F>
F next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void dump(int) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const unsigned long long tsc = ticks();
    const double ns = (now.tv_sec - gStartTime.tv_sec) * 1e9 + (now.tv_nsec - gStartTime.tv_nsec);
    const double nsPerCycle = ns / static_cast<double>(tsc - gStartTsc);
    char line[256];
    for (int i = 0; i < kSlots && i < gNextSlot.load(); ++i) {
        const Slot& s = gSlots[i];
        if (s.firstRecvTsc == 0) {
            // The acceptance thread receives nothing: how long it waited at most.
            int n = snprintf(line, sizeof line, "profile_acceptor_longest_lock_ms=%.3f\n"
                             "profile_acceptor_longest_write_ms=%.3f\n",
                             static_cast<double>(s.atLastRecv.longest[kLock]) * nsPerCycle / 1e6,
                             static_cast<double>(s.atLastRecv.longest[kWrite]) * nsPerCycle / 1e6);
            write(2, line, static_cast<size_t>(n));
            continue;
        }
        const double wall = static_cast<double>(s.lastRecvTsc - s.firstRecvTsc) * nsPerCycle;
        int n = snprintf(line, sizeof line, "profile_wall_ms=%.3f\nprofile_longest_pass_ms=%.3f\n"
                         "profile_passes_over_1ms=%llu\n", wall / 1e6,
                         static_cast<double>(s.longestPass) * nsPerCycle / 1e6, s.passesOver1ms);
        write(2, line, static_cast<size_t>(n));
        for (int k = 0; k < kKinds; ++k) {
            n = snprintf(line, sizeof line, "profile_%s_calls=%llu\nprofile_%s_ms=%.3f\nprofile_%s_longest_ms=%.3f\n",
                         kNames[k], s.atLastRecv.calls[k], kNames[k],
                         static_cast<double>(s.atLastRecv.cycles[k]) * nsPerCycle / 1e6, kNames[k],
                         static_cast<double>(s.atLastRecv.longest[k]) * nsPerCycle / 1e6);
            write(2, line, static_cast<size_t>(n));
        }
    }
    _exit(0);
}

__attribute__((constructor)) void setUp() {
    gStartTsc = ticks();
    clock_gettime(CLOCK_MONOTONIC, &gStartTime);
    signal(SIGTERM, dump);
    // The counter's rate, roughly, so passes over 1 ms can be counted as they come.
    timespec pause = {0, 20000000};
    const unsigned long long t0 = ticks();
    nanosleep(&pause, nullptr);
    gCyclesPerMs = static_cast<double>(ticks() - t0) / 20.0;
}

}  // namespace

extern "C" {

ssize_t recv(int fd, void* buffer, size_t length, int flags) {
    static auto real = next<ssize_t (*)(int, void*, size_t, int)>("recv");
    const unsigned long long t = ticks();
    ssize_t r = real(fd, buffer, length, flags);
    account(kRecv, t);
    return r;
}

int poll(pollfd* fds, nfds_t count, int timeout) {
    static auto real = next<int (*)(pollfd*, nfds_t, int)>("poll");
    const unsigned long long t = ticks();
    int r = real(fds, count, timeout);
    account(kPoll, t);
    return r;
}

ssize_t write(int fd, const void* buffer, size_t length) {
    static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    if (fd != 1) return real(fd, buffer, length);
    const unsigned long long t = ticks();
    ssize_t r = real(fd, buffer, length);
    account(kWrite, t);
    return r;
}

int pthread_mutex_lock(pthread_mutex_t* m) {
    static auto real = next<int (*)(pthread_mutex_t*)>("pthread_mutex_lock");
    const unsigned long long t = ticks();
    int r = real(m);
    account(kLock, t);
    return r;
}

int pthread_mutex_unlock(pthread_mutex_t* m) {
    static auto real = next<int (*)(pthread_mutex_t*)>("pthread_mutex_unlock");
    const unsigned long long t = ticks();
    int r = real(m);
    account(kUnlock, t);
    return r;
}

}  // extern "C"
