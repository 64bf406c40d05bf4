#include "server/registry.h"

#include <cstring>

SocketSet masterSet;
MutexHandle mutexHandle = nullptr;
WakeupHandle wakeupHandle = nullptr;
std::atomic<bool> gQuitFlag{false};

bool registryAdd(SocketSet* registry, SocketHandle socket) {
    for (uint32_t i = 0; i < registry->count; ++i) {
        if (registry->handles[i] == socket) {
            return true;
        }
    }
    if (registry->count >= kSocketSetSize) {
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
