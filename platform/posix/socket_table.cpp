// For fidelity to Windows, skippable on a first reading: plainly, each
// socket would just be closed where it is no longer needed.
//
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
#include "platform/posix/socket_table.h"

#include <atomic>
#include <cstdint>
#include <type_traits>
#include <unistd.h>

namespace {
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
}  // namespace

int trackSocket(int fd) {
    if (isTrackable(fd)) {
        gOpenSockets[fd / kBitsPerWord].fetch_or(bitOf(fd), std::memory_order_acq_rel);
    }
    return fd;
}

bool untrackSocket(int fd) {
    // Descriptors beyond the table (only a process holding tens of
    // thousands of them would get one) cannot be told apart and count as
    // ours.
    if (!isTrackable(fd)) {
        return fd >= 0;
    }
    const SocketWord before =
        gOpenSockets[fd / kBitsPerWord].fetch_and(static_cast<SocketWord>(~bitOf(fd)), std::memory_order_acq_rel);
    return (before & bitOf(fd)) != 0;
}

void closeTrackedSockets() {
    for (int word = 0; word < kTrackedDescriptors / kBitsPerWord; ++word) {
        SocketWord open = gOpenSockets[word].exchange(0, std::memory_order_acq_rel);
        while (open != 0) {
            const int bit = lowestBit(open);
            open &= open - 1;
            close(word * kBitsPerWord + bit);
        }
    }
}
