// Fuzzes frame reassembly and the rendering of peer text with byte streams
// that arrive in arbitrary pieces.
//
// Input: one control byte (low four bits: how many piece sizes follow, bits
// four and five: how the connection ends), the piece sizes (0: nothing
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
int gLastError = 0;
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
        gLastError = kErrorWouldBlock;
        return kSocketError;
    }
    switch (c.end) {
        case End::Closed:
            return 0;
        case End::Reset:
            gLastError = kErrorConnectionReset;
            return kSocketError;
        default:
            gLastError = 10053;
            return kSocketError;
    }
}

int fuzzLastSocketError() {
    return gLastError;
}

void discardOutput(const char*, size_t) {}

const Platform& fuzzPlatform() {
    static const Platform table = [] {
        Platform t = nativePlatform();
        t.receive = fuzzReceive;
        t.lastSocketError = fuzzLastSocketError;
        t.writeOutput = discardOutput;
        return t;
    }();
    return table;
}

bool isControl(uint8_t c) {
    return (c < 0x20 && c != '\t') || c == 0x7F;
}

// Renders a complete body and checks the line as shown.
void render(const char* body) {
    outputReserveLine(&gOut);
    const size_t start = gOut.length;
    outputPeerText(&gOut, body);
    const uint8_t* shown = reinterpret_cast<const uint8_t*>(gOut.data + start);
    const size_t shownLength = gOut.length - start;
    size_t at = 0;
    for (const uint8_t* in = reinterpret_cast<const uint8_t*>(body); *in != 0; ++in) {
        if (isControl(*in)) {
            check(at + 2 <= shownLength && shown[at] == '^' && shown[at + 1] == (*in ^ 0x40),
                  "a control byte is not shown in caret notation");
            at += 2;
        } else {
            check(at < shownLength && shown[at] == *in, "a byte is not shown as it came");
            at += 1;
        }
    }
    check(at == shownLength, "the shown text has bytes the body has not");
    for (size_t i = 0; i < shownLength; ++i) {
        check(!isControl(shown[i]), "the shown text holds a control byte");
    }
    outputLiteral(&gOut, "\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const size_t pieceCount = data[0] & 0x0F;
    const End end = static_cast<End>((data[0] >> 4) & 0x03);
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

    installPlatform(&fuzzPlatform());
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
    installPlatform(nullptr);
    return 0;
}
