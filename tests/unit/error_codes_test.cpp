// What each platform's codes mean to the programs, and the reason given
// for a Winsock code the system has no text for.
#include "platform/posix/error_codes.h"
#include "platform/windows/error_codes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

TEST(UntoldError, NamesWinsockCodesBesideTheirNumberAndPrintsNumbersUnsigned) {
    struct Row {
        unsigned long code;
        size_t capacity;
        const char* expected;
    };
    const Row rows[] = {
        {10048, 64, "error 10048 (WSAEADDRINUSE)"},
        {10053, 64, "error 10053 (WSAECONNABORTED)"},
        {11001, 64, "error 11001 (WSAHOST_NOT_FOUND)"},
        // Not Winsock's: the number alone.
        {10066, 64, "error 10066"},
        {112, 64, "error 112"},
        // An HRESULT has its top bit set: never a negative number, and never
        // a table row after a cut to int.
        {0x80070005UL, 64, "error 2147942405"},
        {0xFFFFFFFFUL, 64, "error 4294967295"},
        // Cut to the buffer, ended.
        {10048, 12, "error 10048"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.code);
        char buffer[64];
        memset(buffer, 'x', sizeof buffer);
        describeUntoldError(row.code, buffer, row.capacity);
        EXPECT_EQ(std::string(buffer), row.expected);
    }
}

// The kinds the callers act on: try again, drop that one connection, stop
// the program, or the caller's own rule. An accept goes on after the first
// two only, so a failure that names no connection (too many open files)
// must not count as a lost one, or the acceptance thread would try again
// for ever without a descriptor; a receive stops the server on OwnFault
// only. A code a list lacks is Other: no caller stops for it.
TEST(ErrorKinds, EachPlatformSortsItsCodesIntoTheKindsTheCallersActOn) {
    struct Row {
        const char* name;
        int posix;    // 0: not POSIX's
        int winsock;  // 0: not Winsock's
        SocketError kind;
    };
    const Row rows[] = {
        {"would block", EWOULDBLOCK, 10035, SocketError::WouldBlock},
        {"EAGAIN", EAGAIN, 0, SocketError::WouldBlock},
        {"reset", ECONNRESET, 10054, SocketError::ConnectionLost},
        {"aborted", ECONNABORTED, 10053, SocketError::ConnectionLost},
        {"refused (ICMP port unreachable)", ECONNREFUSED, 10061, SocketError::ConnectionLost},
        {"timed out (a vanished peer)", ETIMEDOUT, 10060, SocketError::ConnectionLost},
        {"ICMP protocol unreachable", ENOPROTOOPT, 10042, SocketError::ConnectionLost},
        {"a failed source route", EOPNOTSUPP, 10045, SocketError::ConnectionLost},
        {"ICMP parameter problem", EPROTO, 0, SocketError::ConnectionLost},
        {"network down", ENETDOWN, 10050, SocketError::ConnectionLost},
        {"network unreachable", ENETUNREACH, 10051, SocketError::ConnectionLost},
        {"host unreachable", EHOSTUNREACH, 10065, SocketError::ConnectionLost},
        {"a send after the reset", EPIPE, 0, SocketError::ConnectionLost},
        {"a graceful shutdown under way", 0, 10101, SocketError::ConnectionLost},
#ifdef ENONET
        {"ENONET", ENONET, 0, SocketError::ConnectionLost},
#endif
#ifdef EHOSTDOWN
        {"host down", EHOSTDOWN, 10064, SocketError::ConnectionLost},
#endif
        {"a bad handle", EBADF, 10009, SocketError::OwnFault},
        {"not a socket", ENOTSOCK, 10038, SocketError::OwnFault},
        {"a bad argument", EINVAL, 10022, SocketError::OwnFault},
        {"no memory", ENOMEM, 8, SocketError::OwnFault},
        {"no buffers", ENOBUFS, 10055, SocketError::OwnFault},
        {"the library not started", 0, 10093, SocketError::OwnFault},
        {"too many open files", EMFILE, 10024, SocketError::Other},
        {"too many in the system", ENFILE, 0, SocketError::Other},
        {"the port in use", EADDRINUSE, 10048, SocketError::AddressInUse},
        {"no permission", EACCES, 10013, SocketError::Other},
        {"interrupted", EINTR, 10004, SocketError::Other},
        {"host not found", 0, 11001, SocketError::Other},
        {"a code the lists lack", 4000, 10066, SocketError::Other},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.posix != 0) {
            EXPECT_EQ(posixErrorKind(row.posix), row.kind) << "POSIX";
        }
        if (row.winsock != 0) {
            EXPECT_EQ(winsockErrorKind(row.winsock), row.kind) << "Winsock";
        }
    }
}

}  // namespace
