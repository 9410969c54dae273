// The layout context's scopes and records, and the media-change tracker.
#include <gtest/gtest.h>

#include "tests/lyrfilt_layout/LayoutTestSupport.h"
#include "tests/support/FakePipeline.h"
#include "xpsfilter/filters/lyrfilt/LayoutContext.h"
#include "xpsfilter/filters/lyrfilt/MediaChangeTracker.h"
#include "xpsfilter/filters/lyrfilt/ScopeProcessors.h"

using namespace layouttest;
using namespace testsupport;

namespace {

// One tracker lives through a whole test, so successive PageWith calls act as consecutive pages
// and each answer depends on the sizes the earlier calls left behind.
class MediaChangeTrackerTest : public LayoutTest {
protected:
    // Update with a page ticket holding only the given body; answers whether it saw a change.
    bool PageWith(const std::string& body, HRESULT expected = S_OK) {
        ComPtr<IXMLDOMDocument2> dom = LoadXml(Ticket(body));
        EXPECT_TRUE(dom);
        EXPECT_EQ(expected, tracker.Update(dom, kPTPageScope));
        return tracker.mediaChanged != 0;
    }
    CMediaChangeTracker tracker{kPrivateUri};
};

TEST_F(MediaChangeTrackerTest, ComparesWidthAndHeightOnly) {
    // The first page never counts, whatever its size.
    EXPECT_FALSE(PageWith(MediaFeature("ISOA4", kA4Width, kA4Height)));
    // The first page reports no change but still sets this, so the next page is the first one to
    // be compared.
    EXPECT_EQ(1, tracker.initialised);
    EXPECT_FALSE(PageWith(MediaFeature("ISOA4", kA4Width, kA4Height)));
    // Another name and orientation, same dimensions.
    EXPECT_FALSE(PageWith(MediaFeature("OtherA4", kA4Width, kA4Height) + OrientationFeature("Landscape")));
    // A4 is 210000 by 297000 microns and Letter 215900 by 279400, so both dimensions differ here.
    EXPECT_TRUE(PageWith(MediaFeature("NorthAmericaLetter", kLetterWidth, kLetterHeight)));
    EXPECT_FALSE(PageWith(MediaFeature("NorthAmericaLetter", kLetterWidth, kLetterHeight)));
    // Width alone differs.
    EXPECT_TRUE(PageWith(MediaFeature("CustomMediaSize", kLetterWidth + 1, kLetterHeight)));
    // No media size: compared as the default Letter.
    EXPECT_TRUE(PageWith(""));
    // The page before was 215901 wide, one micron more than the default Letter's 215900, which is
    // why a ticket without a media size counted as a change.
    EXPECT_EQ(kLetterWidth, tracker.lastMedia.width);
}

TEST_F(MediaChangeTrackerTest, OtherScopesAndFailedReads) {
    EXPECT_FALSE(PageWith(MediaFeature("ISOA4", kA4Width, kA4Height)));
    EXPECT_TRUE(PageWith(MediaFeature("NorthAmericaLetter", kLetterWidth, kLetterHeight)));
    // Any scope but the page's clears the flag and reads nothing.
    EXPECT_EQ(S_OK, tracker.Update(nullptr, kPTDocumentScope));
    // The Letter page above left the flag at 1, so 0 here shows that the document scope cleared
    // it.
    EXPECT_EQ(0, tracker.mediaChanged);
    // A ticket that cannot be read: failure returned, last media kept.
    EXPECT_EQ(E_PENDING, tracker.Update(nullptr, kPTPageScope));
    EXPECT_EQ(0, tracker.mediaChanged);
    EXPECT_EQ(kLetterWidth, tracker.lastMedia.width);
    // The stored size is still Letter, so the same size after the failed read is no change.
    EXPECT_FALSE(PageWith(MediaFeature("NorthAmericaLetter", kLetterWidth, kLetterHeight)));
}

// A failed read uses up the exemption of the first page: whatever page follows is already
// compared.
TEST_F(MediaChangeTrackerTest, FailedFirstReadStillInitialises) {
    EXPECT_EQ(E_PENDING, tracker.Update(nullptr, kPTPageScope));
    EXPECT_EQ(1, tracker.initialised);
    // Compared with the default Letter it kept.
    EXPECT_FALSE(PageWith(MediaFeature("NorthAmericaLetter", kLetterWidth, kLetterHeight)));
    EXPECT_TRUE(PageWith(MediaFeature("ISOA4", kA4Width, kA4Height)));
}

TEST_F(MediaChangeTrackerTest, CorpusCustomMediaSize) {
    std::string xml;
    if (!ReadFile(CorpusPath("tickets/aspose_page_printticket_custom_media_size.xml"), &xml))
        GTEST_SKIP() << "corpus absent";
    ComPtr<IXMLDOMDocument2> dom = LoadXml(xml);
    ASSERT_TRUE(dom);
    // A Letter page goes first because a first page is never reported as a change, and the corpus
    // ticket has to be seen as one.
    EXPECT_FALSE(PageWith(MediaFeature("NorthAmericaLetter", kLetterWidth, kLetterHeight)));
    EXPECT_EQ(S_OK, tracker.Update(dom, kPTPageScope));
    EXPECT_EQ(1, tracker.mediaChanged);
    EXPECT_NE(kLetterWidth, tracker.lastMedia.width);
    // Together with the check above this tells a width read from the ticket from the default
    // Letter and from a zero.
    EXPECT_GT(tracker.lastMedia.width, 0);
}

// The context is shared by the helpers and the test body. Tests either go through SetJob,
// SetDocument and SetPage, or place a ticket in currentTicket themselves when the merging of
// scopes would get in the way.
class LayoutContextTest : public LayoutTest {
protected:
    template <class Part>
    ComPtr<Part> WithTicket(const std::string& body) {
        auto part = MakeFake<Part>();
        // An empty body leaves the part without any ticket, which is not the same as a ticket that
        // holds no features.
        if (!body.empty()) part->ticket = MakeTicketPart(Ticket(body)).Get();
        return part;
    }
    // The job and document scopes a page ticket merges onto.
    void StartJob() {
        // A failed ASSERT leaves only this helper, not the calling test, which then goes on with a
        // half-started job.
        ASSERT_EQ(S_OK, context.SetJob(WithTicket<FakeFixedDocumentSequence>("")));
        ASSERT_EQ(S_OK, context.SetDocument(WithTicket<FakeFixedDocument>("")));
    }
    // The manager is a base class member, so its address is valid here although SetUp initialises
    // it only later, before the test body runs.
    CLayoutContext context{&manager, kPrivateUri};
};

TEST_F(LayoutContextTest, Construction) {
    EXPECT_EQ(270, context.angle);
    EXPECT_FALSE(context.HasTicket());
    EXPECT_EQ(kLetterWidth, context.pageMedia.width);
    EXPECT_EQ(OrientationPortrait, context.sheetMedia.orientation);
    EXPECT_EQ(0, context.previousSheetArea[4]);
    // Mode 2 is also what the option None gives when a page ticket is read, so a new context
    // starts as if no mirroring had been asked for.
    EXPECT_EQ(2, context.pageMirror.mirrorMode);
    EXPECT_EQ(0, context.sheetMirror.reverseImage);
    CLayoutModeList all, active;
    context.GetAllModes(&all);
    context.GetActiveModes(&active);
    // The full list holds both modes, N-up before poster, whether or not they are in force. The
    // active list stays empty until one of them is given settings.
    ASSERT_EQ(2u, all.size());
    EXPECT_EQ(static_cast<CLayoutMode*>(&context.nup), all[0]);
    EXPECT_EQ(static_cast<CLayoutMode*>(&context.poster), all[1]);
    EXPECT_TRUE(active.empty());
}

TEST_F(LayoutContextTest, ScopesNullPartsAndTickets) {
    EXPECT_EQ(E_POINTER, context.SetJob(nullptr));
    EXPECT_EQ(E_POINTER, context.SetDocument(nullptr));
    EXPECT_EQ(E_POINTER, context.SetPage(nullptr));

    auto sequence = WithTicket<FakeFixedDocumentSequence>(NUpFeature("4"));
    ASSERT_EQ(S_OK, context.SetJob(sequence));
    EXPECT_TRUE(context.HasTicket());
    EXPECT_EQ(static_cast<IFixedDocumentSequence*>(sequence.Get()), context.jobPart.Get());
    context.EndSequence();
    EXPECT_FALSE(context.jobPart);
    EXPECT_FALSE(context.HasTicket());

    // Without N-up the document's ticket is current; with N-up active it is not.
    auto document = WithTicket<FakeFixedDocument>("");
    ASSERT_EQ(S_OK, context.SetDocument(document));
    EXPECT_TRUE(context.HasTicket());
    CNUpSettings four;
    four.scope = 0;
    four.pagesPerSheet = 4;
    context.nup.SetSettings(four);
    // The same document part is set a second time, now with four pages per sheet. The ticket that
    // was current must go, while the part itself is still recorded.
    ASSERT_EQ(S_OK, context.SetDocument(document));
    EXPECT_FALSE(context.HasTicket());
    EXPECT_TRUE(context.documentPart);

    auto page = WithTicket<FakeFixedPage>(MediaFeature("ISOA4", kA4Width, kA4Height));
    // Active N-up holds back the document's ticket but not the page's, which becomes current as
    // usual.
    ASSERT_EQ(S_OK, context.SetPage(page));
    EXPECT_TRUE(context.HasTicket());
    EXPECT_TRUE(context.pagePart);
}

TEST_F(LayoutContextTest, PageScopeReadsMediaAreaAndMirror) {
    StartJob();
    auto page = WithTicket<FakeFixedPage>(MediaFeature("ISOA4", kA4Width, kA4Height) +
                                          OrientationFeature("Landscape") +
                                          KeywordOption("PageMirrorImage", "MirrorImageWidth"));
    ASSERT_EQ(S_OK, context.SetPage(page));
    // SetPage makes the merged ticket current and ReadScopeSettings works from currentTicket,
    // which is why the second half of this test can replace that field directly.
    ASSERT_EQ(S_OK, context.ReadScopeSettings(kPTPageScope));
    // The media keeps the ticket's 210000 by 297000 unturned with the orientation beside it. Only
    // the area below has its dimensions exchanged.
    EXPECT_EQ(kA4Width, context.pageMedia.width);
    EXPECT_EQ(kA4Height, context.pageMedia.height);
    EXPECT_EQ(OrientationLandscape, context.pageMedia.orientation);
    // The printer gives the area in the page's own orientation.
    const INT expected[6] = {kA4Height, kA4Width, kMargin, kMargin, kA4Height - 2 * kMargin,
                             kA4Width - 2 * kMargin};
    // For landscape A4 the six values are 297000, 210000, 4233, 4233, 288534 and 201534: the
    // sheet, the origin, then the extent less a margin on both sides.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(expected[i], context.pageArea[i]) << i;
    EXPECT_EQ(0, context.pageMirror.mirrorMode);
    EXPECT_FALSE(context.IsMediaChanged());  // the first page

    // A ticket without media size leaves the page media as it was, while the tracker compares
    // a default Letter with the A4 before.
    context.repeatCount = 5;
    // Assigning the ticket directly bypasses the merge with the job and document scopes, so no
    // media size can come in from there.
    context.currentTicket = LoadXml(Ticket(KeywordOption("PageMirrorImage", "None")));
    ASSERT_EQ(S_OK, context.ReadScopeSettings(kPTPageScope));
    EXPECT_EQ(kA4Width, context.pageMedia.width);
    EXPECT_TRUE(context.IsMediaChanged());
    // The count of 5 set above is gone after a page read that reported a media change.
    EXPECT_EQ(0, context.repeatCount);
    EXPECT_EQ(2, context.pageMirror.mirrorMode);
}

// Everything is first moved away from its resting value, so that after the second SetJob each
// check tells a field that was reset from one that was kept.
TEST_F(LayoutContextTest, JobResetKeepsPendingSheetAndTracker) {
    StartJob();
    auto first = WithTicket<FakeFixedPage>(MediaFeature("ISOA4", kA4Width, kA4Height));
    ASSERT_EQ(S_OK, context.SetPage(first));
    ASSERT_EQ(S_OK, context.ReadScopeSettings(kPTPageScope));

    CNUpSettings four;
    four.scope = 0;
    four.pagesPerSheet = 4;
    context.nup.SetSettings(four);
    context.nup.pageIndex = 3;
    context.poster.SetTiles(9);
    context.placements.emplace_back();
    context.repeatCount = 2;
    CPendingSheet sheet;
    sheet.page = MakeFake<FakeFixedPage>(u"/sheet.xml").Get();
    context.SetPendingSheet(sheet);
    context.SetNUpChanged();

    ASSERT_EQ(S_OK, context.SetJob(WithTicket<FakeFixedDocumentSequence>("")));
    EXPECT_TRUE(context.placements.empty());
    EXPECT_FALSE(context.nup.IsActive());
    EXPECT_EQ(0, context.nup.pageIndex);
    EXPECT_FALSE(context.poster.IsActive());
    EXPECT_EQ(0, context.repeatCount);
    EXPECT_TRUE(context.pendingSheet.page);
    // The flag outlives the new job, and taking it also clears it, so the second call answers
    // false.
    EXPECT_TRUE(context.TakeNUpChanged());
    EXPECT_FALSE(context.TakeNUpChanged());
    EXPECT_EQ(kA4Width, context.pageMedia.width);

    // The tracker is not reset by the job: the next Letter page is a change.
    ASSERT_EQ(S_OK, context.SetDocument(WithTicket<FakeFixedDocument>("")));
    // The last page the tracker saw was A4 in the previous job. Had the job reset the tracker,
    // this Letter page would be a first page and report nothing.
    auto letter = WithTicket<FakeFixedPage>(MediaFeature("NorthAmericaLetter", kLetterWidth, kLetterHeight));
    ASSERT_EQ(S_OK, context.SetPage(letter));
    ASSERT_EQ(S_OK, context.ReadScopeSettings(kPTPageScope));
    EXPECT_TRUE(context.IsMediaChanged());

    context.ClearPendingSheet();
    EXPECT_FALSE(context.pendingSheet.page);
}

TEST_F(LayoutContextTest, EndPageSavesTheTicketOfASheetOpener) {
    StartJob();
    // The index is taken as already moved past the page that ends. At four per sheet, 1 means that
    // the sheet's first page was just placed and 0 that the fourth wrapped round, so only 1 saves
    // the ticket. With 0 or 1 pages per sheet the page opens a sheet of its own and is saved at
    // index 0.
    const struct {
        int pagesPerSheet;
        int pageIndex;
        bool saved;
    } cases[] = {{0, 0, true}, {1, 0, true}, {4, 1, true}, {4, 2, false}, {4, 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pagesPerSheet << "/" << c.pageIndex);
        // Cleared for each case so that a ticket saved by an earlier one cannot pass for this
        // one's.
        context.savedPageTicket = nullptr;
        ASSERT_EQ(S_OK, context.SetPage(WithTicket<FakeFixedPage>("")));
        // A bare pointer, used only to compare identity and not dereferenced, because EndPage lets
        // go of the current ticket.
        IXMLDOMDocument2* current = context.currentTicket;
        // The fields are written directly because SetSettings may restart the sheet and put
        // pageIndex back to 0.
        context.nup.settings.pagesPerSheet = c.pagesPerSheet;
        context.nup.pageIndex = c.pageIndex;
        context.EndPage();
        EXPECT_FALSE(context.pagePart);
        EXPECT_FALSE(context.HasTicket());
        EXPECT_EQ(c.saved ? current : nullptr, context.savedPageTicket.Get());
    }
    context.ResetAfterFlush();
    EXPECT_FALSE(context.savedPageTicket);
}

TEST_F(LayoutContextTest, RepeatCountAndPreviousSheetReset) {
    // With a count of 2 the first decrement leaves one and answers false, and the second reaches
    // zero and answers true.
    context.SetRepeatCount(2);
    EXPECT_FALSE(context.DecrementRepeatCount());
    EXPECT_TRUE(context.DecrementRepeatCount());

    CMediaSize a4;
    a4.Init(u"ISOA4", kA4Width, kA4Height, FALSE);
    const INT area[6] = {1, 2, 3, 4, 5, 6};
    CMirrorSettings mirror;
    // Differs from the default mode 2, so the reset further down has something to undo.
    mirror.mirrorMode = 0;
    context.SetPreviousSheetMedia(a4);
    context.SetPreviousSheetArea(area);
    context.SetPreviousSheetMirror(mirror);
    INT out[6];
    context.GetPreviousSheetArea(out);
    EXPECT_EQ(6, out[5]);
    // After the flush the three records of the previous sheet are back at their initial values:
    // Letter media, a zero area and mirror mode 2.
    context.ResetAfterFlush();
    CMediaSize media;
    context.GetPreviousSheetMedia(&media);
    EXPECT_EQ(kLetterWidth, media.width);
    context.GetPreviousSheetArea(out);
    EXPECT_EQ(0, out[5]);
    CMirrorSettings back;
    context.GetPreviousSheetMirror(&back);
    EXPECT_EQ(2, back.mirrorMode);
}

}  // namespace

