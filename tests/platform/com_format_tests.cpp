// Wide printf-style formatting.
#include <cstdio>
#include <vector>
#include <limits>
#include <cmath>
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <string>

#include "platform/com/com.h"

namespace {
// Readable form of wide text for failure messages: ASCII as is, the rest as \uXXXX.
std::string Show(const std::u16string& s) {
    std::string out;
    // The longest piece is a backslash, 'u' and four digits: six characters and the terminator.
    char b[8];
    // Works on single UTF-16 units, so a surrogate pair appears as two escapes and a broken half
    // would be visible.
    for (char16_t c : s) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            std::snprintf(b, sizeof b, "\\u%04X", static_cast<unsigned>(c));
            out += b;
        }
    }
    return out;
}

// The formatted text, or "<-1>" when the format is refused. Checks that the count answered
// without a buffer equals the length of the text.
std::string F(const WCHAR* format, ...) {
    va_list a, b;
    va_start(a, format);
    // The first pass uses up its argument list, so the second needs a copy made before that pass
    // starts.
    va_copy(b, a);
    int counted = WideFormatV(nullptr, 0, format, a);
    // Texts given to this helper must stay under 512 units. A longer one would be cut, and the
    // length check below would fail although the count is right.
    WCHAR buffer[512];
    int n = WideFormatV(buffer, 512, format, b);
    va_end(b);
    va_end(a);
    // A refused format must also answer the same both ways: -1 with a buffer and -1 without.
    EXPECT_EQ(counted, n);
    if (n < 0) return "<-1>";
    // Also shows that the text is terminated exactly where the count says.
    EXPECT_EQ(std::char_traits<char16_t>::length(buffer), static_cast<size_t>(n));
    return Show(buffer);
}
}  // namespace

TEST(PlatformComFormat, Strings) {
    EXPECT_EQ(F(u"[%s]", u"wide"), "[wide]");
    EXPECT_EQ(F(u"[%ws]", u"wide"), "[wide]");
    EXPECT_EQ(F(u"[%ls]", u"wide"), "[wide]");
    EXPECT_EQ(F(u"[%hs]", "narrow"), "[narrow]");
    EXPECT_EQ(F(u"[%S]", "narrow"), "[narrow]");
    // Each accented letter is two bytes in UTF-8 and becomes one UTF-16 unit, so five bytes give
    // three units.
    EXPECT_EQ(F(u"[%hs]", "\xC3\xA9t\xC3\xA9"), "[\\u00E9t\\u00E9]");  // narrow text is UTF-8
    // The two surrogate halves pass through as they are, neither joined nor replaced.
    EXPECT_EQ(F(u"[%s]", u"\xD83D\xDE00"), "[\\uD83D\\uDE00]");
    EXPECT_EQ(F(u"[%8s]", u"abc"), "[     abc]");
    EXPECT_EQ(F(u"[%-8s]", u"abc"), "[abc     ]");
    EXPECT_EQ(F(u"[%.2s]", u"abc"), "[ab]");
    // The stars take the width first and then the precision: cut to one character, then padded on
    // the left to five.
    EXPECT_EQ(F(u"[%*.*s]", 5, 1, u"abc"), "[    a]");
    EXPECT_EQ(F(u"[%s]", static_cast<const WCHAR*>(nullptr)), "[(null)]");
    const char unterminated[3] = {'x', 'y', 'z'};
    EXPECT_EQ(F(u"[%.3hs]", unterminated), "[xyz]");  // reads no further than the precision
    EXPECT_EQ(F(u"[%c%c]", u'A', u'\u00e9'), "[A\\u00E9]");
    // Both of these take a narrow character, in contrast to the plain %c above.
    EXPECT_EQ(F(u"[%hc%C]", 'n', 'm'), "[nm]");
    EXPECT_EQ(F(u"[%3c]", u'x'), "[  x]");
    EXPECT_EQ(F(u"100%%"), "100%");
}

