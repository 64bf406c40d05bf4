// Unit tests of the service loop's rest in its poll while nothing is ready.
// The acceptance thread's raises of the wake-up end that rest: after a
// registration, and after it sets the flag. The server runs on a thread of
// its own here, so that the test can act as the peers while it rests.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "fake_platform.h"
#include "lines.h"
#include "server/server.h"
#include "platform/platform.h"

namespace {

using Counts = std::vector<uint32_t>;

class ServiceRest : public ::testing::Test {
protected:
    void SetUp() override { fake::install().endWhenIdle = false; }
    void TearDown() override {
        if (server_.joinable()) {
            endByFailedAccept();
        }
    }

    void start() {
        server_ = std::thread([this] { status_ = runServer(); });
    }

    // Accepting fails: "Accept Failed!", the flag, and the raise that must
    // end the loop's rest (else the fake's poll gives up and says so).
    int endByFailedAccept() {
        fake::failAccepting();
        server_.join();
        return status_;
    }

    // The loop has made `polls` polls in all and rests in the last one.
    static bool restsAfter(size_t polls) {
        return fake::waitUntil([polls](const fake::State& s) {
            return s.loopResting && s.polledCounts.size() == polls;
        });
    }

    // As many idle clients as the registry holds, numbered from `first`.
    static void fillRegistry(fake::State& s, int first) {
        for (int socket = first; socket < first + kSocketSetSize; ++socket) {
            s.toAccept.push_back(socket);
            s.streams[socket] = {"", fake::End::Open};
        }
    }

    // The loop rests, its last poll over a full registry.
    static bool restsWithAFullRegistry() {
        return fake::waitUntil([](const fake::State& st) {
            return st.loopResting && !st.polledCounts.empty() && st.polledCounts.back() == kSocketSetSize;
        });
    }

    static Counts polledCounts() {
        auto l = fake::lock();
        return fake::state().polledCounts;
    }

    static bool printed(const std::string& line) {
        return fake::waitUntil([&line](const fake::State& s) {
            return std::find(s.events.begin(), s.events.end(), "| " + line) != s.events.end();
        });
    }

