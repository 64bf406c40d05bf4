// The registry of connected clients, shared by the acceptance thread and the
// service loop, with the one lock that guards it and the stop flag.
#pragma once

#include <atomic>

#include "platform/platform.h"

// The registered client sockets, in registration order. Guarded by
// mutexHandle while the acceptance thread exists.
extern SocketSet masterSet;
extern MutexHandle mutexHandle;
// Raised by the acceptance thread after each registration and after it sets
// gQuitFlag, so that a service loop resting in its poll looks again. Null
// when it could not be created: the loop then polls without resting.
extern WakeupHandle wakeupHandle;
// Set (never cleared) when accepting or receiving fails; ends the service loop.
extern std::atomic<bool> gQuitFlag;

// Adds the handle unless it is held already or 64 are held. Returns whether
// the handle is in the registry afterwards: false means the registry was full.
bool registryAdd(SocketSet* registry, SocketHandle socket);
// Copies the count and all 64 slots, whatever the count.
void registryCopy(const SocketSet* registry, SocketSet* copy);
// Removes the first entry equal to the handle, moving later entries down.
void registryRemove(SocketSet* registry, SocketHandle socket);
void registryEmpty(SocketSet* registry);
