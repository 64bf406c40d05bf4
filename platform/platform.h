// The one interface both programs use to reach the operating system.
// Sockets, threads, mutexes, the console, diagnostics and a wake-up.
// The server uses one extra thread and two locks: the registry's mutex,
// made with createMutex, and the output lock that writeOutput keeps
// inside each console layer (posix/console.cpp, windows/console.cpp).
//
// Each function here has one definition per machine, in the file of the
// same name under posix/ or windows/ (receive is in posix/sockets.cpp and
// in windows/sockets.cpp), and the build links the one for its machine. The
// unit tests link a scripted machine instead, tests/unit/fake_platform.cpp,
// to reach failures a real machine will not produce on demand.
#pragma once

#include <cstddef>
#include <cstdint>

// A socket handle is a signed 32-bit number; -1 means "no socket".
typedef int32_t SocketHandle;
constexpr SocketHandle kInvalidSocket = -1;

// One rule for every call that can fail: a call that returns a number gives
// kSocketError (-1) on failure and 0 or a count on success, one that returns
// a socket gives kInvalidSocket, and one that returns a thread, mutex or
// wake-up handle gives null. Callers test for exactly that value. After a
// failure, describeLastError gives the system's own reason, and a failed
// socket call also leaves the kind of failure for lastSocketError.
constexpr int kSocketError = -1;

// A socket set: a count followed by 64 handles, the members in the first
// `count` slots in the order they were added.
constexpr int kSocketSetSize = 64;
struct SocketSet {
    uint32_t count;
    SocketHandle handles[kSocketSetSize];
};

// The kinds of failure, named for what the callers do about them; each
// platform sorts its own codes into them (posix/errors.cpp,
// windows/error_codes.h). The system's own code stays beside the kind, for
// describeLastError.
enum class SocketError {
    None,            // no socket call of this thread has failed yet
    WouldBlock,      // nothing to take right now: try again later
    ConnectionLost,  // this one connection has failed: reset or aborted by
                     // the peer or from outside, refused or timed out (a
                     // peer that vanished), unreachable, shut down
    OwnFault,        // the program's own: a bad handle, not a socket, a bad
                     // address or argument, no memory or buffers
    AddressInUse,    // the port asked for is taken
    Other,           // names no connection and no fault of ours:
                     // no permission, too many files open, a failed
                     // name lookup, a code the platform's list lacks
};

// What a sender can tell of its peer when the peer never sends anything.
enum class PeerState {
    Present,      // nothing from it: it reads (or the socket never connected)
    DoneSending,  // its FIN came: it may still read, or may have closed
    Gone,         // reset: it reads no more, and what it was sent is lost
};

// The listen backlog that asks for the largest queue of connections not yet
// accepted that the system allows (on Linux net.core.somaxconn, 4096 unless
// raised; Winsock picks its own largest): a burst of clients that connect
// at once then waits in the queue instead of being dropped.
constexpr int kLargestListenBacklog = -1;

// How an accepted connection finds out that its peer has vanished without
// a word (power or network lost): after this long without traffic the
// system sends a probe, repeats it at this interval, and gives up after
// this many unanswered ones, about 90 s in all. A live peer answers them.
constexpr int kKeepaliveIdleSeconds = 60;
constexpr int kKeepaliveIntervalSeconds = 10;
constexpr int kKeepaliveProbes = 3;

// What sendAll is told of the bytes it is given.
enum class Sending {
    Now,          // they leave at once, with anything held before them (a
                  // send Now of no bytes lets what was held go)
    MoreFollows,  // more follows at once: where the system can hold bytes
                  // (Linux's MSG_MORE), they wait for it, until a send Now
                  // or the close; elsewhere they leave at once
};

typedef void* ThreadHandle;  // null: no thread
typedef void* MutexHandle;   // null: no mutex
typedef void* WakeupHandle;  // null: no wake-up
typedef void (*ThreadProcedure)(void* argument);

// Sockets library. socketsStartup returns 0 when the library is ready.
int socketsStartup();
void socketsCleanup();

