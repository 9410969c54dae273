// printf-style formatting with a wide format string.
//
// Length modifiers follow the platform's data model: 'l' is 32 bits (LONG), 'll' and 'I64'
// are 64 bits, 'z', 'I', 't' and 'j' are pointer-sized. Numbers are formatted by the C
// library from a narrow conversion built here; strings and characters are copied directly.
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/com/com.h"
#include "platform/com/com_utf.h"

namespace {
// Widths and precisions beyond this are refused rather than expanded.
constexpr int kMaxField = 1 << 20;

// Output target that stores what fits and counts everything. The count goes on past the capacity,
// so the total length is known even when the text is cut or when buffer is null and the call only
// measures.
struct Sink {
    WCHAR* buffer;
    size_t capacity;
    size_t count = 0;

    void Put(WCHAR c) {
        // One slot is held back for the terminator, which WideFormatV writes: a capacity of 4
        // stores 3 units. Writing the test as count + 1 also makes a capacity of 0 store nothing,
        // where capacity - 1 would wrap.
        if (buffer && count + 1 < capacity) buffer[count] = c;
        ++count;
    }
    void PutRun(const WCHAR* s, size_t n) {
        if (buffer && count + 1 < capacity) {
            // Cannot wrap, because the test above guarantees count + 1 < capacity. With capacity 8
            // and count 5, a run of 6 copies 2 units and raises count to 11.
            size_t room = capacity - 1 - count;
            std::memcpy(buffer + count, s, (n < room ? n : room) * sizeof(WCHAR));
        }
        count += n;
    }
    void Pad(int n, WCHAR c) {
        for (int i = 0; i < n; ++i) Put(c);
    }
};

// Size covers both 'z' and a bare 'I'. L and I32 are treated as plain int for integers, since 'l'
// means 32 bits here.
enum class Length { None, HH, H, L, LL, BigL, W, Size, Max, Diff, I64, I32 };

// One parsed conversion. -1 means the width or precision was not given, which differs from a
// precision of 0: "%.0f" prints no decimals, while "%f" prints six.
struct Spec {
    bool left = false, plus = false, space = false, zero = false, alt = false;
    int width = -1;
    int precision = -1;
    Length length = Length::None;
};

// Leaves p on the first character that is not a digit. With no digits at all it succeeds and
// stores 0, which ReadWidth and ReadPrecision each interpret in their own way.
bool ReadNumber(const WCHAR*& p, int* out) {
    long long v = 0;
    while (*p >= u'0' && *p <= u'9') {
        v = v * 10 + (*p - u'0');
        // Tested after every digit, so v is at most kMaxField before the next multiplication and
        // cannot overflow, however long the digit string is.
        if (v > kMaxField) return false;
        ++p;
    }
    *out = static_cast<int>(v);
    return true;
}

// Emits `units` wide units with the field's width.
void EmitField(Sink& sink, const Spec& spec, const WCHAR* units, size_t count) {
    // The sign is tested before the cast, as a width of -1 would turn into a huge size_t. Width 5
    // with 3 units gives 2 spaces; text as long as the width or longer is not cut. Padding here is
    // with spaces, even if the '0' flag was given.
    int pad = spec.width > 0 && count < static_cast<size_t>(spec.width)
                  ? spec.width - static_cast<int>(count)
                  : 0;
    if (!spec.left) sink.Pad(pad, u' ');
    sink.PutRun(units, count);
    if (spec.left) sink.Pad(pad, u' ');
}

void EmitField(Sink& sink, const Spec& spec, const std::u16string& units) {
    EmitField(sink, spec, units.data(), units.size());
}

// A null pointer prints as "(null)", itself subject to the precision: "%.3s" gives "(nu".
void WideText(Sink& sink, const Spec& spec, const WCHAR* s) {
    if (!s) s = u"(null)";
    size_t n = 0;
    if (spec.precision < 0)
        n = WideLength(s);
    else
        while (n < static_cast<size_t>(spec.precision) && s[n]) ++n;
    EmitField(sink, spec, s, n);
}


// Decimal or hexadecimal digits of `value`, for conversions with no flag, width or precision.
void EmitPlain(Sink& sink, unsigned long long value, bool negative, unsigned base, bool upper) {
    // Filled from the end backwards. The longest case is a 64-bit decimal, 20 digits and a sign,
    // so 24 units are enough. The do-while makes a value of 0 print one digit.
    WCHAR digits[24];
    int at = 24;
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    do {
        digits[--at] = static_cast<WCHAR>(set[value % base]);
        value /= base;
    } while (value);
    if (negative) digits[--at] = u'-';
    sink.PutRun(digits + at, static_cast<size_t>(24 - at));
}

// Selects the fast path that skips building a narrow format string. The accepted lengths are just
// those whose argument is a 32-bit int, which is how EmitSigned and EmitUnsigned then read it.
bool IsPlain(const Spec& spec) {
    return !spec.left && !spec.plus && !spec.space && !spec.zero && !spec.alt && spec.width < 0 &&
           spec.precision < 0 &&
           (spec.length == Length::None || spec.length == Length::L || spec.length == Length::I32);
}

// The precision counts bytes of the narrow string, not decoded characters, and strnlen does not
// look past it. The field width is applied later, to the resulting UTF-16 units.
void NarrowText(const char* s, int precision, std::u16string* out) {
    if (!s) s = "(null)";
    size_t n = precision < 0 ? std::strlen(s) : strnlen(s, static_cast<size_t>(precision));
    com_utf::DecodeUtf8(
        reinterpret_cast<const unsigned char*>(s), n,
        [&](uint32_t cp) { com_utf::EncodeUtf16(cp, [&](char16_t u) { out->push_back(u); }); }, [] {});
}

// The narrow conversion "%<flags><width>.<precision><length><conv>".
std::string NarrowSpec(const Spec& spec, const char* length, char conv) {
    // Left-aligned, width 8, precision 3, length "ll" and 'd' give "%-8.3lld". An unset precision
    // must leave out the dot too, because a dot alone means precision 0 to the C library.
    std::string f = "%";
    if (spec.left) f += '-';
    if (spec.plus) f += '+';
    if (spec.space) f += ' ';
    if (spec.zero) f += '0';
    if (spec.alt) f += '#';
    if (spec.width >= 0) f += std::to_string(spec.width);
    if (spec.precision >= 0) f += "." + std::to_string(spec.precision);
    f += length;
    f += conv;
    return f;
}

// T must be the type that the length and letter in `format` describe, since snprintf takes the
// value as an untyped variadic argument. Callers choose both together.
template <class T>
bool EmitNumber(Sink& sink, const std::string& format, T value) {
    char small[128];
    int n = std::snprintf(small, sizeof small, format.c_str(), value);
    if (n < 0) return false;
    // n excludes the terminator, so 127 characters still fit and 128 do not. Longer results, such
    // as those with a large width, are formatted a second time into a string of the exact size.
    if (static_cast<size_t>(n) < sizeof small) {
        for (int i = 0; i < n; ++i) sink.Put(static_cast<WCHAR>(static_cast<unsigned char>(small[i])));
        return true;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), format.c_str(), value);
    for (int i = 0; i < n; ++i) sink.Put(static_cast<WCHAR>(static_cast<unsigned char>(big[i])));
    return true;
}

