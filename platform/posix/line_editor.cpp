// Line editing at a terminal, with libedit; built into the client where libedit is found.
//
// A terminal's own line mode knows no cursor keys and no history, and keeps
// at most 4095 bytes of a line. The editor gives what a console's line input
// gives: moving and deleting anywhere in the line, Home and End, Insert,
// Esc, the lines typed in this run under Up and Down, and lines of any
// length. Every other key types itself or does nothing. An edited line goes
// through the same line reader as piped input, so its bytes, its CR LF rule
// and its split into pieces are those of the same line piped in.
#include "platform/posix/line_editor.h"

#include <histedit.h>
#include <langinfo.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "common/line_input.h"
#include "platform/platform.h"

namespace {

EditLine* gEditor = nullptr;
// Where the editor draws, while the terminal brackets pastes.
FILE* gScreen = nullptr;
HistoryW* gHistory = nullptr;
// Lines typed in this run that Up and Down go through; kept in memory only.
constexpr int kHistoryLines = 1000;

// The line el_wgets gave last, in the library's own storage (valid until
// its next call), how much of it has been handed over, and the bytes of
// the character being handed over.
const wchar_t* gEditedLine = nullptr;
int gEditedLength = 0;
int gEditedTaken = 0;
bool gEditorInputEnded = false;
char gCharacterBytes[MB_LEN_MAX];
int gCharacterLength = 0;
int gCharacterTaken = 0;
mbstate_t gEncoding{};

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

// ---- Reading keys.
//
// The library reads the keys through readKey, for what its own reader
// cannot do. A byte that is no character of the character set (a stray
// byte in UTF-8 text) would be dropped there; here it becomes a character
// of its own that stands for that byte (the low half of the UTF-16
// surrogates, which no character set decodes to) and turns back into the
// byte when the line is handed over. A key the library has no binding for,
// F1 or Ctrl-Left, it would drop only as far as the sequence differs from
// a bound one and type the rest as text; here each sequence is read whole
// and handed on only when it is bound. And the library has no notion of
// time, which alone tells the Esc key from the start of a sequence.

constexpr wchar_t kStrayByteBase = 0xDC00;  // + the byte, 0x80 to 0xFF

// A key's bytes arrive together: what follows an Esc, or the rest of a
// character, within a tenth of a second belongs to it. Later bytes are keys
// of their own (Esc typed, then x).
constexpr int kKeyMilliseconds = 100;
constexpr int kNoByteInTime = -2;

// Bytes read ahead and given back: the rest of what turned out to be no
// character, or the byte that cut a sequence short.
unsigned char gGivenBack[MB_LEN_MAX];
int gGivenBackCount = 0;

// Given back last, read first.
void giveBack(int byte) {
    gGivenBack[gGivenBackCount++] = static_cast<unsigned char>(byte);
}

// The next byte from the terminal, EOF at the end of input or on a read
// error, or, for the rest of a key, kNoByteInTime when none came in time.
// One byte at a time, as the library reads: what is typed after the line
// that ends the input stays in the terminal, for the pause and for
// whatever reads the terminal after the client.
int nextByte(bool restOfKey) {
    if (gGivenBackCount > 0) {
        return gGivenBack[--gGivenBackCount];
    }
    if (restOfKey) {
        pollfd input = {STDIN_FILENO, POLLIN, 0};
        int ready;
        while ((ready = poll(&input, 1, kKeyMilliseconds)) < 0 && errno == EINTR) {
        }
        if (ready == 0) {
            return kNoByteInTime;
        }
    }
    // A signal (a resize, fg after Ctrl-Z) is the library's to handle in
    // its own handlers; the read goes on.
    unsigned char byte;
    ssize_t count;
    while ((count = read(STDIN_FILENO, &byte, 1)) < 0 && errno == EINTR) {
    }
    return count == 1 ? byte : EOF;
}

// One character of the locale's character set starting with `first`, or
// the stand-in for `first` when no character starts there; the bytes after
// it are then read again.
wchar_t decodeCharacter(int first) {
    unsigned char bytes[MB_LEN_MAX] = {static_cast<unsigned char>(first)};
    int count = 1;
    while (true) {
        mbstate_t state{};
        wchar_t character;
        const size_t result = mbrtowc(&character, reinterpret_cast<const char*>(bytes),
                                      static_cast<size_t>(count), &state);
        if (result != static_cast<size_t>(-1) && result != static_cast<size_t>(-2)) {
            return character;
        }
        const bool started = result == static_cast<size_t>(-2) && count < MB_LEN_MAX;
        const int next = started ? nextByte(true) : EOF;
        if (next < 0) {
            // Not a character, nor the start of one that came in time.
            while (count > 1) {
                giveBack(bytes[--count]);
            }
            return kStrayByteBase + bytes[0];
        }
        bytes[count++] = static_cast<unsigned char>(next);
    }
}

// The sequences that the editing keys send in xterm, the Linux console,
// rxvt, screen and tmux, and what each does; readKey hands on no other.
// The last is Esc alone as readEscapeKey hands it on, Esc twice: the
// library reads on after an Esc until a sequence is whole, and no typed
// key reaches it in that form, since an Esc read after an Esc starts a key
// of its own.
struct Binding {
    const wchar_t* key;
    const wchar_t* command;
};
const Binding kSequences[] = {
    {L"\033[A", L"ed-prev-history"},     {L"\033OA", L"ed-prev-history"},      // Up
    {L"\033[B", L"ed-next-history"},     {L"\033OB", L"ed-next-history"},      // Down
    {L"\033[C", L"ed-next-char"},        {L"\033OC", L"ed-next-char"},         // Right
    {L"\033[D", L"ed-prev-char"},        {L"\033OD", L"ed-prev-char"},         // Left
    {L"\033[H", L"ed-move-to-beg"},      {L"\033OH", L"ed-move-to-beg"},       // Home
    {L"\033[1~", L"ed-move-to-beg"},     {L"\033[7~", L"ed-move-to-beg"},
    {L"\033[F", L"ed-move-to-end"},      {L"\033OF", L"ed-move-to-end"},       // End
    {L"\033[4~", L"ed-move-to-end"},     {L"\033[8~", L"ed-move-to-end"},
    {L"\033[2~", L"em-toggle-overwrite"},                                       // Insert
    {L"\033[3~", L"ed-delete-next-char"},                                      // Delete
    {L"\033\033", L"em-kill-line"},                                            // Esc
};

bool isBound(const wchar_t* sequence) {
    for (const Binding& binding : kSequences) {
        if (wcscmp(binding.key, sequence) == 0) {
            return true;
        }
    }
    return false;
}

// The longest key kept; a longer one is read to its end all the same.
constexpr int kLongestKey = 15;

// After an Esc: the key it starts, Esc first, into `key` (room for
// kLongestKey characters and a zero), and whether it came whole. Esc alone
// has no byte after it in time, or another Esc. ESC [ takes parameter bytes
// up to a final one from @ to ~, ESC O one byte; a byte that no sequence
// holds (a control, a byte from 0x80 up) cuts the key short and is a key
// of its own. Any other byte is Alt and a key, whose character goes with it.
bool readEscapeKey(wchar_t* key) {
    key[0] = L'\033';
    int length = 1;
    const int second = nextByte(true);
    if (second < 0 || second == '\033') {
        if (second == '\033') {
            giveBack(second);
        }
        wcscpy(key, L"\033\033");
        return true;
    }
    if (second != '[' && second != 'O') {
        decodeCharacter(second);
        return false;
    }
    key[length++] = static_cast<wchar_t>(second);
    while (true) {
        const int next = nextByte(true);
        if (next < 0x20 || next > 0x7e) {
            if (next >= 0) {
                giveBack(next);
            }
            return false;
        }
        if (length < kLongestKey) {
            key[length++] = static_cast<wchar_t>(next);
        }
        if (second == 'O' || (next >= '@' && next <= '~')) {
            key[length] = L'\0';
            return true;
        }
    }
}

// ---- Pasting.
//
// The terminal is asked to bracket what is pasted (mode 2004, which xterm,
// the Linux console's successors, screen and tmux know): a paste comes
// between ESC [200~ and ESC [201~, and its bytes are text, as the same
// lines piped in would be, never editing keys. Its line ends end lines.

bool gPasting = false;
// Text of the paste read ahead of its next line end, for ignoreKey.
wchar_t gPasted[512];
int gPastedCount = 0;

// After an Esc inside a paste: whether the paste's end follows. If not,
// the bytes read are given back and the Esc is text.
bool pasteEndsHere() {
    static const char kEnd[] = "[201~";
    int matched = 0;
    int byte = 0;
    while (matched < 5 && (byte = nextByte(false)) == kEnd[matched]) {
        ++matched;
    }
    if (matched == 5) {
        return true;
    }
    if (byte != EOF) {
        giveBack(byte);
    }
    while (matched > 0) {
        giveBack(kEnd[--matched]);
    }
    return false;
}

// The paste's next step: 1 and its line end, or first 1 and the text
// before it (in gPasted, for ignoreKey, bound to the zero character),
// or 0 once it has ended. A terminal pastes a line end as CR; the LF of a
// CR LF goes with it, and a zero byte is dropped (the library's line has
// no room for one).
int readPasted(wchar_t* character) {
    static int previous = 0;
    *character = L'\0';
    gPastedCount = 0;
    while (gPasting && gPastedCount < static_cast<int>(sizeof gPasted / sizeof gPasted[0]) - 1) {
        const int byte = nextByte(false);
        const bool lfOfCrLf = byte == '\n' && previous == '\r';
        previous = byte;
        if (byte == EOF || (byte == '\033' && pasteEndsHere())) {
            gPasting = false;
        } else if ((byte == '\r' || byte == '\n') && !lfOfCrLf) {
            if (gPastedCount == 0) {
                *character = L'\n';
                return 1;
            }
            giveBack(byte);
            previous = 0;
            break;
        } else if (byte != 0 && !lfOfCrLf) {
            gPasted[gPastedCount++] = byte < 0x80 ? static_cast<wchar_t>(byte) : decodeCharacter(byte);
        }
    }
    return gPastedCount > 0 ? 1 : 0;
}

// The library's character reader (EL_GETCFN): 1 and a character, or 0 at
// the end of input and on a read error: either ends the input. Of a bound
// sequence, the rest goes to the library's input queue, which it reads
// before it comes back here.
int readKey(EditLine* editor, wchar_t* character) {
    while (true) {
        if (gPasting && readPasted(character) == 1) {
            return 1;
        }
        const int first = nextByte(false);
        if (first == EOF) {
            return 0;
        }
        if (first != '\033') {
            *character = first < 0x80 ? static_cast<wchar_t>(first) : decodeCharacter(first);
            return 1;
        }
        wchar_t key[kLongestKey + 1];
        const bool whole = readEscapeKey(key);
        if (whole && wcscmp(key, L"\033[200~") == 0) {
            gPasting = true;
            continue;
        }
        if (whole && isBound(key)) {
            el_wpush(editor, key + 1);
            *character = key[0];
            return 1;
        }
    }
}

// ---- The keys' functions of our own.

// Ctrl-D: the end of input on an empty line, as a terminal's line mode has
// it, and nothing shown for it, so that what follows starts on that line.
// Within a line it deletes the character under the cursor.
unsigned char deleteOrEnd(EditLine* editor, int) {
    const LineInfoW* line = el_wline(editor);
    if (line->buffer == line->lastchar) {
        return CC_EOF;
    }
    if (line->cursor == line->lastchar) {
        return CC_NORM;
    }
    el_cursor(editor, 1);
    el_wdeletestr(editor, 1);
    return CC_REFRESH;
}

// Every control key that edits nothing; unlike the library's own, it does
// not ring the bell. readPasted hands a paste's text over through it, as a
// zero character: the text is inserted as it stands.
unsigned char ignoreKey(EditLine* editor, int) {
    if (gPastedCount == 0) {
        return CC_NORM;
    }
    gPasted[gPastedCount] = L'\0';
    gPastedCount = 0;
    el_winsertstr(editor, gPasted);
    return CC_REFRESH;
}

// The single keys that edit.
const Binding kKeys[] = {
    {L"^A", L"ed-move-to-beg"},      {L"^E", L"ed-move-to-end"},
    {L"^K", L"ed-kill-line"},        {L"^U", L"vi-kill-line-prev"},  // to the start of the line
    {L"^W", L"ed-delete-prev-word"}, {L"^D", L"delete-or-end"},
    // Backspace, as terminals send it: DEL, or Ctrl-H in some.
    {L"^?", L"ed-delete-prev-char"}, {L"^H", L"ed-delete-prev-char"},
    {L"^M", L"ed-newline"},          {L"^J", L"ed-newline"},
    // Tab is text, as in a line the terminal or a pipe gives: the client
    // has nothing to complete.
    {L"^I", L"ed-insert"},
};

void bindKeys() {
    el_wset(gEditor, EL_ADDFN, L"delete-or-end",
            L"Delete the character under the cursor, or end the input", deleteOrEnd);
    el_wset(gEditor, EL_ADDFN, L"ignore-key", L"Do nothing", ignoreKey);
    // Control characters other than those edit nothing (Ctrl-L clears no
    // screen); every other character types itself, those from U+0080 to
    // U+00FF included, which the library would take for Alt and a key. The
    // bind command takes any key written in octal.
    for (int byte = 0; byte < 0x100; ++byte) {
        wchar_t key[6];
        swprintf(key, sizeof key / sizeof key[0], L"\\%o", byte);
        el_wset(gEditor, EL_BIND, key, byte < 0x20 ? L"ignore-key" : L"ed-insert", nullptr);
    }
    for (const Binding& binding : kKeys) {
        el_wset(gEditor, EL_BIND, binding.key, binding.command, nullptr);
    }
    // The sequences after the single keys: binding one makes Esc its first key.
    for (const Binding& binding : kSequences) {
        el_wset(gEditor, EL_BIND, binding.key, binding.command, nullptr);
    }
}

// ---- Handing lines over.

void rememberLine(const wchar_t* line, int count) {
    // An empty line (its line break alone) is nothing to recall.
    if (count > 1 || line[0] != L'\n') {
        HistEventW event;
        history_w(gHistory, &event, H_ENTER, line);
    }
}

// The bytes of one character of the line: what was typed, a stray byte as
// the byte itself.
void encodeCharacter(wchar_t character) {
    gCharacterTaken = 0;
    if (character >= kStrayByteBase + 0x80 && character <= kStrayByteBase + 0xFF) {
        gCharacterBytes[0] = static_cast<char>(character - kStrayByteBase);
        gCharacterLength = 1;
        return;
    }
    const size_t count = wcrtomb(gCharacterBytes, character, &gEncoding);
    // Every character came out of the same decoding; one that does not go
    // back cannot have been typed.
    gCharacterLength = count == static_cast<size_t>(-1) ? 0 : static_cast<int>(count);
}

int nextEditedByte() {
    while (gCharacterTaken == gCharacterLength) {
        if (gEditedTaken == gEditedLength) {
            if (gEditorInputEnded) {
                return EOF;
            }
            // The editor waits for the next line. Ctrl-D on an empty line
            // gives no line and a count of 0; a failed read gives -1. Either
            // is the end of input.
            int count = 0;
            const wchar_t* line = el_wgets(gEditor, &count);
            if (line == nullptr || count <= 0) {
                gEditorInputEnded = true;
                return EOF;
            }
            gEditedLine = line;
            gEditedLength = count;
            gEditedTaken = 0;
            rememberLine(line, count);
        }
        encodeCharacter(gEditedLine[gEditedTaken++]);
    }
    return static_cast<unsigned char>(gCharacterBytes[gCharacterTaken++]);
}

void closeEditor() {
    if (gEditor != nullptr) {
        el_end(gEditor);
        gEditor = nullptr;
    }
    if (gHistory != nullptr) {
        history_wend(gHistory);
        gHistory = nullptr;
    }
}

bool startEditor() {
    if (!isatty(STDIN_FILENO)) {
        return false;
    }
    // The editor draws the line where the user sees it: on standard output,
    // or on standard error when only that is the terminal, so that output
    // sent to a file or a pipe gets the program's lines and nothing of the
    // editing.
    FILE* screen = isatty(STDOUT_FILENO) ? stdout : isatty(STDERR_FILENO) ? stderr : nullptr;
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
    gHistory = history_winit();
    const char* reason = nullptr;
    if (gEditor == nullptr || gHistory == nullptr) {
        reason = "the line editor could not be set up";
    } else if (gEditorComplaints[0] != '\0') {
        // The terminal database has no entry for this terminal: the editor
        // would guess at its keys. Say why once, and read as the terminal
        // gives it.
        gEditorComplaints[strcspn(gEditorComplaints, ";\n")] = '\0';
        reason = gEditorComplaints;
    }
    if (reason != nullptr) {
        reportFailure("start line editing", nullptr, reason);
        closeEditor();
        fclose(complaints);
        return false;
    }
    HistEventW event;
    history_w(gHistory, &event, H_SETSIZE, kHistoryLines);
    el_set(gEditor, EL_EDITOR, "emacs");
    el_set(gEditor, EL_PROMPT, emptyPrompt);
    el_wset(gEditor, EL_HIST, history_w, gHistory);
    el_wset(gEditor, EL_GETCFN, readKey);
    bindKeys();
    // Ctrl-C, Ctrl-Z or a hang-up while a line is edited give the terminal
    // its own mode back before the signal takes effect.
    el_set(gEditor, EL_SIGNAL, 1);
    // Between two lines the library would give the terminal its own line
    // mode, in which the bytes of a paste that arrive meanwhile are edited
    // (Ctrl-W erases a word) and echoed before the editor reads them. Kept
    // out of it instead; closeEditor gives the terminal its mode back.
    el_set(gEditor, EL_SETTY, "-x", "-icanon", "-echo", nullptr);
    fputs("\033[?2004h", screen);
    fflush(screen);
    gScreen = screen;
    return true;
}

int readEditedLine(char* buffer, int capacity, bool* lineEnded) {
    return readLineFrom(nextEditedByte, buffer, capacity, lineEnded);
}

// At hand: the rest of the line the editor gave, as far as it ends a line
// or fills a piece (each character is at least one byte).
bool editedLineAtHand(int capacity) {
    if (gEditorInputEnded) {
        return true;
    }
    const int left = gEditedLength - gEditedTaken;
    if (left >= capacity + 2 || (left > 0 && wmemchr(gEditedLine + gEditedTaken, L'\n', static_cast<size_t>(left)) != nullptr)) {
        return true;
    }
    return lineAtHand(gCharacterBytes + gCharacterTaken, static_cast<size_t>(gCharacterLength - gCharacterTaken),
                      capacity);
}

// For the pause, once nothing more is read: the rest of a paste that held
// the line that ended the input is read to its end however late that
// comes, so that none of it is left for whoever reads the terminal next,
// and the terminal pastes as it did before, in the mode it had before.
bool finishEditing() {
    while (gPasting) {
        const int byte = nextByte(false);
        gPasting = byte != EOF && !(byte == '\033' && pasteEndsHere());
    }
    fputs("\033[?2004l", gScreen);
    fflush(gScreen);
    pollfd input = {STDIN_FILENO, POLLIN, 0};
    const bool typedAhead = gGivenBackCount > 0 || poll(&input, 1, 0) > 0;
    closeEditor();  // the library gives the mode back, dropping what waits
    return typedAhead;
}

const LineEditor kLibedit = {startEditor, readEditedLine, editedLineAtHand, finishEditing};

}  // namespace

void installLineEditor() {
    nativeInstallLineEditor(&kLibedit);
}
