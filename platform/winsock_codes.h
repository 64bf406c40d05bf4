// Socket error codes by number: what each means to the programs, and its name.
// One table for both platforms: each Winsock code beside the POSIX errno of
// the same meaning (Winsock numbered its codes after BSD's errno values).
// Plain numbers, not the Windows headers, so that the rules are the same in
// the Windows build and in the tests that run on any machine.
#pragma once

#include <cstddef>

#include "platform/platform.h"

// The kind of failure a code stands for, by one rule for every platform: a
// failure on a connected socket is that connection's (ConnectionLost) unless
// it says the program itself is broken (a bad handle, not a socket, a bad
// address or argument, no memory or buffers, the library not started:
// Other); "would block" is WouldBlock. A code the table does not know is
// the connection's too: a peer can make a socket fail in more ways than any
// list holds, and none of them must stop the server.
SocketError winsockErrorKind(int code);  // a Winsock code (Windows, the tests' fake)
SocketError posixErrorKind(int error);   // an errno value (the POSIX layer)
// Whether an errno value names one connection's own failure: reset, aborted
// or refused, timed out, unreachable, shut down, a protocol error. Narrower
// than the kind: a failure that names nobody (too many open files) is not
// one, so an accept that meets it fails instead of trying again for ever.
bool isConnectionFailure(int error);
// The code's name ("WSAEADDRINUSE"), or null for a code not in the table.
const char* winsockErrorName(int code);
// The reason given for a code the system has no text for (Wine lacks
// many of Winsock's): "error 10048 (WSAEADDRINUSE)", or
// "error N" for a code not in the table. The number is printed unsigned,
// as Windows' codes are (HRESULTs such as 0x80070005 have the top bit set).
void describeUntoldError(unsigned long code, char* buffer, size_t capacity);
