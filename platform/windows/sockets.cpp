// Winsock sockets, the functions of platform/platform.h that take them. The wake-up is in wakeup.cpp,
// the failures' kinds in error_codes.h.

#include <winsock2.h>
#include <mstcpip.h>

#include <cstring>

#include "platform/last_error.h"
#include "platform/windows/error_codes.h"
#include "platform/windows/errors.h"
#include "platform/windows/wakeup.h"

// FD_SETSIZE is set for every file by the build (CMakeLists.txt): one
// select() takes the 64 clients and the service loop's wake-up.
static_assert(FD_SETSIZE >= kSocketSetSize + 1, "fd_set too small for 64 clients and the wake-up");

// A SOCKET is pointer-sized (64 bits on x64), the portable SocketHandle 32
// bits. Socket handles are kernel handles, whose values 64-bit Windows keeps
// within 32 bits so that 32-bit processes can share them: keeping the low
// 32 bits and sign-extending them back loses nothing, and INVALID_SOCKET
// (all ones) comes back as kInvalidSocket and returns as INVALID_SOCKET.
static_assert(sizeof(SocketHandle) == 4, "a SocketHandle carries 32 bits of a SOCKET");
static_assert(sizeof(SOCKET) >= sizeof(SocketHandle), "a SOCKET is at least 32 bits wide");
static_assert(static_cast<SocketHandle>(INVALID_SOCKET) == kInvalidSocket,
              "INVALID_SOCKET becomes kInvalidSocket");
static_assert(static_cast<SOCKET>(static_cast<intptr_t>(kInvalidSocket)) == INVALID_SOCKET,
              "kInvalidSocket becomes INVALID_SOCKET again");

namespace {

// The two directions of the width assumption stated above.
SOCKET native(SocketHandle socket) {
    return static_cast<SOCKET>(static_cast<intptr_t>(socket));
}

SocketHandle portable(SOCKET s) {
    return static_cast<SocketHandle>(s);
}

sockaddr_in ipv4Address(uint32_t address, unsigned short port) {
    sockaddr_in result;
    memset(&result, 0, sizeof result);
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    result.sin_addr.s_addr = address;
    return result;
}

// A set of one socket, for select.
fd_set only(SOCKET s) {
    fd_set set;
    set.fd_count = 1;
    set.fd_array[0] = s;
    return set;
}

// A socket that never blocks, which no peer can see: the server's
// connections, so that a receive is one call that never waits, and the
// listening socket (see listenOn).
void makeNonBlocking(SOCKET s) {
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
}

// select, the readiness call of Winsock that every Windows has; its fd_set
// is a list of handles of any value, so the 64 clients and the wake-up fit.
// The real select() over the real fd_set (whose handles are wider than
// ours), with the wake-up socket behind the members when there is one and
// the given time-out (null: none). Rewrites the set to the readable members
// in their former order; a raised wake-up is emptied, so the raises it
// answered do not end the next wait.
int selectMembers(SocketSet* set, WakeupHandle wakeup, timeval* timeout) {
    fd_set readable;
    const u_int count = set->count < kSocketSetSize ? set->count : kSocketSetSize;
    readable.fd_count = count;
    for (u_int i = 0; i < count; ++i) {
        readable.fd_array[i] = native(set->handles[i]);
    }
    const SOCKET raised = wakeup != nullptr ? wakeupSocket(wakeup) : INVALID_SOCKET;
    if (wakeup != nullptr) {
        readable.fd_array[readable.fd_count++] = raised;
    }
    if (select(0, &readable, nullptr, nullptr, timeout) == SOCKET_ERROR) {
        return failWith(WSAGetLastError());
    }
    u_int kept = 0;
    for (u_int i = 0; i < readable.fd_count; ++i) {
        if (readable.fd_array[i] == raised) {
            drainWakeup(wakeup);
            continue;
        }
        set->handles[kept++] = portable(readable.fd_array[i]);
    }
    set->count = kept;
    return static_cast<int>(kept);
}

// SIO_TCP_INFO and the layout of its answer, version 0 (Windows 10 1703 on),
// by their documented numbers: older headers, MinGW's among them, lack them.
constexpr DWORD kSioTcpInfo = 0xD8000027;  // _WSAIORW(IOC_VENDOR, 39)
struct TcpInfoV0 {
    DWORD state;
    ULONG mss;
    ULONG64 connectionTimeMs;
    BOOLEAN timestampsEnabled;
    ULONG rttUs, minRttUs, bytesInFlight, cwnd, sndWnd, rcvWnd, rcvBuf;
    ULONG64 bytesOut, bytesIn;
    ULONG bytesReordered, bytesRetrans, fastRetrans, dupAcksIn, timeoutEpisodes;
    UCHAR synRetrans;
};

// The per-socket keepalive options of Windows 10 (1709) and later, in
// seconds, by their numbers: older headers, MinGW's among them, lack them.
constexpr int kTcpKeepIdle = 3;       // TCP_KEEPIDLE, also named TCP_KEEPALIVE
constexpr int kTcpKeepCount = 16;     // TCP_KEEPCNT
constexpr int kTcpKeepInterval = 17;  // TCP_KEEPINTVL

// Keepalive on an accepted connection, with timings short enough that a
// peer that vanished frees its place in minutes (Windows' own default
// waits two hours before the first probe). A system without the per-socket
// options takes the idle time and the interval through SIO_KEEPALIVE_VALS,
// in milliseconds, and keeps its own number of probes (10 since Vista, so
// about 160 s in all; Wine, which has no per-socket options, leaves
// Linux's 9). A failure here costs nothing that works today, so it is not
// reported.
void keepConnectionAlive(SOCKET s) {
    BOOL on = TRUE;
    setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
    const DWORD idle = kKeepaliveIdleSeconds;
    const DWORD interval = kKeepaliveIntervalSeconds;
    const DWORD probes = kKeepaliveProbes;
    if (setsockopt(s, IPPROTO_TCP, kTcpKeepIdle, reinterpret_cast<const char*>(&idle), sizeof idle) == 0) {
        setsockopt(s, IPPROTO_TCP, kTcpKeepInterval, reinterpret_cast<const char*>(&interval), sizeof interval);
        setsockopt(s, IPPROTO_TCP, kTcpKeepCount, reinterpret_cast<const char*>(&probes), sizeof probes);
        return;
    }
    tcp_keepalive values;
    values.onoff = 1;
    values.keepalivetime = idle * 1000;
    values.keepaliveinterval = interval * 1000;
    DWORD returned = 0;
    WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr, nullptr);
}

}  // namespace

