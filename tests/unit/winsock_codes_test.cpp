// The reason given for a Winsock code the system has no text for, and the
// failures that name one connection.
#include "platform/winsock_codes.h"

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

// What an accept skips and tries again after: one incoming connection's own
// failures. A failure that names no connection must end accepting instead,
// or the acceptance thread would try again for ever without a descriptor.
TEST(ConnectionFailure, NamesOneConnectionsFailuresAndNotTheProgramsLimits) {
    struct Row {
        const char* name;
        int error;
        bool connections;
    };
    const Row rows[] = {
        {"ECONNABORTED", ECONNABORTED, true}, {"ECONNRESET", ECONNRESET, true},
        {"ECONNREFUSED", ECONNREFUSED, true}, {"ETIMEDOUT", ETIMEDOUT, true},
        {"EPROTO", EPROTO, true},             {"ENOPROTOOPT", ENOPROTOOPT, true},
        {"EOPNOTSUPP", EOPNOTSUPP, true},     {"ENETDOWN", ENETDOWN, true},
        {"EHOSTUNREACH", EHOSTUNREACH, true}, {"ENETUNREACH", ENETUNREACH, true},
#ifdef ENONET
        {"ENONET", ENONET, true},
#endif
#ifdef EHOSTDOWN
        {"EHOSTDOWN", EHOSTDOWN, true},
#endif
        {"EMFILE", EMFILE, false},            {"ENFILE", ENFILE, false},
        {"EACCES", EACCES, false},            {"EBADF", EBADF, false},
        {"EINVAL", EINVAL, false},            {"ENOMEM", ENOMEM, false},
        {"ENOBUFS", ENOBUFS, false},          {"EINTR", EINTR, false},
        {"EAGAIN", EAGAIN, false},            {"an errno the table lacks", 4000, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(isConnectionFailure(row.error), row.connections);
    }
}

}  // namespace
