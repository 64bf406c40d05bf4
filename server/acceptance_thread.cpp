// The acceptance thread: takes each new connection, announces it and registers it.
#include "server/acceptance_thread.h"

#include <cstdio>

#include "server/registry.h"

namespace {

// How long a newcomer may wait for a place when the registry is full.
constexpr int kRoomWaitMilliseconds = 5;

// Registers the client; when the registry is full, first lets the service
// loop release the clients that have left. A client that closes and comes
// straight back is often accepted before the loop has read its end, and
// refusing it then would lose its first message for a place that is free.
bool registerWhenThereIsRoom(SocketHandle client) {
    if (registerClient(client)) {
        return true;
    }
    const Platform& pf = platform();
    // Two passes: the one under way may have polled before the departed
    // client's end arrived; the next one polls after this raise.
    const uint32_t seen = gPassesEnded.load(std::memory_order_acquire);
    pf.raiseWakeup(gWakeupHandle);
    for (int waited = 0; waited < kRoomWaitMilliseconds; ++waited) {
        if (gPassesEnded.load(std::memory_order_acquire) - seen >= 2 || gQuitFlag.load()) {
            break;
        }
        pf.sleepMilliseconds(1);
    }
    return registerClient(client);
}

}  // namespace

void acceptingThreadProcedure(void* listeningSocketAddress) {
    const SocketHandle listeningSocket = *static_cast<const SocketHandle*>(listeningSocketAddress);
    const Platform& pf = platform();
    for (;;) {
        SocketHandle client = pf.acceptConnection(listeningSocket);
        if (client == kInvalidSocket) {
            // The flag is already set when shutdown stopped us on purpose:
            // then nothing has failed and there is nothing to report.
            if (!gQuitFlag.load()) {
                writeLine("Accept Failed!");
                reportFailure("accept a connection");
            }
            gQuitFlag.store(true);
            pf.raiseWakeup(gWakeupHandle);
            return;
        }
        // Announced before it is registered: once registered the service
        // loop may print its first message at any moment, and that must not
        // come before the line saying who connected.
        char line[48];
        int length = snprintf(line, sizeof line, "client on %d connected\n", client);
        pf.writeOutput(line, static_cast<size_t>(length));

        if (registerWhenThereIsRoom(client)) {
            pf.raiseWakeup(gWakeupHandle);
        } else {
            // Nobody would ever read it: close it rather than let its sender
            // believe it is heard and let such connections use up descriptors.
            // Its end is reported before the close, since after the close
            // the next connection may be given the same number.
            length = snprintf(line, sizeof line, "client on %d disconnected\n", client);
            pf.writeOutput(line, static_cast<size_t>(length));
            pf.closeSocket(client);
        }
    }
}
