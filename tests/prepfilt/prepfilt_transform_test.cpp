// Page size texts, the page and fit canvases of every mode, the matrix text and the status
// conversions of the page transform.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "tests/support/FakePipeline.h"
#include "xpsfilter/filters/prepfilt/PageTransform.h"

using testsupport::Narrow;

namespace {

// 26458 microns are 100 page units.
constexpr INT k100 = 26458;

// The text is copied before the BSTR is freed, so each getter result may pass through here once
// and the caller's pointer is dead afterwards.
std::string Take(BSTR text) {
    std::string s = Narrow(text);
    SysFreeString(text);
    return s;
}

// Width and height are microns as the medium is listed, unrotated; the orientation travels beside
// them and the swap is left to the transform.
CMediaSize Media(const WCHAR* name, INT width, INT height, INT orientation) {
    CMediaSize media;
    media.Init(name, width, height, FALSE);
    media.orientation = orientation;
    return media;
}

// Inputs of one transform, with both areas all zero until a test fills them. Each test declares it
// before the transform, so the records and arrays outlive the object built from them.
struct Geometry {
    CPageSetup setup;
    CMediaSize media;
    INT source[6] = {0, 0, 0, 0, 0, 0};
    INT target[6] = {0, 0, 0, 0, 0, 0};
};

// Origin and extent of an imageable area, in hundreds of page units.
void Area(INT area[6], int x, int y, int w, int h) {
    // Elements 0 and 1 are left as they were. Area(a, 1, 1, 4, 4) stores 26458, 26458, 105832,
    // 105832 in elements 2 to 5, which is 100, 100, 400, 400 in page units.
    area[2] = x * k100;
    area[3] = y * k100;
    area[4] = w * k100;
    area[5] = h * k100;
}

// EXPECT and not ASSERT here and in the next three helpers, because a fatal assertion returns
// without a value and compiles only in a void function.
std::string Width(const CPageTransform& t) {
    BSTR s = nullptr;
    EXPECT_EQ(S_OK, t.GetWidthText(&s));
    return Take(s);
}
std::string Height(const CPageTransform& t) {
    BSTR s = nullptr;
    EXPECT_EQ(S_OK, t.GetHeightText(&s));
    return Take(s);
}
std::string Opener(const CPageTransform& t) {
    BSTR s = nullptr;
    EXPECT_EQ(S_OK, t.GetOpenerText(&s));
    return Take(s);
}
std::string Closer(const CPageTransform& t) {
    BSTR s = nullptr;
    EXPECT_EQ(S_OK, t.GetCloserText(&s));
    return Take(s);
}

// The RenderTransform texts of the opener's canvases, in order.
std::vector<std::string> Transforms(const std::string& opener) {
    std::vector<std::string> out;
    // A named local, because the iterators keep a pointer to the expression while they run.
    // Matches come in text order, so the outer canvas is element 0 and the nested one, if there is
    // one, element 1.
    std::regex re("RenderTransform=\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(opener.begin(), opener.end(), re); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1]);
    return out;
}

std::string Clip(const std::string& opener) {
    std::smatch m;
    // Only the first Clip in the text counts, whichever canvas carries it. Without one the result
    // is an empty string, which no expected clip path equals.
    if (!std::regex_search(opener, m, std::regex("Clip=\"([^\"]*)\""))) return {};
    return m[1];
}

// Both landscape orientations swap the two sides and both portrait ones keep them. A4 is 210000 /
// 264.58 = 793.71 by 297000 / 264.58 = 1122.53 upright, and 1122.53 by 793.71 when turned.
TEST(PageTransform, PageSizeFromTheTicketInPageUnits) {
    struct Case {
        const WCHAR* name;
        INT width, height, orientation;
        const char* w;
        const char* h;
    } cases[] = {
        // 264.58 as a float, not 25400 / 96: Letter is not exactly 816 x 1056.
        {u"NorthAmericaLetter", 215900, 279400, OrientationPortrait, "816.01", "1056.01"},
        {u"NorthAmericaLetter", 215900, 279400, OrientationReversePortrait, "816.01", "1056.01"},
        {u"NorthAmericaLetter", 215900, 279400, OrientationLandscape, "1056.01", "816.01"},
        {u"ISOA4", 210000, 297000, OrientationLandscape, "1122.53", "793.71"},
        {u"ISOA4", 210000, 297000, OrientationReverseLandscape, "1122.53", "793.71"},
        {u"ISOA4", 210000, 297000, OrientationPortrait, "793.71", "1122.53"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.name) + " orientation " + std::to_string(c.orientation));
        Geometry g;
        g.media = Media(c.name, c.width, c.height, c.orientation);
        CPageTransform t(CPageTransformSettings(g.setup, g.media, g.source, g.target));
        EXPECT_EQ(c.w, Width(t));
        EXPECT_EQ(c.h, Height(t));
    }
}

// The expected pair rules out both wrong mixtures: the ticket's Letter would give 1056.01 x
// 816.01, and A4 in the setup's own portrait orientation 793.71 x 1122.53.
TEST(PageTransform, MediaChangeTakesTheSetupMediaInTheTicketsOrientation) {
    Geometry g;
    g.setup.mode = PageSetupMediaChange;
    g.setup.mediaSize.Init(u"ISOA4", 210000, 297000, FALSE);
    g.setup.mediaSize.orientation = OrientationPortrait;
    g.media = Media(u"NorthAmericaLetter", 215900, 279400, OrientationLandscape);
    CPageTransform t(CPageTransformSettings(g.setup, g.media, g.source, g.target));
    EXPECT_EQ("1122.53", Width(t));
    EXPECT_EQ("793.71", Height(t));
}

TEST(PageTransform, NoneModeIdentityCanvasClippedToThePage) {
    Geometry g;
    CPageTransform t(CPageTransformSettings(g.setup, g.media, g.source, g.target));
    t.SetSourceSize(816, 1056);
    // A content box without extent does not clip everything away: the clip falls back to the whole
    // source page, here 0 to 816 by 0 to 1056.
    const float zeros[4] = {0, 0, 0, 0};
    t.SetBleedBox(zeros);
    t.SetContentBox(zeros);
    EXPECT_EQ(
        "<Canvas RenderTransform=\"1.000000,0.000000,0.000000,1.000000,0.00,0.00\" "
        "Clip=\"M 0.00,0.00 L 816.00,0.00 816.00,1056.00 0.00,1056.00 z\">",
        Opener(t));
    EXPECT_EQ("</Canvas>\n", Closer(t));
}

TEST(PageTransform, ClipFollowsTheContentBoxInEveryMode) {
    for (INT mode = 0; mode <= 7; ++mode) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        Geometry g;
        g.setup.mode = mode;
        Area(g.source, 0, 0, 4, 4);
        Area(g.target, 1, 1, 4, 4);
        CPageTransform t(CPageTransformSettings(g.setup, g.media, g.source, g.target));
        t.SetSourceSize(400, 300);
        const float bleed[4] = {5, 6, 390, 290};
        // A box is x, y, width, height, so the far corner is 10 + 200 = 210 and 20 + 100 = 120.
        // The bleed box differs in every number, and a clip taken from it would run from 5,6 to
        // 395,296.
        const float content[4] = {10, 20, 200, 100};
        t.SetBleedBox(bleed);
        t.SetContentBox(content);
        const std::string opener = Opener(t);
        EXPECT_EQ("M 10.00,20.00 L 210.00,20.00 210.00,120.00 10.00,120.00 z", Clip(opener));
        // The two box modes nest a second canvas that first moves the box to the origin. The
        // closer has to end as many canvases as the opener began, or the page markup is no longer
        // well formed.
        const bool fit = mode == PageSetupFitBleedBox || mode == PageSetupFitContentBox;
        EXPECT_EQ(fit ? 2u : 1u, Transforms(opener).size());
        EXPECT_EQ(fit ? "</Canvas>\n</Canvas>\n" : "</Canvas>\n", Closer(t));
    }
}

