// What each errno value means to the programs, and the calling thread's
// last failure with the system's text for it.
#include "platform/posix/errors.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>

#include "platform/native.h"

SocketError posixErrorKind(int error) {
    switch (error) {
        case EWOULDBLOCK:
#if EAGAIN != EWOULDBLOCK
        case EAGAIN:
#endif
            return SocketError::WouldBlock;
        // One connection's own failures. Among them what a firewall's ICMP
        // answer to keepalive's probes leaves: port unreachable is a
        // refusal, protocol unreachable ENOPROTOOPT, a failed source route
        // EOPNOTSUPP, a parameter problem EPROTO.
        case ECONNRESET:
        case ECONNABORTED:
        case ECONNREFUSED:
        case ETIMEDOUT:
        case EPIPE:
        case ENOTCONN:
        case ENETDOWN:
        case ENETUNREACH:
        case ENETRESET:
        case EHOSTUNREACH:
        case EPROTO:
        case ENOPROTOOPT:
        case EOPNOTSUPP:
#if defined(EHOSTDOWN)  // not in POSIX.1-2008, though Linux and the BSDs have it
        case EHOSTDOWN:
#endif
#if defined(ESHUTDOWN)
        case ESHUTDOWN:
#endif
#if defined(ENONET)  // Linux's: the peer's machine left the network
        case ENONET:
#endif
            return SocketError::ConnectionLost;
        case EBADF:
        case ENOTSOCK:
        case EFAULT:
        case EINVAL:
        case ENOMEM:
        case ENOBUFS:
            return SocketError::OwnFault;
        default:
            return SocketError::Other;
    }
}

namespace {
thread_local SocketError tLastError = SocketError::None;
// The system's own code beside the kind: an errno value, or a resolver's
// code moved by kResolverCodes.
thread_local int tSystemError = 0;

// strerror() may share one buffer among threads, and both server threads
// describe failures. strerror_r comes in two forms, told apart by what it
// returns: the standard one fills the buffer, GNU's may return a constant.
[[maybe_unused]] const char* errorText(int result, const char* buffer) {
    return result == 0 ? buffer : "unknown error";
}
[[maybe_unused]] const char* errorText(const char* result, const char*) {
    return result;
}
}  // namespace

int failWith(int error) {
    tSystemError = error;
    tLastError = posixErrorKind(error);
    return kSocketError;
}

void noteError(int systemError) {
    tSystemError = systemError;
}

SocketError nativeLastSocketError() {
    return tLastError;
}

SavedError saveError() {
    return {tSystemError, tLastError, errno};
}

void restoreError(const SavedError& saved) {
    tSystemError = saved.systemError;
    tLastError = saved.kind;
    errno = saved.threadError;
}

void nativeDescribeLastError(char* buffer, size_t capacity) {
    if (capacity == 0) {
        return;
    }
    if (tSystemError < 0) {
        // The resolver's own text; getaddrinfo's texts are constants, safe
        // from any thread.
        snprintf(buffer, capacity, "%s", gai_strerror(tSystemError - kResolverCodes));
        return;
    }
    char text[128];
    text[0] = '\0';
    snprintf(buffer, capacity, "%s", errorText(strerror_r(tSystemError, text, sizeof text), text));
}
