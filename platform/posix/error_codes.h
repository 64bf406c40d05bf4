// What each errno value means to the programs (see SocketError): one list,
// in a header so that the unit tests' fake sorts its codes the same way.
#pragma once

#include <cerrno>

#include "platform/platform.h"

inline SocketError posixErrorKind(int error) {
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
        case EADDRINUSE:
            return SocketError::AddressInUse;
        default:
            return SocketError::Other;
    }
}