TEST(PageTransform, ModesAndAlignments) {
    // Fitting takes the smaller of the two side ratios and aligns in the space left over. A 200 x
    // 100 page in 400 x 400 gets min(2, 4) = 2 and becomes 400 x 200, leaving 200 in height: top
    // puts y at 100, centre at 100 + 100 = 200, bottom at 100 + 200 = 300. No width is left, so x
    // stays 100 for left, centre and right.
    struct Case {
        const char* what;
        INT mode;
        INT alignment;
        float sourceWidth, sourceHeight;
        // Outer canvas first. In the box modes the box and not the page is fitted: the 100 x 200
        // content box scales by 2 to 200 x 400, the centre leaves x at 100 + 200 / 2 = 200, and
        // the inner canvas shifts by -30, -40 to bring the box corner to the origin.
        std::vector<std::string> transforms;
    };
    // Source area at (100, 100) size 400 x 400; target area at (100, 100) size 400 x 400;
    // the ticket's media 200 x 200; bleed box (10, 20, 200, 100), content box (30, 40, 100, 200).
    const Case cases[] = {
        {"none", PageSetupNone, AlignCenter, 200, 100, {"1.000000,0.000000,0.000000,1.000000,0.00,0.00"}},
        {"unknown mode", 9, AlignCenter, 200, 100, {"1.000000,0.000000,0.000000,1.000000,0.00,0.00"}},
        {"imageable area, centre", PageSetupFitImageableArea, AlignCenter, 200, 100,
         {"2.000000,0.000000,0.000000,2.000000,100.00,200.00"}},
        {"imageable area, top left", PageSetupFitImageableArea, AlignTopLeft, 200, 100,
         {"2.000000,0.000000,0.000000,2.000000,100.00,100.00"}},
        {"imageable area, bottom centre", PageSetupFitImageableArea, AlignBottomCenter, 200, 100,
         {"2.000000,0.000000,0.000000,2.000000,100.00,300.00"}},
        {"imageable area, tall page right", PageSetupFitImageableArea, AlignCenterRight, 100, 200,
         {"2.000000,0.000000,0.000000,2.000000,300.00,100.00"}},
        {"imageable area, tall page centre", PageSetupFitImageableArea, AlignCenter, 100, 200,
         {"2.000000,0.000000,0.000000,2.000000,200.00,100.00"}},
        {"imageable area, wide page bottom left", PageSetupFitImageableArea, AlignBottomLeft, 200, 100,
         {"2.000000,0.000000,0.000000,2.000000,100.00,300.00"}},
        {"imageable area, tall page bottom left", PageSetupFitImageableArea, AlignBottomLeft, 100, 200,
         {"2.000000,0.000000,0.000000,2.000000,100.00,100.00"}},
        {"imageable area, wide page centre left", PageSetupFitImageableArea, AlignCenterLeft, 200, 100,
         {"2.000000,0.000000,0.000000,2.000000,100.00,200.00"}},
        {"imageable area, tall page centre left", PageSetupFitImageableArea, AlignCenterLeft, 100, 200,
         {"2.000000,0.000000,0.000000,2.000000,100.00,100.00"}},
        {"imageable area, wide page top centre", PageSetupFitImageableArea, AlignTopCenter, 200, 100,
         {"2.000000,0.000000,0.000000,2.000000,100.00,100.00"}},
        {"imageable area, tall page top centre", PageSetupFitImageableArea, AlignTopCenter, 100, 200,
         {"2.000000,0.000000,0.000000,2.000000,200.00,100.00"}},
        {"imageable area, alignment out of range", PageSetupFitImageableArea, 12, 200, 100,
         {"2.000000,0.000000,0.000000,2.000000,100.00,100.00"}},
        {"media, centre", PageSetupFitMedia, AlignCenter, 100, 50, {"2.000000,0.000000,0.000000,2.000000,0.00,50.00"}},
        {"media, bottom right", PageSetupFitMedia, AlignBottomRight, 100, 50,
         {"2.000000,0.000000,0.000000,2.000000,0.00,100.00"}},
        {"media, top right", PageSetupFitMedia, AlignTopRight, 50, 100, {"2.000000,0.000000,0.000000,2.000000,100.00,0.00"}},
        {"bleed box", PageSetupFitBleedBox, AlignCenter, 400, 300,
         {"2.000000,0.000000,0.000000,2.000000,100.00,200.00", "1.000000,0.000000,0.000000,1.000000,-10.00,-20.00"}},
        {"content box", PageSetupFitContentBox, AlignTopLeft, 400, 300,
         {"2.000000,0.000000,0.000000,2.000000,100.00,100.00", "1.000000,0.000000,0.000000,1.000000,-30.00,-40.00"}},
        {"content box, centre", PageSetupFitContentBox, AlignCenter, 400, 300,
         {"2.000000,0.000000,0.000000,2.000000,200.00,100.00", "1.000000,0.000000,0.000000,1.000000,-30.00,-40.00"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Geometry g;
        g.setup.mode = c.mode;
        g.setup.alignment = c.alignment;
        // 2 * k100 is 200 page units. The media cases fit to this sheet from its corner 0,0 and
        // not to the areas: 100 x 50 doubles to 200 x 100, so the centre gives y = 50 and the
        // bottom y = 100.
        g.media = Media(u"Square", 2 * k100, 2 * k100, OrientationPortrait);
        Area(g.source, 1, 1, 4, 4);
        Area(g.target, 1, 1, 4, 4);
        CPageTransform t(CPageTransformSettings(g.setup, g.media, g.source, g.target));
        t.SetSourceSize(c.sourceWidth, c.sourceHeight);
        const float bleed[4] = {10, 20, 200, 100};
        const float content[4] = {30, 40, 100, 200};
        t.SetBleedBox(bleed);
        t.SetContentBox(content);
        // Comparing whole vectors checks the number of canvases together with their texts.
        EXPECT_EQ(c.transforms, Transforms(Opener(t)));
    }
}

TEST(PageTransform, ScaleAndMediaChangeMapTheImageableAreas) {
    {
        // The source area's corner lands on the target area's corner plus the offset: 200 + 100 -
        // 0.5 * 100 = 250 on both axes. The source size does not enter into it.
        SCOPED_TRACE("scale 50% with offsets of 100");
        Geometry g;
        g.setup.mode = PageSetupScale;
        g.setup.scalePercent = 50;
        g.setup.offsetX = k100;
        g.setup.offsetY = k100;
        Area(g.source, 1, 1, 4, 4);
        Area(g.target, 2, 2, 4, 4);
        CPageTransform t(CPageTransformSettings(g.setup, g.media, g.source, g.target));
        t.SetSourceSize(816, 1056);
        // The extra parentheses keep the commas of the braced list from being read as separators
        // of macro arguments.
        EXPECT_EQ((std::vector<std::string>{"0.500000,0.000000,0.000000,0.500000,250.00,250.00"}),
                  Transforms(Opener(t)));
    }
    {
        // The scale comes from the extents, 200 / 400 = 0.5, and the corners are matched as above
        // without an offset: 100 - 0.5 * 100 = 50.
        SCOPED_TRACE("media change: 400 x 400 at 100 onto 200 x 200 at 100");
        Geometry g;
        g.setup.mode = PageSetupMediaChange;
        Area(g.source, 1, 1, 4, 4);
        Area(g.target, 1, 1, 2, 2);
        CPageTransform t(CPageTransformSettings(g.setup, g.media, g.source, g.target));
        t.SetSourceSize(816, 1056);
        EXPECT_EQ((std::vector<std::string>{"0.500000,0.000000,0.000000,0.500000,50.00,50.00"}),
                  Transforms(Opener(t)));
    }
}

TEST(PageTransform, FittingAnEmptyPageKeepsTheMarkupUsable) {
    Geometry g;
    g.setup.mode = PageSetupFitMedia;
    CPageTransform t(CPageTransformSettings(g.setup, g.media, g.source, g.target));
    // A fit divides by the source extent, and a zero extent would put inf or nan into the matrix
    // text, which is no valid number in the markup. The test demands only that neither appears and
    // leaves the chosen scale open.
    t.SetSourceSize(0, 0);
    const std::string opener = Opener(t);
    EXPECT_EQ(std::string::npos, opener.find("inf")) << opener;
    EXPECT_EQ(std::string::npos, opener.find("nan")) << opener;
}

TEST(PageTransform, NullArguments) {
    Geometry g;
    CPageTransform t(CPageTransformSettings(g.setup, g.media, g.source, g.target));
    EXPECT_EQ(E_POINTER, t.SetBleedBox(nullptr));
    EXPECT_EQ(E_POINTER, t.GetOpenerText(nullptr));
    EXPECT_EQ(E_POINTER, t.GetWidthText(nullptr));
    // The out pointer is good here, so the null matrix alone accounts for E_POINTER.
    BSTR text = nullptr;
    EXPECT_EQ(E_POINTER, GetMatrixText(nullptr, &text));
}

TEST(MatrixText, SixElementsWithTheirPrecisions) {
    GpMatrix* m = nullptr;
    // The order is m11, m12, m21, m22, dx, dy. The first four are printed with six decimals and
    // the two offsets with two, so 12.345f comes out as 12.35. Creation is asserted because the
    // rest has no matrix to work on if it fails.
    ASSERT_EQ(Ok, GdipCreateMatrix2(0.5f, -0.25f, 1.125f, 2.0f, 12.345f, -7.5f, &m));
    BSTR text = nullptr;
    EXPECT_EQ(S_OK, GetMatrixText(m, &text));
    EXPECT_EQ("0.500000,-0.250000,1.125000,2.000000,12.35,-7.50", Take(text));
    GdipDeleteMatrix(m);
}

TEST(StatusConversion, GdiplusStatusTable) {
    // Set before the table runs, because the Win32Error row takes its result from the thread's
    // last error. The other rows do not depend on it.
    SetLastError(ERROR_ACCESS_DENIED);
    const struct {
        GpStatus status;
        HRESULT hr;
    } cases[] = {
        {Ok, S_OK},
        {GenericError, E_FAIL},
        {InvalidParameter, E_INVALIDARG},
        {OutOfMemory, E_OUTOFMEMORY},
        {ObjectBusy, E_PENDING},
        {InsufficientBuffer, E_OUTOFMEMORY},
        {NotImplemented, E_NOTIMPL},
        {Win32Error, HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)},
        {WrongState, E_FAIL},
        {Aborted, E_FAIL},
        {FileNotFound, MakeHr(0x80070002u)},
        {ValueOverflow, E_FAIL},
        {AccessDenied, E_ACCESSDENIED},
        {UnknownImageFormat, E_FAIL},
        {PropertyNotSupported, E_FAIL},
    };
    // The status is streamed so that a failure names its row. Statuses without a close HRESULT,
    // such as WrongState or ValueOverflow, collapse into E_FAIL.
    for (const auto& c : cases) EXPECT_EQ(c.hr, GdiplusStatusToHresult(c.status)) << c.status;
}

TEST(StatusConversion, LastError) {
    // A last error of zero counts as success and does not become a failure code with an empty
    // error number.
    SetLastError(0);
    EXPECT_EQ(S_OK, HresultFromLastError());
    SetLastError(ERROR_NOT_FOUND);
    EXPECT_EQ(MakeHr(0x80070490u), HresultFromLastError());
    // Only the low 16 bits fit the code field of an HRESULT, so 0x12345 loses its leading 1 and
    // yields 0x80072345.
    SetLastError(0x12345);
    EXPECT_EQ(MakeHr(0x80072345u), HresultFromLastError());
}

}  // namespace
