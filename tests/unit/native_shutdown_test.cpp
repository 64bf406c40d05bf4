// The native platform at shutdown, on real sockets, with failures made at
// the system calls themselves (the test program is linked with
// --wrap=recv and --wrap=bind). When the service loop stops for its own
// reason, the thread is blocked in a real accept() and shutdown must still
// get past waiting for it; and the clients still registered see their
// connections end before the pause.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "server/server.h"

// Every recv fails as it would for a handle that is no socket, the
// server's own fault, while gFailReceives holds; and the server's bind
// takes any free port (the fixed one may be in use on a developer's
// machine) while gAnyPort holds.
std::atomic<bool> gFailReceives{false};
std::atomic<bool> gAnyPort{false};
std::atomic<int> gBoundPort{0};

extern "C" {
ssize_t __real_recv(int fd, void* buffer, size_t length, int flags);
int __real_bind(int fd, const sockaddr* address, socklen_t size);

ssize_t __wrap_recv(int fd, void* buffer, size_t length, int flags) {
    if (gFailReceives.load()) {
        errno = EBADF;
        return -1;
    }
    return __real_recv(fd, buffer, length, flags);
}

int __wrap_bind(int fd, const sockaddr* address, socklen_t size) {
    if (!gAnyPort.load() || address->sa_family != AF_INET) {
        return __real_bind(fd, address, size);
    }
    sockaddr_in any = *reinterpret_cast<const sockaddr_in*>(address);
    any.sin_port = 0;
    const int result = __real_bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any);
    sockaddr_in bound;
    socklen_t boundSize = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundSize);
    gBoundPort.store(ntohs(bound.sin_port));
    return result;
}
}

namespace {

// True when the peer of `fd` has closed or reset the connection, waiting
// for it as long as a slow, sanitised run may need.
bool connectionEnds(int fd) {
    pollfd polled = {fd, POLLIN, 0};
    if (poll(&polled, 1, 20000) != 1) {
        return false;
    }
    char byte;
    const ssize_t got = __real_recv(fd, &byte, 1, MSG_DONTWAIT);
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

// The server's standard output, taken from a pipe by a thread of its own.
std::mutex gOutputMutex;
std::string gOutput;

std::string outputSoFar() {
    std::lock_guard<std::mutex> lock(gOutputMutex);
    return gOutput;
}

TEST(NativeShutdown, EndsTheAcceptanceThreadBlockedInARealAccept) {
    int output[2];
    int input[2];
    ASSERT_EQ(pipe(output), 0);
    ASSERT_EQ(pipe(input), 0);
    fflush(stdout);
    const int savedOutput = dup(STDOUT_FILENO);
    const int savedInput = dup(STDIN_FILENO);
    dup2(output[1], STDOUT_FILENO);
    dup2(input[0], STDIN_FILENO);
    close(output[1]);
    close(input[0]);
    std::thread reader([&output] {
        char chunk[4096];
        ssize_t got;
        while ((got = read(output[0], chunk, sizeof chunk)) > 0) {
            std::lock_guard<std::mutex> lock(gOutputMutex);
            gOutput.append(chunk, static_cast<size_t>(got));
        }
    });
    gAnyPort.store(true);

    // One client whose first bytes make the receive fail; it stays connected
    // while the server shuts down, so nothing else wakes the accept. At the
    // pause its connection must have ended; then a key ends the pause.
    std::atomic<bool> serverDone{false};
    std::atomic<bool> endedBeforePause{false};
    std::string outputAtPause;
    std::thread client([&] {
        while (gBoundPort.load() == 0 && !serverDone.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The port is known once bound, a moment before the socket
        // listens: a refused connection is tried again.
        int fd = -1;
        while (!serverDone.load() && (fd = rawConnect(gBoundPort.load())) < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        gFailReceives.store(true);
        send(fd, "x", 1, MSG_NOSIGNAL);
        while (!serverDone.load() && outputSoFar().find("Press any key") == std::string::npos) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        outputAtPause = outputSoFar();
        endedBeforePause.store(connectionEnds(fd));
        if (write(input[1], "k", 1) != 1) {
            ADD_FAILURE() << "the pause's key could not be given";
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
    gFailReceives.store(false);
    gAnyPort.store(false);
    dup2(savedOutput, STDOUT_FILENO);
    dup2(savedInput, STDIN_FILENO);
    close(savedOutput);
    close(savedInput);
    close(input[1]);
    reader.join();
    close(output[0]);

    EXPECT_EQ(status, 1);
    const std::string all = outputSoFar();
    EXPECT_NE(all.find("Recv Failed!\nServer Shutdown\n"), std::string::npos) << all;
    EXPECT_EQ(all.find("Accept Failed!"), std::string::npos) << all;
    // "Recv Failed!" leaves the client registered and its socket open; the
    // shutdown closes it before "Server Shutdown", while the pause waits.
    EXPECT_NE(outputAtPause.find("Server Shutdown\nPress any key"), std::string::npos) << outputAtPause;
    EXPECT_TRUE(endedBeforePause.load()) << "the registered client's connection outlived the shutdown";
}

}  // namespace
