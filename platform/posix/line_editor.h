// Line editing for the client at a terminal, behind Platform::readLine.
//
// Defined only in a program linked with the editor (the client, in a build
// that found libedit). The declarations are weak, so that every other
// program leaves them null, reads its input as it comes and never loads the
// library.
#pragma once

// Starts the line editor when standard input is a terminal it can draw on,
// and says whether it did. Called once, before the first line: its caller
// keeps the answer for the run.
__attribute__((weak)) bool lineEditorTakesInput();
// Platform::readLine for lines read through the editor.
__attribute__((weak)) int readEditedLine(char* buffer, int capacity, bool* lineEnded);
