// The acceptance thread: takes each new connection, announces it and registers it.
#include "server/acceptance_thread.h"

#include <cstdio>

#include "server/registry.h"

namespace {

// How long a newcomer at a full server waits for a place while a registered
// client may be leaving. A client that has left is gone for the server only
// once everything it sent, and then its end, has arrived and been read:
// lines still on their way make a leaver look present. A second covers a
// leaver that had tens of thousands of lines in flight, and keeps the
// newcomer who is refused from waiting on much longer than a person would.
constexpr uint32_t kPlaceWaitMilliseconds = 1000;
// How often the thread looks at its waiting newcomers while any wait.
constexpr int kPlaceCheckMilliseconds = 1;

// The newcomers that found the registry full, oldest first. No more can
// wait than can be registered: that many places are all that can free up.
struct Newcomer {
    SocketHandle socket;
    uint32_t arrived;    // monotonicMilliseconds() when it was accepted
    uint32_t look;       // the look asked for when it came
    bool looked;         // that look is done and found someone sending
};
Newcomer gNewcomers[kRegistryCapacity];
int gNewcomerCount = 0;

void announce(SocketHandle client, bool connected) {
    char line[48];
    const int length = connected ? snprintf(line, sizeof line, "client on %d connected\n", client)
                                 : snprintf(line, sizeof line, "client on %d disconnected\n", client);
    writeOutput(line, static_cast<size_t>(length));
}

// Nobody would ever read it: close it rather than let its sender believe it
// is heard and let such connections use up descriptors. Its end is
// reported before the close, since after the close the next connection may
// be given the same number.
void refuse(SocketHandle client) {
    announce(client, false);
    closeSocket(client);
}

void askForALook() {
    gPlacesWanted.store(gNewcomerCount, std::memory_order_relaxed);
    gRoomLooksAsked.fetch_add(1, std::memory_order_release);
    raiseWakeup(gWakeupHandle);
}

// Registers the client, or when the registry is full lets it wait beside
// the others for the loop to release a client that has left. A client that
// closes and comes straight back is often accepted before the loop has read
// its end, and refusing it then would lose its first message for a place
// that is free.
void registerOrWait(SocketHandle client) {
    if (registerClient(client)) {
        raiseWakeup(gWakeupHandle);
        return;
    }
    if (gNewcomerCount == kRegistryCapacity) {
        refuse(client);
        return;
    }
    // Only a look that begins after this one is asked can have seen what
    // the departed client's end may be waiting behind.
    const uint32_t look = gRoomLooksAsked.load(std::memory_order_relaxed) + 1;
    gNewcomers[gNewcomerCount++] = {client, monotonicMilliseconds(), look, false};
    askForALook();
}

// Places the waiting newcomers, oldest first, in whatever places the loop
// has freed. A newcomer is refused at once when the look made after it came
// found nobody sending, since then nobody is leaving that the server could
// know of; otherwise when it has waited kPlaceWaitMilliseconds.
void placeNewcomers() {
    const uint32_t done = gRoomLooksDone.load(std::memory_order_acquire);
    const bool foundSenders = gRoomLookFoundSenders.load(std::memory_order_relaxed);
    const uint32_t now = monotonicMilliseconds();
    int kept = 0;
    for (int i = 0; i < gNewcomerCount; ++i) {
        Newcomer newcomer = gNewcomers[i];
        const bool lookDone = static_cast<int32_t>(done - newcomer.look) >= 0;
        if (registerClient(newcomer.socket)) {
            raiseWakeup(gWakeupHandle);
        } else if ((lookDone && !newcomer.looked && !foundSenders) ||
                   now - newcomer.arrived >= kPlaceWaitMilliseconds) {
            refuse(newcomer.socket);
        } else {
            newcomer.looked = newcomer.looked || lookDone;
            gNewcomers[kept++] = newcomer;
        }
    }
    gNewcomerCount = kept;
    gPlacesWanted.store(gNewcomerCount, std::memory_order_relaxed);
    // One look at a time, and the next once the last is done.
    if (gNewcomerCount > 0 && done == gRoomLooksAsked.load(std::memory_order_relaxed)) {
        askForALook();
    }
}

// A connection that failed before it was taken (reset or aborted, its
// network gone: accept hands over that one connection's errors), or that
// was gone again between the wait and the accept, is that client's loss
// alone: the thread accepts the next one. WouldBlock is also a wait that
// ran out.
bool acceptMayGoOn(SocketError failure) {
    return failure == SocketError::WouldBlock || failure == SocketError::ConnectionLost;
}

}  // namespace

void acceptingThreadProcedure(void* listeningSocketAddress) {
    const SocketHandle listeningSocket = *static_cast<const SocketHandle*>(listeningSocketAddress);
    gNewcomerCount = 0;
    for (;;) {
        const int timeout = gNewcomerCount > 0 ? kPlaceCheckMilliseconds : -1;
        SocketHandle client = acceptConnection(listeningSocket, gStopAcceptingHandle, timeout);
        if (client == kInvalidSocket && !gQuitFlag.load() && acceptMayGoOn(lastSocketError())) {
            placeNewcomers();
            continue;
        }
        if (client == kInvalidSocket) {
            // The flag is already set when shutdown stopped us on purpose:
            // then nothing has failed and there is nothing to report.
            if (!gQuitFlag.load()) {
                writeLine("Accept Failed!");
                reportFailure("accept a connection");
            }
            // Newcomers still waiting were never served: refused, as they
            // would have been, before the loop is told to stop.
            for (int i = 0; i < gNewcomerCount; ++i) {
                refuse(gNewcomers[i].socket);
            }
            gNewcomerCount = 0;
            gPlacesWanted.store(0, std::memory_order_relaxed);
            gQuitFlag.store(true);
            raiseWakeup(gWakeupHandle);
            return;
        }
        // Announced before it is registered: once registered the service
        // loop may print its first message at any moment, and that must not
        // come before the line saying who connected.
        announce(client, true);
        registerOrWait(client);
        if (gNewcomerCount > 0) {
            placeNewcomers();
        }
    }
}
