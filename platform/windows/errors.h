// The Windows layer's failures: the calling thread's last one (errors.cpp).
#pragma once

#include "platform/platform.h"

// Records a failure given by its Winsock or Win32 code as the thread's
// last, for lastSocketError and describeLastError; returns kSocketError.
int failWith(int systemError);
// The same for the failure WSAGetLastError gives now.
int failWithLastError();
