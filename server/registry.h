// The registry of connected clients with its lock, the wake-up and the stop flag.
// Shared by the acceptance thread and the service loop.
#pragma once

#include <atomic>

#include "platform/platform.h"

// At most as many clients as one socket set holds: the service loop polls a
// copy of the registry, and the poll takes one socket set.
constexpr int kRegistryCapacity = kSocketSetSize;

// Creates the registry's lock and empties it. False when the lock cannot be
// created (the platform's error says why); nothing is left to close then.
bool openRegistry();
// Closes the lock, if it was created. Only once the acceptance thread has ended.
void closeRegistry();
// Closes every registered client's socket and empties the registry; nothing
// when the registry was never opened. Only once the acceptance thread has
// ended, before closeRegistry.
void closeRegisteredClients();

// The registry's operations under its lock, each one taking and releasing it
// around a single set operation, so that no caller can hold it across a
// socket call, a wait or output.
bool registerClient(SocketHandle socket);       // registryAdd
void unregisterClient(SocketHandle socket);     // registryRemove
void copyRegisteredClients(SocketSet* copy);    // registryCopy

// The wake-up, the stop flag and the request for room are declared here,
// beside the registry, because they are the rest of what the two server
// threads share, outside the lock: the acceptance thread raises the wake-up and sets
// the flag, the service loop waits on the one and tests the other (and sets
// the flag itself when a receive fails). The flags and the count are atomic,
// the wake-up safe from any thread.
//
// Raised by the acceptance thread after each registration and after it sets
// gQuitFlag, so that a service loop blocked in its poll looks again. Null
// when it could not be created: the loop then polls without blocking.
extern WakeupHandle gWakeupHandle;
// The acceptance thread's stop: raised by the shutdown, it ends the wait in
// acceptConnection, so that no thread closes a socket another is blocked on.
extern WakeupHandle gStopAcceptingHandle;
// Set (never cleared) when accepting or receiving fails; ends the service loop.
extern std::atomic<bool> gQuitFlag;
// A newcomer that finds the registry full waits for a place, and the
// acceptance thread asks the service loop for looks: it sets gPlacesWanted
// to the number waiting, counts the look in gRoomLooksAsked and raises the
// wake-up. The next pass to begin takes every look asked so far, polls
// without blocking, reads the ready clients on to their ends until as many
// have gone as are wanted (so a client that left with frames unread is
// released too), and then says in gRoomLookFoundSenders whether any client
// it found ready is still there, and in gRoomLooksDone the last look it took.
extern std::atomic<int> gPlacesWanted;
extern std::atomic<uint32_t> gRoomLooksAsked;
extern std::atomic<uint32_t> gRoomLooksDone;
extern std::atomic<bool> gRoomLookFoundSenders;

// The plain set operations, without the lock.
// Adds the handle unless it is held already or kRegistryCapacity are held.
// Returns whether the handle is in the registry afterwards: false means the
// registry was full.
bool registryAdd(SocketSet* registry, SocketHandle socket);
// Copies the count and all slots, whatever the count: one copy of fixed
// size keeps the time under the lock the same however many are registered,
// and costs no more than a loop over the members would.
void registryCopy(const SocketSet* registry, SocketSet* copy);
// Removes the first entry equal to the handle, moving later entries down.
void registryRemove(SocketSet* registry, SocketHandle socket);
void registryEmpty(SocketSet* registry);