    std::thread server_;
    int status_ = -1;
};

TEST_F(ServiceRest, RestsWhenNothingIsReadyAndIsWokenByRegistrationsPeersAndTheFlag) {
    start();
    // No client: one poll, on the wake-up alone, and it rests there.
    ASSERT_TRUE(restsAfter(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(polledCounts(), Counts({0})) << "the loop went on polling with nothing to do";

    // A registration ends the rest; the next pass polls the new client.
    fake::acceptLater(5);
    ASSERT_TRUE(restsAfter(2));
    EXPECT_EQ(polledCounts(), Counts({0, 1}));

    // A client that speaks after the rest is served at once.
    fake::peerSends(5, fake::frame("after a rest"));
    ASSERT_TRUE(printed("Message Received from client on 5 : after a rest"));
    ASSERT_TRUE(restsAfter(3));

    // It leaves: the registry is empty again and the loop rests on the
    // wake-up alone; the first client after that is served.
    fake::peerEnds(5, fake::End::Closed);
    ASSERT_TRUE(printed("client on 5 disconnected"));
    ASSERT_TRUE(restsAfter(4));
    fake::acceptLater(6, fake::frame("first after the empty registry"));
    ASSERT_TRUE(printed("Message Received from client on 6 : first after the empty registry"));
    ASSERT_TRUE(restsAfter(6));
    EXPECT_EQ(polledCounts(), Counts({0, 1, 1, 0, 1, 1}));

    // Accepting fails while the loop rests: the flag's raise ends the rest
    // and the shutdown follows.
    EXPECT_EQ(endByFailedAccept(), 1);
    EXPECT_TRUE(endsWith(fake::outputLines(), {"Accept Failed!", "Server Shutdown"}));
    const fake::State& s = fake::state();
    EXPECT_EQ(s.raises, 3) << "one per registration and one for the flag";
    EXPECT_EQ(s.zeroTimeoutPolls, 0);
    EXPECT_EQ(s.wakeupsCreated, 1);
    EXPECT_EQ(s.wakeupsClosed, 1);
    EXPECT_TRUE(noneContains(fake::calls(), "gave up"));
    EXPECT_TRUE(noneContains(fake::calls(), "lock held"));
}

TEST_F(ServiceRest, APollThatFailsWhileRestingIsReportedOnceAndTheLoopRestsAgain) {
    // The first poll rests, then fails when a registration ends its rest;
    // the second fails at once. Neither may make the loop spin or lose the
    // registration.
    fake::state().polls = {fake::failedAfterRest(), fake::failedPoll()};
    start();
    ASSERT_TRUE(restsAfter(1));
    fake::acceptLater(6, fake::frame("registered during the failed poll"));
    ASSERT_TRUE(printed("Message Received from client on 6 : registered during the failed poll"));
    ASSERT_TRUE(restsAfter(4));
    fake::peerSends(6, fake::frame("still served"));
    ASSERT_TRUE(printed("Message Received from client on 6 : still served"));
    ASSERT_TRUE(restsAfter(5));
    EXPECT_EQ(endByFailedAccept(), 1);

    const std::vector<std::string> lines = fake::outputLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Error in select()"), 2);
    // failed after its rest, failed at once, served 6, rested, served 6, rested
    const Counts counts = polledCounts();
    ASSERT_GE(counts.size(), 5u);
    EXPECT_EQ(Counts(counts.begin(), counts.begin() + 5), Counts({0, 1, 1, 1, 1}));
}

// A wake-up that cannot be created costs CPU time, not service: the loop
// polls without resting as it does with no way to be woken, and prints the
// same. The endings do not change either.
TEST_F(ServiceRest, WithoutAWakeupTheLoopPollsWithoutRestingAndServesTheSame) {
    {
        fake::State& s = fake::install();
        s.failWakeup = true;
        s.toAccept.push_back(5);
        s.streams[5] = {fake::frame("one") + fake::frame("two"), fake::End::Open};
        s.polls = {fake::ready({5}), fake::ready({5})};
    }
    EXPECT_EQ(runServer(), 1);
    EXPECT_TRUE(endsWith(fake::outputLines(),
                         {"Server Started", "client on 5 connected", "Message Received from client on 5 : one",
                          "Message Received from client on 5 : two", "Accept Failed!", "Server Shutdown"}));
    const fake::State& s = fake::state();
    EXPECT_EQ(s.zeroTimeoutPolls, static_cast<int>(s.polledCounts.size()));
    EXPECT_FALSE(fake::called("waiting poll without a wake-up"));
    // Said once, with the reason, on standard error.
    EXPECT_EQ(s.diagnostics, Lines({"server: create the service loop's wake-up (serving without rest): error 10024",
                                    "server: accept a connection: error 10004"}));
}

// A poll that keeps failing is reported on every pass, but the loop pauses
// after each failure instead of spinning at full speed.
TEST_F(ServiceRest, EveryFailedPollIsFollowedByAPause) {
    fake::state().polls = {fake::failedPoll(), fake::failedPoll(), fake::failedPoll()};
    start();
    ASSERT_TRUE(restsAfter(4));
    EXPECT_EQ(endByFailedAccept(), 1);
    Lines failuresAndPauses;
    auto l = fake::lock();
    for (const std::string& event : fake::state().events) {
        if (event == "| Error in select()" || event.compare(0, 6, "sleep ") == 0) {
            failuresAndPauses.push_back(event);
        }
    }
    EXPECT_EQ(failuresAndPauses, Lines({"sleep 100", "| Error in select()", "sleep 10", "| Error in select()",
                                        "sleep 10", "| Error in select()", "sleep 10"}));
}

// With the registry full, a newcomer is accepted before the service loop has
// read to the end of a registered client that left, however much that
// client sent before it left, also when what it sent is still on its way
// (each piece arrives only once the one before is read), and also while the
// loop has not begun (the start-up pause). The newcomer waits while the loop
// reads the departed client on, and takes its place; what that client sent
// is all printed, in order, before its disconnected line. A client that is
// still there keeps its place and loses nothing, and the newcomer, who
// waited while it sent, is refused when the wait for a place runs out.
TEST_F(ServiceRest, AFullRegistryMakesRoomForANewcomerWhenSomeoneHasLeft) {
    const struct {
        const char* name;
        int unread;          // frames the leaving client sent first
        fake::End end;       // how it ends: Open means it stays
        bool beforeStart;    // all of it happens before the first pass
        bool floods;         // goes on sending as fast as it is read
        bool inFlight;       // its frames arrive one by one as they are read
    } cases[] = {
        {"left with one frame unread", 1, fake::End::Closed, false, false, false},
        {"left with five frames unread", 5, fake::End::Closed, false, false, false},
        {"left with 200 frames unread", 200, fake::End::Closed, false, false, false},
        {"reset with 200 frames unread", 200, fake::End::Reset, false, false, false},
        {"left with 300 frames still on their way", 300, fake::End::Closed, false, false, true},
        {"left with five frames unread during the start-up pause", 5, fake::End::Closed, true, false, false},
        {"still there with 200 frames unread", 200, fake::End::Open, false, false, false},
        {"still there and sending as fast as it is read", 200, fake::End::Open, false, true, false},
    };
    constexpr int kFirst = 100;
    constexpr int kNewcomer = 200;
    // A newcomer waits this long, by the server's clock, while someone sends.
    constexpr uint32_t kPlaceWait = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake::State& s = fake::install();
        s.endWhenIdle = false;
        std::string sent;
        std::deque<std::string> pieces;
        Lines messages;
        for (int i = 0; i < c.unread; ++i) {
            pieces.push_back(fake::frame("line " + std::to_string(i)));
            sent += pieces.back();
            messages.push_back("Message Received from client on " + std::to_string(kFirst) + " : line " +
                               std::to_string(i));
        }
        fillRegistry(s, kFirst);
        if (c.beforeStart) {
            s.streams[kFirst] = {sent, c.end};
            s.toAccept.push_back(kNewcomer);
            s.streams[kNewcomer] = {fake::frame("in"), fake::End::Open};
            start();
        } else {
            start();
            ASSERT_TRUE(restsWithAFullRegistry());
            {
                auto l = fake::lock();
                fake::state().restUntilRaised = true;  // unnoticed while the loop rests
                if (c.floods) {
                    fake::state().refills[kFirst] = fake::frame("more");
                }
                if (c.inFlight) {
                    sent = pieces.front();
                    pieces.pop_front();
                    fake::state().arrivingLater[kFirst] = pieces;
                }
            }
            fake::peerSends(kFirst, sent);
            fake::peerEnds(kFirst, c.end);
            fake::acceptLater(kNewcomer, fake::frame("in"));
        }
        const bool stays = c.end == fake::End::Open;
        const std::string last = stays ? "client on 200 disconnected" : "Message Received from client on 200 : in";
        ASSERT_TRUE(printed(last));
        if (stays) {
            ASSERT_TRUE(printed(messages.back()));
        }
        EXPECT_EQ(endByFailedAccept(), 1);

        Lines lines = fake::outputLines();
        Lines ofFirst;
        for (const std::string& line : lines) {
            if (line.find("client on 100 ") != std::string::npos &&
                line != "Message Received from client on 100 : more") {
                ofFirst.push_back(line);
            }
        }
        EXPECT_EQ(ofFirst, join({{"client on 100 connected"}, messages,
                                 stays ? Lines() : Lines({"client on 100 disconnected"})}));
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "client on 200 disconnected"), stays ? 1 : 0);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Message Received from client on 200 : in"), stays ? 0 : 1);
        if (stays) {
            auto l = fake::lock();
            EXPECT_GE(fake::state().closedAtMilliseconds[kNewcomer], kPlaceWait);
        }
        EXPECT_TRUE(noneContains(fake::calls(), "gave up"));
        EXPECT_TRUE(noneContains(fake::calls(), "lock held"));
    }
}

