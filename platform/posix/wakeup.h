// What the POSIX sockets' waits need of a wake-up (wakeup.cpp).
#pragma once

#include "platform/platform.h"

// The descriptor a wait polls beside its sockets; readable while raised.
int wakeupDescriptor(WakeupHandle wakeup);
// Takes every raise made so far; false, with errno, when reading failed.
bool drainWakeup(WakeupHandle wakeup);
