// The table of socket error codes, Winsock's and POSIX's (see winsock_codes.h).
#include "platform/winsock_codes.h"

#include <cerrno>
#include <climits>
#include <cstdio>

#if defined(_WIN32)
#include <winsock2.h>
#endif

namespace {

// What a failure says, which decides what the programs do about it.
enum class Says {
    Connection,  // one connection has failed: that client is disconnected
    Broken,      // the program itself is broken: the server stops
    NothingYet,  // would block: nothing has arrived yet
    Nobody,      // names no connection (a port in use, no permission, too
                 // many files open): an accept that meets it fails; a
                 // receive, by the rule, costs that connection only
};

struct SocketCode {
    int winsock;  // 0: POSIX has it, Winsock does not
    const char* name;
    int posix;  // 0: Winsock has it, POSIX does not (or this is the Windows build)
    Says says;
};

constexpr Says kConnection = Says::Connection;
constexpr Says kBroken = Says::Broken;
constexpr Says kNobody = Says::Nobody;

#if defined(_WIN32)
// The Windows build looks codes up by Winsock's number only.
#define LUMBRANO_ERRNO(name) 0
#else
#define LUMBRANO_ERRNO(name) name
#endif
// Not in POSIX.1-2008, though Linux and the BSDs have both.
#if !defined(_WIN32) && defined(EHOSTDOWN)
constexpr int kHostDown = EHOSTDOWN;
#else
constexpr int kHostDown = 0;
#endif
#if !defined(_WIN32) && defined(ESHUTDOWN)
constexpr int kShutDown = ESHUTDOWN;
#else
constexpr int kShutDown = 0;
#endif

// Windows has a text for each Winsock code; Wine, for instance, has none,
// and a bare number tells a reader little. The connection's own failures
// include what a firewall's ICMP answer leaves when keepalive gives up on a
// peer behind it: port unreachable is a refusal, protocol unreachable
// ENOPROTOOPT, a failed source route EOPNOTSUPP, a parameter problem EPROTO.
constexpr SocketCode kCodes[] = {
    {8, "WSA_NOT_ENOUGH_MEMORY", LUMBRANO_ERRNO(ENOMEM), kBroken},
    {10004, "WSAEINTR", LUMBRANO_ERRNO(EINTR), kNobody},
    {10009, "WSAEBADF", LUMBRANO_ERRNO(EBADF), kBroken},
    {10013, "WSAEACCES", LUMBRANO_ERRNO(EACCES), kNobody},
    {10014, "WSAEFAULT", LUMBRANO_ERRNO(EFAULT), kBroken},
    {10022, "WSAEINVAL", LUMBRANO_ERRNO(EINVAL), kBroken},
    {10024, "WSAEMFILE", LUMBRANO_ERRNO(EMFILE), kNobody},
    {10035, "WSAEWOULDBLOCK", LUMBRANO_ERRNO(EWOULDBLOCK), Says::NothingYet},
    {10036, "WSAEINPROGRESS", LUMBRANO_ERRNO(EINPROGRESS), kNobody},
    {10037, "WSAEALREADY", LUMBRANO_ERRNO(EALREADY), kNobody},
    {10038, "WSAENOTSOCK", LUMBRANO_ERRNO(ENOTSOCK), kBroken},
    {10039, "WSAEDESTADDRREQ", LUMBRANO_ERRNO(EDESTADDRREQ), kNobody},
    {10040, "WSAEMSGSIZE", LUMBRANO_ERRNO(EMSGSIZE), kNobody},
    {10041, "WSAEPROTOTYPE", LUMBRANO_ERRNO(EPROTOTYPE), kNobody},
    {10042, "WSAENOPROTOOPT", LUMBRANO_ERRNO(ENOPROTOOPT), kConnection},
    {10043, "WSAEPROTONOSUPPORT", LUMBRANO_ERRNO(EPROTONOSUPPORT), kNobody},
    {10044, "WSAESOCKTNOSUPPORT", 0, kNobody},
    {10045, "WSAEOPNOTSUPP", LUMBRANO_ERRNO(EOPNOTSUPP), kConnection},
    {10046, "WSAEPFNOSUPPORT", 0, kNobody},
    {10047, "WSAEAFNOSUPPORT", LUMBRANO_ERRNO(EAFNOSUPPORT), kNobody},
    {10048, "WSAEADDRINUSE", LUMBRANO_ERRNO(EADDRINUSE), kNobody},
    {10049, "WSAEADDRNOTAVAIL", LUMBRANO_ERRNO(EADDRNOTAVAIL), kNobody},
    {10050, "WSAENETDOWN", LUMBRANO_ERRNO(ENETDOWN), kConnection},
    {10051, "WSAENETUNREACH", LUMBRANO_ERRNO(ENETUNREACH), kConnection},
    {10052, "WSAENETRESET", LUMBRANO_ERRNO(ENETRESET), kConnection},
    {10053, "WSAECONNABORTED", LUMBRANO_ERRNO(ECONNABORTED), kConnection},
    {10054, "WSAECONNRESET", LUMBRANO_ERRNO(ECONNRESET), kConnection},
    {10055, "WSAENOBUFS", LUMBRANO_ERRNO(ENOBUFS), kBroken},
    {10056, "WSAEISCONN", LUMBRANO_ERRNO(EISCONN), kNobody},
    {10057, "WSAENOTCONN", LUMBRANO_ERRNO(ENOTCONN), kConnection},
    {10058, "WSAESHUTDOWN", kShutDown, kConnection},
    {10059, "WSAETOOMANYREFS", 0, kNobody},
    {10060, "WSAETIMEDOUT", LUMBRANO_ERRNO(ETIMEDOUT), kConnection},
    {10061, "WSAECONNREFUSED", LUMBRANO_ERRNO(ECONNREFUSED), kConnection},
    {10062, "WSAELOOP", LUMBRANO_ERRNO(ELOOP), kNobody},
    {10063, "WSAENAMETOOLONG", LUMBRANO_ERRNO(ENAMETOOLONG), kNobody},
    {10064, "WSAEHOSTDOWN", kHostDown, kConnection},
    {10065, "WSAEHOSTUNREACH", LUMBRANO_ERRNO(EHOSTUNREACH), kConnection},
    {10067, "WSAEPROCLIM", 0, kNobody},
    {10091, "WSASYSNOTREADY", 0, kNobody},
    {10092, "WSAVERNOTSUPPORTED", 0, kNobody},
    {10093, "WSANOTINITIALISED", 0, kBroken},
    {10101, "WSAEDISCON", 0, kConnection},
    {11001, "WSAHOST_NOT_FOUND", 0, kNobody},
    {11002, "WSATRY_AGAIN", 0, kNobody},
    {11003, "WSANO_RECOVERY", 0, kNobody},
    {11004, "WSANO_DATA", 0, kNobody},
    // POSIX's alone. EAGAIN is EWOULDBLOCK's other name, the same number
    // on most systems. A send to a peer that has gone gives EPIPE.
    {0, nullptr, LUMBRANO_ERRNO(EAGAIN), Says::NothingYet},
    {0, nullptr, LUMBRANO_ERRNO(EPIPE), kConnection},
    {0, nullptr, LUMBRANO_ERRNO(EPROTO), kConnection},
#if !defined(_WIN32) && defined(ENONET)  // Linux's: the peer's machine left the network
    {0, nullptr, ENONET, kConnection},
#endif
};
#undef LUMBRANO_ERRNO

constexpr bool sameName(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

// Whether the table holds this code under this name; only the Windows
// build, which has the system's header to check against, calls it.
[[maybe_unused]] constexpr bool hasRow(int code, const char* name) {
    for (const SocketCode& entry : kCodes) {
        if (entry.winsock == code && entry.name != nullptr && sameName(entry.name, name)) {
            return true;
        }
    }
    return false;
}

#if defined(_WIN32)
// The Windows build checks every row against the system's own header, so a
// mistyped number cannot hide behind the plain numbers above.
#define LUMBRANO_WINSOCK_ROW(name) static_assert(hasRow(name, #name), #name " in the table")
LUMBRANO_WINSOCK_ROW(WSA_NOT_ENOUGH_MEMORY);
LUMBRANO_WINSOCK_ROW(WSAEINTR);
LUMBRANO_WINSOCK_ROW(WSAEBADF);
LUMBRANO_WINSOCK_ROW(WSAEACCES);
LUMBRANO_WINSOCK_ROW(WSAEFAULT);
LUMBRANO_WINSOCK_ROW(WSAEINVAL);
LUMBRANO_WINSOCK_ROW(WSAEMFILE);
LUMBRANO_WINSOCK_ROW(WSAEWOULDBLOCK);
LUMBRANO_WINSOCK_ROW(WSAEINPROGRESS);
LUMBRANO_WINSOCK_ROW(WSAEALREADY);
LUMBRANO_WINSOCK_ROW(WSAENOTSOCK);
LUMBRANO_WINSOCK_ROW(WSAEDESTADDRREQ);
LUMBRANO_WINSOCK_ROW(WSAEMSGSIZE);
LUMBRANO_WINSOCK_ROW(WSAEPROTOTYPE);
LUMBRANO_WINSOCK_ROW(WSAENOPROTOOPT);
LUMBRANO_WINSOCK_ROW(WSAEPROTONOSUPPORT);
LUMBRANO_WINSOCK_ROW(WSAESOCKTNOSUPPORT);
LUMBRANO_WINSOCK_ROW(WSAEOPNOTSUPP);
LUMBRANO_WINSOCK_ROW(WSAEPFNOSUPPORT);
LUMBRANO_WINSOCK_ROW(WSAEAFNOSUPPORT);
LUMBRANO_WINSOCK_ROW(WSAEADDRINUSE);
LUMBRANO_WINSOCK_ROW(WSAEADDRNOTAVAIL);
LUMBRANO_WINSOCK_ROW(WSAENETDOWN);
LUMBRANO_WINSOCK_ROW(WSAENETUNREACH);
LUMBRANO_WINSOCK_ROW(WSAENETRESET);
LUMBRANO_WINSOCK_ROW(WSAECONNABORTED);
LUMBRANO_WINSOCK_ROW(WSAECONNRESET);
LUMBRANO_WINSOCK_ROW(WSAENOBUFS);
LUMBRANO_WINSOCK_ROW(WSAEISCONN);
LUMBRANO_WINSOCK_ROW(WSAENOTCONN);
LUMBRANO_WINSOCK_ROW(WSAESHUTDOWN);
LUMBRANO_WINSOCK_ROW(WSAETOOMANYREFS);
LUMBRANO_WINSOCK_ROW(WSAETIMEDOUT);
LUMBRANO_WINSOCK_ROW(WSAECONNREFUSED);
LUMBRANO_WINSOCK_ROW(WSAELOOP);
LUMBRANO_WINSOCK_ROW(WSAENAMETOOLONG);
LUMBRANO_WINSOCK_ROW(WSAEHOSTDOWN);
LUMBRANO_WINSOCK_ROW(WSAEHOSTUNREACH);
LUMBRANO_WINSOCK_ROW(WSAEPROCLIM);
LUMBRANO_WINSOCK_ROW(WSASYSNOTREADY);
LUMBRANO_WINSOCK_ROW(WSAVERNOTSUPPORTED);
LUMBRANO_WINSOCK_ROW(WSANOTINITIALISED);
LUMBRANO_WINSOCK_ROW(WSAEDISCON);
LUMBRANO_WINSOCK_ROW(WSAHOST_NOT_FOUND);
LUMBRANO_WINSOCK_ROW(WSATRY_AGAIN);
LUMBRANO_WINSOCK_ROW(WSANO_RECOVERY);
LUMBRANO_WINSOCK_ROW(WSANO_DATA);
#undef LUMBRANO_WINSOCK_ROW
#endif

const SocketCode* findWinsock(int code) {
    for (const SocketCode& entry : kCodes) {
        if (entry.winsock != 0 && entry.winsock == code) {
            return &entry;
        }
    }
    return nullptr;
}

const SocketCode* findPosix(int error) {
    for (const SocketCode& entry : kCodes) {
        if (entry.posix != 0 && entry.posix == error) {
            return &entry;
        }
    }
    return nullptr;
}

// The one rule, turned towards the server going on: only a failure that
// says the program is broken stops it.
SocketError kindOf(const SocketCode* entry) {
    if (entry == nullptr) {
        return SocketError::ConnectionLost;
    }
    switch (entry->says) {
        case Says::Broken:
            return SocketError::Other;
        case Says::NothingYet:
            return SocketError::WouldBlock;
        case Says::Connection:
        case Says::Nobody:
            break;
    }
    return SocketError::ConnectionLost;
}

}  // namespace

SocketError winsockErrorKind(int code) {
    return kindOf(findWinsock(code));
}

SocketError posixErrorKind(int error) {
    return kindOf(findPosix(error));
}

bool isConnectionFailure(int error) {
    const SocketCode* entry = findPosix(error);
    return entry != nullptr && entry->says == Says::Connection;
}

const char* winsockErrorName(int code) {
    const SocketCode* entry = findWinsock(code);
    return entry != nullptr ? entry->name : nullptr;
}

void describeUntoldError(unsigned long code, char* buffer, size_t capacity) {
    if (capacity == 0) {
        return;
    }
    const char* name = code <= static_cast<unsigned long>(INT_MAX) ? winsockErrorName(static_cast<int>(code)) : nullptr;
    if (name != nullptr) {
        snprintf(buffer, capacity, "error %lu (%s)", code, name);
    } else {
        snprintf(buffer, capacity, "error %lu", code);
    }
}
