// Bounded line input, shared by the consoles of every platform (see readLine in platform/platform.h).
#pragma once

#include <cstddef>

// Reads bytes from `nextRaw` (EOF at the end of input).
int readLineFrom(int (*nextRaw)(), char* buffer, int capacity, bool* lineEnded);
// The C runtime's standard input, one byte at a time: Windows' redirected
// input (the POSIX console reads descriptor 0 in blocks of its own).
int readStandardInputByte();
// One byte of standard input after the lines read so far from `nextRaw`,
// bytes the line reader has read ahead included (EOF at the end of input).
int readStandardInputKey(int (*nextRaw)());
// Whether the next readLineFrom with this capacity needs nothing beyond
// the `count` bytes its source holds already at `unread` and the bytes it
// has read ahead: they end a line, or are more than one piece takes.
bool lineAtHand(const char* unread, size_t count, int capacity);
