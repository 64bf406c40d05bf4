// What both programs agree on: the port and the shape of a message frame.
#pragma once

#include <cstdint>

// Both programs have it built in; there is no way to choose another.
constexpr unsigned short serverPort = 7654;

// A frame is a 4-byte big-endian body length followed by that many bytes of
// text, with no terminator. Nothing else ever travels on a connection.
constexpr int kFrameHeaderSize = 4;

// Each side keeps a body in a 4096-byte buffer together with a terminating
// zero byte, so 4095 is the largest body either program handles.
constexpr int kMessageBufferSize = 4096;
constexpr uint32_t kMaxFrameBody = kMessageBufferSize - 1;
