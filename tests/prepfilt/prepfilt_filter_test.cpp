// The preparation filter through its part loop: pages rewritten to the ticket's paper, the
// paper published once per document, one watermark font part for the job, failures.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "platform/printticket/printticket.h"
#include "tests/support/FakeFilterTest.h"
#include "tests/support/FakePipeline.h"
#include "tests/support/Tickets.h"
#include "xpsfilter/filters/prepfilt/PageSettings.h"
#include "xpsfilter/filters/prepfilt/PreparationFilter.h"
#include "xpsfilter/filters/prepfilt/Watermark.h"

using namespace testsupport;

namespace {

std::string Ticket(const std::string& features) { return TicketXml(features, PTPrivateNamespaceUri()); }

// Media sizes are in micrometres: 210000 by 297000 is 210 by 297 mm, which the filter writes as
// 793.71 by 1122.53 in 1/96 inch.
const std::string kA4 = MediaSizeFeature("psk:ISOA4", 210000, 297000);
const std::string kLandscape =
    "<psf:Feature name=\"psk:PageOrientation\"><psf:Option name=\"psk:Landscape\"/></psf:Feature>";
const std::string kDraft = "<psf:Feature name=\"ns0000:PageKsWatermark\"><psf:Option name=\"ns0000:DRAFT\"/></psf:Feature>";

// The page number in the path's name shows which content ended up in which part. The size is
// letter, so an A4 ticket visibly changes it.
std::string PageMarkup(int n) {
    return "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"816\" Height=\"1056\">"
           "<Path Name=\"P" +
           std::to_string(n) + "\" Data=\"M 0,0 L 10,10\" Stroke=\"#FF000000\"/></FixedPage>";
}

// Gives the first match in the whole markup. For Width and Height that is the FixedPage tag, as it
// comes first. The space in front of the name keeps a longer attribute name with the same ending
// from matching.
std::string Attr(const std::string& xml, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(xml, m, std::regex(" " + name + "=\"([^\"]*)\""))) return "<none>";
    return m[1];
}

class PreparationFilterTest : public FakeFilterTest<CPreparationFilter> {
protected:
    // One sequence, then documents with the given page counts.
    void AddJob(const std::vector<int>& documents) {
        // Parts are queued in reading order, sequence first, then each document followed by its
        // pages. Page numbers run on across documents: {3, 1} makes pages 1 to 3 in the first
        // document and page 4, pages[3], in the second.
        AddSequence();
        int n = 0;
        for (size_t d = 0; d < documents.size(); ++d) {
            AddDocument(static_cast<int>(d + 1));
            for (int p = 0; p < documents[d]; ++p) {
                ++n;
                AddPage(n, PageMarkup(n));
            }
        }
    }

    // Counts the calls that added the property, not its presence, so publishing it again for a
    // later page of the same document would be noticed.
    int PaperSizeAdds() const {
        int n = 0;
        for (const auto& name : bag->adds) n += name == u"PaperSize";
        return n;
    }

    std::vector<FakeConsumer::NewPart> NewParts(REFIID iid) const {
        std::vector<FakeConsumer::NewPart> out;
        for (const auto& p : consumer->newParts)
            if (p.iid == iid) out.push_back(p);
        return out;
    }
};

