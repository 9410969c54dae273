// The copy/collate filter: copy counts and collation from the tickets, the send order, the
// duplicates' tickets and resources, and dropped copies.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/support/FakeFilterTest.h"
#include "tests/support/FakePipeline.h"
#include "tests/support/Tickets.h"
#include "xpsfilter/filters/colfilt/CopyCollateFilter.h"
#include "xpsfilter/framework/PrintSchemaSettings.h"

using namespace testsupport;

namespace {

// The ticket under all the others in these tests. It has no copy count, so copies come from the
// job ticket alone, and it says Uncollated, which is what a document without a usable collation
// option ends up with.
const std::string kBaseTicket = TicketXml(
    "<psf:Feature name=\"psk:PageOrientation\"><psf:Option name=\"psk:Portrait\"/></psf:Feature>"
    "<psf:Feature name=\"psk:DocumentCollate\"><psf:Option name=\"psk:Uncollated\"/></psf:Feature>");

// The value is a string so that tests can also write counts that are no valid integers, such as
// "12abc" or "many".
std::string CopiesTicket(const std::string& value) {
    return TicketXml("<psf:ParameterInit name=\"psk:JobCopiesAllDocuments\"><psf:Value xsi:type=\"xsd:integer\">" +
                     value + "</psf:Value></psf:ParameterInit>");
}

std::string CollateTicket(const std::string& option) {
    return TicketXml("<psf:Feature name=\"psk:DocumentCollate\"><psf:Option name=\"psk:" + option +
                     "\"/></psf:Feature>");
}

// Landscape differs from the Portrait of the base ticket, so finding it in a duplicate's ticket
// shows that the page's own setting won the merge.
const std::string kLandscapePageTicket =
    TicketXml("<psf:Feature name=\"psk:PageOrientation\"><psf:Option name=\"psk:Landscape\"/></psf:Feature>");

// Page markup that names the page, so that copies can be told apart.
std::string PageMarkup(int n) {
    // The number is carried in the width: page 3 is 103 wide. Sent() reads back exactly two digits
    // after the 1, so page numbers must stay within 1 to 99.
    return "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"" + std::to_string(100 + n) +
           "\" Height=\"200\"><Path Data=\"M 0,0 L 1,1\"/></FixedPage>";
}

class CopyCollateTest : public FakeFilterTest<CCopyCollateFilter> {
protected:
    // The table tests call this again for each row, to start the row with new fakes and a new
    // filter.
    void SetUp() override {
        FakeFilterTest::SetUp();
        bag->SetTicket(kBaseTicket);
    }

    // The job: a sequence with `copies` (none when empty), then one document per entry of
    // `collation` ("" for no ticket) with `pagesPerDocument` pages each.
    void AddJob(const std::string& copies, const std::vector<std::string>& collation, int pagesPerDocument) {
        // Parts are queued in the order the filter will receive them. Page numbers run on across
        // documents: with two pages each, the second document starts at page 3.
        auto sequence = AddSequence();
        if (!copies.empty()) sequence->ticket = MakeTicketPart(CopiesTicket(copies), u"/Metadata/Job_PT.xml");
        int page = 0;
        for (size_t d = 0; d < collation.size(); ++d) {
            auto document = AddDocument(static_cast<int>(d + 1));
            if (!collation[d].empty()) document->ticket = MakeTicketPart(CollateTicket(collation[d]));
            for (int p = 0; p < pagesPerDocument; ++p) AddPage(++page);
        }
    }
    // Hides the base class helper of the same name so that every page added through it carries its
    // number in its markup.
    ComPtr<FakeFixedPage> AddPage(int n) { return FakeFilterTest::AddPage(n, PageMarkup(n)); }

