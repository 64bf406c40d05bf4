// Windows console: output in the console's encoding, diagnostics, line input, the pause.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>

#include "common/line_input.h"
#include "platform/last_error.h"
#include "common/utf8.h"

namespace {
// Both server threads print; each message must reach the output whole.
SRWLOCK gOutputLock = SRWLOCK_INIT;

// A Ctrl-Z byte still ends redirected input where it stands, as text mode
// has it on Windows, and nothing behind it is read.
bool gRedirectedInputEnded = false;

int redirectedInputByte() {
    if (gRedirectedInputEnded) {
        return EOF;
    }
    const int c = readStandardInputByte();
    if (c == EOF || c == 0x1A) {
        gRedirectedInputEnded = true;
        return EOF;
    }
    return c;
}

// Output is translated in pieces of about this size; a pass of the service
// loop that prints less goes out in one write.
constexpr size_t kPiece = 16384;
char gBytes[kPiece + 8];
wchar_t gWide[kPiece + 8];

// Guarded by gOutputLock: a failing output is reported once per reason.
FailureMemory gOutputFailure;

bool isContinuationByte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

constexpr size_t kWideCapacity = sizeof gWide / sizeof gWide[0];

// Decodes bytes in a code page into gWide from `used` on; returns the new
// end. No code page gives more UTF-16 units than bytes, so a piece always
// fits. Should a code page be unknown here, its bytes show as U+FFFD rather
// than vanish.
size_t appendDecoded(UINT codePage, const char* bytes, size_t length, size_t used) {
    if (length == 0) {
        return used;
    }
    const int wide = MultiByteToWideChar(codePage, 0, bytes, static_cast<int>(length), gWide + used,
                                         static_cast<int>(kWideCapacity - used));
    if (wide > 0) {
        return used + static_cast<size_t>(wide);
    }
    for (size_t i = 0; i < length && used < kWideCapacity; ++i) {
        gWide[used++] = 0xFFFD;
    }
    return used;
}

// How many bytes from the start of `bytes` are not UTF-8 and are to be read
// in the console's code page: up to the next well-formed UTF-8 character,
// keeping together the two bytes of a double-byte code page's character,
// whose second byte may well be ASCII.
size_t codePageStretchLength(UINT codePage, const char* bytes, size_t length) {
    size_t stretch = 0;
    while (stretch < length && utf8CharacterLength(bytes + stretch, length - stretch) == 0) {
        const bool pair = stretch + 1 < length &&
                          IsDBCSLeadByteEx(codePage, static_cast<BYTE>(bytes[stretch])) != 0;
        stretch += pair ? 2 : 1;
    }
    return stretch;
}

// A console may take fewer units than it was given: the rest follows.
// False when it fails, with the system's error left for the caller.
bool writeConsoleUnits(HANDLE console, const wchar_t* units, size_t count) {
    while (count > 0) {
        DWORD written = 0;
        if (!WriteConsoleW(console, units, static_cast<DWORD>(count), &written, nullptr)) {
            return false;
        }
        if (written == 0) {
            Sleep(1);  // no room yet: wait for it, as for a full pipe
            continue;
        }
        units += written;
        count -= written;
    }
    return true;
}

void writePiece(HANDLE out, bool console, const char* bytes, size_t length) {
    if (console) {
        // A console would show the bytes in its own code page (437, 850, ...)
        // and garble the UTF-8 text that clients send, where a POSIX
        // terminal shows it as written: hand it the characters instead.
        // Text that is not UTF-8, such as a Windows peer's bytes in its code
        // page, shows as the console would have shown it. Valid UTF-8 wins
        // where the two could be read either way. Pieces are cut between
        // UTF-8 characters, so a piece's end never makes text look invalid.
        const UINT codePage = GetConsoleOutputCP();
        size_t used = 0;
        size_t next = 0;
        while (next < length) {
            const size_t text = utf8ValidPrefixLength(bytes + next, length - next);
            used = appendDecoded(CP_UTF8, bytes + next, text, used);
            next += text;
            const size_t other = codePageStretchLength(codePage, bytes + next, length - next);
            used = appendDecoded(codePage, bytes + next, other, used);
            next += other;
        }
        if (!writeConsoleUnits(out, gWide, used)) {
            noteError(static_cast<int>(GetLastError()));
            reportFailure("write to standard output", &gOutputFailure);
        }
        return;
    }
    while (length > 0) {
        DWORD written = 0;
        if (!WriteFile(out, bytes, static_cast<DWORD>(length), &written, nullptr)) {
            // A full disk, or a reader that went away (Windows has no signal
            // to end the program for it): the rest of this write is lost,
            // reported once, and the program goes on.
            noteError(static_cast<int>(GetLastError()));
            reportFailure("write to standard output", &gOutputFailure);
            return;
        }
        if (written == 0) {
            Sleep(1);  // a pipe in no-wait mode that is full: wait for room
            continue;
        }
        bytes += written;
        length -= written;
    }
}
}  // namespace