TEST_F(PreparationFilterTest, PagesTakeTheTicketsPaperAndTheFirstPageOfEachDocumentPublishesIt) {
    bag->SetTicket(Ticket(kA4));
    AddJob({3, 1});
    // This ticket holds an orientation and no paper. The page must still come out as A4, so the
    // settings of the job ticket have to be merged with the page's own.
    pages[3]->ticket = MakeTicketPart(Ticket(kLandscape), u"/Documents/2/Metadata/Page4_PT.xml");
    ASSERT_EQ(S_OK, Run());

    // One sequence, two documents and four pages: seven parts sent on.
    ASSERT_EQ(1 + 2 + 4, static_cast<int>(consumer->sent.size()));
    EXPECT_EQ(4, consumer->CountOf(FakeConsumer::Kind::Page));
    // The first document has three pages, so one publication per page would give four here.
    EXPECT_EQ(2, PaperSizeAdds()) << "once for each document";
    ComVariant paper = bag->Get(u"PaperSize");
    ASSERT_EQ(VT_BSTR, paper.vt);
    // The ticket says psk:ISOA4, and the namespace prefix is dropped before the name is published.
    EXPECT_EQ("ISOA4", Narrow(paper.bstrVal)) << "the bare option name";

    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ("793.71", Attr(pages[i]->content, "Width"));
        EXPECT_EQ("1122.53", Attr(pages[i]->content, "Height"));
        // The page is rewritten through one stream, closed exactly once. The count is checked
        // before the stream is indexed on the next line.
        EXPECT_EQ(1u, pages[i]->writeStreams.size());
        EXPECT_EQ(1, pages[i]->writeStreams[0]->closeCount);
    }
    // A4 turned to landscape: width and height trade places against the first three pages.
    EXPECT_EQ("1122.53", Attr(pages[3]->content, "Width")) << "the page's own ticket turns it";
    EXPECT_EQ("793.71", Attr(pages[3]->content, "Height"));
    EXPECT_NE(std::string::npos, pages[3]->content.find("Name=\"P4\""));

    // Tickets go on as they came: no ticket parts of this filter's own.
    EXPECT_TRUE(NewParts(IID_IPartPrintTicket).empty());
    for (const auto& page : pages) EXPECT_TRUE(page->ticketsSet.empty());
    EXPECT_TRUE(NewParts(IID_IPartFont).empty()) << "no watermark selected";
    EXPECT_EQ(1, consumer->closeCount);
}

TEST_F(PreparationFilterTest, SequenceAndDocumentTicketsReachThePagesAndStayAsTheyAre) {
    // The job ticket in the bag is empty, so paper, watermark and orientation can come only from
    // the tickets attached below.
    bag->SetTicket(Ticket(""));
    AddJob({1, 1});
    // AddJob puts the sequence at index 0 and the first document at index 1. The casts to the fake
    // classes rely on that order.
    auto sequence = ComQuery<IFixedDocumentSequence>(provider->parts[0]);
    auto* fakeSequence = static_cast<FakeFixedDocumentSequence*>(sequence.Get());
    fakeSequence->ticket = MakeTicketPart(Ticket(kA4 + kDraft), u"/Metadata/Job_PT.xml");
    auto document = ComQuery<IFixedDocument>(provider->parts[1]);
    auto* fakeDocument = static_cast<FakeFixedDocument*>(document.Get());
    // Only the first document is turned. The second one shows that a document's ticket doesn't
    // carry over to the next.
    fakeDocument->ticket = MakeTicketPart(Ticket(kLandscape), u"/Documents/1/Metadata/Document_PT.xml");
    ASSERT_EQ(S_OK, Run());

    EXPECT_EQ(1, consumer->CountOf(FakeConsumer::Kind::Sequence));
    EXPECT_EQ(2, consumer->CountOf(FakeConsumer::Kind::Document));
    EXPECT_TRUE(fakeSequence->ticketsSet.empty());
    EXPECT_TRUE(fakeDocument->ticketsSet.empty());
    EXPECT_TRUE(NewParts(IID_IPartPrintTicket).empty());
    EXPECT_EQ("1122.53", Attr(pages[0]->content, "Width")) << "job paper, document orientation";
    EXPECT_EQ("793.71", Attr(pages[1]->content, "Width")) << "the second document is upright";
    EXPECT_EQ(1u, NewParts(IID_IPartFont).size()) << "the job's watermark on both pages, one font";
    // Checked on the second document's page, which has no ticket of its own in between, so the
    // mark must come down from the sequence ticket.
    EXPECT_EQ("DRAFT", Attr(pages[1]->content, "UnicodeString"));
}

TEST_F(PreparationFilterTest, DefaultPaperIsLetter) {
    bag->SetTicket(Ticket(""));
    AddJob({1});
    ASSERT_EQ(S_OK, Run());
    // An empty ticket still publishes a paper name, so later filters get one without any media
    // being chosen.
    EXPECT_EQ("NorthAmericaLetter", Narrow(bag->Get(u"PaperSize").bstrVal));
    EXPECT_EQ("816.01", Attr(pages[0]->content, "Width"));
    EXPECT_EQ("1056.01", Attr(pages[0]->content, "Height"));
}

