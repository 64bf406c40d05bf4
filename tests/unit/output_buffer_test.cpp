#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "fake_platform.h"
#include "server/output_buffer.h"

namespace {

OutputBuffer gOut;  // too large for the stack

std::string rendered() {
    return std::string(gOut.data, gOut.length);
}

TEST(OutputBuffer, PeerTextShowsControlBytesInCaretNotation) {
    struct Case {
        std::string text;  // may hold a zero byte: the text ends there
        std::string shown;
    };
    const Case cases[] = {
        {"hello", "hello"},
        {"", ""},
        {"\x1b[2J", "^[[2J"},
        {"one\ntwo", "one^Jtwo"},
        {"cr\r\n", "cr^M^J"},
        {"del\x7f", "del^?"},
        {"\x01\x1f", "^A^_"},
        {"\tindented\t", "\tindented\t"},
        {" ~", " ~"},
        {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
        {"\x80\xff", "\x80\xff"},
        {std::string("ab\0cd", 5), "ab"},
        {std::string(kMaxFrameBody, '\x1b'), [] {
             std::string s;
             for (uint32_t i = 0; i < kMaxFrameBody; ++i) s += "^[";
             return s;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown.substr(0, 20));
        gOut.length = 0;
        outputLiteral(&gOut, "> ");
        outputPeerText(&gOut, c.text.c_str());
        EXPECT_EQ(rendered(), "> " + c.shown);
    }
}

TEST(OutputBuffer, DecimalCoversTheWholeIntRange) {
    const std::pair<int, const char*> cases[] = {
        {0, "0"}, {7, "7"}, {-1, "-1"}, {10, "10"}, {-90, "-90"},
        {INT_MAX, "2147483647"}, {INT_MIN + 1, "-2147483647"}, {INT_MIN, "-2147483648"},
    };
    for (const auto& c : cases) {
        gOut.length = 0;
        outputLiteral(&gOut, "on ");
        outputDecimal(&gOut, c.first);
        EXPECT_EQ(rendered(), std::string("on ") + c.second);
    }
}

// Lines of the longest kind, more than the buffer holds at once: reserving
// room flushes before a line could run past the end, and nothing is lost.
class OutputFlush : public ::testing::Test {
protected:
    void SetUp() override { fake::install(); }
    void TearDown() override { fake::uninstall(); }
};

TEST_F(OutputFlush, ReservingALineFlushesWhenTheBufferIsNearlyFull) {
    gOut.length = 0;
    const std::string line(kLongestLine - 1, 'w');
    const int lines = static_cast<int>(sizeof gOut.data / kLongestLine) + 3;
    for (int i = 0; i < lines; ++i) {
        outputReserveLine(&gOut);
        outputText(&gOut, line.data(), line.size());
        outputLiteral(&gOut, "\n");
        ASSERT_LE(gOut.length, sizeof gOut.data);
    }
    outputFlush(&gOut);
    EXPECT_EQ(gOut.length, 0u);
    EXPECT_EQ(fake::outputLines(), std::vector<std::string>(static_cast<size_t>(lines), line));
}

}  // namespace
