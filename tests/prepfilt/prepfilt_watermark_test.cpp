// Watermark settings and their ticket reader, the text watermark's markup, the font part and
// the part map that sends it once per job.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/gdi/gdi.h"
#include "platform/printticket/printticket.h"
#include "tests/support/FakePipeline.h"
#include "tests/support/XmlDom.h"
#include "xpsfilter/filters/prepfilt/FontPart.h"
#include "xpsfilter/filters/prepfilt/Watermark.h"
#include "xpsfilter/filters/prepfilt/WatermarkSettings.h"
#include "xpsfilter/framework/PartMap.h"
#include "xpsfilter/framework/PrintTicketHandler.h"
#include "xpsfilter/framework/XDException.h"

using namespace testsupport;

namespace {

// Takes over the string: it is copied and then freed, so the caller's pointer is stale afterwards.
// Use it once per BSTR, and never on one that a ComBstr still owns.
std::string Take(BSTR text) {
    std::string s = Narrow(text);
    SysFreeString(text);
    return s;
}

std::u16string PrivateNamespace() { return Wide(PTPrivateNamespaceUri()); }

// An empty option leaves out the whole Feature element, so that case tests a ticket that says
// nothing about watermarks. It does not produce an option with an empty name.
std::string WatermarkTicket(const std::string& option) {
    return std::string(
               "<psf:PrintTicket "
               "xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\" "
               "xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\" "
               "xmlns:ns0000=\"") +
           PTPrivateNamespaceUri() + "\" version=\"1\">" +
           (option.empty() ? std::string()
                           : "<psf:Feature name=\"ns0000:PageKsWatermark\"><psf:Option name=\"" + option +
                                 "\"/></psf:Feature>") +
           "</psf:PrintTicket>";
}

// Gives each test an initialised COM apartment. SUCCEEDED also accepts S_FALSE, which means the
// thread was already initialised and still needs its matching CoUninitialize.
class Apartment : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))); }
    void TearDown() override { CoUninitialize(); }
};

// ---- settings and the ticket reader ------------------------------------------------------------

using WatermarkReader = Apartment;

TEST_F(WatermarkReader, OptionsFromTheTicket) {
    // The part after the prefix decides: ns0000:CONFIDENTIAL and psk:CONFIDENTIAL give the same
    // result. Case counts, so "confidential" falls back to none just as the unknown "Secret" does.
    const struct {
        std::string option;
        INT index;
        const char* text;
    } cases[] = {
        {"", WatermarkNone, ""},
        {"ns0000:None", WatermarkNone, ""},
        {"ns0000:CONFIDENTIAL", WatermarkConfidential, "CONFIDENTIAL"},
        {"psk:CONFIDENTIAL", WatermarkConfidential, "CONFIDENTIAL"},
        {"ns0000:COPY", WatermarkCopy, "COPY"},
        {"ns0000:DRAFT", WatermarkDraft, "DRAFT"},
        {"ns0000:confidential", WatermarkNone, ""},
        {"ns0000:Secret", WatermarkNone, ""},
    };
    const std::u16string ns = PrivateNamespace();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option.empty() ? "no feature" : c.option);
        auto ticket = LoadXml(WatermarkTicket(c.option));
        ASSERT_TRUE(ticket);
        CPrintTicketHandler handler(ns.c_str(), ticket);
        CWatermarkSettings settings;
        // The reader returns S_OK for unknown options too and leaves the settings at none,
        // although SetWatermarkOption itself answers E_FAIL for a name it does not know. A strange
        // ticket therefore does not fail the read.
        EXPECT_EQ(S_OK, handler.ReadWatermarkSettings(&settings));
        EXPECT_EQ(c.index, settings.textOption);
        EXPECT_EQ(c.text, Narrow(settings.textSettings.watermarkText));
    }
}

TEST(WatermarkSettings, UnknownOptionLeavesTheRecord) {
    CWatermarkSettings settings;
    ComBstr draft(u"DRAFT"), other(u"draft");
    // A valid option goes in first so that the record no longer holds its defaults. Only then can
    // the checks below tell a record left alone from one that was reset.
    EXPECT_EQ(S_OK, settings.SetWatermarkOption(draft));
    EXPECT_EQ(E_FAIL, settings.SetWatermarkOption(other));
    EXPECT_EQ(WatermarkDraft, settings.textOption);
    EXPECT_EQ("DRAFT", Narrow(settings.textSettings.watermarkText));
}

