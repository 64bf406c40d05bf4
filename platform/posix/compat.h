// The calls beyond POSIX.1-2008 that Linux offers, each behind a small named
// helper with its POSIX.1-2008 form (which macOS and the BSDs take) in the
// same place, compat.cpp, so that the rest of the layer reads straight.
// Which form a build takes is found by cmake/posix-features.cmake
// (LUMBRANO_HAVE_...).
#pragma once

#include <sys/types.h>

// A new IPv4 stream socket, closed on exec: no program started from this
// one inherits it. -1 with errno on failure.
int openSocketCloseOnExec();
// One accepted connection, closed on exec and blocking, as the POSIX
// layer's connections are, though the listening socket does not block. -1
// with errno when there was none to take.
int acceptCloseOnExec(int listening);
// A send to a peer that has gone must give an error, not SIGPIPE: called
// once on each new socket, where the socket itself can be told so.
void suppressSigpipe(int fd);
// send() that gives EPIPE instead of raising SIGPIPE.
ssize_t sendWithoutSigpipe(int fd, const void* data, size_t length, int flags);
// recv() that takes what has arrived and never waits for more.
ssize_t receiveWithoutWaiting(int fd, void* buffer, size_t length, int flags);
// The send flag that lets the system hold bytes for what follows (MSG_MORE),
// or 0 where it cannot: each send then leaves at once.
int moreFollowsFlag();
// TCP keepalive with the given timings, as far as the system can set them.
void setKeepaliveTimings(int fd, int idleSeconds, int intervalSeconds, int probes);
// A wake-up's descriptors, both closed on exec and non-blocking: one
// eventfd (both numbers the same) or a pipe's two ends. False with errno.
bool openWakeupDescriptors(int* readFd, int* writeFd);
// The two descriptor flags that fcntl sets; false with errno.
bool setCloseOnExec(int fd);
bool setNonBlocking(int fd, bool on);
