// POSIX console: output, diagnostics, line input, the pause, standard descriptors.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/line_input.h"
#include "platform/last_error.h"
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
        noteError(errno);
        reportFailure("write to standard output", &gOutputFailure);
    }
}
}  // namespace

void writeOutput(const char* text, size_t length) {
    // Straight to the descriptor, no stdio buffer: what was printed is out
    // of the process even if it is killed a moment later. The caller may be
    // about to give the reason for the failure this line reports: a failing
    // write must not replace it.
    const SavedError saved = saveError();
    pthread_mutex_lock(&gOutputLock);
    writeAll(text, length);
    pthread_mutex_unlock(&gOutputLock);
    restoreError(saved);
}

uint32_t outputControlBytes() {
    // A terminal's character set is not known here, and one in ISO 8859
    // obeys them: every one is a control.
    return 0xFFFFFFFFu;
}

namespace {
// Standard input in blocks of our own rather than through the C runtime's
// buffer, so that the reader can tell whether the next line is at hand or
// has to be waited for: the client lets a piped file's lines leave together.
// A block is what a pipe holds.
char gInput[65536];
size_t gInputNext = 0;
size_t gInputEnd = 0;

int readInputByte() {
    if (gInputNext == gInputEnd) {
        ssize_t count;
        do {
            count = read(STDIN_FILENO, gInput, sizeof gInput);
        } while (count < 0 && errno == EINTR);
        // A failed read ends the input as its end does.
        if (count <= 0) {
            return EOF;
        }
        gInputNext = 0;
        gInputEnd = static_cast<size_t>(count);
    }
    return static_cast<unsigned char>(gInput[gInputNext++]);
}

// The editor reads the terminal where one is installed (a client built
// with it, line_editor.h) and takes the input, decided at the first line.
const LineEditor* gLineEditor = nullptr;
bool gDecided = false;
bool gEditing = false;
}  // namespace

void nativeInstallLineEditor(const LineEditor* editor) {
    gLineEditor = editor;
}

namespace {
// The terminal's own mode while the pause holds it in its raw one: a signal
// that ends the program there must hand the terminal back as it found it,
// or the shell after it shows nothing typed.
termios gModeBeforePause;

// The signals that end a program at a terminal by default: Ctrl-C, Ctrl-\,
// kill, and the terminal itself going away.
constexpr int kEndingSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
constexpr int kEndingSignalCount = sizeof kEndingSignals / sizeof kEndingSignals[0];
struct sigaction gActionsBeforePause[kEndingSignalCount];
bool gHandled[kEndingSignalCount];

// Async-signal-safe calls only: tcsetattr, sigaction, raise.
void restoreTerminalAndEnd(int signalNumber) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &gModeBeforePause);
    // Then end as the signal would have: its default action, delivered as
    // soon as this handler returns and unblocks it.
    struct sigaction byDefault = {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    sigaction(signalNumber, &byDefault, nullptr);
    raise(signalNumber);
}

// The pause's own mode, taken again when the program goes on after Ctrl-Z:
// the shell gives the terminal its line mode while the program is stopped,
// and after fg the pause would need Enter instead of one key. Changed only
// with SIGTSTP held off.
termios gPauseMode;
struct sigaction gStopActionBeforePause;
bool gStopHandled = false;

