// The POSIX wake-up: the service loop's rest, and the stop of an accept.
#include "platform/posix/wakeup.h"

#include <cerrno>
#include <cstdint>
#include <unistd.h>

#include "platform/native.h"
#include "platform/posix/compat.h"
#include "platform/posix/sockets.h"

namespace {
// The service loop's wake-up and the acceptance thread's stop, and room to
// spare.
constexpr int kWakeups = 4;
Wakeup gWakeups[kWakeups] = {
    {{false}, -1, -1, {-1}},
    {{false}, -1, -1, {-1}},
    {{false}, -1, -1, {-1}},
    {{false}, -1, -1, {-1}},
};
}  // namespace

Wakeup* openWakeup() {
    for (Wakeup& slot : gWakeups) {
        bool expected = false;
        if (slot.inUse.compare_exchange_strong(expected, true)) {
            if (!openWakeupDescriptors(&slot.readFd, &slot.writeFd)) {
                slot.inUse.store(false);
                return nullptr;
            }
            return &slot;
        }
    }
    errno = EMFILE;
    return nullptr;
}

void raiseWakeup(const Wakeup* wakeup) {
    // Eight bytes, as an eventfd takes them: one raise added to its counter,
    // or eight bytes in the pipe. A pipe that is full drops the raise, since
    // the bytes in it raise it already.
    const uint64_t one = 1;
    while (write(wakeup->writeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

bool takeRaises(const Wakeup* wakeup) {
    // An eventfd gives its whole counter in one read of eight bytes, a pipe
    // what fits the buffer: a read shorter than the buffer has emptied it.
    // Neither ever blocks.
    char raised[64];
    for (;;) {
        const ssize_t got = read(wakeup->readFd, raised, sizeof raised);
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

void closeWakeup(Wakeup* wakeup) {
    close(wakeup->readFd);
    if (wakeup->writeFd != wakeup->readFd) {
        close(wakeup->writeFd);
    }
    wakeup->stopsAccepting.store(-1);
    wakeup->inUse.store(false);
}

void keepStopAccepting(Wakeup* stop, int listening) {
    closeStopAccepting(listening);
    stop->stopsAccepting.store(listening);
}

const Wakeup* stopAcceptingOf(int listening) {
    for (const Wakeup& slot : gWakeups) {
        if (slot.inUse.load() && slot.stopsAccepting.load() == listening) {
            return &slot;
        }
    }
    return nullptr;
}

void closeStopAccepting(int listening) {
    if (listening < 0) {
        return;
    }
    for (Wakeup& slot : gWakeups) {
        if (slot.inUse.load() && slot.stopsAccepting.load() == listening) {
            closeWakeup(&slot);
        }
    }
}

void closeEveryStopAccepting() {
    for (Wakeup& slot : gWakeups) {
        if (slot.inUse.load() && slot.stopsAccepting.load() >= 0) {
            closeWakeup(&slot);
        }
    }
}

WakeupHandle nativeCreateWakeup() {
    Wakeup* wakeup = openWakeup();
    if (wakeup == nullptr) {
        failWith(errno);
    }
    return wakeup;
}

void nativeRaiseWakeup(WakeupHandle wakeup) {
    if (wakeup != nullptr) {
        raiseWakeup(static_cast<const Wakeup*>(wakeup));
    }
}

void nativeCloseWakeup(WakeupHandle wakeup) {
    if (wakeup != nullptr) {
        closeWakeup(static_cast<Wakeup*>(wakeup));
    }
}
