// The calling thread's last failure with the system's text for it; what
// each code means is in error_codes.h.
#include "platform/windows/errors.h"

#include <winsock2.h>

#include <cstring>

#include "platform/last_error.h"
#include "common/utf8.h"
#include "platform/windows/error_codes.h"

// The list's numbers, checked against the system's own header, so that a
// mistyped number cannot hide behind the plain numbers there.
#define LUMBRANO_CHECK_CODE(name, number, kind) static_assert(name == number, #name);
LUMBRANO_WINSOCK_CODES(LUMBRANO_CHECK_CODE)
#undef LUMBRANO_CHECK_CODE

namespace {
thread_local SocketError tLastError = SocketError::None;
// The system's own code beside the kind, for its message text: Winsock's
// or Win32's.
thread_local int tSystemError = 0;
}  // namespace

int failWith(int systemError) {
    tSystemError = systemError;
    tLastError = winsockErrorKind(systemError);
    return kSocketError;
}

void noteError(int systemError) {
    tSystemError = systemError;
}

SocketError lastSocketError() {
    return tLastError;
}

SavedError saveError() {
    return {tSystemError, tLastError, static_cast<int>(GetLastError())};
}

void restoreError(const SavedError& saved) {
    tSystemError = saved.systemError;
    tLastError = saved.kind;
    SetLastError(static_cast<DWORD>(saved.threadError));
}

void describeLastError(char* buffer, size_t capacity) {
    if (capacity == 0) {
        return;
    }
    // The text as characters, not in the ANSI code page: the portable code
    // carries it as UTF-8, and writeDiagnostic hands it to the console as
    // characters again, so a non-English text is shown as written.
    wchar_t wide[512];
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                  static_cast<DWORD>(tSystemError), 0, wide, sizeof wide / sizeof wide[0],
                                  nullptr);
    // The texts end in a full stop and CR LF; a diagnostic line has its own end.
    while (length > 0 && (wide[length - 1] == L'\n' || wide[length - 1] == L'\r' ||
                          wide[length - 1] == L' ' || wide[length - 1] == L'.')) {
        --length;
    }
    // A text of several lines stays on the diagnostic's one line.
    for (DWORD i = 0; i < length; ++i) {
        if (wide[i] == L'\r' || wide[i] == L'\n') {
            wide[i] = L' ';
        }
    }
    char text[3 * (sizeof wide / sizeof wide[0])];
    const int bytes = length == 0 ? 0
                                  : WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), text,
                                                        static_cast<int>(sizeof text), nullptr, nullptr);
    if (bytes <= 0) {
        // No text for the code (Wine lacks many of Winsock's): its number, and
        // its name where it is one of Winsock's.
        describeUntoldError(static_cast<unsigned long>(static_cast<unsigned>(tSystemError)), buffer, capacity);
        return;
    }
    // Cut to fit, between UTF-8 characters.
    size_t kept = static_cast<size_t>(bytes);
    if (kept > capacity - 1) {
        kept = utf8CutBefore(text, capacity - 1);
    }
    memcpy(buffer, text, kept);
    buffer[kept] = '\0';
}
