// Unit tests of frame reassembly from receives that hand out whatever has arrived.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_platform.h"
#include "server/frame_assembly.h"

namespace {

using fake::End;
using fake::frame;
using fake::header;

constexpr SocketHandle kPeer = 5;

// Before each call of advanceFrame, `arrives` bytes more of the stream reach
// the socket; once the whole stream has arrived the connection ends as `end`
// says. A call expects a step and, for Complete, the body.
struct Call {
    size_t arrives;
    FrameStep step;
    std::string body = "";
};

struct Case {
    const char* name;
    std::string stream;
    End end;
    std::vector<Call> calls;
};

class FrameAssemblyTest : public ::testing::Test {
protected:
    void SetUp() override { fake::install(); }
};

const char* nameOf(FrameStep step) {
    switch (step) {
        case FrameStep::Incomplete: return "Incomplete";
        case FrameStep::Complete: return "Complete";
        case FrameStep::PeerGone: return "PeerGone";
        case FrameStep::Failed: return "Failed";
    }
    return "?";
}

TEST_F(FrameAssemblyTest, ReassemblesFramesFromPiecesAndGivesUpOnBadPeers) {
    using S = FrameStep;
    const std::string longest(kMaxFrameBody, 'q');
    const Case cases[] = {
        {"nothing arrived yet", frame("hi"), End::Open, {{0, S::Incomplete}, {6, S::Complete, "hi"}}},
        {"header in pieces", frame("hello"), End::Open,
         {{1, S::Incomplete}, {2, S::Incomplete}, {1, S::Incomplete}, {5, S::Complete, "hello"}}},
        {"body in pieces", frame("hello"), End::Open,
         {{6, S::Incomplete}, {0, S::Incomplete}, {2, S::Incomplete}, {1, S::Complete, "hello"}}},
        {"whole frame at once", frame("hello"), End::Open, {{9, S::Complete, "hello"}, {0, S::Incomplete}}},
        {"zero-length frame", frame(""), End::Open, {{4, S::Complete, ""}}},
        {"largest body", frame(longest), End::Open, {{4 + kMaxFrameBody, S::Complete, longest}}},
        {"two frames back to back give one Complete per call", frame("ab") + frame("cde"), End::Open,
         {{13, S::Complete, "ab"}, {0, S::Complete, "cde"}, {0, S::Incomplete}}},
        {"a frame then the close", frame("ab"), End::Closed, {{6, S::Complete, "ab"}, {0, S::PeerGone}}},
        {"close before anything", "", End::Closed, {{0, S::PeerGone}}},
        {"close mid-header", header(3).substr(0, 2), End::Closed, {{2, S::Incomplete}, {0, S::PeerGone}}},
        {"close mid-body", header(3) + "x", End::Closed, {{5, S::Incomplete}, {0, S::PeerGone}}},
        {"close right after the header", header(3), End::Closed, {{4, S::PeerGone}}},
        {"reset mid-header", header(3).substr(0, 1), End::Reset, {{1, S::Incomplete}, {0, S::PeerGone}}},
        {"reset mid-body", header(3) + "x", End::Reset, {{5, S::Incomplete}, {0, S::PeerGone}}},
        {"other error mid-header", header(3).substr(0, 3), End::Error, {{3, S::Incomplete}, {0, S::Failed}}},
        {"other error mid-body", header(3) + "xy", End::Error, {{6, S::Incomplete}, {0, S::Failed}}},
        {"announced 4096", header(4096) + std::string(4096, 'z'), End::Open, {{4 + 4096, S::PeerGone}}},
        {"announced 0xFFFFFFFF", header(0xFFFFFFFFu) + "zzzz", End::Open, {{8, S::PeerGone}}},
        // Headers as bytes on the wire, not through any encoding of ours:
        // most significant byte first, whatever the processor.
        {"hello, spelled", std::string("\0\0\0\5hello", 9), End::Open, {{9, S::Complete, "hello"}}},
        {"300 bytes, spelled", std::string("\0\0\x01\x2C", 4) + std::string(300, 'w'), End::Open,
         {{304, S::Complete, std::string(300, 'w')}}},
        {"4096, spelled", std::string("\0\0\x10\0", 4) + "zzzz", End::Open, {{8, S::PeerGone}}},
        {"least significant byte first is refused", std::string("\5\0\0\0hello", 9), End::Open,
         {{9, S::PeerGone}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake::State& s = fake::install();
        FrameAssembly frameState;
        frameAssemblyReset(&frameState);
        size_t arrived = 0;
        for (size_t i = 0; i < c.calls.size(); ++i) {
            const Call& call = c.calls[i];
            SCOPED_TRACE("call " + std::to_string(i));
            s.streams[kPeer].pending += c.stream.substr(arrived, call.arrives);
            arrived += call.arrives;
            ASSERT_LE(arrived, c.stream.size()) << "the case's arrivals exceed its stream";
            if (arrived == c.stream.size()) {
                s.streams[kPeer].end = c.end;
            }
            const FrameStep step = advanceFrame(&frameState, kPeer);
            ASSERT_STREQ(nameOf(step), nameOf(call.step));
            if (step == FrameStep::Complete) {
                EXPECT_EQ(frameState.bodyLength, call.body.size());
                EXPECT_EQ(std::string(frameState.body), call.body);
            }
        }
        // An announced length the server refuses is not read further.
        if (c.calls.back().step == S::PeerGone && c.end == End::Open) {
            EXPECT_EQ(s.streams[kPeer].pending.size(), c.stream.size() - kFrameHeaderSize);
        }
    }
}

}  // namespace
