// The scripted machine of the unit tests (see fake_platform.h): a definition
// of each function of platform/platform.h, linked in place of the real ones.
#include "fake_platform.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/protocol.h"
#include "common/utf8.h"
#include "platform/last_error.h"
#include "platform/posix/error_codes.h"
#include "platform/windows/error_codes.h"

using namespace fake;

namespace fake {
namespace {

std::mutex gLock;
std::condition_variable gChanged;
State gState;
int gStopToken;
// What the fake's failures leave: the kind for lastSocketError, and a
// Winsock-like code that describeLastError names.
thread_local SocketError tLastError = SocketError::None;
thread_local int tSystemError = 0;

int fail(int code, SocketError kind = SocketError::Other) {
    tSystemError = code;
    tLastError = kind;
    return kSocketError;
}

// Long enough for any sanitised run, short enough that a fault shows up as a
// failing test rather than a hung one.
constexpr auto kGiveUp = std::chrono::seconds(20);

using Guard = std::lock_guard<std::mutex>;

void log(const std::string& event) {
    gState.events.push_back(event);
}

// The registry lock guards one registry operation at a time: no socket call
// and no output may happen while this thread holds it.
thread_local bool tHoldsRegistryLock = false;
thread_local bool tIsAcceptanceThread = false;

// Called with gLock held.
void checkLockFree(const char* call) {
    if (tHoldsRegistryLock) {
        log(std::string(call) + " called with the registry lock held");
    }
}

}  // namespace
}  // namespace fake

void lockMutex(MutexHandle mutex) {
    static_cast<std::mutex*>(mutex)->lock();
    if (tHoldsRegistryLock) {
        Guard g(gLock);
        log("registry lock taken twice");
    }
    tHoldsRegistryLock = true;
}


void unlockMutex(MutexHandle mutex) {
    tHoldsRegistryLock = false;
    static_cast<std::mutex*>(mutex)->unlock();
    if (tIsAcceptanceThread) {
        std::unique_lock<std::mutex> l(gLock);
        if (gState.holdAfterRegistering) {
            gState.acceptHeld = true;
            gChanged.notify_all();
            if (!gChanged.wait_for(l, kGiveUp, [] { return gState.polledCounts.size() >= 2; })) {
                log("registering gave up waiting");
            }
            gState.acceptHeld = false;
        }
    }
}


int socketsStartup() {
    Guard g(gLock);
    log("socketsStartup");
    if (gState.failStartup) {
        return fail(10091);
    }
    return 0;
}


void socketsCleanup() {
    Guard g(gLock);
    log("socketsCleanup");
}


SocketHandle openStreamSocket() {
    Guard g(gLock);
    log("openStreamSocket");
    if (gState.failOpen) {
        return fail(10024);
    }
    return kOwnSocket;
}


int bindAnyAddress(SocketHandle socket, unsigned short port) {
    Guard g(gLock);
    log("bind " + std::to_string(socket) + " " + std::to_string(port));
    if (gState.failBind) {
        return fail(10048, winsockErrorKind(10048));
    }
    return 0;
}


int listenOn(SocketHandle socket, int backlog) {
    Guard g(gLock);
    log("listen " + std::to_string(socket) + " " +
        (backlog == kLargestListenBacklog ? std::string("largest") : std::to_string(backlog)));
    if (gState.failListen) {
        return fail(10022);
    }
    return 0;
}


