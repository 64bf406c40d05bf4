// The client program: start-up, shutdown, and the whole run with its exit status.
#include "client/client.h"

#include <cstdio>

#include "common/exit_status.h"
#include "common/protocol.h"

bool gConnectionMade = false;

SocketHandle startupClient(unsigned short port, const char* hostName) {
    if (socketsStartup() == kSocketError) {
        // The same words as the Windows build, on every platform.
        writeLine("Could Not Start Up Winsock!");
        reportFailure("start the sockets library");
        return kInvalidSocket;
    }
    SocketHandle connectionSocket = openStreamSocket();
    if (connectionSocket == kInvalidSocket) {
        writeLine("Error Opening Socket!");
        reportFailure("open a socket");
        return kInvalidSocket;
    }
    uint32_t address;
    if (resolveHost(hostName, &address) == kSocketError) {
        writeLine("Could not find host!");
        char attempt[96];
        snprintf(attempt, sizeof attempt, "resolve %s", hostName);
        reportFailure(attempt);
        // Start-up has failed, so the caller gets no socket to close: close
        // the one opened here, after its reason has been taken.
        closeSocket(connectionSocket);
        return kInvalidSocket;
    }
    gConnectionMade = connectTo(connectionSocket, address, port) != kSocketError;
    if (!gConnectionMade) {
        writeLine("Error connecting to server!");
        char attempt[96];
        snprintf(attempt, sizeof attempt, "connect to %s port %u", hostName, static_cast<unsigned>(port));
        reportFailure(attempt);
    }
    writeLine("Client Started");
    return connectionSocket;
}

namespace {

// How long the client waits at its close for a server that takes nothing
// more: the server answers in milliseconds, and one that takes nothing must
// not hold the exit long.
constexpr uint32_t kLastLinesWaitMilliseconds = 1000;

// The last lines may still be queued, and on Windows a close followed at
// once by the clean-up can lose them. There the client shuts its sending
// down (the server reads to that end and closes) and waits for the
// server's end: for as long as the server goes on taking what was sent,
// since a slow reader may need more than one wait, and a second more.
void deliverLastLines(SocketHandle connectionSocket) {
    if (shutdownSending(connectionSocket) != 1) {
        return;  // delivered by the close itself, or nobody left to deliver to
    }
    uint64_t taken = 0;
    const bool knowsTaken = bytesAcknowledged(connectionSocket, &taken);
    uint32_t waitStarted = monotonicMilliseconds();
    for (;;) {
        const uint32_t waited = monotonicMilliseconds() - waitStarted;
        if (waited >= kLastLinesWaitMilliseconds) {
            uint64_t takenNow = 0;
            if (!knowsTaken || !bytesAcknowledged(connectionSocket, &takenNow) || takenNow == taken) {
                return;  // it took nothing more in a whole wait
            }
            taken = takenNow;
            waitStarted = monotonicMilliseconds();
            continue;
        }
        SocketSet connection = {1, {connectionSocket}};
        const int ready = waitReadable(&connection, nullptr, static_cast<int>(kLastLinesWaitMilliseconds - waited));
        if (ready == kSocketError) {
            return;  // a failure that waiting cannot mend
        }
        if (ready == 0) {
            continue;  // the wait is over: has the server taken more?
        }
        // The server never sends; anything else is dropped on the way to
        // its end. The socket is readable, so the receive does not wait.
        char unwanted[256];
        if (receive(connectionSocket, unwanted, sizeof unwanted) <= 0) {
            return;  // its end, or its reset
        }
    }
}

}  // namespace

void shutdownClient(SocketHandle connectionSocket) {
    if (connectionSocket != kInvalidSocket) {
        // A socket that never connected has nothing to deliver.
        if (gConnectionMade) {
            deliverLastLines(connectionSocket);
        }
        closeSocket(connectionSocket);
    }
    socketsCleanup();
    writeLine("Client Shutdown");
}

int runClient() {
    // Before any socket exists, so none can take the place of the input or
    // the output: the banner must not go out on the wire.
    claimStandardDescriptors();
    setProgramName("client");
    gConnectionMade = false;
    writeLine("Welcome to Tamberly's Lumbrano!");
    writeLine("Tutorial #5 : Carrowind - ClientSide\n");

    SocketHandle connectionSocket = startupClient(serverPort, "localhost");
    if (connectionSocket == kInvalidSocket) {
        shutdownClient(kInvalidSocket);
        return kExitStartupFailed;  // 2, not 0: the client never ran
    }
    runInputAndSendLoop(connectionSocket);
    shutdownClient(connectionSocket);
    pauseConsole();
    return kExitAfterShutdown;  // 1 after a normal end, as it always was
}
