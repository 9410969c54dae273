// Page duplication: the markup of the copy, its name and its stream.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "platform/win32/win32.h"
#include "tests/support/FakePipeline.h"
#include "xpsfilter/filters/colfilt/PageCopy.h"

using namespace testsupport;

namespace {

// The inputs have no XML declaration, yet each successful copy must begin with this one, directly
// followed by the root element with no line break.
const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";

// Each test gets its own fake consumer, which keeps the parts handed out in newParts. A test puts
// markup into a fake source page, lets CreateDuplicatePage write the copy into a new part, then
// looks at the returned page's content or, when the copy fails, at the last part's stream.
class PageCopyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running, so no test works without COM
        // initialised on its thread.
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        consumer = MakeFake<FakeConsumer>();
    }
    void TearDown() override {
        // One test sets the tick count to 777; setting it to 0 here keeps that value from reaching
        // later tests in the same process.
        Win32TestSetTickCount(0);
        CoUninitialize();
    }

    // The duplicate's markup; fails the test when the copy fails.
    std::string Copy(const std::string& markup) {
        auto source = MakeFake<FakeFixedPage>(u"/Documents/1/Pages/1.fpage", markup);
        ComPtr<IFixedPage> duplicate;
        HRESULT hr = CreateDuplicatePage(consumer, &duplicate, source);
        EXPECT_EQ(S_OK, hr) << markup;
        // The expectation above does not stop the function. This text equals no expected markup,
        // so the caller's comparison fails too, and a null page is never dereferenced.
        if (FAILED(hr) || !duplicate) return "<failed>";
        // The last entry in newParts belongs to the call just made. Exactly one close is required:
        // zero would mean an open stream, two a double close.
        EXPECT_EQ(1, consumer->newParts.back().stream->closeCount);
        return static_cast<FakeFixedPage*>(duplicate.Get())->content;
    }

    ComPtr<FakeConsumer> consumer;
};

