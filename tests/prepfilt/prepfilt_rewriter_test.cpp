// The page rewriter over real page markup: new size, boxes, canvases, resources, escaping and
// where the watermark goes.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/FakePipeline.h"
#include "xpsfilter/filters/prepfilt/PageRewriter.h"
#include "xpsfilter/filters/prepfilt/PageSettings.h"
#include "xpsfilter/filters/prepfilt/Watermark.h"
#include "xpsfilter/framework/StreamAdapters.h"

using namespace testsupport;

namespace {

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
const std::string kNs = "xmlns=\"http://schemas.microsoft.com/xps/2005/06\"";
// The identity matrix as the rewriter prints it: six decimals for the four matrix entries, two for
// the offsets. Expected output is compared character by character, so this formatting is part of
// the test.
const std::string kIdentity = "1.000000,0.000000,0.000000,1.000000,0.00,0.00";

// Stands in for the text watermark: fixed markup, records the size it was built for.
class FakeWatermark : public CWatermark {
public:
    explicit FakeWatermark(bool background) : CWatermark(CWatermarkAttributes(CWatermarkSettings())), background(background) {}
    // Marks the watermark as built even when buildHr is a failure, so a test can inject an error
    // and still see the size that was passed.
    HRESULT BuildMarkup(float w, float h) override {
        width = w;
        height = h;
        built = true;
        return buildHr;
    }
    HRESULT AttachToPage(IXpsDocumentConsumer*, IFixedPage*, CPartMap*) override { return S_OK; }
    // Nonzero `which` asks for the part behind the page content, zero for the part in front.
    // Asking before BuildMarkup gives E_PENDING, so a wrong call order makes itself seen. The
    // string is allocated even when frontHr reports a failure; only the front part can fail.
    HRESULT GetMarkup(BSTR* markup, INT which) override {
        if (!built) return E_PENDING;
        *markup = SysAllocString(which ? u"<Canvas Name=\"behind\"/>" : u"<Canvas Name=\"front\"/>");
        return which == 0 ? frontHr : S_OK;
    }
    bool IsBackground() override { return background; }

    bool background;
    bool built = false;
    // A size no test page has, so "never built" can be told from a page measured as zero.
    float width = -1, height = -1;
    HRESULT buildHr = S_OK;
    HRESULT frontHr = S_OK;
};

class RewriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        settings = new CPageSettings(nullptr, nullptr, nullptr);
        CPageSetup setup;  // none mode
        CMediaSize letter;  // NorthAmericaLetter, portrait
        const INT area[6] = {0, 0, 0, 0, 0, 0};
        // With no scaling mode and empty areas the transform comes out as identity, which is why
        // every expected page canvas carries kIdentity. The settings object owns the transform.
        settings->pageTransform.reset(new CPageTransform(CPageTransformSettings(setup, letter, area, area)));
    }
    void TearDown() override {
        // Also frees any watermark a test placed in the settings, so the raw pointers in those
        // tests end here. It comes before CoUninitialize so that nothing held by the settings
        // outlives COM.
        delete settings;
        CoUninitialize();
    }

    // The page as the rewriter writes it; `hr` receives the parse's result.
    std::string Rewrite(const std::string& markup, HRESULT* hr = nullptr) {
        // Created outside the inner block because its data is read after the reader and rewriter
        // have been let go; anything written as late as their release would still be in the
        // result.
        auto output = MakeFake<FakeWriteStream>();
        HRESULT result;
        {
            ComPtr<CPageRewriter> rewriter;
            // Attach takes over the reference that comes with the new object instead of adding
            // another, so the rewriter is freed at the end of the block.
            rewriter.Attach(new CPageRewriter(output, settings));
            ComPtr<ISAXXMLReader> reader;
            // An EXPECT because gtest's fatal asserts need a function returning void, and this one
            // returns a string.
            EXPECT_EQ(S_OK, CoCreateInstance(CLSID_SAXXMLReader60, nullptr, CLSCTX_ALL, IID_ISAXXMLReader,
                                             reinterpret_cast<void**>(&reader)));
            reader->putContentHandler(rewriter);
            auto input = MakeFake<FakeReadStream>(markup);
            ComPtr<ISequentialStream> adapter;
            // The SAX reader takes its input as a variant holding a stream object, so the fake
            // read stream is wrapped as an ISequentialStream first.
            adapter.Attach(new CSequentialStreamAdapter(input));
            ComVariant source(static_cast<IUnknown*>(adapter.Get()));
            result = reader->parse(source);
        }
        // Callers that don't ask for the result expect success; a test of a failing parse has to
        // pass `hr`.
        if (hr) *hr = result;
        else EXPECT_EQ(S_OK, result);
        return output->data;
    }

    // Only the opening tag. Each expected string writes the matching close itself, after the page
    // content.
    static std::string PageCanvas(const std::string& clip) {
        return "<Canvas RenderTransform=\"" + kIdentity + "\" Clip=\"" + clip + "\">";
    }

    CPageSettings* settings = nullptr;
};

