#include "server/output_buffer.h"

#include <cstring>

#include "platform/platform.h"

void outputFlush(OutputBuffer* out) {
    if (out->length > 0) {
        platform().writeOutput(out->data, out->length);
        out->length = 0;
    }
}

void outputReserveLine(OutputBuffer* out) {
    if (sizeof out->data - out->length < kLongestLine) {
        outputFlush(out);
    }
}

void outputText(OutputBuffer* out, const char* text, size_t length) {
    memcpy(out->data + out->length, text, length);
    out->length += length;
}

void outputDecimal(OutputBuffer* out, int value) {
    char digits[12];
    int count = 0;
    unsigned int magnitude = value < 0 ? 0u - static_cast<unsigned int>(value) : static_cast<unsigned int>(value);
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) {
        out->data[out->length++] = '-';
    }
    while (count > 0) {
        out->data[out->length++] = digits[--count];
    }
}

void outputPeerText(OutputBuffer* out, const char* text) {
    char* next = out->data + out->length;
    for (const unsigned char* in = reinterpret_cast<const unsigned char*>(text); *in != 0; ++in) {
        const unsigned char c = *in;
        if ((c < 0x20 && c != '\t') || c == 0x7F) {
            *next++ = '^';
            *next++ = static_cast<char>(c ^ 0x40);  // 0x1B -> '[', 0x0A -> 'J', 0x7F -> '?'
        } else {
            *next++ = static_cast<char>(c);
        }
    }
    out->length = static_cast<size_t>(next - out->data);
}
