// POSIX sockets, the functions of platform/platform.h that take them.
//
// Each call as a textbook prints it. Where Linux has a faster or simpler
// call than POSIX.1-2008, a named helper of compat.h picks it; the wake-up
// is in wakeup.cpp, the failures' kinds in errors.cpp.
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/last_error.h"
#include "platform/posix/compat.h"
#include "platform/posix/error_codes.h"
#include "platform/posix/errors.h"
#include "platform/posix/wakeup.h"

namespace {

// Keepalive on an accepted connection, with timings short enough that a
// peer that vanished frees its place in minutes, not hours (Linux's own
// default waits two hours before the first probe). A failure here costs
// nothing that works today, so it is not reported.
void keepConnectionAlive(int fd) {
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setKeepaliveTimings(fd, kKeepaliveIdleSeconds, kKeepaliveIntervalSeconds, kKeepaliveProbes);
}

sockaddr_in ipv4Address(uint32_t address, unsigned short port) {
    sockaddr_in result;
    memset(&result, 0, sizeof result);
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    result.sin_addr.s_addr = address;
    return result;
}

// poll, not select: a POSIX fd_set is a bitmap indexed by descriptor number
// and cannot hold a descriptor above 1023, however few are watched.
// Polls the set's members, and the wake-up when there is one, for at most
// `timeout` milliseconds (-1: no limit). Rewrites the set to hold only the
// readable members, in their former order, and takes a raised wake-up's
// raises with it (*woken), so that the raises it answered do not end the
// next wait.
int pollMembers(SocketSet* set, WakeupHandle wakeup, int timeout, bool* woken) {
    *woken = false;
    pollfd polled[kSocketSetSize + 1];
    const uint32_t count = set->count < kSocketSetSize ? set->count : kSocketSetSize;
    for (uint32_t i = 0; i < count; ++i) {
        polled[i] = {set->handles[i], POLLIN, 0};
    }
    const nfds_t watched = wakeup != nullptr ? count + 1 : count;
    if (wakeup != nullptr) {
        polled[count] = {wakeupDescriptor(wakeup), POLLIN, 0};
    }
    int ready;
    do {
        // A signal that interrupts the wait has nothing to do with the
        // sockets: wait again rather than report a failed poll.
        ready = poll(polled, watched, timeout);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
        return failWith(errno);
    }
    for (nfds_t i = 0; i < watched; ++i) {
        if (polled[i].revents & POLLNVAL) {
            return failWith(EBADF);  // as select() does for a handle that is no socket
        }
    }
    // Only a poll that succeeds takes the raises: a failed one answers none
    // of them, and the next wait must still see them.
    if (wakeup != nullptr && polled[count].revents != 0) {
        *woken = true;
        if (!drainWakeup(wakeup)) {
            return failWith(errno);
        }
    }
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // A closed or reset connection shows as readable: its receive says so.
        if (polled[i].revents != 0) {
            set->handles[kept++] = set->handles[i];
        }
    }
    set->count = kept;
    return static_cast<int>(kept);
}
}  // namespace

int socketsStartup() {
    return 0;  // POSIX sockets need no library start-up
}

void socketsCleanup() {
    // Nothing to release: each program has closed its own sockets, and the
    // end of the process closes whatever is left.
}

SocketHandle openStreamSocket() {
    const int fd = openSocketCloseOnExec();
    if (fd < 0) {
        return failWith(errno);
    }
    suppressSigpipe(fd);
    return fd;
}

int bindAnyAddress(SocketHandle socket, unsigned short port) {
    // Without SO_REUSEADDR a server restarted right after being interrupted
    // with clients connected could not bind while old connections sit in
    // TIME_WAIT. Linux still refuses the port while anyone listens on it.
    int on = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = ipv4Address(htonl(INADDR_ANY), port);
    if (bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return failWith(errno);
    }
    return 0;
}

int listenOn(SocketHandle socket, int backlog) {
    if (backlog == kLargestListenBacklog) {
        // A backlog above the system's largest is cut to that largest
        // (Linux's net.core.somaxconn, the BSDs' kern.ipc.somaxconn), as
        // POSIX lets every system do: asking for the most there can be gets
        // the longest queue the system allows at this moment. The header's
        // SOMAXCONN is only the usual default (4096 on Linux) and would cut
        // a limit the administrator has raised.
        backlog = INT_MAX;
    }
    // Non-blocking, for acceptConnection: a connection that poll saw may be
    // gone before accept takes it, and accept must not then wait for the
    // next one, deaf to the stop.
    if (!setNonBlocking(socket, true) || listen(socket, backlog) != 0) {
        return failWith(errno);
    }
    return 0;
}

// shutdown() wakes a thread blocked in accept() on Linux only; on macOS and
// the BSDs that accept fails or goes on waiting. So the accepting thread
// waits in poll for the listening socket and its stop together, which every
// POSIX system ends, and accepts only once a connection is there.
SocketHandle acceptConnection(SocketHandle listening, WakeupHandle stop, int timeoutMilliseconds) {
    pollfd polled[2] = {{listening, POLLIN, 0}, {wakeupDescriptor(stop), POLLIN, 0}};
    int ready;
    do {
        ready = poll(polled, 2, timeoutMilliseconds);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
        return failWith(errno);
    }
    if (ready == 0) {
        return failWith(EAGAIN);
    }
    if (polled[1].revents != 0) {
        // Stopped on purpose; the stop stays raised.
        return failWith(ECANCELED);
    }
    if (polled[0].revents & POLLNVAL) {
        return failWith(EBADF);
    }
    int fd;
    do {
        fd = acceptCloseOnExec(listening);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // Gone again before it was taken (EAGAIN), or one of the errors of
        // that one connection that accept(2) hands over.
        return failWith(errno);
    }
    keepConnectionAlive(fd);
    suppressSigpipe(fd);
    return fd;
}