// "%.Nf" with no flag or width, the form page markup uses, by std::to_chars (which rounds as
// printf does); everything else by the C library.
bool EmitDouble(Sink& sink, const Spec& spec, char conv, double value) {
    // Six is printf's default. to_chars needs it spelled out; the fallback passes on the original
    // spec and lets the C library apply its own default.
    const int precision = spec.precision < 0 ? 6 : spec.precision;
    if (conv == 'f' && !spec.left && !spec.plus && !spec.space && !spec.zero && !spec.alt && spec.width < 0 &&
        precision <= 40 && std::isfinite(value) && std::fabs(value) < 1e30) {
        // Below 1e30 there are at most 30 integer digits; with a sign, a point and 40 decimals
        // that makes 72 characters. Raising either limit in the condition means resizing this
        // array.
        char digits[96];
        auto [end, error] = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, precision);
        if (error == std::errc()) {
            for (const char* c = digits; c != end; ++c) sink.Put(static_cast<WCHAR>(*c));
            return true;
        }
    }
    return EmitNumber(sink, NarrowSpec(spec, "", conv), value);
}

// The argument list, passed by reference so that every step reads the next argument.
struct Args {
    // On some platforms va_list is an array type that decays to a pointer when passed as a
    // parameter. Wrapping it in a struct gives one reference type that works everywhere.
    va_list list;
};

