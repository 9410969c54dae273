// UTF-8 / UTF-16 transcoding shared by the platform libraries' text conversions (not part of the API).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace com_utf {

// The number of leading units (bytes) below 0x80, checked sixteen at a time.
inline size_t AsciiPrefix(const char16_t* s, size_t n) {
    // The block loops only learn that a block holds a higher unit and stop; the last loop finds
    // the exact place. For "abcdé" the four-unit step passes abcd and the single step stops at é,
    // giving 4.
    size_t i = 0;
#if defined(__SSE2__)
    // Any unit of 0x80 or above has a bit in this mask.
    const __m128i high = _mm_set1_epi16(static_cast<short>(0xFF80));
    for (; i + 16 <= n; i += 16) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 8));
        __m128i any = _mm_and_si128(_mm_or_si128(a, b), high);
        // Each zero byte compares equal and sets one bit, so the result is 0xFFFF just when all 16
        // units are ASCII.
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) != 0xFFFF) break;
    }
#endif
    for (; i + 4 <= n; i += 4) {
        uint64_t w;
        // memcpy reads four units at once without needing s to be aligned for uint64_t.
        std::memcpy(&w, s + i, sizeof w);
        if (w & 0xFF80FF80FF80FF80ull) break;
    }
    while (i < n && s[i] < 0x80) ++i;
    return i;
}
inline size_t AsciiPrefix(const unsigned char* s, size_t n) {
    size_t i = 0;
#if defined(__SSE2__)
    // movemask collects the top bit of each byte, which is clear in ASCII.
    for (; i + 16 <= n; i += 16)
        if (_mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i))) != 0) break;
#endif
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, s + i, sizeof w);
        if (w & 0x8080808080808080ull) break;
    }
    while (i < n && s[i] < 0x80) ++i;
    return i;
}
// Copies n ASCII units, narrowing or widening them.
inline void CopyAscii(const char16_t* from, size_t n, char* to) {
    size_t i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i + 8));
        // packus saturates while the loop below truncates: 0x0141 would give 0xFF here and 0x41
        // there. The units must already be known to be ASCII, as AsciiPrefix finds them.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), _mm_packus_epi16(a, b));
    }
#endif
    for (; i < n; ++i) to[i] = static_cast<char>(from[i]);
}
inline void CopyAscii(const unsigned char* from, size_t n, char16_t* to) {
    size_t i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
        // Interleaving with zero bytes widens each byte to a 16-bit unit; the low eight bytes go
        // first.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), _mm_unpacklo_epi8(v, _mm_setzero_si128()));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i + 8), _mm_unpackhi_epi8(v, _mm_setzero_si128()));
    }
#endif
    for (; i < n; ++i) to[i] = from[i];
}

constexpr uint32_t kReplacement = 0xFFFD;

// Calls emit(code point) for every character of the UTF-8 bytes; a malformed sequence (each
// maximal ill-formed subpart, or with `eachByte` each byte that does not begin a well-formed
// sequence) gives invalid() and then the replacement character.
template <class Emit, class Invalid>
void DecodeUtf8(const unsigned char* s, size_t n, Emit emit, Invalid invalid, bool eachByte = false) {
    size_t i = 0;
    while (i < n) {
        unsigned b = s[i];
        if (b < 0x80) {
            emit(b);
            ++i;
            continue;
        }
        int need;
        uint32_t cp;
        // The range allowed for the next continuation byte. Some lead bytes narrow it for the
        // first one, to refuse overlong forms, surrogates and values above U+10FFFF; the loop then
        // widens it again.
        unsigned lo = 0x80, hi = 0xBF;
        // C0 and C1 are left out, as they could only encode values below 0x80. They end in the
        // last branch, with stray continuation bytes and F5 to FF.
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
            cp = b & 0x1F;
        } else if (b == 0xE0) {
            need = 2;
            cp = b & 0x0F;
            lo = 0xA0;
        } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
            need = 2;
            cp = b & 0x0F;
        } else if (b == 0xED) {  // no encoded surrogates
            need = 2;
            cp = b & 0x0F;
            hi = 0x9F;
        } else if (b == 0xF0) {
            need = 3;
            cp = b & 0x07;
            lo = 0x90;
        } else if (b >= 0xF1 && b <= 0xF3) {
            need = 3;
            cp = b & 0x07;
        } else if (b == 0xF4) {  // nothing above U+10FFFF
            need = 3;
            cp = b & 0x07;
            hi = 0x8F;
        } else {
            invalid();
            emit(kReplacement);
            ++i;
            continue;
        }
        size_t j = i + 1;
        int k = 0;
        for (; k < need && j < n; ++k, ++j) {
            unsigned c = s[j];
            if (c < lo || c > hi) break;
            // Each byte adds six bits: for E2 82 AC, cp goes from 2 to 0x82 to 0x20AC.
            cp = (cp << 6) | (c & 0x3F);
            lo = 0x80;
            hi = 0xBF;
        }
        // The input ended or a byte was out of range. j stands on the byte that did not fit, which
        // is decoded anew: E2 82 41 gives one U+FFFD and then A. With eachByte, 82 is tried alone
        // and gives a second U+FFFD.
        if (k < need) {
            invalid();
            emit(kReplacement);
            if (eachByte) j = i + 1;
        } else {
            emit(cp);
        }
        i = j;
    }
}

// Calls emit(code point) for every character of the UTF-16 units; an unpaired surrogate gives
// invalid() and then the replacement character.
template <class Emit, class Invalid>
void DecodeUtf16(const char16_t* s, size_t n, Emit emit, Invalid invalid) {
    for (size_t i = 0; i < n; ++i) {
        uint32_t u = s[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra ++i skips the low
            // half.
            emit(0x10000 + ((u - 0xD800) << 10) + (static_cast<uint32_t>(s[i + 1]) - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            // Only this unit is replaced; the one after it is examined by itself.
            invalid();
            emit(kReplacement);
        } else {
            emit(u);
        }
    }
}

// Reverses the pair arithmetic of DecodeUtf16: 0x1F600 leaves 0xF600, whose upper and lower ten
// bits give D83D and DE00. cp must be at most 0x10FFFF.
template <class Put>
void EncodeUtf16(uint32_t cp, Put put) {
    if (cp >= 0x10000) {
        cp -= 0x10000;
        put(static_cast<char16_t>(0xD800 + (cp >> 10)));
        put(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
        put(static_cast<char16_t>(cp));
    }
}

// The lead byte's high bits tell the length, and each later byte carries six bits: 0x20AC gives E2
// 82 AC. As above, cp must be at most 0x10FFFF.
template <class Put>
void EncodeUtf8(uint32_t cp, Put put) {
    if (cp < 0x80) {
        put(static_cast<char>(cp));
    } else if (cp < 0x800) {
        put(static_cast<char>(0xC0 | (cp >> 6)));
        put(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        put(static_cast<char>(0xE0 | (cp >> 12)));
        put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        put(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        put(static_cast<char>(0xF0 | (cp >> 18)));
        put(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        put(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace com_utf
