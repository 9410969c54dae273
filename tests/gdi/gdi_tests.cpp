// GDI fonts: display context, face resolution, extents, metrics, font data and handle life.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/gdi/gdi.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Exercises the font side of GDI through display contexts: which file a requested face resolves
// to, how text and metrics scale, what raw font data is returned, and when handles may be deleted.
// Expected values come mostly from the font files themselves, read from disk and parsed by small
// big-endian helpers. The font fixture owns one context and the fonts selected through it, and
// puts the stock font back before deleting them. A second fixture builds on it with a generated
// two-face collection, written and registered once for its whole suite.
Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// The casts come before the shifts because a top byte of 0x80 or more would otherwise be shifted
// into the sign bit of an int.
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
// Inverse of Be32, used to write the header and the moved table offsets of the generated
// collection.
void PutBe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// A negative height asks for that em size, a positive one for that height of the whole cell; the
// metrics tests rely on the difference.
LOGFONTW MakeLogFont(const char16_t* face, LONG height, LONG weight = FW_NORMAL, bool italic = false) {
    LOGFONTW lf{};
    lf.lfHeight = height;
    lf.lfWeight = weight;
    lf.lfItalic = italic ? 1 : 0;
    lf.lfCharSet = DEFAULT_CHARSET;
    lf.lfOutPrecision = OUT_TT_ONLY_PRECIS;
    lf.lfClipPrecision = CLIP_DEFAULT_PRECIS;
    lf.lfQuality = CLEARTYPE_QUALITY;
    lf.lfPitchAndFamily = DEFAULT_PITCH | FF_DONTCARE;
    // Stops one short of the field, so the zeroed last unit remains as terminator and a longer
    // name is cut.
    for (int i = 0; face[i] && i < LF_FACESIZE - 1; ++i) lf.lfFaceName[i] = face[i];
    return lf;
}

// Answers an empty string when the handle is refused, so callers can compare or test the path
// without a separate status.
std::string FontFile(HGDIOBJ font, int* index = nullptr, int* simulations = nullptr) {
    char path[4096] = {};
    if (!GdiGetFontFile(font, path, sizeof path, index, simulations)) return "";
    return path;
}

// Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole text is returned.
std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Where a table of an sfnt lies (offset table at `base`); false when absent.
bool TableOf(const Bytes& file, uint32_t base, const char* tag, uint32_t& offset, uint32_t& length) {
    // The table count sits at byte 4 of the offset table. Records of 16 bytes follow at byte 12,
    // each with tag, checksum, offset and length, so the third record starts at base + 44.
    const uint16_t count = Be16(&file[base + 4]);
    for (uint16_t i = 0; i < count; ++i) {
        const uint8_t* r = &file[base + 12 + 16 * i];
        if (std::memcmp(r, tag, 4) == 0) {
            // Table offsets count from the start of the file, not from `base`. Callers must not
            // add the two, which would only show in a collection.
            offset = Be32(r + 8);
            length = Be32(r + 12);
            return true;
        }
    }
    return false;
}

// A display context with the Liberation faces available; font tests skip without them.
class GdiFontTest : public testing::Test {
protected:
    void SetUp() override {
        dc = CreateDCW(u"DISPLAY", nullptr, nullptr, nullptr);
        ASSERT_NE(dc, nullptr);
        LOGFONTW lf = MakeLogFont(u"Liberation Sans", -16);
        HFONT probe = CreateFontIndirectW(&lf);
        ASSERT_NE(probe, nullptr);
        // A missing face is replaced by another instead of failing, so a valid handle proves
        // nothing; the name of the resolved file does.
        const bool present = BaseName(FontFile(probe)) == "LiberationSans-Regular.ttf";
        DeleteObject(probe);
        if (!present) GTEST_SKIP() << "fonts-liberation2 is not installed";
    }
    // A font still selected into a context cannot be deleted, so the stock font goes in first.
    // This also runs after a skipped or failed SetUp, when the context may be null.
    void TearDown() override {
        for (HFONT f : created) {
            SelectObject(dc, GetStockObject(SYSTEM_FONT));
            DeleteObject(f);
        }
        if (dc) DeleteDC(dc);
    }
    // The fixture keeps ownership of the font and leaves it selected until the next call. Tests
    // must not delete the returned handle themselves, as TearDown will.
    HFONT Select(const char16_t* face, LONG height, LONG weight = FW_NORMAL, bool italic = false) {
        LOGFONTW lf = MakeLogFont(face, height, weight, italic);
        HFONT font = CreateFontIndirectW(&lf);
        EXPECT_NE(font, nullptr);
        if (!font) return nullptr;
        // Recorded before it is selected, so a failed selection still gets its font deleted.
        created.push_back(font);
        EXPECT_NE(SelectObject(dc, font), nullptr);
        return font;
    }
    LONG Width(const std::u16string& text) {
        // Starting at -1 keeps a failed call from passing as an empty text of width 0.
        SIZE size{-1, -1};
        EXPECT_TRUE(GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size));
        return size.cx;
    }
    TEXTMETRICW Metrics() {
        TEXTMETRICW tm{};
        EXPECT_TRUE(GetTextMetricsW(dc, &tm));
        return tm;
    }
    // Asks for the size with a null buffer, then fetches that many bytes from the font now
    // selected. A table the font lacks gives an empty vector, which callers must check before
    // indexing.
    Bytes Table(DWORD tag) {
        DWORD size = GetFontData(dc, tag, 0, nullptr, 0);
        if (size == GDI_ERROR) return {};
        Bytes data(size);
        EXPECT_EQ(GetFontData(dc, tag, 0, data.data(), size), size);
        return data;
    }

    HDC dc = nullptr;
    // Fonts made by Select, in order, so back() is the latest one.
    std::vector<HFONT> created;
};

