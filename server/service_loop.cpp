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
    const Platform& pf = platform();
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
    pf.closeSocket(socket);
}

// Serves one ready socket. Returns false when the pass must end.
bool serveReadySocket(SocketHandle socket) {
    ClientRecord* record = recordFor(socket);
    switch (advanceFrame(&record->frame, socket)) {
        case FrameStep::Incomplete:
            return true;
        case FrameStep::Complete:
            outputReserveLine(&gPassOutput);
            outputLiteral(&gPassOutput, "Message Received from client on ");
            outputDecimal(&gPassOutput, socket);
            outputLiteral(&gPassOutput, " : ");
            outputPeerText(&gPassOutput, record->frame.body);
            outputLiteral(&gPassOutput, "\n");
            return true;
        case FrameStep::PeerGone:
            disconnect(record);
            return true;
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
    gQuitFlag.store(true);
    return false;
}

// After a failed poll: a poll that keeps failing would otherwise print its
// line as fast as the processor can go, a million times a second.
constexpr int kFailedPollPauseMilliseconds = 10;

void runOnePass(bool mayRest) {
    const Platform& pf = platform();
    copyRegisteredClients(&gPollSet);
    int ready;
    if (gWakeupHandle != nullptr && mayRest) {
        // One poll that returns at once when a client is ready and
        // otherwise rests until one is, or until the acceptance thread
        // has registered a client or set the flag: a new client is then
        // copied and served in the very next pass, the flag tested at
        // once, and an idle server takes no CPU time. With nobody
        // registered it rests on the wake-up alone.
        ready = pf.waitReadable(&gPollSet, gWakeupHandle);
    } else {
        // Without a wake-up, and in a pass that must end soon because the
        // acceptance thread waits for it, a poll that returns at once.
        if (gPollSet.count == 0) {
            return;
        }
        ready = pf.pollReadable(&gPollSet);
    }
    // Either poll has rewritten gPollSet to hold only the ready clients, in
    // their registry order: the walk below serves exactly those.
    if (ready == 0) {
        return;
    }
    if (ready == kSocketError) {
        // Windows' words on POSIX too (which polls with poll): both
        // builds print the same lines; the reason names the real call.
        writeLine("Error in select()");
        reportFailure("poll the clients", &gPollFailure);
        pf.sleepMilliseconds(kFailedPollPauseMilliseconds);
        return;
    }
    for (uint32_t i = 0; i < gPollSet.count; ++i) {
        if (!serveReadySocket(gPollSet.handles[i])) {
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

    while (!gQuitFlag.load()) {
        // A plain read on every pass; the exchange only when there is a request.
        const bool roomRequested = gRoomRequested.load(std::memory_order_relaxed) &&
                                   gRoomRequested.exchange(false, std::memory_order_acq_rel);
        runOnePass(!roomRequested);
        if (roomRequested) {
            gRoomPassesEnded.fetch_add(1, std::memory_order_release);
        }
    }
}
