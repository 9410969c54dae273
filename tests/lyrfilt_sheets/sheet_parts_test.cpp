// Sheet parts: names, page header, sheet canvas, border path, closing tags and tickets.
#include <gtest/gtest.h>

#include <string>

#include "tests/lyrfilt_sheets/SheetTestSupport.h"
#include "tests/support/FakePipeline.h"
#include "xpsfilter/filters/lyrfilt/LayoutContext.h"
#include "xpsfilter/filters/lyrfilt/SheetParts.h"
#include "xpsfilter/filters/lyrfilt/SheetWriter.h"
#include "xpsfilter/framework/PTManager.h"

using namespace testsupport;
using namespace sheettest;

namespace {

// Builds sheets on a fake consumer and checks the part names, the markup and the tickets they end
// up with. Creating a sheet names the part from a counter, writes the page header and opens a
// canvas if the matrix is not the identity; completing it adds border lines and end tags and
// closes the stream. A second fixture adds a layout context to test which media goes into a ticket
// and which area sizes a sheet. The matrix and consumer belong to the fixture, and the counter is
// shared by successive sheets.
const std::string kLetterHeader =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><FixedPage Width=\"816.01\" Height=\"1056.01\" xml:lang=\"en-US\" "
    "xmlns=\"http://schemas.microsoft.com/xps/2005/06\">";
// The first two values are the page width and height in micrometres: 215900 / 25400 * 96 is 816,
// which the header shows as 816.01.
const INT kLetterArea[6] = {215900, 279400, 0, 0, 215900, 279400};

class SheetPartsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        consumer = MakeFake<FakeConsumer>();
        // A new matrix is the identity, so sheets have no canvas unless a test changes the
        // elements.
        GdipCreateMatrix(&matrix);
    }
    void TearDown() override {
        GdipDeleteMatrix(matrix);
        CoUninitialize();
    }
    // The bytes a sheet's stream received once closed.
    std::string Content(size_t index) { return consumer->newParts.at(index).stream->data; }

    ComPtr<FakeConsumer> consumer;
    GpMatrix* matrix = nullptr;
};

// The name takes the counter's current value and the counter then moves on, so starting at 41
// gives sheets 41 and 42 and leaves 43.
TEST_F(SheetPartsTest, SheetHeaderNamesAndClosingTag) {
    INT counter = 41;
    CPendingSheet first, second;
    ASSERT_EQ(S_OK, CreateSheetPart(consumer, kLetterArea, matrix, &first, &counter));
    ASSERT_EQ(S_OK, CreateSheetPart(consumer, kLetterArea, matrix, &second, &counter));
    EXPECT_EQ(43, counter);
    ASSERT_EQ(2u, consumer->newParts.size());
    EXPECT_EQ(u"/LO_NUpPage_41.xml", consumer->newParts[0].name);
    EXPECT_EQ(u"/LO_NUpPage_42.xml", consumer->newParts[1].name);
    EXPECT_TRUE(consumer->newParts[0].iid == IID_IFixedPage);
    EXPECT_EQ(0, first.canvasOpen);
    // Open until completed.
    EXPECT_EQ(0, consumer->newParts[0].stream->closeCount);
    EXPECT_EQ(kLetterHeader, Content(0));

    ASSERT_EQ(S_OK, CompleteSheet(consumer, &first));
    EXPECT_EQ(1, consumer->newParts[0].stream->closeCount);
    EXPECT_EQ(kLetterHeader + "</FixedPage>", Content(0));
    EXPECT_TRUE(first.page && first.stream) << "the record keeps its references";
    // Reads the finished part back as a fixed page, to see that the bytes written to the stream
    // became the page's content.
    EXPECT_EQ(kLetterHeader + "</FixedPage>",
              static_cast<FakeFixedPage*>(ComQuery<IFixedPage>(consumer->newParts[0].part).Get())->content);
}

// A quarter turn shifted right by one page width. This canvas uses two decimals for all six
// values, unlike the placement texts with six and three, so 816.005 appears as 816.01. The clip
// covers the whole sheet.
TEST_F(SheetPartsTest, SheetCanvasForAMatrixThatIsNotTheIdentity) {
    GdipSetMatrixElements(matrix, 0, 1, -1, 0, 816.005f, 0);
    INT counter = 1;
    CPendingSheet sheet;
    ASSERT_EQ(S_OK, CreateSheetPart(consumer, kLetterArea, matrix, &sheet, &counter));
    // Records that a canvas is open; the completed sheet then has the canvas end tag ahead of the
    // page's.
    EXPECT_EQ(1, sheet.canvasOpen);
    ASSERT_EQ(S_OK, CompleteSheet(consumer, &sheet));
    EXPECT_EQ(kLetterHeader +
                  "<Canvas RenderTransform=\"0.00,1.00,-1.00,0.00,816.01,0.00\" "
                  "Clip=\"M 0,0 L 816.01,0 L 816.01,1056.01 L 0, 1056.01 Z\"></Canvas></FixedPage>",
              Content(0));
}