SocketHandle acceptConnection(SocketHandle listening, WakeupHandle stop, int timeoutMilliseconds) {
    std::unique_lock<std::mutex> l(gLock);
    checkLockFree("accept");
    gState.acceptingOn = listening;
    if (stop != &gStopToken) {
        log("accept without the stop");
    }
    if (!gState.toAcceptFailures.empty()) {
        const int code = gState.toAcceptFailures.front();
        gState.toAcceptFailures.pop_front();
        return fail(code, winsockErrorKind(code));
    }
    for (;;) {
        if (!gState.toAccept.empty()) {
            SocketHandle next = gState.toAccept.front();
            gState.toAccept.pop_front();
            return next;
        }
        if (gState.stopped || gState.acceptFails) {
            return fail(10004);  // interrupted
        }
        if (timeoutMilliseconds >= 0) {
            // The fake's clock runs only while the service loop goes on (it
            // polls), or while it rests with nothing to wake it: a thread
            // that waits for the loop never outruns it.
            const size_t polls = gState.polledCounts.size();
            gState.acceptBlocked = true;
            gChanged.notify_all();
            const bool woken = gChanged.wait_for(l, kGiveUp, [polls] {
                return gState.stopped || gState.acceptFails || !gState.toAccept.empty() ||
                       gState.polledCounts.size() != polls || (gState.loopResting && gState.pendingRaises == 0);
            });
            gState.acceptBlocked = false;
            if (!woken) {
                log("accept gave up waiting for the loop");
            }
            if (!gState.toAccept.empty() || gState.stopped || gState.acceptFails) {
                continue;
            }
            gState.clockMilliseconds += static_cast<uint32_t>(timeoutMilliseconds);
            return fail(kWouldBlockCode, SocketError::WouldBlock);
        }
        gState.acceptBlocked = true;
        gChanged.notify_all();
        const bool woken = gChanged.wait_for(l, kGiveUp, [] {
            return gState.stopped || gState.acceptFails || !gState.toAccept.empty() || gState.closedUnderAccept;
        });
        gState.acceptBlocked = false;
        if (gState.closedUnderAccept) {
            // What a real accept would do on a handle closed under it is
            // undefined: the fake ends the thread, and the log says why.
            return fail(10038);
        }
        if (!woken) {
            log("accept gave up waiting");
            return fail(10004);
        }
    }
}


int resolveHost(const char* name, uint32_t* address) {
    Guard g(gLock);
    log(std::string("resolveHost ") + name);
    if (gState.failResolve) {
        return fail(11001);
    }
    *address = 0x0100007F;
    return 0;
}


int connectTo(SocketHandle socket, uint32_t, unsigned short port) {
    Guard g(gLock);
    log("connect " + std::to_string(socket) + " " + std::to_string(port));
    if (gState.failConnect) {
        return fail(10061);
    }
    return 0;
}

namespace fake {
namespace {

// Called with gLock held. Keeps the members the poll calls ready, in the
// set's order; a failed poll leaves the set alone.
int answer(SocketSet* set, const Poll& poll) {
    if (poll.result < 0) {
        return fail(10022);
    }
    uint32_t kept = 0;
    for (uint32_t i = 0; i < set->count; ++i) {
        if (std::find(poll.ready.begin(), poll.ready.end(), set->handles[i]) != poll.ready.end()) {
            set->handles[kept++] = set->handles[i];
        }
    }
    set->count = kept;
    return static_cast<int>(kept);
}

std::vector<SocketHandle> readableMembers(const SocketSet* set);

}  // namespace
}  // namespace fake

namespace fake {
namespace {

// The server's look without waiting (a time-out of 0). Called with gLock held.
int pollReadable(SocketSet* set) {
    checkLockFree("poll");
    gState.polledCounts.push_back(set->count);
    ++gState.zeroTimeoutPolls;
    gChanged.notify_all();
    if (gState.polls.empty()) {
        if (!gState.endWhenIdle) {
            return answer(set, Poll{0, readableMembers(set)});
        }
        gState.acceptFails = true;
        gChanged.notify_all();
        return 0;
    }
    Poll poll = gState.polls.front();
    gState.polls.pop_front();
    return answer(set, poll);
}

// The client's wait for its server's end at the close, up to a time-out:
// the end comes at serverEndsAtMilliseconds, or with the FIN or the reset
// of the peer's script; otherwise the time runs out on the fake's clock.
// Called with gLock held.
int waitForTheServersEnd(SocketSet* set, int timeoutMilliseconds) {
    const size_t made = gState.sends.size();
    const uint32_t timeout = static_cast<uint32_t>(timeoutMilliseconds);
    Stream& stream = gState.streams[set->handles[0]];
    if (made >= gState.resetAfterSends || (gState.peerClosed && made > gState.finAfterSends)) {
        stream.end = End::Reset;
    } else if (made >= gState.finAfterSends) {
        stream.end = End::Closed;
    } else if (gState.serverEndsAtMilliseconds <= gState.clockMilliseconds + timeout) {
        gState.clockMilliseconds = std::max(gState.clockMilliseconds, gState.serverEndsAtMilliseconds);
        stream.end = End::Closed;
    }
    if (stream.end == End::Open && stream.pending.empty()) {
        gState.clockMilliseconds += timeout;
        set->count = 0;
        return 0;
    }
    set->count = 1;
    return 1;
}

}  // namespace
}  // namespace fake