void writeOutput(const char* text, size_t length) {
    // Straight to the handle, no stdio buffer: what was printed is out of
    // the process even if it is killed a moment later. Line ends become
    // CR LF, as the runtime's text mode writes them on Windows. The caller
    // may be about to give the reason for the failure this line reports: a
    // failing write must not replace it.
    const SavedError saved = saveError();
    AcquireSRWLockExclusive(&gOutputLock);
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode;
    const bool console = GetConsoleMode(out, &mode) != 0;
    size_t used = 0;
    for (size_t i = 0; i < length; ++i) {
        // A full piece ends before a character, not inside its UTF-8
        // sequence; a run of stray continuation bytes is cut all the same.
        if (used >= kPiece && (!isContinuationByte(text[i]) || used >= kPiece + 4)) {
            writePiece(out, console, gBytes, used);
            used = 0;
        }
        if (text[i] == '\n') {
            gBytes[used++] = '\r';
        }
        gBytes[used++] = text[i];
    }
    if (used > 0) {
        writePiece(out, console, gBytes, used);
    }
    ReleaseSRWLockExclusive(&gOutputLock);
    restoreError(saved);
}

uint32_t outputControlBytes() {
    // Redirected, the bytes go out as they came, to be read by whatever
    // reads them: each one may be a control there.
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode;
    if (GetConsoleMode(out, &mode) == 0) {
        return 0xFFFFFFFFu;
    }
    // At a console, a byte of its own is shown as its code page decodes it
    // (writePiece): code page 437's 0x82 is a letter, é, and Latin-1's is
    // a control; one it cannot decode keeps its M- form (asked to fail, the
    // decoding does not quietly give U+FFFD, as UTF-8's code page 65001
    // would for every such byte). A double-byte code page's lead byte
    // begins a character.
    const UINT codePage = GetConsoleOutputCP();
    uint32_t controls = 0;
    for (int n = 0; n < 32; ++n) {
        const char byte = static_cast<char>(0x80 + n);
        if (IsDBCSLeadByteEx(codePage, static_cast<BYTE>(byte)) != 0) {
            continue;
        }
        wchar_t shown = 0;
        if (MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, &byte, 1, &shown, 1) != 1 ||
            (shown >= 0x80 && shown <= 0x9F) || shown < 0x20 || shown == 0x7F) {
            controls |= 1u << n;
        }
    }
    return controls;
}

namespace {

// One read of the console takes at most this many UTF-16 units; a longer
// typed line comes in several reads. Each unit gives at most 4 UTF-8 bytes.
constexpr int kConsoleReadUnits = 4096;

// What one read of the console gave, as UTF-8.
char gTyped[4 * kConsoleReadUnits];
int gTypedLength = 0;
int gTypedNext = 0;
bool gTypedEnded = false;
// The first half (a high surrogate) of a character whose second half comes
// with the next read: converted alone, each half would become U+FFFD.
wchar_t gHeldHalf = 0;

// Ctrl-C or Ctrl-Break: the end the console's default handler gives, with
// the status STATUS_CONTROL_C_EXIT. TerminateProcess, not ExitProcess: the
// handler runs on a thread of its own while the main thread may hold the C
// runtime's lock on standard input (in getc), which ExitProcess's clean-up
// would wait for. Nothing is lost by it: output goes straight to its
// handle, never through a buffer of the runtime's. A read that Ctrl-C cut
// short ends here too: it is no end of input, and the client must not go
// on to its shutdown lines and pause while the handler ends it.
[[noreturn]] void endAsControlCEnds() {
    TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    ExitProcess(STATUS_CONTROL_C_EXIT);  // only if terminating itself failed
}

// At a console the runtime would hand over typed text in the console's code
// page (437, 850, ...), so the same word typed on Windows and on POSIX would
// reach the server as different bytes. Read characters and send UTF-8.
int consoleByte() {
    while (gTypedNext == gTypedLength) {
        if (gTypedEnded) {
            return EOF;
        }
        wchar_t wide[kConsoleReadUnits + 1];
        DWORD got = 0;
        if (gHeldHalf != 0) {
            wide[got++] = gHeldHalf;
            gHeldHalf = 0;
        }
        DWORD read = 0;
        if (!ReadConsoleW(GetStdHandle(STD_INPUT_HANDLE), wide + got, kConsoleReadUnits, &read, nullptr)) {
            if (GetLastError() == ERROR_OPERATION_ABORTED) {
                endAsControlCEnds();
            }
            gTypedEnded = true;  // a read that fails: the end of input
        } else if (read == 0) {
            endAsControlCEnds();  // a line read always holds its line end
        }
        got += read;
        // Ctrl-Z ends the input at a console, as the runtime's text mode has it.
        for (DWORD i = 0; i < got; ++i) {
            if (wide[i] == 0x1A) {
                got = i;
                gTypedEnded = true;
                break;
            }
        }
        if (!gTypedEnded && got > 0 && IS_HIGH_SURROGATE(wide[got - 1])) {
            gHeldHalf = wide[--got];
        }
        gTypedNext = 0;
        gTypedLength = got == 0 ? 0
                                : WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(got), gTyped,
                                                      static_cast<int>(sizeof gTyped), nullptr, nullptr);
    }
    return static_cast<unsigned char>(gTyped[gTypedNext++]);
}

