// POSIX sockets and their failure kinds, behind the Platform table.
//
// Each call as a textbook prints it. Where Linux has a faster or simpler
// call than POSIX.1-2008, a named helper of compat.h picks it; the wake-up
// is in wakeup.cpp, the table of open sockets in socket_table.cpp and the
// client's held sends in held_sends.cpp.
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/native.h"
#include "platform/posix/compat.h"
#include "platform/posix/socket_table.h"
#include "platform/posix/sockets.h"
#include "platform/posix/wakeup.h"
#include "platform/winsock_codes.h"

namespace {

thread_local SocketError tLastError = SocketError::None;
// The system's own code beside the kind: an errno value, or a code of the
// resolver's (getaddrinfo's EAI_...) moved below every errno value by
// kResolverCodes. The resolver's codes are negative on some systems (glibc)
// and positive on others, and must not be read as errno values: EAI_AGAIN
// would say "No such process".
thread_local int tSystemError = 0;
constexpr int kResolverCodes = INT_MIN / 2;

// One connection's own failures, by name: its peer reset it, something
// outside aborted it (ss -K, a firewall), it was refused or timed out (an
// ICMP answer to keepalive's probes, a peer that vanished), its network or
// host became unreachable, it was shut down. One list for the whole layer,
// the shared table's: an accept skips such a connection, and a peek takes
// it for a peer that has gone.
bool isConnectionLost(int error) {
    return isConnectionFailure(error);
}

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
int pollMembers(SocketSet* set, const Wakeup* wakeup, int timeout, bool* woken) {
    *woken = false;
    const int wakeupFd = wakeup != nullptr ? wakeup->readFd : -1;
    pollfd polled[kSocketSetSize + 1];
    const uint32_t count = set->count < kSocketSetSize ? set->count : kSocketSetSize;
    for (uint32_t i = 0; i < count; ++i) {
        polled[i].fd = set->handles[i];
        polled[i].events = POLLIN;
        polled[i].revents = 0;
    }
    const nfds_t watched = wakeupFd >= 0 ? count + 1 : count;
    if (wakeupFd >= 0) {
        polled[count].fd = wakeupFd;
        polled[count].events = POLLIN;
        polled[count].revents = 0;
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
    for (uint32_t i = 0; i < count; ++i) {
        if (polled[i].revents & POLLNVAL) {
            return failWith(EBADF);  // as select() does for a handle that is no socket
        }
    }
    // Only a poll that succeeds takes the raises: a failed one answers none
    // of them, and the next wait must still see them.
    if (wakeupFd >= 0 && polled[count].revents != 0) {
        if (polled[count].revents & POLLNVAL) {
            return failWith(EBADF);
        }
        *woken = true;
        if (!takeRaises(wakeup)) {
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

int failWith(int error) {
    tSystemError = error;
    tLastError = posixErrorKind(error);
    return kSocketError;
}

int nativeSocketsStartup() {
    return 0;  // POSIX sockets need no library start-up
}

void nativeSocketsCleanup() {
    // Each program starts the library once, so its clean-up is the last one
    // and releases every socket still open, as on Windows, and the stops
    // of those that listened.
    closeEveryStopAccepting();
    closeTrackedSockets();
}

SocketHandle nativeOpenStreamSocket() {
    const int fd = openSocketCloseOnExec();
    if (fd < 0) {
        return failWith(errno);
    }
    quietOnPeerGone(fd);
    return trackSocket(fd);
}

int nativeBindAnyAddress(SocketHandle socket, unsigned short port) {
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

int nativeListenOn(SocketHandle socket, int backlog) {
    if (backlog == kLargestListenBacklog) {
        // A backlog above the system's largest is cut to that largest
        // (Linux's net.core.somaxconn, the BSDs' kern.ipc.somaxconn), as
        // POSIX lets every system do: asking for the most there can be gets
        // the longest queue the system allows at this moment. The header's
        // SOMAXCONN is only the usual default (4096 on Linux) and would cut
        // a limit the administrator has raised.
        backlog = INT_MAX;
    }
    if (listen(socket, backlog) != 0) {
        return failWith(errno);
    }
    return 0;
}

// shutdown() wakes a thread blocked in accept() on Linux only; on macOS and
// the BSDs that accept fails or goes on waiting. So the accepting thread
// waits in poll for the listening socket and its stop, a wake-up, together,
// which every POSIX system ends, and accepts only once a connection is
// there.
int nativePrepareStopAccepting(SocketHandle listening) {
    // The socket does not block: a connection that poll saw may be gone
    // before accept takes it, and accept must not then wait for the next
    // one, deaf to the stop.
    Wakeup* stop = openWakeup();
    if (stop == nullptr || !setNonBlocking(listening, true)) {
        const int error = errno;
        if (stop != nullptr) {
            closeWakeup(stop);
        }
        return failWith(error);
    }
    keepStopAccepting(stop, listening);
    return 0;
}

SocketHandle nativeAcceptConnection(SocketHandle listening) {
    // poll leaves out a negative descriptor: without a stop, the wait is
    // for a connection alone.
    const Wakeup* stop = stopAcceptingOf(listening);
    pollfd polled[2] = {{listening, POLLIN, 0}, {stop != nullptr ? stop->readFd : -1, POLLIN, 0}};
    for (;;) {
        if (poll(polled, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return failWith(errno);
        }
        if (polled[1].revents != 0) {
            // Stopped on purpose. The stop stays raised: a later call
            // returns at once too.
            return failWith(ECANCELED);
        }
        if (polled[0].revents & POLLNVAL) {
            return failWith(EBADF);
        }
        const int fd = acceptCloseOnExec(listening);
        if (fd >= 0) {
            keepConnectionAlive(fd);
            quietOnPeerGone(fd);
            return trackSocket(fd);
        }
        // Gone again before it was taken (EAGAIN), or, as accept(2) hands
        // over the errors of one incoming connection (reset or aborted
        // before it was taken, or the network under it failed), a failure
        // that Linux's manual asks callers to treat like EAGAIN.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && !isConnectionLost(errno)) {
            return failWith(errno);
        }
    }
}

void nativeStopAccepting(SocketHandle listening) {
    const Wakeup* stop = stopAcceptingOf(listening);
    if (stop != nullptr) {
        raiseWakeup(stop);
    } else {
        // A socket whose stop was never made ready: shutdown() at least
        // wakes a blocked accept() on Linux, and makes it fail.
        shutdown(listening, SHUT_RDWR);
    }
}

int nativeResolveHost(const char* name, uint32_t* address) {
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
        tSystemError = kResolverCodes + (result != 0 ? result : EAI_NONAME);
        tLastError = SocketError::Other;
        return kSocketError;
    }
    *address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
    return 0;
}

int nativeConnectTo(SocketHandle socket, uint32_t address, unsigned short port) {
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

int nativePollReadable(SocketSet* set) {
    bool woken;
    return pollMembers(set, nullptr, 0, &woken);
}

int nativeWaitReadable(SocketSet* set, WakeupHandle wakeup) {
    const Wakeup* polled = static_cast<const Wakeup*>(wakeup);
    // For speed, skippable on a first reading: the plain form is the second
    // call alone, one poll with no time limit.
    // Look without waiting first: a poll that may wait hooks itself onto
    // every member's wait queue even when some are ready, which a busy
    // server would pay for on every pass. Only a server about to rest pays
    // the second call. Finding nothing leaves the members in place and only
    // their count at zero.
    const uint32_t members = set->count;
    bool woken;
    const int ready = pollMembers(set, polled, 0, &woken);
    if (ready != 0 || woken) {
        return ready;
    }
    set->count = members;
    return pollMembers(set, polled, -1, &woken);
}

int nativeReceive(SocketHandle socket, void* buffer, int length) {
    for (;;) {
        const ssize_t got = receiveNow(socket, buffer, static_cast<size_t>(length), 0);
        if (got >= 0) {
            return static_cast<int>(got);
        }
        if (errno != EINTR) {
            return failWith(errno);
        }
    }
}

int nativeSendAll(SocketHandle socket, const void* buffer, int length, Sending sending) {
    const int flags = sendFlagsFor(sending);
    const char* next = static_cast<const char*>(buffer);
    int left = length;
    do {
        const ssize_t sent = sendQuietly(socket, next, static_cast<size_t>(left), flags);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            return failWith(errno);
        }
        next += sent;
        left -= static_cast<int>(sent);
    } while (left > 0);
    return length;
}

void nativeFinishSending(SocketHandle) {
    // Nothing to do: close() hands the kernel's queue on and the kernel
    // sends it to the end, held bytes too, and the clean-up only closes.
    // Waiting for the server's end here would only make every client's exit
    // slower.
}

void nativeCloseSocket(SocketHandle socket) {
    // Only a socket of ours that is still open: a handle closed already, or
    // released by the clean-up, may by now be another descriptor's number,
    // and closing a stale handle is harmless on Windows too. A listening
    // socket's stop goes with it.
    closeStopAccepting(socket);
    if (untrackSocket(socket)) {
        close(socket);
    }
}

SocketError nativeLastSocketError() {
    return tLastError;
}

void nativeNoteError(int systemError) {
    tSystemError = systemError;
}

NativeErrorState nativeSaveError() {
    return {tSystemError, tLastError, errno};
}

void nativeRestoreError(const NativeErrorState& saved) {
    tSystemError = saved.systemError;
    tLastError = saved.kind;
    errno = saved.errnoValue;
}

namespace {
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

namespace {
// One look, without waiting. The server never sends, so a peek finds
// nothing yet (the connection stands), the end of the stream (its FIN), or
// a reset.
PeerState lookAtPeer(int fd) {
    char byte;
    for (;;) {
        const ssize_t got = receiveNow(fd, &byte, 1, MSG_PEEK);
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
        if (errno != ENOTCONN && isConnectionLost(errno)) {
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
    pollfd polled = {fd, 0, 0};
    if (poll(&polled, 1, 0) == 1 && (polled.revents & (POLLHUP | POLLERR)) != 0) {
        int error = 0;
        socklen_t size = sizeof error;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
        failWith(error != 0 ? error : EPIPE);
        return PeerState::Gone;
    }
    return PeerState::DoneSending;
}

long long millisecondsNow() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
}  // namespace

PeerState nativePeerState(SocketHandle socket, int waitMilliseconds) {
    const PeerState seen = lookAtPeer(socket);
    if (seen != PeerState::DoneSending || waitMilliseconds <= 0) {
        return seen;
    }
    // What the peer answers is what it is sent: the caller has flushed
    // what it held (flushSends) before it asked to wait.
    const long long deadline = millisecondsNow() + waitMilliseconds;
    for (;;) {
        const PeerState now = lookAtPeer(socket);
        if (now != PeerState::DoneSending || peerHasTakenAll(socket)) {
            return now;
        }
        const long long left = deadline - millisecondsNow();
        if (left <= 0) {
            return PeerState::DoneSending;
        }
        // No event asked for: a reset still ends the wait (POLLERR,
        // POLLHUP), the end of the stream does not. The acknowledgement
        // wakes no poll, so it is looked for every millisecond.
        pollfd polled = {socket, 0, 0};
        poll(&polled, 1, 1);
    }
}

int nativeBytesWaiting(SocketHandle socket) {
    // FIONREAD is not among POSIX.1-2008's calls, but Linux, macOS and the
    // BSDs all answer it for a socket, and there is no POSIX form of it.
    int waiting = 0;
    if (ioctl(socket, FIONREAD, &waiting) != 0) {
        return failWith(errno);
    }
    return waiting;
}
