// Bounded line reading, shared by every platform.
// Nothing typed can run past the caller's buffer.
#include "platform/line_input.h"

#include <cstdio>

namespace {

// Deciding where a line ends can take two bytes of look-ahead (CR, then
// whatever follows it), more than ungetc promises; keep them here instead.
int gLookAhead[2];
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
        }
    }
    buffer[stored] = '\0';
    return stored;
}

int readStandardInputKey(int (*nextRaw)()) {
    // A byte kept back by the line reader comes first: it was read before
    // anything still in the source's buffer.
    if (gLookAheadCount > 0) {
        return gLookAhead[--gLookAheadCount];
    }
    return nextRaw();
}