// Copies literal text up to the next conversion, and "%%" as '%'. False at a conversion.
bool CopyLiteral(Sink& sink, const WCHAR*& p) {
    // Every true return has moved p forward, so the loop in Format advances. The caller guarantees
    // that p is not at the terminator.
    if (*p != u'%') {
        const WCHAR* run = p;
        while (*p && *p != u'%') ++p;
        sink.PutRun(run, static_cast<size_t>(p - run));
        return true;
    }
    if (p[1] != u'%') return false;
    sink.Put(u'%');
    p += 2;
    return true;
}

// Flags may come in any order and repeat. Leading zeros are taken here, so "%05d" yields the zero
// flag and leaves 5 for the width.
void ReadFlags(const WCHAR*& p, Spec& spec) {
    for (;; ++p) {
        if (*p == u'-') spec.left = true;
        else if (*p == u'+') spec.plus = true;
        else if (*p == u' ') spec.space = true;
        else if (*p == u'0') spec.zero = true;
        else if (*p == u'#') spec.alt = true;
        else break;
    }
}

// A width from the format or from the arguments ('*'; negative means left-aligned).
bool ReadWidth(const WCHAR*& p, Args& args, Spec& spec) {
    if (*p == u'*') {
        ++p;
        // Arguments are consumed in format order: a starred width, then a starred precision, then
        // the value.
        int w = va_arg(args.list, int);
        if (w < 0) {
            spec.left = true;
            // INT_MIN has no positive counterpart, so negating it would overflow.
            if (w == INT_MIN) return false;
            w = -w;
        }
        if (w > kMaxField) return false;
        spec.width = w;
        return true;
    }
    if (!ReadNumber(p, &spec.width)) return false;
    // ReadNumber gives 0 when no width is written. Turning it back into -1 keeps IsPlain and the
    // fast path of EmitDouble available.
    if (spec.width == 0) spec.width = -1;
    return true;
}

// A precision from the format or from the arguments ('*'; negative means none).
bool ReadPrecision(const WCHAR*& p, Args& args, Spec& spec) {
    if (*p != u'.') return true;
    ++p;
    // A dot with no digits after it gives precision 0, as in C.
    if (*p != u'*') return ReadNumber(p, &spec.precision);
    ++p;
    int prec = va_arg(args.list, int);
    if (prec > kMaxField) return false;
    spec.precision = prec < 0 ? -1 : prec;
    return true;
}

// Consumes at most one modifier. With none present p stays put and the length remains None, so an
// unknown letter is left for EmitConversion to refuse.
void ReadLength(const WCHAR*& p, Spec& spec) {
    switch (*p) {
        case u'h':
            ++p;
            spec.length = Length::H;
            if (*p == u'h') {
                ++p;
                spec.length = Length::HH;
            }
            break;
        case u'l':
            ++p;
            spec.length = Length::L;
            if (*p == u'l') {
                ++p;
                spec.length = Length::LL;
            }
            break;
        case u'L': ++p; spec.length = Length::BigL; break;
        case u'w': ++p; spec.length = Length::W; break;
        case u'z': ++p; spec.length = Length::Size; break;
        case u'j': ++p; spec.length = Length::Max; break;
        case u't': ++p; spec.length = Length::Diff; break;
        case u'I':
            ++p;
            // p[1] is looked at only after p[0] has matched, so a format that ends right after 'I'
            // is not read past its terminator.
            if (p[0] == u'6' && p[1] == u'4') {
                p += 2;
                spec.length = Length::I64;
            } else if (p[0] == u'3' && p[1] == u'2') {
                p += 2;
                spec.length = Length::I32;
            } else {
                spec.length = Length::Size;
            }
            break;
        default: break;
    }
}

// Flags, width, precision and length after the '%'; p is left on the conversion letter.
bool ReadSpec(const WCHAR*& p, Args& args, Spec& spec) {
    ReadFlags(p, spec);
    if (!ReadWidth(p, args, spec) || !ReadPrecision(p, args, spec)) return false;
    ReadLength(p, spec);
    return true;
}

