// Unit tests of the service loop's output buffer and how it shows a peer's text.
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

TEST(OutputBuffer, PeerTextShowsControlCharactersInANotationOfTheirOwn) {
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
        // C1 controls, as UTF-8 and as bytes of their own.
        {"a\xc2\x85" "b", "aM-^Eb"},
        {"\xc2\x9b" "2J", "M-^[2J"},
        {"\xc2\x80\xc2\x9f", "M-^@M-^_"},
        {"raw\x9b" "2J", "rawM-^[2J"},
        {"raw\x85", "rawM-^E"},
        // Continuation bytes 0x80 to 0x9F inside valid characters: the euro
        // sign (E2 82 AC), U+0100 (C4 80), U+1F600 (F0 9F 98 80).
        {"\xe2\x82\xac\xc4\x80\xf0\x9f\x98\x80", "\xe2\x82\xac\xc4\x80\xf0\x9f\x98\x80"},
        // ... and the same bytes where no valid character holds them.
        {"\xe2\x82" "x", "\xe2M-^Bx"},
        {"\xe0\x82\xac", "\xe0M-^B\xac"},  // overlong
        {"\xed\xa0\x80", "\xed\xa0M-^@"},  // a surrogate
        {"\xc1\x81", "\xc1M-^A"},            // overlong two-byte form
        {"\x80\xff\xa0", "M-^@\xff\xa0"},
        // A clean run of UTF-8 longer than a block, with a C1 control
        // straddling the end of the first one.
        {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9x\xc2\x85\xc3\xa9",
         "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9xM-^E\xc3\xa9"},
        {std::string("ab\0cd", 5), "ab"},
        {std::string(kMaxFrameBody, '\x1b'), [] {
             std::string s;
             for (uint32_t i = 0; i < kMaxFrameBody; ++i) s += "^[";
             return s;
         }()},
        {std::string(kMaxFrameBody, '\x9b'), [] {
             std::string s;
             for (uint32_t i = 0; i < kMaxFrameBody; ++i) s += "M-^[";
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

// At a Windows console, a stray byte 0x80 to 0x9F is a letter of most code
// pages (437's 0x82 is é, 0x81 ü): it is escaped only where the code page
// makes it a control. C1 controls in UTF-8 are controls in every code page.
TEST(OutputBuffer, StrayBytesAreEscapedOnlyWhereTheOutputShowsThemAsControls) {
    struct Case {
        uint32_t controls;  // bit n: byte 0x80 + n is shown as a control
        std::string text;
        std::string shown;
    };
    const uint32_t none = 0, all = 0xFFFFFFFFu;
    // Code page 1252 leaves 0x81, 0x8D, 0x8F, 0x90 and 0x9D undefined; a
    // console shows them as the C1 controls of the same numbers.
    const uint32_t cp1252 = (1u << 0x01) | (1u << 0x0D) | (1u << 0x0F) | (1u << 0x10) | (1u << 0x1D);
    const std::string long437(40, '\x82');
    const Case cases[] = {
        {none, "caf\x82", "caf\x82"},
        {none, "gr\x81\xe1" "e", "gr\x81\xe1" "e"},
        {none, "Espa\xa4" "a", "Espa\xa4" "a"},
        {none, "\x80\x9f\x9b" "2J", "\x80\x9f\x9b" "2J"},
        {none, long437 + "x" + long437, long437 + "x" + long437},
        // Where such a byte follows a lead byte whose character never comes.
        {none, "\xe2\x82x", "\xe2\x82x"},
        {none, "\xc3\xa9\x82", "\xc3\xa9\x82"},
        // In valid UTF-8 a C1 control is still one, and other controls too.
        {none, "a\xc2\x85" "b\xc2\x9b", "aM-^EbM-^["},
        {none, "caf\x82\x1b[2J\x7f", "caf\x82^[[2J^?"},
        // Continuation bytes inside valid characters are never touched.
        {none, "\xe2\x82\xac\xf0\x9f\x98\x80", "\xe2\x82\xac\xf0\x9f\x98\x80"},
        // Code page 1252: its letters as they came, its gaps escaped.
        {cp1252, "\x80\x81\x8d\x8e\x8f\x90\x9d\x9f", "\x80M-^AM-^M\x8eM-^OM-^PM-^]\x9f"},
        {all, "caf\x82", "cafM-^B"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        fake::install().outputControlBytes = c.controls;
        gOut.length = 0;
        outputPeerText(&gOut, c.text.c_str());
        EXPECT_EQ(rendered(), c.shown);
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