int resolveHost(const char* name, uint32_t* address) {
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int result = getaddrinfo(name, nullptr, &hints, &found);
    if (result != 0 || found == nullptr) {
        if (result == EAI_SYSTEM) {
            return failWith(errno);  // a system call failed: its errno says why
        }
        return failWith(kResolverCodes + (result != 0 ? result : EAI_NONAME));
    }
    *address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
    return 0;
}

int connectTo(SocketHandle socket, uint32_t address, unsigned short port) {
    sockaddr_in peer = ipv4Address(address, port);
    if (connect(socket, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
        return failWith(errno);
    }
    // A frame goes out as two sends, header then body. With Nagle's rule the
    // body would wait for the header's acknowledgement, which a receiver
    // may hold back for up to 200 ms: send each piece at once instead. The
    // bytes on the connection are the same.
    int on = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return 0;
}

int waitReadable(SocketSet* set, WakeupHandle wakeup, int timeoutMilliseconds) {
    bool woken;
    if (timeoutMilliseconds >= 0) {
        // A signal that ends the wait early starts it again in full: a
        // limit here is an upper bound.
        return pollMembers(set, wakeup, timeoutMilliseconds, &woken);
    }
    // For speed, skippable on a first reading: the plain form is the second
    // call alone, one poll with no time limit.
    // Look without waiting first: a poll that may wait hooks itself onto
    // every member's wait queue even when some are ready, which a busy
    // server would pay for on every pass. Only a server about to rest pays
    // the second call. Finding nothing leaves the members in place and only
    // their count at zero.
    const uint32_t members = set->count;
    const int ready = pollMembers(set, wakeup, 0, &woken);
    if (ready != 0 || woken) {
        return ready;
    }
    set->count = members;
    return pollMembers(set, wakeup, -1, &woken);
}

int receive(SocketHandle socket, void* buffer, int length) {
    for (;;) {
        const ssize_t got = receiveWithoutWaiting(socket, buffer, static_cast<size_t>(length), 0);
        if (got >= 0) {
            return static_cast<int>(got);
        }
        if (errno != EINTR) {
            return failWith(errno);
        }
    }
}

int sendAll(SocketHandle socket, const void* buffer, int length, Sending sending) {
    const int flags = sending == Sending::MoreFollows ? moreFollowsFlag() : 0;
    const char* next = static_cast<const char*>(buffer);
    int left = length;
    do {
        const ssize_t sent = sendWithoutSigpipe(socket, next, static_cast<size_t>(left), flags);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            return failWith(errno);
        }
        next += sent;
        left -= static_cast<int>(sent);
    } while (left > 0);
    if (length == 0 && sending == Sending::Now) {
        // A send of no bytes pushes nothing on Linux; setting TCP_NODELAY
        // sends whatever is held at once (tcp(7)), though it is on already.
        // A failure is the connection's own: the next send reports it.
        int on = 1;
        setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    return length;
}

int shutdownSending(SocketHandle socket) {
    // What is still queued is not at risk: close() hands the kernel's
    // queue on and the kernel sends it to the end.
    return shutdown(socket, SHUT_WR) == 0 ? 0 : failWith(errno);
}

bool bytesAcknowledged(SocketHandle, uint64_t*) {
    // Never needed here, since nothing queued is lost at the close.
    return false;
}

void closeSocket(SocketHandle socket) {
    close(socket);
}

PeerState peerState(SocketHandle socket) {
    char byte;
    for (;;) {
        const ssize_t got = receiveWithoutWaiting(socket, &byte, 1, MSG_PEEK);
        if (got > 0) {
            return PeerState::Present;
        }
        if (got == 0) {
            break;
        }
        if (errno == EINTR) {
            continue;
        }
        // Never connected is no departure: its sends fail by themselves.
        if (errno != ENOTCONN && posixErrorKind(errno) == SocketError::ConnectionLost) {
            failWith(errno);
            return PeerState::Gone;
        }
        return PeerState::Present;
    }
    // Once the FIN has come, a peek gives the end of the stream even after
    // a reset (Linux gives the FIN first). The reset has then ended the
    // connection both ways, which poll tells as a hang-up, and left its
    // error on the socket (EPIPE: it came after the FIN), unless a send
    // has reported it already.
    pollfd polled = {socket, 0, 0};
    if (poll(&polled, 1, 0) == 1 && (polled.revents & (POLLHUP | POLLERR)) != 0) {
        int error = 0;
        socklen_t size = sizeof error;
        getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size);
        failWith(error != 0 ? error : EPIPE);
        return PeerState::Gone;
    }
    return PeerState::DoneSending;
}

int bytesWaiting(SocketHandle socket) {
    // FIONREAD is not among POSIX.1-2008's calls, but Linux, macOS and the
    // BSDs all answer it for a socket, and there is no POSIX form of it.
    int waiting = 0;
    if (ioctl(socket, FIONREAD, &waiting) != 0) {
        return failWith(errno);
    }
    return waiting;
}
