// The native platform's way of ending the acceptance thread: when the service
// loop stops for its own reason, the thread is blocked in a real accept() on a
// real socket, and shutdown must still get past waiting for it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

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

int ioError() {
    return 5;
}

void captureOutput(const char* text, size_t length) {
    std::lock_guard<std::mutex> lock(gOutputMutex);
    gOutput.append(text, length);
}

void noPause() {}

TEST(NativeShutdown, EndsTheAcceptanceThreadBlockedInARealAccept) {
    static Platform table = nativePlatform();
    table.bindAnyAddress = bindAnyFreePort;
    table.receive = failingReceive;
    table.lastSocketError = ioError;
    table.writeOutput = captureOutput;
    table.pauseConsole = noPause;
    installPlatform(&table);

    // One client whose first bytes make the receive fail; it stays connected
    // while the server shuts down, so nothing else wakes the accept.
    std::atomic<bool> serverDone{false};
    std::thread client([&serverDone] {
        while (gBoundPort.load() == 0 && !serverDone.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in server = {};
        server.sin_family = AF_INET;
        server.sin_port = htons(static_cast<unsigned short>(gBoundPort.load()));
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0) {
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
}

}  // namespace