// Style 0 writes nothing even though lines are recorded, 1 gives a solid path and 2 a dashed one.
// A horizontal line {10, 20, 30} is start x, y, end x; a vertical line {5, 6, 7} is x, start y,
// end y. Numbers are rounded to two decimals, so the dash 6.387482 is written as 6.39, once for
// the dash and once for the gap.
TEST_F(SheetPartsTest, BorderPaths) {
    struct Case {
        INT style;
        std::string path;
    };
    const Case cases[] = {
        {0, ""},
        {1, "<Path Stroke=\"#000000\" StrokeThickness=\"0.30\" Data=\"M 10.00,20.00 H 30.00 M 5.00,6.00 V 7.00 \" />"},
        {2,
         "<Path Stroke=\"#000000\" StrokeDashArray=\"6.39 6.39\" StrokeThickness=\"0.30\" "
         "Data=\"M 10.00,20.00 H 30.00 M 5.00,6.00 V 7.00 \" />"},
    };
    for (const Case& c : cases) {
        // A consumer for each case keeps the sheet under test at index 0.
        auto local = MakeFake<FakeConsumer>();
        INT counter = 0;
        CPendingSheet sheet;
        ASSERT_EQ(S_OK, CreateSheetPart(local, kLetterArea, matrix, &sheet, &counter));
        sheet.borders.style = c.style;
        sheet.borders.thickness = 0.302366f;
        sheet.borders.dash = 6.387482f;
        sheet.borders.horizontal.push_back({10, 20, 30});
        sheet.borders.vertical.push_back({5, 6, 7});
        ASSERT_EQ(S_OK, CompleteSheet(local, &sheet));
        EXPECT_EQ(kLetterHeader + c.path + "</FixedPage>", local->newParts[0].stream->data) << c.style;
    }
}

TEST_F(SheetPartsTest, CompletionFailuresStillCloseTheSheet) {
    CPendingSheet empty;
    // A record without a page or stream has nothing to finish and counts as success, but the
    // consumer is checked even then.
    EXPECT_EQ(S_OK, CompleteSheet(consumer, &empty));
    EXPECT_EQ(E_POINTER, CompleteSheet(nullptr, &empty));

    INT counter = 0;
    CPendingSheet sheet;
    ASSERT_EQ(S_OK, CreateSheetPart(consumer, kLetterArea, matrix, &sheet, &counter));
    // Set after creation, when the header is already written, so that the failure falls in
    // completion.
    consumer->newParts[0].stream->failWriteAt = 1;
    consumer->newParts[0].stream->failHr = STG_E_MEDIUMFULL;
    EXPECT_EQ(STG_E_MEDIUMFULL, CompleteSheet(consumer, &sheet));
    // The stream is closed once despite the failed write, and the write's code is still the one
    // returned.
    EXPECT_EQ(1, consumer->newParts[0].stream->closeCount);
}

TEST_F(SheetPartsTest, CreationFailures) {
    INT counter = 7;
    CPendingSheet sheet;
    EXPECT_EQ(E_PENDING, CreateSheetPart(nullptr, kLetterArea, matrix, &sheet, &counter));
    ComPtr<IFixedPage> blank;
    EXPECT_EQ(E_PENDING, CreateBlankPage(nullptr, kLetterArea, &blank, &counter));
    // A null consumer is refused before a name is formed, so no number is used up.
    EXPECT_EQ(7, counter);

    consumer->getNewEmptyPartHr = E_ACCESSDENIED;
    EXPECT_EQ(E_ACCESSDENIED, CreateSheetPart(consumer, kLetterArea, matrix, &sheet, &counter));
    // The record stays empty after a failed creation, so there is nothing for the caller to
    // complete.
    EXPECT_FALSE(sheet.page || sheet.stream);
    EXPECT_EQ(8, counter) << "the counter moves on once the name is formed";
    EXPECT_EQ(E_ACCESSDENIED, CreateBlankPage(consumer, kLetterArea, &blank, &counter));
    EXPECT_EQ(nullptr, blank.Get());
}

// A blank page is finished in one call: header, end tag and closed stream. Only the first two
// values of the area are filled in here, and they are enough for the size. The counter goes into
// the name with its sign.
TEST_F(SheetPartsTest, BlankPage) {
    INT counter = -5;
    ComPtr<IFixedPage> blank;
    const INT a4[6] = {210000, 297000, 0, 0, 0, 0};
    ASSERT_EQ(S_OK, CreateBlankPage(consumer, a4, &blank, &counter));
    ASSERT_TRUE(blank);
    EXPECT_EQ(u"/LO_Empty_-5.xml", consumer->newParts[0].name);
    EXPECT_EQ(1, consumer->newParts[0].stream->closeCount);
    // 210000 / 25400 * 96 is about 793.701 and 297000 gives about 1122.520; the header shows
    // 793.71 and 1122.53.
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"utf-8\"?><FixedPage Width=\"793.71\" Height=\"1122.53\" "
              "xml:lang=\"en-US\" xmlns=\"http://schemas.microsoft.com/xps/2005/06\"></FixedPage>",
              Content(0));
}

