// Line editing for the client at a terminal, behind Platform::readLine.
#pragma once

// Whether the lines are read through the line editor: standard input is a
// terminal the editor can draw on and the build has one. Decided at the
// first call and kept for the run; anything else is read as it comes.
bool lineEditorTakesInput();
// Platform::readLine for lines read through the editor.
int readEditedLine(char* buffer, int capacity, bool* lineEnded);
