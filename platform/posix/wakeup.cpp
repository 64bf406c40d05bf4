// The POSIX wake-up: a descriptor to poll that another thread makes
// readable, an eventfd or a self-pipe where there is none (compat.h). Any
// number of raises between two waits costs the waiter one wake-up and never
// blocks the raiser.
#include "platform/posix/wakeup.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <unistd.h>

#include "platform/last_error.h"
#include "platform/posix/compat.h"
#include "platform/posix/errors.h"

namespace {
struct Wakeup {
    std::atomic<bool> inUse;
    int readFd;
    int writeFd;
};
// The service loop's wake-up and the acceptance thread's stop, and room to
// spare: no memory is allocated.
constexpr int kWakeups = 4;
Wakeup gWakeups[kWakeups] = {{{false}, -1, -1}, {{false}, -1, -1}, {{false}, -1, -1}, {{false}, -1, -1}};
}  // namespace

WakeupHandle createWakeup() {
    for (Wakeup& slot : gWakeups) {
        bool expected = false;
        if (slot.inUse.compare_exchange_strong(expected, true)) {
            if (!openWakeupDescriptors(&slot.readFd, &slot.writeFd)) {
                failWith(errno);
                slot.inUse.store(false);
                return nullptr;
            }
            return &slot;
        }
    }
    failWith(EMFILE);
    return nullptr;
}

void raiseWakeup(WakeupHandle wakeup) {
    if (wakeup == nullptr) {
        return;
    }
    // Eight bytes, as an eventfd takes them: one raise added to its counter,
    // or eight bytes in the pipe. A pipe that is full drops the raise, since
    // the bytes in it raise it already.
    const uint64_t one = 1;
    while (write(static_cast<Wakeup*>(wakeup)->writeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

int wakeupDescriptor(WakeupHandle wakeup) {
    return static_cast<Wakeup*>(wakeup)->readFd;
}

bool drainWakeup(WakeupHandle wakeup) {
    // An eventfd gives its whole counter in one read of eight bytes, a pipe
    // what fits the buffer: a read shorter than the buffer has emptied it.
    // Neither ever blocks.
    char raised[64];
    for (;;) {
        const ssize_t got = read(wakeupDescriptor(wakeup), raised, sizeof raised);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        if (static_cast<size_t>(got) < sizeof raised) {
            return true;
        }
    }
}

void closeWakeup(WakeupHandle wakeup) {
    if (wakeup == nullptr) {
        return;
    }
    Wakeup* slot = static_cast<Wakeup*>(wakeup);
    close(slot->readFd);
    if (slot->writeFd != slot->readFd) {
        close(slot->writeFd);
    }
    slot->inUse.store(false);
}
