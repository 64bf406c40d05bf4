#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "platform/native.h"

namespace {
// Both server threads print; each message must reach the output whole.
SRWLOCK gOutputLock = SRWLOCK_INIT;
}  // namespace

void nativeWriteOutput(const char* text, size_t length) {
    AcquireSRWLockExclusive(&gOutputLock);
    fwrite(text, 1, length, stdout);
    fflush(stdout);  // out of the process at once, even if it is killed next
    ReleaseSRWLockExclusive(&gOutputLock);
}

void nativePauseConsole() {
    fflush(stdout);
    system("PAUSE");
}