// Newcomers at a full server wait for a place only while someone may be
// leaving. Where nobody has sent anything, a newcomer is refused after one
// look, by the clock at once. Where clients keep sending, four newcomers
// that come together wait together: each is refused when its own wait runs
// out, not one wait after another's, and the senders lose nothing.
TEST_F(ServiceRest, NewcomersAtAFullServerWaitTogetherAndOnlyWhileSomeoneSends) {
    constexpr int kFirst = 100;
    constexpr uint32_t kPlaceWait = 1000;
    const std::vector<SocketHandle> newcomers = {200, 201, 202, 203};
    for (const bool sending : {false, true}) {
        SCOPED_TRACE(sending ? "two clients sending as fast as they are read" : "every client idle");
        fake::State& s = fake::install();
        s.endWhenIdle = false;
        fillRegistry(s, kFirst);
        start();
        ASSERT_TRUE(restsWithAFullRegistry());
        if (sending) {
            auto l = fake::lock();
            fake::state().refills[kFirst] = fake::frame("a");
            fake::state().refills[kFirst + 1] = fake::frame("b");
        }
        if (sending) {
            fake::peerSends(kFirst, fake::frame("a"));
            fake::peerSends(kFirst + 1, fake::frame("b"));
        }
        for (SocketHandle newcomer : newcomers) {
            fake::acceptLater(newcomer, fake::frame("in"));
        }
        ASSERT_TRUE(fake::waitUntil([&newcomers](const fake::State& st) {
            for (SocketHandle newcomer : newcomers) {
                if (st.closedAtMilliseconds.count(newcomer) == 0) {
                    return false;
                }
            }
            return true;
        }));
        EXPECT_EQ(endByFailedAccept(), 1);
        auto l = fake::lock();
        for (SocketHandle newcomer : newcomers) {
            const uint32_t closedAt = fake::state().closedAtMilliseconds[newcomer];
            if (sending) {
                EXPECT_GE(closedAt, kPlaceWait) << newcomer;
                EXPECT_LT(closedAt, 2 * kPlaceWait) << newcomer;
            } else {
                EXPECT_LT(closedAt, kPlaceWait / 10) << newcomer;
            }
        }
        Lines lines;
        for (const std::string& event : fake::state().events) {
            if (event.compare(0, 2, "| ") == 0) {
                lines.push_back(event.substr(2));
            }
        }
        for (SocketHandle newcomer : newcomers) {
            const std::string number = std::to_string(newcomer);
            EXPECT_EQ(std::count(lines.begin(), lines.end(), "client on " + number + " disconnected"), 1);
            EXPECT_EQ(std::count(lines.begin(), lines.end(), "Message Received from client on " + number + " : in"),
                      0);
        }
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "client on 100 disconnected"), 0);
        for (const std::string& event : fake::state().events) {
            EXPECT_EQ(event.find("gave up"), std::string::npos) << event;
        }
    }
}

