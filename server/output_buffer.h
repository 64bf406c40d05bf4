// Lines collected during one pass of the service loop and written together,
// so a busy pass costs one write instead of one per line.
#pragma once

#include <cstddef>

#include "common/protocol.h"

// The longest line: the message prefix, a number, and a body whose every
// byte may be shown as two.
constexpr size_t kLongestLine = 64 + 2 * kMessageBufferSize;

struct OutputBuffer {
    size_t length;
    char data[16 * kLongestLine];
};

// Writes out what has been collected, if anything.
void outputFlush(OutputBuffer* out);
// Makes room for one more line of at most kLongestLine bytes.
void outputReserveLine(OutputBuffer* out);

void outputText(OutputBuffer* out, const char* text, size_t length);
void outputDecimal(OutputBuffer* out, int value);
// A peer's text up to its first zero byte, shown rather than obeyed: control
// bytes other than tab appear in caret notation (ESC as ^[, LF as ^J, DEL as
// ^?), so they can neither drive the terminal nor forge a line of output.
void outputPeerText(OutputBuffer* out, const char* text);

template <size_t N>
void outputLiteral(OutputBuffer* out, const char (&text)[N]) {
    outputText(out, text, N - 1);
}
