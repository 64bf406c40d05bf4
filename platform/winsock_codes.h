// Winsock's error codes by number: what each means to the programs, and its name.
// Plain numbers, not the Windows headers, so that the rules are the same in
// the Windows build and in the tests that run on any machine.
#pragma once

#include "platform/platform.h"

// The kind of failure a Winsock code stands for: a connection's own
// failure (reset, aborted, timed out, unreachable, shut down) is
// ConnectionLost, "would block" is WouldBlock, everything else Other.
SocketError winsockErrorKind(int code);
// The code's name ("WSAEADDRINUSE"), or null for a code not in the table.
const char* winsockErrorName(int code);
