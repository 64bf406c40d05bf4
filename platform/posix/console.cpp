#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "platform/line_input.h"
#include "platform/native.h"

namespace {
// Both server threads print; each message must reach the output whole.
pthread_mutex_t gOutputLock = PTHREAD_MUTEX_INITIALIZER;

void writeAll(const char* text, size_t length) {
    while (length > 0) {
        ssize_t written = write(STDOUT_FILENO, text, length);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;  // nowhere left to report it
        }
        text += written;
        length -= static_cast<size_t>(written);
    }
}
}  // namespace

void nativeWriteOutput(const char* text, size_t length) {
    // Straight to the descriptor, no stdio buffer: what was printed is out
    // of the process even if it is killed a moment later.
    pthread_mutex_lock(&gOutputLock);
    writeAll(text, length);
    pthread_mutex_unlock(&gOutputLock);
}

int nativeReadLine(char* buffer, int capacity, bool* lineEnded) {
    return readConsoleLine(buffer, capacity, lineEnded);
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
