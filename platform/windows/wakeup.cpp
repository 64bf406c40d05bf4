// The Windows wake-up: select can wait on sockets only, so a wake-up is a
// UDP socket on the loopback connected to itself, and a raise is one
// datagram sent to it.
#include "platform/windows/wakeup.h"

#include <cstdint>
#include <cstring>

#include "platform/last_error.h"
#include "platform/windows/errors.h"

WakeupHandle createWakeup() {
    SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET) {
        failWith(WSAGetLastError());
        return nullptr;
    }
    sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // and port 0: any free one
    int length = sizeof address;
    u_long on = 1;
    // Exclusive, as the listening socket is: no other program may bind
    // beside it with SO_REUSEADDR and raise it.
    BOOL exclusive = TRUE;
    if (setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                   sizeof exclusive) == SOCKET_ERROR ||
        bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == SOCKET_ERROR ||
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == SOCKET_ERROR ||
        connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == SOCKET_ERROR ||
        ioctlsocket(s, FIONBIO, &on) == SOCKET_ERROR) {
        failWith(WSAGetLastError());
        closesocket(s);
        return nullptr;
    }
    // INVALID_SOCKET is all ones, so a valid handle plus one is never null.
    return reinterpret_cast<WakeupHandle>(static_cast<uintptr_t>(s) + 1);
}

SOCKET wakeupSocket(WakeupHandle wakeup) {
    return static_cast<SOCKET>(reinterpret_cast<uintptr_t>(wakeup) - 1);
}

void raiseWakeup(WakeupHandle wakeup) {
    if (wakeup != nullptr) {
        // When the socket's queue is full the datagram is dropped: a raise is
        // pending already, which is all that matters.
        send(wakeupSocket(wakeup), "w", 1, 0);
    }
}

void drainWakeup(WakeupHandle wakeup) {
    // Each raise is one datagram; the socket does not block, and the bound
    // only guards against a sender that never stops.
    char datagram[16];
    for (int taken = 0;
         taken < 4096 && recv(wakeupSocket(wakeup), datagram, sizeof datagram, 0) != SOCKET_ERROR; ++taken) {
    }
}

void closeWakeup(WakeupHandle wakeup) {
    if (wakeup != nullptr) {
        closesocket(wakeupSocket(wakeup));
    }
}
