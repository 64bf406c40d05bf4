// Unit tests of the client's whole run through runClient().
// Start-up failures, send failures, and how typed lines become frames.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "client/client.h"
#include "common/protocol.h"
#include "fake_platform.h"
#include "lines.h"

namespace {

const Lines kBanner = {"Welcome to Tamberly's Lumbrano!", "Tutorial #5 : Carrowind - ClientSide", ""};
const Lines kPrompt = {"Input text to send and press Enter", "Type 'quit' to exit"};

// The sends as frames: each header send followed by its body send.
Lines framesOf(const Lines& sends) {
    Lines bodies;
    for (size_t i = 0; i < sends.size(); i += 2) {
        if (sends[i].size() != kFrameHeaderSize || i + 1 >= sends.size()) {
            ADD_FAILURE() << "send " << i << " is not a header followed by a body";
            break;
        }
        EXPECT_EQ(sends[i], fake::header(static_cast<uint32_t>(sends[i + 1].size()))) << "frame " << i / 2;
        bodies.push_back(sends[i + 1]);
    }
    return bodies;
}

// Long bodies by their length and first bytes, so a failure stays readable.
Lines shortened(const Lines& bodies) {
    Lines result;
    for (const std::string& body : bodies) {
        result.push_back(body.size() <= 24 ? body
                                           : std::to_string(body.size()) + " bytes: " + body.substr(0, 8) + "...");
    }
    return result;
}

struct Case {
    const char* name;
    void (*inject)(fake::State&);
    std::string input;
    std::set<size_t> failingSends;
    Lines lines;   // after the banner
    Lines frames;  // bodies, in order
    int status;
    Lines diagnostics = {};  // on standard error
    int waited = 0;          // ms waited for a reset after frames
};

class ClientRun : public ::testing::Test {
protected:
};

void none(fake::State&) {}

const char* const kSendFailed = "Send Failed!";
const char* const kNotConnected = "client: send to the server: error 10057";
const char* const kReset = "client: send to the server: error 10054";

TEST_F(ClientRun, StartsUpSendsLinesAsFramesAndShutsDown) {
    const std::string x4095(kMaxFrameBody, 'x');
    const Lines ran = {"Client Started", kPrompt[0], kPrompt[1]};
    const Case cases[] = {
        {"sockets library does not start", [](fake::State& s) { s.failStartup = true; }, "hello\n", {},
         {"Could Not Start Up Winsock!", "Client Shutdown"}, {}, 2, {"client: start the sockets library: error 10091"}},
        {"socket cannot be opened", [](fake::State& s) { s.failOpen = true; }, "hello\n", {},
         {"Error Opening Socket!", "Client Shutdown"}, {}, 2, {"client: open a socket: error 10024"}},
        {"host not found", [](fake::State& s) { s.failResolve = true; }, "hello\n", {},
         {"Could not find host!", "Client Shutdown"}, {}, 2, {"client: resolve localhost: error 11001"}},
        {"connection refused: the client still runs", [](fake::State& s) { s.failConnect = true; },
         "hello\nquit\n", {}, join({{"Error connecting to server!"}, ran, {"Client Shutdown"}}), {"hello"}, 1,
         {"client: connect to localhost port 7654: error 10061"}},
        {"lines up to quit", none, "hello\n\n \tblank \nquit\nafter\n", {},
         join({ran, {"Client Shutdown"}}), {"hello", "", " \tblank "}, 1},
        {"only the exact line quit ends it", none, "QUIT\n quit\nquit \nquitx\nqui\n", {},
         join({ran, {"Client Shutdown"}}), {"QUIT", " quit", "quit ", "quitx", "qui"}, 1},
        {"end of input without a line break", none, "last", {}, join({ran, {"Client Shutdown"}}), {"last"}, 1},
        {"a zero byte ends the line's text", none, std::string("ab\0cd\n", 6), {},
         join({ran, {"Client Shutdown"}}), {"ab"}, 1},
        {"a line of 4095 bytes is one frame", none, x4095 + "\nquit\n", {},
         join({ran, {"Client Shutdown"}}), {x4095}, 1},
        {"a longer line goes out as consecutive frames", none, std::string(10000, 'x') + "\n", {},
         join({ran, {"Client Shutdown"}}), {x4095, x4095, std::string(10000 - 2 * 4095, 'x')}, 1},
        {"quit at the tail of a long line is text", none, x4095 + "quit\nquit\n", {},
         join({ran, {"Client Shutdown"}}), {x4095, "quit"}, 1},
        {"a zero byte drops the rest of a long line", none, "a" + std::string(1, '\0') + x4095 + "y\nz\n", {},
         join({ran, {"Client Shutdown"}}), {"a", "z"}, 1},
        {"a zero byte right at the split ends the text there", none, x4095 + std::string(1, '\0') + "y\nz\n", {},
         join({ran, {"Client Shutdown"}}), {x4095, "z"}, 1},
        {"a failed header send still sends the body", none, "ab\ncd\n", {0},
         join({ran, {"Send Failed!", "Client Shutdown"}}), {"ab", "cd"}, 1, {kNotConnected}},
        {"a failed body send", none, "ab\ncd\n", {1}, join({ran, {"Send Failed!", "Client Shutdown"}}), {"ab", "cd"}, 1,
         {kNotConnected}},
        // The same reason again and again is said once.
        {"every send fails, the loop goes on", none, "ab\ncd\nquit\n", {0, 1, 2, 3},
         join({ran, {"Send Failed!", "Send Failed!", "Send Failed!", "Send Failed!", "Client Shutdown"}}),
         {"ab", "cd"}, 1, {kNotConnected}},
        // A FIN alone is no departure: a receiver that only stopped sending
        // reads every frame. A reset is waited for once per connection,
        // after the first frame that found the FIN there, never before the
        // FIN came: such a receiver costs one wait, not one per line.
        {"a receiver that stopped sending before the first line gets every line",
         [](fake::State& s) { s.finAfterSends = 0; }, "ab\ncd\nef\nquit\n", {}, join({ran, {"Client Shutdown"}}),
         {"ab", "cd", "ef"}, 1, {}, 50},
        {"a receiver that stopped sending after the first line gets every line",
         [](fake::State& s) { s.finAfterSends = 2; }, "ab\ncd\nef\n", {}, join({ran, {"Client Shutdown"}}),
         {"ab", "cd", "ef"}, 1, {}, 50},
        // A server that has closed answers the first frame after its FIN
        // with a reset: that frame is reported on both sends, and each line
        // after it too, without being handed over. On the loopback the
        // reset is back before the look after the send; later, it is
        // waited for.
        {"the server closed before the second line",
         [](fake::State& s) {
             s.finAfterSends = 2;
             s.peerClosed = true;
         },
         "ab\ncd\nef\nquit\n", {}, join({ran, {kSendFailed, kSendFailed, kSendFailed, kSendFailed, "Client Shutdown"}}),
         {"ab", "cd"}, 1, {kReset}},
        {"the server closed before the first line",
         [](fake::State& s) {
             s.finAfterSends = 0;
             s.peerClosed = true;
         },
         "ab\nquit\n", {}, join({ran, {kSendFailed, kSendFailed, "Client Shutdown"}}), {"ab"}, 1, {kReset}},
        {"a closed server's reset that comes back late is waited for",
         [](fake::State& s) {
             s.finAfterSends = 2;
             s.peerClosed = true;
             s.resetLooksLate = 5;
         },
         "ab\ncd\nef\n", {}, join({ran, {kSendFailed, kSendFailed, kSendFailed, kSendFailed, "Client Shutdown"}}),
         {"ab", "cd"}, 1, {kReset}, 5},
        // The FIN came between the header and the body, after the look for
        // it: the next line finds the reset and is the first reported.
        {"the server closed while a frame was sent",
         [](fake::State& s) {
             s.finAfterSends = 1;
             s.peerClosed = true;
         },
         "ab\ncd\n", {}, join({ran, {kSendFailed, kSendFailed, "Client Shutdown"}}), {"ab"}, 1, {kReset}},
        // A send left waiting for room when the server resets: the reset
        // ends the wait, the line is reported on both sends, and the client
        // neither hangs nor sends on; its shutdown still hands over, closes and cleans up.
        {"a reset ends a send's wait for room",
         [](fake::State& s) {
             s.resetSends = {1};
             s.resetAfterSends = 2;
         },
         "ab\ncd\nquit\n", {}, join({ran, {kSendFailed, kSendFailed, kSendFailed, kSendFailed, "Client Shutdown"}}),
         {"ab"}, 1, {kReset}},
        // A new reason is said again.
        {"a send fails, then the server is gone",
         [](fake::State& s) {
             s.finAfterSends = 2;
             s.peerClosed = true;
         },
         "ab\ncd\nef\n", {0}, join({ran, {kSendFailed, kSendFailed, kSendFailed, kSendFailed, kSendFailed, "Client Shutdown"}}),
         {"ab", "cd"}, 1, {kNotConnected, kReset}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::State& s = fake::install();
        c.inject(s);
        s.input = c.input;
        s.failingSends = c.failingSends;

        EXPECT_EQ(runClient(), c.status);
        EXPECT_EQ(s.diagnostics, c.diagnostics);
        EXPECT_EQ(s.mainSleptMilliseconds, c.waited);
        // The standard descriptors are taken before any socket is opened.
        ASSERT_FALSE(fake::calls().empty());
        EXPECT_EQ(fake::calls().front(), "claimStandardDescriptors");

        EXPECT_EQ(fake::outputLines(), join({kBanner, c.lines}));
        const Lines frames = framesOf(s.sends);
        EXPECT_EQ(shortened(frames), shortened(c.frames));
        EXPECT_TRUE(frames == c.frames);
        // Shut down on every way out, the pause after it only after a normal run.
        // A connection that was made first hands over what it sent, and only
        // then is closed and the library cleaned up: a clean-up straight
        // after the close may lose the last lines on Windows.
        const bool connected = c.status == 1 && !s.failConnect;
        Lines ending = {"socketsCleanup", "| Client Shutdown"};
        if (c.status == 1) {
            ending.insert(ending.begin(), "closeSocket 3");
            if (connected) {
                ending.insert(ending.begin(), "shutdownSending 3");
            }
            ending.push_back("pause");
        }
        EXPECT_TRUE(endsWith(s.events, ending));
        // Nothing to hand over on a socket that never connected.
        EXPECT_EQ(fake::called("shutdownSending 3"), connected);
        EXPECT_EQ(fake::called("pause"), c.status == 1);
        // The socket opened is the one closed, once, on every way out; none
        // is closed when none was opened.
        Lines closes;
        for (const std::string& call : fake::calls()) {
            if (call.compare(0, 12, "closeSocket ") == 0) {
                closes.push_back(call);
            }
        }
        const bool opened = !s.failStartup && !s.failOpen;
        EXPECT_EQ(closes, opened ? Lines{"closeSocket " + std::to_string(fake::kOwnSocket)} : Lines{});
        // A failed start-up goes no further than its failing call.
        EXPECT_EQ(fake::called("openStreamSocket"), !s.failStartup);
        EXPECT_EQ(fake::called("connect 3 7654"), c.status == 1);
    }
}

// A reset, found by the look before a frame or by one of its sends: that
// frame is reported twice, its body is not sent into the reset connection
// (it could only fail again, with a second reason), and no later frame is
// handed over. No reset is waited for: no FIN came.
TEST_F(ClientRun, AResetIsReportedForTheWholeFrameAndEveryLaterOne) {
    const struct {
        const char* name;
        size_t resetAfterSends;
        Lines sends;
        size_t linesLost;
    } cases[] = {
        {"before the first line", 0, {}, 3},
        {"after the first line", 2, {fake::header(2), "ab"}, 2},
        {"between header and body", 1, {fake::header(2), "ab"}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake::State& s = fake::install();
        s.resetAfterSends = c.resetAfterSends;
        s.input = "ab\ncd\nef\nquit\n";
        EXPECT_EQ(runClient(), 1);
        Lines expected = {"Client Started", kPrompt[0], kPrompt[1]};
        expected.insert(expected.end(), 2 * c.linesLost, kSendFailed);
        expected.push_back("Client Shutdown");
        EXPECT_EQ(fake::outputLines(), join({kBanner, expected}));
        EXPECT_TRUE(s.sends == c.sends);
        EXPECT_EQ(s.diagnostics, Lines{kReset});
        EXPECT_EQ(s.mainSleptMilliseconds, 0);
    }
}

// The bytes on the wire, spelled out: a header that is right on one
// processor only (a byte swap where none is due) shows here on any.
TEST_F(ClientRun, SendsTheLengthMostSignificantByteFirst) {
    const struct {
        std::string input;
        Lines sends;
    } cases[] = {
        {"hello\n", {std::string("\0\0\0\5", 4), "hello"}},
        {"\n", {std::string("\0\0\0\0", 4), ""}},
        {std::string(300, 'y') + "\n", {std::string("\0\0\x01\x2C", 4), std::string(300, 'y')}},
        {std::string(kMaxFrameBody, 'z') + "\n", {std::string("\0\0\x0F\xFF", 4), std::string(kMaxFrameBody, 'z')}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sends[1].size());
        fake::State& s = fake::install();
        s.input = c.input;
        EXPECT_EQ(runClient(), 1);
        EXPECT_TRUE(s.sends == c.sends);
    }
}

// Frames are held while the next line is at hand, so that a piped file's
// lines leave together; a header always waits for its body. Nothing is held
// when the reader has to wait for a line, nor when the client waits for the
// reset a closed server answers with; what is held at "quit" leaves with
// the close. Sizes are a frame's 4 header bytes and its body.
TEST_F(ClientRun, HoldsItsFramesOnlyWhileTheNextLineIsAtHand) {
    const std::string x4095(kMaxFrameBody, 'x');
    const std::string zeroInLongLine = "a" + std::string(1, '\0') + x4095 + "y\n";
    const struct {
        const char* name;
        std::string input;
        std::set<size_t> waitsAt;
        size_t finAfterSends;
        std::vector<size_t> flushed;
        std::vector<size_t> heldAtInputWaits;
        size_t heldAtClose;
    } cases[] = {
        {"a piped file up to quit leaves at the close", "ab\ncd\nquit\n", {}, SIZE_MAX, {}, {}, 12},
        {"a piped file up to its end leaves before the end is read", "ab\ncd\n", {}, SIZE_MAX, {}, {0}, 0},
        {"each typed line leaves before the next is waited for", "ab\ncd\nquit\n", {3, 6}, SIZE_MAX, {}, {0, 0}, 0},
        {"lines read together leave together", "ab\ncd\nef\n", {6}, SIZE_MAX, {}, {0, 0}, 0},
        {"an empty line's header leaves too", "\n\n", {1}, SIZE_MAX, {}, {0, 0}, 0},
        // The piece after "a" is at hand but sends nothing: what was held
        // goes before the next line is waited for.
        {"a line's dropped rest sends nothing, and the frame before it leaves",
         zeroInLongLine + "z\n", {zeroInLongLine.size()}, SIZE_MAX, {5}, {0, 0}, 0},
        {"after a FIN each frame leaves before its reset is waited for", "ab\ncd\nquit\n", {}, 0, {}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake::State& s = fake::install();
        s.input = c.input;
        s.inputWaitsAt = c.waitsAt;
        s.finAfterSends = c.finAfterSends;
        EXPECT_EQ(runClient(), 1);
        EXPECT_EQ(s.flushed, c.flushed);
        EXPECT_EQ(s.heldAtInputWaits, c.heldAtInputWaits);
        EXPECT_EQ(s.heldAtSleeps, std::vector<size_t>(s.heldAtSleeps.size(), 0));
        EXPECT_EQ(s.heldAtClose, c.heldAtClose);
        EXPECT_EQ(s.heldBytes, 0u);
        for (size_t i = 0; i < s.sendings.size(); i += 2) {
            EXPECT_EQ(s.sendings[i], Sending::MoreFollows) << "header " << i / 2;
        }
    }
}

// Before its close the client hands over what is still queued where the
// close and the clean-up could drop it: it waits for the server's end while
// the server goes on taking more, and one whole wait more. When that wait
// ends shows on the fake clock, at the close.
TEST_F(ClientRun, AtItsCloseWaitsForTheServersEndWhileTheServerTakesMore) {
    const uint32_t never = UINT32_MAX;
    const struct {
        const char* name;
        int shutdownAnswer;
        std::vector<uint64_t> acknowledgedEachSecond;
        uint32_t serverEndsAt;
        uint32_t closedAt;
    } cases[] = {
        {"the close delivers what is queued (POSIX)", 0, {}, never, 0},
        {"the connection is gone already", -1, {}, never, 0},
        {"the server's end comes at once", 1, {6}, 30, 30},
        {"a server that takes nothing more", 1, {0}, never, 1000},
        {"a system that cannot say what was taken (Wine)", 1, {}, never, 1000},
        {"a slow server, waited for while it takes more", 1, {0, 100, 200, 300}, never, 4000},
        {"a slow server that ends while it still takes more", 1, {0, 100, 200}, 2500, 2500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake::State& s = fake::install();
        s.input = "ab\nquit\n";
        s.shutdownAnswer = c.shutdownAnswer;
        s.acknowledgedEachSecond = c.acknowledgedEachSecond;
        s.serverEndsAtMilliseconds = c.serverEndsAt;
        EXPECT_EQ(runClient(), 1);
        EXPECT_EQ(s.closedAtMilliseconds[fake::kOwnSocket], c.closedAt);
        EXPECT_EQ(fake::outputLines().back(), "Client Shutdown");
        EXPECT_EQ(s.diagnostics, Lines{});
    }
}

}  // namespace