// Whether input comes from a console, decided at the first read, before
// any byte has been taken. The C runtime reads redirected input in text
// mode, which drops every CR before a LF; it must reach the line reader as
// on POSIX, where a CR is text unless a LF follows it (the reader drops the
// CR of a CR LF line end itself): as bytes.
bool prepareInput() {
    if (!_isatty(_fileno(stdin))) {
        _setmode(_fileno(stdin), _O_BINARY);
    }
    DWORD mode;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

}  // namespace

int readLine(char* buffer, int capacity, bool* lineEnded, bool* moreAtHand) {
    static const bool console = prepareInput();
    // Not told by the C runtime's buffer; nothing is held for what follows
    // here anyway (sendAll).
    *moreAtHand = false;
    return readLineFrom(console ? consoleByte : redirectedInputByte, buffer, capacity, lineEnded);
}

void pauseConsole() {
    system("PAUSE");
    // The pause takes one key; the rest of what was typed or pasted after
    // quit would reach the command interpreter next, and a paste's lines
    // run there as commands.
    FlushConsoleInputBuffer(GetStdHandle(STD_INPUT_HANDLE));
}

namespace {
// What the console's default handler does on Windows for Ctrl-C and
// Ctrl-Break, written out because Wine's ends the process with status 0,
// which no normal end of these programs gives. The other events (the
// console closed, logoff, shutdown) go on to the default handler.
BOOL WINAPI endOnControlC(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        endAsControlCEnds();
    }
    return FALSE;
}
}  // namespace

void claimStandardDescriptors() {
    // A closed standard handle is never handed to a socket on Windows.
    // First thing in each program, so that Ctrl-C ends it with
    // STATUS_CONTROL_C_EXIT from its very start, under Wine too.
    SetConsoleCtrlHandler(endOnControlC, TRUE);
}

void writeDiagnostic(const char* text, size_t length) {
    // Standard error itself failing leaves nowhere to say so.
    const SavedError saved = saveError();
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode;
    // A diagnostic is one line, reportFailure's at most 255 bytes.
    wchar_t wide[512];
    constexpr int kWideUnits = static_cast<int>(sizeof wide / sizeof wide[0]);
    if (GetConsoleMode(err, &mode) != 0 && length <= static_cast<size_t>(kWideUnits)) {
        // The reasons are UTF-8 (see describeLastError); a console
        // would show those bytes in its own code page: hand it characters.
        const int units = MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(length), wide, kWideUnits);
        if (units > 0) {
            writeConsoleUnits(err, wide, static_cast<size_t>(units));
        }
        restoreError(saved);
        return;
    }
    // Redirected: the UTF-8 bytes as they are, as a file or pipe on POSIX
    // gets them.
    while (length > 0) {
        DWORD written = 0;
        if (!WriteFile(err, text, static_cast<DWORD>(length), &written, nullptr) || written == 0) {
            break;
        }
        text += written;
        length -= written;
    }
    restoreError(saved);
}
