#include "platform/platform.h"

#include <cstring>

namespace {
const Platform* gInstalled = nullptr;
}

const Platform& platform() {
    return gInstalled != nullptr ? *gInstalled : nativePlatform();
}

void installPlatform(const Platform* replacement) {
    gInstalled = replacement;
}

void writeLine(const char* text) {
    // Every fixed message is short; a longer one is still written whole.
    char line[512];
    const size_t length = strlen(text);
    if (length + 1 > sizeof line) {
        platform().writeOutput(text, length);
        platform().writeOutput("\n", 1);
        return;
    }
    memcpy(line, text, length);
    line[length] = '\n';
    platform().writeOutput(line, length + 1);
}
