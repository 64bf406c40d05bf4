// The calling thread's last failure with the system's text for it; what
// each errno value means is in error_codes.h.
#include "platform/posix/errors.h"

#include "platform/posix/error_codes.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>

#include "platform/last_error.h"

namespace {
thread_local SocketError tLastError = SocketError::None;
// The system's own code beside the kind: an errno value, or a resolver's
// code moved by kResolverCodes.
thread_local int tSystemError = 0;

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

int failWith(int error) {
    tSystemError = error;
    tLastError = posixErrorKind(error);
    return kSocketError;
}

void noteError(int systemError) {
    tSystemError = systemError;
}

SocketError lastSocketError() {
    return tLastError;
}

SavedError saveError() {
    return {tSystemError, tLastError, errno};
}

void restoreError(const SavedError& saved) {
    tSystemError = saved.systemError;
    tLastError = saved.kind;
    errno = saved.threadError;
}

void describeLastError(char* buffer, size_t capacity) {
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
