// Unit tests of the native platform at shutdown, on real sockets.
// When the service loop stops for its own reason, the thread is blocked in
// a real accept() and shutdown must still get past waiting for it; and the
// clients still registered see their connections end before the pause.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "server/server.h"

namespace {

std::atomic<int> gBoundPort{0};
std::mutex gOutputMutex;
std::string gOutput;

// The fixed port may be in use on a developer's machine: take any free one.
int bindAnyFreePort(SocketHandle socket, unsigned short) {
    int result = nativePlatform().bindAnyAddress(socket, 0);
    sockaddr_in address;
    socklen_t length = sizeof address;
    getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    gBoundPort.store(ntohs(address.sin_port));
    return result;
}

// Every receive fails in a way that is not the peer's doing.
int failingReceive(SocketHandle, void*, int) {
    return -1;
}

SocketError ioError() {
    return SocketError::OwnFault;
}

void captureOutput(const char* text, size_t length) {
    std::lock_guard<std::mutex> lock(gOutputMutex);
    gOutput.append(text, length);
}

// True when the peer of `fd` has closed or reset the connection, waiting
// for it as long as a slow, sanitised run may need.
bool connectionEnds(int fd) {
    pollfd polled = {fd, POLLIN, 0};
    if (poll(&polled, 1, 20000) != 1) {
        return false;
    }
    char byte;
    const ssize_t got = recv(fd, &byte, 1, MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno == ECONNRESET);
}

int rawConnect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in server = {};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<unsigned short>(port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The client's side of the one connection, and what the pause found there.
std::atomic<int> gClientFd{-1};
std::atomic<bool> gEndedBeforePause{false};
std::string gOutputAtPause;

// Runs where the pause waits for its key: by then the connection of the
// client the server still has registered must have ended.
void pauseThatLooksAtTheClient() {
    {
        std::lock_guard<std::mutex> lock(gOutputMutex);
        gOutputAtPause = gOutput;
    }
    gEndedBeforePause.store(gClientFd.load() >= 0 && connectionEnds(gClientFd.load()));
}

TEST(NativeShutdown, EndsTheAcceptanceThreadBlockedInARealAccept) {
    static Platform table = nativePlatform();
    table.bindAnyAddress = bindAnyFreePort;
    table.receive = failingReceive;
    table.lastSocketError = ioError;
    table.writeOutput = captureOutput;
    table.pauseConsole = pauseThatLooksAtTheClient;
    installPlatform(&table);

    // One client whose first bytes make the receive fail; it stays connected
    // while the server shuts down, so nothing else wakes the accept.
    std::atomic<bool> serverDone{false};
    std::thread client([&serverDone] {
        while (gBoundPort.load() == 0 && !serverDone.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The port is known once bound, a moment before the socket
        // listens: a refused connection is tried again.
        int fd = -1;
        while (gBoundPort.load() != 0 && !serverDone.load() && (fd = rawConnect(gBoundPort.load())) < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (fd >= 0) {
            // Known before the server can see the byte and end.
            gClientFd.store(fd);
            send(fd, "x", 1, MSG_NOSIGNAL);
        }
        while (!serverDone.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        close(fd);
    });
    // A shutdown that never gets past the wait would hang the suite instead.
    std::thread watchdog([&serverDone] {
        for (int i = 0; i < 2000 && !serverDone.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!serverDone.load()) {
            fprintf(stderr, "the server did not shut down: the acceptance thread was never ended\n");
            std::abort();
        }
    });

    const int status = runServer();
    serverDone.store(true);
    client.join();
    watchdog.join();
    installPlatform(nullptr);

    EXPECT_EQ(status, 1);
    EXPECT_NE(gOutput.find("Recv Failed!\nServer Shutdown\n"), std::string::npos) << gOutput;
    EXPECT_EQ(gOutput.find("Accept Failed!"), std::string::npos) << gOutput;
    // "Recv Failed!" leaves the client registered and its socket open; the
    // shutdown closes it before "Server Shutdown", while the pause waits.
    const std::string shutdownLine = "Server Shutdown\n";
    ASSERT_GE(gOutputAtPause.size(), shutdownLine.size()) << gOutputAtPause;
    EXPECT_EQ(gOutputAtPause.substr(gOutputAtPause.size() - shutdownLine.size()), shutdownLine);
    EXPECT_TRUE(gEndedBeforePause.load()) << "the registered client's connection outlived the shutdown";
}

}  // namespace