TEST(PlatformComFormat, Integers) {
    struct Case {
        std::string got;
        const char* expected;
    };
    // The texts are made while the table is built, before any comparison. Among the rows, 70000 as
    // a short is 70000 - 65536 = 4464, a width counts the minus sign ("-0042"), and %p gives 16
    // digits without a prefix.
    const Case cases[] = {
        {F(u"%d", -42), "-42"},
        {F(u"%i", 17), "17"},
        {F(u"%d", INT_MIN), "-2147483648"},
        {F(u"%d|%u|%x", 0, 0u, 0u), "0|0|0"},
        {F(u"%u", 4294967295u), "4294967295"},
        {F(u"%x", 255u), "ff"},
        {F(u"%X", 255u), "FF"},
        {F(u"%08X", 0xBEEFu), "0000BEEF"},
        {F(u"%02X", 5u), "05"},
        {F(u"%02X", 0x1ABu), "1AB"},  // width is a minimum
        {F(u"%#x", 26u), "0x1a"},
        {F(u"%ld", LONG{-5}), "-5"},  // 'l' is 32 bits, as LONG
        {F(u"%lu", ULONG{4000000000u}), "4000000000"},
        {F(u"%lld", static_cast<long long>(INT64_MIN)), "-9223372036854775808"},
        {F(u"%llu", static_cast<unsigned long long>(UINT64_MAX)), "18446744073709551615"},
        {F(u"%I64d", static_cast<LONGLONG>(-1234567890123LL)), "-1234567890123"},
        {F(u"%I64u", static_cast<ULONGLONG>(1234567890123ULL)), "1234567890123"},
        {F(u"%zu", static_cast<size_t>(77)), "77"},
        {F(u"%hd", 70000), "4464"},  // short: wraps
        {F(u"%5d|", 42), "   42|"},
        {F(u"%-5d|", 42), "42   |"},
        {F(u"%+d", 3), "+3"},
        {F(u"% d", 3), " 3"},
        {F(u"%05d", -42), "-0042"},
        {F(u"%.3d", 7), "007"},
        {F(u"%*d", 4, 9), "   9"},
        {F(u"%*d|", -4, 9), "9   |"},  // negative width: left-justified
        {F(u"%p", reinterpret_cast<void*>(0x1234)), "0000000000001234"},
        {F(u"/PT_%ws_%u_%u.xml", u"LO", 12345u, 678u), "/PT_LO_12345_678.xml"},
        {F(u"xmlns:ns%04d", 1), "xmlns:ns0001"},
    };
    // The pointer difference is the row number, so a failure names its row.
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << "case " << (&c - cases);
}