TEST(WatermarkAttributes, Defaults) {
    CWatermarkSettings settings;
    EXPECT_EQ("", Narrow(settings.textSettings.watermarkText));
    // A null BSTR also counts as an empty string by convention, so comparing the text alone would
    // not prove that a real, allocated empty string is there.
    EXPECT_NE(nullptr, settings.textSettings.watermarkText.Get());
    CWatermarkAttributes a(settings);
    BSTR text = nullptr;
    ASSERT_EQ(S_OK, a.GetColorText(&text));
    EXPECT_EQ("#C0C0C0", Take(text));
    // Take has just freed the string. Clearing the pointer before each call keeps a getter that
    // fails without writing from handing a freed string to the next Take.
    text = nullptr;
    ASSERT_EQ(S_OK, a.GetEmSizeText(&text));
    EXPECT_EQ("96", Take(text));
    text = nullptr;
    ASSERT_EQ(S_OK, a.GetStyleSimulations(&text));
    EXPECT_EQ("None", Take(text));
    text = nullptr;
    ASSERT_EQ(S_OK, a.GetOpacityText(&text));
    EXPECT_EQ("0.50", Take(text));
    text = nullptr;
    ASSERT_EQ(S_OK, a.GetFaceName(&text));
    EXPECT_EQ("Arial", Take(text));
    float angle = 0, x = 0, y = 0;
    EXPECT_EQ(S_OK, a.GetAngle(&angle));
    EXPECT_EQ(45.0f, angle);
    // With the default offsets the anchor is the middle of the page: 816 / 2 = 408 and 1056 / 2 =
    // 528.
    EXPECT_EQ(S_OK, a.GetAnchor(816, 1056, &x, &y));
    EXPECT_EQ(408.0f, x);
    EXPECT_EQ(528.0f, y);
    INT flag = -1;
    EXPECT_EQ(S_OK, a.IsOutlined(&flag));
    EXPECT_EQ(0, flag);
    EXPECT_EQ(S_OK, a.IsTransparent(&flag));
    EXPECT_EQ(1, flag);
    // A watermark counts as enabled only once a text option is chosen, so fresh settings report 0
    // even though colour, size and face already have usable values.
    EXPECT_EQ(S_OK, a.IsEnabled(&flag));
    EXPECT_EQ(0, flag);
    EXPECT_EQ(E_POINTER, a.GetColorText(nullptr));
}

TEST(WatermarkAttributes, AnchorStylesAndTexts) {
    CWatermarkSettings settings;
    // Offsets are percentages of the way from the page centre to its edge, with positive y going
    // up. For 50 and 50, x = 408 + 408 * 0.5 = 612 and y = 528 - 528 * 0.5 = 264.
    settings.textSettings.offsetX = 50;
    settings.textSettings.offsetY = 50;
    // The number is read as RRGGBB, so 0x0000FF is blue and prints as #0000FF. In a GDI COLORREF
    // the same value would be red, so the two must not be mixed.
    settings.textSettings.color = 0x0000FF;
    // Points become units of 1/96 inch: 36 * 96 / 72 = 48. The default size of 96 units
    // corresponds to 72 points in the same way.
    settings.textSettings.pointSize = 36;
    settings.transparent = 0;
    CWatermarkAttributes a(settings);
    float x = 0, y = 0;
    a.GetAnchor(816, 1056, &x, &y);
    EXPECT_EQ(612.0f, x);
    EXPECT_EQ(264.0f, y);
    BSTR text = nullptr;
    a.GetColorText(&text);
    EXPECT_EQ("#0000FF", Take(text));
    text = nullptr;
    a.GetEmSizeText(&text);
    EXPECT_EQ("48", Take(text));
    text = nullptr;
    a.GetOpacityText(&text);
    EXPECT_EQ("1.00", Take(text));

    const struct {
        INT italic, bold;
        const char* style;
    } styles[] = {{0, 0, "None"}, {1, 0, "ItalicSimulation"}, {0, 1, "BoldSimulation"}, {1, 1, "BoldItalicSimulation"}};
    for (const auto& s : styles) {
        settings.textSettings.italic = s.italic;
        settings.textSettings.bold = s.bold;
        // A new attributes object is built on each pass, after the flags are set, so the check
        // does not depend on whether an existing object would notice later changes to the
        // settings.
        CWatermarkAttributes styled(settings);
        text = nullptr;
        EXPECT_EQ(S_OK, styled.GetStyleSimulations(&text));
        EXPECT_EQ(s.style, Take(text));
    }
}

// ---- text watermark ------------------------------------------------------------------------------

CWatermarkSettings Selected(const WCHAR* option) {
    CWatermarkSettings settings;
    ComBstr name(option);
    // The result is dropped, so a misspelt option gives settings without text, and the
    // CTextWatermark constructor then throws E_INVALIDARG.
    settings.SetWatermarkOption(name);
    return settings;
}