TEST_F(PreparationFilterTest, WatermarkFontPartMadeOnceAndAttachedToEveryPage) {
    bag->SetTicket(Ticket(kA4 + kDraft));
    AddJob({2, 1});
    ASSERT_EQ(S_OK, Run());

    const auto fonts = NewParts(IID_IPartFont);
    ASSERT_EQ(1u, fonts.size());
    const std::string fontName = Narrow(fonts[0].name.c_str());
    for (const auto& page : pages) {
        SCOPED_TRACE(Narrow(page->name.c_str()));
        ASSERT_EQ(1u, page->attached.size());
        // Both pointers are taken to IUnknown first. COM promises equal pointers for one object
        // only through that interface; other interfaces of the same object may have different
        // addresses.
        EXPECT_EQ(ComQuery<IUnknown>(fonts[0].part).Get(), ComQuery<IUnknown>(page->attached[0]).Get());
        EXPECT_EQ(fontName, Attr(page->content, "FontUri"));
        EXPECT_EQ("DRAFT", Attr(page->content, "UnicodeString"));
        // The watermark is the last thing inside the page canvas, centred on the page's own size.
        const std::string& c = page->content;
        // Later markup is painted over earlier markup, so the mark has to follow the page's own
        // path to lie on top.
        EXPECT_LT(c.find("Name=\"P"), c.find("<Glyphs ")) << c;
        // The first four numbers are a turn by 45 degrees, 0.707107 being its sine and cosine. The
        // last two are the centre of the 816 by 1056 page, 816 / 2 = 408 and 1056 / 2 = 528, and
        // not that of the A4 sheet.
        EXPECT_NE(std::string::npos, c.find("0.707107,-0.707107,0.707107,0.707107,408.00,528.00"));
        // The first closing tag ends the watermark's canvas, the second the one wrapped around the
        // page content.
        EXPECT_NE(std::string::npos, c.find("/></Canvas></Canvas>\n</FixedPage>\n"));
    }
}

TEST_F(PreparationFilterTest, MalformedPageStopsTheJobAfterClosingItsStream) {
    bag->SetTicket(Ticket(""));
    AddJob({2});
    // The Path is left open, so the parser fails after the FixedPage start tag has already been
    // handled.
    pages[0]->content = "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"816\" Height=\"1056\"><Path>";
    const HRESULT hr = Run();
    EXPECT_TRUE(FAILED(hr));
    ASSERT_EQ(1u, pages[0]->writeStreams.size());
    EXPECT_EQ(1, pages[0]->writeStreams[0]->closeCount);
    // The rewriter writes while it parses, so the declaration and the start tag are already in the
    // part when the parse fails.
    EXPECT_EQ(0u, pages[0]->content.find("<?xml version=\"1.0\" encoding=\"utf-8\"?><FixedPage"));
    // The second page is well formed, yet it isn't sent either: the first failure ends the part
    // loop.
    EXPECT_EQ(0, consumer->CountOf(FakeConsumer::Kind::Page)) << "no page after the failure";
    // One shutdown request, carrying the same result that Run returned.
    EXPECT_EQ((std::vector<HRESULT>{hr}), control->ShutdownReasons());
}

// Settings read straight from tickets, with the built-in printer's capabilities.
class PageSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // COM has to be initialised before the manager opens its provider and before Load creates
        // a document. The assertion is fatal because neither would work without it.
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        auto stream = MakeFake<FakeReadStream>(Ticket(""));
        ComBstr printer(u"default");
        ASSERT_EQ(S_OK, manager.Initialize(stream, printer));
        bag = MakeFake<FakePropertyBag>();
        ns = Wide(PTPrivateNamespaceUri());
    }
    void TearDown() override {
        // The provider was opened inside this COM apartment, so it is closed before CoUninitialize
        // leaves it.
        manager.CloseProvider();
        CoUninitialize();
    }
    ComPtr<IXMLDOMDocument2> Load(const std::string& xml) {
        ComPtr<IXMLDOMDocument2> doc;
        CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_ALL, IID_IXMLDOMDocument2, reinterpret_cast<void**>(&doc));
        std::u16string wide = Wide(xml);
        // Starts as false, so a load that doesn't report success fails the check below. The
        // document is returned in either case.
        VARIANT_BOOL ok = VARIANT_FALSE;
        doc->loadXML(ComBstr(wide.c_str()), &ok);
        EXPECT_EQ(VARIANT_TRUE, ok);
        return doc;
    }
    PTManager manager;
    ComPtr<FakePropertyBag> bag;
    std::u16string ns;
};

