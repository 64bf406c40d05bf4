// The acceptance thread: takes each new connection, announces it and registers it.
#include "server/acceptance_thread.h"

#include <cstdio>

#include "server/registry.h"

namespace {

// Registers the client; when the registry is full, first lets the service
// loop release the clients that have left. A client that closes and comes
// straight back is often accepted before the loop has read its end, and
// refusing it then would lose its first message for a place that is free.
// The pass asked for reads every ready client on to its end or to the
// first moment nothing is at hand, so it ends by itself: with every client
// still there and quiet in about a millisecond. No time limit: a limit
// short enough to matter would refuse newcomers in the 100 ms before the
// first pass, or whenever the loop is slow to print what a client left.
bool registerWhenThereIsRoom(SocketHandle client) {
    if (registerClient(client)) {
        return true;
    }
    // The pass under way may have polled before the departed client's end
    // arrived; the pass that takes this request begins after it.
    const uint32_t seen = gRoomPassesEnded.load(std::memory_order_acquire);
    gRoomRequested.store(true, std::memory_order_release);
    raiseWakeup(gWakeupHandle);
    while (gRoomPassesEnded.load(std::memory_order_acquire) == seen && !gQuitFlag.load()) {
        sleepMilliseconds(1);
    }
    return registerClient(client);
}

// A connection that failed before it was taken (reset or aborted, its
// network gone: accept hands over that one connection's errors), or that
// was gone again between the wait and the accept, is that client's loss
// alone: the thread accepts the next one.
bool acceptMayGoOn(SocketError failure) {
    return failure == SocketError::WouldBlock || failure == SocketError::ConnectionLost;
}

}  // namespace

void acceptingThreadProcedure(void* listeningSocketAddress) {
    const SocketHandle listeningSocket = *static_cast<const SocketHandle*>(listeningSocketAddress);
    for (;;) {
        SocketHandle client = acceptConnection(listeningSocket, gStopAcceptingHandle);
        if (client == kInvalidSocket && !gQuitFlag.load() && acceptMayGoOn(lastSocketError())) {
            continue;
        }
        if (client == kInvalidSocket) {
            // The flag is already set when shutdown stopped us on purpose:
            // then nothing has failed and there is nothing to report.
            if (!gQuitFlag.load()) {
                writeLine("Accept Failed!");
                reportFailure("accept a connection");
            }
            gQuitFlag.store(true);
            raiseWakeup(gWakeupHandle);
            return;
        }
        // Announced before it is registered: once registered the service
        // loop may print its first message at any moment, and that must not
        // come before the line saying who connected.
        char line[48];
        int length = snprintf(line, sizeof line, "client on %d connected\n", client);
        writeOutput(line, static_cast<size_t>(length));

        if (registerWhenThereIsRoom(client)) {
            raiseWakeup(gWakeupHandle);
        } else {
            // Nobody would ever read it: close it rather than let its sender
            // believe it is heard and let such connections use up descriptors.
            // Its end is reported before the close, since after the close
            // the next connection may be given the same number.
            length = snprintf(line, sizeof line, "client on %d disconnected\n", client);
            writeOutput(line, static_cast<size_t>(length));
            closeSocket(client);
        }
    }
}
