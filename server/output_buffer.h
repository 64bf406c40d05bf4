// Lines collected during one pass of the service loop and written together.
// A busy pass costs one write instead of one per line.
#pragma once

#include <cstddef>

#include "common/protocol.h"

// The longest line: the message prefix, a number, and a body whose every
// byte may be shown as four (a C1 control byte as M-^X).
constexpr size_t kLongestLine = 64 + 4 * kMessageBufferSize;

struct OutputBuffer {
    size_t length;
    // Room for 8 of the longest lines (every byte shown as four), or 16
    // whose every byte is shown as two (caret notation) before a flush.
    char data[8 * kLongestLine];
};

// Writes out what has been collected, if anything.
void outputFlush(OutputBuffer* out);
// Makes room for one more line of at most kLongestLine bytes.
void outputReserveLine(OutputBuffer* out);

void outputText(OutputBuffer* out, const char* text, size_t length);
void outputDecimal(OutputBuffer* out, int value);
// A peer's text up to its first zero byte, shown rather than obeyed: C0
// control bytes other than tab and DEL appear in caret notation (ESC as ^[,
// LF as ^J, DEL as ^?), C1 controls (U+0080 to U+009F in UTF-8, and bytes
// 0x80 to 0x9F that are not part of a valid UTF-8 character where the
// output shows them as controls, see outputControlBytes) as M-
// and the caret form of the byte less 0x80 (M-^[ for 0x9B, M-^E for NEL),
// so they can neither drive the terminal nor forge a line of output. Valid
// UTF-8 and every other byte appear as they came.
void outputPeerText(OutputBuffer* out, const char* text);

template <size_t N>
void outputLiteral(OutputBuffer* out, const char (&text)[N]) {
    outputText(out, text, N - 1);
}
