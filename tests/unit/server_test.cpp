// Unit tests of the server's whole run through runServer().
// Every way it can end, and the service loop's handling of failed polls and receives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "lines.h"
#include "server/registry.h"
#include "server/server.h"

namespace {

const Lines kBanner = {"Welcome to Tamberly's Lumbrano!", "Tutorial # 5 : Carrowind - ServerSide", ""};

Lines afterBanner(const Lines& lines) {
    if (lines.size() < kBanner.size() || !std::equal(kBanner.begin(), kBanner.end(), lines.begin())) {
        ADD_FAILURE() << "the output does not begin with the banner";
        return lines;
    }
    return Lines(lines.begin() + static_cast<long>(kBanner.size()), lines.end());
}

class ServerRun : public ::testing::Test {
protected:
    void SetUp() override { fake::install(); }
};

// The start-up steps every ending shares, up to the listening socket.
const Lines kListening = {"socketsStartup", "openStreamSocket", "bind 3 7654", "listen 3 largest"};
// What follows a stop through gQuitFlag, after the service loop.
const Lines kFullShutdown = {"stopAccepting", "joinThread", "closeMutex", "closeSocket 3", "socketsCleanup",
                             "pause"};

struct Ending {
    const char* name;
    void (*inject)(fake::State&);
    Lines lines;  // after the banner
    Lines calls;  // platform calls in order (lock, accept and poll left out)
    int status;
    Lines diagnostics;  // on standard error
};

TEST_F(ServerRun, EveryEndingPrintsItsLinesRunsItsShutdownStepsAndExitsWithItsStatus) {
    const Ending endings[] = {
        {"sockets library does not start", [](fake::State& s) { s.failStartup = true; },
         {"Could Not Start Up Winsock!", "Network Startup Failed!", "Program Terminating"},
         {"socketsStartup"}, 2, {"server: start the sockets library: error 10091"}},
        {"socket cannot be opened", [](fake::State& s) { s.failOpen = true; },
         {"Error Opening Socket!", "Network Startup Failed!", "Program Terminating"},
         {"socketsStartup", "openStreamSocket"}, 2, {"server: open a socket: error 10024"}},
        {"bind fails", [](fake::State& s) { s.failBind = true; },
         {"Bind Failed!", "Network Startup Failed!", "Program Terminating"},
         {"socketsStartup", "openStreamSocket", "bind 3 7654", "closeSocket 3"}, 2,
         {"server: bind to port 7654: error 10048 (is a server still running? one stopped a moment ago may hold the port "
          "for a few minutes on Windows: try again then)"}},
        {"listen fails", [](fake::State& s) { s.failListen = true; },
         {"Listen Failed!", "Network Startup Failed!", "Program Terminating"},
         join({kListening, {"closeSocket 3"}}), 2, {"server: listen on port 7654: error 10022"}},
        {"mutex cannot be created", [](fake::State& s) { s.failMutex = true; },
         {"Server Started", "Error creating mutex", "Server Shutdown"},
         join({kListening, {"createMutex", "closeSocket 3", "socketsCleanup"}}), 2,
         {"server: create the registry mutex: error 8"}},
        {"thread cannot be started", [](fake::State& s) { s.failThread = true; },
         {"Server Started", "Could not start acceptance thread", "Server Shutdown"},
         join({kListening, {"createMutex", "createWakeup", "createWakeup", "startThread", "closeMutex",
                            "closeSocket 3", "socketsCleanup"}}),
         2, {"server: start the acceptance thread: error 8"}},
        // Listening has worked: the thread that could not be stopped is not
        // started, and the reason names what is missing, not the listen.
        {"the acceptance thread's stop cannot be made", [](fake::State& s) { s.failStopAccepting = true; },
         {"Server Started", "Could not start acceptance thread", "Server Shutdown"},
         join({kListening, {"createMutex", "createWakeup", "closeMutex", "closeSocket 3", "socketsCleanup"}}),
         2, {"server: make the acceptance thread's stop: error 10024"}},
        // The fake's pause waits for the thread, so this is accepting failing
        // within the first 100 ms: the loop runs no pass at all.
        {"accepting fails", [](fake::State& s) { s.acceptFails = true; },
         {"Server Started", "Accept Failed!", "Server Shutdown"},
         join({kListening, {"createMutex", "createWakeup", "createWakeup", "startThread", "sleep 100"}, kFullShutdown}), 1,
         {"server: accept a connection: error 10004"}},
        // One connection's failure before it was taken, or one gone again
        // between the wait and the accept, costs that client only: the
        // thread accepts on, up to the failure that ends it.
        {"connections that failed before they were taken are skipped",
         [](fake::State& s) {
             s.toAcceptFailures = {10054, 10053, 10061, 10060, 10035};
             s.acceptFails = true;
         },
         {"Server Started", "Accept Failed!", "Server Shutdown"},
         join({kListening, {"createMutex", "createWakeup", "createWakeup", "startThread", "sleep 100"}, kFullShutdown}), 1,
         {"server: accept a connection: error 10004"}},
        // A failure that names no connection is not tried again for ever.
        {"no descriptor left for a connection ends accepting",
         [](fake::State& s) { s.toAcceptFailures = {10054, 10024}; },
         {"Server Started", "Accept Failed!", "Server Shutdown"},
         join({kListening, {"createMutex", "createWakeup", "createWakeup", "startThread", "sleep 100"}, kFullShutdown}), 1,
         {"server: accept a connection: error 10024"}},
    };
    for (const Ending& ending : endings) {
        SCOPED_TRACE(ending.name);
        ending.inject(fake::install());
        const int status = runServer();
        EXPECT_EQ(status, ending.status);
        EXPECT_EQ(afterBanner(fake::outputLines()), ending.lines);
        // The standard descriptors are taken before anything else is done.
        EXPECT_EQ(fake::calls(), join({{"claimStandardDescriptors"}, ending.calls}));
        EXPECT_EQ(fake::state().diagnostics, ending.diagnostics);
        EXPECT_TRUE(fake::state().polledCounts.empty());
        // "Server Shutdown" is the last line, after the clean-up, and the pause
        // follows it only on the normal way out.
        if (ending.lines.back() == "Server Shutdown") {
            Lines tail = {"socketsCleanup", "| Server Shutdown"};
            if (ending.status == 1) {
                tail.push_back("pause");
            }
            EXPECT_TRUE(endsWith(fake::state().events, tail));
        }
    }
}

// A client as the service loop sees it: what it has sent and how it ends.
struct Client {
    SocketHandle socket;
    std::string sent;
    fake::End end;
    int errorCode = fake::kServerBrokenError;  // for End::Error
};

struct LoopCase {
    const char* name;
    // Accepted in this order before the loop starts. The run ends when a poll
    // finds the script used up and nothing ready.
    std::vector<Client> clients;
    std::vector<fake::Poll> polls;
    Lines lines;  // after "Server Started"
    std::vector<SocketHandle> closed;
    std::vector<SocketHandle> neverReceived;
    std::vector<uint32_t> polledCounts;  // checked when not empty
    Lines diagnostics;
};

Lines connected(std::initializer_list<int> sockets) {
    Lines lines;
    for (int socket : sockets) {
        lines.push_back("client on " + std::to_string(socket) + " connected");
    }
    return lines;
}

const Lines kAcceptFailed = {"server: accept a connection: error 10004"};

// 65 clients connect: all are reported, the 65th is reported gone and
// closed at once, and the first 64 are the ones polled.
LoopCase full() {
    LoopCase c = {"the 65th client is reported connected and disconnected", {}, {}, {}, {100 + kRegistryCapacity},
                  {}, {}, kAcceptFailed};
    for (int socket = 100; socket <= 100 + kRegistryCapacity; ++socket) {
        c.clients.push_back({socket, "", fake::End::Open});
        c.lines.push_back("client on " + std::to_string(socket) + " connected");
    }
    // Accepting fails while the 65th waits for a place (the look that
    // finds nobody sending is the one that makes it fail, here): it is
    // refused as the thread ends.
    c.lines.push_back("Accept Failed!");
    c.lines.push_back("client on " + std::to_string(100 + kRegistryCapacity) + " disconnected");
    c.lines.push_back("Server Shutdown");
    c.polledCounts = {kRegistryCapacity};
    return c;
}

TEST_F(ServerRun, ServiceLoopSurvivesFailedPollsAndResetsAndStopsOnOtherReceiveFailures) {
    using fake::End;
    using fake::frame;
    using fake::header;
    using fake::ready;
    const std::string kStop = "Server Shutdown";
    const LoopCase cases[] = {
        {"a failed poll is reported and polling goes on",
         {{5, frame("hi"), End::Open}},
         {fake::failedPoll(), fake::failedPoll(), ready({5})},
         join({connected({5}),
               {"Error in select()", "Error in select()", "Message Received from client on 5 : hi", "Accept Failed!",
                kStop}}),
         {}, {}, {}, join({{"server: poll the clients: error 10022"}, kAcceptFailed})},
        {"a server's own receive error ends the pass and leaves the rest unserved",
         {{5, frame("a"), End::Open}, {6, "", End::Error}, {7, frame("c"), End::Open}},
         {ready({5, 6, 7})},
         join({connected({5, 6, 7}), {"Message Received from client on 5 : a", "Recv Failed!", kStop}}),
         {}, {7}, {}, {"server: receive from client on 6: error 10038"}},
        {"a server's own body receive error ends the pass too",
         {{5, header(3), End::Error}, {6, frame("b"), End::Open}},
         {ready({5, 6})},
         join({connected({5, 6}), {"Recv Failed!", kStop}}),
         {}, {6}, {}, {"server: receive from client on 5: error 10038"}},
        {"a reset disconnects that client and the others are still served",
         {{5, "", End::Reset}, {6, frame("b") + frame("c"), End::Open}},
         {ready({5, 6}), ready({6})},
         join({connected({5, 6}),
               {"client on 5 disconnected", "Message Received from client on 6 : b",
                "Message Received from client on 6 : c", "Accept Failed!", kStop}}),
         {5}, {}, {2, 1}, kAcceptFailed},
        {"a reset in the middle of a body disconnects only that client",
         {{5, header(5) + "ab", End::Reset}, {6, frame("ok"), End::Open}},
         {ready({5, 6}), ready({5})},
         join({connected({5, 6}),
               {"Message Received from client on 6 : ok", "client on 5 disconnected", "Accept Failed!", kStop}}),
         {5}, {}, {2, 2}, kAcceptFailed},
        {"an orderly close disconnects, and one frame is served per pass",
         {{5, frame("one") + frame("two"), End::Closed}, {6, "", End::Open}},
         {ready({5}), ready({5}), ready({5})},
         join({connected({5, 6}),
               {"Message Received from client on 5 : one", "Message Received from client on 5 : two",
                "client on 5 disconnected", "Accept Failed!", kStop}}),
         {5}, {}, {2, 2, 2}, kAcceptFailed},
        full(),
    };
    for (const LoopCase& c : cases) {
        SCOPED_TRACE(c.name);
        fake::State& s = fake::install();
        for (const Client& client : c.clients) {
            s.toAccept.push_back(client.socket);
            s.streams[client.socket] = {client.sent, client.end, client.errorCode};
        }
        s.polls.assign(c.polls.begin(), c.polls.end());

        EXPECT_EQ(runServer(), 1);

        Lines expected = {"Server Started"};
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        EXPECT_EQ(afterBanner(fake::outputLines()), expected);
        EXPECT_EQ(s.diagnostics, c.diagnostics);
        // Whichever way the loop ended, the shutdown wakes the acceptance
        // thread before waiting for it. After "Recv Failed!" the thread was
        // still blocked in accept, and it ends without "Accept Failed!" (the
        // exact lines above). Client sockets are closed by disconnection
        // while the server runs, and the ones still registered by the
        // shutdown, once the acceptance thread has ended and before the
        // clean-up, so that each sees an orderly close.
        // No socket call or output happened under the registry lock.
        Lines shutdown, clientCloses, shutdownCloses;
        bool threadEnded = false;
        for (const std::string& call : fake::calls()) {
            EXPECT_EQ(call.find("gave up"), std::string::npos) << call;
            EXPECT_EQ(call.find("lock"), std::string::npos) << call;
            EXPECT_EQ(call.find("while another thread"), std::string::npos) << call;
            threadEnded = threadEnded || call == "joinThread";
            const bool closesClient = call.compare(0, 12, "closeSocket ") == 0 && call != "closeSocket 3";
            if (closesClient && threadEnded) {
                EXPECT_TRUE(endsWith(shutdown, {"joinThread"})) << call << " after the registry's or the library's end";
            }
            (closesClient ? (threadEnded ? shutdownCloses : clientCloses) : shutdown).push_back(call);
        }
        EXPECT_TRUE(endsWith(shutdown, kFullShutdown));
        Lines closed;
        for (SocketHandle socket : c.closed) {
            closed.push_back("closeSocket " + std::to_string(socket));
        }
        EXPECT_EQ(clientCloses, closed);
        Lines stillRegistered;
        for (size_t i = 0; i < c.clients.size() && i < static_cast<size_t>(kRegistryCapacity); ++i) {
            const SocketHandle socket = c.clients[i].socket;
            if (std::find(c.closed.begin(), c.closed.end(), socket) == c.closed.end()) {
                stillRegistered.push_back("closeSocket " + std::to_string(socket));
            }
        }
        EXPECT_EQ(shutdownCloses, stillRegistered);
        for (SocketHandle socket : c.neverReceived) {
            const std::vector<SocketHandle>& from = s.receivedFrom;
            EXPECT_EQ(std::count(from.begin(), from.end(), socket), 0) << "socket " << socket << " was served";
        }
        // Polls after the scripted ones only wait for the flag; their number
        // depends on the threads' timing.
        if (!c.polledCounts.empty()) {
            ASSERT_GE(s.polledCounts.size(), c.polledCounts.size());
            const auto scripted = s.polledCounts.begin() + static_cast<long>(c.polledCounts.size());
            EXPECT_EQ(std::vector<uint32_t>(s.polledCounts.begin(), scripted), c.polledCounts);
        }
    }
}

// Accepting fails while frames wait unread: every whole one is printed
// before the shutdown, a client whose end had come is reported gone, and
// the rest are closed by the shutdown with nothing left unread, which
// would make their close a reset. A frame not yet whole is taken, never
// printed.
TEST_F(ServerRun, AServerThatStopsPrintsWhatHadArrivedAndLeavesNothingUnread) {
    using fake::End;
    using fake::frame;
    fake::State& s = fake::state();
    s.toAccept = {5, 6, 7};
    s.streams[5] = {frame("a") + frame("b"), End::Open};
    s.streams[6] = {frame("c") + fake::header(4) + "d", End::Open};
    s.streams[7] = {frame("e"), End::Closed};
    s.acceptFails = true;
    EXPECT_EQ(runServer(), 1);
    EXPECT_EQ(afterBanner(fake::outputLines()),
              join({{"Server Started"}, connected({5, 6, 7}),
                    {"Accept Failed!", "Message Received from client on 5 : a",
                     "Message Received from client on 5 : b", "Message Received from client on 6 : c",
                     "Message Received from client on 7 : e", "client on 7 disconnected", "Server Shutdown"}}));
    for (SocketHandle socket : {5, 6, 7}) {
        EXPECT_EQ(s.streams[socket].pending, "") << socket;
    }
    Lines closes;
    for (const std::string& call : fake::calls()) {
        if (call.compare(0, 12, "closeSocket ") == 0) {
            closes.push_back(call);
        }
    }
    EXPECT_EQ(closes, (Lines{"closeSocket 7", "closeSocket 5", "closeSocket 6", "closeSocket 3"}));
}


// Every failure of one connection, as Winsock or POSIX reports it, in the
// header or in the middle of a body: that client is disconnected and the
// next ready one still served in the same pass; the server goes on. Only the
// failures that say the server itself is broken stop it. One table of codes
// decides for both platforms; here the fake's receive fails with each.
TEST_F(ServerRun, AConnectionsOwnFailureCostsThatClientOnly) {
    using fake::End;
    struct Row {
        const char* name;
        int code;
        bool errnoCode;
        bool connectionsOwn;
    };
    const Row rows[] = {
        // What keepalive leaves when a firewall answers its probes with
        // ICMP: port unreachable, protocol unreachable, a parameter problem,
        // a failed source route; and a peer that left the network.
        {"ECONNREFUSED", ECONNREFUSED, true, true},
        {"ENOPROTOOPT", ENOPROTOOPT, true, true},
        {"EPROTO", EPROTO, true, true},
        {"EOPNOTSUPP", EOPNOTSUPP, true, true},
#ifdef ENONET
        {"ENONET", ENONET, true, true},
#endif
        {"ECONNRESET", ECONNRESET, true, true},
        {"ECONNABORTED", ECONNABORTED, true, true},
        {"ETIMEDOUT", ETIMEDOUT, true, true},
        {"EHOSTUNREACH", EHOSTUNREACH, true, true},
        {"ENETUNREACH", ENETUNREACH, true, true},
        {"ENETDOWN", ENETDOWN, true, true},
        {"EPIPE", EPIPE, true, true},
        {"ENOTCONN", ENOTCONN, true, true},
        // A code no list names is the connection's too.
        {"EMSGSIZE", EMSGSIZE, true, true},
        {"an errno the table lacks", 4000, true, true},
        // The server's own.
        {"EBADF", EBADF, true, false},
        {"ENOTSOCK", ENOTSOCK, true, false},
        {"EFAULT", EFAULT, true, false},
        {"EINVAL", EINVAL, true, false},
        {"ENOMEM", ENOMEM, true, false},
        {"ENOBUFS", ENOBUFS, true, false},
        {"WSAECONNREFUSED", 10061, false, true},
        {"WSAENOPROTOOPT", 10042, false, true},
        {"WSAEOPNOTSUPP", 10045, false, true},
        {"WSAENETDOWN", 10050, false, true},
        {"WSAENETUNREACH", 10051, false, true},
        {"WSAENETRESET", 10052, false, true},
        {"WSAECONNABORTED", 10053, false, true},
        {"WSAECONNRESET", 10054, false, true},
        {"WSAENOTCONN", 10057, false, true},
        {"WSAESHUTDOWN", 10058, false, true},
        {"WSAETIMEDOUT", 10060, false, true},
        {"WSAEHOSTDOWN", 10064, false, true},
        {"WSAEHOSTUNREACH", 10065, false, true},
        {"WSAEDISCON", 10101, false, true},
        {"ERROR_NETNAME_DELETED, no Winsock code", 64, false, true},
        {"WSAEBADF", 10009, false, false},
        {"WSAEFAULT", 10014, false, false},
        {"WSAEINVAL", 10022, false, false},
        {"WSAENOTSOCK", 10038, false, false},
        {"WSAENOBUFS", 10055, false, false},
        {"WSA_NOT_ENOUGH_MEMORY", 8, false, false},
        {"WSANOTINITIALISED", 10093, false, false},
    };
    for (const Row& row : rows) {
        for (const std::string& before : {std::string(), fake::header(5) + "ab"}) {
            SCOPED_TRACE(std::string(row.name) + (before.empty() ? " in a header" : " in a body"));
            fake::State& s = fake::install();
            s.toAccept = {5, 6};
            s.streams[5] = {before, End::Error, row.code, row.errnoCode};
            s.streams[6] = {fake::frame("b"), End::Open};
            s.polls = {fake::ready({5, 6})};
            EXPECT_EQ(runServer(), 1);
            Lines expected = join({{"Server Started"}, connected({5, 6})});
            Lines diagnostics;
            // In a body the failure comes in the pass after the one that took
            // the header and the first bytes, in which 6 was served.
            const Lines served = {"Message Received from client on 6 : b"};
            const Lines gone = {"client on 5 disconnected"};
            // Closed once either way: at its disconnection, or, when the
            // server stopped on it, still registered, by the shutdown.
            const Lines calls = fake::calls();
            const auto closed = std::find(calls.begin(), calls.end(), "closeSocket 5");
            const auto threadClosed = std::find(calls.begin(), calls.end(), "joinThread");
            EXPECT_EQ(std::count(calls.begin(), calls.end(), "closeSocket 5"), 1);
            if (row.connectionsOwn) {
                expected = join({expected, before.empty() ? join({gone, served}) : join({served, gone}),
                                 {"Accept Failed!", "Server Shutdown"}});
                diagnostics = kAcceptFailed;
                EXPECT_TRUE(closed < threadClosed);
            } else {
                expected = join({expected, before.empty() ? Lines() : served, {"Recv Failed!", "Server Shutdown"}});
                diagnostics = {"server: receive from client on 5: error " + std::to_string(row.code)};
                EXPECT_TRUE(closed > threadClosed && closed != calls.end());
            }
            EXPECT_EQ(afterBanner(fake::outputLines()), expected);
            EXPECT_EQ(s.diagnostics, diagnostics);
        }
    }
}

}  // namespace