class SheetTicketTest : public SheetPartsTest {
protected:
    void SetUp() override {
        SheetPartsTest::SetUp();
        context = std::make_unique<CLayoutContext>(&manager, GetPrivateNamespaceUri());
    }
    void TearDown() override {
        // Dropped before the base class uninitialises COM, so that interfaces held by the context
        // are released while COM is still running.
        context.reset();
        SheetPartsTest::TearDown();
    }
    // Declared before the context, which keeps its address, so it is also destroyed after it.
    PTManager manager;
    std::unique_ptr<CLayoutContext> context;
};

// Selector 0 changes nothing, 1 puts the sheet's media and orientation into the ticket, and 8 uses
// the previous sheet's media. The ticket document is edited in place, so the effects of successive
// calls are seen in the same object.
TEST_F(SheetTicketTest, SelectorsPickSheetOrPreviousSheetMedia) {
    CMediaSize a4, legal;
    a4.Init(u"ISOA4", 210000, 297000, FALSE);
    a4.orientation = OrientationLandscape;
    legal.Init(u"NorthAmericaLegal", 215900, 355600, FALSE);
    context->SetSheetMedia(a4);
    context->SetPreviousSheetMedia(legal);

    const std::string original = Ticket(Media("NorthAmericaLetter", 215900, 279400));
    auto ticket = LoadXml(original);
    ASSERT_TRUE(ticket);
    auto page = MakeFake<FakeFixedPage>(u"/LO_NUpPage_1.xml");

    EXPECT_EQ(S_OK, AttachSheetTicket(consumer, GetPrivateNamespaceUri(), page, ticket, context.get(), 0));
    // A null ticket is accepted and does nothing, even with a selector that would otherwise write
    // media.
    EXPECT_EQ(S_OK, AttachSheetTicket(consumer, GetPrivateNamespaceUri(), page, nullptr, context.get(), 1));
    EXPECT_TRUE(page->ticketsSet.empty());
    EXPECT_TRUE(consumer->newParts.empty());
    EXPECT_EQ(XmlOf(LoadXml(original)), XmlOf(ticket)) << "selector 0 leaves the ticket alone";

    ASSERT_EQ(S_OK, AttachSheetTicket(consumer, GetPrivateNamespaceUri(), page, ticket, context.get(), 1));
    std::string written = XmlOf(ticket);
    EXPECT_NE(std::string::npos, written.find("psk:ISOA4")) << written;
    EXPECT_NE(std::string::npos, written.find("psk:Landscape")) << written;
    ASSERT_EQ(1u, page->ticketsSet.size());
    ASSERT_EQ(1u, consumer->newParts.size());
    // Position 0 means the part name starts with this prefix.
    EXPECT_EQ(0u, consumer->newParts[0].name.find(u"/PT_LO_"));
    EXPECT_NE(std::string::npos, consumer->newParts[0].stream->data.find("psk:ISOA4"));

    // Previous sheet; without a page only the ticket document changes.
    ASSERT_EQ(S_OK, AttachSheetTicket(consumer, GetPrivateNamespaceUri(), nullptr, ticket, context.get(), 8));
    written = XmlOf(ticket);
    EXPECT_NE(std::string::npos, written.find("psk:NorthAmericaLegal")) << written;
    // Still the one ticket part from the call with selector 1.
    EXPECT_EQ(1u, consumer->newParts.size());
}

// The two areas differ on purpose, so the header tells which was used: the landscape A4 page area
// gives 1122.53 by 793.71, the Letter sheet area 816.01 by 1056.01.
TEST_F(SheetTicketTest, SheetWriterSizesPosterTilesFromThePageAndOtherSheetsFromTheSheetArea) {
    const INT landscapeA4[6] = {297000, 210000, 0, 0, 297000, 210000};
    const struct {
        bool posterTile;
        const char* header;
    } cases[] = {
        {true, "<FixedPage Width=\"1122.53\" Height=\"793.71\""},
        {false, "<FixedPage Width=\"816.01\" Height=\"1056.01\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.posterTile ? "poster tile" : "sheet");
        // The context is shared by both rounds, so its page, areas and placements are set again
        // each time, while a new consumer keeps the part count at 1.
        consumer = MakeFake<FakeConsumer>();
        context->pagePart = MakeFake<FakeFixedPage>(
            u"/p.fpage", "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"1122\" Height=\"793\"/>");
        context->CopyArea(context->pageArea, landscapeA4);
        context->SetSheetArea(kLetterArea);
        context->SetPlacements({CPlacement(false, c.posterTile, false, false, true, true)});
        CSheetWriter writer(consumer, GetPrivateNamespaceUri());
        ASSERT_EQ(S_OK, writer.Run(context.get()));
        ASSERT_EQ(1u, consumer->newParts.size());
        // Searches for the start of the root tag only, since the rest of the sheet depends on the
        // placed page.
        EXPECT_NE(std::string::npos, Content(0).find(c.header)) << Content(0);
    }
}

}  // namespace
