// Unit tests of which bytes count as UTF-8 text.
// Where the Windows console shows the rest in its code page: exactly the
// well-formed characters, nothing that merely looks like one.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fake_platform.h"
#include "platform/platform.h"
#include "common/utf8.h"

namespace {

TEST(Utf8, CharacterAtTheStartIsWellFormedOrNone) {
    const std::vector<std::pair<std::string, size_t>> cases = {
        {"", 0},
        {"a", 1},
        {std::string(1, '\0'), 1},
        {"\x7f", 1},
        {"\xc3\xa9", 2},               // é
        {"\xc2\x80", 2},               // the lowest two-byte value
        {"\xc0\x80", 0},               // overlong forms
        {"\xc1\xbf", 0},
        {"\xe0\x80\x80", 0},
        {"\xe0\x9f\xbf", 0},
        {"\xf0\x8f\xbf\xbf", 0},
        {"\xe0\xa0\x80", 3},
        {"\xe2\x82\xac", 3},           // €
        {"\xed\x9f\xbf", 3},           // U+D7FF, just below the surrogates
        {"\xed\xa0\x80", 0},           // surrogates are no characters
        {"\xed\xbf\xbf", 0},
        {"\xef\xbf\xbf", 3},
        {"\xf0\x90\x80\x80", 4},
        {"\xf4\x8f\xbf\xbf", 4},       // U+10FFFF, the highest
        {"\xf4\x90\x80\x80", 0},       // past U+10FFFF
        {"\xf5\x80\x80\x80", 0},
        {"\xff", 0},
        {"\x80", 0},                   // stray continuation bytes
        {"\xbf\xbf", 0},
        {"\xe2\x82", 0},               // cut short by the end
        {"\xe2\x82 ", 0},              // or by a byte that does not continue it
        {"\xf0\x9f\x98", 0},
        {"\xc3\xc3\xa9", 0},
        {"\xa5" "and", 0},             // a code page's Ñ
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.first));
        EXPECT_EQ(utf8CharacterLength(c.first.data(), c.first.size()), c.second);
    }
}

TEST(Utf8, ValidPrefixEndsAtTheFirstByteThatIsNoText) {
    const std::vector<std::pair<std::string, size_t>> cases = {
        {"", 0},
        {"plain", 5},
        {"gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x98\x80", 16},
        {"caf\xc3\xa9 y \xa5" "and\xa3", 8},
        {"\xb5ngel", 0},
        {"ok\xe2\x82", 2},             // a character cut at the end is not taken
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.first));
        EXPECT_EQ(utf8ValidPrefixLength(c.first.data(), c.first.size()), c.second);
    }
    // Only the given length is looked at, not the bytes behind it.
    EXPECT_EQ(utf8ValidPrefixLength("a\xe2\x82\xac", 3), 1u);
}

TEST(Utf8, APieceEndsBeforeACharacterItWouldSplit) {
    struct Case {
        std::string text;  // the piece may hold 4 bytes; the text goes on
        size_t end;
    };
    const Case cases[] = {
        {"abcdef", 4},
        {"abcd\xc3\xa9", 4},              // a character right behind the piece
        {"abc\xc3\xa9", 3},               // 2 bytes, 1 inside
        {"ab\xe2\x82\xac", 2},           // 3 bytes, 2 inside
        {"abc\xe2\x82\xac", 3},          // 3 bytes, 1 inside
        {"a\xf0\x9f\x98\x80", 1},       // 4 bytes, 3 inside
        {"ab\xf0\x9f\x98\x80", 2},
        {"abc\xf0\x9f\x98\x80", 3},
        {"ab\xc3\xa9x", 4},               // a whole character at the end stays
        // Bytes that are not UTF-8 are cut where asked.
        {"abc\xc3x", 4},                  // a lead byte whose character never comes
        {"ab\xe2\x82x", 4},
        {"abc\xe9\xe9", 4},               // a code page's letters
        {"\x82\x82\x82\x82\x82\x82", 4},  // ... that look like continuation bytes
        {"abc\xc1\x81", 4},               // overlong
        {"abc\xed\xa0\x80", 4},           // a surrogate
        {"abc\xf4\x90\x80\x80", 4},       // past U+10FFFF
        // The piece is never empty, even for a character longer than it.
        {"\xf0\x9f\x98\x80", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(utf8PieceEnd(c.text.data(), c.text.size(), 4), c.end);
    }
    // A piece of one byte cannot move its character on.
    EXPECT_EQ(utf8PieceEnd("\xc3\xa9", 2, 1), 1u);
}

}  // namespace

namespace {

// A diagnostic too long for its line is cut between characters, whatever
// the width of the character at the cut, and still ends in its line break.
TEST(Utf8, AReasonTooLongForItsLineIsCutBetweenCharacters) {
    for (const std::string& character : {std::string("e"), std::string("\xc3\xa9"), std::string("\xe2\x82\xac"),
                                         std::string("\xf0\x9f\x98\x80")}) {
        for (size_t lead = 0; lead < 4; ++lead) {
            SCOPED_TRACE("character of " + std::to_string(character.size()) + " bytes after " +
                         std::to_string(lead) + " more");
            fake::install();
            std::string reason(lead, 'x');
            while (reason.size() < 400) {
                reason += character;
            }
            setProgramName("server");
            reportFailure("write", nullptr, reason.c_str());
            ASSERT_EQ(fake::state().diagnostics.size(), 1u);
            const std::string& line = fake::state().diagnostics[0];  // without its line break
            EXPECT_LE(line.size() + 1, sizeof(FailureMemory::last) - 1);
            EXPECT_GE(line.size() + 1 + 4, sizeof(FailureMemory::last) - 1);
            EXPECT_EQ(utf8ValidPrefixLength(line.data(), line.size()), line.size());
        }
    }
}

}  // namespace