// ---- device context ------------------------------------------------------------------------

TEST(GdiDisplay, CreatesDisplayContextsOnly) {
    // Either argument may name the display, and the driver name ignores case. A device path needs
    // its number: "\\.\DISPLAY1" is accepted and "\\.\DISPLAY" is not.
    struct Case {
        const char16_t* driver;
        const char16_t* device;
        bool ok;
    } cases[] = {
        {u"DISPLAY", nullptr, true},     {u"display", nullptr, true},       {nullptr, u"DISPLAY", true},
        {nullptr, u"\\\\.\\DISPLAY1", true}, {u"WINSPOOL", u"Printer", false}, {nullptr, nullptr, false},
        {nullptr, u"\\\\.\\DISPLAY", false}, {u"DISPLAYX", nullptr, false},
    };
    for (const Case& c : cases) {
        // Cleared so that an error left by an earlier case cannot satisfy the check below.
        SetLastError(0);
        HDC dc = CreateDCW(c.driver, c.device, nullptr, nullptr);
        EXPECT_EQ(dc != nullptr, c.ok) << (c.driver ? "driver" : "device");
        if (dc) {
            EXPECT_EQ(GetDeviceCaps(dc, LOGPIXELSX), 96);
            EXPECT_EQ(GetDeviceCaps(dc, LOGPIXELSY), 96);
            EXPECT_TRUE(DeleteDC(dc));
        } else {
            EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        }
    }
}

