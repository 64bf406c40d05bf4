// Fuzz target for frame reassembly and the rendering of peer text.
// The byte streams it is given arrive in arbitrary pieces.
//
// Input: one control byte (low four bits: how many piece sizes follow, bits
// four and five: how the connection ends, bit six: the output is a console
// whose code page shows some stray bytes 0x80 to 0x9F as letters), the
// piece sizes (0: nothing
// arrives before that call), then the stream itself. Before each call of
// advanceFrame the next piece size, taken in turn, says how many more bytes
// of the stream have arrived.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/byte_order.h"
#include "server/frame_assembly.h"
#include "server/output_buffer.h"

namespace {

enum class End { Closed, Reset, Error, Open };

struct Connection {
    const uint8_t* stream;
    size_t size;
    size_t arrived;  // bytes of the stream that have reached the socket
    size_t taken;    // of those, the bytes receive has handed out
    End end;
};

Connection gConnection;
SocketError gLastError = SocketError::None;
OutputBuffer gOut;
FrameAssembly gFrame;

void check(bool condition, const char* what) {
    if (!condition) {
        fprintf(stderr, "invariant broken: %s\n", what);
        abort();
    }
}

int fuzzReceive(SocketHandle, void* buffer, int length) {
    check(length > 0, "receive asked for no bytes");
    Connection& c = gConnection;
    size_t available = c.arrived - c.taken;
    if (available > 0) {
        size_t n = available < static_cast<size_t>(length) ? available : static_cast<size_t>(length);
        memcpy(buffer, c.stream + c.taken, n);
        c.taken += n;
        return static_cast<int>(n);
    }
    if (c.arrived < c.size || c.end == End::Open) {
        gLastError = SocketError::WouldBlock;
        return kSocketError;
    }
    switch (c.end) {
        case End::Closed:
            return 0;
        case End::Reset:
            gLastError = SocketError::ConnectionLost;
            return kSocketError;
        default:
            gLastError = SocketError::OwnFault;
            return kSocketError;
    }
}

// Which stray bytes 0x80 to 0x9F the output shows as controls: all, as a
// terminal, or those of code page 1252 that it leaves undefined and a
// console shows as C1 controls.
constexpr uint32_t kEveryStrayByte = 0xFFFFFFFFu;
constexpr uint32_t kCodePage1252Controls = (1u << 0x01) | (1u << 0x0D) | (1u << 0x0F) | (1u << 0x10) | (1u << 0x1D);
uint32_t gControlBytes = kEveryStrayByte;

bool isC0OrDel(uint8_t c) {
    return (c < 0x20 && c != '\t') || c == 0x7F;
}

// The oracle's own reading of UTF-8, written for plainness: the length of
// the valid character at text[at], or 0 when there is none. A character is
// valid when it is the shortest form of a code point up to U+10FFFF that is
// not a surrogate.
size_t validCharacter(const uint8_t* text, size_t at, size_t length) {
    const uint8_t lead = text[at];
    size_t size;
    uint32_t point;
    if (lead >= 0xC0 && lead < 0xE0) {
        size = 2;
        point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead < 0xF0) {
        size = 3;
        point = lead & 0x0F;
    } else if (lead >= 0xF0 && lead < 0xF8) {
        size = 4;
        point = lead & 0x07;
    } else {
        return 0;
    }
    if (at + size > length) {
        return 0;
    }
    for (size_t i = 1; i < size; ++i) {
        if ((text[at + i] & 0xC0) != 0x80) {
            return 0;
        }
        point = (point << 6) | (text[at + i] & 0x3F);
    }
    static const uint32_t kSmallest[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < kSmallest[size] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
        return 0;
    }
    return size;
}

void appendShown(char* shown, size_t* at, uint8_t c) {
    if (c >= 0x80) {
        shown[(*at)++] = 'M';
        shown[(*at)++] = '-';
    }
    shown[(*at)++] = '^';
    shown[(*at)++] = static_cast<char>((c & 0x7F) ^ 0x40);
}

char gExpected[4 * kMessageBufferSize];

// Renders a complete body and checks the line as shown: C0 controls but tab,
// and DEL, in caret notation; C1 controls, as UTF-8 or as stray bytes, as M-
// and the caret form (a stray byte only where the output shows it as a
// control); everything else as it came.
void render(const char* body) {
    const uint8_t* in = reinterpret_cast<const uint8_t*>(body);
    const size_t length = strlen(body);
    size_t expected = 0;
    for (size_t i = 0; i < length;) {
        const uint8_t c = in[i];
        const size_t size = c >= 0x80 ? validCharacter(in, i, length) : 1;
        if (c < 0x80) {
            if (isC0OrDel(c)) {
                appendShown(gExpected, &expected, c);
            } else {
                gExpected[expected++] = static_cast<char>(c);
            }
            ++i;
        } else if (size == 2 && c == 0xC2 && in[i + 1] < 0xA0) {
            appendShown(gExpected, &expected, in[i + 1]);
            i += 2;
        } else if (size > 0) {
            memcpy(gExpected + expected, in + i, size);
            expected += size;
            i += size;
        } else {
            if (c < 0xA0 && ((gControlBytes >> (c - 0x80)) & 1u) != 0) {
                appendShown(gExpected, &expected, c);
            } else {
                gExpected[expected++] = static_cast<char>(c);
            }
            ++i;
        }
    }

    outputReserveLine(&gOut);
    const size_t start = gOut.length;
    outputPeerText(&gOut, body);
    const uint8_t* shown = reinterpret_cast<const uint8_t*>(gOut.data + start);
    const size_t shownLength = gOut.length - start;
    check(shownLength == expected && memcmp(shown, gExpected, expected) == 0,
          "the text is not shown as the oracle reads it");
    // Whatever the oracle says, the line a terminal gets holds no control
    // character: no C0 but tab, no DEL, no C1 as UTF-8 or as a stray byte.
    for (size_t i = 0; i < shownLength;) {
        const size_t size = shown[i] >= 0x80 ? validCharacter(shown, i, shownLength) : 1;
        check(!isC0OrDel(shown[i]), "the shown text holds a C0 control or DEL");
        check(!(size == 2 && shown[i] == 0xC2 && shown[i + 1] < 0xA0), "the shown text holds a C1 control");
        check(size != 0 || shown[i] >= 0xA0 || ((gControlBytes >> (shown[i] - 0x80)) & 1u) == 0,
              "the shown text holds a stray byte the output shows as a control");
        i += size != 0 ? size : 1;
    }
    outputLiteral(&gOut, "\n");
}

}  // namespace

