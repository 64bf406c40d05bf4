#include "server/output_buffer.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

namespace {

#if defined(__SSE2__)
// Sixteen bytes at a time, with the vector unit every x86-64 has.
constexpr ptrdiff_t kBlock = 16;

// Whether any of kBlock bytes may need showing as a caret pair: below 0x20
// (tab among them, sorted out byte by byte) or 0x7F. Exact as a yes/no.
bool anyControlByte(const unsigned char* block) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
    const __m128i below20 = _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1F)), bytes);
    const __m128i del = _mm_cmpeq_epi8(bytes, _mm_set1_epi8(0x7F));
    return _mm_movemask_epi8(_mm_or_si128(below20, del)) != 0;
}
#else
constexpr ptrdiff_t kBlock = 8;
constexpr uint64_t kEveryByte = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;

bool anyControlByte(const unsigned char* block) {
    uint64_t bytes;
    memcpy(&bytes, block, sizeof bytes);
    const uint64_t below20 = (bytes - 0x20 * kEveryByte) & ~bytes & kHighBits;
    const uint64_t del = bytes ^ (0x7F * kEveryByte);
    const uint64_t isDel = (del - kEveryByte) & ~del & kHighBits;
    return (below20 | isDel) != 0;
}
#endif

bool needsCaret(unsigned char c) {
    return (c < 0x20 && c != '\t') || c == 0x7F;
}

}  // namespace

void outputPeerText(OutputBuffer* out, const char* text) {
    // Peers' text is nearly always clean: find the clean runs a block of
    // bytes at a time and copy them whole; only the bytes around a control
    // byte are looked at one by one.
    const size_t length = strlen(text);
    const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* const end = in + length;
    char* next = out->data + out->length;
    while (in < end) {
        const unsigned char* clean = in;
        for (;;) {
            if (end - clean < kBlock) {
                while (clean < end && !needsCaret(*clean)) {
                    ++clean;
                }
                break;
            }
            if (!anyControlByte(clean)) {
                clean += kBlock;
                continue;
            }
            // Look inside this block only; a tab alone lets the scan go on.
            const unsigned char* const blockEnd = clean + kBlock;
            while (clean < blockEnd && !needsCaret(*clean)) {
                ++clean;
            }
            if (clean < blockEnd) {
                break;
            }
        }
        memcpy(next, in, static_cast<size_t>(clean - in));
        next += clean - in;
        in = clean;
        if (in < end) {
            *next++ = '^';
            *next++ = static_cast<char>(*in ^ 0x40);  // 0x1B -> '[', 0x0A -> 'J', 0x7F -> '?'
            ++in;
        }
    }
    out->length = static_cast<size_t>(next - out->data);
}
