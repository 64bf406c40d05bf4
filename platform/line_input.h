#pragma once

// Standard C line input, shared by the native platforms (see Platform::readLine).
int readConsoleLine(char* buffer, int capacity, bool* lineEnded);