namespace fake {
namespace {

// Called with gLock held: the members a real poll would find readable.
std::vector<SocketHandle> readableMembers(const SocketSet* set) {
    std::vector<SocketHandle> readable;
    for (uint32_t i = 0; i < set->count; ++i) {
        const auto stream = gState.streams.find(set->handles[i]);
        if (stream != gState.streams.end() &&
            (!stream->second.pending.empty() || stream->second.end != End::Open)) {
            readable.push_back(set->handles[i]);
        }
    }
    return readable;
}

}  // namespace
}  // namespace fake

// The server makes the acceptance thread's stop first, then the service
// loop's wake-up; the counters in State are the loop's wake-up's alone.
WakeupHandle createWakeup() {
    Guard g(gLock);
    log("createWakeup");
    const bool stop = gState.stopsCreated == 0;
    if (stop ? gState.failStopAccepting : gState.failWakeup) {
        tSystemError = 10024;  // out of sockets
        tLastError = SocketError::Other;
        return nullptr;
    }
    if (stop) {
        ++gState.stopsCreated;
        return &gStopToken;
    }
    ++gState.wakeupsCreated;
    static int token;
    return &token;
}


void raiseWakeup(WakeupHandle wakeup) {
    Guard g(gLock);
    checkLockFree("raiseWakeup");
    if (wakeup == nullptr) {
        return;
    }
    if (wakeup == &gStopToken) {
        log("stopAccepting");
        gState.stopped = true;
        gChanged.notify_all();
        return;
    }
    ++gState.raises;
    ++gState.pendingRaises;
    gChanged.notify_all();
}


void closeWakeup(WakeupHandle wakeup) {
    Guard g(gLock);
    checkLockFree("closeWakeup");
    if (wakeup != nullptr && wakeup != &gStopToken) {
        ++gState.wakeupsClosed;
    }
}

namespace fake {
namespace {

// Called with gLock held. A poll that returns takes the raises made so far,
// unless it fails: a failed poll answered none of them.
void takeRaisesIfPolled(const Poll& poll) {
    if (poll.result >= 0) {
        gState.pendingRaises = 0;
    }
}

}  // namespace
}  // namespace fake

int waitReadable(SocketSet* set, WakeupHandle wakeup, int timeoutMilliseconds) {
    std::unique_lock<std::mutex> l(gLock);
    if (timeoutMilliseconds == 0) {
        return pollReadable(set);
    }
    if (timeoutMilliseconds > 0) {
        checkLockFree("timed wait");
        return waitForTheServersEnd(set, timeoutMilliseconds);
    }
    checkLockFree("poll");
    if (wakeup == nullptr) {
        log("waiting poll without a wake-up");
    }
    gState.polledCounts.push_back(set->count);
    gChanged.notify_all();
    Poll scripted = {0, {}};
    const bool fromScript = !gState.polls.empty();
    if (fromScript) {
        scripted = gState.polls.front();
        gState.polls.pop_front();
        if (!scripted.afterRest) {
            takeRaisesIfPolled(scripted);
            return answer(set, scripted);
        }
    }
    const auto wokenOrReadable = [set] {
        return gState.pendingRaises > 0 || (!gState.restUntilRaised && !readableMembers(set).empty());
    };
    if (!wokenOrReadable()) {
        if (gState.endWhenIdle && !fromScript) {
            gState.acceptFails = true;
        }
        gState.loopResting = true;
        gChanged.notify_all();
        if (!gChanged.wait_for(l, kGiveUp, wokenOrReadable)) {
            log("poll gave up waiting");
        }
        gState.loopResting = false;
        gState.restUntilRaised = false;
        gChanged.notify_all();
    }
    const Poll answered = fromScript ? scripted : Poll{0, readableMembers(set)};
    takeRaisesIfPolled(answered);
    return answer(set, answered);
}