// A stale handle must be refused by every call tried here, each in its own way: FALSE, 0,
// GDI_ERROR or a null object.
TEST(GdiDisplay, DeletedContextIsRefused) {
    HDC dc = CreateDCW(u"DISPLAY", nullptr, nullptr, nullptr);
    ASSERT_NE(dc, nullptr);
    ASSERT_TRUE(DeleteDC(dc));
    SetLastError(0);
    EXPECT_FALSE(DeleteDC(dc));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(GetDeviceCaps(dc, LOGPIXELSY), 0);
    EXPECT_EQ(GetDeviceCaps(nullptr, LOGPIXELSY), 0);
    SIZE size{};
    EXPECT_FALSE(GetTextExtentPoint32W(dc, u"A", 1, &size));
    TEXTMETRICW tm{};
    EXPECT_FALSE(GetTextMetricsW(dc, &tm));
    SetLastError(0);
    EXPECT_EQ(GetFontData(dc, 0, 0, nullptr, 0), GDI_ERROR);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(SelectObject(dc, GetStockObject(SYSTEM_FONT)), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Halves round away from zero: 1*1/2 gives 1 and 3*1/-2 gives -2. A zero divisor or a result too
// large gives -1. INT32_MAX*2/2 must still be exact, so the product needs more than 32 bits.
TEST(GdiDisplay, MulDivRoundsAndReportsOverflow) {
    struct Case {
        int n, num, den, want;
    } cases[] = {
        {12, 96, 72, 16},  {10, 96, 72, 13},  {-10, 96, 72, -13}, {1, 1, 2, 1},         {-1, 1, 2, -1},
        {3, 1, -2, -2},    {5, 0, 3, 0},      {7, 3, 0, -1},      {INT32_MAX, 2, 1, -1}, {INT32_MAX, 2, 2, INT32_MAX},
    };
    for (const Case& c : cases) EXPECT_EQ(MulDiv(c.n, c.num, c.den), c.want) << c.n << "*" << c.num << "/" << c.den;
}

// ---- face resolution -----------------------------------------------------------------------

TEST_F(GdiFontTest, ResolvesFacesByNameWeightAndSlant) {
    // The familiar names map to their Liberation counterparts. A leading "@" does not change the
    // face, and FW_DONTCARE gets the regular one.
    struct Case {
        const char16_t* face;
        LONG weight;
        bool italic;
        const char* file;
    } cases[] = {
        {u"Arial", FW_NORMAL, false, "LiberationSans-Regular.ttf"},
        {u"Arial", FW_BOLD, false, "LiberationSans-Bold.ttf"},
        {u"Arial", FW_NORMAL, true, "LiberationSans-Italic.ttf"},
        {u"Arial", FW_BOLD, true, "LiberationSans-BoldItalic.ttf"},
        {u"Arial", FW_DONTCARE, false, "LiberationSans-Regular.ttf"},
        {u"@Arial", FW_NORMAL, false, "LiberationSans-Regular.ttf"},
        {u"Times New Roman", FW_NORMAL, false, "LiberationSerif-Regular.ttf"},
        {u"Courier New", FW_BOLD, false, "LiberationMono-Bold.ttf"},
    };
    for (const Case& c : cases) {
        LOGFONTW lf = MakeLogFont(c.face, -32, c.weight, c.italic);
        HFONT font = CreateFontIndirectW(&lf);
        ASSERT_NE(font, nullptr);
        int index = -1, simulations = -1;
        EXPECT_EQ(BaseName(FontFile(font, &index, &simulations)), c.file);
        EXPECT_EQ(index, 0);
        // Zero means the style comes from a real bold or italic file and is not imitated from the
        // regular one.
        EXPECT_EQ(simulations, 0);
        ASSERT_NE(SelectObject(dc, font), nullptr);
        TEXTMETRICW tm = Metrics();
        // A request of FW_DONTCARE is reported as FW_NORMAL: the metrics describe the face found,
        // not the number asked for.
        EXPECT_EQ(tm.tmWeight, c.weight >= FW_BOLD ? FW_BOLD : FW_NORMAL);
        EXPECT_EQ(tm.tmItalic != 0, c.italic);
        SelectObject(dc, GetStockObject(SYSTEM_FONT));
        EXPECT_TRUE(DeleteObject(font));
    }
}

TEST_F(GdiFontTest, FaceNameFillingTheWholeFieldIsNotOverrun) {
    LOGFONTW lf = MakeLogFont(u"", -16);
    // All LF_FACESIZE units are filled, so a reader that looks for a zero would run into whatever
    // follows the structure.
    for (WCHAR& c : lf.lfFaceName) c = u'Q';  // no terminator
    HFONT font = CreateFontIndirectW(&lf);
    ASSERT_NE(font, nullptr);  // replaced by the nearest installed face
    EXPECT_FALSE(FontFile(font).empty());
    EXPECT_TRUE(DeleteObject(font));
    SetLastError(0);
    EXPECT_EQ(CreateFontIndirectW(nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(GdiFontTest, ReportsTheResolvedFaceName) {
    Select(u"Arial", -16);
    WCHAR name[LF_FACESIZE] = {};
    // The count includes the terminator: "Liberation Sans" has 15 characters, so 16. Arial was
    // requested, so this is the resolved name and not the one asked for.
    EXPECT_EQ(GetTextFaceW(dc, 0, nullptr), 16);
    EXPECT_EQ(GetTextFaceW(dc, LF_FACESIZE, name), 16);
    EXPECT_EQ(std::u16string(name), u"Liberation Sans");
    // A short buffer gets a cut name that is still terminated: room for 5 holds "Libe" and the
    // zero, and the result counts both.
    EXPECT_EQ(GetTextFaceW(dc, 5, name), 5);
    EXPECT_EQ(std::u16string(name), u"Libe");
}

// ---- extents -------------------------------------------------------------------------------

TEST_F(GdiFontTest, ExtentsGrowWithTextAndScaleWithHeight) {
    Select(u"Arial", -24);
    const TEXTMETRICW tm = Metrics();
    const LONG w = Width(u"W"), ww = Width(u"WW"), a = Width(u"A"), b = Width(u"V");
    EXPECT_GT(w, 0);
    // Advances are whole units per glyph, so widths add up exactly and equality can be tested.
    EXPECT_EQ(ww, 2 * w);
    EXPECT_EQ(Width(u"AV"), a + b);  // no kerning
    EXPECT_LT(Width(u"i"), w);
    SIZE size{};
    ASSERT_TRUE(GetTextExtentPoint32W(dc, u"CONFIDENTIAL", 12, &size));
    EXPECT_EQ(size.cy, tm.tmHeight);
    const LONG small = size.cx;
    ASSERT_TRUE(GetTextExtentPoint32W(dc, u"CONFIDENTIAL", 0, &size));
    EXPECT_EQ(size.cx, 0);
    // Empty text still has the height of a line; only its width is 0.
    EXPECT_EQ(size.cy, tm.tmHeight);

    Select(u"Arial", -96);
    ASSERT_TRUE(GetTextExtentPoint32W(dc, u"CONFIDENTIAL", 12, &size));
    // Four times the height should give about four times the width. Each of the 12 glyphs may be
    // off by 2 units, hence a tolerance of 24.
    EXPECT_NEAR(size.cx, 4 * small, 12 * 2);  // hinted advances round per glyph
    EXPECT_GT(size.cx, 3 * small);
    EXPECT_EQ(size.cy, Metrics().tmHeight);

    Select(u"Arial", -24, FW_BOLD);
    // Back at height -24, so bold is compared with the regular width measured at the same size.
    EXPECT_GT(Width(u"CONFIDENTIAL"), small);
}

TEST_F(GdiFontTest, SurrogatePairIsOneGlyph) {
    Select(u"Arial", -32);
    const std::u16string pair = u"\U0001F600";  // not in the face: the missing glyph
    ASSERT_EQ(pair.size(), 2u);
    // Both units must be read as one character, giving the width of one missing glyph and not two.
    const LONG missing = Width(pair);
    EXPECT_GT(missing, 0);
    // Two high surrogates in a row form no pair, so each counts as a missing glyph of its own.
    const std::u16string lone = {char16_t(0xD83D), char16_t(0xD83D)};
    EXPECT_EQ(Width(lone), 2 * missing);
    // The pair must consume exactly two units: taking fewer or more would change what is measured
    // for the "A" after it.
    EXPECT_EQ(Width(u"A" + pair + u"A"), 2 * Width(u"A") + missing);
}

TEST_F(GdiFontTest, ExtentArgumentsAreChecked) {
    Select(u"Arial", -16);
    SIZE size{};
    SetLastError(0);
    EXPECT_FALSE(GetTextExtentPoint32W(dc, nullptr, 3, &size));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(GetTextExtentPoint32W(dc, u"A", -1, &size));
    EXPECT_FALSE(GetTextExtentPoint32W(dc, u"A", 1, nullptr));
    EXPECT_FALSE(GetTextMetricsW(dc, nullptr));
    // Cleared again because the calls above fail with a different code; a null context must be
    // reported as a bad handle.
    SetLastError(0);
    EXPECT_FALSE(GetTextExtentPoint32W(nullptr, u"A", 1, &size));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// ---- metrics -------------------------------------------------------------------------------

TEST_F(GdiFontTest, MetricsFollowTheFaceTables) {
    // Table reads from the selected font, so a selection has to come first. These tables are in
    // font units and do not depend on the height.
    Select(u"Arial", -16);
    const Bytes os2 = Table(MakeFontTableTag('O', 'S', '/', '2'));
    const Bytes head = Table(MakeFontTableTag('h', 'e', 'a', 'd'));
    // The last field read below is the 2-byte one at offset 76, so 78 bytes is the least that
    // keeps the reads in range.
    ASSERT_GE(os2.size(), 78u);
    ASSERT_EQ(head.size(), 54u);
    // Units per em lie at byte 18 of head; the Windows ascent and descent lie at bytes 74 and 76
    // of OS/2.
    const double upem = Be16(&head[18]);
    const double winAscent = Be16(&os2[74]), winDescent = Be16(&os2[76]);
    for (LONG height : {-9, -12, -16, -33, -64, -100, 12, 20, 75}) {
        SCOPED_TRACE(height);
        Select(u"Arial", height);
        const TEXTMETRICW tm = Metrics();
        EXPECT_EQ(tm.tmAscent + tm.tmDescent, tm.tmHeight);
        if (height < 0) {
            // For a negative height the em is what remains once the internal leading is taken off
            // the cell.
            EXPECT_EQ(tm.tmHeight - tm.tmInternalLeading, -height);
            // Scaled by the em and rounded to nearest. With 2048 units per em and an ascent of
            // 1854, height -16 gives 14.48, so 14.
            EXPECT_EQ(tm.tmAscent, LONG(winAscent * -height / upem + 0.5));
            EXPECT_EQ(tm.tmDescent, LONG(winDescent * -height / upem + 0.5));
        } else {
            EXPECT_EQ(tm.tmHeight, height);
            // Here ascent and descent share the given cell height. With 1854 and 434 units, height
            // 20 gives 16.2, so an ascent of 16, and the sum checked above leaves 4 for the
            // descent.
            EXPECT_EQ(tm.tmAscent, LONG(winAscent * height / (winAscent + winDescent) + 0.5));
        }
        EXPECT_GE(tm.tmInternalLeading, 0);
        EXPECT_GE(tm.tmExternalLeading, 0);
        EXPECT_GT(tm.tmAveCharWidth, 0);
        EXPECT_GE(tm.tmMaxCharWidth, tm.tmAveCharWidth);
        EXPECT_EQ(tm.tmWeight, FW_NORMAL);
        EXPECT_EQ(tm.tmItalic, 0);
        EXPECT_EQ(tm.tmCharSet, ANSI_CHARSET);
        EXPECT_LE(tm.tmFirstChar, u' ');
        EXPECT_GE(tm.tmLastChar, u'z');
        EXPECT_EQ(tm.tmBreakChar, u' ');
        EXPECT_EQ(tm.tmDigitizedAspectY, 96);
    }
}

TEST_F(GdiFontTest, PitchAndFamilyFromTheFace) {
    struct Case {
        const char16_t* face;
        BYTE family;
        bool fixed;
    } cases[] = {
        {u"Arial", FF_SWISS, false}, {u"Times New Roman", FF_ROMAN, false}, {u"Courier New", FF_MODERN, true}};
    for (const Case& c : cases) {
        Select(c.face, -20);
        const TEXTMETRICW tm = Metrics();
        // The family is in the high four bits; the low bits are flags, tested separately.
        EXPECT_EQ(tm.tmPitchAndFamily & 0xF0, c.family);
        EXPECT_TRUE(tm.tmPitchAndFamily & TMPF_TRUETYPE);
        EXPECT_EQ((tm.tmPitchAndFamily & TMPF_FIXED_PITCH) == 0, c.fixed);  // the bit means variable
        if (c.fixed) {
            // Checks the flag against real advances: narrow and wide letters must measure the
            // same.
            EXPECT_EQ(Width(u"iiii"), Width(u"WWWW"));
        }
    }
}

// ---- font data -----------------------------------------------------------------------------

TEST_F(GdiFontTest, WholeFileFromTableZero) {
    HFONT font = Select(u"Arial", -16);
    const Bytes file = ReadFile(FontFile(font));
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(GetFontData(dc, 0, 0, nullptr, 0), file.size());
    // Larger than the file, so the call below must answer the bytes it copied and not the room it
    // was given.
    Bytes data(file.size() + 16, 0xAB);
    EXPECT_EQ(GetFontData(dc, 0, 0, data.data(), 0), file.size());  // size 0 asks the size
    EXPECT_EQ(GetFontData(dc, 0, 0, data.data(), DWORD(data.size())), file.size());
    data.resize(file.size());
    EXPECT_EQ(data, file);

    // A window of the file, and a request running past its end.
    uint8_t window[64];
    ASSERT_EQ(GetFontData(dc, 0, 100, window, sizeof window), sizeof window);
    EXPECT_EQ(0, std::memcmp(window, &file[100], sizeof window));
    // Ten bytes remain, so ten are copied and reported even though 64 were asked for. Starting
    // beyond the end, as below, is an error.
    EXPECT_EQ(GetFontData(dc, 0, DWORD(file.size() - 10), window, sizeof window), 10u);
    EXPECT_EQ(GetFontData(dc, 0, DWORD(file.size() - 10), nullptr, 0), 10u);
    SetLastError(0);
    EXPECT_EQ(GetFontData(dc, 0, DWORD(file.size() + 1), window, sizeof window), GDI_ERROR);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(GdiFontTest, NamedTablesAndFailures) {
    HFONT font = Select(u"Arial", -16);
    const Bytes file = ReadFile(FontFile(font));
    uint32_t offset = 0, length = 0;
    // An installed single font has its offset table at byte 0, hence the base of 0.
    ASSERT_TRUE(TableOf(file, 0, "name", offset, length));
    const Bytes name = Table(MakeFontTableTag('n', 'a', 'm', 'e'));
    ASSERT_EQ(name.size(), length);
    EXPECT_TRUE(std::equal(name.begin(), name.end(), file.begin() + offset));
    const Bytes head = Table(MakeFontTableTag('h', 'e', 'a', 'd'));
    ASSERT_EQ(head.size(), 54u);
    // The head table has a fixed magic number at byte 12, so a match shows that the right table
    // was returned from its first byte.
    EXPECT_EQ(Be32(&head[12]), 0x5F0F3CF5u);

    // Missing tables and bad handles have separate error codes. The third tag is "head" with its
    // lowest byte raised by one, which no longer names a table.
    struct Case {
        HDC dc;
        DWORD table;
        DWORD error;
    } cases[] = {
        {dc, FONT_TABLE_TTCF, ERROR_NOT_FOUND},  // not from a collection
        {dc, MakeFontTableTag('z', 'z', 'z', 'z'), ERROR_NOT_FOUND},
        {dc, 0x64616568u + 1, ERROR_NOT_FOUND},
        {nullptr, 0, ERROR_INVALID_HANDLE},
        {reinterpret_cast<HDC>(font), 0, ERROR_INVALID_HANDLE},  // a font is not a context
    };
    for (const Case& c : cases) {
        SetLastError(0);
        uint8_t buffer[16];
        EXPECT_EQ(GetFontData(c.dc, c.table, 0, nullptr, 0), GDI_ERROR) << std::hex << c.table;
        EXPECT_EQ(GetLastError(), c.error);
        // Failure must not depend on whether the caller asks for the size or for the data.
        EXPECT_EQ(GetFontData(c.dc, c.table, 0, buffer, sizeof buffer), GDI_ERROR);
    }
    // The first letter goes into the lowest byte: 'h' is 0x68 and 'd' is 0x64. On a little-endian
    // machine the value then has the tag's letters in file order.
    EXPECT_EQ(MakeFontTableTag('h', 'e', 'a', 'd'), 0x64616568u);
}

// ---- handles -------------------------------------------------------------------------------

TEST_F(GdiFontTest, SelectionAnswersThePreviousFontAndGuardsDeletion) {
    LOGFONTW lf = MakeLogFont(u"Arial", -16);
    HFONT a = CreateFontIndirectW(&lf);
    lf.lfWeight = FW_BOLD;
    HFONT b = CreateFontIndirectW(&lf);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    // A new context already holds the stock system font, and this handle is kept so it can be put
    // back later.
    HGDIOBJ stock = SelectObject(dc, a);
    EXPECT_EQ(stock, GetStockObject(SYSTEM_FONT));
    EXPECT_EQ(SelectObject(dc, b), a);
    EXPECT_EQ(Metrics().tmWeight, FW_BOLD);

    // A selected font is not deleted and stays usable.
    SetLastError(0);
    EXPECT_FALSE(DeleteObject(b));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Metrics().tmWeight, FW_BOLD);

    // Putting the stock font back frees the bold one for deletion; the regular one was freed when
    // the bold one replaced it.
    EXPECT_EQ(SelectObject(dc, stock), b);
    EXPECT_TRUE(DeleteObject(b));
    EXPECT_TRUE(DeleteObject(a));

    // Deleted handles are refused everywhere.
    SetLastError(0);
    EXPECT_EQ(SelectObject(dc, b), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(DeleteObject(a));
    EXPECT_EQ(GetObjectW(a, sizeof(LOGFONTW), &lf), 0);
    EXPECT_FALSE(GdiGetFontFile(a, nullptr, 0, nullptr, nullptr));
    SetLastError(0);
    // A null object is a bad argument, while a deleted one is a bad handle, so the two errors
    // differ.
    EXPECT_EQ(SelectObject(dc, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // The context still measures with the stock font; stock objects survive DeleteObject.
    EXPECT_TRUE(DeleteObject(stock));
    EXPECT_GT(Width(u"A"), 0);
    EXPECT_NE(GetFontData(dc, 0, 0, nullptr, 0), GDI_ERROR);
}

// One font may be selected into several contexts at once, and each holds it. Deleting a context
// gives up its own hold only, so the font can be deleted once the last one lets go.
TEST_F(GdiFontTest, DeletingTheContextReleasesItsFont) {
    LOGFONTW lf = MakeLogFont(u"Arial", -16, FW_NORMAL, true);
    HFONT font = CreateFontIndirectW(&lf);
    ASSERT_NE(font, nullptr);
    HDC other = CreateDCW(u"DISPLAY", nullptr, nullptr, nullptr);
    ASSERT_NE(SelectObject(other, font), nullptr);
    ASSERT_NE(SelectObject(dc, font), nullptr);
    EXPECT_TRUE(DeleteDC(other));
    EXPECT_FALSE(DeleteObject(font));  // still selected into dc
    SelectObject(dc, GetStockObject(SYSTEM_FONT));
    LOGFONTW copy{};
    EXPECT_EQ(GetObjectW(font, sizeof copy, &copy), int(sizeof copy));
    EXPECT_EQ(copy.lfItalic, 1);
    // A null buffer asks for the size needed, as with the font data calls.
    EXPECT_EQ(GetObjectW(font, 0, nullptr), int(sizeof copy));
    EXPECT_TRUE(DeleteObject(font));
}

// Six threads each create, measure and destroy their own context and font 20 times, and must agree
// with values measured beforehand on the main thread.
TEST_F(GdiFontTest, ConcurrentContextsMeasureAlike) {
    const std::u16string text = u"Draft copy \u00E9\u00DF 0123";
    Select(u"Arial", -40, FW_BOLD, true);
    const LONG expected = Width(text);
    const LONG expectedHeight = Metrics().tmHeight;
    std::vector<std::thread> threads;
    // Each thread writes its own slot and the slots are read after the joins, so no lock is
    // needed.
    std::vector<int> failures(6, 0);
    for (size_t t = 0; t < failures.size(); ++t) {
        // The index is captured by value because the loop goes on changing it while threads run.
        // The rest is by reference and outlives them, since they are joined below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                HDC local = CreateDCW(u"DISPLAY", nullptr, nullptr, nullptr);
                LOGFONTW lf = MakeLogFont(u"Arial", -40, FW_BOLD, true);
                HFONT font = CreateFontIndirectW(&lf);
                HGDIOBJ previous = SelectObject(local, font);
                SIZE size{};
                TEXTMETRICW tm{};
                if (!GetTextExtentPoint32W(local, text.c_str(), int(text.size()), &size) || size.cx != expected ||
                    !GetTextMetricsW(local, &tm) || tm.tmHeight != expectedHeight ||
                    GetFontData(local, 0, 0, nullptr, 0) == GDI_ERROR)
                    failures[t]++;
                // The font must leave the context before it can be deleted; otherwise the next
                // line would count a failure.
                SelectObject(local, previous);
                if (!DeleteObject(font) || !DeleteDC(local)) failures[t]++;
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int f : failures) EXPECT_EQ(f, 0);
}

// ---- collections ---------------------------------------------------------------------------

// Builds a two-face collection from two font files, their family renamed "Liberation" ->
// "Collection" so that the faces are told apart from the installed ones.
Bytes BuildCollection(const std::vector<Bytes>& fonts) {
    // The header takes 12 bytes plus a 4-byte directory offset per font. For two fonts that is 20,
    // so the first directory starts at byte 20.
    Bytes out(12 + 4 * fonts.size(), 0);
    std::memcpy(out.data(), "ttcf", 4);
    PutBe32(&out[4], 0x00010000);
    PutBe32(&out[8], uint32_t(fonts.size()));
    std::vector<uint32_t> directories;
    for (const Bytes& font : fonts) {
        directories.push_back(uint32_t(out.size()));
        const uint16_t count = Be16(&font[4]);
        // Copies the offset table and its records as they are. Their table offsets still refer to
        // the source font until the next loop moves the tables.
        out.insert(out.end(), font.begin(), font.begin() + 12 + 16 * count);
    }
    for (size_t f = 0; f < fonts.size(); ++f) {
        PutBe32(&out[12 + 4 * f], directories[f]);
        const Bytes& font = fonts[f];
        const uint16_t count = Be16(&font[4]);
        for (uint16_t i = 0; i < count; ++i) {
            uint8_t* record = &out[directories[f] + 12 + 16 * i];
            // Read before the record is overwritten below, because this offset is needed to find
            // the table in the source font.
            const uint32_t offset = Be32(record + 8), length = Be32(record + 12);
            while (out.size() % 4) out.push_back(0);
            const uint32_t placed = uint32_t(out.size());
            out.insert(out.end(), font.begin() + offset, font.begin() + offset + length);
            record = &out[directories[f] + 12 + 16 * i];  // the insert may move the block
            PutBe32(record + 8, placed);
            if (std::memcmp(record, "name", 4) == 0) {
                const char* from = "Liberation";
                const char* to = "Collection";
                // The bound leaves room for the 20-byte form with two bytes per letter, which also
                // keeps the 10-byte comparison in range.
                for (uint32_t p = placed; p + 20 <= placed + length; ++p) {
                    // Both words have ten letters, so the replacement leaves string lengths,
                    // string offsets and the table length unchanged.
                    if (std::memcmp(&out[p], from, 10) == 0) std::memcpy(&out[p], to, 10);
                    bool wide = true;
                    // Matches big-endian UTF-16, where each of these letters is a zero byte
                    // followed by its ASCII code.
                    for (int k = 0; k < 10 && wide; ++k) wide = out[p + 2 * k] == 0 && out[p + 2 * k + 1] == uint8_t(from[k]);
                    if (wide)
                        for (int k = 0; k < 10; ++k) out[p + 2 * k + 1] = uint8_t(to[k]);
                }
            }
        }
    }
    return out;
}

// Adds a collection holding the sans face first and the serif face second. Registration is for the
// whole process, so it is done once and its state is kept in statics.
class GdiCollectionTest : public GdiFontTest {
protected:
    void SetUp() override {
        GdiFontTest::SetUp();
        // A skip or fatal failure in the base SetUp returns from that function alone, so it has to
        // be checked before going on.
        if (IsSkipped() || HasFatalFailure()) return;
        LOGFONTW sans = MakeLogFont(u"Liberation Sans", -16), serif = MakeLogFont(u"Liberation Serif", -16);
        HFONT a = CreateFontIndirectW(&sans), b = CreateFontIndirectW(&serif);
        serifFile = FontFile(b);
        const Bytes first = ReadFile(FontFile(a)), second = ReadFile(serifFile);
        DeleteObject(a);
        DeleteObject(b);
        ASSERT_FALSE(first.empty() || second.empty());
        // Rebuilt for each test from the same two files, so the bytes match the file written by
        // the first one.
        collection() = BuildCollection({first, second});
        if (path().empty()) {
            char pattern[] = "/tmp/gdi_tests_XXXXXX";
            ASSERT_NE(mkdtemp(pattern), nullptr);
            path() = std::string(pattern) + "/Collection.ttc";
            // The temporary stream closes at the end of the statement, so the file is complete
            // before it is registered.
            std::ofstream(path(), std::ios::binary).write(reinterpret_cast<const char*>(collection().data()), collection().size());
            const std::u16string wide(path().begin(), path().end());
            // The answer is the number of faces added, one for each font in the collection.
            ASSERT_EQ(AddFontResourceExW(wide.c_str(), FR_PRIVATE, nullptr), 2);
        }
    }
    static void TearDownTestSuite() {
        if (!path().empty()) {
            // The file goes first, since rmdir removes only an empty directory.
            std::remove(path().c_str());
            rmdir(path().substr(0, path().rfind('/')).c_str());
        }
    }
    // A static inside a function, because a new fixture object is made for each test and a plain
    // member would lose the path.
    static std::string& path() {
        static std::string p;
        return p;
    }
    static Bytes& collection() {
        static Bytes c;
        return c;
    }
    std::string serifFile;
};

TEST_F(GdiCollectionTest, FaceInACollectionAnswersTheWholeCollection) {
    HFONT font = Select(u"Collection Serif", -20);
    int index = -1, simulations = -1;
    EXPECT_EQ(FontFile(font, &index, &simulations), path());
    // Faces are numbered from 0 in header order, so the serif face is 1.
    EXPECT_EQ(index, 1);
    EXPECT_EQ(simulations, 0);

    const DWORD size = GetFontData(dc, FONT_TABLE_TTCF, 0, nullptr, 0);
    ASSERT_EQ(size, collection().size());
    Bytes whole(size);
    ASSERT_EQ(GetFontData(dc, FONT_TABLE_TTCF, 0, whole.data(), size), size);
    EXPECT_EQ(whole, collection());

    // Table 0 starts at the face's own offset table; named tables are the face's.
    const uint32_t directory = Be32(&collection()[16]);
    const Bytes fromFace = Table(0);
    // The data runs from the face's directory to the end of the collection, not to the end of that
    // face's tables.
    ASSERT_EQ(fromFace.size(), collection().size() - directory);
    EXPECT_TRUE(std::equal(fromFace.begin(), fromFace.end(), collection().begin() + directory));
    uint32_t offset = 0, length = 0;
    ASSERT_TRUE(TableOf(collection(), directory, "name", offset, length));
    const Bytes name = Table(MakeFontTableTag('n', 'a', 'm', 'e'));
    ASSERT_EQ(name.size(), length);
    EXPECT_TRUE(std::equal(name.begin(), name.end(), collection().begin() + offset));

    // Same glyphs as the installed serif face.
    const LONG width = Width(u"Watermark");
    Select(u"Liberation Serif", -20);
    EXPECT_EQ(BaseName(FontFile(created.back())), BaseName(serifFile));
    EXPECT_EQ(Width(u"Watermark"), width);
}

// The collection has only regular faces, so bold and italic must be imitated from the sans face at
// index 0.
TEST_F(GdiCollectionTest, MissingStylesAreSimulated) {
    Select(u"Collection Sans", -20);
    const LONG regular = Width(u"ABCD");
    HFONT bold = Select(u"Collection Sans", -20, FW_BOLD, true);
    int index = -1, simulations = 0;
    EXPECT_EQ(FontFile(bold, &index, &simulations), path());
    EXPECT_EQ(index, 0);
    // The value expected when both bold and slant are imitated; real faces answer 0 above.
    EXPECT_EQ(simulations, 3);
    // Imitated bold widens each glyph by one unit, so four letters add 4. The slant adds nothing
    // to the advance.
    EXPECT_EQ(Width(u"ABCD"), regular + 4);
    const TEXTMETRICW tm = Metrics();
    // The metrics report the requested style, although the font data still comes from the regular
    // face.
    EXPECT_EQ(tm.tmWeight, FW_BOLD);
    EXPECT_EQ(tm.tmItalic, 1);
    EXPECT_EQ(GetFontData(dc, FONT_TABLE_TTCF, 0, nullptr, 0), collection().size());
}

}  // namespace