    // What was sent: "S", "D1", "D2"..., pages as "P<n>", duplicates as "P<n>c".
    std::vector<std::string> Sent() const {
        std::vector<std::string> out;
        int documents = 0;
        for (const auto& s : consumer->sent) {
            switch (s.kind) {
                case FakeConsumer::Kind::Sequence: out.push_back("S"); break;
                case FakeConsumer::Kind::Document: out.push_back("D" + std::to_string(++documents)); break;
                case FakeConsumer::Kind::Page: {
                    // The cast to the fake relies on every page sent here being a FakeFixedPage,
                    // originals and duplicates alike. `page` keeps the part referenced while the
                    // raw pointer is in use.
                    auto page = ComQuery<IFixedPage>(s.part);
                    auto* fake = static_cast<FakeFixedPage*>(page.Get());
                    std::smatch m;
                    // The match results point into the searched string, so the content needs a
                    // named string that lives as long as `m`.
                    std::string content = fake->content;
                    std::regex_search(content, m, std::regex("Width=\"1([0-9][0-9])\""));
                    // Going through an integer drops the leading zero: width 103 matches "03" and
                    // becomes "P3".
                    std::string label = "P" + std::to_string(std::stoi(m[1].str()));
                    // A duplicate has the same markup as its page, so only the part name tells
                    // them apart. The test pages have names under /Documents/, and the filter
                    // names its own parts with this prefix.
                    if (Narrow(fake->name.c_str()).rfind("/Pad_page_", 0) == 0) label += "c";
                    out.push_back(label);
                    break;
                }
                default: out.push_back("?");
            }
        }
        return out;
    }

