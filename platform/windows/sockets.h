// What the files of the Windows layer share of its sockets.
#pragma once

#include <winsock2.h>

// Records the calling thread's last Winsock error for lastSocketError and
// describeLastError; returns kSocketError.
int failWithLastError();
// A connected or listening socket that never blocks (see sockets.cpp).
void makeNonBlocking(SOCKET s);
