// The Windows wake-up, shared by the wait of the service loop (waitReadable)
// and the stop of an accept (stopAccepting).
#pragma once

#include <winsock2.h>

#include "platform/platform.h"

// A UDP socket on the loopback connected to itself: select can wait on
// sockets only, and a raise is one datagram sent to it. INVALID_SOCKET,
// with the failure noted, when none could be made.
SOCKET openWakeupSocket();
// The socket behind a WakeupHandle.
SOCKET wakeupSocket(WakeupHandle wakeup);
// Takes every raise made so far.
void takeRaises(SOCKET wakeup);

// The stop of the accept on a listening socket: made by
// nativePrepareStopAccepting, found by the accept, closed with the socket.
// False when there is no room for one more.
bool keepStopAccepting(SOCKET stop, SOCKET listening);
SOCKET stopAcceptingOf(SOCKET listening);  // INVALID_SOCKET: none
void closeStopAccepting(SOCKET listening);
// Every stop still made, for the clean-up.
void closeEveryStopAccepting();