// 's' and 'c' are narrow with 'h'; 'S' and 'C' are narrow unless 'l' or 'w' asks for wide.
bool IsNarrow(const Spec& spec, WCHAR conv, WCHAR narrowConv) {
    // So "%s" and "%ls" take wide strings, "%hs" and "%S" narrow ones, and "%lS" is wide again.
    // The caller passes the lower-case letter as narrowConv.
    return conv == narrowConv ? spec.length == Length::H
                              : !(spec.length == Length::L || spec.length == Length::W);
}

bool EmitString(Sink& sink, const Spec& spec, WCHAR conv, Args& args) {
    // Lengths that mean nothing for text, as in "%lls", are refused before an argument is read.
    if (spec.length != Length::None && spec.length != Length::H && spec.length != Length::L &&
        spec.length != Length::W)
        return false;
    if (IsNarrow(spec, conv, u's')) {
        std::u16string units;
        NarrowText(va_arg(args.list, const char*), spec.precision, &units);
        EmitField(sink, spec, units);
    } else {
        WideText(sink, spec, va_arg(args.list, const WCHAR*));
    }
    return true;
}

// A narrow character outside ASCII becomes the replacement character.
void EmitChar(Sink& sink, const Spec& spec, WCHAR conv, Args& args) {
    // Arguments narrower than int are promoted when passed through "...", so the character has to
    // be read as int. A value of 0 is emitted and counted like any other unit.
    int value = va_arg(args.list, int);
    WCHAR unit;
    if (IsNarrow(spec, conv, u'c')) {
        unsigned char b = static_cast<unsigned char>(value);
        unit = b < 0x80 ? static_cast<WCHAR>(b) : static_cast<WCHAR>(com_utf::kReplacement);
    } else {
        unit = static_cast<WCHAR>(value);
    }
    EmitField(sink, spec, &unit, 1);
}

bool EmitSigned(Sink& sink, const Spec& spec, Args& args) {
    if (IsPlain(spec)) {
        int v = va_arg(args.list, int);
        // Negating in unsigned arithmetic keeps INT_MIN defined: -2147483648 gives the magnitude
        // 2147483648, and EmitPlain adds the sign.
        unsigned long long magnitude = v < 0 ? 0ull - static_cast<unsigned long long>(static_cast<long long>(v))
                                             : static_cast<unsigned long long>(v);
        EmitPlain(sink, magnitude, v < 0, 10, false);
        return true;
    }
    switch (spec.length) {
        // Short types arrive promoted to int and are cut back here, so "%hhd" with 300 prints 44.
        case Length::HH: return EmitNumber(sink, NarrowSpec(spec, "hh", 'd'), static_cast<signed char>(va_arg(args.list, int)));
        case Length::H: return EmitNumber(sink, NarrowSpec(spec, "h", 'd'), static_cast<short>(va_arg(args.list, int)));
        case Length::None:
        case Length::L:
        case Length::I32: return EmitNumber(sink, NarrowSpec(spec, "", 'd'), va_arg(args.list, int));
        case Length::LL:
        case Length::I64:
        case Length::Max: return EmitNumber(sink, NarrowSpec(spec, "ll", 'd'), va_arg(args.list, long long));
        case Length::Size:
        case Length::Diff: return EmitNumber(sink, NarrowSpec(spec, "t", 'd'), va_arg(args.list, ptrdiff_t));
        default: return false;
    }
}

// 'u', 'x', 'X' and 'o'.
bool EmitUnsigned(Sink& sink, const Spec& spec, WCHAR conv, Args& args) {
    // EmitPlain is used for decimal and hexadecimal; octal goes through the C library.
    if (IsPlain(spec) && conv != u'o') {
        EmitPlain(sink, va_arg(args.list, unsigned), false, conv == u'u' ? 10 : 16, conv == u'X');
        return true;
    }
    char c = static_cast<char>(conv);
    switch (spec.length) {
        case Length::HH: return EmitNumber(sink, NarrowSpec(spec, "hh", c), static_cast<unsigned char>(va_arg(args.list, unsigned)));
        case Length::H: return EmitNumber(sink, NarrowSpec(spec, "h", c), static_cast<unsigned short>(va_arg(args.list, unsigned)));
        case Length::None:
        case Length::L:
        case Length::I32: return EmitNumber(sink, NarrowSpec(spec, "", c), va_arg(args.list, unsigned));
        case Length::LL:
        case Length::I64:
        case Length::Max: return EmitNumber(sink, NarrowSpec(spec, "ll", c), va_arg(args.list, unsigned long long));
        case Length::Size:
        case Length::Diff: return EmitNumber(sink, NarrowSpec(spec, "z", c), va_arg(args.list, size_t));
        default: return false;
    }
}