// The calls of platform/platform.h that frame assembly and the output
// buffer make, answered by the fuzzer's connection instead of a machine's.
int receive(SocketHandle socket, void* buffer, int length) {
    return fuzzReceive(socket, buffer, length);
}

SocketError lastSocketError() {
    return gLastError;
}

void writeOutput(const char*, size_t) {}

uint32_t outputControlBytes() {
    return gControlBytes;
}


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const size_t pieceCount = data[0] & 0x0F;
    const End end = static_cast<End>((data[0] >> 4) & 0x03);
    gControlBytes = (data[0] & 0x40) != 0 ? kCodePage1252Controls : kEveryStrayByte;
    if (size < 1 + pieceCount) {
        return 0;
    }
    const uint8_t* pieces = data + 1;
    bool anyArrives = false;
    for (size_t i = 0; i < pieceCount; ++i) {
        anyArrives = anyArrives || pieces[i] != 0;
    }
    gConnection = {data + 1 + pieceCount, size - 1 - pieceCount, 0, 0, end};
    const Connection& c = gConnection;

    gOut.length = 0;
    frameAssemblyReset(&gFrame);
    size_t frameStart = 0;  // where the frame being assembled begins in the stream
    size_t call = 0;
    // Every call either takes a byte or waits for the next piece; once the
    // whole stream has arrived nothing more can change after a few calls.
    const size_t callLimit = 4 * (c.size + 8) * (pieceCount + 1);
    for (size_t idle = 0; idle < 3 && call < callLimit; ++call) {
        size_t piece = anyArrives ? pieces[call % pieceCount] : 1;
        if (piece > c.size - c.arrived) {
            piece = c.size - c.arrived;
        }
        gConnection.arrived += piece;
        const size_t takenBefore = c.taken;
        const FrameStep step = advanceFrame(&gFrame, 5);
        idle = (c.arrived == c.size && c.taken == takenBefore) ? idle + 1 : 0;

        // The reference reading of the stream: the frame's announced length.
        const bool headerArrived = c.taken >= frameStart + kFrameHeaderSize;
        const uint32_t announced = headerArrived ? decodeFrameHeader(c.stream + frameStart) : 0;
        const bool allTaken = c.taken == c.size && c.arrived == c.size;
        check(!headerArrived || announced > kMaxFrameBody ||
                  c.taken <= frameStart + kFrameHeaderSize + announced,
              "receive took bytes of the next frame");

        if (step == FrameStep::Complete) {
            check(headerArrived, "complete without a header");
            check(announced <= kMaxFrameBody, "a complete body is too long");
            check(gFrame.bodyLength == announced, "the body length is not the announced one");
            check(c.taken == frameStart + kFrameHeaderSize + announced, "complete before the body arrived");
            check(memcmp(gFrame.body, c.stream + frameStart + kFrameHeaderSize, announced) == 0,
                  "the body is not the stream's bytes");
            check(gFrame.body[announced] == '\0', "the body is not terminated");
            render(gFrame.body);
            if (call % 7 == 0) {
                outputFlush(&gOut);
            }
            frameStart = c.taken;
        } else if (step == FrameStep::PeerGone) {
            const bool refused = headerArrived && announced > kMaxFrameBody &&
                                 c.taken == frameStart + kFrameHeaderSize;
            const bool gone = allTaken && (end == End::Closed || end == End::Reset);
            check(refused || gone, "a peer given up for no reason");
            break;
        } else if (step == FrameStep::Failed) {
            check(allTaken && end == End::Error, "a failure that did not happen");
            break;
        }
    }
    check(call < callLimit, "no end of assembling");
    outputFlush(&gOut);
    return 0;
}
