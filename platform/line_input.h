// Bounded line input, shared by the native platforms (see Platform::readLine).
#pragma once

// Reads bytes from `nextRaw` (EOF at the end of input).
int readLineFrom(int (*nextRaw)(), char* buffer, int capacity, bool* lineEnded);
// The C runtime's standard input, one byte at a time, and lines read from it.
int readStandardInputByte();
int readConsoleLine(char* buffer, int capacity, bool* lineEnded);
// One byte of standard input after the lines read so far, bytes the line
// reader has read ahead included (EOF at the end of input).
int readStandardInputKey();
