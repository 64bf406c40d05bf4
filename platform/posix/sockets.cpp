// POSIX sockets, the wake-up and the failure kinds, behind the Platform table.
//
// Calls beyond POSIX.1-2008 are used where the build found them
// (LUMBRANO_HAVE_..., see cmake/posix-features.cmake); each has a
// POSIX.1-2008 form beside it, which macOS and the BSDs take.
#include <arpa/inet.h>
#include <atomic>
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
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <type_traits>
#include <unistd.h>
#if defined(LUMBRANO_HAVE_EVENTFD)
#include <sys/eventfd.h>
#endif
#if defined(LUMBRANO_HAVE_SIOCOUTQ)
#include <linux/sockios.h>
#include <sys/ioctl.h>
#endif

#include "platform/native.h"
#include "platform/posix/sockets.h"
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

// The connection this thread made, whose sends it holds until it waits for
// input (nativeReleaseHeldSends), and whether anything is held now. Where
// the system cannot hold bytes each send leaves at once.
thread_local int tHoldingSocket = -1;
thread_local bool tSendsHeld = false;

// One connection's own failures, by name: its peer reset it, something
// outside aborted it (ss -K, a firewall), it was refused or timed out (an
// ICMP answer to keepalive's probes, a peer that vanished), its network or
// host became unreachable, it was shut down. One list for the whole layer,
// the shared table's: an accept skips such a connection, and a peek takes
// it for a peer that has gone.
bool isConnectionLost(int error) {
    return isConnectionFailure(error);
}

int fail(int error) {
    tSystemError = error;
    tLastError = posixErrorKind(error);
    return kSocketError;
}

// Keepalive on an accepted connection, with timings short enough that a
// peer that vanished frees its place in minutes, not hours (Linux's own
// default waits two hours before the first probe). The options that set the
// timings have other names or are missing on some systems; keepalive with
// the system's timings is still better than none. A failure here costs
// nothing that works today, so it is not reported.
void keepConnectionAlive(int fd) {
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    int idle = kKeepaliveIdleSeconds;
    int interval = kKeepaliveIntervalSeconds;
    int probes = kKeepaliveProbes;
#if defined(TCP_KEEPIDLE)
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
#elif defined(TCP_KEEPALIVE)
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &idle, sizeof idle);  // macOS's name
#else
    (void)idle;
#endif
#if defined(TCP_KEEPINTVL)
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
#else
    (void)interval;
#endif
#if defined(TCP_KEEPCNT)
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
#else
    (void)probes;
#endif
}

// For fidelity to Windows, skippable on a first reading: plainly, each
// socket would just be closed where it is no longer needed.
// Every socket this layer has handed out and not closed yet, one bit per
// descriptor number, so that the clean-up can release them all as the
// Windows sockets library's clean-up does: a connection still registered
// when the server stops then ends with "Server Shutdown", not whenever the
// pause after it is over. The acceptance thread adds sockets while the main
// thread closes others: atomic words, so that neither waits for the other.
//
// A socket leaves the table before its descriptor is closed: once closed,
// the number can come back at once from another thread's accept, and that
// new socket's bit must not be cleared by the old one's close.
//
// The words are 64 bits wide only where the processor updates such a word
// atomically by itself; 32-bit processors without 64-bit atomic
// instructions (32-bit Arm before v6K, MIPS, PowerPC) would need libatomic
// for them, so there the words are 32 bits wide (which armel's libgcc
// updates through the kernel's helper, with no library to link).
using SocketWord = std::conditional_t<std::atomic<uint64_t>::is_always_lock_free, uint64_t, uint32_t>;
constexpr int kTrackedDescriptors = 65536;
constexpr int kBitsPerWord = static_cast<int>(sizeof(SocketWord) * 8);
std::atomic<SocketWord> gOpenSockets[kTrackedDescriptors / kBitsPerWord];

bool isTrackable(int fd) {
    return fd >= 0 && fd < kTrackedDescriptors;
}

SocketWord bitOf(int fd) {
    return SocketWord{1} << (fd % kBitsPerWord);
}

int lowestBit(SocketWord word) {
    if constexpr (sizeof(SocketWord) == sizeof(unsigned long long)) {
        return __builtin_ctzll(word);
    } else {
        return __builtin_ctz(word);
    }
}

int track(int fd) {
    if (isTrackable(fd)) {
        gOpenSockets[fd / kBitsPerWord].fetch_or(bitOf(fd), std::memory_order_acq_rel);
    }
    return fd;
}

// True when fd was a socket of ours still open, which the caller now owns
// and closes. Descriptors beyond the table (only a process holding tens of
// thousands of them would get one) cannot be told apart and count as ours.
bool untrack(int fd) {
    if (!isTrackable(fd)) {
        return fd >= 0;
    }
    const SocketWord before =
        gOpenSockets[fd / kBitsPerWord].fetch_and(static_cast<SocketWord>(~bitOf(fd)), std::memory_order_acq_rel);
    return (before & bitOf(fd)) != 0;
}

