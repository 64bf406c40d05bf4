// The table of Winsock's error codes (see winsock_codes.h).
#include "platform/winsock_codes.h"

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
