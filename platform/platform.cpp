// The output and diagnostic helpers that both programs share, built on the platform's calls.
#include "platform/platform.h"

#include <cstdio>
#include <cstring>

#include "common/utf8.h"
#include "platform/last_error.h"

void writeLine(const char* text) {
    // Every fixed message is short; a longer one is still written whole.
    char line[512];
    const size_t length = strlen(text);
    if (length + 1 > sizeof line) {
        writeOutput(text, length);
        writeOutput("\n", 1);
        return;
    }
    memcpy(line, text, length);
    line[length] = '\n';
    writeOutput(line, length + 1);
}

namespace {
const char* gProgramName = "";
}

void setProgramName(const char* name) {
    gProgramName = name;
}

void reportFailure(const char* attempt, FailureMemory* memory, const char* reason) {
    char why[160];
    if (reason == nullptr) {
        describeLastError(why, sizeof why);
        reason = why;
    }
    char line[sizeof memory->last];
    int length = snprintf(line, sizeof line, "%s: %s: %s\n", gProgramName, attempt, reason);
    if (length < 0) {
        return;
    }
    if (static_cast<size_t>(length) >= sizeof line) {
        // Cut between characters: a reason in UTF-8 cut inside one would
        // end in a replacement character, or in bytes a terminal misreads.
        // The line break takes the place of the first byte of a character.
        const size_t lineBreak = utf8CutBefore(line, sizeof line - 2);
        line[lineBreak] = '\n';
        line[lineBreak + 1] = '\0';
        length = static_cast<int>(lineBreak + 1);
    }
    if (memory != nullptr) {
        if (strcmp(memory->last, line) == 0) {
            return;
        }
        memcpy(memory->last, line, static_cast<size_t>(length) + 1);
    }
    writeDiagnostic(line, static_cast<size_t>(length));
}