namespace {

// The two orders that used to leave the log lying, forced with the fake.
class ServerOrder : public ServerRun {};

TEST_F(ServerOrder, AClientsFirstMessageNeverPrecedesItsConnectedLine) {
    // The acceptance thread stops right after registering, so the service
    // loop serves the client's frame before the thread goes on.
    fake::State& s = fake::install();
    s.holdAfterRegistering = true;
    s.toAccept = {5};
    s.streams[5] = {fake::frame("first"), fake::End::Open};
    s.polls = {fake::ready({5})};

    EXPECT_EQ(runServer(), 1);

    EXPECT_EQ(afterBanner(fake::outputLines()),
              Lines({"Server Started", "client on 5 connected", "Message Received from client on 5 : first",
                     "Accept Failed!", "Server Shutdown"}));
    EXPECT_TRUE(noneContains(fake::calls(), "gave up"));
}

TEST_F(ServerOrder, ANumberIsReportedDisconnectedBeforeItIsConnectedAgain) {
    // Closing client 5 hands the number 5 to a new connection at once and
    // returns only when that one has been announced and registered.
    fake::State& s = fake::install();
    s.toAccept = {5, 6};
    s.streams[5] = {fake::frame("old"), fake::End::Closed};
    s.streams[6] = {"", fake::End::Open};
    s.reacceptOnClose = {5};
    // The message and the departure in one pass each, then the newcomer's
    // frame (its stream is refilled when it is accepted again).
    s.polls = {fake::ready({5, 6}), fake::ready({5, 6})};

    EXPECT_EQ(runServer(), 1);

    EXPECT_EQ(afterBanner(fake::outputLines()),
              Lines({"Server Started", "client on 5 connected", "client on 6 connected",
                     "Message Received from client on 5 : old", "client on 5 disconnected", "client on 5 connected",
                     "Accept Failed!", "Server Shutdown"}));
    EXPECT_TRUE(noneContains(fake::calls(), "gave up"));
}

}  // namespace
