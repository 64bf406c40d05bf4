// POSIX console: output, diagnostics, line input, the pause, standard descriptors.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/line_input.h"
#include "platform/native.h"
#include "platform/posix/line_editor.h"

namespace {
// Both server threads print; each message must reach the output whole.
pthread_mutex_t gOutputLock = PTHREAD_MUTEX_INITIALIZER;

// Guarded by gOutputLock: a failing output is reported once per reason,
// not once per line the server goes on printing.
FailureMemory gOutputFailure;

// Writes all of it to the descriptor; false with errno when a write failed
// outright. Standard output and standard error share this one rule for a
// descriptor that someone made non-blocking: wait for room instead of
// dropping the rest, since a lost diagnostic is as wrong as a lost line.
bool writeWhole(int fd, const char* text, size_t length) {
    while (length > 0) {
        ssize_t written = write(fd, text, length);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd room = {fd, POLLOUT, 0};
                poll(&room, 1, -1);
                continue;
            }
            return false;
        }
        text += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

void writeAll(const char* text, size_t length) {
    if (!writeWhole(STDOUT_FILENO, text, length)) {
        // A reader that went away has ended the program by SIGPIPE
        // already, unless whoever started it ignores that signal; then,
        // as for a full disk, the rest of this write is lost and the
        // program goes on serving.
        nativeNoteError(errno);
        reportFailure("write to standard output", &gOutputFailure);
    }
}
}  // namespace

void nativeWriteOutput(const char* text, size_t length) {
    // Straight to the descriptor, no stdio buffer: what was printed is out
    // of the process even if it is killed a moment later. The caller may be
    // about to give the reason for the failure this line reports: a failing
    // write must not replace it.
    const NativeErrorState saved = nativeSaveError();
    pthread_mutex_lock(&gOutputLock);
    writeAll(text, length);
    pthread_mutex_unlock(&gOutputLock);
    nativeRestoreError(saved);
}

namespace {
// The line reader is chosen at the first line and called straight after
// that. The editor's functions are null in a program built without it
// (line_editor.h).
int readFirstLine(char* buffer, int capacity, bool* lineEnded);
int (*gLineReader)(char*, int, bool*) = readFirstLine;

int readFirstLine(char* buffer, int capacity, bool* lineEnded) {
    const bool editing = lineEditorTakesInput != nullptr && lineEditorTakesInput();
    gLineReader = editing ? readEditedLine : readConsoleLine;
    return gLineReader(buffer, capacity, lineEnded);
}
}  // namespace

int nativeReadLine(char* buffer, int capacity, bool* lineEnded) {
    return gLineReader(buffer, capacity, lineEnded);
}

void nativePauseConsole() {
    static const char prompt[] = "Press any key to continue . . . ";
    nativeWriteOutput(prompt, sizeof prompt - 1);
    termios saved;
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0) {
        // One key, no Enter needed and nothing echoed, like the console's.
        termios raw = saved;
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
        char key[32];
        while (read(STDIN_FILENO, key, sizeof key) < 0 && errno == EINTR) {
        }
        // A key such as an arrow is several bytes; over a slow link the rest
        // may come a moment later. Whatever follows within a tenth of a
        // second belongs to it, and nothing of it may reach whoever reads
        // the terminal next (the shell would show "[A").
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 1;
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
        for (int rounds = 0; rounds < 8 && read(STDIN_FILENO, key, sizeof key) > 0; ++rounds) {
        }
        // Back to the terminal's own mode, dropping anything typed ahead.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    } else {
        // Not a terminal: the next byte after the lines read so far, taken
        // through the same buffer (it may already have been read ahead with
        // them); the end of input returns at once.
        readStandardInputKey();
    }
    nativeWriteOutput("\n", 1);
}

void nativeClaimStandardDescriptors() {
    // open() takes the lowest free descriptor, so each closed one among 0,
    // 1 and 2 is filled in turn.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            open("/dev/null", O_RDWR);
        }
    }
}

void nativeWriteDiagnostic(const char* text, size_t length) {
    // Standard error itself failing leaves nowhere to say so.
    const NativeErrorState saved = nativeSaveError();
    writeWhole(STDERR_FILENO, text, length);
    nativeRestoreError(saved);
}
