// The POSIX wake-up, shared by the wait of the service loop (waitReadable)
// and the stop of an accept (stopAccepting).
#pragma once

#include <atomic>

// A descriptor to poll that another thread makes readable: an eventfd, or a
// self-pipe where there is none (compat.h). Any number of raises between
// two waits costs the waiter one wake-up and never blocks the raiser.
struct Wakeup {
    std::atomic<bool> inUse;
    int readFd;
    int writeFd;
    // The listening socket whose accept this wake-up stops, or -1.
    std::atomic<int> stopsAccepting;
};

// Null, with errno, when none could be made.
Wakeup* openWakeup();
void raiseWakeup(const Wakeup* wakeup);
// Takes every raise made so far; false, with errno, when reading failed.
bool takeRaises(const Wakeup* wakeup);
void closeWakeup(Wakeup* wakeup);

// The stop of the accept on a listening socket: made by
// nativePrepareStopAccepting, found by the accept, closed with the socket.
void keepStopAccepting(Wakeup* stop, int listening);
const Wakeup* stopAcceptingOf(int listening);  // null: none
void closeStopAccepting(int listening);
// Every stop still made, for the clean-up, which releases every socket.
void closeEveryStopAccepting();
