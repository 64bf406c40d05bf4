// The registry of connected clients and its lock.
#include "server/registry.h"

#include <cstring>

WakeupHandle gWakeupHandle = nullptr;
WakeupHandle gStopAcceptingHandle = nullptr;
std::atomic<bool> gQuitFlag{false};
std::atomic<int> gPlacesWanted{0};
std::atomic<uint32_t> gRoomLooksAsked{0};
std::atomic<uint32_t> gRoomLooksDone{0};
std::atomic<bool> gRoomLookFoundSenders{false};

namespace {
// The registered client sockets, in registration order, and their lock.
// Nothing outside this file reaches either: every use goes through the
// locked operations below.
SocketSet masterSet;
MutexHandle mutexHandle = nullptr;
}  // namespace

bool openRegistry() {
    mutexHandle = createMutex();
    if (mutexHandle == nullptr) {
        return false;
    }
    registryEmpty(&masterSet);
    return true;
}

void closeRegistry() {
    if (mutexHandle != nullptr) {
        closeMutex(mutexHandle);
        mutexHandle = nullptr;
    }
}

void closeRegisteredClients() {
    if (mutexHandle == nullptr) {
        return;
    }
    // No other thread is left to take the lock; the closes are made outside
    // it all the same, as every socket call is.
    SocketSet clients;
    copyRegisteredClients(&clients);
    for (uint32_t i = 0; i < clients.count; ++i) {
        unregisterClient(clients.handles[i]);
        closeSocket(clients.handles[i]);
    }
}

bool registerClient(SocketHandle socket) {
    lockMutex(mutexHandle);
    const bool registered = registryAdd(&masterSet, socket);
    unlockMutex(mutexHandle);
    return registered;
}

void unregisterClient(SocketHandle socket) {
    lockMutex(mutexHandle);
    registryRemove(&masterSet, socket);
    unlockMutex(mutexHandle);
}

void copyRegisteredClients(SocketSet* copy) {
    lockMutex(mutexHandle);
    registryCopy(&masterSet, copy);
    unlockMutex(mutexHandle);
}

bool registryAdd(SocketSet* registry, SocketHandle socket) {
    for (uint32_t i = 0; i < registry->count; ++i) {
        if (registry->handles[i] == socket) {
            return true;
        }
    }
    if (registry->count >= kRegistryCapacity) {
        return false;
    }
    registry->handles[registry->count++] = socket;
    return true;
}

void registryCopy(const SocketSet* registry, SocketSet* copy) {
    memcpy(copy, registry, sizeof *copy);
}

void registryRemove(SocketSet* registry, SocketHandle socket) {
    for (uint32_t i = 0; i < registry->count; ++i) {
        if (registry->handles[i] == socket) {
            memmove(&registry->handles[i], &registry->handles[i + 1],
                    (registry->count - 1 - i) * sizeof registry->handles[0]);
            --registry->count;
            return;
        }
    }
}

void registryEmpty(SocketSet* registry) {
    registry->count = 0;
}