// Stops as Ctrl-Z would, with the terminal in its own mode meanwhile.
// Async-signal-safe calls only: tcsetattr, sigaction, raise, sigprocmask.
void stopWithTerminalRestored(int) {
    const int savedErrno = errno;
    tcsetattr(STDIN_FILENO, TCSANOW, &gModeBeforePause);
    struct sigaction byDefault = {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    struct sigaction guard;
    sigaction(SIGTSTP, &byDefault, &guard);
    raise(SIGTSTP);
    // Let it in here: the program stops on this line and goes on from it
    // after fg.
    sigset_t stopSignal;
    sigemptyset(&stopSignal);
    sigaddset(&stopSignal, SIGTSTP);
    sigset_t blocked;
    sigprocmask(SIG_UNBLOCK, &stopSignal, &blocked);
    sigprocmask(SIG_SETMASK, &blocked, nullptr);
    sigaction(SIGTSTP, &guard, nullptr);
    tcsetattr(STDIN_FILENO, TCSANOW, &gPauseMode);
    errno = savedErrno;
}

// Sets the terminal's mode, and the one the program goes on with after fg.
void takePauseMode(const termios& mode, int when = TCSANOW) {
    sigset_t stopSignal;
    sigemptyset(&stopSignal);
    sigaddset(&stopSignal, SIGTSTP);
    sigset_t before;
    sigprocmask(SIG_BLOCK, &stopSignal, &before);
    gPauseMode = mode;
    tcsetattr(STDIN_FILENO, when, &gPauseMode);
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

// A signal that whoever started the program ignores (nohup, a background
// job) stays ignored.
bool ignored(const struct sigaction& action) {
    return !(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_IGN;
}

void guardTerminalMode(const termios& mode) {
    gModeBeforePause = mode;
    gPauseMode = mode;
    struct sigaction guard = {};
    guard.sa_handler = restoreTerminalAndEnd;
    // The others are held off while one restores the mode; no SA_RESTART,
    // so the read of the key comes back and loops as after any signal.
    sigemptyset(&guard.sa_mask);
    for (int signalNumber : kEndingSignals) {
        sigaddset(&guard.sa_mask, signalNumber);
    }
    sigaddset(&guard.sa_mask, SIGTSTP);
    struct sigaction stopGuard = guard;
    stopGuard.sa_handler = stopWithTerminalRestored;
    gStopHandled = sigaction(SIGTSTP, nullptr, &gStopActionBeforePause) == 0 &&
                   !ignored(gStopActionBeforePause) && sigaction(SIGTSTP, &stopGuard, nullptr) == 0;
    for (int i = 0; i < kEndingSignalCount; ++i) {
        gHandled[i] = false;
        if (sigaction(kEndingSignals[i], nullptr, &gActionsBeforePause[i]) != 0) {
            continue;
        }
        if (ignored(gActionsBeforePause[i])) {
            continue;
        }
        gHandled[i] = sigaction(kEndingSignals[i], &guard, nullptr) == 0;
    }
}

void releaseTerminalMode() {
    if (gStopHandled) {
        sigaction(SIGTSTP, &gStopActionBeforePause, nullptr);
        gStopHandled = false;
    }
    for (int i = 0; i < kEndingSignalCount; ++i) {
        if (gHandled[i]) {
            sigaction(kEndingSignals[i], &gActionsBeforePause[i], nullptr);
            gHandled[i] = false;
        }
    }
}
}  // namespace

namespace {
// The editor keeps the terminal out of its own line mode between lines too
// (the bytes of a paste that arrive then must not be the line discipline's
// to edit or echo): from its start on, a signal that ends or stops the
// program gives the terminal its own mode back.
bool startEditing() {
    termios original;
    if (gLineEditor == nullptr || tcgetattr(STDIN_FILENO, &original) != 0 || !gLineEditor->takesInput()) {
        return false;
    }
    guardTerminalMode(original);
    // The mode to go on with after fg, set with Ctrl-Z held off.
    termios betweenLines;
    if (tcgetattr(STDIN_FILENO, &betweenLines) == 0) {
        takePauseMode(betweenLines);
    }
    return true;
}
}  // namespace

int readLine(char* buffer, int capacity, bool* lineEnded, bool* moreAtHand) {
    if (!gDecided) {
        gDecided = true;
        gEditing = startEditing();
    }
    if (gEditing) {
        const int stored = gLineEditor->readLine(buffer, capacity, lineEnded);
        *moreAtHand = gLineEditor->lineAtHand(capacity);
        return stored;
    }
    const int stored = readLineFrom(readInputByte, buffer, capacity, lineEnded);
    *moreAtHand = lineAtHand(gInput + gInputNext, gInputEnd - gInputNext, capacity);
    return stored;
}

void pauseConsole() {
    static const char prompt[] = "Press any key to continue . . . ";
    writeOutput(prompt, sizeof prompt - 1);
    // The rest of a paste that held quit is dropped to its end first, and
    // the terminal has its own mode again; a key typed ahead of that ends
    // the pause, as it would without the editor.
    bool keyTyped = false;
    if (gEditing) {
        keyTyped = gLineEditor->finishEditing();
        releaseTerminalMode();
    }
    termios saved;
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0) {
        // One key, no Enter needed and nothing echoed, like the console's.
        // Guarded before the mode changes, so that no moment is left in
        // which a signal ends the program with the terminal raw.
        guardTerminalMode(saved);
        termios raw = saved;
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        takePauseMode(raw);
        char key[4096];
        while (!keyTyped && read(STDIN_FILENO, key, sizeof key) < 0 && errno == EINTR) {
        }
        // A key such as an arrow is several bytes, and a paste thousands;
        // over a slow link the rest may come a moment later. Whatever
        // follows with no tenth of a second of quiet belongs to it, and
        // nothing of it may reach whoever reads the terminal next: the
        // shell would show "[A", or run the lines of a paste that held
        // quit. The bound only guards against input that never ends.
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 1;
        takePauseMode(raw);
        for (int rounds = 0; rounds < 10000 && read(STDIN_FILENO, key, sizeof key) > 0; ++rounds) {
        }
        // Back to the terminal's own mode, dropping anything typed ahead.
        takePauseMode(saved, TCSAFLUSH);
        releaseTerminalMode();
    } else {
        // Not a terminal: the next byte after the lines read so far, taken
        // through the same buffer (it may already have been read ahead with
        // them); the end of input returns at once.
        readStandardInputKey(readInputByte);
    }
    writeOutput("\n", 1);
}

void claimStandardDescriptors() {
    // open() takes the lowest free descriptor, so each closed one among 0,
    // 1 and 2 is filled in turn.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            open("/dev/null", O_RDWR);
        }
    }
}

void writeDiagnostic(const char* text, size_t length) {
    // Standard error itself failing leaves nowhere to say so.
    const SavedError saved = saveError();
    writeWhole(STDERR_FILENO, text, length);
    restoreError(saved);
}
