// Line editing at a terminal, with libedit; built into the client where libedit is found.
//
// A terminal's own line mode knows no cursor keys and no history, and keeps
// at most 4095 bytes of a line. The editor gives what a console's line input
// gives: moving and deleting anywhere in the line, Home and End, the lines
// typed in this run under Up and Down, and lines of any length. An edited
// line goes through the same line reader as piped input, so its bytes, its
// CR LF rule and its split into pieces are those of the same line piped in.
#include "platform/posix/line_editor.h"

#include <histedit.h>
#include <langinfo.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/line_input.h"
#include "platform/platform.h"
#include "platform/posix/sockets.h"

namespace {


EditLine* gEditor = nullptr;
History* gHistory = nullptr;
// Lines typed in this run that Up and Down go through; kept in memory only.
constexpr int kHistoryLines = 1000;

// The line el_gets gave last, in the library's own storage (valid until its
// next call), and how much of it has been handed over.
const char* gEditedLine = nullptr;
int gEditedLength = 0;
int gEditedTaken = 0;
bool gEditorInputEnded = false;

// What the library has to say (an unknown terminal type) is caught here, to
// be reported as one line of ours instead of lines of its own.
char gEditorComplaints[256];

const char* emptyPrompt(EditLine*) {
    // The client prints its prompt once, as its own line; the editor adds none.
    return "";
}

// Multibyte characters are edited as characters only in a locale that has
// them; a UTF-8 character typed in the plain C locale would be taken apart.
void chooseCharacterSet() {
    const char* chosen = setlocale(LC_CTYPE, "");
    const char* characterSet = nl_langinfo(CODESET);
    if (chosen == nullptr || strcmp(characterSet, "ANSI_X3.4-1968") == 0 ||
        strcmp(characterSet, "US-ASCII") == 0) {
        setlocale(LC_CTYPE, "C.UTF-8");
    }
}

void rememberLine(const char* line, int count) {
    // An empty line (its line break alone) is nothing to recall.
    if (count > 1 || line[0] != '\n') {
        HistEvent event;
        history(gHistory, &event, H_ENTER, line);
    }
}

int nextEditedByte() {
    if (gEditedTaken == gEditedLength) {
        if (gEditorInputEnded) {
            return EOF;
        }
        // The editor waits for the next line: what was sent of the last
        // one leaves first (sockets.h). Ctrl-D on an empty line gives no
        // line and a count of 0; a failed read gives -1. Either is the end
        // of input.
        nativeReleaseHeldSends();
        int count = 0;
        const char* line = el_gets(gEditor, &count);
        if (line == nullptr || count <= 0) {
            gEditorInputEnded = true;
            return EOF;
        }
        gEditedLine = line;
        gEditedLength = count;
        gEditedTaken = 0;
        rememberLine(line, count);
    }
    return static_cast<unsigned char>(gEditedLine[gEditedTaken++]);
}

void closeEditor() {
    if (gEditor != nullptr) {
        el_end(gEditor);
        gEditor = nullptr;
    }
    if (gHistory != nullptr) {
        history_end(gHistory);
        gHistory = nullptr;
    }
}

// The editor draws the line where the user sees it: on standard output, or
// on standard error when only that is the terminal, so that output sent to
// a file or a pipe gets the program's lines and nothing of the editing.
FILE* editorScreen() {
    if (isatty(STDOUT_FILENO)) {
        return stdout;
    }
    return isatty(STDERR_FILENO) ? stderr : nullptr;
}

bool startEditor() {
    if (!isatty(STDIN_FILENO)) {
        return false;
    }
    FILE* screen = editorScreen();
    // A terminal that cannot move its cursor (Emacs' shell, say) does its
    // own line editing, or none: it keeps its line mode.
    const char* terminalType = getenv("TERM");
    if (screen == nullptr || terminalType == nullptr || terminalType[0] == '\0' ||
        strcmp(terminalType, "dumb") == 0) {
        return false;
    }
    chooseCharacterSet();
    // One byte short of the buffer, so that what it holds always ends in a zero.
    FILE* complaints = fmemopen(gEditorComplaints, sizeof gEditorComplaints - 1, "w");
    if (complaints == nullptr) {
        return false;
    }
    setvbuf(complaints, nullptr, _IONBF, 0);
    gEditor = el_init("client", stdin, screen, complaints);
    gHistory = history_init();
    if (gEditor == nullptr || gHistory == nullptr) {
        reportFailure("start line editing", nullptr, "the line editor could not be set up");
        closeEditor();
        fclose(complaints);
        return false;
    }
    if (gEditorComplaints[0] != '\0') {
        // The terminal database has no entry for this terminal: the editor
        // would guess at its keys. Say why once, and read as the terminal
        // gives it.
        char reason[sizeof gEditorComplaints];
        const size_t end = strcspn(gEditorComplaints, ";\n");
        memcpy(reason, gEditorComplaints, end);
        reason[end] = '\0';
        reportFailure("start line editing", nullptr, reason);
        closeEditor();
        fclose(complaints);
        return false;
    }
    HistEvent event;
    history(gHistory, &event, H_SETSIZE, kHistoryLines);
    el_set(gEditor, EL_EDITOR, "emacs");
    el_set(gEditor, EL_PROMPT, emptyPrompt);
    el_set(gEditor, EL_HIST, history, gHistory);
    // Tab is text, as in a line the terminal or a pipe gives: the client
    // has nothing to complete.
    el_set(gEditor, EL_BIND, "^I", "ed-insert", nullptr);
    // Ctrl-C, Ctrl-Z or a hang-up while a line is edited give the terminal
    // its own mode back before the signal takes effect.
    el_set(gEditor, EL_SIGNAL, 1);
    return true;
}

int readEditedLine(char* buffer, int capacity, bool* lineEnded) {
    return readLineFrom(nextEditedByte, buffer, capacity, lineEnded);
}

const LineEditor kLibedit = {startEditor, readEditedLine};

}  // namespace

void installLineEditor() {
    nativeInstallLineEditor(&kLibedit);
}
