// What the Windows sockets' waits need of a wake-up (wakeup.cpp).
#pragma once

#include <winsock2.h>

#include "platform/platform.h"

// The socket a wait selects beside its sockets; readable while raised.
SOCKET wakeupSocket(WakeupHandle wakeup);
// Takes every raise made so far.
void drainWakeup(WakeupHandle wakeup);
