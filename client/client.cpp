#include "client/client.h"

#include "common/protocol.h"

SocketHandle startupClient(unsigned short port, const char* hostName) {
    const Platform& pf = platform();
    if (pf.socketsStartup() != 0) {
        writeLine("Could Not Start Up Winsock!");
        return kInvalidSocket;
    }
    SocketHandle connectionSocket = pf.openStreamSocket();
    if (connectionSocket == kInvalidSocket) {
        writeLine("Error Opening Socket!");
        return kInvalidSocket;
    }
    uint32_t address;
    if (pf.resolveHost(hostName, &address) != 0) {
        writeLine("Could not find host!");
        return kInvalidSocket;
    }
    if (pf.connectTo(connectionSocket, address, port) == kSocketError) {
        writeLine("Error connecting to server!");
    }
    writeLine("Client Started");
    return connectionSocket;
}

void shutdownClient(SocketHandle connectionSocket) {
    const Platform& pf = platform();
    pf.closeSocket(connectionSocket);
    pf.socketsCleanup();
    writeLine("Client Shutdown");
}

int runClient() {
    writeLine("Welcome to Tamberly's Lumbrano!");
    writeLine("Tutorial #5 : Carrowind - ClientSide\n");

    SocketHandle connectionSocket = startupClient(serverPort, "localhost");
    if (connectionSocket == kInvalidSocket) {
        shutdownClient(kInvalidSocket);
        return 0;
    }
    runInputAndSendLoop(connectionSocket);
    shutdownClient(connectionSocket);
    platform().pauseConsole();
    return 1;
}
