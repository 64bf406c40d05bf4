// What the files of the POSIX layer share of its sockets.
#pragma once

#include "platform/platform.h"

// Records a failed socket call's errno for lastSocketError and
// describeLastError; returns kSocketError.
int failWith(int error);
// The send flags for what sendAll is told of what follows (held_sends.cpp).
int sendFlagsFor(Sending sending);
