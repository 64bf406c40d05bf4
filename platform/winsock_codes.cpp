// The table of Winsock's error codes (see winsock_codes.h).
#include "platform/winsock_codes.h"

#include <climits>
#include <cstdio>

#if defined(_WIN32)
#include <winsock2.h>
#endif

namespace {

struct WinsockCode {
    int code;
    const char* name;
    SocketError kind;
};

constexpr SocketError kLost = SocketError::ConnectionLost;
constexpr SocketError kOther = SocketError::Other;

// Windows has a text for each of these; Wine, for instance, has none, and a
// bare number tells a reader little. The connection's own failures are the
// ones a receive or send can meet on one connection while the others go on.
constexpr WinsockCode kCodes[] = {
    {10004, "WSAEINTR", kOther},
    {10009, "WSAEBADF", kOther},
    {10013, "WSAEACCES", kOther},
    {10014, "WSAEFAULT", kOther},
    {10022, "WSAEINVAL", kOther},
    {10024, "WSAEMFILE", kOther},
    {10035, "WSAEWOULDBLOCK", SocketError::WouldBlock},
    {10036, "WSAEINPROGRESS", kOther},
    {10037, "WSAEALREADY", kOther},
    {10038, "WSAENOTSOCK", kOther},
    {10039, "WSAEDESTADDRREQ", kOther},
    {10040, "WSAEMSGSIZE", kOther},
    {10041, "WSAEPROTOTYPE", kOther},
    {10042, "WSAENOPROTOOPT", kOther},
    {10043, "WSAEPROTONOSUPPORT", kOther},
    {10044, "WSAESOCKTNOSUPPORT", kOther},
    {10045, "WSAEOPNOTSUPP", kOther},
    {10046, "WSAEPFNOSUPPORT", kOther},
    {10047, "WSAEAFNOSUPPORT", kOther},
    {10048, "WSAEADDRINUSE", kOther},
    {10049, "WSAEADDRNOTAVAIL", kOther},
    {10050, "WSAENETDOWN", kLost},
    {10051, "WSAENETUNREACH", kLost},
    {10052, "WSAENETRESET", kLost},
    {10053, "WSAECONNABORTED", kLost},
    {10054, "WSAECONNRESET", kLost},
    {10055, "WSAENOBUFS", kOther},
    {10056, "WSAEISCONN", kOther},
    {10057, "WSAENOTCONN", kLost},
    {10058, "WSAESHUTDOWN", kLost},
    {10059, "WSAETOOMANYREFS", kOther},
    {10060, "WSAETIMEDOUT", kLost},
    {10061, "WSAECONNREFUSED", kOther},
    {10062, "WSAELOOP", kOther},
    {10063, "WSAENAMETOOLONG", kOther},
    {10064, "WSAEHOSTDOWN", kLost},
    {10065, "WSAEHOSTUNREACH", kLost},
    {10067, "WSAEPROCLIM", kOther},
    {10091, "WSASYSNOTREADY", kOther},
    {10092, "WSAVERNOTSUPPORTED", kOther},
    {10093, "WSANOTINITIALISED", kOther},
    {10101, "WSAEDISCON", kLost},
    {11001, "WSAHOST_NOT_FOUND", kOther},
    {11002, "WSATRY_AGAIN", kOther},
    {11003, "WSANO_RECOVERY", kOther},
    {11004, "WSANO_DATA", kOther},
};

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
    for (const WinsockCode& entry : kCodes) {
        if (entry.code == code && sameName(entry.name, name)) {
            return true;
        }
    }
    return false;
}

#if defined(_WIN32)
// The Windows build checks every row against the system's own header, so a
// mistyped number cannot hide behind the plain numbers above.
#define LUMBRANO_WINSOCK_ROW(name) static_assert(hasRow(name, #name), #name " in the table")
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

const WinsockCode* find(int code) {
    for (const WinsockCode& entry : kCodes) {
        if (entry.code == code) {
            return &entry;
        }
    }
    return nullptr;
}

}  // namespace

SocketError winsockErrorKind(int code) {
    const WinsockCode* entry = find(code);
    return entry != nullptr ? entry->kind : SocketError::Other;
}

const char* winsockErrorName(int code) {
    const WinsockCode* entry = find(code);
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
