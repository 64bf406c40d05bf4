// Telling well-formed UTF-8 from bytes that are not.
// For output that shows each as what it is: the server's peer text, the
// Windows console's writePiece; and for cutting text between characters.
#pragma once

#include <cstddef>

// The number of bytes of the well-formed UTF-8 character at the start of
// `text` (1 to 4), or 0 when none starts there: a stray continuation byte, a
// lead byte without all its continuation bytes inside `length`, an overlong
// form, a UTF-16 surrogate or a value past U+10FFFF.
inline size_t utf8CharacterLength(const char* text, size_t length) {
    if (length == 0) {
        return 0;
    }
    const unsigned char lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80) {
        return 1;
    }
    size_t size;
    // The range the first continuation byte must lie in; it is what rules
    // out overlong forms, surrogates and values past U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        size = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        size = 3;
        if (lead == 0xE0) {
            low = 0xA0;
        } else if (lead == 0xED) {
            high = 0x9F;
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        size = 4;
        if (lead == 0xF0) {
            low = 0x90;
        } else if (lead == 0xF4) {
            high = 0x8F;
        }
    } else {
        return 0;
    }
    if (length < size) {
        return 0;
    }
    for (size_t i = 1; i < size; ++i) {
        const unsigned char next = static_cast<unsigned char>(text[i]);
        if (next < low || next > high) {
            return 0;
        }
        low = 0x80;
        high = 0xBF;
    }
    return size;
}

// Where to cut text that is to end at or before `at`: `at` moved back past
// continuation bytes, so that the cut falls before a character's first byte
// and never inside one. (Text that is not UTF-8 is cut where asked.)
inline size_t utf8CutBefore(const char* text, size_t at) {
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) {
        --at;
    }
    return at;
}

// Where to end a piece of `text` that may hold at most `at` bytes, when the
// text goes on past `at` (`length` bytes of it are at hand, more than `at`):
// before the well-formed UTF-8 character that begins in the last three bytes
// and ends after `at`, so that it goes whole into the next piece; otherwise
// at `at`. Bytes that are not UTF-8 are cut where asked, and the piece is
// never empty (a character longer than the piece is cut too).
inline size_t utf8PieceEnd(const char* text, size_t length, size_t at) {
    for (size_t back = 1; back <= 3 && back < at; ++back) {
        const size_t start = at - back;
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) {
            // A lead byte (or ASCII): only its own character can straddle.
            return utf8CharacterLength(text + start, length - start) > back ? start : at;
        }
    }
    return at;
}

// The length of the longest start of `text` made of whole UTF-8 characters.
inline size_t utf8ValidPrefixLength(const char* text, size_t length) {
    size_t valid = 0;
    while (valid < length) {
        const size_t size = utf8CharacterLength(text + valid, length - valid);
        if (size == 0) {
            break;
        }
        valid += size;
    }
    return valid;
}
