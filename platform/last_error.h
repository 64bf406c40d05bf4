// The calling thread's last failure, as the platform files keep it across
// calls: each platform's errors.cpp holds it.
#pragma once

#include "platform/platform.h"

// noteError keeps the system's own code of a failure that is no socket
// call's (the thread, mutex and console code report theirs).
void noteError(int systemError);
// Kept across a stretch (the output path) that may fail on its own and must
// not change it: the code and kind of the last failure, and the thread's
// own error variable (errno on POSIX, GetLastError on Windows).
struct SavedError {
    int systemError;
    SocketError kind;
    int threadError;
};
SavedError saveError();
void restoreError(const SavedError& saved);
