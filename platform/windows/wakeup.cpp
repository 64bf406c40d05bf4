// The Windows wake-up: the service loop's rest, and the stop of an accept.
#include "platform/windows/wakeup.h"

#include <cstdint>
#include <cstring>

#include "platform/native.h"
#include "platform/windows/sockets.h"

SOCKET openWakeupSocket() {
    SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET) {
        failWithLastError();
        return INVALID_SOCKET;
    }
    sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // and port 0: any free one
    int length = sizeof address;
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == SOCKET_ERROR ||
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == SOCKET_ERROR ||
        connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == SOCKET_ERROR) {
        failWithLastError();
        closesocket(s);
        return INVALID_SOCKET;
    }
    makeNonBlocking(s);
    return s;
}

SOCKET wakeupSocket(WakeupHandle wakeup) {
    return static_cast<SOCKET>(reinterpret_cast<uintptr_t>(wakeup) - 1);
}

void takeRaises(SOCKET wakeup) {
    // Each raise is one datagram; the socket is non-blocking, and the bound
    // only guards against a sender that never stops.
    char datagram[16];
    for (int taken = 0; taken < 4096 && recv(wakeup, datagram, sizeof datagram, 0) != SOCKET_ERROR; ++taken) {
    }
}

namespace {
// Each listening socket whose stop was made, with its stop. Written only by
// the thread that listens and closes, before the accepting thread starts
// and after it has ended; that thread only reads.
struct StopAccepting {
    SOCKET listening;
    SOCKET stop;
};
constexpr int kStops = 4;
StopAccepting gStops[kStops] = {
    {INVALID_SOCKET, INVALID_SOCKET},
    {INVALID_SOCKET, INVALID_SOCKET},
    {INVALID_SOCKET, INVALID_SOCKET},
    {INVALID_SOCKET, INVALID_SOCKET},
};
}  // namespace

bool keepStopAccepting(SOCKET stop, SOCKET listening) {
    closeStopAccepting(listening);
    for (StopAccepting& entry : gStops) {
        if (entry.listening == INVALID_SOCKET) {
            entry.listening = listening;
            entry.stop = stop;
            return true;
        }
    }
    return false;
}

SOCKET stopAcceptingOf(SOCKET listening) {
    for (const StopAccepting& entry : gStops) {
        if (entry.listening == listening && listening != INVALID_SOCKET) {
            return entry.stop;
        }
    }
    return INVALID_SOCKET;
}

void closeStopAccepting(SOCKET listening) {
    for (StopAccepting& entry : gStops) {
        if (entry.listening == listening && listening != INVALID_SOCKET) {
            closesocket(entry.stop);
            entry = {INVALID_SOCKET, INVALID_SOCKET};
        }
    }
}

void closeEveryStopAccepting() {
    for (StopAccepting& entry : gStops) {
        if (entry.listening != INVALID_SOCKET) {
            closesocket(entry.stop);
            entry = {INVALID_SOCKET, INVALID_SOCKET};
        }
    }
}

WakeupHandle nativeCreateWakeup() {
    const SOCKET s = openWakeupSocket();
    if (s == INVALID_SOCKET) {
        return nullptr;
    }
    // INVALID_SOCKET is all ones, so a valid handle plus one is never null.
    return reinterpret_cast<WakeupHandle>(static_cast<uintptr_t>(s) + 1);
}

void nativeRaiseWakeup(WakeupHandle wakeup) {
    if (wakeup != nullptr) {
        // When the socket's queue is full the datagram is dropped: a raise is
        // pending already, which is all that matters.
        send(wakeupSocket(wakeup), "w", 1, 0);
    }
}

void nativeCloseWakeup(WakeupHandle wakeup) {
    if (wakeup != nullptr) {
        closesocket(wakeupSocket(wakeup));
    }
}
