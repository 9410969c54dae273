// Page markup re-emitted inside a sheet (page into canvas) and as a wrapped page of its own.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/FakePipeline.h"
#include "xpsfilter/filters/lyrfilt/PageIntoCanvasWriter.h"
#include "xpsfilter/filters/lyrfilt/PageWrapperWriter.h"
#include "xpsfilter/framework/XDException.h"

using namespace testsupport;

namespace {

// Feeds page markup through ParsePageMarkup into two writers and compares the text they put on a
// fake stream. CPageIntoCanvasWriter turns the page root into a Canvas for use inside a sheet,
// while CPageWrapperWriter keeps the root and puts a Canvas within it, after an XML declaration.
// Both get their transform from the fixture's scripted placement, which can be told to fail. Run
// creates the stream and the writer for each markup, and also checks that the reader drops its
// reference and that the stream stays open.
const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
const std::string kXpsNs = "http://schemas.microsoft.com/xps/2005/06";

// Gives a fixed transform and clip, or fails either.
class ScriptedPlacement : public CPlacementMatrix {
public:
    HRESULT GetTransform(GpMatrix* m) override {
        if (FAILED(transformHr)) return transformHr;
        // Scales to half size and shifts by 10 and 20; kTransform is the same matrix as text.
        GdipSetMatrixElements(m, 0.5f, 0, 0, 0.5f, 10, 20);
        return S_OK;
    }
    // Supplies two opposite corners, (1,2) and (3,4), from which the writer draws the
    // four-cornered path in kClip.
    HRESULT GetClip(GpPointF* a, GpPointF* b) override {
        if (FAILED(clipHr)) return clipHr;
        *a = {1, 2};
        *b = {3, 4};
        return S_OK;
    }
    // A test stores a failure code here before the parse; the matrix is then left untouched.
    HRESULT transformHr = S_OK;
    HRESULT clipHr = S_OK;
};
// The first four numbers carry six decimals, the two offsets three.
const std::string kTransform = "0.500000,0.000000,0.000000,0.500000,10.000,20.000";
const std::string kClip = "M 1.00,2.00 L 3.00,2.00 L 3.00,4.00 L 1.00,4.00 Z";
// Left without its closing bracket so that a test can add the namespace declarations that the
// canvas keeps.
const std::string kCanvasStart = "<Canvas RenderTransform=\"" + kTransform + "\" Clip=\"" + kClip + "\"";

// rootAttributes follows the namespace directly, so it needs a leading blank unless it is empty.
// An empty string gives a page without a size.
std::string Page(const std::string& body, const std::string& rootAttributes = " Width=\"816\" Height=\"1056\"") {
    return "<FixedPage xmlns=\"" + kXpsNs + "\"" + rootAttributes + ">" + body + "</FixedPage>";
}

class PageHandlerTest : public ::testing::Test {
protected:
    // Balanced by CoUninitialize in TearDown. SUCCEEDED also accepts S_FALSE, which must be
    // balanced in the same way.
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))); }
    void TearDown() override { CoUninitialize(); }

    // What the handler wrote once it is released; the parse must give `expected`.
    template <class Handler>
    std::string Run(const std::string& markup, HRESULT expected = S_OK) {
        auto page = MakeFake<FakeFixedPage>(u"/Documents/1/Pages/1.fpage", markup);
        auto out = MakeFake<FakeWriteStream>();
        {
            ComPtr<Handler> handler;
            // The writer starts with one reference, which Attach takes over. It is also given the
            // address of placement, so the fixture member has to outlive it.
            handler.Attach(new Handler(out, &placement));
            EXPECT_EQ(expected, ParsePageMarkup(page, handler)) << markup;
            // The reader let go of the handler: only ours is left.
            EXPECT_EQ(2u, handler->AddRef());
            handler->Release();
        }
        EXPECT_EQ(0, out->closeCount) << "the handler never closes the stream";
        return out->data;
    }
    std::string Canvas(const std::string& markup, HRESULT expected = S_OK) {
        return Run<CPageIntoCanvasWriter>(markup, expected);
    }
    std::string Wrapped(const std::string& markup, HRESULT expected = S_OK) {
        return Run<CPageWrapperWriter>(markup, expected);
    }

    ScriptedPlacement placement;
};

