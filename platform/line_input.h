// Bounded line input, shared by the native platforms (see Platform::readLine).
#pragma once

// Reads bytes from `nextRaw` (EOF at the end of input).
int readLineFrom(int (*nextRaw)(), char* buffer, int capacity, bool* lineEnded);
// The C runtime's standard input, one byte at a time: Windows' redirected
// input (the POSIX console reads descriptor 0 in blocks of its own).
int readStandardInputByte();
// One byte of standard input after the lines read so far from `nextRaw`,
// bytes the line reader has read ahead included (EOF at the end of input).
int readStandardInputKey(int (*nextRaw)());