namespace {

// Without capabilities the page's area is its whole media, in the page's orientation.
TEST_F(LayoutContextTest, AreaWithoutCapabilitiesIsTheWholeMedia) {
    // This context has no manager, so reading the page scope must work from the ticket alone.
    CLayoutContext alone(nullptr, kPrivateUri);
    alone.currentTicket = LoadXml(Ticket(MediaFeature("ISOA4", kA4Width, kA4Height) +
                                         OrientationFeature("Landscape")));
    ASSERT_EQ(S_OK, alone.ReadScopeSettings(kPTPageScope));
    // Without capabilities there are no margins: the origin is 0, 0 and the extent equals the
    // turned sheet, 297000 by 210000.
    const INT expected[6] = {kA4Height, kA4Width, 0, 0, kA4Height, kA4Width};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(expected[i], alone.pageArea[i]) << i;
    EXPECT_EQ(E_POINTER, alone.SetJob(nullptr));
    // StartJob gets S_OK for a sequence without a ticket, so E_PENDING here comes from the null
    // manager. The null part in the line above is reported ahead of that.
    EXPECT_EQ(E_PENDING, alone.SetJob(MakeFake<FakeFixedDocumentSequence>()));
}

}  // namespace

namespace {

TEST_F(LayoutContextTest, PageTicketProcessorSetsThePosterTiles) {
    const struct {
        const char* label;
        INT pagesPerSheet;  // of the N-up arrangement in force
        std::string body;
        INT tiles;
    } cases[] = {
        {"poster option", 0, PrivateOption("PageKsPoster", "Poster2x2"), Poster2x2},
        {"unknown option keeps the previous count", 0, PrivateOption("PageKsPoster", "Poster6x6"), Poster3x3},
        {"absent feature", 0, KeywordOption("PageMirrorImage", "None"), PosterNormal},
        {"two-sided one-page sheets keep the poster", 1, PrivateOption("PageKsPoster", "Poster2x2"), Poster2x2},
        {"N-up turns the poster off", 2, PrivateOption("PageKsPoster", "Poster2x2"), PosterNormal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new job resets both the N-up arrangement and the poster, so it has to come before the
        // settings of the case are applied.
        StartJob();
        CNUpSettings nup;
        nup.scope = c.pagesPerSheet > 1 ? 0 : -1;
        nup.pagesPerSheet = c.pagesPerSheet;
        context.nup.SetSettings(nup);
        // Starting from Poster3x3 separates the outcomes: a kept count stays Poster3x3, a
        // recognised option gives Poster2x2, and a poster that is absent or turned off gives
        // PosterNormal.
        context.poster.SetTiles(Poster3x3);
        context.currentTicket = LoadXml(Ticket(c.body));
        CTicketProcessor processor(nullptr, kPrivateUri, kPTPageScope);
        ASSERT_EQ(S_OK, processor.Run(&context));
        INT tiles = -1;
        context.poster.GetTiles(&tiles);
        EXPECT_EQ(c.tiles, tiles);
    }
}

}  // namespace