// Returns the value of the nth match, counted from 0 in document order over the whole markup,
// Canvas elements included. With <Canvas Opacity="0.5"> in front, match 0 of Opacity is the
// canvas's own. The leading space in the pattern stops "Uri" from matching inside "FontUri".
std::string Attribute(const std::string& xml, const std::string& name, size_t nth = 0) {
    std::regex re(" " + name + "=\"([^\"]*)\"");
    auto it = std::sregex_iterator(xml.begin(), xml.end(), re);
    for (size_t i = 0; i < nth && it != std::sregex_iterator(); ++i) ++it;
    return it == std::sregex_iterator() ? std::string("<none>") : (*it)[1].str();
}

// The search resumes one character after each hit, so overlapping matches count separately: "aa"
// occurs twice in "aaa". For element starts such as "<Glyphs " this makes no difference.
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Adds the two things that attaching needs: a consumer that makes new parts and the map that
// remembers them. gtest builds a new fixture for each test, so each one starts with an empty map,
// like a new job.
class TextWatermarkTest : public Apartment {
protected:
    void SetUp() override {
        // gtest calls only the most derived SetUp, so without this line COM would not be
        // initialised for these tests.
        Apartment::SetUp();
        consumer = MakeFake<FakeConsumer>();
    }
    // Here 0 selects the foreground markup and 1 the background. A failure becomes the text
    // "failed", which then shows up in the message of whichever expectation it breaks.
    std::string Markup(CWatermark& w, INT which) {
        BSTR text = nullptr;
        HRESULT hr = w.GetMarkup(&text, which);
        return SUCCEEDED(hr) ? Take(text) : "failed";
    }
    ComPtr<FakeConsumer> consumer;
    CPartMap partMap;
};