int socketsStartup() {
    WSADATA data;
    const int result = WSAStartup(MAKEWORD(2, 2), &data);
    if (result != 0) {
        return failWith(result);  // WSAStartup gives its error as its result
    }
    return 0;
}

void socketsCleanup() {
    WSACleanup();
}

SocketHandle openStreamSocket() {
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    return s == INVALID_SOCKET ? failWith(WSAGetLastError()) : portable(s);
}

int bindAnyAddress(SocketHandle socket, unsigned short port) {
    // No SO_REUSEADDR here: on Windows it would let a second server take a
    // port that is in use. Exclusive, too: otherwise another program that
    // asks for SO_REUSEADDR may bind the port beside the server, and which
    // of the two then gets a new connection is undefined. The price: a port
    // bound exclusively may stay taken until the connections accepted on it
    // are no longer active, so a restart may fail with WSAEADDRINUSE (the
    // server then says to try again).
    BOOL on = TRUE;
    if (setsockopt(native(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                   sizeof on) == SOCKET_ERROR) {
        return failWith(WSAGetLastError());
    }
    sockaddr_in address = ipv4Address(htonl(INADDR_ANY), port);
    if (bind(native(socket), reinterpret_cast<sockaddr*>(&address), sizeof address) == SOCKET_ERROR) {
        return failWith(WSAGetLastError());
    }
    return 0;
}

// Winsock 2's SOMAXCONN is no number of connections but a request: the
// provider then picks the largest queue it allows (Winsock 1's header says
// 5, which would cut a burst short).
static_assert(SOMAXCONN == 0x7fffffff, "Winsock 2's SOMAXCONN, not Winsock 1's");

int listenOn(SocketHandle socket, int backlog) {
    if (backlog == kLargestListenBacklog) {
        backlog = SOMAXCONN;
    }
    if (listen(native(socket), backlog) == SOCKET_ERROR) {
        return failWith(WSAGetLastError());
    }
    // For acceptConnection: a connection that select saw may be gone
    // before accept takes it, and accept must not then wait for the next
    // one, deaf to the stop.
    makeNonBlocking(native(socket));
    return 0;
}

// Closing the socket under a thread blocked in accept() is what would wake
// it, but Winsock forbids closing a socket while another call on it is
// under way, and the freed handle value may come back at once as someone
// else's socket, on which that thread's next accept would then be made. So
// the thread waits in select for the socket and its stop together, and
// accepts only when a connection is there.
SocketHandle acceptConnection(SocketHandle listening, WakeupHandle stop, int timeoutMilliseconds) {
    fd_set readable;
    readable.fd_count = 2;
    readable.fd_array[0] = native(listening);
    readable.fd_array[1] = wakeupSocket(stop);
    timeval limit = {timeoutMilliseconds / 1000, (timeoutMilliseconds % 1000) * 1000};
    const int ready = select(0, &readable, nullptr, nullptr, timeoutMilliseconds < 0 ? nullptr : &limit);
    if (ready == SOCKET_ERROR) {
        return failWith(WSAGetLastError());
    }
    if (ready == 0) {
        return failWith(WSAEWOULDBLOCK);
    }
    for (u_int i = 0; i < readable.fd_count; ++i) {
        if (readable.fd_array[i] == wakeupSocket(stop)) {
            return failWith(WSAEINTR);  // stopped on purpose; the stop stays raised
        }
    }
    SOCKET s = accept(native(listening), nullptr, nullptr);
    if (s == INVALID_SOCKET) {
        return failWith(WSAGetLastError());  // that connection's own failure, or gone again
    }
    makeNonBlocking(s);
    keepConnectionAlive(s);
    return portable(s);
}

int resolveHost(const char* name, uint32_t* address) {
    hostent* host = gethostbyname(name);
    if (host == nullptr) {
        return failWith(WSAGetLastError());
    }
    if (host->h_addrtype != AF_INET || host->h_addr_list[0] == nullptr) {
        return failWith(WSANO_DATA);
    }
    memcpy(address, host->h_addr_list[0], sizeof *address);
    return 0;
}

int connectTo(SocketHandle socket, uint32_t address, unsigned short port) {
    sockaddr_in peer = ipv4Address(address, port);
    if (connect(native(socket), reinterpret_cast<sockaddr*>(&peer), sizeof peer) == SOCKET_ERROR) {
        return failWith(WSAGetLastError());
    }
    // A frame goes out as two sends, header then body. With Nagle's rule the
    // body would wait for the header's acknowledgement, which Windows holds
    // back for up to 200 ms: send each piece at once instead. The bytes on
    // the connection are the same. Without it the client still works.
    BOOL on = TRUE;
    setsockopt(native(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
    return 0;
}

int waitReadable(SocketSet* set, WakeupHandle wakeup, int timeoutMilliseconds) {
    timeval limit = {timeoutMilliseconds / 1000, timeoutMilliseconds % 1000 * 1000};
    return selectMembers(set, wakeup, timeoutMilliseconds >= 0 ? &limit : nullptr);
}

int receive(SocketHandle socket, void* buffer, int length) {
    // Accepted sockets do not block (makeNonBlocking): one call, and
    // WSAEWOULDBLOCK (SocketError::WouldBlock) when nothing has arrived.
    int got = recv(native(socket), static_cast<char*>(buffer), length, 0);
    return got == SOCKET_ERROR ? failWith(WSAGetLastError()) : got;
}

// Winsock has no way to hold bytes for what follows: with TCP_NODELAY each
// send leaves at once, whatever the caller says of what follows. The
// client's socket blocks, so a send waits for room as the system does,
// and only a reset or an error ends that wait.
int sendAll(SocketHandle socket, const void* buffer, int length, Sending) {
    const char* next = static_cast<const char*>(buffer);
    int left = length;
    do {
        const int sent = send(native(socket), next, left, 0);
        if (sent == SOCKET_ERROR) {
            return failWith(WSAGetLastError());
        }
        next += sent;
        left -= sent;
    } while (left > 0);
    return length;
}

int shutdownSending(SocketHandle socket) {
    // Winsock's own advice for a close that must not lose data: no more
    // sends, then wait for the peer's end before the close and the
    // clean-up, which may drop what is still queued.
    return shutdown(native(socket), SD_SEND) == SOCKET_ERROR ? failWith(WSAGetLastError()) : 1;
}

bool bytesAcknowledged(SocketHandle socket, uint64_t* count) {
    DWORD version = 0;
    TcpInfoV0 info;
    DWORD returned = 0;
    if (WSAIoctl(native(socket), kSioTcpInfo, &version, sizeof version, &info, sizeof info, &returned, nullptr,
                 nullptr) != 0) {
        return false;
    }
    *count = info.bytesOut - info.bytesRetrans - info.bytesInFlight;
    return true;
}

void closeSocket(SocketHandle socket) {
    closesocket(native(socket));
}

PeerState peerState(SocketHandle socket) {
    // The client's socket blocks: a peek is made only when select says
    // that something is there, a FIN or a reset (Winsock reports a reset
    // as WSAECONNRESET even when the FIN came first).
    const SOCKET s = native(socket);
    fd_set readable = only(s);
    timeval noWait = {0, 0};
    if (select(0, &readable, nullptr, nullptr, &noWait) != 1) {
        return PeerState::Present;
    }
    char byte;
    const int got = recv(s, &byte, 1, MSG_PEEK);
    if (got > 0) {
        return PeerState::Present;
    }
    if (got == SOCKET_ERROR) {
        const int error = WSAGetLastError();
        // Never connected is no departure: its sends fail by themselves.
        if (error != WSAENOTCONN && winsockErrorKind(error) == SocketError::ConnectionLost) {
            failWith(error);
            return PeerState::Gone;
        }
        return PeerState::Present;
    }
    return PeerState::DoneSending;
}

int bytesWaiting(SocketHandle socket) {
    u_long waiting = 0;
    if (ioctlsocket(native(socket), FIONREAD, &waiting) == SOCKET_ERROR) {
        return failWith(WSAGetLastError());
    }
    return waiting > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(waiting);
}