// Upper-case hex, zero-padded to the pointer's width.
bool EmitPointer(Sink& sink, const Spec& spec, Args& args) {
    // Works on a copy with a precision of two digits per byte, replacing any given in the format.
    // With 8-byte pointers 0x1F prints as 000000000000001F, without a prefix. Width and left
    // alignment still apply.
    Spec hex = spec;
    hex.precision = static_cast<int>(sizeof(void*) * 2);
    hex.alt = false;
    hex.zero = false;
    auto value = static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(va_arg(args.list, void*)));
    return EmitNumber(sink, NarrowSpec(hex, "ll", 'X'), value);
}

// 'f', 'e', 'g' and 'a' in either case, as double or with 'L' as long double.
bool EmitReal(Sink& sink, const Spec& spec, WCHAR conv, Args& args) {
    char c = static_cast<char>(conv);
    if (spec.length == Length::BigL) return EmitNumber(sink, NarrowSpec(spec, "L", c), va_arg(args.list, long double));
    // 'l' makes no difference for a double, as in C. Other lengths fail without consuming an
    // argument.
    if (spec.length == Length::None || spec.length == Length::L) return EmitDouble(sink, spec, c, va_arg(args.list, double));
    return false;
}

// One conversion; false for one it does not know, %n included, which is never honoured.
bool EmitConversion(Sink& sink, const Spec& spec, WCHAR conv, Args& args) {
    switch (conv) {
        case u's':
        case u'S': return EmitString(sink, spec, conv, args);
        case u'c':
        case u'C': EmitChar(sink, spec, conv, args); return true;
        case u'd':
        case u'i': return EmitSigned(sink, spec, args);
        case u'u':
        case u'x':
        case u'X':
        case u'o': return EmitUnsigned(sink, spec, conv, args);
        case u'p': return EmitPointer(sink, spec, args);
        case u'f':
        case u'F':
        case u'e':
        case u'E':
        case u'g':
        case u'G':
        case u'a':
        case u'A': return EmitReal(sink, spec, conv, args);
        default: return false;
    }
}

// Formats everything; false for a conversion it does not know.
bool Format(Sink& sink, const WCHAR* p, Args& args) {
    // Alternates between literal text and conversions. The first failure ends the run, because the
    // type of the unknown argument, and so the position of those after it, can't be determined.
    while (*p) {
        if (CopyLiteral(sink, p)) continue;
        ++p;
        Spec spec;
        if (!ReadSpec(p, args, spec)) return false;
        WCHAR conv = *p;
        // The format ended inside a conversion, as in "100%"; a literal percent sign must be
        // written "%%".
        if (conv == 0) return false;
        ++p;
        if (!EmitConversion(sink, spec, conv, args)) return false;
    }
    return true;
}
}  // namespace

// Returns the full length without the terminator, even if the buffer was too small, or -1 for a
// null format, a bad conversion or a length above INT_MAX. A result of at least `capacity` means
// the text was cut.
int WideFormatV(WCHAR* buffer, size_t capacity, const WCHAR* format, va_list args) {
    if (!format) {
        if (buffer && capacity) buffer[0] = 0;
        return -1;
    }
    Sink sink{buffer, capacity};
    Args copy;
    // Works on a copy, so the caller's list is not advanced and can be used again, for example to
    // measure with a null buffer and then format.
    va_copy(copy.list, args);
    bool ok = Format(sink, format, copy);
    va_end(copy.list);
    if (!ok || sink.count > static_cast<size_t>(INT_MAX)) {
        // Text may already have been stored before the failure; this leaves an empty string
        // instead of a partial one.
        if (buffer && capacity) buffer[0] = 0;
        return -1;
    }
    // "hello" with capacity 4 stores "hel", puts the terminator at index 3 and returns 5.
    if (buffer && capacity) buffer[sink.count < capacity ? sink.count : capacity - 1] = 0;
    return static_cast<int>(sink.count);
}

int WideFormat(WCHAR* buffer, size_t capacity, const WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    int n = WideFormatV(buffer, capacity, format, args);
    va_end(args);
    return n;
}
