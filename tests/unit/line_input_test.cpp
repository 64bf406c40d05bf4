// Unit tests of the POSIX console's line reader, fed through a file in place of standard input.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "common/protocol.h"
#include "common/line_input.h"
#include "platform/last_error.h"

namespace {

struct Piece {
    std::string text;
    bool lineEnded;
    bool operator==(const Piece& other) const { return text == other.text && lineEnded == other.lineEnded; }
};

void PrintTo(const Piece& piece, std::ostream* os) {
    *os << "{" << piece.text.size() << " bytes \"" << piece.text.substr(0, 12) << "\", "
        << (piece.lineEnded ? "ended" : "continues") << "}";
}

// Everything the line reader hands out for this input, up to the end of input.
std::vector<Piece> readAll(const std::string& input) {
    const std::string name = "line_input_" + std::to_string(getpid()) + ".txt";
    const char* path = name.c_str();
    FILE* file = fopen(path, "wb");
    fwrite(input.data(), 1, input.size(), file);
    fclose(file);
    EXPECT_NE(freopen(path, "rb", stdin), nullptr);
    std::vector<Piece> pieces;
    char buffer[kMessageBufferSize];
    bool lineEnded = false;
    bool moreAtHand = false;
    for (int guard = 0; guard < 100; ++guard) {
        const int stored = readLine(buffer, sizeof buffer, &lineEnded, &moreAtHand);
        if (stored < 0) {
            break;
        }
        EXPECT_EQ(buffer[stored], '\0');
        pieces.push_back({std::string(buffer, static_cast<size_t>(stored)), lineEnded});
    }
    EXPECT_NE(freopen("/dev/null", "rb", stdin), nullptr);
    remove(path);
    return pieces;
}

TEST(LineInput, SplitsLinesAtTheirEndsAndLongLinesAtTheBuffer) {
    const std::string full(kMaxFrameBody, 'x');
    const std::vector<std::pair<std::string, std::vector<Piece>>> cases = {
        {"", {}},
        {"one\ntwo\n", {{"one", true}, {"two", true}}},
        {"crlf\r\nnext\r\n", {{"crlf", true}, {"next", true}}},
        {"\n\r\n", {{"", true}, {"", true}}},
        {"lone\rcr\n", {{"lone\rcr", true}}},
        {"last line", {{"last line", true}}},
        // Only the CR of a CR LF is a line end; a CR anywhere else is text,
        // also as the last byte of the input.
        {"ends in cr\r", {{"ends in cr\r", true}}},
        {"\r", {{"\r", true}}},
        {"a\rb", {{"a\rb", true}}},
        {"cr\r\rlf\r\r\n", {{"cr\r\rlf\r", true}}},
        {full + "\nnext\n", {{full, true}, {"next", true}}},
        {full + "\r\nnext\n", {{full, true}, {"next", true}}},
        {full, {{full, true}}},
        {full + "y\n", {{full, false}, {"y", true}}},
        {full + "\rz\n", {{full, false}, {"\rz", true}}},
        {full + "\r", {{full, false}, {"\r", true}}},
        {full.substr(1) + "\r", {{full.substr(1) + "\r", true}}},
        {full + full + "\n", {{full, false}, {full, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first.substr(0, 16));
        EXPECT_EQ(readAll(c.first), c.second);
    }
}

// A line too long for the buffer goes on in the next piece; the cut falls
// before a UTF-8 character that would not fit whole, and bytes that are not
// UTF-8 are cut at the full buffer.
TEST(LineInput, ALongLineIsCutBeforeACharacterTheBufferWouldSplit) {
    const std::string a(kMaxFrameBody, 'a');
    const std::string e = "\xc3\xa9", euro = "\xe2\x82\xac", face = "\xf0\x9f\x98\x80";
    // What fills the buffer but `inside` bytes, left for a character.
    const auto upTo = [&](size_t inside) {
        return a.substr(0, kMaxFrameBody - inside);
    };
    struct Case {
        const char* what;
        std::string input;
        std::vector<Piece> pieces;
    };
    const std::vector<Case> cases = {
        {"ASCII", a + "bc\n", {{a, false}, {"bc", true}}},
        {"2 bytes, 1 inside", upTo(1) + e + "x\n", {{upTo(1), false}, {e + "x", true}}},
        {"2 bytes, right behind", a + e + "\n", {{a, false}, {e, true}}},
        {"3 bytes, 1 inside", upTo(1) + euro + "\n", {{upTo(1), false}, {euro, true}}},
        {"3 bytes, 2 inside", upTo(2) + euro + "\n", {{upTo(2), false}, {euro, true}}},
        {"4 bytes, 1 inside", upTo(1) + face + "\n", {{upTo(1), false}, {face, true}}},
        {"4 bytes, 2 inside", upTo(2) + face + "\n", {{upTo(2), false}, {face, true}}},
        {"4 bytes, 3 inside", upTo(3) + face + "\n", {{upTo(3), false}, {face, true}}},
        {"4 bytes, 3 inside, at the end of input", upTo(3) + face,
         {{upTo(3), false}, {face, true}}},
        {"4 bytes, 3 inside, then CR LF", upTo(3) + face + "\r\nnext\n",
         {{upTo(3), false}, {face, true}, {"next", true}}},
        {"a character that ends the line exactly fits", upTo(2) + e + "\n", {{upTo(2) + e, true}}},
        // Not UTF-8: cut as the buffer falls.
        {"a lead byte cut short by a letter", upTo(1) + "\xc3x\n",
         {{upTo(1) + "\xc3", false}, {"x", true}}},
        {"a lead byte cut short by the line end", upTo(2) + "\xe2\x82\r\n",
         {{upTo(2) + "\xe2\x82", true}}},
        {"a lead byte cut short by the end of input", upTo(1) + "\xf0\x9f",
         {{upTo(1) + "\xf0", false}, {"\x9f", true}}},
        {"a code page's letters", std::string(5000, '\x82') + "\n",
         {{std::string(kMaxFrameBody, '\x82'), false}, {std::string(5000 - kMaxFrameBody, '\x82'), true}}},
        {"an overlong form", upTo(1) + "\xc1\x81\n", {{upTo(1) + "\xc1", false}, {"\x81", true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(readAll(c.input), c.pieces);
    }
    // The line of the end-to-end test: 5000 of é, in pieces that each end at
    // a character, none longer than a frame, that together are the line.
    std::string line;
    for (int i = 0; i < 5000; ++i) {
        line += e;
    }
    std::string joined;
    const std::vector<Piece> pieces = readAll(line + "\n");
    for (const Piece& piece : pieces) {
        EXPECT_LE(piece.text.size(), kMaxFrameBody);
        EXPECT_EQ(piece.text.size() % 2, 0u);
        joined += piece.text;
    }
    EXPECT_EQ(joined, line);
    EXPECT_EQ(pieces.size(), 3u);
}

// A source that holds `given` bytes and, asked for more, has to wait.
std::string gGiven;
size_t gGivenNext = 0;
bool gWaited = false;

int givenByte() {
    if (gGivenNext < gGiven.size()) {
        return static_cast<unsigned char>(gGiven[gGivenNext++]);
    }
    gWaited = true;
    return EOF;
}

int noByte() {
    return EOF;
}

// A line at hand never waits: the client holds its sends while it says so.
// Where it cannot be sure (a full piece that needs a byte more to end), it
// says no, which costs one early flush.
TEST(LineInput, ALineAtHandIsReadWithoutWaiting) {
    const int capacity = 8;  // pieces of at most 7 bytes
    const struct {
        std::string given;
        bool atHand;
    } cases[] = {
        {"", false},
        {"ab\n", true},
        {"abc", false},
        {"ab\r\n", true},
        {"abcdefg", false},             // a full piece: is its line end next?
        {"abcdefg\r", false},           // a CR: is it a CR LF?
        {"abcdefg\r\n", true},
        {"abcdef\xE2\x82", false},      // a character that the piece would split
        {"abcdefghi", false},           // enough, but closer to the bound than it looks
        {"abcdefghij", true},           // more than a piece and its look-ahead
        {"abcdef\xE2\x82\xAC\xE2", true},
        {"abcdef\xF0\x9F\x98", false},  // the longest look-ahead: all of a 4-byte character
        {"abcdef\xF0\x9F\x98\x80", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.given));
        // Nothing read ahead from the case before.
        bool ended;
        char buffer[capacity];
        while (readLineFrom(noByte, buffer, capacity, &ended) >= 0) {
        }
        gGiven = c.given;
        gGivenNext = 0;
        gWaited = false;
        EXPECT_EQ(lineAtHand(gGiven.data(), gGiven.size(), capacity), c.atHand);
        readLineFrom(givenByte, buffer, capacity, &ended);
        if (c.atHand) {
            EXPECT_FALSE(gWaited);
        }
        // What it read ahead counts as at hand too.
        const std::string rest = gGiven.substr(gGivenNext);
        if (!gWaited && lineAtHand(rest.data(), rest.size(), capacity)) {
            gWaited = false;
            readLineFrom(givenByte, buffer, capacity, &ended);
            EXPECT_FALSE(gWaited);
        }
    }
}

}  // namespace