TEST_F(PageHandlerTest, CanvasRootKeepsOnlyPrefixedDeclarations) {
    const std::string markup = "<FixedPage Width=\"816\" Height=\"1056\" xml:lang=\"en-US\" xmlns=\"" + kXpsNs +
                               "\" xmlns:x=\"http://schemas.microsoft.com/xps/2005/06/resourcedictionary-key\">"
                               "</FixedPage>";
    // Size, language and the default namespace are dropped from the root. The prefixed declaration
    // stays, because the content moved into the canvas may use that prefix.
    EXPECT_EQ(kCanvasStart + " xmlns:x=\"http://schemas.microsoft.com/xps/2005/06/resourcedictionary-key\">"
                             "</Canvas>",
              Canvas(markup));
}

// Elements with nothing but text, white space or comments inside come out childless and closed in
// one tag. The resources element is renamed to suit its new Canvas parent, but the
// FixedPage.NavigateUri attribute keeps its name.
TEST_F(PageHandlerTest, CanvasMarkupCases) {
    struct Case {
        const char* label;
        std::string body;
        std::string expected;  // between the canvas start tag and "</Canvas>"
    };
    const Case cases[] = {
        {"childless element", "<Path Data=\"M 0,0 L 1,1\"/>", "<Path Data=\"M 0,0 L 1,1\"/>"},
        {"text-only element", "<Glyphs UnicodeString=\"x\">text</Glyphs>", "<Glyphs UnicodeString=\"x\"/>"},
        {"one empty child", "<Canvas Opacity=\"0.5\"><Path/></Canvas>", "<Canvas Opacity=\"0.5\"><Path/></Canvas>"},
        {"white space and comments dropped", "\n  <Canvas>\n <!-- c --> <Path/>\n  </Canvas>\n",
         "<Canvas><Path/></Canvas>"},
        {"attributes in order", "<Path z=\"1\" a=\"2\" m=\"3\"/>", "<Path z=\"1\" a=\"2\" m=\"3\"/>"},
        {"resources renamed", "<FixedPage.Resources><ResourceDictionary Source=\"/r.dict\"/></FixedPage.Resources>",
         "<Canvas.Resources><ResourceDictionary Source=\"/r.dict\"/></Canvas.Resources>"},
        {"escaped glyph string", "<Glyphs UnicodeString=\"a&lt;b&amp;c\"/>",
         "<Glyphs UnicodeString=\"a&lt;b&amp;c\"/>"},
        {"escaped link", "<Path FixedPage.NavigateUri=\"http://h/p?a=1&amp;b=2\"/>",
         "<Path FixedPage.NavigateUri=\"http://h/p?a=1&amp;b=2\"/>"},
        {"prefixed names", "<mc:AlternateContent xmlns:mc=\"urn:mc\"><mc:Fallback mc:Ignorable=\"v\"/></mc:AlternateContent>",
         "<mc:AlternateContent xmlns:mc=\"urn:mc\"><mc:Fallback mc:Ignorable=\"v\"/></mc:AlternateContent>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kCanvasStart + ">" + c.expected + "</Canvas>", Canvas(Page(c.body))) << c.label;
}

TEST_F(PageHandlerTest, CanvasClipFallsBackToThePageRectangle) {
    // With no clip from the placement, the writer uses the page's own size. A missing Width or
    // Height counts as 0, and "1122.52px" is read as 1122.52.
    placement.clipHr = E_FAIL;
    const std::string start = "<Canvas RenderTransform=\"" + kTransform + "\" Clip=\"";
    EXPECT_EQ(start + "M 0,0 L 816.00,0 L 816.00,1056.00 L 0,1056.00 Z\"></Canvas>", Canvas(Page("")));
    EXPECT_EQ(start + "M 0,0 L 0.00,0 L 0.00,0.00 L 0,0.00 Z\"></Canvas>", Canvas(Page("", "")));
    EXPECT_EQ(start + "M 0,0 L 793.70,0 L 793.70,1122.52 L 0,1122.52 Z\"></Canvas>",
              Canvas(Page("", " Width=\"793.7\" Height=\"1122.52px\"")));
}

TEST_F(PageHandlerTest, CanvasTransformFailureStopsThePage) {
    // The transform is needed for the canvas start tag, so nothing at all is written and the parse
    // returns this same code.
    placement.transformHr = E_ACCESSDENIED;
    EXPECT_EQ("", Canvas(Page("<Path/>"), E_ACCESSDENIED));
}

TEST_F(PageHandlerTest, MalformedPageFailsTheParseAndKeepsEarlierMarkup) {
    // The inner Canvas is still open when the root's end tag comes, so the parse fails late. What
    // was written before that stays in the stream, and only its beginning is checked.
    std::string out = Canvas(Page("<Canvas><Path/>").substr(0, 120) + "<", XML_E_PARSE_FAILED);
    EXPECT_EQ(0u, out.find(kCanvasStart)) << out;
}

TEST_F(PageHandlerTest, PlacedPageNamesItsPartsAbsolutely) {
    auto page = MakeFake<FakeFixedPage>(
        u"/Documents/1/Pages/3.fpage",
        Page("<Canvas.Resources><ResourceDictionary Source=\"../d.dict\"/></Canvas.Resources>"
             "<Glyphs FontUri=\"../Resources/f.odttf\" UnicodeString=\"../x\" FixedPage.NavigateUri=\"4.fpage#a\"/>"
             "<Path Fill=\"ContextColor ../c.icc 1,0,0,0\" Stroke=\"#FF000000\"><Path.Fill>"
             "<ImageBrush ImageSource=\"{ColorConvertedBitmap i&amp;.png ../p.icc}\"/></Path.Fill></Path>"));
    auto out = MakeFake<FakeWriteStream>();
    {
        ComPtr<CPageIntoCanvasWriter> handler;
        handler.Attach(new CPageIntoCanvasWriter(out, &placement));
        // Gives the base for relative references. From this page "../d.dict" becomes
        // "/Documents/1/d.dict", and a bare "4.fpage#a" stays in the Pages folder. The
        // UnicodeString "../x" is text, not a reference, and is left alone.
        handler->SetSourceUri(u"/Documents/1/Pages/3.fpage");
        ASSERT_EQ(S_OK, ParsePageMarkup(page, handler));
    }
    EXPECT_EQ(kCanvasStart +
                  "><Canvas.Resources><ResourceDictionary Source=\"/Documents/1/d.dict\"/></Canvas.Resources>"
                  "<Glyphs FontUri=\"/Documents/1/Resources/f.odttf\" UnicodeString=\"../x\" "
                  "FixedPage.NavigateUri=\"/Documents/1/Pages/4.fpage#a\"/>"
                  "<Path Fill=\"ContextColor /Documents/1/c.icc 1,0,0,0\" Stroke=\"#FF000000\"><Path.Fill>"
                  "<ImageBrush ImageSource=\"{ColorConvertedBitmap /Documents/1/Pages/i&amp;.png "
                  "/Documents/1/p.icc}\"/></Path.Fill></Path>"
                  "</Canvas>",
              out->data);
}

TEST_F(PageHandlerTest, PlacedPageClimbingAboveTheRootFailsThePage) {
    // The page lies one folder deep and the reference climbs two, so it cannot be resolved inside
    // the package.
    auto page = MakeFake<FakeFixedPage>(u"/Pages/3.fpage", Page("<Glyphs FontUri=\"../../f.odttf\"/>"));
    auto out = MakeFake<FakeWriteStream>();
    ComPtr<CPageIntoCanvasWriter> handler;
    handler.Attach(new CPageIntoCanvasWriter(out, &placement));
    handler->SetSourceUri(u"/Pages/3.fpage");
    // The bad reference fails the whole page; it is not written out unresolved.
    EXPECT_EQ(E_INVALIDARG, ParsePageMarkup(page, handler));
}

TEST(PageHandlerConstruction, NullArgumentsRaise) {
    auto out = MakeFake<FakeWriteStream>();
    CGdiplusPlacementMatrix placement;
    // Constructors report bad arguments by throwing, so this turns the exception into its code, or
    // S_OK when none came. If a constructor did succeed, the delete in the calls below would free
    // the object.
    auto code = [](auto make) {
        try {
            make();
        } catch (const CXDException& e) {
            return e.hr;
        }
        return S_OK;
    };
    // The two writers answer a null argument with different codes: E_PENDING here, E_POINTER from
    // the wrapper.
    EXPECT_EQ(E_PENDING, code([&] { delete new CPageIntoCanvasWriter(nullptr, &placement); }));
    EXPECT_EQ(E_PENDING, code([&] { delete new CPageIntoCanvasWriter(out, nullptr); }));
    EXPECT_EQ(E_POINTER, code([&] { delete new CPageWrapperWriter(nullptr, &placement); }));
    EXPECT_EQ(E_POINTER, code([&] { delete new CPageWrapperWriter(out, nullptr); }));
}

TEST_F(PageHandlerTest, WrappedPageKeepsRootAndAddsCanvas) {
    const std::string markup = "<FixedPage Width=\"816\" Height=\"1056\" xml:lang=\"en-US\" xmlns=\"" + kXpsNs +
                               "\"><FixedPage.Resources><ResourceDictionary/></FixedPage.Resources>"
                               "<Glyphs UnicodeString=\"R&amp;D\">t</Glyphs></FixedPage>";
    // The root keeps its attributes in their order. The clip is the page rectangle, 816 by 1056,
    // and not the scripted clip, although the placement offers one. The blank in "L 0, 1056.00" is
    // part of the expected text.
    EXPECT_EQ(kDeclaration + "<FixedPage Width=\"816\" Height=\"1056\" xml:lang=\"en-US\" xmlns=\"" + kXpsNs +
                  "\"><Canvas RenderTransform=\"" + kTransform +
                  "\" Clip=\"M 0,0 L 816.00,0 L 816.00,1056.00 L 0, 1056.00 Z\">"
                  "<Canvas.Resources><ResourceDictionary/></Canvas.Resources>"
                  "<Glyphs UnicodeString=\"R&amp;D\"/></Canvas></FixedPage>",
              Wrapped(markup));
}

TEST_F(PageHandlerTest, WrappedChildlessPage) {
    // Even a page without content gets its Canvas, written with a separate end tag.
    EXPECT_EQ(kDeclaration + "<FixedPage xmlns=\"" + kXpsNs + "\" Width=\"10\" Height=\"20\"><Canvas RenderTransform=\"" +
                  kTransform + "\" Clip=\"M 0,0 L 10.00,0 L 10.00,20.00 L 0, 20.00 Z\"></Canvas></FixedPage>",
              Wrapped(Page("", " Width=\"10\" Height=\"20\"")));
}

TEST_F(PageHandlerTest, WrappedTransformFailureLeavesOnlyTheDeclaration) {
    // The declaration goes out before the transform is asked for, so it is already in the stream
    // when the failure stops the page.
    placement.transformHr = E_ACCESSDENIED;
    EXPECT_EQ(kDeclaration, Wrapped(Page("<Path/>"), E_ACCESSDENIED));
}

TEST_F(PageHandlerTest, DriverFailuresPassThrough) {
    auto page = MakeFake<FakeFixedPage>(u"/p.fpage", Page(""));
    // The failure to open the page's stream must reach the caller with its own code, not a general
    // one.
    page->getStreamHr = E_ACCESSDENIED;
    auto out = MakeFake<FakeWriteStream>();
    ComPtr<CPageIntoCanvasWriter> handler;
    handler.Attach(new CPageIntoCanvasWriter(out, &placement));
    EXPECT_EQ(E_ACCESSDENIED, ParsePageMarkup(page, handler));
    EXPECT_EQ(E_POINTER, ParsePageMarkup(nullptr, handler));
    EXPECT_EQ(E_POINTER, ParsePageMarkup(page, nullptr));
}

// A page's Width and Height: the standard conversion; what a float cannot hold is no number,
// and a number is read whole however long its text.
TEST(PageSizeNumber, ReadsTheWholeNumberAndOnlyWhatAFloatHolds) {
    // A hundred zeros before the 5 still give 5, and 1 with a hundred zeros and e-100 gives 1.
    // Both show that long text is not cut off before it is converted.
    const std::u16string zeros(100, u'0');
    const struct {
        std::u16string text;
        float value;
    } cases[] = {{u"816", 816},   {u" 12.5px", 12.5f}, {u"+3", 3},   {u"abc", 0},  {u"1e38", 1e38f},
                 {u"1e39", 0},    {u"-1e39", 0},       {u"1e999", 0}, {zeros + u"5", 5}, {u"1" + zeros + u"e-100", 1}};
    // The largest float is about 3.4e38, so 1e38 is kept while 1e39 and -1e39 give 0, the same
    // result as "abc".
    for (const auto& c : cases)
        EXPECT_EQ(c.value, lyrfilt_detail::LeadingNumber(c.text.c_str(), static_cast<int>(c.text.size())))
            << std::string(c.text.begin(), c.text.end());
}

}  // namespace
