// The service loop: serves the registered clients on the main thread.
#include "server/service_loop.h"

#include <cstdio>

#include "server/frame_assembly.h"
#include "server/output_buffer.h"
#include "server/registry.h"

namespace {

SocketSet gPollSet;
OutputBuffer gPassOutput;
// A poll that keeps failing fails on every pass: say why once per reason.
FailureMemory gPollFailure;

// Set when a receive said that the server itself is broken: it then stops
// at once, reading nothing more.
bool gReceiveBroken = false;

// What has arrived of each registered client's current frame. A record is
// taken when its socket is first served and given back when it disconnects.
struct ClientRecord {
    SocketHandle socket;  // kInvalidSocket: free
    FrameAssembly frame;
};
ClientRecord gClientRecords[kRegistryCapacity];

// For speed, skippable on a first reading: the plain form is a search of
// all records from the first for the socket, else the first free one.
// Searches from the slot the handle's value points at: handles are mostly
// distinct small numbers (descriptors on POSIX), so a client's record is
// nearly always the first one looked at rather than one of up to all.
ClientRecord* recordFor(SocketHandle socket) {
    const uint32_t home = static_cast<uint32_t>(socket) % kRegistryCapacity;
    ClientRecord* free = nullptr;
    for (uint32_t step = 0; step < kRegistryCapacity; ++step) {
        ClientRecord& record = gClientRecords[(home + step) % kRegistryCapacity];
        if (record.socket == socket) {
            return &record;
        }
        if (free == nullptr && record.socket == kInvalidSocket) {
            free = &record;
        }
    }
    // Only registered sockets are served and there is a record for as many
    // as can be registered, so a free record is always there.
    free->socket = socket;
    frameAssemblyReset(&free->frame);
    return free;
}

void disconnect(ClientRecord* record) {
    const SocketHandle socket = record->socket;
    unregisterClient(socket);
    record->socket = kInvalidSocket;

    // Out before the close: once closed, the number may be handed to the
    // next connection, whose connected line must follow this one.
    outputReserveLine(&gPassOutput);
    outputLiteral(&gPassOutput, "client on ");
    outputDecimal(&gPassOutput, socket);
    outputLiteral(&gPassOutput, " disconnected\n");
    outputFlush(&gPassOutput);
    closeSocket(socket);
}

// How far a client's current frame has come, in bytes of the stream.
uint32_t bytesTaken(const FrameAssembly& frame) {
    return frame.headerBytes < kFrameHeaderSize ? frame.headerBytes : kFrameHeaderSize + frame.bodyBytes;
}

// What serving a ready socket came to.
enum class Served {
    Frame,     // a frame printed, or part of one taken
    Nothing,   // nothing at hand: the client is there and quiet
    Gone,      // disconnected
    Failed,    // the pass must end
};

// Serves one ready socket: takes what has arrived of at most one frame.
// *taken is what that took from the stream, in bytes.
Served serveReadySocket(SocketHandle socket, uint32_t* taken) {
    ClientRecord* record = recordFor(socket);
    const uint32_t before = bytesTaken(record->frame);
    switch (advanceFrame(&record->frame, socket)) {
        case FrameStep::Incomplete:
            *taken = bytesTaken(record->frame) - before;
            return *taken == 0 ? Served::Nothing : Served::Frame;
        case FrameStep::Complete:
            *taken = kFrameHeaderSize + record->frame.bodyLength - before;
            outputReserveLine(&gPassOutput);
            outputLiteral(&gPassOutput, "Message Received from client on ");
            outputDecimal(&gPassOutput, socket);
            outputLiteral(&gPassOutput, " : ");
            outputPeerText(&gPassOutput, record->frame.body);
            outputLiteral(&gPassOutput, "\n");
            return Served::Frame;
        case FrameStep::PeerGone:
            *taken = 0;
            disconnect(record);
            return Served::Gone;
        case FrameStep::Failed:
            break;
    }
    // The socket stays registered and open: the server is stopping. Only a
    // failure that says the server itself is broken (a bad handle, no
    // memory) comes here; one connection's failure is PeerGone above.
    char attempt[48];
    snprintf(attempt, sizeof attempt, "receive from client on %d", socket);
    reportFailure(attempt);
    outputReserveLine(&gPassOutput);
    outputLiteral(&gPassOutput, "Recv Failed!\n");
    gReceiveBroken = true;
    gQuitFlag.store(true);
    *taken = 0;
    return Served::Failed;
}

// A client that has left may have sent a great deal first: its end comes
// only behind everything it sent, all of which has arrived with it. A pass
// that makes room reads such a client on to its end, where an ordinary
// pass would take one frame and leave the newcomer without a place. It
// reads what had arrived when it looked, and one receive more, which finds
// the end, nothing (the client is there), or bytes sent since (it is there
// too): a client that sends as fast as it is read holds the pass up by no
// more than what was waiting, however slow the output.
Served serveWhatHasArrived(SocketHandle socket) {
    const int waiting = bytesWaiting(socket);
    const uint32_t looked = waiting > 0 ? static_cast<uint32_t>(waiting) : 0;
    uint32_t read = 0;
    for (;;) {
        uint32_t taken = 0;
        const Served served = serveReadySocket(socket, &taken);
        read += taken;
        if (served != Served::Frame || read > looked) {
            return served;
        }
    }
}

// After a failed poll: a poll that keeps failing would otherwise print its
// line as fast as the processor can go, a million times a second.
constexpr int kFailedPollPauseMilliseconds = 10;

// placesWanted: newcomers wait for that many places, and the acceptance
// thread waits for this pass's look. Returns whether the pass found a client
// ready that is still there: someone who may be leaving.
bool runOnePass(int placesWanted) {
    copyRegisteredClients(&gPollSet);
    int ready;
    if (gWakeupHandle != nullptr && placesWanted == 0) {
        // One poll that returns at once when a client is ready and
        // otherwise blocks until one is, or until the acceptance thread
        // has registered a client or set the flag: a new client is then
        // copied and served in the very next pass, the flag tested at
        // once, and an idle server takes no CPU time. With nobody
        // registered it blocks on the wake-up alone.
        ready = waitReadable(&gPollSet, gWakeupHandle, -1);
    } else {
        // Without a wake-up, and in a pass that must end soon because the
        // acceptance thread waits for it, a poll that returns at once.
        if (gPollSet.count == 0) {
            return false;
        }
        ready = waitReadable(&gPollSet, nullptr, 0);
    }
    // Either poll has rewritten gPollSet to hold only the ready clients, in
    // their registry order: the walk below serves exactly those.
    if (ready == 0) {
        return false;
    }
    if (ready == kSocketError) {
        // Windows' words on POSIX too (which polls with poll): both
        // builds print the same lines; the reason names the real call.
        writeLine("Error in select()");
        reportFailure("poll the clients", &gPollFailure);
        sleepMilliseconds(kFailedPollPauseMilliseconds);
        return true;  // nothing seen: nobody can be said to be quiet
    }
    // An ordinary pass serves each ready client one frame, the clients
    // taking turns. A pass that makes room reads each one on to its end
    // until as many have gone as newcomers wait; the rest then have their turn.
    uint32_t gone = 0;
    for (uint32_t i = 0; i < gPollSet.count; ++i) {
        const bool makingRoom = gone < static_cast<uint32_t>(placesWanted);
        uint32_t taken;
        const Served served =
            makingRoom ? serveWhatHasArrived(gPollSet.handles[i]) : serveReadySocket(gPollSet.handles[i], &taken);
        if (served == Served::Failed) {
            break;
        }
        if (served == Served::Gone) {
            ++gone;
        }
    }
    outputFlush(&gPassOutput);
    return gone < gPollSet.count;
}

// A server that stops because accepting failed still prints every whole
// frame that had arrived by then, and leaves nothing unread: closing a
// socket with unread bytes resets it, where each client that sent nothing
// since is owed an orderly end. Bounded, as the pass for room is, by what
// had arrived when it looked.
void serveWhatArrivedBeforeTheStop() {
    copyRegisteredClients(&gPollSet);
    for (uint32_t i = 0; i < gPollSet.count; ++i) {
        if (serveWhatHasArrived(gPollSet.handles[i]) == Served::Failed) {
            break;
        }
    }
    outputFlush(&gPassOutput);
}

}  // namespace

void runServiceLoop() {
    for (ClientRecord& record : gClientRecords) {
        record.socket = kInvalidSocket;
    }
    gPassOutput.length = 0;
    gPollFailure.last[0] = '\0';
    gReceiveBroken = false;

    // Looks asked during the start-up pause are taken by the first pass.
    uint32_t looksTaken = gRoomLooksDone.load(std::memory_order_relaxed);
    while (!gQuitFlag.load()) {
        const uint32_t asked = gRoomLooksAsked.load(std::memory_order_acquire);
        if (asked == looksTaken) {
            runOnePass(0);
            continue;
        }
        looksTaken = asked;
        const int wanted = gPlacesWanted.load(std::memory_order_relaxed);
        const bool foundSenders = runOnePass(wanted > 0 ? wanted : 1);
        gRoomLookFoundSenders.store(foundSenders, std::memory_order_relaxed);
        gRoomLooksDone.store(asked, std::memory_order_release);
    }
    if (!gReceiveBroken) {
        serveWhatArrivedBeforeTheStop();
    }
}