int receive(SocketHandle socket, void* buffer, int length) {
    Guard g(gLock);
    checkLockFree("receive");
    gState.receivedFrom.push_back(socket);
    Stream& stream = gState.streams[socket];
    if (!stream.pending.empty()) {
        const size_t taken = std::min(stream.pending.size(), static_cast<size_t>(length));
        memcpy(buffer, stream.pending.data(), taken);
        stream.pending.erase(0, taken);
        if (stream.pending.empty()) {
            const auto refill = gState.refills.find(socket);
            std::deque<std::string>& arriving = gState.arrivingLater[socket];
            if (refill != gState.refills.end()) {
                stream.pending = refill->second;
            } else if (!arriving.empty()) {
                stream.pending = arriving.front();
                arriving.pop_front();
            }
        }
        return static_cast<int>(taken);
    }
    switch (stream.end) {
        case End::Open:
            return fail(kWouldBlockCode, SocketError::WouldBlock);
        case End::Closed:
            return 0;
        case End::Reset:
            return fail(kResetCode, SocketError::ConnectionLost);
        case End::Error:
            break;
    }
    return fail(stream.errorCode,
                stream.errnoCode ? posixErrorKind(stream.errorCode) : winsockErrorKind(stream.errorCode));
}

namespace fake {
namespace {

// What the send with this index gives, by the switches.
int sendResult(size_t index, int length) {
    if (index >= gState.resetAfterSends) {
        return fail(kResetCode, SocketError::ConnectionLost);
    }
    if (gState.failingSends.count(index) != 0) {
        return fail(10057);  // not connected
    }
    if (gState.resetSends.count(index) != 0) {
        return fail(kResetCode, SocketError::ConnectionLost);
    }
    return length;
}

}  // namespace
}  // namespace fake

int sendAll(SocketHandle, const void* buffer, int length, Sending sending) {
    Guard g(gLock);
    checkLockFree("send");
    // No bytes sent Now where a frame's header would begin (a header is 4
    // bytes): only letting held bytes go.
    if (length == 0 && sending == Sending::Now && gState.sends.size() % 2 == 0) {
        gState.flushed.push_back(gState.heldBytes);
        gState.heldBytes = 0;
        return 0;
    }
    const size_t index = gState.sends.size();
    gState.sends.emplace_back(static_cast<const char*>(buffer), static_cast<size_t>(length));
    const int result = sendResult(index, length);
    gState.sendings.push_back(sending);
    if (result != kSocketError) {
        gState.heldBytes = sending == Sending::MoreFollows ? gState.heldBytes + static_cast<size_t>(length) : 0;
    }
    return result;
}


int shutdownSending(SocketHandle socket) {
    Guard g(gLock);
    checkLockFree("shutdownSending");
    log("shutdownSending " + std::to_string(socket));
    return gState.shutdownAnswer < 0 ? fail(10054, SocketError::ConnectionLost) : gState.shutdownAnswer;
}


bool bytesAcknowledged(SocketHandle, uint64_t* count) {
    Guard g(gLock);
    const std::vector<uint64_t>& known = gState.acknowledgedEachSecond;
    if (known.empty()) {
        return false;
    }
    *count = known[std::min(static_cast<size_t>(gState.clockMilliseconds / 1000), known.size() - 1)];
    return true;
}


void closeSocket(SocketHandle socket) {
    std::unique_lock<std::mutex> l(gLock);
    checkLockFree("closeSocket");
    log("closeSocket " + std::to_string(socket));
    gState.closedAtMilliseconds[socket] = gState.clockMilliseconds;
    gState.heldAtClose += gState.heldBytes;
    gState.heldBytes = 0;
    if (gState.acceptBlocked && socket == gState.acceptingOn) {
        log("closeSocket " + std::to_string(socket) + " while another thread accepts on it");
        gState.closedUnderAccept = true;
        gChanged.notify_all();
    }
    if (gState.reacceptOnClose.erase(socket) != 0) {
        gState.streams[socket] = Stream();
        gState.toAccept.push_back(socket);
        gChanged.notify_all();
        if (!gChanged.wait_for(l, kGiveUp, [] { return gState.toAccept.empty() && gState.acceptBlocked; })) {
            log("close gave up waiting");
        }
    }
}


