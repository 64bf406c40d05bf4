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
    WakeupHandle stop = nullptr;  // the accept's
};

Connection connectOverLoopback() {
    Connection c;
    c.listening = openStreamSocket();
    EXPECT_NE(c.listening, kInvalidSocket);
    EXPECT_EQ(bindAnyAddress(c.listening, 0), 0);
    EXPECT_EQ(listenOn(c.listening, 5), 0);
    c.stop = createWakeup();
    EXPECT_NE(c.stop, nullptr);
    sockaddr_in bound;
    socklen_t length = sizeof bound;
    getsockname(c.listening, reinterpret_cast<sockaddr*>(&bound), &length);
    c.client = openStreamSocket();
    EXPECT_EQ(connectTo(c.client, htonl(INADDR_LOOPBACK), ntohs(bound.sin_port)), 0);
    c.accepted = acceptConnection(c.listening, c.stop, -1);
    EXPECT_NE(c.accepted, kInvalidSocket);
    return c;
}

void closeAll(const Connection& c) {
    for (SocketHandle socket : {c.accepted, c.client, c.listening}) {
        if (socket != kInvalidSocket) {
            closeSocket(socket);
        }
    }
    closeWakeup(c.stop);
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
    const Connection c = connectOverLoopback();
    closeSocket(c.accepted);
    // The first send after the close may still be taken; the peer's reset
    // makes a later one fail.
    int result = 0;
    for (int i = 0; i < 100 && result != kSocketError; ++i) {
        result = sendAll(c.client, "x", 1, Sending::Now);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(result, kSocketError);
    EXPECT_EQ(lastSocketError(), SocketError::ConnectionLost);
    EXPECT_FALSE(sigpipePending());
    closeAll({c.listening, c.client, kInvalidSocket, c.stop});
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

// A header sent with more to follow waits for its body, and the two leave
// together; a send Now leaves at once.
TEST(NativeSockets, AHeaderHeldForItsBodyLeavesWithIt) {
    const Connection c = connectOverLoopback();
    const std::string frame("\0\0\0\5hello", 9);
    ASSERT_EQ(sendAll(c.client, frame.data(), 4, Sending::MoreFollows), 4);
    const int unsent = unsentBytes(c.client);
    if (unsent < 0) {
        closeAll(c);
        GTEST_SKIP() << "this system does not tell what a socket has not sent yet";
    }
#if defined(LUMBRANO_HAVE_MSG_MORE)
    EXPECT_EQ(unsent, 4);
#else
    EXPECT_EQ(unsent, 0);
#endif
    ASSERT_EQ(sendAll(c.client, frame.data() + 4, 5, Sending::Now), 5);
    EXPECT_EQ(unsentBytes(c.client), 0);
    EXPECT_EQ(receiveExactly(c.accepted, 9), frame);
    closeAll(c);
}

// What the client can tell of a server that never sends: nothing, its FIN
// (it may still read: every byte arrives), or, once it has closed and been
// sent something, its reset.
TEST(NativeSockets, APeerShowsPresentThenDoneSendingThenGone) {
    const Connection c = connectOverLoopback();
    EXPECT_EQ(peerState(c.client), PeerState::Present);
    ASSERT_EQ(shutdown(c.accepted, SHUT_WR), 0);
    PeerState seen = PeerState::Present;
    for (int i = 0; i < 2000 && seen == PeerState::Present; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        seen = peerState(c.client);
    }
    EXPECT_EQ(seen, PeerState::DoneSending);
    ASSERT_EQ(sendAll(c.client, "x", 1, Sending::Now), 1);
    EXPECT_EQ(receiveExactly(c.accepted, 1), "x");
    EXPECT_EQ(peerState(c.client), PeerState::DoneSending);
    closeSocket(c.accepted);
    ASSERT_EQ(sendAll(c.client, "y", 1, Sending::Now), 1);
    for (int i = 0; i < 2000 && seen != PeerState::Gone; ++i) {
        seen = peerState(c.client);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(seen, PeerState::Gone);
    EXPECT_EQ(lastSocketError(), SocketError::ConnectionLost);
    closeAll({c.listening, c.client, kInvalidSocket, c.stop});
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
    const Connection c = connectOverLoopback();
    std::atomic<bool> stopped{false};
    std::atomic<SocketHandle> accepted{0};
    std::thread acceptor([&] {
        accepted.store(acceptConnection(c.listening, c.stop, -1));
        EXPECT_TRUE(stopped.load()) << "returned before it was stopped";
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stopped.store(true);
    raiseWakeup(c.stop);
    acceptor.join();
    EXPECT_EQ(accepted.load(), kInvalidSocket);
    EXPECT_EQ(acceptConnection(c.listening, c.stop, -1), kInvalidSocket);
    closeAll(c);
}

TEST(NativeSockets, AWaitTakesEveryRaiseSoFarAndOnlyThose) {
    WakeupHandle wakeup = createWakeup();
    ASSERT_NE(wakeup, nullptr);
    // More raises than a pipe holds: none may block the raising thread.
    for (int i = 0; i < 200000; ++i) {
        raiseWakeup(wakeup);
    }
    SocketSet none = {};
    EXPECT_EQ(waitReadable(&none, wakeup, -1), 0);
    // They were all taken: the next wait lasts until the next raise.
    std::atomic<bool> raised{false};
    std::thread waiter([&] {
        SocketSet empty = {};
        EXPECT_EQ(waitReadable(&empty, wakeup, -1), 0);
        EXPECT_TRUE(raised.load()) << "woken by a raise it had taken already";
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    raised.store(true);
    raiseWakeup(wakeup);
    waiter.join();
    closeWakeup(wakeup);
}

TEST(NativeSockets, AWaitThatFailsOnABadMemberLeavesTheRaisesForTheNext) {
    WakeupHandle wakeup = createWakeup();
    ASSERT_NE(wakeup, nullptr);
    // A member that is no open descriptor fails the whole poll, while the
    // wake-up is raised beside it.
    const SocketHandle gone = openStreamSocket();
    ASSERT_NE(gone, kInvalidSocket);
    closeSocket(gone);
    raiseWakeup(wakeup);
    SocketSet bad = {1, {gone}};
    EXPECT_EQ(waitReadable(&bad, wakeup, -1), kSocketError);
    // The raise was answered by nothing: the next wait returns at once. Were
    // it lost, that wait would last until the raise made below, given up on.
    auto next = std::async(std::launch::async, [&] {
        SocketSet none = {};
        return waitReadable(&none, wakeup, -1);
    });
    const bool returned = next.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!returned) {
        raiseWakeup(wakeup);
    }
    EXPECT_TRUE(returned) << "the failed wait took the raise with it";
    EXPECT_EQ(next.get(), 0);
    closeWakeup(wakeup);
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
    uint32_t address = 0;
    EXPECT_EQ(resolveHost("", &address), kSocketError);
    char reason[160];
    describeLastError(reason, sizeof reason);
    EXPECT_STREQ(reason, gai_strerror(code));
    // The reason of a socket call that fails afterwards is its own again.
    EXPECT_EQ(bindAnyAddress(kInvalidSocket, 0), kSocketError);
    describeLastError(reason, sizeof reason);
    EXPECT_STREQ(reason, strerror(EBADF));
}

}  // namespace