TEST_F(PageCopyTest, MarkupCases) {
    struct Case {
        const char* label;
        std::string input;
        std::string output;  // after the declaration
    };
    // Outputs are compared byte for byte, so they fix the form of the copy as well as its meaning:
    // an element left without child elements becomes a self-closing tag, single quotes become
    // double quotes, and escaped characters are escaped again. For example, <b>x</b> loses its
    // text and comes out as <b/>.
    const Case cases[] = {
        {"element with one empty child", "<a><b></b></a>", "<a><b/></a>"},
        {"childless element", "<a/>", "<a/>"},
        {"text-only element", "<a>some text</a>", "<a/>"},
        {"text, white space and comments dropped", "<a>\n  <b>x</b> <!-- note --> <?pi data?><c/>\n</a>",
         "<a><b/><c/></a>"},
        {"attribute order kept", "<a z=\"1\" b=\"2\" m=\"3\"/>", "<a z=\"1\" b=\"2\" m=\"3\"/>"},
        {"less-than and ampersand in a glyph string",
         "<Glyphs UnicodeString=\"a&lt;b&amp;c\" OriginX=\"1\"/>",
         "<Glyphs UnicodeString=\"a&lt;b&amp;c\" OriginX=\"1\"/>"},
        {"all five escaped", "<a v='&quot;&apos;&gt;&lt;&amp;'/>", "<a v=\"&quot;&apos;&gt;&lt;&amp;\"/>"},
        {"query string in a link", "<Path FixedPage.NavigateUri=\"http://h/p?a=1&amp;b=2\"/>",
         "<Path FixedPage.NavigateUri=\"http://h/p?a=1&amp;b=2\"/>"},
        {"namespace declarations and property elements",
         "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" xmlns:x=\"urn:x\" Width=\"816\" "
         "xml:lang=\"en\"><FixedPage.Resources><ResourceDictionary/></FixedPage.Resources>"
         "<x:Canvas x:k=\"v\"><Path Data=\"M 0,0 L 1,1\"/></x:Canvas></FixedPage>",
         "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" xmlns:x=\"urn:x\" Width=\"816\" "
         "xml:lang=\"en\"><FixedPage.Resources><ResourceDictionary/></FixedPage.Resources>"
         "<x:Canvas x:k=\"v\"><Path Data=\"M 0,0 L 1,1\"/></x:Canvas></FixedPage>"},
        {"nested empty siblings", "<a><b><c/></b><d/></a>", "<a><b><c/></b><d/></a>"},
        {"non-ASCII text in attributes", "<a t=\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"/>",
         "<a t=\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"/>"},
    };
    for (const Case& c : cases) EXPECT_EQ(kDeclaration + c.output, Copy(c.input)) << c.label;
}

TEST_F(PageCopyTest, CopyNamesItsPartsAbsolutely) {
    // The source page is /Documents/1/Pages/1.fpage; the copy lives at the package root.
    const std::string input =
        "<FixedPage><FixedPage.Resources><ResourceDictionary Source=\"../Resources/d.dict\"/>"
        "</FixedPage.Resources><Glyphs FontUri=\"../Resources/Fonts/X.odttf\" UnicodeString=\"../a\"/>"
        "<Path Fill=\"ContextColor ../c.icc 1,0,0,0\" FixedPage.NavigateUri=\"2.fpage#t\"><Path.Fill>"
        "<ImageBrush ImageSource=\"{ColorConvertedBitmap ../i.png /Resources/p.icc}\"/></Path.Fill></Path>"
        "<Path FixedPage.NavigateUri=\"http://h/p\"><Path.Stroke><SolidColorBrush Color=\"ContextColor p.icc 1,1\"/>"
        "</Path.Stroke></Path></FixedPage>";
    // References resolve against the source page's folder, /Documents/1/Pages/: ../c.icc becomes
    // /Documents/1/c.icc and p.icc becomes /Documents/1/Pages/p.icc. The fragment #t survives,
    // /Resources/p.icc is already absolute and the http link stays. UnicodeString is text to
    // print, so its ../a must not be touched although it looks like a path.
    const std::string output =
        "<FixedPage><FixedPage.Resources><ResourceDictionary Source=\"/Documents/1/Resources/d.dict\"/>"
        "</FixedPage.Resources><Glyphs FontUri=\"/Documents/1/Resources/Fonts/X.odttf\" UnicodeString=\"../a\"/>"
        "<Path Fill=\"ContextColor /Documents/1/c.icc 1,0,0,0\" FixedPage.NavigateUri=\"/Documents/1/Pages/2.fpage#t\">"
        "<Path.Fill><ImageBrush ImageSource=\"{ColorConvertedBitmap /Documents/1/i.png /Resources/p.icc}\"/>"
        "</Path.Fill></Path><Path FixedPage.NavigateUri=\"http://h/p\"><Path.Stroke>"
        "<SolidColorBrush Color=\"ContextColor /Documents/1/Pages/p.icc 1,1\"/></Path.Stroke></Path></FixedPage>";
    EXPECT_EQ(kDeclaration + output, Copy(input));
}

TEST_F(PageCopyTest, CopyClimbingAboveTheRootFails) {
    // The page lies three folders deep (Documents, 1, Pages). Three steps up reach the package
    // root, and the fourth leaves it.
    auto source = MakeFake<FakeFixedPage>(u"/Documents/1/Pages/1.fpage",
                                          "<FixedPage><Glyphs FontUri=\"../../../../f.odttf\"/></FixedPage>");
    ComPtr<IFixedPage> duplicate;
    EXPECT_EQ(E_INVALIDARG, CreateDuplicatePage(consumer, &duplicate, source));
    EXPECT_EQ(nullptr, duplicate.Get());
    // The part already exists when the bad reference is met, so its stream has to be closed even
    // though the caller gets no page.
    EXPECT_EQ(1, consumer->newParts.back().stream->closeCount);
}

TEST_F(PageCopyTest, LargePageIsWrittenInPiecesAndComplete) {
    std::string input = "<FixedPage>";
    std::string expected = kDeclaration + "<FixedPage>";
    for (int i = 0; i < 30000; ++i) {
        std::string path = "<Path Data=\"M 0,0 L " + std::to_string(i) + ",1\" Fill=\"#FF000000\"/>";
        // Each path is already in the form the copy produces, so one string serves as input and
        // expected output. The running number makes each path unique, so a lost, repeated or
        // swapped piece shows up in the comparison.
        input += path;
        expected += path;
    }
    input += "</FixedPage>";
    expected += "</FixedPage>";
    EXPECT_EQ(expected, Copy(input));
    // More than one write: the buffer is flushed as it fills.
    EXPECT_GT(consumer->newParts.back().stream->writeSizes.size(), 1u);
}

TEST_F(PageCopyTest, NameFromTickCountAndRandomNumber) {
    Win32TestSetTickCount(777);
    Copy("<a/>");
    // Both copies are made at the same tick count, so only the digits after 777 can keep their
    // names apart.
    Copy("<a/>");
    ASSERT_EQ(2u, consumer->newParts.size());
    const std::regex pattern("/Pad_page_777_[0-9]+\\.xaml");
    std::string first = Narrow(consumer->newParts[0].name.c_str());
    std::string second = Narrow(consumer->newParts[1].name.c_str());
    EXPECT_TRUE(std::regex_match(first, pattern)) << first;
    EXPECT_TRUE(std::regex_match(second, pattern)) << second;
    EXPECT_NE(first, second);
    EXPECT_TRUE(consumer->newParts[0].iid == IID_IFixedPage);
}

TEST_F(PageCopyTest, MalformedPageFailsAndClosesTheStream) {
    // These are a wrong end tag, an empty page, a tag cut off at the end of input, and a document
    // type declaration with an entity. The last is well-formed XML, but such a page must be
    // refused as well.
    for (const char* markup : {"<a><b></a>", "", "<a attr=\"1\"", "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>"}) {
        auto source = MakeFake<FakeFixedPage>(u"/p.fpage", markup);
        ComPtr<IFixedPage> duplicate;
        EXPECT_TRUE(FAILED(CreateDuplicatePage(consumer, &duplicate, source))) << markup;
        EXPECT_EQ(nullptr, duplicate.Get());
        // Each round creates a part of its own, so the count is one per failed copy and does not
        // add up over the loop.
        EXPECT_EQ(1, consumer->newParts.back().stream->closeCount);
    }
}

// The failures are provoked one at a time, and each must come back as its own code: the two null
// arguments first, then the consumer refusing a part, then the source refusing its stream.
TEST_F(PageCopyTest, FailuresBeforeTheParse) {
    auto source = MakeFake<FakeFixedPage>(u"/p.fpage", "<a/>");
    ComPtr<IFixedPage> duplicate;
    EXPECT_EQ(E_POINTER, CreateDuplicatePage(consumer.Get(), nullptr, source));
    EXPECT_EQ(E_PENDING, CreateDuplicatePage(static_cast<IXpsDocumentConsumer*>(nullptr), &duplicate, source));
    consumer->getNewEmptyPartHr = E_ACCESSDENIED;
    EXPECT_EQ(E_ACCESSDENIED, CreateDuplicatePage(consumer, &duplicate, source));
    // The consumer has to work again, or its refusal would hide the read fault set on the next
    // line.
    consumer->getNewEmptyPartHr = S_OK;
    source->getStreamHr = STG_E_READFAULT;
    EXPECT_EQ(STG_E_READFAULT, CreateDuplicatePage(consumer, &duplicate, source));
    // Here the new part was obtained before the source's stream was asked for, so it must be
    // closed on this path too.
    EXPECT_EQ(1, consumer->newParts.back().stream->closeCount);
    EXPECT_EQ(nullptr, duplicate.Get());
}

}  // namespace
