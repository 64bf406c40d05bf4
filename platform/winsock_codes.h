// Winsock's error codes by number: what each means to the programs, and its name.
// Plain numbers, not the Windows headers, so that the rules are the same in
// the Windows build and in the tests that run on any machine.
#pragma once

#include <cstddef>

#include "platform/platform.h"

// The kind of failure a Winsock code stands for: a connection's own
// failure (reset, aborted, timed out, unreachable, shut down) is
// ConnectionLost, "would block" is WouldBlock, everything else Other.
SocketError winsockErrorKind(int code);
// The code's name ("WSAEADDRINUSE"), or null for a code not in the table.
const char* winsockErrorName(int code);
// The reason given for a code the system has no text for (Wine lacks
// many of Winsock's): "error 10048 (WSAEADDRINUSE)", or
// "error N" for a code not in the table. The number is printed unsigned,
// as Windows' codes are (HRESULTs such as 0x80070005 have the top bit set).
void describeUntoldError(unsigned long code, char* buffer, size_t capacity);