TEST_F(RewriterTest, LetterPageGetsTheTicketSizeAndItsCanvas) {
    const std::string out = Rewrite(
        "<FixedPage " + kNs + " Width=\"816\" Height=\"1056\" xml:lang=\"en-US\">\n"
        "  <Path Data=\"M 0,0 L 10,10\" Fill=\"#FF000000\" />\n"
        "  <Canvas><Path Data=\"M 1,1 L 2,2\"/></Canvas>\n"
        "</FixedPage>");
    // The size attributes change to the new page size, while the clip keeps the source page's 816
    // by 1056. Other attributes stay in place, white space between elements is dropped, and the
    // line breaks near the end are the rewriter's own.
    EXPECT_EQ(kDecl + "<FixedPage " + kNs + " Width=\"816.01\" Height=\"1056.01\" xml:lang=\"en-US\">" +
                  PageCanvas("M 0.00,0.00 L 816.00,0.00 816.00,1056.00 0.00,1056.00 z") +
                  "<Path Data=\"M 0,0 L 10,10\" Fill=\"#FF000000\"/><Canvas><Path Data=\"M 1,1 L 2,2\"/></Canvas>"
                  "</Canvas>\n</FixedPage>\n",
              out);
}

// A box is x, y, width, height, and the clip gives its corners: 10,20,500,700 ends at 10+500=510
// and 20+700=720. Empty fields are skipped and a fifth number is ignored. With three numbers, or
// an all-zero box, the clip is the whole page. A bleed box is cut to the page, so -10 to 826
// becomes 0 to 816, and a content box wins over it.
TEST_F(RewriterTest, BoxesBecomeTheClipAndLeaveThePage) {
    const struct {
        const char* attributes;
        const char* clip;
    } cases[] = {
        {"ContentBox=\"10,20,500,700\"", "M 10.00,20.00 L 510.00,20.00 510.00,720.00 10.00,720.00 z"},
        {"ContentBox=\"10,,20,500,700\"", "M 10.00,20.00 L 510.00,20.00 510.00,720.00 10.00,720.00 z"},
        {"ContentBox=\",10,20,500,700,9\"", "M 10.00,20.00 L 510.00,20.00 510.00,720.00 10.00,720.00 z"},
        {"ContentBox=\"10,20,500\"", "M 0.00,0.00 L 816.00,0.00 816.00,1056.00 0.00,1056.00 z"},
        {"ContentBox=\" 10.5 , 20 ,500,700\"", "M 10.50,20.00 L 510.50,20.00 510.50,720.00 10.50,720.00 z"},
        {"ContentBox=\"0,0,0,0\"", "M 0.00,0.00 L 816.00,0.00 816.00,1056.00 0.00,1056.00 z"},
        {"BleedBox=\"-10,-10,836,1076\"", "M 0.00,0.00 L 816.00,0.00 816.00,1056.00 0.00,1056.00 z"},
        {"BleedBox=\"-10,-10,836,1076\" ContentBox=\"48,48,720,960\"",
         "M 48.00,48.00 L 768.00,48.00 768.00,1008.00 48.00,1008.00 z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attributes);
        // The box stands between Width and Height, so the clip can't be settled until all
        // attributes have been read.
        const std::string out = Rewrite("<FixedPage " + kNs + " Width=\"816\" " + c.attributes +
                                        " Height=\"1056\"><Path Data=\"M 0,0 L 1,1\"/></FixedPage>");
        // Neither box attribute appears in the output: its effect is carried by the clip alone.
        EXPECT_EQ(kDecl + "<FixedPage " + kNs + " Width=\"816.01\" Height=\"1056.01\">" + PageCanvas(c.clip) +
                      "<Path Data=\"M 0,0 L 1,1\"/></Canvas>\n</FixedPage>\n",
                  out);
    }
}

TEST_F(RewriterTest, BoxWithoutFourNumbersCountsAsAbsentWhereverItStands) {
    // Empty fields don't count, so "10,,20,," holds two numbers. One field that isn't a number
    // discards the whole box, even with three good ones beside it.
    for (const char* box : {"ContentBox=\"10,20\"", "BleedBox=\"10,20\"", "ContentBox=\"\"", "ContentBox=\"10,,20,,\"",
                            "ContentBox=\"a,b,c,d\"", "ContentBox=\"10,x,500,700\"", "BleedBox=\"10,20,x,700\""}) {
        // Tries the box before and after the page size, as the outcome must not depend on
        // attribute order.
        for (bool first : {true, false}) {
            SCOPED_TRACE(std::string(box) + (first ? " first" : " last"));
            const std::string attributes =
                first ? std::string(box) + " Width=\"816\" Height=\"1056\"" : "Width=\"816\" Height=\"1056\" " + std::string(box);
            // Starts as a failure so that success has to come from the parse.
            HRESULT hr = E_FAIL;
            const std::string out =
                Rewrite("<FixedPage " + kNs + " " + attributes + "><Path Data=\"M 0,0 L 1,1\"/></FixedPage>", &hr);
            EXPECT_EQ(S_OK, hr);
            EXPECT_EQ(kDecl + "<FixedPage " + kNs + " Width=\"816.01\" Height=\"1056.01\">" +
                          PageCanvas("M 0.00,0.00 L 816.00,0.00 816.00,1056.00 0.00,1056.00 z") +
                          "<Path Data=\"M 0,0 L 1,1\"/></Canvas>\n</FixedPage>\n",
                      out);
        }
    }
}

TEST_F(RewriterTest, PageWithoutHeightGetsNone) {
    const std::string out = Rewrite("<FixedPage " + kNs + " Width=\"816\"><Path Data=\"M 0,0\"/></FixedPage>");
    // No Height attribute is made up, and the missing height counts as 0 in the clip, which
    // flattens to a line: the lower corners are 816,0 and 0,0.
    EXPECT_EQ(kDecl + "<FixedPage " + kNs + " Width=\"816.01\">" +
                  PageCanvas("M 0.00,0.00 L 816.00,0.00 816.00,0.00 0.00,0.00 z") +
                  "<Path Data=\"M 0,0\"/></Canvas>\n</FixedPage>\n",
              out);
}

// The page's resources move into an extra canvas as Canvas.Resources. That canvas stays open
// around everything after them, so {StaticResource b} still finds its dictionary in an enclosing
// element, and closes just before the page canvas, hence the two closing tags in a row.
TEST_F(RewriterTest, ResourcesAndWhatFollowsGetACanvas) {
    const std::string clip = "M 0.00,0.00 L 816.00,0.00 816.00,1056.00 0.00,1056.00 z";
    {
        SCOPED_TRACE("with a dictionary");
        const std::string out = Rewrite(
            "<FixedPage " + kNs + " Width=\"816\" Height=\"1056\"><FixedPage.Resources><ResourceDictionary>"
            "<SolidColorBrush x:Key=\"b\" xmlns:x=\"http://schemas.microsoft.com/xps/2005/06/resourcedictionary-key\" Color=\"#FF0000FF\"/>"
            "</ResourceDictionary></FixedPage.Resources><Path Fill=\"{StaticResource b}\" Data=\"M 0,0\"/></FixedPage>");
        EXPECT_EQ(kDecl + "<FixedPage " + kNs + " Width=\"816.01\" Height=\"1056.01\">" + PageCanvas(clip) +
                      "<Canvas><Canvas.Resources><ResourceDictionary><SolidColorBrush x:Key=\"b\" "
                      "xmlns:x=\"http://schemas.microsoft.com/xps/2005/06/resourcedictionary-key\" Color=\"#FF0000FF\"/>"
                      "</ResourceDictionary></Canvas.Resources><Path Fill=\"{StaticResource b}\" Data=\"M 0,0\"/></Canvas>"
                      "</Canvas>\n</FixedPage>\n",
                  out);
    }
    {
        SCOPED_TRACE("empty");
        const std::string out =
            Rewrite("<FixedPage " + kNs + " Width=\"816\" Height=\"1056\"><FixedPage.Resources></FixedPage.Resources></FixedPage>");
        // An element that turns out to have no content is written as a single self-closing tag,
        // and the wrapping canvas is there even with nothing to hold.
        EXPECT_EQ(kDecl + "<FixedPage " + kNs + " Width=\"816.01\" Height=\"1056.01\">" + PageCanvas(clip) +
                      "<Canvas><Canvas.Resources/></Canvas></Canvas>\n</FixedPage>\n",
                  out);
    }
}

TEST_F(RewriterTest, ElementsTextAndEscaping) {
    const std::string out = Rewrite(
        "<FixedPage " + kNs + " Width=\"816\" Height=\"1056\">"
        "<Glyphs UnicodeString=\"a &lt;b&gt; &amp; &quot;c&quot;\" FontUri=\"/f.odttf?x=1&amp;y=2\" OriginX=\"1\" OriginY=\"2\"/>"
        "<Canvas Name=\"only_text\">text <!-- note --> more</Canvas>"
        "<?pi data?>"
        "<Canvas><Canvas/></Canvas>"
        "</FixedPage>");
    // Skips past the end of the page canvas tag: its clip ends in z"> and 3 is the length of that
    // mark.
    const std::string body = out.substr(out.find("z\">") + 3);
    // Attribute values are unescaped by the parser, so they must be escaped again on the way out.
    // Text, comments and processing instructions are dropped, which leaves the canvas that held
    // only text as a self-closing tag.
    EXPECT_EQ("<Glyphs UnicodeString=\"a &lt;b&gt; &amp; &quot;c&quot;\" FontUri=\"/f.odttf?x=1&amp;y=2\" OriginX=\"1\" "
              "OriginY=\"2\"/><Canvas Name=\"only_text\"/><Canvas><Canvas/></Canvas></Canvas>\n</FixedPage>\n",
              body);
}

TEST_F(RewriterTest, WatermarkBehindAndInFront) {
    // The settings take ownership on the next line; this pointer is kept only to read back the
    // recorded size.
    auto* watermark = new FakeWatermark(true);
    settings->watermark.reset(watermark);
    const std::string clip = "M 0.00,0.00 L 600.00,0.00 600.00,400.00 0.00,400.00 z";
    const std::string out = Rewrite("<FixedPage " + kNs + " Width=\"600\" Height=\"400\"><FixedPage.Resources/>"
                                    "<Path Data=\"M 0,0\"/></FixedPage>");
    // Both parts lie inside the page canvas and so share its transform and clip. The back part
    // comes before the resources canvas and the front part after it closes, since later elements
    // are drawn on top.
    EXPECT_EQ(kDecl + "<FixedPage " + kNs + " Width=\"816.01\" Height=\"1056.01\">" + PageCanvas(clip) +
                  "<Canvas Name=\"behind\"/><Canvas><Canvas.Resources/><Path Data=\"M 0,0\"/></Canvas>"
                  "<Canvas Name=\"front\"/></Canvas>\n</FixedPage>\n",
              out);
    EXPECT_EQ(600.0f, watermark->width) << "built in the page's own units";
    EXPECT_EQ(400.0f, watermark->height);
}

TEST_F(RewriterTest, WatermarkFailures) {
    auto* watermark = new FakeWatermark(false);
    settings->watermark.reset(watermark);
    watermark->frontHr = E_FAIL;
    // Called without `hr`, so this also checks that the failed front part doesn't fail the page.
    const std::string out = Rewrite("<FixedPage " + kNs + " Width=\"816\" Height=\"1056\"><Path Data=\"M 0,0\"/></FixedPage>");
    // IsBackground is false here, so no back part is written although the fake would supply one.
    EXPECT_EQ(std::string::npos, out.find("behind"));
    EXPECT_EQ(std::string::npos, out.find("front")) << "a failed foreground is left out";
    EXPECT_NE(std::string::npos, out.find("<Path Data=\"M 0,0\"/></Canvas>\n</FixedPage>\n"));

    // The same watermark serves a second run; each Rewrite makes a new rewriter, so nothing
    // carries over but these settings.
    watermark->buildHr = E_OUTOFMEMORY;
    HRESULT hr = S_OK;
    const std::string failed = Rewrite("<FixedPage " + kNs + " Width=\"816\" Height=\"1056\"><Path/></FixedPage>", &hr);
    // The code from BuildMarkup must come out of parse unchanged, not as some general parser
    // error.
    EXPECT_EQ(E_OUTOFMEMORY, hr);
    EXPECT_EQ(kDecl, failed) << "the failed start tag writes nothing";
}

TEST_F(RewriterTest, MalformedMarkupStopsWithTheParserFailure) {
    HRESULT hr = S_OK;
    const std::string out = Rewrite("<FixedPage " + kNs + " Width=\"816\" Height=\"1056\"><Path Data=\"M 0,0\"></FixedPage>", &hr);
    // Any failure will do, as the exact code belongs to the parser.
    EXPECT_TRUE(FAILED(hr));
    EXPECT_EQ(0u, out.find(kDecl + "<FixedPage ")) << "what was rewritten before the fault is written";
}

TEST(RewriterConstruction, NullArguments) {
    CPageSettings settings(nullptr, nullptr, nullptr);
    auto output = MakeFake<FakeWriteStream>();
    // Each call leaves out one argument; a constructor can report this only by throwing.
    EXPECT_THROW(CPageRewriter(nullptr, &settings), CXDException);
    EXPECT_THROW(CPageRewriter(output, nullptr), CXDException);
}

TEST(LeadingNumber, StandardConversion) {
    const struct {
        const char16_t* text;
        // Reads the number at the front and ignores what follows; no number gives 0. Values too
        // large for a float also give 0, not infinity: 1e38 fits, 1e39 is past the float limit of
        // about 3.4e38, and 1e999 is past even a double. The word "inf" isn't taken as a number.
        float value;
    } cases[] = {{u"816", 816}, {u"  12.5px", 12.5f}, {u"-3", -3}, {u"abc", 0}, {u"", 0}, {u"1e2", 100}, {u"1e999", 0}, {u"inf", 0},
                 {u"1e38", 1e38f}, {u"1e39", 0}, {u"-1e39", 0}};
    for (const auto& c : cases) EXPECT_EQ(c.value, LeadingNumber(c.text, std::char_traits<char16_t>::length(c.text)));
    // A number is read whole however long its text.
    const std::u16string zeros(500, u'0');
    // 500 zeros and a 5 make 501 characters, so a reader that cut the text short would return 0.
    EXPECT_EQ(5.0f, LeadingNumber((zeros + u"5").c_str(), zeros.size() + 1));
    // A 1 with 500 zeros is 1e500, beyond a double, and only e-500 brings it back to 1, so digits
    // and exponent must be converted together. The length is 1 + 500 + 5 characters.
    EXPECT_EQ(1.0f, LeadingNumber((u"1" + zeros + u"e-500").c_str(), zeros.size() + 6));
}

}  // namespace