SocketError lastSocketError() {
    return tLastError;
}

namespace fake {
namespace {

void runAcceptanceThread() {
    ThreadProcedure procedure;
    void* argument;
    {
        Guard g(gLock);
        procedure = gState.procedure;
        argument = gState.argument;
    }
    tIsAcceptanceThread = true;
    procedure(argument);
    Guard g(gLock);
    gState.threadEnded = true;
    gChanged.notify_all();
}

// The one thread the server starts, run for real.
std::thread gThread;

}  // namespace
}  // namespace fake

ThreadHandle startThread(ThreadProcedure procedure, void* argument) {
    {
        Guard g(gLock);
        log("startThread");
        if (gState.failThread) {
            tSystemError = 8;
            return nullptr;
        }
        gState.procedure = procedure;
        gState.argument = argument;
    }
    gThread = std::thread(runAcceptanceThread);
    return &gThread;
}


// A null handle is logged as such (the shutdown must skip what never was)
// instead of reaching the thread, which would crash on it.
void joinThread(ThreadHandle thread) {
    {
        Guard g(gLock);
        log(thread != nullptr ? "joinThread" : "joinThread null");
    }
    if (thread != nullptr) {
        static_cast<std::thread*>(thread)->join();
    }
}

namespace fake {
namespace {

// The registry's lock, a real one.
std::mutex gRegistryMutex;

}  // namespace
}  // namespace fake

MutexHandle createMutex() {
    Guard g(gLock);
    log("createMutex");
    if (gState.failMutex) {
        tSystemError = 8;
        return nullptr;
    }
    return &gRegistryMutex;
}


void closeMutex(MutexHandle mutex) {
    Guard g(gLock);
    log(mutex != nullptr ? "closeMutex" : "closeMutex null");
}


// The server's start-up pause: instead of a fixed time, wait until the
// acceptance thread has taken every scripted connection and waits in accept
// (or has ended), so that what follows does not depend on timing.
void sleepMilliseconds(int milliseconds) {
    std::unique_lock<std::mutex> l(gLock);
    gState.mainSleptMilliseconds += milliseconds;
    gState.heldAtSleeps.push_back(gState.heldBytes);
    if (gState.procedure != nullptr &&
        !gChanged.wait_for(l, kGiveUp,
                           [] {
                               return gState.acceptBlocked || gState.acceptHeld ||
                                      gState.threadEnded;
                           })) {
        log("sleep gave up waiting");
    }
    log("sleep " + std::to_string(milliseconds));
}


uint32_t monotonicMilliseconds() {
    Guard g(gLock);
    return gState.clockMilliseconds;
}


void writeOutput(const char* text, size_t length) {
    Guard g(gLock);
    checkLockFree("output");
    gChanged.notify_all();
    for (size_t i = 0; i < length; ++i) {
        if (text[i] == '\n') {
            log("| " + gState.partialLine);
            gState.partialLine.clear();
        } else {
            gState.partialLine += text[i];
        }
    }
}


uint32_t outputControlBytes() {
    Guard g(gLock);
    return gState.outputControlBytes;
}


// Hands out the input by the readLine contract: at most capacity-1 bytes, and
// a line counts as ended when its LF is next, even after a full buffer.
int readLine(char* buffer, int capacity, bool* lineEnded, bool* moreAtHand) {
    Guard g(gLock);
    const std::string& in = gState.input;
    size_t& at = gState.inputPosition;
    if (at >= in.size() || gState.inputWaitsAt.count(at) != 0) {
        gState.heldAtInputWaits.push_back(gState.heldBytes);
    }
    *moreAtHand = false;
    if (at >= in.size()) {
        return -1;
    }
    int stored = 0;
    while (stored < capacity - 1 && at < in.size() && in[at] != '\n') {
        buffer[stored++] = in[at++];
    }
    *lineEnded = at >= in.size() || in[at] == '\n';
    if (!*lineEnded) {
        const size_t end = utf8PieceEnd(in.data() + at - stored, in.size() - at + stored, stored);
        at -= static_cast<size_t>(stored) - end;
        stored = static_cast<int>(end);
    }
    if (at < in.size() && in[at] == '\n') {
        ++at;
    }
    buffer[stored] = '\0';
    *moreAtHand = at < in.size() && gState.inputWaitsAt.count(at) == 0;
    return stored;
}


