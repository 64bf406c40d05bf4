// Line editing for the client at a terminal, behind readLine.
//
// The console reads every line as it comes until an editor is installed;
// only the client's own start-up installs one, in a build that found
// libedit, so every other program neither links nor loads the library.
// A plain function pointer set at run time, which every linker takes.
#pragma once

// What the console calls once an editor is installed.
struct LineEditor {
    // Starts the editor when standard input is a terminal it can draw on,
    // and says whether it did. Called once, before the first line: the
    // console keeps the answer for the run.
    bool (*takesInput)();
    // readLine for lines read through the editor.
    int (*readLine)(char* buffer, int capacity, bool* lineEnded);
    // Whether the next of those lines is at hand (readLine's moreAtHand).
    bool (*lineAtHand)(int capacity);
    // For the pause: drops the rest of a paste that was under way, and
    // gives the terminal its own way of pasting and its own mode back,
    // dropping what was typed ahead. Returns whether anything was.
    bool (*finishEditing)();
};

// The console's side (posix/console.cpp): before the first line is read.
void nativeInstallLineEditor(const LineEditor* editor);

// The editor's side (posix/line_editor.cpp, the client with libedit only).
void installLineEditor();
