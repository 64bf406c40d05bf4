// What each Winsock error code means to the programs, and its name. Plain
// numbers, not the Windows headers, so that the unit tests on any machine
// hold the same list the Windows build uses; that build checks each number
// against its header (errors.cpp).
#pragma once

#include <cstddef>
#include <cstdio>

#include "platform/platform.h"

// Each row: the code's name, its number, its kind. Among one connection's
// own failures is what a firewall's ICMP answer to keepalive's probes
// leaves: port unreachable is a refusal, protocol unreachable
// WSAENOPROTOOPT, a failed source route WSAEOPNOTSUPP.
#define LUMBRANO_WINSOCK_CODES(ROW)                     \
    ROW(WSA_NOT_ENOUGH_MEMORY, 8, OwnFault)             \
    ROW(WSAEINTR, 10004, Other)                         \
    ROW(WSAEBADF, 10009, OwnFault)                      \
    ROW(WSAEACCES, 10013, Other)                        \
    ROW(WSAEFAULT, 10014, OwnFault)                     \
    ROW(WSAEINVAL, 10022, OwnFault)                     \
    ROW(WSAEMFILE, 10024, Other)                        \
    ROW(WSAEWOULDBLOCK, 10035, WouldBlock)              \
    ROW(WSAEINPROGRESS, 10036, Other)                   \
    ROW(WSAEALREADY, 10037, Other)                      \
    ROW(WSAENOTSOCK, 10038, OwnFault)                   \
    ROW(WSAEDESTADDRREQ, 10039, Other)                  \
    ROW(WSAEMSGSIZE, 10040, Other)                      \
    ROW(WSAEPROTOTYPE, 10041, Other)                    \
    ROW(WSAENOPROTOOPT, 10042, ConnectionLost)          \
    ROW(WSAEPROTONOSUPPORT, 10043, Other)               \
    ROW(WSAESOCKTNOSUPPORT, 10044, Other)               \
    ROW(WSAEOPNOTSUPP, 10045, ConnectionLost)           \
    ROW(WSAEPFNOSUPPORT, 10046, Other)                  \
    ROW(WSAEAFNOSUPPORT, 10047, Other)                  \
    ROW(WSAEADDRINUSE, 10048, AddressInUse)             \
    ROW(WSAEADDRNOTAVAIL, 10049, Other)                 \
    ROW(WSAENETDOWN, 10050, ConnectionLost)             \
    ROW(WSAENETUNREACH, 10051, ConnectionLost)          \
    ROW(WSAENETRESET, 10052, ConnectionLost)            \
    ROW(WSAECONNABORTED, 10053, ConnectionLost)         \
    ROW(WSAECONNRESET, 10054, ConnectionLost)           \
    ROW(WSAENOBUFS, 10055, OwnFault)                    \
    ROW(WSAEISCONN, 10056, Other)                       \
    ROW(WSAENOTCONN, 10057, ConnectionLost)             \
    ROW(WSAESHUTDOWN, 10058, ConnectionLost)            \
    ROW(WSAETOOMANYREFS, 10059, Other)                  \
    ROW(WSAETIMEDOUT, 10060, ConnectionLost)            \
    ROW(WSAECONNREFUSED, 10061, ConnectionLost)         \
    ROW(WSAELOOP, 10062, Other)                         \
    ROW(WSAENAMETOOLONG, 10063, Other)                  \
    ROW(WSAEHOSTDOWN, 10064, ConnectionLost)            \
    ROW(WSAEHOSTUNREACH, 10065, ConnectionLost)         \
    ROW(WSAEPROCLIM, 10067, Other)                      \
    ROW(WSASYSNOTREADY, 10091, Other)                   \
    ROW(WSAVERNOTSUPPORTED, 10092, Other)               \
    ROW(WSANOTINITIALISED, 10093, OwnFault)             \
    ROW(WSAEDISCON, 10101, ConnectionLost)              \
    ROW(WSAHOST_NOT_FOUND, 11001, Other)                \
    ROW(WSATRY_AGAIN, 11002, Other)                     \
    ROW(WSANO_RECOVERY, 11003, Other)                   \
    ROW(WSANO_DATA, 11004, Other)

// The kind of a Winsock code; one the list lacks is Other.
inline SocketError winsockErrorKind(int code) {
    switch (code) {
#define LUMBRANO_KIND_CASE(name, number, kind) \
    case number:                               \
        return SocketError::kind;
        LUMBRANO_WINSOCK_CODES(LUMBRANO_KIND_CASE)
#undef LUMBRANO_KIND_CASE
        default:
            return SocketError::Other;
    }
}

// The code's name ("WSAEADDRINUSE"), or null for a code not in the list.
inline const char* winsockErrorName(int code) {
    switch (code) {
#define LUMBRANO_NAME_CASE(name, number, kind) \
    case number:                               \
        return #name;
        LUMBRANO_WINSOCK_CODES(LUMBRANO_NAME_CASE)
#undef LUMBRANO_NAME_CASE
        default:
            return nullptr;
    }
}

// The reason given for a code the system has no text for (Wine lacks many
// of Winsock's): "error 10048 (WSAEADDRINUSE)", or "error N" for a code
// not in the list. The number is printed unsigned, as Windows' codes are
// (HRESULTs such as 0x80070005 have the top bit set).
inline void describeUntoldError(unsigned long code, char* buffer, size_t capacity) {
    const char* name = code <= 0x7FFFFFFFul ? winsockErrorName(static_cast<int>(code)) : nullptr;
    if (name != nullptr) {
        snprintf(buffer, capacity, "error %lu (%s)", code, name);
    } else if (capacity > 0) {
        snprintf(buffer, capacity, "error %lu", code);
    }
}