// IPv4 stream sockets.
SocketHandle openStreamSocket();
int bindAnyAddress(SocketHandle socket, unsigned short port);
// backlog: a number, or kLargestListenBacklog. The socket is then taken
// from by acceptConnection only, and does not block (see there).
int listenOn(SocketHandle socket, int backlog);
// Blocks until a client connects or `stop` (a wake-up) is raised, and
// watches both, so that no thread has to close a socket another thread
// is blocked on; only then accepts, so a connection gone again in between
// gives WouldBlock rather than a wait for the next one. Waits at most
// timeoutMilliseconds, or for ever when it is -1 (WouldBlock when it ran
// out). Returns the connection, or -1: after a raise of the stop (which
// stays raised), when accepting failed, or when the connection died
// before it was taken (its failure's kind says so).
// The connection has TCP keepalive on with the timings above, so a peer
// that vanished ends it as ConnectionLost.
SocketHandle acceptConnection(SocketHandle listening, WakeupHandle stop, int timeoutMilliseconds);
// First IPv4 address of a host name, in network byte order.
int resolveHost(const char* name, uint32_t* address);
// A connection made sends each piece at once (TCP_NODELAY): a frame's
// body must not wait for the acknowledgement of its header.
int connectTo(SocketHandle socket, uint32_t address, unsigned short port);
// Takes at most `length` bytes that have already arrived; never waits.
// Returns the byte count, 0 when the peer has closed, or -1 (see
// lastSocketError: WouldBlock when nothing has arrived yet).
int receive(SocketHandle socket, void* buffer, int length);
// Sends all `length` bytes, blocking until the system has taken them.
// Returns `length` or -1.
int sendAll(SocketHandle socket, const void* buffer, int length, Sending sending);
// No more sends: the peer is told by a FIN behind the last byte. Returns
// 1 where the close and the clean-up that follow may still drop bytes
// queued for the peer (Windows), 0 where the close delivers them by itself
// (POSIX), or -1 when the connection is gone.
int shutdownSending(SocketHandle socket);
// How many of the bytes sent on a connection its peer has acknowledged;
// false where the system cannot say (Wine, Windows before 10 1703, POSIX).
bool bytesAcknowledged(SocketHandle socket, uint64_t* count);
void closeSocket(SocketHandle socket);
// The kind of the calling thread's last failed socket call.
SocketError lastSocketError();
// One look, without waiting, at what a peer that never sends has told:
// nothing, its FIN, or a reset (then the last error).
PeerState peerState(SocketHandle socket);
// How many bytes have arrived on a connection and wait to be received,
// without taking any (an end that has arrived is not counted), or -1.
int bytesWaiting(SocketHandle socket);

// Threads and mutexes (the server starts one thread and creates one
// mutex, the registry's). Start and create return null on failure.
ThreadHandle startThread(ThreadProcedure procedure, void* argument);
// Waits for the thread to end, then releases its handle.
void joinThread(ThreadHandle thread);
MutexHandle createMutex();
void lockMutex(MutexHandle mutex);
void unlockMutex(MutexHandle mutex);
void closeMutex(MutexHandle mutex);
void sleepMilliseconds(int milliseconds);
// A clock that only goes forward, in milliseconds from some moment; it
// wraps, so only differences of two readings mean anything.
uint32_t monotonicMilliseconds();

// Console. writeOutput puts the bytes on standard output at once, in one
// piece with respect to other threads' writes. It leaves the calling
// thread's last error as it was, so the reason for a failure survives the
// printing of its failure line.
void writeOutput(const char* text, size_t length);
// Which of the bytes 0x80 to 0x9F standard output would show as control
// characters where they stand outside any UTF-8 character: bit n stands
// for byte 0x80 + n. A terminal may take every one for a C1 control; a
// Windows console shows them in its code page, most as letters.
uint32_t outputControlBytes();
// Reads at most capacity-1 bytes of one input line into buffer, without
// its line end (LF or CR LF), and a zero byte behind them. *lineEnded says
// whether the line is complete or continues in the next call; a line
// that continues is cut before a UTF-8 character that would not fit
// whole, which then begins the next call's piece. *moreAtHand says
// whether the next call returns without waiting for input, since it has
// been read from the system already (a pipe's block, an edited line);
// false where the console cannot tell. Returns the number of bytes
// stored, or -1 at end of input or on a read error.
int readLine(char* buffer, int capacity, bool* lineEnded, bool* moreAtHand);
// The console's "press any key" pause after a normal shutdown.
void pauseConsole();

// Diagnostics and the standard descriptors.
// Makes sure standard input, output and error are open (on /dev/null if
// need be) before any socket is: a socket that took descriptor 1 would
// receive the program's output. Each program calls it first.
void claimStandardDescriptors();
// The system's own text for the error of the calling thread's last
// failed platform call, zero-terminated, cut to fit the buffer.
void describeLastError(char* buffer, size_t capacity);

// Blocking while there is nothing to do. A wake-up lets one thread end
// another's wait in waitReadable or acceptConnection (an eventfd, a
// self-pipe, on Windows a socket). A notification is kept until taken:
// raised before the wait begins, it makes that wait return at once; one
// waitReadable that succeeds takes every raise made before it returned,
// and one that fails takes none. createWakeup returns null on failure.
WakeupHandle createWakeup();
// Safe from any thread while the wake-up exists; does nothing on null.
void raiseWakeup(WakeupHandle wakeup);
// Waits until a member of the set is readable or the wake-up (which may
// be null) is raised, for at most timeoutMilliseconds: 0 only looks, -1
// waits with no time limit; an empty set waits for the wake-up alone.
// Rewrites the set in place to hold only the readable members, in their
// former order. Returns their number (0 when only woken, or when the time
// ran out) or -1.
int waitReadable(SocketSet* set, WakeupHandle wakeup, int timeoutMilliseconds);
void closeWakeup(WakeupHandle wakeup);

// A text and one line break, as a single write.
void writeLine(const char* text);

// What the program calls itself in its diagnostics ("server", "client").
void setProgramName(const char* name);
// The last report made through one FailureMemory, so that a failure that
// repeats for the same reason is reported once, not on every repetition.
struct FailureMemory {
    char last[256];
};
// Writes "<program>: <attempt>: <reason>" on standard error, the reason being
// the system's text for the last failed call (describeLastError) or, when
// given, the text `reason`. With a memory the line is left out when it is
// the same as the last one reported through that memory.
void reportFailure(const char* attempt, FailureMemory* memory = nullptr, const char* reason = nullptr);