    std::vector<ComPtr<FakeFixedPage>> DuplicatesSent() const {
        std::vector<ComPtr<FakeFixedPage>> out;
        for (const auto& s : consumer->sent) {
            if (s.kind != FakeConsumer::Kind::Page) continue;
            // The queried pointer is released at the end of this statement. The raw pointer stays
            // usable because the entry in `sent` still holds the part, and the returned vector
            // then takes references of its own.
            auto* fake = static_cast<FakeFixedPage*>(ComQuery<IFixedPage>(s.part).Get());
            if (Narrow(fake->name.c_str()).rfind("/Pad_page_", 0) == 0) out.emplace_back(fake);
        }
        return out;
    }
};

using Order = std::vector<std::string>;

TEST_F(CopyCollateTest, SendOrderFromJobAndDocumentTickets) {
    struct Case {
        const char* label;
        std::string copies;
        std::vector<std::string> collation;
        int pagesPerDocument;
        Order expected;
    };
    // Uncollated copies follow their page at once. Collated ones wait and go out in rounds: 3
    // copies of P1 to P4 give the four originals, then P1c to P4c twice. A second collated
    // document does not end the wait, but an uncollated one does, and the waiting copies then go
    // out before D2 so that they stay with the first document.
    const std::vector<Case> cases = {
        {"uncollated", "3", {"Uncollated", "Uncollated"}, 2,
         {"S", "D1", "P1", "P1c", "P1c", "P2", "P2c", "P2c", "D2", "P3", "P3c", "P3c", "P4", "P4c", "P4c"}},
        {"collated, one flush for both documents", "3", {"Collated", "Collated"}, 2,
         {"S", "D1", "P1", "P2", "D2", "P3", "P4", "P1c", "P2c", "P3c", "P4c", "P1c", "P2c", "P3c", "P4c"}},
        {"collated then uncollated", "2", {"Collated", "Uncollated"}, 2,
         {"S", "D1", "P1", "P2", "P1c", "P2c", "D2", "P3", "P3c", "P4", "P4c"}},
        {"uncollated then collated", "2", {"Uncollated", "Collated"}, 2,
         {"S", "D1", "P1", "P1c", "P2", "P2c", "D2", "P3", "P4", "P3c", "P4c"}},
        {"unknown option and no ticket are uncollated", "2", {"Shuffled", ""}, 1,
         {"S", "D1", "P1", "P1c", "D2", "P2", "P2c"}},
        {"no copy count", "", {"Collated", "Collated"}, 2, {"S", "D1", "P1", "P2", "D2", "P3", "P4"}},
        {"one copy", "1", {"Collated"}, 2, {"S", "D1", "P1", "P2"}},
        // The printer's merge keeps the count within 1 .. 9999.
        {"zero", "0", {"Uncollated"}, 2, {"S", "D1", "P1", "P2"}},
        {"negative", "-3", {"Uncollated"}, 2, {"S", "D1", "P1", "P2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // All rows run on one fixture object, so it is set up again and its page list emptied by
        // hand. Parts left from an earlier row would otherwise mix into the next one.
        SetUp();
        pages.clear();
        AddJob(c.copies, c.collation, c.pagesPerDocument);
        EXPECT_EQ(S_OK, Run());
        EXPECT_EQ(c.expected, Sent());
        // The consumer is closed once, also when copies are still to be flushed after the last
        // input part.
        EXPECT_EQ(1, consumer->closeCount);
        EXPECT_TRUE(control->ShutdownReasons().empty());
        EXPECT_EQ(0u, filter->PendingCount());
        // Without copies nothing new is made.
        bool anyCopy = false;
        // In the labels only duplicates end in 'c', so the last character tells whether the row
        // expects a copy.
        for (const std::string& e : c.expected) anyCopy = anyCopy || e.back() == 'c';
        if (!anyCopy) {
            EXPECT_TRUE(consumer->newParts.empty());
        }
    }
}

TEST_F(CopyCollateTest, EachDuplicateHasItsOwnTicketAndThePageResources) {
    // No pages are added here, because the one page of this job needs a ticket and resources of
    // its own before the run.
    AddJob("3", {"Uncollated"}, 0);
    auto page = AddPage(1);
    page->ticket = MakeTicketPart(kLandscapePageTicket, u"/Documents/1/Metadata/Page1_PT.xml");
    auto font = MakeFake<FakeFontPart>(u"/Resources/Fonts/f.odttf", "font");
    auto image = MakeFake<FakeResourcePart>(u"/Resources/Images/i.png", "png");
    page->AddResource(font.Get(), u"/Resources/Fonts/f.odttf");
    page->AddResource(image.Get(), u"/Resources/Images/i.png");

    ASSERT_EQ(S_OK, Run());
    auto duplicates = DuplicatesSent();
    ASSERT_EQ(2u, duplicates.size());
    // Part names must be unique within a package, so two copies of one page may not share a name,
    // and neither may their tickets.
    EXPECT_NE(duplicates[0]->name, duplicates[1]->name);
    std::vector<std::u16string> ticketNames;
    for (const auto& d : duplicates) {
        EXPECT_TRUE(std::regex_match(Narrow(d->name.c_str()), std::regex("/Pad_page_[0-9]+_[0-9]+\\.xaml")));
        // The search skips whatever the writer puts before the root element, such as an XML
        // declaration. Only the first 20 characters are compared, so the test does not depend on
        // how the rest is written out.
        EXPECT_EQ(PageMarkup(1).substr(0, 20), d->content.substr(d->content.find("<FixedPage"), 20));
        ASSERT_EQ(1u, d->ticketsSet.size());
        auto* ticket = static_cast<FakePrintTicketPart*>(d->ticketsSet[0].Get());
        ticketNames.push_back(ticket->name);
        EXPECT_TRUE(std::regex_match(Narrow(ticket->name.c_str()), std::regex("/PT_CO_[0-9]+_[0-9]+\\.xml")))
            << Narrow(ticket->name.c_str());
        // The merged page ticket: the page's orientation over the job's copy count.
        EXPECT_NE(std::string::npos, ticket->content.find("psk:Landscape")) << ticket->content;
        // The page ticket has no copy count, so finding one here shows that the job ticket was
        // merged in, not just the page ticket copied.
        EXPECT_NE(std::string::npos, ticket->content.find("JobCopiesAllDocuments")) << ticket->content;
        // Resources are compared by identity and in order: both copies refer to the very font and
        // image objects of the page instead of copies of them.
        ASSERT_EQ(2u, d->attached.size());
        EXPECT_EQ(static_cast<IUnknown*>(font.Get()), d->attached[0].Get());
        EXPECT_EQ(static_cast<IUnknown*>(image.Get()), d->attached[1].Get());
    }
    EXPECT_NE(ticketNames[0], ticketNames[1]);
    // The page keeps the ticket it came with.
    EXPECT_TRUE(page->ticketsSet.empty());
    // The original is passed on as it came. A ticket or resource set on it would mean that the
    // filter had changed its input while making the copies.
    EXPECT_TRUE(page->attached.empty());
}

// The reader on tickets as they stand, without the printer's merge.
TEST(CopyCollateSettingsTest, ReadsCopiesAndCollationAsWritten) {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    struct Case {
        std::string ticket;
        int16_t copies;
        ECollateMode collate;
    };
    const std::string collated = CollateTicket("Collated");
    // A count is read from its leading digits and cut to 16 bits: 65538 - 65536 gives 2, and 40000
    // turns negative as -25536. A value without digits reads as 0 and replaces the preset. Only a
    // ticket with no count at all leaves the preset 7 in place. Range checks are not the reader's
    // job here, so 0 and -3 come back as written.
    const Case cases[] = {
        {CopiesTicket("3"), 3, Uncollated},
        {CopiesTicket("65538"), 2, Uncollated},  // kept in 16 bits
        {CopiesTicket("40000"), static_cast<int16_t>(40000 - 65536), Uncollated},
        {CopiesTicket("0"), 0, Uncollated},
        {CopiesTicket("-3"), -3, Uncollated},
        {CopiesTicket("12abc"), 12, Uncollated},
        {CopiesTicket("many"), 0, Uncollated},
        {collated, 7, Collated},                      // no count: the preset stays
        {CollateTicket("Shuffled"), 7, Uncollated},  // unknown option: the preset stays
    };
    for (const Case& c : cases) {
        // The document and its wrapper live within one pass of the loop, so they are released
        // before CoUninitialize below.
        ComPtr<IXMLDOMDocument2> dom;
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_ALL, IID_IXMLDOMDocument2,
                                         reinterpret_cast<void**>(&dom)));
        std::u16string wide = Wide(c.ticket);
        ComBstr text(wide.c_str());
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(S_OK, dom->loadXML(text, &ok));
        CPrintTicketDocument ticket(GetPrivateNamespaceUri(), false, dom);
        CCopyCollateSettings settings;
        // No ticket in the table has 7 as its count, so a 7 in the result can only be the preset
        // left untouched.
        settings.copies = 7;
        settings.collate = Uncollated;
        EXPECT_EQ(S_OK, ReadCopyCollateSettings(&ticket, &settings)) << c.ticket;
        EXPECT_EQ(c.copies, settings.copies) << c.ticket;
        EXPECT_EQ(c.collate, settings.collate) << c.ticket;
    }
    EXPECT_EQ(E_POINTER, ReadCopyCollateSettings(nullptr, nullptr));
    CoUninitialize();
}

// A page whose stream fails from the n-th GetStream on (0-based): its later copies are dropped.
class FlakyPage : public FakeFixedPage {
public:
    FlakyPage(std::u16string name, std::string markup, int failFrom)
        : FakeFixedPage(std::move(name), std::move(markup)), failFrom(failFrom) {}
    HRESULT GetStream(IPrintReadStream** stream) override {
        // The counter is compared before it goes up. With failFrom 1 the first call succeeds and
        // the second fails, and with 0 even the first one fails.
        if (calls++ >= failFrom) {
            *stream = nullptr;
            return STG_E_READFAULT;
        }
        return FakeFixedPage::GetStream(stream);
    }
    int failFrom;
    int calls = 0;
};

TEST_F(CopyCollateTest, CollatedFlushWithDroppedCopiesSendsEachOnce) {
    struct Case {
        const char* label;
        std::string copies;
        // The stream is opened once for each duplicate, so this is also the number of copies that
        // succeed. 99 is far above the two or three copies asked for.
        std::vector<int> failFrom;  // per page; large: never fails
        Order expected;
    };
    // In the first row page 2 yields one copy instead of two. Each round takes the next waiting
    // copy of every page that still has one: P1c, P2c, P3c, then P1c, P3c. Cutting the five
    // waiting copies into equal shares would lose or repeat one. Where every copy fails, the
    // originals still go out and the job succeeds.
    const std::vector<Case> cases = {
        // Five pending for copies - 1 = 2: no whole multiple.
        {"one copy of the middle page lost", "3", {99, 1, 99},
         {"S", "D1", "P1", "P2", "P3", "P1c", "P2c", "P3c", "P1c", "P3c"}},
        // Two pending for copies - 1 = 3: fewer than one page's worth.
        {"fewer pending than copies - 1", "4", {2}, {"S", "D1", "P1", "P1c", "P1c"}},
        {"every copy lost", "3", {0, 0}, {"S", "D1", "P1", "P2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SetUp();
        AddJob(c.copies, {"Collated"}, 0);
        for (size_t i = 0; i < c.failFrom.size(); ++i) {
            int n = static_cast<int>(i) + 1;
            ComPtr<FlakyPage> page;
            // The pages are built by hand because the fixture's AddPage makes only plain fakes.
            // Their names keep the usual /Documents/ form, so Sent() does not take them for
            // duplicates.
            page.Attach(new FlakyPage(u"/Documents/1/Pages/" + Wide(std::to_string(n)) + u".fpage", PageMarkup(n),
                                      c.failFrom[i]));
            provider->Add(page.Get());
        }
        EXPECT_EQ(S_OK, Run());
        EXPECT_EQ(c.expected, Sent());
        // Every duplicate sent is a different part.
        auto duplicates = DuplicatesSent();
        // Labels alone cannot show a copy sent twice, since both copies of a page read "P1c".
        // Comparing the part objects pair by pair does.
        for (size_t i = 0; i < duplicates.size(); ++i)
            for (size_t j = i + 1; j < duplicates.size(); ++j) EXPECT_NE(duplicates[i].Get(), duplicates[j].Get());
    }
}

TEST_F(CopyCollateTest, FailedDuplicateSendEndsTheJob) {
    AddJob("3", {"Uncollated"}, 2);
    // Sends are counted from 0, so index 3 is the fourth send.
    consumer->failSendAt = 3;  // S, D1, P1, then the first copy of P1
    consumer->failHr = STG_E_WRITEFAULT;
    EXPECT_EQ(STG_E_WRITEFAULT, Run());
    // The failed send is the last one tried.
    EXPECT_EQ((Order{"S", "D1", "P1", "P1c"}), Sent());
    // The same code comes back from the run and goes to the pipeline's control, exactly once.
    EXPECT_EQ(std::vector<HRESULT>{STG_E_WRITEFAULT}, control->ShutdownReasons());
    EXPECT_EQ(0u, filter->PendingCount());
    EXPECT_EQ(1, control->FilterFinishedCount());
}

TEST_F(CopyCollateTest, FailedFlushAfterTheLastPartIsReported) {
    AddJob("2", {"Collated"}, 2);
    // Both copies are sent only after the input has run out, so index 5 fails in the final flush,
    // when no later part could bring the error to light. The result of the flush itself has to
    // reach the caller.
    consumer->failSendAt = 5;  // S, D1, P1, P2, P1c, then P2c
    consumer->failHr = STG_E_WRITEFAULT;
    EXPECT_EQ(STG_E_WRITEFAULT, Run());
    EXPECT_EQ((Order{"S", "D1", "P1", "P2", "P1c", "P2c"}), Sent());
    EXPECT_EQ(std::vector<HRESULT>{STG_E_WRITEFAULT}, control->ShutdownReasons());
    // Waiting copies are let go after a failure too, so the filter holds no parts once the job is
    // over.
    EXPECT_EQ(0u, filter->PendingCount());
}

TEST_F(CopyCollateTest, UnreadableJobTicketStopsTheJob) {
    auto sequence = MakeFake<FakeFixedDocumentSequence>();
    // The text is not well-formed XML, so loading the ticket fails before any setting can be read
    // from it.
    sequence->ticket = MakeTicketPart("<not a ticket", u"/Metadata/Job_PT.xml");
    provider->Add(sequence.Get());
    AddPage(1);
    HRESULT hr = Run();
    EXPECT_TRUE(FAILED(hr));
    // Not even the sequence goes out: its ticket is read before the part is passed on. The test
    // leaves the exact error code open and only asks that the code returned is also the one
    // reported.
    EXPECT_TRUE(consumer->sent.empty());
    EXPECT_EQ(std::vector<HRESULT>{hr}, control->ShutdownReasons());
}

}  // namespace
