// Bounded line reading, shared by every platform.
// Nothing typed can run past the caller's buffer.
#include "common/line_input.h"

#include <cstdio>
#include <cstring>

#include "common/utf8.h"

namespace {

// Deciding where a line ends can take two bytes of look-ahead (CR, then
// whatever follows it), more than ungetc promises; keep them here instead.
// A piece cut before a character hands on that character's bytes (at most
// 4) for the next piece. Kept last to first: the top comes out next.
int gLookAhead[8];
int gLookAheadCount = 0;

int (*gNextRaw)() = nullptr;

int nextByte() {
    if (gLookAheadCount > 0) {
        return gLookAhead[--gLookAheadCount];
    }
    return gNextRaw();
}

// The end of input is kept like a byte: once seen, it is what comes next,
// whatever the source would give when asked again.
void putBack(int c) {
    gLookAhead[gLookAheadCount++] = c;
}

// After a CR: true when it was the CR of a CR LF line end, which is then
// consumed; otherwise the CR is text and what follows it (a byte, or the end
// of input) is kept for later. The line reader hands over the text without
// converting it, and a CR alone is no line end on any platform.
bool crEndsLine() {
    int next = nextByte();
    if (next == '\n') {
        return true;
    }
    putBack(next);
    return false;
}

// How many bytes long the UTF-8 character with this first byte would be;
// 0 for a byte that begins none.
int utf8SizeFromLead(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) {
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        return 3;
    }
    return lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
}

// A full buffer whose line goes on: where the piece ends. A UTF-8 character
// that the buffer's end would split goes whole into the next piece, so
// that no frame carries half of one; the server would show both halves as
// broken bytes. Only the bytes that character still needs are read ahead,
// and only while they are its continuation bytes: at a terminal they were
// typed together, and nothing is waited for that the text does not hold.
int pieceEnd(char* buffer, int stored) {
    char tail[8];
    int kept = 0;
    int need = 0;
    for (int back = 1; back <= 3 && back < stored; ++back) {
        const unsigned char c = static_cast<unsigned char>(buffer[stored - back]);
        if ((c & 0xC0) != 0x80) {
            need = utf8SizeFromLead(c) - back;
            kept = back;
            break;
        }
    }
    if (need <= 0) {
        return stored;
    }
    // The byte before the character too, which the buffer keeps in any
    // case: the piece is never empty.
    const int prefix = kept + 1;
    memcpy(tail, buffer + stored - prefix, static_cast<size_t>(prefix));
    int ahead = 0;
    int stop = 0;  // a byte read that ended the look-ahead, or EOF
    bool stopped = false;
    while (ahead < need) {
        const int c = nextByte();
        if (c == EOF || (c & 0xC0) != 0x80) {
            stop = c;
            stopped = true;
            break;
        }
        tail[prefix + ahead++] = static_cast<char>(c);
    }
    const int end = static_cast<int>(utf8PieceEnd(tail, static_cast<size_t>(prefix + ahead),
                                                  static_cast<size_t>(prefix)));
    // Back in stream order: the stop byte last, then what was read ahead,
    // then, if the character moves on, its bytes from the buffer.
    if (stopped) {
        putBack(stop);
    }
    for (int i = prefix + ahead - 1; i >= end; --i) {
        putBack(static_cast<unsigned char>(tail[i]));
    }
    return stored - prefix + end;
}

}  // namespace

int readStandardInputByte() {
    return getc(stdin);
}

int readLineFrom(int (*nextRaw)(), char* buffer, int capacity, bool* lineEnded) {
    gNextRaw = nextRaw;
    int stored = 0;
    *lineEnded = false;
    while (stored < capacity - 1) {
        int c = nextByte();
        if (c == EOF) {
            if (stored == 0) {
                return -1;
            }
            *lineEnded = true;  // a last line without a line break
            break;
        }
        if (c == '\n' || (c == '\r' && crEndsLine())) {
            *lineEnded = true;
            break;
        }
        buffer[stored++] = static_cast<char>(c);
    }
    if (!*lineEnded) {
        // The buffer is full: the line still ends here if its break is next.
        int next = nextByte();
        if (next == EOF || next == '\n' || (next == '\r' && crEndsLine())) {
            *lineEnded = true;
        } else {
            putBack(next);
            stored = pieceEnd(buffer, stored);
        }
    }
    buffer[stored] = '\0';
    return stored;
}

bool lineAtHand(const char* unread, size_t count, int capacity) {
    for (int i = 0; i < gLookAheadCount; ++i) {
        if (gLookAhead[i] == '\n' || gLookAhead[i] == EOF) {
            return true;
        }
    }
    // A piece takes capacity-1 bytes, then at most three more to tell where
    // it ends: the line end that may follow (CR LF), or the rest of a UTF-8
    // character that the buffer's end would split.
    const size_t held = count + static_cast<size_t>(gLookAheadCount);
    return held >= static_cast<size_t>(capacity) + 2 || memchr(unread, '\n', count) != nullptr;
}

int readStandardInputKey(int (*nextRaw)()) {
    // A byte kept back by the line reader comes first: it was read before
    // anything still in the source's buffer.
    if (gLookAheadCount > 0) {
        return gLookAhead[--gLookAheadCount];
    }
    return nextRaw();
}
