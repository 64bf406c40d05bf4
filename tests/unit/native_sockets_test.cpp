// Unit tests of the POSIX layer's own sockets and wake-up, on real descriptors.
// They hold for whichever form the build chose, the Linux calls or the
// POSIX.1-2008 ones (-DLUMBRANO_POSIX_2008=ON), which is why the test
// command runs them on both builds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#if __has_include(<linux/sockios.h>)
#include <linux/sockios.h>
#endif

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace {

// A listening socket of the layer on a free loopback port, a client
// connected to it and the connection accepted.
struct Connection {
    SocketHandle listening = kInvalidSocket;
    SocketHandle client = kInvalidSocket;
    SocketHandle accepted = kInvalidSocket;
};

Connection connectOverLoopback() {
    const Platform& pf = nativePlatform();
    Connection c;
    c.listening = pf.openStreamSocket();
    EXPECT_NE(c.listening, kInvalidSocket);
    EXPECT_EQ(pf.bindAnyAddress(c.listening, 0), 0);
    EXPECT_EQ(pf.listenOn(c.listening, 5), 0);
    EXPECT_EQ(pf.prepareStopAccepting(c.listening), 0);
    sockaddr_in bound;
    socklen_t length = sizeof bound;
    getsockname(c.listening, reinterpret_cast<sockaddr*>(&bound), &length);
    c.client = pf.openStreamSocket();
    EXPECT_EQ(pf.connectTo(c.client, htonl(INADDR_LOOPBACK), ntohs(bound.sin_port)), 0);
    c.accepted = pf.acceptConnection(c.listening);
    EXPECT_NE(c.accepted, kInvalidSocket);
    return c;
}

void closeAll(const Connection& c) {
    const Platform& pf = nativePlatform();
    for (SocketHandle socket : {c.accepted, c.client, c.listening}) {
        pf.closeSocket(socket);
    }
}

bool sigpipePending() {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

TEST(NativeSockets, ASendToAPeerThatHasGoneFailsWithoutSigpipe) {
    // SIGPIPE at its default, as in the programs: a send that raised it
    // would end this whole test program.
    const auto previous = signal(SIGPIPE, SIG_DFL);
    const Platform& pf = nativePlatform();
    const Connection c = connectOverLoopback();
    pf.closeSocket(c.accepted);
    // The first send after the close may still be taken; the peer's reset
    // makes a later one fail.
    int result = 0;
    for (int i = 0; i < 100 && result != kSocketError; ++i) {
        result = pf.sendAll(c.client, "x", 1, Sending::MoreFollows);
        pf.flushSends(c.client);  // as the client does before it waits for input
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(result, kSocketError);
    EXPECT_EQ(pf.lastSocketError(), SocketError::ConnectionLost);
    EXPECT_FALSE(sigpipePending());
    closeAll({c.listening, c.client, kInvalidSocket});
    signal(SIGPIPE, previous);
}

// Bytes handed to the socket but not sent yet, or -1 where that cannot be seen.
int unsentBytes(SocketHandle socket) {
#if defined(SIOCOUTQNSD)
    int unsent = -1;
    return ioctl(socket, SIOCOUTQNSD, &unsent) == 0 ? unsent : -1;
#else
    (void)socket;
    return -1;
#endif
}

std::string receiveExactly(SocketHandle socket, size_t length) {
    std::string bytes(length, '\0');
    const ssize_t got = recv(socket, &bytes[0], length, MSG_WAITALL);
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return bytes;
}

// Held while more follows; gone at a flush, a send Now, or the close.
TEST(NativeSockets, SendsHeldForMoreLeaveAtAFlushASendNowOrTheClose) {
    const Platform& pf = nativePlatform();
    const Connection c = connectOverLoopback();
    const std::string frame("\0\0\0\5hello", 9);
    ASSERT_EQ(pf.sendAll(c.client, frame.data(), 4, Sending::MoreFollows), 4);
    ASSERT_EQ(pf.sendAll(c.client, frame.data() + 4, 5, Sending::MoreFollows), 5);
    const int unsent = unsentBytes(c.client);
    if (unsent < 0) {
        closeAll(c);
        GTEST_SKIP() << "this system does not tell what a socket has not sent yet";
    }
#if defined(LUMBRANO_HAVE_MSG_MORE)
    EXPECT_EQ(unsent, 9);
#endif
    pf.flushSends(c.client);
    EXPECT_EQ(unsentBytes(c.client), 0);
    EXPECT_EQ(receiveExactly(c.accepted, 9), frame);
    // A send Now takes what was held before it along.
    ASSERT_EQ(pf.sendAll(c.client, frame.data(), 4, Sending::MoreFollows), 4);
    ASSERT_EQ(pf.sendAll(c.client, frame.data() + 4, 5, Sending::Now), 5);
    EXPECT_EQ(unsentBytes(c.client), 0);
    EXPECT_EQ(receiveExactly(c.accepted, 9), frame);
    // What is held when the connection is closed leaves before its end.
    ASSERT_EQ(pf.sendAll(c.client, "\0\0\0\0", 4, Sending::MoreFollows), 4);
    pf.closeSocket(c.client);
    EXPECT_EQ(receiveExactly(c.accepted, 5), std::string("\0\0\0\0", 4));
    closeAll({c.listening, kInvalidSocket, c.accepted});
}

TEST(NativeSockets, SocketsAreClosedOnExecAndAcceptedOnesBlock) {
    const Connection c = connectOverLoopback();
    for (SocketHandle socket : {c.listening, c.client, c.accepted}) {
        SCOPED_TRACE(socket);
        EXPECT_NE(fcntl(socket, F_GETFD) & FD_CLOEXEC, 0);
    }
    // The listening socket may not block (its thread waits in poll); what
    // it hands out must, whatever the system passes on from it.
    EXPECT_EQ(fcntl(c.accepted, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(fcntl(c.client, F_GETFL) & O_NONBLOCK, 0);
    closeAll(c);
}

TEST(NativeSockets, StoppingWakesAnAcceptAndLaterOnesReturnAtOnce) {
    const Platform& pf = nativePlatform();
    const Connection c = connectOverLoopback();
    std::atomic<bool> stopped{false};
    std::atomic<SocketHandle> accepted{0};
    std::thread acceptor([&] {
        accepted.store(pf.acceptConnection(c.listening));
        EXPECT_TRUE(stopped.load()) << "returned before it was stopped";
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stopped.store(true);
    pf.stopAccepting(c.listening);
    acceptor.join();
    EXPECT_EQ(accepted.load(), kInvalidSocket);
    EXPECT_EQ(pf.acceptConnection(c.listening), kInvalidSocket);
    closeAll(c);
}

int openDescriptors() {
    int open = 0;
    for (int fd = 0; fd < 1024; ++fd) {
        open += fcntl(fd, F_GETFD) >= 0 ? 1 : 0;
    }
    return open;
}

// A stop belongs to its listening socket: once that has gone, by its close
// or by the clean-up, its descriptors are closed, and a new socket given
// the same number accepts again.
TEST(NativeSockets, AStopGoesWithItsSocketOrTheCleanUp) {
    const Platform& pf = nativePlatform();
    const struct {
        const char* name;
        void (*end)(const Connection& c);
    } cases[] = {
        {"closed", [](const Connection& c) { closeAll(c); }},
        {"cleaned up", [](const Connection&) { nativePlatform().socketsCleanup(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int openBefore = openDescriptors();
        const Connection first = connectOverLoopback();
        pf.stopAccepting(first.listening);
        ASSERT_EQ(pf.acceptConnection(first.listening), kInvalidSocket);
        c.end(first);
        EXPECT_EQ(openDescriptors(), openBefore);
        const Connection again = connectOverLoopback();
        EXPECT_EQ(again.listening, first.listening) << "the number did not come back";
        EXPECT_NE(again.accepted, kInvalidSocket);
        closeAll(again);
    }
}

TEST(NativeSockets, AWaitTakesEveryRaiseSoFarAndOnlyThose) {
    const Platform& pf = nativePlatform();
    WakeupHandle wakeup = pf.createWakeup();
    ASSERT_NE(wakeup, nullptr);
    // More raises than a pipe holds: none may block the raising thread.
    for (int i = 0; i < 200000; ++i) {
        pf.raiseWakeup(wakeup);
    }
    SocketSet none = {};
    EXPECT_EQ(pf.waitReadable(&none, wakeup), 0);
    // They were all taken: the next wait lasts until the next raise.
    std::atomic<bool> raised{false};
    std::thread waiter([&] {
        SocketSet empty = {};
        EXPECT_EQ(pf.waitReadable(&empty, wakeup), 0);
        EXPECT_TRUE(raised.load()) << "woken by a raise it had taken already";
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    raised.store(true);
    pf.raiseWakeup(wakeup);
    waiter.join();
    pf.closeWakeup(wakeup);
}

TEST(NativeSockets, AWaitThatFailsOnABadMemberLeavesTheRaisesForTheNext) {
    const Platform& pf = nativePlatform();
    WakeupHandle wakeup = pf.createWakeup();
    ASSERT_NE(wakeup, nullptr);
    // A member that is no open descriptor fails the whole poll, while the
    // wake-up is raised beside it.
    const SocketHandle gone = pf.openStreamSocket();
    ASSERT_NE(gone, kInvalidSocket);
    pf.closeSocket(gone);
    pf.raiseWakeup(wakeup);
    SocketSet bad = {1, {gone}};
    EXPECT_EQ(pf.waitReadable(&bad, wakeup), kSocketError);
    // The raise was answered by nothing: the next wait returns at once. Were
    // it lost, that wait would last until the raise made below, given up on.
    auto next = std::async(std::launch::async, [&] {
        SocketSet none = {};
        return pf.waitReadable(&none, wakeup);
    });
    const bool returned = next.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!returned) {
        pf.raiseWakeup(wakeup);
    }
    EXPECT_TRUE(returned) << "the failed wait took the raise with it";
    EXPECT_EQ(next.get(), 0);
    pf.closeWakeup(wakeup);
}

TEST(NativeSockets, AFailedLookupIsDescribedInTheResolversOwnWords) {
    // The empty name fails in the resolver itself, with no name server
    // asked. Its code is negative in glibc: read as an errno value it once
    // gave "No such file or directory" for an unknown name, and EAI_AGAIN
    // "No such process".
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int code = getaddrinfo("", nullptr, &hints, &found);
    ASSERT_NE(code, 0) << "the empty name resolved here";
    ASSERT_NE(code, EAI_SYSTEM);
    const Platform& pf = nativePlatform();
    uint32_t address = 0;
    EXPECT_EQ(pf.resolveHost("", &address), kSocketError);
    char reason[160];
    pf.describeLastError(reason, sizeof reason);
    EXPECT_STREQ(reason, gai_strerror(code));
    // The reason of a socket call that fails afterwards is its own again.
    EXPECT_EQ(pf.bindAnyAddress(kInvalidSocket, 0), kSocketError);
    pf.describeLastError(reason, sizeof reason);
    EXPECT_STREQ(reason, strerror(EBADF));
}

}  // namespace