TEST_F(PageSettingsTest, WatermarkOnlyAtPageScope) {
    auto ticket = Load(Ticket(kDraft));
    // The same ticket selects DRAFT at all three scopes, but a watermark object may appear only at
    // page scope. The page transform is built at each of them.
    for (INT scope : {kPTPageScope, kPTDocumentScope, kPTJobScope}) {
        SCOPED_TRACE(scope);
        CPageSettings settings(&manager, ComBstr(ns.c_str()), bag);
        // Starts at -1 so that the 0 expected below must have been written by ReadSettings.
        INT changed = -1;
        EXPECT_EQ(S_OK, settings.ReadSettings(ticket, scope, 0, &changed));
        EXPECT_EQ(0, changed);
        EXPECT_EQ(scope == kPTPageScope, settings.watermark != nullptr);
        EXPECT_NE(nullptr, settings.pageTransform);
        // True at the document and job scopes as well, where there is no watermark: the page
        // transform alone counts as output.
        EXPECT_TRUE(settings.HasOutput());
    }
    EXPECT_FALSE(bag->Has(u"PaperSize")) << "nothing published without the flag";
}

TEST_F(PageSettingsTest, PrivateMediaNamePublishedBare) {
    // 76200 by 127000 micrometres is 3 by 5 inches. The width is 3 * 96 = 288, which the transform
    // gives as 288.00.
    auto ticket = Load(Ticket(MediaSizeFeature("ns0000:Ks3x5", 76200, 127000)));
    CPageSettings settings(&manager, ComBstr(ns.c_str()), bag);
    INT changed = -1;
    // The third argument is the publish flag. With 1 the paper name goes into the bag, while the
    // test above passes 0 and finds nothing there.
    EXPECT_EQ(S_OK, settings.ReadSettings(ticket, kPTPageScope, 1, &changed));
    EXPECT_EQ("Ks3x5", Narrow(bag->Get(u"PaperSize").bstrVal));
    EXPECT_EQ(nullptr, settings.watermark);
    BSTR width = nullptr;
    ASSERT_EQ(S_OK, settings.pageTransform->GetWidthText(&width));
    EXPECT_EQ("288.00", Narrow(width));
    // GetWidthText hands over a BSTR that the caller has to free.
    SysFreeString(width);
}

TEST_F(PageSettingsTest, DroppedWatermarkStillRewritesThePage) {
    auto ticket = Load(Ticket(kDraft));
    CPageSettings settings(&manager, ComBstr(ns.c_str()), bag);
    INT changed = 0;
    ASSERT_EQ(S_OK, settings.ReadSettings(ticket, kPTPageScope, 0, &changed));
    ASSERT_NE(nullptr, settings.watermark);
    auto consumer = MakeFake<FakeConsumer>();
    // The consumer refuses to create a part, so the watermark can't get its font.
    consumer->getNewEmptyPartHr = E_ACCESSDENIED;
    auto page = MakeFake<FakeFixedPage>();
    CPartMap map;
    // The refusal isn't passed on: the call succeeds, the watermark is dropped and the page is
    // still rewritten to its new size. A job therefore prints without the mark instead of
    // stopping.
    EXPECT_EQ(S_OK, settings.AttachToPage(consumer, page, &map));
    EXPECT_EQ(nullptr, settings.watermark);
    EXPECT_TRUE(settings.HasOutput());
    EXPECT_EQ(E_POINTER, settings.AttachToPage(nullptr, page, &map));
    EXPECT_EQ(E_POINTER, settings.ReadSettings(nullptr, 0, 0, &changed));
}

}  // namespace
