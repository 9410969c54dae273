// The layout filter through its part loop: what is sent, in which order, with which tickets,
// and what the sheets hold.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "platform/win32/win32.h"
#include "tests/lyrfilt_sheets/SheetTestSupport.h"
#include "tests/support/FakeFilterTest.h"
#include "tests/support/FakePipeline.h"
#include "xpsfilter/filters/lyrfilt/LayoutFilter.h"

using namespace testsupport;
using namespace sheettest;

namespace {

// Runs whole jobs through CLayoutFilter on a fake pipeline and checks what the consumer receives.
// AddJob queues a sequence, its documents and their pages; Run drives the filter over them; Sent
// then turns the delivered parts into short labels, and SheetsSent picks out the composed sheets
// so that their markup, tickets and resources can be examined. Layout comes from the tickets:
// pages per sheet and duplex from the job's, posters from the page's. The fixture's lists grow
// with each AddJob, so a test that runs several jobs calls SetUp and clears them in between.
const std::string kBaseTicket =
    Ticket(Media("NorthAmericaLetter", 215900, 279400) +
           "<psf:Feature name=\"psk:PageOrientation\"><psf:Option name=\"psk:Portrait\"/></psf:Feature>");

// The number in UnicodeString is the page's mark: Sent searches sheet markup for it to tell which
// pages were placed there. 816 by 1056 is Letter at 96 units to the inch.
std::string PageMarkup(int n) {
    return "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"816\" Height=\"1056\" "
           "xml:lang=\"en-US\"><Glyphs FontUri=\"/Resources/f.odttf\" UnicodeString=\"page " +
           std::to_string(n) + "\">x</Glyphs></FixedPage>";
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class LayoutFilterTest : public FakeFilterTest<CLayoutFilter> {
protected:
    void SetUp() override {
        FakeFilterTest::SetUp();
        // Comes after the base SetUp, which has to run before bag and consumer are used here.
        bag->SetTicket(kBaseTicket);
        // Notes how far the provider has been read at each send, which lets a test tell a sheet
        // sent in mid-job from one flushed at the end.
        consumer->onSend = [this](FakeConsumer::Kind, IUnknown*) { partsTakenAtSend.push_back(provider->next); };
    }

    // A sequence with the job ticket (none when empty), then documents with their page counts.
    void AddJob(const std::string& jobTicket, const std::vector<int>& pagesPerDocument,
                const std::string& pageTicket = "") {
        sequence = AddSequence();
        if (!jobTicket.empty()) sequence->ticket = MakeTicketPart(jobTicket, u"/Metadata/Job_PT.xml");
        // Counts pages over the whole job and does not restart with a document: with {2, 1} the
        // second document holds page 3.
        int page = 0;
        for (size_t d = 0; d < pagesPerDocument.size(); ++d) {
            // Appends without clearing, and Sent numbers documents by their place in this list.
            documents.push_back(AddDocument(static_cast<int>(d + 1)));
            for (int p = 0; p < pagesPerDocument[d]; ++p) {
                ++page;
                auto fake = AddPage(page, PageMarkup(page));
                // Each page gets a font part with its own name, so the resources attached to a
                // sheet can be matched to the pages on it.
                fake->AddResource(MakeFake<FakeFontPart>(u"/Resources/f" + Wide(std::to_string(page)) + u".odttf").Get(),
                                  u"/Resources/f" + Wide(std::to_string(page)) + u".odttf");
                // The same ticket text goes to each page of the job. Tests that need different
                // tickets set them on pages after AddJob.
                if (!pageTicket.empty()) fake->ticket = MakeTicketPart(pageTicket);
            }
        }
    }

    // "S", "D<n>" (by document index), source pages "P<n>", sheets "L[<pages on it>]".
    std::vector<std::string> Sent() const {
        std::vector<std::string> out;
        for (const auto& s : consumer->sent) {
            switch (s.kind) {
                // Parts are compared by object identity, so a copy or a replacement of the
                // sequence shows as "S?".
                case FakeConsumer::Kind::Sequence: out.push_back(s.part.Get() == static_cast<IUnknown*>(sequence.Get()) ? "S" : "S?"); break;
                case FakeConsumer::Kind::Document: {
                    std::string label = "D?";
                    for (size_t d = 0; d < documents.size(); ++d)
                        if (s.part.Get() == static_cast<IUnknown*>(documents[d].Get())) label = "D" + std::to_string(d + 1);
                    out.push_back(label);
                    break;
                }
                case FakeConsumer::Kind::Page: {
                    // The temporary from ComQuery is released at the end of this statement; the
                    // raw pointer stays valid because s.part still holds the object.
                    auto* page = static_cast<FakeFixedPage*>(ComQuery<IFixedPage>(s.part).Get());
                    std::string label = "P?";
                    for (size_t p = 0; p < pages.size(); ++p)
                        if (page == pages[p].Get()) label = "P" + std::to_string(p + 1);
                    // rfind with position 0 can match only at the start, so this is a prefix test.
                    // A page with a sheet name loses its "P" label and is described by its
                    // contents.
                    if (Narrow(page->name.c_str()).rfind("/LO_NUpPage_", 0) == 0) {
                        label = "L[";
                        // The expression and the copied text are named variables because the
                        // iterators below refer to both for the whole loop.
                        std::regex placed("UnicodeString=\"page ([0-9]+)\"");
                        std::string content = page->content;
                        bool first = true;
                        for (auto it = std::sregex_iterator(content.begin(), content.end(), placed);
                             it != std::sregex_iterator(); ++it) {
                            // Joins the page numbers in markup order: marks 5 and 6 give "L[5,6]",
                            // and a sheet without marks would give "L[]".
                            label += (first ? "" : ",") + (*it)[1].str();
                            first = false;
                        }
                        label += "]";
                    }
                    out.push_back(label);
                    break;
                }
                default: out.push_back("?");
            }
        }
        return out;
    }

    // Returns the sheets in the order sent. The pointers are borrowed from the consumer's list, so
    // they must not be used after it is cleared or replaced.
    std::vector<FakeFixedPage*> SheetsSent() const {
        std::vector<FakeFixedPage*> out;
        for (const auto& s : consumer->sent) {
            if (s.kind != FakeConsumer::Kind::Page) continue;
            auto* page = static_cast<FakeFixedPage*>(ComQuery<IFixedPage>(s.part).Get());
            if (Narrow(page->name.c_str()).rfind("/LO_NUpPage_", 0) == 0) out.push_back(page);
        }
        return out;
    }

    ComPtr<FakeFixedDocumentSequence> sequence;
    std::vector<ComPtr<FakeFixedDocument>> documents;
    // One entry per send, in step with consumer->sent.
    std::vector<size_t> partsTakenAtSend;
};

TEST_F(LayoutFilterTest, WithoutLayoutEverythingPassesUnchanged) {
    AddJob(Ticket(""), {2, 1});
    ASSERT_EQ(S_OK, Run());
    EXPECT_EQ((std::vector<std::string>{"S", "D1", "P1", "P2", "D2", "P3"}), Sent());
    // No part was created, and the checks below add that no page was rewritten or given a ticket:
    // the parts go on as they came.
    EXPECT_TRUE(consumer->newParts.empty());
    for (const auto& page : pages) {
        EXPECT_TRUE(page->ticketsSet.empty());
        EXPECT_TRUE(page->writeStreams.empty());
    }
    EXPECT_TRUE(sequence->ticketsSet.empty());
    EXPECT_EQ(1, consumer->closeCount);
}

TEST_F(LayoutFilterTest, FourUpSixPagesSendsFullSheetThenFlushesTheRest) {
    // Six pages at four to a sheet fill one sheet and leave two pages for a second.
    AddJob(Ticket(NUp(4)), {6});
    ASSERT_EQ(S_OK, Run());
    EXPECT_EQ((std::vector<std::string>{"S", "D1", "L[1,2,3,4]", "L[5,6]"}), Sent());
    // The first sheet leaves while the fourth page (part 6 of the job) is handled.
    ASSERT_EQ(4u, partsTakenAtSend.size());
    EXPECT_EQ(6u, partsTakenAtSend[2]);
    // Eight is the whole job: one sequence, one document and six pages. The half-filled sheet
    // leaves only after the last part has been taken.
    EXPECT_EQ(8u, partsTakenAtSend[3]);

    auto sheets = SheetsSent();
    ASSERT_EQ(2u, sheets.size());
    // Matches the full sheet text, so anything outside the canvases would fail it. Each page
    // becomes one Canvas with a transform of six numbers and a closed clip path, and the text
    // inside Glyphs is gone.
    const std::regex sheetMarkup(
        "<\\?xml version=\"1.0\" encoding=\"utf-8\"\\?><FixedPage Width=\"816.01\" Height=\"1056.01\" "
        "xml:lang=\"en-US\" xmlns=\"http://schemas.microsoft.com/xps/2005/06\">"
        "(<Canvas RenderTransform=\"[-0-9.]+(,[-0-9.]+){5}\" Clip=\"M [^\"]+ Z\"><Glyphs FontUri=\"/Resources/f.odttf\" "
        "UnicodeString=\"page [0-9]\"/></Canvas>)+</FixedPage>");
    for (FakeFixedPage* sheet : sheets) {
        EXPECT_TRUE(std::regex_match(sheet->content, sheetMarkup)) << sheet->content;
        // Each sheet gets one "LO" ticket of its own.
        ASSERT_EQ(1u, sheet->ticketsSet.size());
        // GetUri hands over a string that the caller owns, hence the SysFreeString once it has
        // been compared.
        BSTR uri = nullptr;
        ComQuery<IPartBase>(sheet->ticketsSet[0].Get())->GetUri(&uri);
        EXPECT_EQ(0u, Narrow(uri).find("/PT_LO_"));
        SysFreeString(uri);
    }
    EXPECT_EQ(4, Count(sheets[0]->content, "<Canvas "));
    EXPECT_EQ(2, Count(sheets[1]->content, "<Canvas "));
    // The resources of every page placed on a sheet are attached to it.
    EXPECT_EQ(4u, sheets[0]->attached.size());
    EXPECT_EQ(2u, sheets[1]->attached.size());
    // pages[4] is page 5, the first one on the second sheet, and its resource is attached first.
    EXPECT_EQ(static_cast<IUnknown*>(pages[4]->resources[0].part.Get()), sheets[1]->attached[0].Get());
    // The source pages themselves are neither sent nor changed.
    for (const auto& page : pages) EXPECT_TRUE(page->ticketsSet.empty());
}

TEST_F(LayoutFilterTest, JobWideNUpSendsOnlyTheFirstDocument) {
    // Three documents of one page each. Sheets fill across document borders, so page 2 joins page
    // 1 although it belongs to the second document.
    AddJob(Ticket(NUp(2)), {1, 1, 1});
    ASSERT_EQ(S_OK, Run());
    EXPECT_EQ((std::vector<std::string>{"S", "D1", "L[1,2]", "L[3]"}), Sent());
    // Two pages per sheet on portrait Letter: the sheet is landscape, and its ticket says so.
    auto sheets = SheetsSent();
    ASSERT_EQ(2u, sheets.size());
    EXPECT_NE(std::string::npos, sheets[0]->content.find("<FixedPage Width=\"1056.01\" Height=\"816.01\""))
        << sheets[0]->content;
    ASSERT_EQ(1u, sheets[0]->ticketsSet.size());
    std::string ticket = static_cast<FakePrintTicketPart*>(sheets[0]->ticketsSet[0].Get())->content;
    EXPECT_NE(std::string::npos, ticket.find("psk:Landscape")) << ticket;
}

TEST_F(LayoutFilterTest, TwoSidedWithoutNUpMakesOnePageSheets) {
    // Without pages per sheet, duplex keeps the document structure: D2 is still sent, and each
    // page gets a sheet to itself.
    AddJob(Ticket(Duplex("TwoSidedLongEdge")), {2, 1});
    ASSERT_EQ(S_OK, Run());
    EXPECT_EQ((std::vector<std::string>{"S", "D1", "L[1]", "L[2]", "D2", "L[3]"}), Sent());
}

TEST_F(LayoutFilterTest, EveryTwoSidedModeMakesOnePageSheets) {
    const struct {
        const char* option;
        std::vector<std::string> sent;
    } cases[] = {
        {"OneSided", {"S", "D1", "P1", "P2"}},
        {"TwoSidedShortEdge", {"S", "D1", "L[1]", "L[2]"}},
        {"TwoSidedLongEdge", {"S", "D1", "L[1]", "L[2]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        // Called by hand because the test framework runs SetUp once per test, not once per row.
        SetUp();
        pages.clear();
        // Without this the next row's document would be second in the list and Sent would label it
        // "D2".
        documents.clear();
        AddJob(Ticket(Duplex(c.option)), {2});
        ASSERT_EQ(S_OK, Run());
        EXPECT_EQ(c.sent, Sent());
    }
}

TEST_F(LayoutFilterTest, TwoSidedPosterTilesOfALandscapePageSayLandscape) {
    // A portrait page, then a landscape poster page: the tiles are landscape sheets.
    AddJob(Ticket(Duplex("TwoSidedLongEdge")), {2});
    // Replaces the ticket of the second page only; the first has none of its own and stays
    // portrait.
    pages[1]->ticket = MakeTicketPart(Ticket(
        Poster("Poster2x2") +
        "<psf:Feature name=\"psk:PageOrientation\"><psf:Option name=\"psk:Landscape\"/></psf:Feature>"));
    ASSERT_EQ(S_OK, Run());
    EXPECT_EQ((std::vector<std::string>{"S", "D1", "L[1]", "L[2]", "L[2]", "L[2]", "L[2]"}), Sent());
    auto sheets = SheetsSent();
    ASSERT_EQ(5u, sheets.size());
    for (size_t i = 0; i < sheets.size(); ++i) {
        SCOPED_TRACE("sheet " + std::to_string(i + 1));
        // Index 0 is the sheet of page 1, and indexes 1 to 4 are the four tiles of page 2.
        const bool tile = i > 0;
        EXPECT_NE(std::string::npos, sheets[i]->content.find(tile ? "<FixedPage Width=\"1056.01\" Height=\"816.01\""
                                                                  : "<FixedPage Width=\"816.01\" Height=\"1056.01\""))
            << sheets[i]->content;
        ASSERT_EQ(1u, sheets[i]->ticketsSet.size());
        const std::string ticket = static_cast<FakePrintTicketPart*>(sheets[i]->ticketsSet[0].Get())->content;
        EXPECT_NE(std::string::npos, ticket.find(tile ? "psk:Landscape" : "psk:Portrait")) << ticket;
    }
}

TEST_F(LayoutFilterTest, PosterMakesOneSheetPerTile) {
    // Holds the tick count at 5000 so that the number in the sheet names has a known lower bound.
    Win32TestSetTickCount(5000);
    AddJob(Ticket(""), {1}, Ticket(Poster("Poster2x2")));
    HRESULT hr = Run();
    // Put back before the first assertion, since a fatal one returns at once and would leave the
    // clock fixed for later tests.
    Win32TestSetTickCount(0);
    ASSERT_EQ(S_OK, hr);
    EXPECT_EQ((std::vector<std::string>{"S", "D1", "L[1]", "L[1]", "L[1]", "L[1]"}), Sent());
    auto sheets = SheetsSent();
    ASSERT_EQ(4u, sheets.size());
    // Consecutive names, no blank pages, a different part of the page on each tile.
    std::regex name("/LO_NUpPage_(-?[0-9]+)\\.xml");
    std::smatch m;
    std::string first = Narrow(sheets[0]->name.c_str());
    ASSERT_TRUE(std::regex_match(first, m, name));
    const long start = std::stol(m[1].str());
    EXPECT_GE(start, 5000);
    std::vector<std::string> transforms;
    for (size_t i = 0; i < sheets.size(); ++i) {
        // The number rises by one per tile: from a start of 5000 the names would end in 5000,
        // 5001, 5002 and 5003.
        EXPECT_EQ("/LO_NUpPage_" + std::to_string(start + static_cast<long>(i)) + ".xml", Narrow(sheets[i]->name.c_str()));
        std::smatch t;
        ASSERT_TRUE(std::regex_search(sheets[i]->content, t, std::regex("RenderTransform=\"([^\"]+)\"")));
        transforms.push_back(t[1].str());
        // Each tile enlarges the page twice in both directions without turning it, so the tiles
        // can differ only in their offsets.
        EXPECT_EQ(0u, transforms.back().find("2.000000,0.000000,0.000000,2.000000,")) << transforms.back();
    }
    for (size_t i = 1; i < transforms.size(); ++i) EXPECT_NE(transforms[0], transforms[i]);
    for (const auto& part : consumer->newParts) EXPECT_EQ(std::u16string::npos, part.name.find(u"LO_Empty"));
}

TEST_F(LayoutFilterTest, SheetNamesStayUniqueWhenTheClockStands) {
    // Both pages are handled at the same tick count, so the time alone cannot make the names
    // differ.
    Win32TestSetTickCount(777);
    AddJob(Ticket(""), {2}, Ticket(Poster("Poster2x2")));
    HRESULT hr = Run();
    Win32TestSetTickCount(0);
    ASSERT_EQ(S_OK, hr);
    std::vector<std::u16string> names;
    // Tickets start with "/PT_LO_" and do not match this prefix, so the names collected are those
    // of the sheets: two pages with four tiles each, eight in all.
    for (const auto& part : consumer->newParts)
        if (part.name.rfind(u"/LO_", 0) == 0) names.push_back(part.name);
    ASSERT_EQ(8u, names.size());
    // adjacent_find compares neighbours only, so equal names must be brought together first.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names.end(), std::adjacent_find(names.begin(), names.end()));
}

TEST_F(LayoutFilterTest, PageWithoutConsumerIsPendingBeforeItsTicketIsRead) {
    // Swaps in a new filter that has not been given a consumer. Attach takes over the reference
    // made by new without adding another.
    filter.Attach(new CLayoutFilter);
    auto page = MakeFake<FakeFixedPage>(u"/p.fpage", PageMarkup(1));
    // Reading this ticket would give E_ACCESSDENIED, so the E_PENDING below proves that the
    // consumer is checked first.
    page->getTicketHr = E_ACCESSDENIED;
    EXPECT_EQ(E_PENDING, filter->ProcessFixedPage(page));
    EXPECT_EQ(E_POINTER, filter->ProcessFixedDocumentSequence(nullptr));
}

TEST_F(LayoutFilterTest, PartsDoneWithoutPendingSheetSendsNothing) {
    AddJob(Ticket(""), {1});
    ASSERT_EQ(S_OK, Run());
    size_t sent = consumer->sent.size();
    // Run has already ended the job, so this further call finds no open sheet; it must succeed and
    // send nothing.
    EXPECT_EQ(S_OK, filter->OnPartsDone());
    EXPECT_EQ(sent, consumer->sent.size());
}

TEST_F(LayoutFilterTest, RefusedSheetPartStopsTheJob) {
    AddJob(Ticket(NUp(2)), {2});
    // The consumer refuses to create the sheet. The test reads the failure from the shutdown
    // reasons and leaves Run's own result unchecked.
    consumer->getNewEmptyPartHr = E_ACCESSDENIED;
    Run();
    EXPECT_EQ((std::vector<std::string>{"S", "D1"}), Sent());
    // The pages collected for the refused sheet are dropped from the context, not kept for a later
    // one.
    EXPECT_TRUE(filter->GetContext().placements.empty());
    EXPECT_EQ((std::vector<HRESULT>{E_ACCESSDENIED}), control->ShutdownReasons());
}

TEST_F(LayoutFilterTest, PosterFollowsEachPageAndNeverJoinsNUp) {
    struct Case {
        const char* label;
        std::string job;
        // The number of entries is also the number of pages in the job.
        std::vector<std::string> pagePosters;  // option per page, "" for no page ticket
        std::vector<std::string> sent;
    };
    const Case cases[] = {
        {"poster off on a page without the feature", Ticket(""), {"Poster2x2", ""},
         {"S", "D1", "L[1]", "L[1]", "L[1]", "L[1]", "P2"}},
        {"each page its own poster", Ticket(""), {"Poster2x2", "Poster3x3"},
         {"S", "D1", "L[1]", "L[1]", "L[1]", "L[1]", "L[2]", "L[2]", "L[2]", "L[2]", "L[2]", "L[2]", "L[2]", "L[2]",
          "L[2]"}},
        {"two per sheet wins over a poster", Ticket(NUp(2)), {"Poster3x3", "Poster3x3"}, {"S", "D1", "L[1,2]"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SetUp();
        pages.clear();
        documents.clear();
        AddJob(c.job, {static_cast<int>(c.pagePosters.size())});
        // Set after AddJob, whose page ticket would be the same for each page. An empty entry
        // leaves the page without a ticket, and in the first row that page goes out as "P2": the
        // poster does not carry over.
        for (size_t i = 0; i < c.pagePosters.size(); ++i)
            if (!c.pagePosters[i].empty()) pages[i]->ticket = MakeTicketPart(Ticket(Poster(c.pagePosters[i])));
        ASSERT_EQ(S_OK, Run());
        EXPECT_EQ(c.sent, Sent());
    }
}

}  // namespace

namespace {

TEST_F(LayoutFilterTest, MalformedPageStopsTheJobAndClosesItsSheet) {
    AddJob(Ticket(NUp(2)), {2});
    // The first page is sound and already placed when this one breaks off in the middle, so the
    // sheet is open at the time of the failure.
    pages[1]->content = "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"816\"><Path>";
    Run();
    // Page 1 had been placed without error, yet its sheet is not sent.
    EXPECT_EQ((std::vector<std::string>{"S", "D1"}), Sent());
    EXPECT_EQ((std::vector<HRESULT>{XML_E_PARSE_FAILED}), control->ShutdownReasons());
    ASSERT_EQ(2u, consumer->newParts.size()) << "one sheet and its ticket";
    EXPECT_EQ(0u, consumer->newParts[0].name.find(u"/LO_NUpPage_"));
    // The abandoned sheet's stream must be closed exactly once: neither left open nor closed again
    // in the clean-up.
    EXPECT_EQ(1, consumer->newParts[0].stream->closeCount);
    EXPECT_FALSE(filter->GetContext().pendingSheet.IsOpen());
}

}  // namespace