// The pass for room reads each client on only until one has left; the
// clients behind it then have one frame each, and every pass after it goes
// back to one frame per client, so that busy clients still take turns.
TEST_F(ServiceRest, APassThatFoundRoomGoesBackToOneFramePerClient) {
    constexpr int kFirst = 100;
    fake::State& s = fake::state();
    fillRegistry(s, kFirst);
    start();
    ASSERT_TRUE(restsWithAFullRegistry());
    {
        auto l = fake::lock();
        fake::state().restUntilRaised = true;  // unnoticed while the loop rests
    }
    std::string b;
    std::string c;
    Lines turns;
    for (int i = 0; i < 10; ++i) {
        b += fake::frame("b" + std::to_string(i));
        c += fake::frame("c" + std::to_string(i));
        turns.push_back("Message Received from client on 101 : b" + std::to_string(i));
        turns.push_back("Message Received from client on 102 : c" + std::to_string(i));
    }
    fake::peerSends(kFirst, fake::frame("bye"));
    fake::peerEnds(kFirst, fake::End::Closed);
    fake::peerSends(101, b);
    fake::peerSends(102, c);
    fake::acceptLater(200, fake::frame("in"));
    ASSERT_TRUE(printed("Message Received from client on 200 : in"));
    ASSERT_TRUE(printed(turns.back()));
    EXPECT_EQ(endByFailedAccept(), 1);
    Lines ofTheTwo;
    for (const std::string& line : fake::outputLines()) {
        if (line.find(" on 101 : ") != std::string::npos || line.find(" on 102 : ") != std::string::npos) {
            ofTheTwo.push_back(line);
        }
    }
    EXPECT_EQ(ofTheTwo, turns);
}

TEST_F(ServiceRest, TheWakeupIsClosedOnEveryEndingThatCreatedIt) {
    const struct {
        const char* name;
        void (*inject)(fake::State&);
        int created;
    } endings[] = {
        {"mutex cannot be created", [](fake::State& s) { s.failMutex = true; }, 0},
        {"thread cannot be started", [](fake::State& s) { s.failThread = true; }, 1},
        {"accepting fails at once", [](fake::State& s) { s.acceptFails = true; }, 1},
    };
    for (const auto& ending : endings) {
        SCOPED_TRACE(ending.name);
        ending.inject(fake::install());
        runServer();
        EXPECT_EQ(fake::state().wakeupsCreated, ending.created);
        EXPECT_EQ(fake::state().wakeupsClosed, ending.created);
    }
}

}  // namespace
