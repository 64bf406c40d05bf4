// Frame reassembly from receives that never wait.
#include "server/frame_assembly.h"

#include "common/byte_order.h"

namespace {

// Receives into [buffer, buffer+wanted); adds what came to *have.
FrameStep receiveSome(SocketHandle socket, void* buffer, uint32_t wanted, uint32_t* have) {
    int got = receive(socket, buffer, static_cast<int>(wanted));
    if (got > 0) {
        *have += static_cast<uint32_t>(got);
        return FrameStep::Incomplete;
    }
    if (got == 0) {
        return FrameStep::PeerGone;
    }
    // Only a failure that says the server itself is broken stops it; any
    // other costs this one connection, however the peer brought it about.
    switch (lastSocketError()) {
        case SocketError::WouldBlock:
            return FrameStep::Incomplete;
        case SocketError::OwnFault:
            return FrameStep::Failed;
        default:
            return FrameStep::PeerGone;
    }
}

}  // namespace

void frameAssemblyReset(FrameAssembly* frame) {
    frame->headerBytes = 0;
    frame->bodyLength = 0;
    frame->bodyBytes = 0;
}

FrameStep advanceFrame(FrameAssembly* frame, SocketHandle socket) {
    if (frame->headerBytes < kFrameHeaderSize) {
        FrameStep step = receiveSome(socket, frame->header + frame->headerBytes,
                                     kFrameHeaderSize - frame->headerBytes, &frame->headerBytes);
        if (step != FrameStep::Incomplete || frame->headerBytes < kFrameHeaderSize) {
            return step;
        }
        frame->bodyLength = decodeFrameHeader(frame->header);
        frame->bodyBytes = 0;
        if (frame->bodyLength > kMaxFrameBody) {
            return FrameStep::PeerGone;
        }
    }
    if (frame->bodyBytes < frame->bodyLength) {
        FrameStep step = receiveSome(socket, frame->body + frame->bodyBytes,
                                     frame->bodyLength - frame->bodyBytes, &frame->bodyBytes);
        if (step != FrameStep::Incomplete || frame->bodyBytes < frame->bodyLength) {
            return step;
        }
    }
    frame->body[frame->bodyLength] = '\0';
    frame->headerBytes = 0;
    return FrameStep::Complete;
}
