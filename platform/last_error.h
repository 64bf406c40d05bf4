// What the platform files share beneath the table: the calling thread's
// last failure, as they keep it across calls (each platform's errors.cpp
// holds it), and the line that reports one.
#pragma once

#include "platform/platform.h"

// Puts one line (the text ends with its line break) on standard error,
// leaving the calling thread's last error as it was. Its one caller is
// reportFailure, in platform/platform.cpp.
void writeDiagnostic(const char* text, size_t length);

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