TEST(TextWatermark, OriginTruncatesTowardZero) {
    // x is minus half the width and y is half of ascent minus descent, both truncated as C++
    // integer division does. Width 1 gives -0.5 and so 0; ascent 10 and descent 13 give -1.5 and
    // so -1. The extent's height stays at 40 in all rows and has no part in the result.
    const struct {
        LONG width, ascent, descent;
        LONG x, y;
    } cases[] = {
        {527, 77, 18, -263, 29},  // -263.5 and 29.5 truncated
        {528, 77, 17, -264, 30},
        {1, 10, 13, 0, -1},       // -1.5 truncated toward zero, not down
        {0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        TEXTMETRICW metrics = {};
        metrics.tmAscent = c.ascent;
        metrics.tmDescent = c.descent;
        const POINT origin = WatermarkTextOrigin(SIZE{c.width, 40}, metrics);
        EXPECT_EQ(c.x, origin.x);
        EXPECT_EQ(c.y, origin.y);
    }
}

TEST_F(TextWatermarkTest, PlainWatermarkMarkup) {
    CTextWatermark w(CWatermarkAttributes(Selected(u"CONFIDENTIAL")));
    EXPECT_EQ(E_PENDING, w.BuildMarkup(816, 1056)) << "no font part attached yet";
    BSTR none = nullptr;
    EXPECT_EQ(E_PENDING, w.GetMarkup(&none, 0));

    auto page = MakeFake<FakeFixedPage>();
    // The order is fixed: AttachToPage supplies the font part and its URI, BuildMarkup writes them
    // into the text, and only then does GetMarkup have something to return. Called earlier, the
    // later steps answer E_PENDING.
    ASSERT_EQ(S_OK, w.AttachToPage(consumer, page, &partMap));
    ASSERT_EQ(S_OK, w.BuildMarkup(816, 1056));
    const std::string xml = Markup(w, 0);

    SIZE extent = {};
    TEXTMETRICW metrics = {};
    // The text's width and metrics depend on the font that the machine resolves, so the expected
    // origin is computed from the font part's own measurements instead of being a constant.
    w.GetFontPart().GetTextExtent(&extent);
    w.GetFontPart().GetMetrics(&metrics);
    ASSERT_GT(extent.cx, 0);
    char originX[32], originY[32];
    std::snprintf(originX, sizeof originX, "%.2f", static_cast<double>(-(extent.cx / 2)));
    std::snprintf(originY, sizeof originY, "%.2f", static_cast<double>((metrics.tmAscent - metrics.tmDescent) / 2));

    EXPECT_EQ(0u, xml.find("<Canvas><Glyphs ")) << xml;
    EXPECT_EQ(1u, Count(xml, "<Glyphs "));
    EXPECT_EQ("#C0C0C0", Attribute(xml, "Fill"));
    EXPECT_EQ("0.50", Attribute(xml, "Opacity"));
    // The first four numbers are cos, -sin, sin and cos of 45 degrees. Since y grows downwards on
    // the page, the negative second number makes the text rise to the right. The last two move the
    // origin to the page centre, which is why OriginX and OriginY are relative to the middle of
    // the text.
    EXPECT_EQ("0.707107,-0.707107,0.707107,0.707107,408.00,528.00", Attribute(xml, "RenderTransform"));
    EXPECT_EQ(Narrow(w.GetFontUri()), Attribute(xml, "FontUri"));
    EXPECT_EQ("96", Attribute(xml, "FontRenderingEmSize"));
    EXPECT_EQ("None", Attribute(xml, "StyleSimulations"));
    EXPECT_EQ(originX, Attribute(xml, "OriginX"));
    EXPECT_EQ(originY, Attribute(xml, "OriginY"));
    EXPECT_EQ("CONFIDENTIAL", Attribute(xml, "UnicodeString"));
    EXPECT_EQ(std::string::npos, xml.find("xmlns")) << "the fragment takes the page's namespace";
    // The attributes in their order.
    EXPECT_LT(xml.find("Fill="), xml.find("Opacity="));
    EXPECT_LT(xml.find("FontUri="), xml.find("FontRenderingEmSize="));
    EXPECT_LT(xml.find("OriginY="), xml.find("UnicodeString="));

    EXPECT_FALSE(w.IsBackground());
    EXPECT_TRUE(w.IsForeground());
    BSTR background = nullptr;
    // Without an outline there is no background half, so asking for it is still E_PENDING even
    // after a successful build.
    EXPECT_EQ(E_PENDING, w.GetMarkup(&background, 1));
}

TEST_F(TextWatermarkTest, BraceTextIsEscaped) {
    CWatermarkSettings settings = Selected(u"COPY");
    settings.textSettings.watermarkText = u"{x}";
    CTextWatermark w{CWatermarkAttributes(settings)};
    auto page = MakeFake<FakeFixedPage>();
    ASSERT_EQ(S_OK, w.AttachToPage(consumer, page, &partMap));
    ASSERT_EQ(S_OK, w.BuildMarkup(200, 100));
    const std::string xml = Markup(w, 0);
    // In XAML-style attributes a value that starts with "{" is read as a markup extension. The
    // "{}" prefix makes the rest literal, so {x} has to be written as {}{x}.
    EXPECT_EQ("{}{x}", Attribute(xml, "UnicodeString"));
    EXPECT_EQ("0.707107,-0.707107,0.707107,0.707107,100.00,50.00", Attribute(xml, "RenderTransform"));
}

TEST_F(TextWatermarkTest, OutlinedForms) {
    for (INT transparent : {1, 0}) {
        SCOPED_TRACE(transparent ? "transparent" : "opaque");
        CWatermarkSettings settings = Selected(u"DRAFT");
        settings.outlined = 1;
        settings.transparent = transparent;
        CTextWatermark w{CWatermarkAttributes(settings)};
        auto page = MakeFake<FakeFixedPage>();
        ASSERT_EQ(S_OK, w.AttachToPage(consumer, page, &partMap));
        ASSERT_EQ(S_OK, w.BuildMarkup(816, 1056));
        const std::string front = Markup(w, 0);
        // The outline is made of eight shifted copies in the watermark colour, at indexes 0 to 7,
        // and a ninth white copy drawn last and unshifted, at index 8. That last copy covers the
        // middle and leaves only the rim visible, so its place in the order matters.
        EXPECT_EQ(9u, Count(front, "<Glyphs "));
        EXPECT_EQ("#ffffff", Attribute(front, "Fill", 8));
        EXPECT_EQ("#C0C0C0", Attribute(front, "Fill", 0));
        // Copies 1 and 5 are shifted right by 1 and by 0.707.
        const double x0 = std::stod(Attribute(front, "OriginX", 8));
        EXPECT_NEAR(x0 + 1, std::stod(Attribute(front, "OriginX", 0)), 1e-9);
        // Origins are written with two decimals, so a shift of 0.707 appears as 0.71. The
        // tolerance of 0.006 allows for that rounding.
        EXPECT_NEAR(x0 + 0.707, std::stod(Attribute(front, "OriginX", 4)), 0.006);
        // The background half exists only when the watermark is both outlined and transparent; the
        // opaque outline needs the foreground alone.
        EXPECT_EQ(transparent == 1, w.IsBackground());
        if (transparent) {
            // Opacity sits on the canvas here and not on the single Glyphs, so the nine
            // overlapping copies are blended as one group. Set on each copy, the colour would
            // build up where they overlap.
            EXPECT_EQ(0u, front.find("<Canvas Opacity=\"0.5\">")) << front;
            const std::string back = Markup(w, 1);
            EXPECT_EQ(0u, back.find("<Canvas><Glyphs ")) << back;
            EXPECT_EQ(9u, Count(back, "<Glyphs "));
            EXPECT_EQ("#ffffff", Attribute(back, "Fill", 8));
        } else {
            EXPECT_EQ(0u, front.find("<Canvas><Glyphs ")) << front;
        }
    }
}

TEST_F(TextWatermarkTest, NotMadeForADisabledSetting) {
    CWatermarkSettings none;
    // A constructor cannot return an HRESULT, so the refusal arrives as a CXDException that
    // carries the code in hr.
    try {
        CTextWatermark w{CWatermarkAttributes(none)};
        FAIL() << "a watermark without text was made";
    } catch (const CXDException& e) {
        EXPECT_EQ(E_INVALIDARG, e.hr);
    }
}

// ---- font part -------------------------------------------------------------------------------

std::string FileBytes(const std::string& path) {
    // Binary mode keeps each byte as it is on disk, which the size and memcmp checks need. A file
    // that cannot be opened yields an empty string, and the size check then fails.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST_F(TextWatermarkTest, FontPartHoldsTheRegularFaceFile) {
    CWatermarkSettings settings = Selected(u"COPY");
    // Bold is requested, yet the regular face's file is expected below. The weight is expressed by
    // StyleSimulations in the markup and does not change which font file is embedded.
    settings.textSettings.bold = 1;
    CFontPart part{CWatermarkAttributes(settings)};
    ASSERT_NE(nullptr, part.FontData());

    // The bytes are the whole file of the regular face the display context resolves.
    HDC dc = CreateDCW(u"DISPLAY", nullptr, nullptr, nullptr);
    LOGFONTW lf = {};
    lf.lfHeight = -96;
    lf.lfWeight = FW_NORMAL;
    // sizeof the literal counts its terminator, so six UTF-16 units are copied and the name ends
    // properly inside the fixed array.
    std::memcpy(lf.lfFaceName, u"Arial", sizeof(u"Arial"));
    HFONT font = CreateFontIndirectW(&lf);
    ASSERT_NE(nullptr, font);
    char path[1024] = "";
    int face = 0, simulations = 0;
    ASSERT_TRUE(GdiGetFontFile(font, path, sizeof path, &face, &simulations));
    DeleteObject(font);
    DeleteDC(dc);
    const std::string file = FileBytes(path);
    // This has to stop the test on a mismatch, since the memcmp below reads file.size() bytes from
    // the part and would run past a shorter buffer.
    ASSERT_EQ(file.size(), part.FontDataSize()) << path;
    EXPECT_EQ(0, std::memcmp(file.data(), part.FontData(), file.size()));

    BSTR name = nullptr;
    ASSERT_EQ(S_OK, part.GetPartName(&name));
    const std::string partName = Take(name);
    EXPECT_TRUE(std::regex_match(partName, std::regex("/[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.odttf")))
        << partName;
    char guid[39];
    GuidToString(part.PartGuid(), guid);
    EXPECT_EQ(std::string(guid + 1, 36), partName.substr(1, 36));

    // Only a font part takes the bytes.
    auto stream = MakeFake<FakeWriteStream>();
    auto image = MakeFake<FakeResourcePart>();
    EXPECT_EQ(E_NOINTERFACE, part.WritePart(image, stream));
    EXPECT_EQ(E_POINTER, part.WritePart(nullptr, stream));
    EXPECT_TRUE(stream->data.empty());
}

TEST_F(TextWatermarkTest, FaceNameLength) {
    // A LOGFONT face name has room for 32 characters including the terminator, so 31 is the
    // longest that fits. A longer name is refused with E_INVALIDARG and not cut short.
    for (size_t length : {31u, 32u}) {
        SCOPED_TRACE(length);
        CWatermarkSettings settings = Selected(u"COPY");
        std::u16string face(length, u'A');
        settings.textSettings.faceName = face.c_str();
        HRESULT hr = S_OK;
        try {
            CFontPart part{CWatermarkAttributes(settings)};
        } catch (const CXDException& e) {
            hr = e.hr;
        }
        EXPECT_EQ(length < 32 ? S_OK : E_INVALIDARG, hr);
    }
}

// ---- part map --------------------------------------------------------------------------------

TEST_F(TextWatermarkTest, OneFontPartPerJobAttachedToEveryPage) {
    auto first = MakeFake<FakeFixedPage>(u"/p1.fpage");
    auto second = MakeFake<FakeFixedPage>(u"/p2.fpage");
    std::string uris[2];
    std::string names[2];
    int i = 0;
    // Each watermark is destroyed at the end of its pass, while the map and consumer live on. The
    // second page must therefore get its URI and part from the map, with nothing borrowed from the
    // first watermark.
    for (FakeFixedPage* page : {first.Get(), second.Get()}) {
        CTextWatermark w(CWatermarkAttributes(Selected(u"DRAFT")));
        BSTR name = nullptr;
        // The name is read before attaching. That it later equals the name of the part made shows
        // that the GUID is settled at construction and not drawn anew on each call.
        w.GetFontPart().GetPartName(&name);
        names[i] = Take(name);
        ASSERT_EQ(S_OK, w.AttachToPage(consumer, page, &partMap));
        uris[i++] = Narrow(w.GetFontUri());
    }
    ASSERT_EQ(1u, consumer->newParts.size());
    const auto& made = consumer->newParts[0];
    EXPECT_TRUE(made.iid == IID_IPartFont);
    EXPECT_EQ(names[0], Narrow(made.name.c_str()));
    EXPECT_NE(names[0], names[1]) << "every watermark has a GUID of its own";
    EXPECT_EQ(names[0], uris[0]);
    EXPECT_EQ(names[0], uris[1]) << "later pages point at the first part";
    EXPECT_EQ(1, made.stream->closeCount);
    // The ComPtr from the query is a temporary, so this raw pointer holds no reference of its own.
    // It stays valid because made.part keeps the object alive.
    auto* font = static_cast<FakeFontPart*>(ComQuery<IPartFont>(made.part).Get());
    EXPECT_EQ(u"application/vnd.ms-package.obfuscated-opentype", font->fontContentType);
    EXPECT_EQ(std::vector<EXpsFontOptions>{Font_Obfusticate}, font->optionsSet);
    EXPECT_FALSE(font->content.empty());
    ASSERT_EQ(1u, first->attached.size());
    ASSERT_EQ(1u, second->attached.size());
    EXPECT_EQ(first->attached[0].Get(), second->attached[0].Get());
    // COM promises a stable pointer only for IUnknown, so both sides are queried for it before
    // being compared; pointers to different interfaces of one object may differ.
    EXPECT_EQ(ComQuery<IUnknown>(made.part).Get(), ComQuery<IUnknown>(first->attached[0]).Get());
    // The map is keyed by the face name, and case counts.
    EXPECT_TRUE(partMap.HasKey(ComBstr(u"Arial")));
    EXPECT_FALSE(partMap.HasKey(ComBstr(u"arial")));
}

// A shared part whose write fails as often as asked.
class ScriptedPart : public CSharedPart {
public:
    HRESULT WritePart(IUnknown*, IPrintWriteStream* stream) override {
        ++writes;
        // The counter drops on each call, also below zero. With 1, the first call sees 1 and
        // fails, the second sees 0 and writes, and later ones keep writing.
        if (failWrites-- > 0) return E_FAIL;
        ULONG n = 0;
        return stream->WriteBytes("font", 4, &n);
    }
    HRESULT GetKey(BSTR* key) override {
        *key = SysAllocString(u"Face");
        return S_OK;
    }
    HRESULT GetPartName(BSTR* name) override {
        // Each call gives a new name, /part1.odttf, /part2.odttf and so on, so a test can tell
        // which attempt's name the map kept. GetKey by contrast is constant, so all attempts
        // compete for one entry.
        std::u16string n = u"/part" + Wide(std::to_string(++names)) + u".odttf";
        *name = SysAllocString(n.c_str());
        return S_OK;
    }
    int failWrites = 0;
    int writes = 0;
    int names = 0;
};

TEST_F(TextWatermarkTest, FailedWriteLeavesTheMapEmptyAndTheNextPageTriesAgain) {
    ScriptedPart source;
    source.failWrites = 1;
    auto page = MakeFake<FakeFixedPage>();
    // The consumer has already made a part when the write fails. That part must be neither
    // recorded in the map nor attached to the page, or later pages would point at an incomplete
    // font.
    EXPECT_EQ(E_FAIL, partMap.AttachSharedPart(consumer, page, &source));
    ASSERT_EQ(1u, consumer->newParts.size());
    EXPECT_EQ(1, consumer->newParts[0].stream->closeCount) << "the stream is closed after a failed write";
    EXPECT_TRUE(partMap.IsEmpty());
    EXPECT_TRUE(page->attached.empty());
    BSTR uri = nullptr;
    EXPECT_EQ(E_FAIL, partMap.GetPartUri(ComBstr(u"Face"), &uri));
    EXPECT_EQ(nullptr, uri);

    EXPECT_EQ(S_OK, partMap.AttachSharedPart(consumer, page, &source));
    ASSERT_EQ(2u, consumer->newParts.size());
    EXPECT_EQ(u"/part2.odttf", consumer->newParts[1].name);
    EXPECT_EQ(S_OK, partMap.AttachSharedPart(consumer, page, &source));
    EXPECT_EQ(2u, consumer->newParts.size()) << "made once";
    // One failed write and one good one. The third attach finds the key in the map and writes
    // nothing.
    EXPECT_EQ(2, source.writes);
    ASSERT_EQ(S_OK, partMap.GetPartUri(ComBstr(u"Face"), &uri));
    EXPECT_EQ("/part2.odttf", Take(uri)) << "the first name kept";
    // The map does not track pages: each successful call attaches the part again, even to the same
    // page.
    EXPECT_EQ(2u, page->attached.size());

    EXPECT_EQ(E_INVALIDARG, partMap.GetPartUri(ComBstr(u""), &uri));
    EXPECT_EQ(E_POINTER, partMap.GetPartUri(ComBstr(u"Face"), nullptr));
    EXPECT_EQ(E_POINTER, partMap.AttachSharedPart(nullptr, page, &source));
    consumer->getNewEmptyPartHr = E_ACCESSDENIED;
    // A new map is needed here, as partMap already holds the key "Face" and would not ask the
    // consumer for a part at all.
    CPartMap other;
    EXPECT_EQ(E_ACCESSDENIED, other.AttachSharedPart(consumer, page, &source));
}

// ---- font collections ------------------------------------------------------------------------

void Put16(std::string& s, size_t at, unsigned v) {
    // Font files are big-endian, so the high byte goes first. Bytes are overwritten in place,
    // which means the string must already be long enough.
    s[at] = static_cast<char>(v >> 8);
    s[at + 1] = static_cast<char>(v);
}
void Put32(std::string& s, size_t at, unsigned v) {
    Put16(s, at, v >> 16);
    Put16(s, at + 2, v & 0xFFFF);
}

// A name table with a Mac record, then the Windows Unicode full name (and a family name).
std::string NameTable(const std::u16string& full) {
    std::string storage;
    auto utf16be = [](const std::u16string& text) {
        std::string out;
        for (char16_t c : text) {
            out.push_back(static_cast<char>(c >> 8));
            out.push_back(static_cast<char>(c & 0xFF));
        }
        return out;
    };
    std::string mac = "Wrong", family = utf16be(u"Family"), name = utf16be(full);
    // A 6-byte header and three 12-byte records, 42 bytes in all; the strings follow. Record
    // offsets count from the start of the strings, not of the table.
    std::string t(6 + 12 * 3, '\0');
    Put16(t, 2, 3);
    Put16(t, 4, static_cast<unsigned>(t.size()));
    // Two of the records are decoys: the first has the full-name id 4 but the Mac platform, the
    // second the Windows platform but the family-name id 1. A reader must check both fields to
    // arrive at the third.
    const struct {
        unsigned platform, encoding, nameId;
        const std::string* text;
    } records[] = {{1, 0, 4, &mac}, {3, 1, 1, &family}, {3, 1, 4, &name}};
    for (int r = 0; r < 3; ++r) {
        size_t at = 6 + 12 * r;
        Put16(t, at, records[r].platform);
        Put16(t, at + 2, records[r].encoding);
        Put16(t, at + 4, 0x409);
        Put16(t, at + 6, records[r].nameId);
        Put16(t, at + 8, static_cast<unsigned>(records[r].text->size()));
        // The offset is taken before the text is appended. The strings start at 0, 5 and 17, so
        // the UTF-16 name lies at an odd offset and cannot be read as aligned 16-bit units.
        Put16(t, at + 10, static_cast<unsigned>(storage.size()));
        storage += *records[r].text;
    }
    return t + storage;
}

// Tables are written in the order given. Each tag must have exactly four characters, since it
// replaces four bytes of a directory record and any other length would shift all that follows.
struct Member {
    std::vector<std::pair<std::string, std::string>> tables;  // tag, bytes
};

// A collection: header, the members' offset tables and directories, then every table.
std::string Collection(const std::vector<Member>& members, std::vector<unsigned>* offsets) {
    std::string out(12 + 4 * members.size(), '\0');
    out.replace(0, 4, "ttcf");
    Put32(out, 4, 0x00010000);
    Put32(out, 8, static_cast<unsigned>(members.size()));
    std::vector<size_t> directories;
    for (size_t m = 0; m < members.size(); ++m) {
        // The current size is where this member's offset table will start, so it must be recorded
        // before head is appended. With two members the header takes 20 bytes; if the first has
        // two tables, it starts at 20 and the second at 20 + 12 + 32 = 64.
        Put32(out, 12 + 4 * m, static_cast<unsigned>(out.size()));
        offsets->push_back(static_cast<unsigned>(out.size()));
        std::string head(12 + 16 * members[m].tables.size(), '\0');
        Put32(head, 0, 0x00010000);
        Put16(head, 4, static_cast<unsigned>(members[m].tables.size()));
        directories.push_back(out.size() + 12);
        out += head;
    }
    for (size_t m = 0; m < members.size(); ++m) {
        for (size_t t = 0; t < members[m].tables.size(); ++t) {
            size_t record = directories[m] + 16 * t;
            out.replace(record, 4, members[m].tables[t].first);
            // Not real checksums, just a recognisable value per table, so the extraction test can
            // see that they were copied and not recalculated.
            Put32(out, record + 4, 0x12345678u + static_cast<unsigned>(t));
            // Table offsets count from the start of the whole collection and not of the member.
            // This is why extracting a member has to rewrite them.
            Put32(out, record + 8, static_cast<unsigned>(out.size()));
            Put32(out, record + 12, static_cast<unsigned>(members[m].tables[t].second.size()));
            out += members[m].tables[t].second;
        }
    }
    return out;
}

TEST(FontCollection, MemberFoundByFullNameAndExtracted) {
    std::vector<unsigned> offsets;
    const std::string data = Collection(
        {Member{{{"head", std::string(54, 'h')}, {"name", NameTable(u"Test One")}}},
         Member{{{"cmap", std::string(7, 'c')}, {"head", std::string(54, 'H')}, {"name", NameTable(u"Test Two")}}}},
        &offsets);
    const BYTE* bytes = reinterpret_cast<const BYTE*>(data.data());

    EXPECT_TRUE(CFontPart::FindFullName(bytes, data.size(), offsets[0], u"Test One"));
    EXPECT_FALSE(CFontPart::FindFullName(bytes, data.size(), offsets[0], u"Test Two"));
    EXPECT_TRUE(CFontPart::FindFullName(bytes, data.size(), offsets[1], u"Test Two"));
    EXPECT_TRUE(CFontPart::FindFullName(bytes, data.size(), offsets[1], u"@Test Two")) << "vertical form";
    EXPECT_FALSE(CFontPart::FindFullName(bytes, data.size(), offsets[1], u"test two")) << "case counts";
    EXPECT_FALSE(CFontPart::FindFullName(bytes, data.size(), offsets[1], u"Family"));
    EXPECT_FALSE(CFontPart::FindFullName(bytes, data.size(), offsets[1], u"Wrong")) << "only Windows Unicode names";

    // The whole collection's size is ample room for one member, whose header and tables are all
    // part of it.
    std::vector<BYTE> out(data.size());
    const DWORD n = CFontPart::ExtractMember(bytes, data.size(), offsets[1], out.data());
    const size_t nameLength = NameTable(u"Test Two").size();
    ASSERT_EQ(12 + 16 * 3 + 7 + 54 + nameLength, n) << "tables back to back, no padding";
    EXPECT_EQ(0, std::memcmp(out.data(), bytes + offsets[1], 12)) << "offset table unchanged";
    std::string font(reinterpret_cast<const char*>(out.data()), n);
    const char* tags[] = {"cmap", "head", "name"};
    unsigned expectedOffset = 12 + 16 * 3;
    for (int t = 0; t < 3; ++t) {
        SCOPED_TRACE(tags[t]);
        size_t record = 12 + 16 * t;
        EXPECT_EQ(tags[t], font.substr(record, 4));
        auto u32 = [&](size_t at) {
            // The casts to BYTE stop negative chars from being sign-extended into the higher
            // bytes. The top byte is widened to unsigned as well, so that shifting it by 24 does
            // not reach an int's sign bit.
            return static_cast<unsigned>(static_cast<BYTE>(font[at])) << 24 | static_cast<BYTE>(font[at + 1]) << 16 |
                   static_cast<BYTE>(font[at + 2]) << 8 | static_cast<BYTE>(font[at + 3]);
        };
        EXPECT_EQ(0x12345678u + t, u32(record + 4)) << "checksum copied";
        // Offsets are now relative to the extracted font: 12 + 48 = 60 for cmap, 67 for head and
        // 121 for name. In the collection, cmap began at 253.
        EXPECT_EQ(expectedOffset, u32(record + 8));
        const unsigned length = u32(record + 12);
        expectedOffset += length;
    }
    EXPECT_EQ(std::string(7, 'c'), font.substr(60, 7));
    EXPECT_EQ(std::string(54, 'H'), font.substr(67, 54));
    EXPECT_EQ(NameTable(u"Test Two"), font.substr(121));
}

TEST(FontCollection, DirectoriesPointingOutsideAreRefused) {
    std::vector<unsigned> offsets;
    std::string data = Collection({Member{{{"name", NameTable(u"Cut")}}}}, &offsets);
    // The name table comes last in the file, so the cut makes its directory entry claim ten bytes
    // more than there are. The six bytes of the full name are lost with them.
    std::string cut = data.substr(0, data.size() - 10);
    const BYTE* bytes = reinterpret_cast<const BYTE*>(cut.data());
    std::vector<BYTE> out(cut.size());
    EXPECT_EQ(0u, CFontPart::ExtractMember(bytes, cut.size(), offsets[0], out.data()));
    EXPECT_FALSE(CFontPart::FindFullName(bytes, cut.size(), offsets[0], u"Cut"));
    // An offset this close to the 32-bit limit tests the range check itself. Adding the 12-byte
    // header and one 16-byte record wraps round to 12 in 32-bit arithmetic, which would look like
    // a position inside the data.
    EXPECT_FALSE(CFontPart::FindFullName(bytes, cut.size(), 0xFFFFFFF0u, u"Cut"));
    EXPECT_EQ(0u, CFontPart::ExtractMember(bytes, cut.size(), 0xFFFFFFF0u, out.data()));
}

}  // namespace
