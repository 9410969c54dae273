// Code-page conversions (the ANSI code page and UTF-8 are both UTF-8 here) and whole-text
// UTF-8 / UTF-16 conversions.
#include <climits>

#include "platform/com/com.h"
#include "platform/com/com_utf.h"

namespace {
// Text is converted between UTF-16 and UTF-8 in two styles. WideCharToMultiByte and
// MultiByteToWideChar fill a caller's buffer and return a count, or 0 with the thread's last error
// set; the other functions build a string and report no error. Each conversion first looks for a
// leading ASCII run that can be copied directly. Other text goes through the com_utf decoders,
// which pass code points to one callback and signal bad input through a second.
bool KnownCodePage(UINT cp) { return cp == CP_ACP || cp == CP_UTF8; }

// Returns the 0 that both converters give on failure, so a caller can write the error and the
// return as one statement.
int Fail(DWORD error) {
    SetLastError(error);
    return 0;
}
}  // namespace

int WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR* src, int srcLength, char* dest, int destSize,
                        const char*, BOOL* usedDefault) {
    if (!KnownCodePage(codePage) || !src || srcLength == 0 || srcLength < -1 || destSize < 0 ||
        (destSize > 0 && !dest))
        return Fail(ERROR_INVALID_PARAMETER);
    // A length of -1 includes the terminator, so "ab" yields 3 bytes. An explicit length adds no
    // terminator to the output.
    size_t n = srcLength == -1 ? WideLength(src) + 1 : static_cast<size_t>(srcLength);
    // All ASCII: one unit, one byte.
    if (com_utf::AsciiPrefix(src, n) == n) {
        // Set before the size checks, so it is filled in even when the buffer turns out too small.
        if (usedDefault) *usedDefault = FALSE;
        if (n > static_cast<size_t>(INT_MAX)) return Fail(ERROR_ARITHMETIC_OVERFLOW);
        // A destination size of 0 asks for the needed size; nothing is written.
        if (destSize == 0) return static_cast<int>(n);
        if (n > static_cast<size_t>(destSize)) return Fail(ERROR_INSUFFICIENT_BUFFER);
        com_utf::CopyAscii(src, n, dest);
        return static_cast<int>(n);
    }
    bool invalid = false;
    size_t needed = 0;
    // The first pass only counts bytes and notes bad input. The second decodes the same text again
    // and writes, so the size check between them covers every write.
    com_utf::DecodeUtf16(
        src, n, [&](uint32_t cp) { com_utf::EncodeUtf8(cp, [&](char) { ++needed; }); }, [&] { invalid = true; });
    if (usedDefault) *usedDefault = invalid ? TRUE : FALSE;
    if (invalid && (flags & WC_ERR_INVALID_CHARS)) return Fail(ERROR_NO_UNICODE_TRANSLATION);
    if (needed > static_cast<size_t>(INT_MAX)) return Fail(ERROR_ARITHMETIC_OVERFLOW);
    if (destSize == 0) return static_cast<int>(needed);
    // Checked before writing, so a buffer that is too small is left untouched.
    if (needed > static_cast<size_t>(destSize)) return Fail(ERROR_INSUFFICIENT_BUFFER);
    size_t at = 0;
    com_utf::DecodeUtf16(
        src, n, [&](uint32_t cp) { com_utf::EncodeUtf8(cp, [&](char c) { dest[at++] = c; }); }, [] {});
    return static_cast<int>(at);
}

