// The client's coalescing of sends: while more input is at hand it tells
// each send that more follows, and it flushes before it waits. A piped file
// then goes out in full segments, not one header and one body segment per
// line, and the server wakes once for many lines.
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "platform/native.h"
#include "platform/posix/compat.h"
#include "platform/posix/sockets.h"

int sendFlagsFor(Sending sending) {
    // Where the system cannot hold bytes (no MSG_MORE) each send leaves at
    // once, as it does on Windows.
    return sending == Sending::MoreFollows ? moreFollowsFlag() : 0;
}

void nativeFlushSends(SocketHandle socket) {
    // Setting TCP_NODELAY sends whatever is queued at once (tcp(7)), even
    // though it is on already. A failure is the connection's own: the next
    // send reports it.
    const int saved = errno;
    int on = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    errno = saved;
}
