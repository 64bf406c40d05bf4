// Unit tests of the POSIX console's line reader, fed through a file in place of standard input.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "common/protocol.h"
#include "platform/native.h"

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
    for (int guard = 0; guard < 100; ++guard) {
        const int stored = nativeReadLine(buffer, sizeof buffer, &lineEnded);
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

}  // namespace