void pauseConsole() {
    Guard g(gLock);
    log("pause");
}


void claimStandardDescriptors() {
    Guard g(gLock);
    log("claimStandardDescriptors");
}


// Each failure above leaves a code; its text names it, so a test sees which
// failure a diagnostic line gives the reason of.
void describeLastError(char* buffer, size_t capacity) {
    snprintf(buffer, capacity, "error %d", tSystemError);
}


void writeDiagnostic(const char* text, size_t length) {
    Guard g(gLock);
    std::string line(text, length);
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    gState.diagnostics.push_back(line);
}


int bytesWaiting(SocketHandle socket) {
    Guard g(gLock);
    checkLockFree("bytesWaiting");
    return static_cast<int>(gState.streams[socket].pending.size());
}


PeerState peerState(SocketHandle) {
    Guard g(gLock);
    checkLockFree("peerState");
    const size_t made = gState.sends.size();
    const bool finCame = made >= gState.finAfterSends;
    // A peer that has closed answers the first send after its FIN with a
    // reset, seen by the look after the send or resetLooksLate looks later.
    const bool drawn = gState.peerClosed && made > gState.finAfterSends;
    if (drawn) {
        ++gState.looksAfterDraw;
    }
    if (made >= gState.resetAfterSends || (drawn && gState.looksAfterDraw > gState.resetLooksLate)) {
        fail(kResetCode, SocketError::ConnectionLost);
        return PeerState::Gone;
    }
    return finCame ? PeerState::DoneSending : PeerState::Present;
}

namespace fake {
namespace {


}  // namespace

State& install() {
    {
        Guard g(gLock);
        gState = State();
    }
    return gState;
}

std::unique_lock<std::mutex> lock() {
    return std::unique_lock<std::mutex>(gLock);
}

State& state() {
    return gState;
}

std::vector<std::string> outputLines() {
    Guard g(gLock);
    std::vector<std::string> lines;
    for (const std::string& event : gState.events) {
        if (event.compare(0, 2, "| ") == 0) {
            lines.push_back(event.substr(2));
        }
    }
    return lines;
}

std::vector<std::string> calls() {
    Guard g(gLock);
    std::vector<std::string> result;
    for (const std::string& event : gState.events) {
        if (event.compare(0, 2, "| ") != 0) {
            result.push_back(event);
        }
    }
    return result;
}

void acceptLater(SocketHandle socket, const std::string& sent) {
    Guard g(gLock);
    gState.streams[socket] = {sent, End::Open};
    gState.toAccept.push_back(socket);
    gChanged.notify_all();
}

void peerSends(SocketHandle socket, const std::string& bytes) {
    Guard g(gLock);
    gState.streams[socket].pending += bytes;
    gChanged.notify_all();
}

void peerEnds(SocketHandle socket, End end) {
    Guard g(gLock);
    gState.streams[socket].end = end;
    gChanged.notify_all();
}

void failAccepting() {
    Guard g(gLock);
    gState.acceptFails = true;
    gChanged.notify_all();
}

bool waitUntil(const std::function<bool(const State&)>& condition) {
    std::unique_lock<std::mutex> l(gLock);
    return gChanged.wait_for(l, kGiveUp, [&condition] { return condition(gState); });
}

bool called(const std::string& event) {
    const std::vector<std::string> all = calls();
    return std::find(all.begin(), all.end(), event) != all.end();
}

std::string header(uint32_t length) {
    // Spelled out digit by digit in base 256, most significant first, and
    // not with the programs' own encoding: a fault there must not be
    // repeated here, where it would cancel out.
    std::string bytes(kFrameHeaderSize, '\0');
    for (int i = kFrameHeaderSize - 1; i >= 0; --i) {
        bytes[static_cast<size_t>(i)] = static_cast<char>(length % 256);
        length /= 256;
    }
    return bytes;
}

std::string frame(const std::string& body) {
    return header(static_cast<uint32_t>(body.size())) + body;
}

}  // namespace fake