int MultiByteToWideChar(UINT codePage, DWORD flags, const char* src, int srcLength, WCHAR* dest, int destSize) {
    if (!KnownCodePage(codePage) || !src || srcLength == 0 || srcLength < -1 || destSize < 0 ||
        (destSize > 0 && !dest))
        return Fail(ERROR_INVALID_PARAMETER);
    size_t n = 0;
    if (srcLength == -1) {
        while (src[n]) ++n;
        // Counts the terminator, so it is converted along with the text.
        ++n;
    } else {
        n = static_cast<size_t>(srcLength);
    }
    // Plain char may be signed, which would make bytes from 0x80 up negative.
    const auto* bytes = reinterpret_cast<const unsigned char*>(src);
    if (com_utf::AsciiPrefix(bytes, n) == n) {
        if (n > static_cast<size_t>(INT_MAX)) return Fail(ERROR_ARITHMETIC_OVERFLOW);
        if (destSize == 0) return static_cast<int>(n);
        if (n > static_cast<size_t>(destSize)) return Fail(ERROR_INSUFFICIENT_BUFFER);
        com_utf::CopyAscii(bytes, n, dest);
        return static_cast<int>(n);
    }
    bool invalid = false;
    size_t needed = 0;
    // Counts UTF-16 units, not characters: U+00E9 takes one, while U+1F600 needs a surrogate pair
    // and adds two.
    com_utf::DecodeUtf8(
        bytes, n, [&](uint32_t cp) { needed += cp >= 0x10000 ? 2 : 1; }, [&] { invalid = true; });
    // Comes before the size query, so a strict caller learns of bad input without supplying a
    // buffer.
    if (invalid && (flags & MB_ERR_INVALID_CHARS)) return Fail(ERROR_NO_UNICODE_TRANSLATION);
    if (needed > static_cast<size_t>(INT_MAX)) return Fail(ERROR_ARITHMETIC_OVERFLOW);
    if (destSize == 0) return static_cast<int>(needed);
    if (needed > static_cast<size_t>(destSize)) return Fail(ERROR_INSUFFICIENT_BUFFER);
    size_t at = 0;
    com_utf::DecodeUtf8(
        bytes, n, [&](uint32_t cp) { com_utf::EncodeUtf16(cp, [&](char16_t u) { dest[at++] = u; }); }, [] {});
    return static_cast<int>(at);
}

void Utf16ToUtf8(const WCHAR* text, size_t length, std::string* out) {
    // Emptied before the null test, so a null text gives an empty result rather than the old
    // contents.
    out->clear();
    if (!text) return;
    // ASCII runs are copied straight; the rest is transcoded a character at a time.
    const size_t ascii = com_utf::AsciiPrefix(text, length);
    out->resize(ascii);
    com_utf::CopyAscii(text, ascii, out->data());
    if (ascii == length) return;
    // Three bytes per unit is enough: a single unit needs at most three, and a surrogate pair
    // turns two units into four bytes. For 5 units with 2 leading ASCII ones this reserves 2 + 3 *
    // 3 = 11.
    out->reserve(ascii + (length - ascii) * 3);
    com_utf::DecodeUtf16(
        text + ascii, length - ascii,
        [&](uint32_t cp) { com_utf::EncodeUtf8(cp, [&](char c) { out->push_back(c); }); }, [] {});
}

std::string Utf16ToUtf8(const WCHAR* text, size_t length) {
    std::string out;
    Utf16ToUtf8(text, length, &out);
    return out;
}

std::string Utf16ToUtf8(const WCHAR* text) { return Utf16ToUtf8(text, WideLength(text)); }

// Bad input raises no error here; the last argument only selects how the decoder treats it.
std::u16string Utf8ToUtf16(const char* text, size_t length, Utf8Invalid invalid) {
    std::u16string out;
    if (!text) return out;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    const size_t ascii = com_utf::AsciiPrefix(bytes, length);
    // Never more units than bytes: one unit for up to three bytes, two for four.
    out.resize(length);
    char16_t* at = out.data();
    com_utf::CopyAscii(bytes, ascii, at);
    at += ascii;
    if (ascii < length)
        com_utf::DecodeUtf8(
            bytes + ascii, length - ascii,
            [&](uint32_t cp) { com_utf::EncodeUtf16(cp, [&](char16_t u) { *at++ = u; }); }, [] {},
            invalid == Utf8Invalid::EachByte);
    // Cuts the buffer to what was written: the two bytes of U+00E9 reserve two units and keep one.
    out.resize(static_cast<size_t>(at - out.data()));
    return out;
}
