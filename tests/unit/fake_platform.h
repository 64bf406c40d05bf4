// A scripted machine for the unit tests, linked in place of the real one.
// Sockets are numbers with byte streams behind them, failures are switches,
// and every call that matters for the order of start-up and shutdown is
// written to an event log.
//
// The server's acceptance thread runs for real (a native thread and mutex
// under the fake), so every piece of state here is guarded by one lock. A
// socket call or output made while the calling thread holds the registry
// mutex is logged as an event ("... called with the registry lock held").
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace fake {

constexpr SocketHandle kOwnSocket = 3;  // the listening or the connection socket

// What a client socket holds for receive: bytes that have arrived, and how the
// connection ends once they are taken. While neither, receive would block.
enum class End { Open, Closed, Reset, Error };
// The codes the fake's failures leave, as describeLastError names them.
constexpr int kWouldBlockCode = 10035;
constexpr int kResetCode = 10054;
// End::Error fails a receive with this code unless the stream names another;
// the code's kind is platform's list (platform/windows/error_codes.h), read
// as Winsock's or, with errnoCode, as POSIX's (platform/posix/errors.cpp).
constexpr int kServerBrokenError = 10038;  // not a socket: the server's own fault

struct Stream {
    std::string pending;
    End end = End::Open;
    int errorCode = kServerBrokenError;  // for End::Error
    bool errnoCode = false;              // errorCode is a POSIX errno, not Winsock's
};

// One readiness poll: -1 for a failed poll, otherwise the ready sockets. A
// scripted poll answers at once, whether or not it would have waited; one
// made afterRest first waits as an unscripted one does (see State::polls).
struct Poll {
    int result;
    std::vector<SocketHandle> ready;
    bool afterRest = false;
};
inline Poll failedPoll() { return {-1, {}}; }
inline Poll failedAfterRest() { return {-1, {}, true}; }
inline Poll ready(std::vector<SocketHandle> sockets) { return {0, std::move(sockets)}; }

struct State {
    // Switches: the named call fails.
    bool failStartup = false, failOpen = false, failBind = false, failListen = false;
    bool failMutex = false, failThread = false, failResolve = false, failConnect = false;
    bool failStopAccepting = false;  // the acceptance thread's stop cannot be made

    // Acceptance: these are handed out first; then accept fails at once if
    // acceptFails, and otherwise blocks until the stop is raised, acceptFails or
    // a socket to hand out (see acceptLater).
    std::deque<SocketHandle> toAccept;
    bool acceptFails = false;
    // Before any of that, accepts that fail with these Winsock codes, one
    // each: connections that failed before they were taken, or any other.
    std::deque<int> toAcceptFailures;

    // The service loop's polls, in order. When they run out, a waiting poll
    // acts as a real one: it finds the members whose stream has bytes or an
    // end ready, and when there are none it blocks until the wake-up is
    // raised or a stream changes. If endWhenIdle, accepting fails as soon as
    // such a poll would block, which ends the server. (A zero-time-out poll
    // after the script finds nothing and fails accepting the same way.)
    std::deque<Poll> polls;
    bool endWhenIdle = true;
    std::vector<uint32_t> polledCounts;  // the set size each poll was given
    int zeroTimeoutPolls = 0;            // of them, made with a time-out of 0
    bool loopResting = false;            // blocked in a waiting poll now

    // The service loop's wake-up: whether it cannot be created, how often
    // it was created, raised and closed, and raises no poll has taken yet.
    bool failWakeup = false;
    // The next rest is ended by a raise alone, not by a peer's bytes or
    // end: the loop has not noticed yet what a real one would a moment later.
    bool restUntilRaised = false;
    int wakeupsCreated = 0, raises = 0, wakeupsClosed = 0;
    int stopsCreated = 0;  // the acceptance thread's stop
    int pendingRaises = 0;

    std::map<SocketHandle, Stream> streams;
    // What arrives anew on a socket whenever a receive has taken its last
    // pending byte: a peer that sends as fast as it is read.
    std::map<SocketHandle, std::string> refills;
    std::vector<SocketHandle> receivedFrom;  // one entry per receive call
    // Pieces still on their way: each arrives once a receive has taken the
    // last pending byte before it, and the stream's end only after them all.
    std::map<SocketHandle, std::deque<std::string>> arrivingLater;

    // The clock monotonicMilliseconds reads. It runs only when the
    // acceptance thread's wait with a time-out runs out, and that wait
    // lasts until the service loop has polled again or rests: see
    // acceptConnection. When each socket was closed, by that clock.
    uint32_t clockMilliseconds = 0;
    std::map<SocketHandle, uint32_t> closedAtMilliseconds;

    // Client: input for readLine, the payload of each sendAll call in order
    // with what it was told of what follows, and the indices of the sendAll
    // calls that fail.
    std::string input;
    size_t inputPosition = 0;
    std::vector<std::string> sends;
    std::vector<Sending> sendings;
    std::set<size_t> failingSends;
    // The sendAll calls, by index, whose wait for room a reset ends.
    std::set<size_t> resetSends;
    // Where the reader has to wait: the offsets in input (each a line's
    // start) typed only after the lines before them were read, and the end
    // of input. Any other line is at hand, as in a piped file.
    std::set<size_t> inputWaitsAt;
    // Bytes sent with more to follow that have not left yet: a send Now
    // (of no bytes, when it only lets them go: flushed) and the close let
    // them go. What was held each time readLine had to wait, each time the
    // client slept (waiting for a reset), and what the close let go.
    size_t heldBytes = 0;
    std::vector<size_t> flushed;
    std::vector<size_t> heldAtInputWaits;
    std::vector<size_t> heldAtSleeps;
    size_t heldAtClose = 0;

    // The client's peer. Its FIN is there once this many sends have been
    // made; if peerClosed it has closed as well, and the first send made
    // after the FIN draws a reset, which peerState shows from the first
    // look after that send on, or resetLooksLate looks later. Once
    // resetAfterSends sends have been made the connection is reset: later
    // sends fail with it and peerState says Gone.
    size_t finAfterSends = SIZE_MAX;
    bool peerClosed = false;
    size_t resetLooksLate = 0;
    size_t looksAfterDraw = 0;
    size_t resetAfterSends = SIZE_MAX;
    // What the main thread slept, in all (the client's waits for a reset).
    int mainSleptMilliseconds = 0;
    // The client's close. What shutdownSending answers: 1, the close may
    // drop what is still queued (Windows); 0, it delivers it (POSIX); -1,
    // the connection is gone. What bytesAcknowledged answers in each whole
    // second of the fake clock (the last from then on; none: the system
    // cannot say). When the server's end arrives, by that clock, which
    // only the client's waits for that end move on.
    int shutdownAnswer = 1;
    std::vector<uint64_t> acknowledgedEachSecond;
    uint32_t serverEndsAtMilliseconds = UINT32_MAX;

    // The two orders the registry lock leaves open. holdAfterRegistering: the
    // acceptance thread, once it has released the lock after registering,
    // waits until the service loop has polled twice. reacceptOnClose: closing
    // one of these sockets makes the acceptance thread accept the same
    // number as a new connection, and the close returns only once that
    // thread is back in accept.
    bool holdAfterRegistering = false;
    std::set<SocketHandle> reacceptOnClose;

    // What outputControlBytes gives: every stray byte 0x80 to 0x9F shows
    // as a control, as at a terminal, unless a test says otherwise.
    uint32_t outputControlBytes = 0xFFFFFFFFu;

    // Lines written on standard error, without their line break.
    std::vector<std::string> diagnostics;

    // "| text" for each output line; the other entries name platform calls.
    std::vector<std::string> events;
    std::string partialLine;

    // Acceptance thread progress, for the fake sleep to wait on.
    bool acceptBlocked = false;
    // The socket the acceptance thread accepts on, and whether another
    // thread closed it while that thread was blocked on it.
    SocketHandle acceptingOn = kInvalidSocket;
    bool closedUnderAccept = false;
    bool acceptHeld = false;  // by holdAfterRegistering
    bool stopped = false;
    bool threadEnded = false;
    ThreadProcedure procedure = nullptr;
    void* argument = nullptr;
};

// Clears the state. Keep the returned lock-free
// reference only while no second thread runs, or go through lock().
State& install();
std::unique_lock<std::mutex> lock();
State& state();

// Lines written so far (the "| " events without the marker).
std::vector<std::string> outputLines();
// What a peer does while the server runs: connects (the acceptance thread
// takes it), sends bytes, ends its connection. Each wakes whatever waits.
void acceptLater(SocketHandle socket, const std::string& sent = "");
void peerSends(SocketHandle socket, const std::string& bytes);
void peerEnds(SocketHandle socket, End end);
// Accepting fails from now on (a blocked accept returns -1).
void failAccepting();
// Waits (up to the fake's give-up time) until the condition holds on the
// state; returns whether it did.
bool waitUntil(const std::function<bool(const State&)>& condition);
// Events other than output lines.
std::vector<std::string> calls();
bool called(const std::string& event);

// Frame bytes as a client sends them.
std::string frame(const std::string& body);
std::string header(uint32_t length);

}  // namespace fake
