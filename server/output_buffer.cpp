// The service loop's output buffer, and how a peer's text is shown in it.
#include "server/output_buffer.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
// SSE2 where the compiler promises it: GCC and Clang say so with __SSE2__,
// Visual C++ never does, and has it on every x64 build and on a 32-bit x86
// build made with /arch:SSE2 or more.
#if (defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)) && \
    !defined(LUMBRANO_PORTABLE_SCAN)
#define LUMBRANO_SSE2_SCAN 1
#include <emmintrin.h>
#endif

#include "platform/platform.h"
#include "common/utf8.h"

void outputFlush(OutputBuffer* out) {
    if (out->length > 0) {
        writeOutput(out->data, out->length);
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

// From here to outputPeerText: for speed, skippable on a first reading. The
// plain form of the same rule, a byte at a time, is render() in
// tests/fuzz/frame_fuzz.cpp, which the fuzzer holds this code to.
#if defined(LUMBRANO_SSE2_SCAN)
// Sixteen bytes at a time, with the vector unit every x86-64 has.
constexpr ptrdiff_t kBlock = 16;

// Whether any of kBlock bytes may need showing in another notation: below
// 0x20 (tab among them, sorted out byte by byte), 0x7F, or 0x80 to 0x9F (a
// C1 control, its second UTF-8 byte, or a continuation byte that is none of
// those, sorted out byte by byte). Exact as a yes/no. Bytes from 0xA0 up,
// the bulk of UTF-8 text outside ASCII, never stop the scan.
bool anySuspectByte(const unsigned char* block) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
    const __m128i low7 = _mm_and_si128(bytes, _mm_set1_epi8(0x7F));
    const __m128i below20 = _mm_cmpeq_epi8(_mm_min_epu8(low7, _mm_set1_epi8(0x1F)), low7);
    const __m128i del = _mm_cmpeq_epi8(bytes, _mm_set1_epi8(0x7F));
    return _mm_movemask_epi8(_mm_or_si128(below20, del)) != 0;
}
#else
constexpr ptrdiff_t kBlock = 8;
constexpr uint64_t kEveryByte = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;

bool anySuspectByte(const unsigned char* block) {
    uint64_t bytes;
    memcpy(&bytes, block, sizeof bytes);
    // Below 0x20 once the top bit is dropped: 0x00-0x1F and 0x80-0x9F.
    const uint64_t low7 = bytes & ~kHighBits;
    const uint64_t below20 = (low7 - 0x20 * kEveryByte) & kHighBits;
    const uint64_t del = bytes ^ (0x7F * kEveryByte);
    const uint64_t isDel = (del - kEveryByte) & ~del & kHighBits;
    return (below20 | isDel) != 0;
}
#endif

bool isSuspect(unsigned char c) {
    return (c & 0x7F) < 0x20 || c == 0x7F;
}

bool isContinuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// Which bytes 0x80 to 0x9F of their own the output shows as controls (see
// outputControlBytes in platform/platform.h), asked for only once such a byte turns up
// in a text: a Windows console shows most of them as letters of its code
// page, and a Windows peer sends those.
struct StrayBytes {
    bool known;
    uint32_t controls;
};

bool strayByteIsControl(StrayBytes* stray, unsigned char c) {
    if (!stray->known) {
        stray->controls = outputControlBytes();
        stray->known = true;
    }
    return ((stray->controls >> (c - 0x80)) & 1u) != 0;
}

// From a character boundary: walks over text outside ASCII a character at
// a time, as long as it prints as it came (valid UTF-8 but U+0080 to
// U+009F, and bytes from 0xA0 up that are no part of one). Stops at a C0
// control or DEL, before a clean block of ASCII, at the C2 of U+0080 to U+009F, or at a byte 0x80 to 0x9F of
// its own that the output shows as a control: at a boundary, such a byte
// belongs to no valid character. Printable ASCII between characters is
// walked over too.
const unsigned char* walkOutsideAscii(const unsigned char* at, const unsigned char* end, StrayBytes* stray) {
    while (at < end) {
        const unsigned char c = *at;
        if (c < 0x80) {
            // Blanks and punctuation between characters: go on here, unless
            // a whole clean block follows, which the block scan takes faster.
            if (isSuspect(c) || (end - at >= kBlock && !anySuspectByte(at))) {
                return at;
            }
            ++at;
            continue;
        }
        if (c < 0xA0) {
            if (strayByteIsControl(stray, c)) {
                return at;
            }
            ++at;  // a letter of the output's code page
            continue;
        }
        const ptrdiff_t length = static_cast<ptrdiff_t>(
            utf8CharacterLength(reinterpret_cast<const char*>(at), static_cast<size_t>(end - at)));
        if (length == 0) {
            ++at;  // no valid character: the byte as it came
            continue;
        }
        if (c == 0xC2 && at[1] < 0xA0) {
            return at;
        }
        at += length;
    }
    return at;
}

// The end of the run from `at` on that prints as it came. `at` is a
// character boundary, so the lead of a character that holds a later byte
// is never before it.
const unsigned char* cleanRunEnd(const unsigned char* at, const unsigned char* end, StrayBytes* stray) {
    const unsigned char* const runStart = at;
    for (;;) {
        while (end - at >= kBlock && !anySuspectByte(at)) {
            at += kBlock;
        }
        // Within this block only, then back to whole blocks.
        const unsigned char* const blockEnd = end - at < kBlock ? end : at + kBlock;
        while (at < blockEnd && !isSuspect(*at)) {
            ++at;
        }
        if (at == end) {
            return end;
        }
        if (at == blockEnd || *at == '\t') {
            at += at == blockEnd ? 0 : 1;
            continue;
        }
        if (*at < 0x80) {
            return at;  // a C0 control or DEL
        }
        // 0x80 to 0x9F: go back to the start of the character it may be part
        // of (a lead byte is never a continuation byte, and none is more
        // than three bytes back), then walk forward whole characters.
        const unsigned char* lead = at;
        while (lead > runStart && at - lead < 3 && isContinuation(*lead)) {
            --lead;
        }
        at = walkOutsideAscii(*lead >= 0xC0 ? lead : at, end, stray);
        if (at == end || *at >= 0x80) {
            return at;
        }
    }
}

// The notation a byte is shown in: ^X for a C0 control or DEL (0x1B as ^[,
// 0x0A as ^J, 0x7F as ^?), M-^X for a C1 control, the byte 0x80 more.
char* showControl(char* next, unsigned char c) {
    if (c >= 0x80) {
        *next++ = 'M';
        *next++ = '-';
    }
    *next++ = '^';
    *next++ = static_cast<char>((c & 0x7F) ^ 0x40);
    return next;
}

}  // namespace

void outputPeerText(OutputBuffer* out, const char* text) {
    // Peers' text is nearly always clean: find the clean runs a block of
    // bytes at a time (a character at a time outside ASCII, where bytes
    // 0x80 to 0x9F are common) and copy them whole.
    const size_t length = strlen(text);
    const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* const end = in + length;
    char* next = out->data + out->length;
    StrayBytes stray = {false, 0};
    while (in < end) {
        const unsigned char* const clean = cleanRunEnd(in, end, &stray);
        memcpy(next, in, static_cast<size_t>(clean - in));
        next += clean - in;
        in = clean;
        if (in == end) {
            break;
        }
        if (*in == 0xC2) {
            next = showControl(next, in[1]);  // U+0080 to U+009F in UTF-8
            in += 2;
        } else {
            next = showControl(next, *in);  // C0, DEL, or a C1 byte of its own
            ++in;
        }
    }
    out->length = static_cast<size_t>(next - out->data);
}
