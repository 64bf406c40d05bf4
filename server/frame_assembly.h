// Reassembly of one client's frames from whatever bytes have arrived.
// A client that stops halfway through a frame holds up nobody else.
#pragma once

#include <cstdint>

#include "common/protocol.h"
#include "platform/platform.h"

struct FrameAssembly {
    unsigned char header[kFrameHeaderSize];
    uint32_t headerBytes;  // of the header, 0 to 4
    uint32_t bodyLength;   // valid once the header is whole
    uint32_t bodyBytes;
    char body[kMessageBufferSize];  // a complete body is followed by a zero byte
};

enum class FrameStep {
    Incomplete,  // nothing to show yet; the rest comes in a later pass
    Complete,    // body holds the frame's text, zero-terminated
    PeerGone,    // closed or reset (a partial frame is dropped), or it announced
                 // a body longer than any writer of this protocol sends
    Failed,      // a receive failed in a way that is not the peer's doing
};

void frameAssemblyReset(FrameAssembly* frame);

// Takes at most the rest of the current frame from the socket and never
// waits for bytes that have not arrived. After Complete the next call starts
// a new frame.
FrameStep advanceFrame(FrameAssembly* frame, SocketHandle socket);
