// The frame header's encoding: a 32-bit length, most significant byte first.
// Done with shifts so it is the same on every host.
#pragma once

#include <cstdint>

#include "common/protocol.h"

inline void encodeFrameHeader(uint32_t bodyLength, unsigned char header[kFrameHeaderSize]) {
    header[0] = static_cast<unsigned char>(bodyLength >> 24);
    header[1] = static_cast<unsigned char>(bodyLength >> 16);
    header[2] = static_cast<unsigned char>(bodyLength >> 8);
    header[3] = static_cast<unsigned char>(bodyLength);
}

inline uint32_t decodeFrameHeader(const unsigned char header[kFrameHeaderSize]) {
    return (static_cast<uint32_t>(header[0]) << 24) | (static_cast<uint32_t>(header[1]) << 16) |
           (static_cast<uint32_t>(header[2]) << 8) | static_cast<uint32_t>(header[3]);
}
