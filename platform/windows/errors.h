// The Windows layer's failures: the calling thread's last one (errors.cpp).
#pragma once

#include "platform/platform.h"

// Records a failure given by its Winsock or Win32 code (most often
// WSAGetLastError's) as the thread's last, for lastSocketError and
// describeLastError; returns kSocketError.
int failWith(int systemError);
