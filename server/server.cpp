// The server program: start-up, shutdown, and the whole run with its exit status.
#include "server/server.h"

#include <cstdio>
#include <cstring>

#include "common/exit_status.h"
#include "common/protocol.h"
#include "server/acceptance_thread.h"
#include "server/registry.h"
#include "server/service_loop.h"

namespace {

// The acceptance thread's handle; null while there is none. Only the main
// thread touches it.
ThreadHandle threadHandle = nullptr;

// Connections the system may hold while the acceptance thread is between
// two accepts. A short queue does not refuse a burst on Linux, it drops
// handshakes, and their clients wait a second for a retransmission or, with
// a slow server, are lost with their first message: ask for the longest.
constexpr int kListenBacklog = kLargestListenBacklog;
// The pause after the acceptance thread has started, before the first pass
// of the service loop: it gave the new thread time to reach its first
// accept, and is kept as part of how the server has always started. Nothing
// needs it now: a loop blocked in its poll is woken by the first registration.
constexpr int kStartupPauseMilliseconds = 100;

// Starts the sockets library and opens a socket listening on the port on
// every interface. Prints "Server Started", or its failure and returns -1.
SocketHandle startupServerForListening(unsigned short port) {
    if (socketsStartup() == kSocketError) {
        // The Windows words on every platform, so that both builds print the
        // same lines (POSIX's start-up cannot fail); the reason says more.
        writeLine("Could Not Start Up Winsock!");
        reportFailure("start the sockets library");
        return kInvalidSocket;
    }
    SocketHandle listeningSocket = openStreamSocket();
    if (listeningSocket == kInvalidSocket) {
        writeLine("Error Opening Socket!");
        reportFailure("open a socket");
        return kInvalidSocket;
    }
    if (bindAnyAddress(listeningSocket, port) == kSocketError) {
        // Taken before the line is written, which may fail and change it.
        const bool inUse = lastSocketError() == SocketError::AddressInUse;
        char reason[224];
        describeLastError(reason, sizeof reason);
        writeLine("Bind Failed!");
        if (inUse) {
            // Mostly a server that still runs. On Windows the port stays
            // bound exclusively while the connections of a server that
            // stopped a moment ago are closing (TIME_WAIT: a few minutes).
            const size_t length = strlen(reason);
            snprintf(reason + length, sizeof reason - length,
                     " (is a server still running? one stopped a moment ago may hold the port for a few minutes "
                     "on Windows: try again then)");
        }
        char attempt[32];
        snprintf(attempt, sizeof attempt, "bind to port %u", static_cast<unsigned>(port));
        reportFailure(attempt, nullptr, reason);
        closeSocket(listeningSocket);
        return kInvalidSocket;
    }
    if (listenOn(listeningSocket, kListenBacklog) == kSocketError) {
        writeLine("Listen Failed!");
        char attempt[32];
        snprintf(attempt, sizeof attempt, "listen on port %u", static_cast<unsigned>(port));
        reportFailure(attempt);
        closeSocket(listeningSocket);
        return kInvalidSocket;
    }
    writeLine("Server Started");
    return listeningSocket;
}

// Ends the acceptance thread, closes what start-up opened, "Server Shutdown".
// Skips what was never created.
void shutdownServer(SocketHandle listeningSocket) {
    if (threadHandle != nullptr) {
        // When the service loop stopped for its own reason the acceptance
        // thread is still waiting to accept: its stop ends that wait. The
        // flag is set by now, which tells the thread not to report it.
        raiseWakeup(gStopAcceptingHandle);
        joinThread(threadHandle);
        threadHandle = nullptr;
    }
    // Only now that the acceptance thread has ended does nobody use them.
    closeWakeup(gStopAcceptingHandle);
    gStopAcceptingHandle = nullptr;
    closeWakeup(gWakeupHandle);
    gWakeupHandle = nullptr;
    // Each client still connected is closed here, so that it sees an
    // orderly close: the clean-up would reset it on Windows.
    closeRegisteredClients();
    closeRegistry();
    closeSocket(listeningSocket);
    socketsCleanup();
    writeLine("Server Shutdown");
}

}  // namespace

int runServer() {
    // Before any socket exists, so none can take the place of the output.
    claimStandardDescriptors();
    setProgramName("server");
    // Globals start clear in a fresh process; clearing them again lets the
    // program run more than once inside one test process.
    gQuitFlag.store(false);
    gPlacesWanted.store(0);
    gRoomLooksAsked.store(0);
    gRoomLooksDone.store(0);
    threadHandle = nullptr;
    gWakeupHandle = nullptr;
    gStopAcceptingHandle = nullptr;

    writeLine("Welcome to Tamberly's Lumbrano!");
    writeLine("Tutorial # 5 : Carrowind - ServerSide\n");

    SocketHandle listeningSocket = startupServerForListening(serverPort);
    if (listeningSocket == kInvalidSocket) {
        writeLine("Network Startup Failed!\nProgram Terminating");
        return kExitStartupFailed;  // 2, not 0: the server never ran
    }
    if (!openRegistry()) {
        writeLine("Error creating mutex");
        reportFailure("create the registry mutex");
        shutdownServer(listeningSocket);
        return kExitStartupFailed;  // 2, not 0: the server never ran
    }
    // Belongs to starting the acceptance thread: a thread that nothing could
    // stop would hold the shutdown for ever once the service loop stops on
    // its own. Listening has worked by now, so its failure is the thread's
    // line, and the reason names what could not be made.
    gStopAcceptingHandle = createWakeup();
    if (gStopAcceptingHandle == nullptr) {
        writeLine("Could not start acceptance thread");
        reportFailure("make the acceptance thread's stop");
        shutdownServer(listeningSocket);
        return kExitStartupFailed;  // 2, not 0: the server never ran
    }
    // Without it the server still serves, polling without blocking as it would
    // with no way to be woken; a start-up failure of its own would turn a
    // matter of CPU time into a server that does not start.
    gWakeupHandle = createWakeup();
    if (gWakeupHandle == nullptr) {
        reportFailure("create the service loop's wake-up (serving without rest)");
    }
    threadHandle = startThread(acceptingThreadProcedure, &listeningSocket);
    if (threadHandle == nullptr) {
        writeLine("Could not start acceptance thread");
        reportFailure("start the acceptance thread");
        shutdownServer(listeningSocket);
        return kExitStartupFailed;  // 2, not 0: the server never ran
    }
    sleepMilliseconds(kStartupPauseMilliseconds);

    runServiceLoop();

    shutdownServer(listeningSocket);
    pauseConsole();
    return kExitAfterShutdown;  // 1 after a normal end, as it always was
}
