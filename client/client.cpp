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

void shutdownClient(SocketHandle connectionSocket) {
    if (connectionSocket != kInvalidSocket) {
        // The last lines may still be queued: on Windows a close followed
        // at once by the clean-up can lose them. A socket that never
        // connected has nothing to deliver.
        if (gConnectionMade) {
            finishSending(connectionSocket);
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
