// Each Linux call and its POSIX.1-2008 form, chosen by the build's feature
// tests (cmake/posix-features.cmake). The rest of the layer calls only the
// helpers named in compat.h.
#include "platform/posix/compat.h"

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#if defined(LUMBRANO_HAVE_EVENTFD)
#include <sys/eventfd.h>
#endif

bool setCloseOnExec(int fd) {
    const int flags = fcntl(fd, F_GETFD);
    return flags >= 0 && fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

bool setNonBlocking(int fd, bool on) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) {
        return false;
    }
    const int wanted = on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
    return wanted == flags || fcntl(fd, F_SETFL, wanted) == 0;
}

namespace {
// The forms that set a flag after the call: a descriptor whose flag could
// not be set is closed, and the call fails with the flag's reason.
[[maybe_unused]] int closeOnFailure(int fd) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
}
}  // namespace

int openSocketCloseOnExec() {
#if defined(LUMBRANO_HAVE_SOCK_CLOEXEC)
    return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd >= 0 && !setCloseOnExec(fd)) {
        return closeOnFailure(fd);
    }
    return fd;
#endif
}

int acceptCloseOnExec(int listening) {
#if defined(LUMBRANO_HAVE_ACCEPT4) && defined(LUMBRANO_HAVE_SOCK_CLOEXEC)
    return accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
#else
    // BSD-derived systems hand a listening socket's O_NONBLOCK on to what
    // it accepts.
    const int fd = accept(listening, nullptr, nullptr);
    if (fd >= 0 && (!setCloseOnExec(fd) || !setNonBlocking(fd, false))) {
        return closeOnFailure(fd);
    }
    return fd;
#endif
}

void suppressSigpipe(int fd) {
#if defined(LUMBRANO_HAVE_SO_NOSIGPIPE)
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#else
    (void)fd;  // each send says so instead (sendWithoutSigpipe)
#endif
}

ssize_t sendWithoutSigpipe(int fd, const void* data, size_t length, int flags) {
#if defined(LUMBRANO_HAVE_MSG_NOSIGNAL)
    return send(fd, data, length, flags | MSG_NOSIGNAL);
#elif defined(LUMBRANO_HAVE_SO_NOSIGPIPE)
    return send(fd, data, length, flags);
#else
    // The signal keeps its default for standard output, whose reader going
    // away ends the program as it ends any Unix tool: SIGPIPE is blocked in
    // this thread for the send only. A SIGPIPE the send raised then waits,
    // pending, and is taken here before the old mask comes back; one that
    // was pending before is left alone.
    sigset_t pipeOnly;
    sigset_t previous;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
    sigset_t pending;
    sigpending(&pending);
    const bool pendingBefore = sigismember(&pending, SIGPIPE) == 1;
    const ssize_t sent = send(fd, data, length, flags);
    const int error = errno;
    if (sent < 0 && error == EPIPE && !pendingBefore) {
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) == 1) {
            int taken;
            sigwait(&pipeOnly, &taken);
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = error;
    return sent;
#endif
}

ssize_t receiveWithoutWaiting(int fd, void* buffer, size_t length, int flags) {
#if defined(LUMBRANO_HAVE_MSG_DONTWAIT)
    return recv(fd, buffer, length, flags | MSG_DONTWAIT);
#else
    // Each socket has one reader, so what poll found is still there for
    // recv: bytes, the end of the stream, or an error.
    pollfd polled = {fd, POLLIN, 0};
    const int ready = poll(&polled, 1, 0);
    if (ready <= 0) {
        if (ready == 0) {
            errno = EWOULDBLOCK;
        }
        return -1;
    }
    return recv(fd, buffer, length, flags);
#endif
}

int moreFollowsFlag() {
#if defined(LUMBRANO_HAVE_MSG_MORE)
    return MSG_MORE;
#else
    return 0;
#endif
}

void setKeepaliveTimings(int fd, int idleSeconds, int intervalSeconds, int probes) {
    // The options have other names or are missing on some systems;
    // keepalive with the system's own timings is still better than none.
#if defined(TCP_KEEPIDLE)
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleSeconds, sizeof idleSeconds);
#elif defined(TCP_KEEPALIVE)
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &idleSeconds, sizeof idleSeconds);  // macOS's name
#else
    (void)idleSeconds;
#endif
#if defined(TCP_KEEPINTVL)
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalSeconds, sizeof intervalSeconds);
#else
    (void)intervalSeconds;
#endif
#if defined(TCP_KEEPCNT)
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
#else
    (void)probes;
#endif
}

bool openWakeupDescriptors(int* readFd, int* writeFd) {
#if defined(LUMBRANO_HAVE_EVENTFD)
    // One descriptor whose counter every raise adds to and one read empties.
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    *readFd = fd;
    *writeFd = fd;
    return true;
#else
    // A self-pipe: a raise writes to one end, a wait reads the other.
    int ends[2];
    if (pipe(ends) != 0) {
        return false;
    }
    for (int end : ends) {
        if (!setCloseOnExec(end) || !setNonBlocking(end, true)) {
            const int error = errno;
            close(ends[0]);
            close(ends[1]);
            errno = error;
            return false;
        }
    }
    *readFd = ends[0];
    *writeFd = ends[1];
    return true;
#endif
}