sockaddr_in ipv4Address(uint32_t address, unsigned short port) {
    sockaddr_in result;
    memset(&result, 0, sizeof result);
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    result.sin_addr.s_addr = address;
    return result;
}

// Closed on exec: no program started from this one inherits its sockets.
[[maybe_unused]] bool setCloseOnExec(int fd) {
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

// A send to a peer that has gone must give an error, not SIGPIPE; the
// signal keeps its default for standard output, whose reader going away
// ends the program as it ends any Unix tool. Where the socket itself can be
// told so, it is, once.
void quietOnPeerGone(int fd) {
#if defined(LUMBRANO_HAVE_SO_NOSIGPIPE)
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#else
    (void)fd;
#endif
}

ssize_t sendQuietly(int fd, const char* data, size_t length, int flags) {
#if defined(LUMBRANO_HAVE_MSG_NOSIGNAL)
    return send(fd, data, length, flags | MSG_NOSIGNAL);
#elif defined(LUMBRANO_HAVE_SO_NOSIGPIPE)
    return send(fd, data, length, flags);
#else
    // SIGPIPE blocked in this thread for the send only. A SIGPIPE the send
    // raised then waits, pending, and is taken here before the old mask
    // comes back; one that was pending before is left alone.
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

// Takes what has arrived, never waiting for more.
ssize_t receiveNow(int fd, void* buffer, size_t length, int flags) {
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

// A wake-up: a descriptor to poll that another thread makes readable.
// An eventfd is one descriptor whose counter every raise adds to and one
// read empties. Elsewhere it is a self-pipe with both ends non-blocking: a
// raise that finds the pipe full is dropped, since the bytes in it raise it
// already, and a wait reads it empty. Either way any number of raises
// between two waits costs the waiter one wake-up and never blocks the
// raising thread.
struct Wakeup {
    std::atomic<bool> inUse;
    int readFd;
    int writeFd;
};

// The service loop's wake-up and the acceptance thread's stop, and room to
// spare.
constexpr int kWakeups = 4;
Wakeup gWakeups[kWakeups];

// Null, with errno, when none could be made.
Wakeup* createWakeup() {
    Wakeup* wakeup = nullptr;
    for (Wakeup& slot : gWakeups) {
        bool expected = false;
        if (slot.inUse.compare_exchange_strong(expected, true)) {
            wakeup = &slot;
            break;
        }
    }
    if (wakeup == nullptr) {
        errno = EMFILE;
        return nullptr;
    }
#if defined(LUMBRANO_HAVE_EVENTFD)
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) {
        wakeup->inUse.store(false);
        return nullptr;
    }
    wakeup->readFd = fd;
    wakeup->writeFd = fd;
#else
    int ends[2];
    if (pipe(ends) != 0) {
        wakeup->inUse.store(false);
        return nullptr;
    }
    for (int end : ends) {
        if (!setCloseOnExec(end) || !setNonBlocking(end, true)) {
            const int error = errno;
            close(ends[0]);
            close(ends[1]);
            wakeup->inUse.store(false);
            errno = error;
            return nullptr;
        }
    }
    wakeup->readFd = ends[0];
    wakeup->writeFd = ends[1];
#endif
    return wakeup;
}

void raiseWakeup(const Wakeup* wakeup) {
#if defined(LUMBRANO_HAVE_EVENTFD)
    const uint64_t one = 1;
#else
    const char one = 1;
#endif
    while (write(wakeup->writeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// Takes every raise made so far; false, with errno, when reading failed.
bool takeRaises(const Wakeup* wakeup) {
#if defined(LUMBRANO_HAVE_EVENTFD)
    // One read takes the counter, however many raises it holds; a raise
    // taken already costs nothing, as the descriptor never blocks.
    uint64_t raised;
    return read(wakeup->readFd, &raised, sizeof raised) >= 0 || errno == EAGAIN;
#else
    char raised[64];
    for (;;) {
        const ssize_t got = read(wakeup->readFd, raised, sizeof raised);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        if (static_cast<size_t>(got) < sizeof raised) {
            return true;
        }
    }
#endif
}

void closeWakeup(Wakeup* wakeup) {
    close(wakeup->readFd);
    if (wakeup->writeFd != wakeup->readFd) {
        close(wakeup->writeFd);
    }
    wakeup->inUse.store(false);
}

// The listening socket nativePrepareStopAccepting readied, and the wake-up
// that stops the thread accepting on it. shutdown() wakes a thread blocked
// in accept() on Linux only; on macOS and the BSDs that accept fails or goes
// on waiting.
// So the thread waits in poll for the socket and the stop together, which
// every POSIX system ends, and accepts only once a connection is there.
// Set and cleared by the thread that listens and closes, before the
// accepting thread starts and after it has ended.
int gListeningSocket = -1;
Wakeup* gStopAccepting = nullptr;

void forgetListeningSocket() {
    if (gStopAccepting != nullptr) {
        closeWakeup(gStopAccepting);
        gStopAccepting = nullptr;
    }
    gListeningSocket = -1;
}

// One accepted connection, closed on exec and blocking as every socket of
// ours: the listening socket does not block, and BSD-derived systems hand
// that on to what it accepts. -1 with errno when there was none to take.
int acceptOne(int listening) {
#if defined(LUMBRANO_HAVE_ACCEPT4) && defined(LUMBRANO_HAVE_SOCK_CLOEXEC)
    return accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
#else
    const int fd = accept(listening, nullptr, nullptr);
    if (fd >= 0 && (!setCloseOnExec(fd) || !setNonBlocking(fd, false))) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
#endif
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
        return fail(errno);
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (polled[i].revents & POLLNVAL) {
            return fail(EBADF);  // as select() does for a handle that is no socket
        }
    }
    // Only a poll that succeeds takes the raises: a failed one answers none
    // of them, and the next wait must still see them.
    if (wakeupFd >= 0 && polled[count].revents != 0) {
        if (polled[count].revents & POLLNVAL) {
            return fail(EBADF);
        }
        *woken = true;
        if (!takeRaises(wakeup)) {
            return fail(errno);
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

int nativeSocketsStartup() {
    return 0;  // POSIX sockets need no library start-up
}

void nativeSocketsCleanup() {
    // Each program starts the library once, so its clean-up is the last one
    // and releases every socket still open, as on Windows.
    forgetListeningSocket();
    tHoldingSocket = -1;
    tSendsHeld = false;
    for (int word = 0; word < kTrackedDescriptors / kBitsPerWord; ++word) {
        SocketWord open = gOpenSockets[word].exchange(0, std::memory_order_acq_rel);
        while (open != 0) {
            const int bit = lowestBit(open);
            open &= open - 1;
            close(word * kBitsPerWord + bit);
        }
    }
}

SocketHandle nativeOpenStreamSocket() {
#if defined(LUMBRANO_HAVE_SOCK_CLOEXEC)
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd >= 0 && !setCloseOnExec(fd)) {
        const int error = errno;
        close(fd);
        return fail(error);
    }
#endif
    if (fd < 0) {
        return fail(errno);
    }
    quietOnPeerGone(fd);
    return track(fd);
}

int nativeBindAnyAddress(SocketHandle socket, unsigned short port) {
    // Without SO_REUSEADDR a server restarted right after being interrupted
    // with clients connected could not bind while old connections sit in
    // TIME_WAIT. Linux still refuses the port while anyone listens on it.
    int on = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = ipv4Address(htonl(INADDR_ANY), port);
    if (bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return fail(errno);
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
        return fail(errno);
    }
    return 0;
}

int nativePrepareStopAccepting(SocketHandle listening) {
    // Its acceptance thread waits in poll, with the stop beside it (see
    // gStopAccepting). The socket does not block: a connection that poll
    // saw may be gone before accept takes it, and accept must not then wait
    // for the next one, deaf to the stop.
    forgetListeningSocket();
    Wakeup* stop = createWakeup();
    if (stop == nullptr || !setNonBlocking(listening, true)) {
        const int error = errno;
        if (stop != nullptr) {
            closeWakeup(stop);
        }
        return fail(error);
    }
    gListeningSocket = listening;
    gStopAccepting = stop;
    return 0;
}

SocketHandle nativeAcceptConnection(SocketHandle listening) {
    const Wakeup* stop = listening == gListeningSocket ? gStopAccepting : nullptr;
    for (;;) {
        if (stop != nullptr) {
            pollfd polled[2] = {{listening, POLLIN, 0}, {stop->readFd, POLLIN, 0}};
            if (poll(polled, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return fail(errno);
            }
            if (polled[1].revents != 0) {
                // Stopped on purpose. The stop stays raised: a later call
                // returns at once too.
                return fail(ECANCELED);
            }
            if (polled[0].revents & POLLNVAL) {
                return fail(EBADF);
            }
        }
        const int fd = acceptOne(listening);
        if (fd >= 0) {
            keepConnectionAlive(fd);
            quietOnPeerGone(fd);
            return track(fd);
        }
        if (stop != nullptr && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;  // gone again before it was taken
        }
        // accept(2) hands over the errors of one incoming connection (reset
        // or aborted before it was taken, or the network under it failed);
        // Linux's manual asks callers to treat those like EAGAIN and accept
        // again.
        if (errno != EINTR && !isConnectionLost(errno)) {
            return fail(errno);
        }
    }
}

void nativeStopAccepting(SocketHandle listening) {
    if (listening == gListeningSocket && gStopAccepting != nullptr) {
        raiseWakeup(gStopAccepting);
    } else {
        // A socket made to listen elsewhere: shutdown() at least wakes a
        // blocked accept() on Linux, and makes it fail.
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
            return fail(errno);  // a system call failed: its errno says why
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
        return fail(errno);
    }
    // A frame goes out as two sends, header then body. With Nagle's rule the
    // body would wait for the header's acknowledgement, which a receiver
    // may hold back for up to 200 ms: send each piece at once instead. The
    // bytes on the connection are the same.
    int on = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
#if defined(LUMBRANO_HAVE_MSG_MORE)
    // But a client piping a file would then send two segments per line,
    // and the server wake for each: its sends are held while more input is
    // at hand, and released before it waits for more. For speed only: the
    // plain form, each send leaving at once, is what a build without
    // MSG_MORE does.
    tHoldingSocket = socket;
    tSendsHeld = false;
#endif
    return 0;
}

void nativeReleaseHeldSends() {
    if (!tSendsHeld) {
        return;
    }
    tSendsHeld = false;
    // Setting TCP_NODELAY sends whatever is queued at once (tcp(7)), even
    // though it is on already. A failure is the connection's own: the next
    // send reports it.
    const int saved = errno;
    int on = 1;
    setsockopt(tHoldingSocket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    errno = saved;
}

int nativePollReadable(SocketSet* set) {
    bool woken;
    return pollMembers(set, nullptr, 0, &woken);
}

int nativeReceive(SocketHandle socket, void* buffer, int length) {
    for (;;) {
        const ssize_t got = receiveNow(socket, buffer, static_cast<size_t>(length), 0);
        if (got >= 0) {
            return static_cast<int>(got);
        }
        if (errno != EINTR) {
            return fail(errno);
        }
    }
}

int nativeSendAll(SocketHandle socket, const void* buffer, int length) {
#if defined(LUMBRANO_HAVE_MSG_MORE)
    const int flags = socket == tHoldingSocket ? MSG_MORE : 0;
    tSendsHeld = tSendsHeld || flags != 0;
#else
    const int flags = 0;
#endif
    const char* next = static_cast<const char*>(buffer);
    int left = length;
    do {
        const ssize_t sent = sendQuietly(socket, next, static_cast<size_t>(left), flags);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(errno);
        }
        next += sent;
        left -= static_cast<int>(sent);
    } while (left > 0);
    return length;
}

void nativeFinishSending(SocketHandle) {
    // Nothing to do: close() hands the kernel's queue on and the kernel
    // sends it to the end, and the clean-up only closes. Waiting for the
    // server's end here would only make every client's exit slower.
}

void nativeCloseSocket(SocketHandle socket) {
    // Only a socket of ours that is still open: a handle closed already, or
    // released by the clean-up, may by now be another descriptor's number,
    // and closing a stale handle is harmless on Windows too.
    if (socket == gListeningSocket) {
        forgetListeningSocket();
    }
    if (socket == tHoldingSocket) {
        // The close sends what is held, then ends the connection.
        tHoldingSocket = -1;
        tSendsHeld = false;
    }
    if (untrack(socket)) {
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
            fail(errno);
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
        fail(error != 0 ? error : EPIPE);
        return PeerState::Gone;
    }
    return PeerState::DoneSending;
}

// Whether the peer has acknowledged everything sent to it: a peer that has
// closed never does, it answers with a reset.
bool peerHasTakenAll(int fd) {
#if defined(LUMBRANO_HAVE_SIOCOUTQ)
    int unacknowledged = 0;
    return ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
#else
    (void)fd;
    return false;
#endif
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
    // What the peer answers is what it is sent: held sends leave first.
    if (socket == tHoldingSocket) {
        nativeReleaseHeldSends();
    }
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

WakeupHandle nativeCreateWakeup() {
    Wakeup* wakeup = createWakeup();
    if (wakeup == nullptr) {
        fail(errno);
    }
    return wakeup;
}

void nativeRaiseWakeup(WakeupHandle wakeup) {
    if (wakeup != nullptr) {
        raiseWakeup(static_cast<const Wakeup*>(wakeup));
    }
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

void nativeCloseWakeup(WakeupHandle wakeup) {
    if (wakeup != nullptr) {
        closeWakeup(static_cast<Wakeup*>(wakeup));
    }
}

int nativeBytesWaiting(SocketHandle socket) {
    // FIONREAD is not among POSIX.1-2008's calls, but Linux, macOS and the
    // BSDs all answer it for a socket, and there is no POSIX form of it.
    int waiting = 0;
    if (ioctl(socket, FIONREAD, &waiting) != 0) {
        return fail(errno);
    }
    return waiting;
}