TEST(PlatformComFormat, Reals) {
    struct Case {
        std::string got;
        const char* expected;
    };
    // Rounding goes by the stored binary value. 2.5 is an exact tie and goes to the even 2, while
    // 0.0005 is stored slightly above the tie and rounds away to 0.001. 9.96 to one place carries
    // into a new digit, "10.0".
    const Case cases[] = {
        {F(u"%f", 1.5), "1.500000"},
        {F(u"%.2f", 3.14159), "3.14"},
        {F(u"%.3f", -0.0005), "-0.001"},
        {F(u"%.6f", 2.0 / 3.0), "0.666667"},
        {F(u"%.0f", 2.5), "2"},
        {F(u"%8.2f|", 3.14159), "    3.14|"},
        {F(u"%-8.1f|", 3.14159), "3.1     |"},
        {F(u"%e", 12345.678), "1.234568e+04"},
        {F(u"%E", 0.5), "5.000000E-01"},
        {F(u"%g", 0.0001), "0.0001"},
        {F(u"%g", 1e20), "1e+20"},
        {F(u"%.*f", 1, 9.96), "10.0"},
        {F(u"%f", static_cast<double>(1.25f)), "1.250000"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << "case " << (&c - cases);
}

// Literal text with a directive or the end at every place, and directives past the end that
// must not be read.
TEST(PlatformComFormat, LiteralRunsAtEveryAlignment) {
    // The array starts on a 16-byte boundary and a WCHAR is 2 bytes, so the starts 0 to 8 cover
    // each position within 16 bytes and then the first one again. The furthest write is index 8 +
    // 39 + 4 = 51, well inside the array.
    alignas(16) WCHAR format[96];
    for (size_t start = 0; start < 9; ++start) {
        for (size_t length = 0; length < 40; ++length) {
            for (WCHAR& c : format) c = u'%';  // beyond the terminator: must not be read as text
            for (size_t i = 0; i < length; ++i) format[start + i] = u'a';
            std::u16string tail = u"%d-b";
            // The loop runs one step past the tail to write the terminator as well.
            for (size_t i = 0; i <= tail.size(); ++i) format[start + length + i] = i < tail.size() ? tail[i] : 0;
            ASSERT_EQ(F(format + start, 7), std::string(length, 'a') + "7-b") << start << " " << length;
            // The end now replaces the '%' of the directive and leaves "d-b" behind it. Text found
            // by reading several units at once must stop here and not run on into those.
            format[start + length] = 0;
            ASSERT_EQ(F(format + start), std::string(length, 'a')) << start << " " << length;
        }
    }
}

// "%.Nf" is formatted apart from the C library: it must give the C library's text for every
// value, ties, negative zero, huge, tiny and special values included.
TEST(PlatformComFormat, FixedRealsAsTheCLibrary) {
    // Chosen for hard rounding: 0.125 and 0.375 are exact ties at two places (0.12 and 0.38),
    // while 2.675 is stored slightly below the tie and gives 2.67.
    std::vector<double> values = {0.0,   -0.0,    0.125,   0.375,    2.675,  1.005,  -1.005, 0.5,
                                  1.5,   2.5,     -2.5,    1e-7,     -1e-7,  1e15,   1e22,   1e29,
                                  1e31,  -3e35,   123456.785, 999.9999, 0.045, 1.0 / 3.0, -2.0 / 3.0,
                                  std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::denorm_min(),
                                  std::numeric_limits<double>::max()};
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 2000; ++i) {  // a fixed series of doubles over many scales
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The top 53 bits divided by 2 to the 53rd give an exact double from 0 up to but not
        // including 1.
        double unit = static_cast<double>(state >> 11) / 9007199254740992.0;
        // Shifted to -0.5 up to 0.5 for both signs, then scaled by a power of ten from -6 to 9.
        values.push_back((unit - 0.5) * std::pow(10.0, static_cast<int>(state % 16) - 6));
    }
    for (int precision : {0, 1, 2, 3, 6, 12, 40, 45}) {
        for (double v : values) {
            // The longest text is the largest double at precision 45: 309 digits, a point and 45
            // more, which fits.
            char expected[512];
            std::snprintf(expected, sizeof expected, "%.*f", precision, v);
            ASSERT_EQ(F(u"%.*f", precision, v), expected) << "precision " << precision << ", value " << v;
        }
    }
    EXPECT_EQ(F(u"%f|%.2f|%.3f", 1.0, 2.675, -0.0), "1.000000|2.67|-0.000");
}

TEST(PlatformComFormat, RefusedFormats) {
    // Gives %n a valid target, so the refusal is about the directive and not about a bad pointer.
    int n = 0;
    EXPECT_EQ(F(u"%k"), "<-1>");
    EXPECT_EQ(F(u"abc%"), "<-1>");
    EXPECT_EQ(F(u"%n", &n), "<-1>");
    EXPECT_EQ(F(u"%lq", 1), "<-1>");
    EXPECT_EQ(F(u"%99999999d", 1), "<-1>");
    WCHAR buffer[8] = u"junk";
    // The text before the bad directive is valid, so this refusal comes after output could already
    // have been stored.
    EXPECT_EQ(WideFormat(buffer, 8, u"ok %k"), -1);
    EXPECT_EQ(buffer[0], 0);  // nothing half-made is left behind
    EXPECT_EQ(WideFormat(buffer, 8, nullptr), -1);
}

TEST(PlatformComFormat, CutToCapacity) {
    WCHAR buffer[8];
    for (WCHAR& c : buffer) c = u'#';
    // The answer is the full length of "abcdef-12", which is 9, although only three characters and
    // the terminator fit. A caller detects cutting by an answer that is not below the capacity.
    EXPECT_EQ(WideFormat(buffer, 4, u"%s-%d", u"abcdef", 12), 9);
    EXPECT_EQ(std::u16string(buffer), u"abc");
    EXPECT_EQ(buffer[4], u'#');  // nothing past the capacity
    // Room for one unit holds the terminator alone.
    EXPECT_EQ(WideFormat(buffer, 1, u"%s", u"abc"), 3);
    EXPECT_EQ(buffer[0], 0);
    buffer[0] = u'#';
    // With capacity 0 not even a terminator is written, so the mark stays; the count is still
    // given.
    EXPECT_EQ(WideFormat(buffer, 0, u"%s", u"abc"), 3);
    EXPECT_EQ(buffer[0], u'#');
    EXPECT_EQ(WideFormat(buffer, 4, u"abc"), 3);  // exactly fits
    EXPECT_EQ(std::u16string(buffer), u"abc");
}
