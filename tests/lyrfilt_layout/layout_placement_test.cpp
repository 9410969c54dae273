// The placement builder and the transform computer over the layout context: the entries a page
// turns into, their matrices and clips, on real page tickets and the built-in printer.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/lyrfilt_layout/LayoutTestSupport.h"
#include "tests/support/FakePipeline.h"
#include "xpsfilter/filters/lyrfilt/LayoutContext.h"
#include "xpsfilter/filters/lyrfilt/PlacementBuilder.h"

using namespace layouttest;
using namespace testsupport;

namespace {

// Microns per layout unit: an inch is 25400 microns and 96 units, so Letter's 215900 microns come
// to about 816 units.
constexpr float kPx = 264.58f;

std::string Letter(const char* orientation = "Portrait") {
    return MediaFeature("NorthAmericaLetter", kLetterWidth, kLetterHeight) +
           OrientationFeature(orientation);
}
std::string A4(const char* orientation = "Portrait") {
    return MediaFeature("ISOA4", kA4Width, kA4Height) + OrientationFeature(orientation);
}

// Entry flags as text: b blank, t tile, c complete pending, s start, e end.
std::string Flags(const CPlacement& p) {
    std::string text;
    if (p.blankPage) text += 'b';
    if (p.posterTile) text += 't';
    if (p.completePending) text += 'c';
    if (p.startSheet) text += 's';
    if (p.endSheet) text += 'e';
    return text;
}

std::vector<std::string> FlagsOf(const CPlacementList& list) {
    std::vector<std::string> out;
    for (const CPlacement& p : list) out.push_back(Flags(p));
    return out;
}

// The result starts as FALSE, so a call that fails without writing it counts as not identity and
// the expectation fails.
bool IsIdentity(const GpMatrix* matrix) {
    BOOL identity = FALSE;
    GdipIsMatrixIdentity(matrix, &identity);
    return identity != 0;
}

class PlacementTest : public LayoutTest {
protected:
    // Changes the settings in the shared context only; the sheet in progress is not reset here, so
    // a test that switches counts calls ResetForJob first.
    void NUp(INT pages) {
        CNUpSettings settings;
        settings.scope = 0;
        settings.pagesPerSheet = pages;
        context.nup.SetSettings(settings);
    }
    // One source page through the page-scope reads, the builder and the transform computer;
    // the placements are kept in `placements`, then the page is ended as the sheet writer does.
    HRESULT Page(const std::string& body, INT posterTiles = 0) {
        context.currentTicket = LoadXml(Ticket(body));
        EXPECT_TRUE(context.currentTicket);
        HRESULT hr = context.ReadScopeSettings(kPTPageScope);
        if (FAILED(hr)) return hr;
        // Set after the ticket has been read, so the count given by the test replaces whatever
        // that read left in the poster settings.
        context.poster.SetTiles(posterTiles);
        CPlacementBuilder builder;
        hr = builder.Run(&context);
        if (FAILED(hr)) return hr;
        CTransformComputer computer;
        hr = computer.Run(&context);
        // Copied before the context's list is cleared. Each copied entry owns its matrix, so the
        // tests can look at it after the page has ended.
        placements = context.GetPlacements();
        context.ClearPlacements();
        context.EndPage();
        return hr;
    }

    // Built before SetUp runs, with the address of the base fixture's manager, which is
    // constructed earlier and destroyed later than this member.
    CLayoutContext context{&manager, kPrivateUri};
    CPlacementList placements;
};

TEST_F(PlacementTest, NoActiveModeGivesOneUnchangedPage) {
    ASSERT_EQ(S_OK, Page(Letter()));
    ASSERT_EQ(1u, placements.size());
    // With neither N-up nor poster active, the entry carries only the end flag; the start flag
    // appears once a mode arranges the sheet.
    EXPECT_EQ("e", Flags(placements[0]));
    EXPECT_TRUE(IsIdentity(placements[0].matrix));
    // The clip is the imageable area in units: 4233 / 264.58 gives about 16 for left and top, and
    // the far edges fall at about 800 and 1040.
    EXPECT_NEAR(kMargin / kPx, placements[0].clipLeft, 1e-4);
    EXPECT_NEAR(kMargin / kPx, placements[0].clipTop, 1e-4);
    EXPECT_NEAR((kLetterWidth - kMargin) / kPx, placements[0].clipRight, 1e-3);
    EXPECT_NEAR((kLetterHeight - kMargin) / kPx, placements[0].clipBottom, 1e-3);
}

TEST_F(PlacementTest, FourUpSixPages) {
    NUp(4);
    // Four cells per sheet: pages 1 and 5 open a sheet and page 4 closes one. Page 6 has no end
    // flag because its sheet still has two free cells, which is why the page index stays at 2.
    const char* expected[6] = {"s", "", "", "e", "s", ""};
    std::vector<std::vector<float>> matrices;
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(S_OK, Page(Letter()));
        ASSERT_EQ(1u, placements.size());
        EXPECT_EQ(expected[i], Flags(placements[0]));
        Elements e = ElementsOf(placements[0].matrix);
        matrices.emplace_back(e.m, e.m + 6);
    }
    EXPECT_EQ(2, context.nup.pageIndex);
    // The sixth page sits in the second page's cell, the fifth in the first's.
    for (int k = 0; k < 6; ++k) {
        EXPECT_NEAR(matrices[1][k], matrices[5][k], 1e-4);
        EXPECT_NEAR(matrices[0][k], matrices[4][k], 1e-4);
    }
    EXPECT_GT(matrices[1][4], matrices[0][4]);  // to the right
}

TEST_F(PlacementTest, MediaChangeInTheMiddleOfASheet) {
    NUp(4);
    ASSERT_EQ(S_OK, Page(Letter()));
    ASSERT_EQ(S_OK, Page(Letter()));
    INT letterSheet[6];
    // Taken while the Letter sheet is still current, to compare with what the context reports as
    // the previous area once A4 has replaced it.
    context.GetSheetArea(letterSheet);
    ASSERT_EQ(S_OK, Page(A4()));
    // One page gives two entries: the first only completes the half-filled Letter sheet, the
    // second places the A4 page as the first of a new sheet. Their order matters, since the old
    // sheet must end before the new one starts.
    EXPECT_EQ((std::vector<std::string>{"ce", "s"}), FlagsOf(placements));
    // The completion entry is left alone by the computer.
    EXPECT_TRUE(IsIdentity(placements[0].matrix));
    EXPECT_EQ(0.0f, placements[0].clipRight);
    EXPECT_EQ(1, context.nup.pageIndex);
    INT sheet[6], previous[6];
    context.GetSheetArea(sheet);
    context.GetPreviousSheetArea(previous);
    EXPECT_EQ(kA4Width, sheet[0]);
    EXPECT_EQ(kA4Height, sheet[1]);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(letterSheet[i], previous[i]) << i;
    CMediaSize media;
    context.GetSheetMedia(&media);
    EXPECT_EQ(kA4Width, media.width);
    // A media change on the first page of a sheet needs no completion.
    ASSERT_EQ(S_OK, Page(A4()));
    ASSERT_EQ(S_OK, Page(A4()));
    ASSERT_EQ(S_OK, Page(A4()));
    // The A4 sheet held one page and three more filled it, so the index is back at 0 and Letter
    // finds no open sheet to complete.
    ASSERT_EQ(S_OK, Page(Letter()));
    EXPECT_EQ((std::vector<std::string>{"s"}), FlagsOf(placements));
}

// Offsets are in units and belong to the first and last cell. For Letter four-up, the first page's
// left margin lands on the sheet's: 8.159 + 0.490001 x 16 = 16. The last page's right imageable
// edge lands on the sheet's too: 408.005 + 0.490001 x 800 = 800.
struct TransformCase {
    INT width, height, orientation;
    INT pages;
    float scale;
    float firstDx, firstDy, lastDx, lastDy;
};

// Scales and offsets of the first and the last cell for page and sheet size pairs.
TEST_F(PlacementTest, TransformsForPageAndSheetSizes) {
    const TransformCase cases[] = {
        {kLetterWidth, kLetterHeight, OrientationPortrait, 2, 0.643014f, 5.711f, 68.489f, 525.596f, 68.489f},
        {kLetterWidth, kLetterHeight, OrientationPortrait, 4, 0.490001f, 8.159f, 9.341f, 408.005f, 529.225f},
        {kA4Width, kA4Height, OrientationPortrait, 9, 0.324253f, 10.811f, 12.276f, 525.537f, 746.274f},
        {kLetterWidth, kLetterHeight, OrientationLandscape, 4, 0.490001f, 9.341f, 8.159f, 529.225f, 408.005f},
        {kA4Width, kA4Height, OrientationLandscape, 16, 0.242364f, 13.350f, 12.121f, 837.122f, 589.222f},
    };
    // Indexed by the orientation constants, so the order of the names must follow their values.
    const char* names[4] = {"Landscape", "Portrait", "ReverseLandscape", "ReversePortrait"};
    for (const TransformCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " " << names[c.orientation]
                                        << " " << c.pages << "-up");
        // Clears the grid and page index of the previous case, so that each case lays out its
        // first page on a new sheet. The page count is set afterwards.
        ASSERT_EQ(S_OK, context.ResetForJob());
        NUp(c.pages);
        const std::string body =
            MediaFeature(c.width == kA4Width ? "ISOA4" : "NorthAmericaLetter", c.width, c.height) +
            OrientationFeature(names[c.orientation]);
        for (INT k = 0; k < c.pages; ++k) {
            ASSERT_EQ(S_OK, Page(body));
            // The cells in between are not checked, but their pages must still run, because each
            // one moves the index on towards the last cell.
            if (k != 0 && k != c.pages - 1) continue;
            Elements e = ElementsOf(placements[0].matrix);
            EXPECT_NEAR(c.scale, e.m[0], 1e-5);
            EXPECT_NEAR(0, e.m[1], 1e-6);
            EXPECT_NEAR(0, e.m[2], 1e-6);
            EXPECT_NEAR(c.scale, e.m[3], 1e-5);
            EXPECT_NEAR(k == 0 ? c.firstDx : c.lastDx, e.m[4], 0.01) << "page " << k;
            EXPECT_NEAR(k == 0 ? c.firstDy : c.lastDy, e.m[5], 0.01) << "page " << k;
        }
        // Each case has at least two pages, so the last one closes the sheet without having opened
        // it.
        EXPECT_EQ("e", Flags(placements[0]));
    }
}

TEST_F(PlacementTest, PosterTwoByTwoWithoutNUp) {
    ASSERT_EQ(S_OK, Page(A4(), Poster2x2));
    // Every tile is a sheet of its own, both started and ended, and is followed by a blank entry.
    // Tiles therefore sit at even indexes and blanks at odd ones, which the loop below relies on.
    EXPECT_EQ((std::vector<std::string>{"tse", "bte", "tse", "bte", "tse", "bte", "tse", "bte"}),
              FlagsOf(placements));
    const float ox = kMargin / kPx, oy = kMargin / kPx;
    const float ew = (kA4Width - 2 * kMargin) / kPx, eh = (kA4Height - 2 * kMargin) / kPx;
    for (int t = 0; t < 4; ++t) {
        SCOPED_TRACE(t);
        const CPlacement& tile = placements[2 * t];
        const int column = t % 2, row = t / 2;
        EXPECT_NEAR(ox + column * ew / 2, tile.clipLeft, 1e-3);
        EXPECT_NEAR(oy + row * eh / 2, tile.clipTop, 1e-3);
        EXPECT_NEAR(ox + (column + 1) * ew / 2, tile.clipRight, 1e-3);
        EXPECT_NEAR(oy + (row + 1) * eh / 2, tile.clipBottom, 1e-3);
        Elements e = ElementsOf(tile.matrix);
        EXPECT_NEAR(2, e.m[0], 1e-6);
        EXPECT_NEAR(2, e.m[3], 1e-6);
        // The matrix doubles the page about the imageable origin, then shifts it back by whole
        // extents. For the second tile, dx = 16 - 32 - 761.71 = -777.71, so its clip's left edge
        // at 396.86 maps to 2 x 396.86 - 777.71 = 16.
        EXPECT_NEAR(ox - 2 * ox - column * ew, e.m[4], 1e-3);
        EXPECT_NEAR(oy - 2 * oy - row * eh, e.m[5], 1e-3);
        // Blank entries stay as built.
        EXPECT_TRUE(IsIdentity(placements[2 * t + 1].matrix));
    }
    EXPECT_EQ(0, context.poster.tileIndex);
}

TEST_F(PlacementTest, TwoSidedOneUpPages) {
    NUp(1);
    ASSERT_EQ(S_OK, Page(Letter()));
    ASSERT_EQ(1u, placements.size());
    // With one page per sheet the same entry opens and closes the sheet, and the index returns to
    // 0 after each page.
    EXPECT_EQ("se", Flags(placements[0]));
    EXPECT_TRUE(IsIdentity(placements[0].matrix));
    // A landscape page of the same media on that portrait sheet is turned and centred.
    ASSERT_EQ(S_OK, Page(Letter("Landscape")));
    EXPECT_EQ("se", Flags(placements[0]));
    Elements e = ElementsOf(placements[0].matrix);
    // These elements send (x, y) to (y, 1056 - x). The landscape page's top-left corner goes to
    // (0, 1056) and its bottom-right (1056, 816) to (816, 0), which fills the portrait sheet
    // exactly.
    const float expected[6] = {0, -1, 1, 0, 0, kLetterHeight / kPx};
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(expected[i], e.m[i], 1e-3) << i;
    EXPECT_EQ(0, context.nup.pageIndex);
}

TEST_F(PlacementTest, TwoSidedWithAPosterPage) {
    NUp(1);
    ASSERT_EQ(S_OK, Page(Letter()));
    ASSERT_EQ(S_OK, Page(Letter(), Poster3x3));
    // Nine tiles, each with its blank entry.
    ASSERT_EQ(18u, placements.size());
    for (size_t i = 0; i < placements.size(); i += 2) {
        EXPECT_EQ("tse", Flags(placements[i]));
        EXPECT_EQ("bte", Flags(placements[i + 1]));
    }
    // The tiles carry the poster transform only.
    Elements e = ElementsOf(placements[0].matrix);
    EXPECT_NEAR(3, e.m[0], 1e-6);
    // Tile 0 has no column shift, so dx is 16 - 3 x 16 = -32.
    EXPECT_NEAR(-2 * kMargin / kPx, e.m[4], 1e-3);
    // The arrangement restarted: the next page opens a fresh grid.
    EXPECT_EQ(1, context.nup.gridDirty);
    EXPECT_EQ(0, context.nup.pageIndex);
    ASSERT_EQ(S_OK, Page(A4()));
    // Placing the page clears the mark and takes the sheet area from the A4 ticket. No completion
    // entry comes first, as the poster left no sheet in progress.
    EXPECT_EQ(0, context.nup.gridDirty);
    EXPECT_EQ(kA4Width, context.nup.sheetArea[0]);
    EXPECT_EQ("se", Flags(placements[0]));
    EXPECT_TRUE(IsIdentity(placements[0].matrix));
}

TEST_F(PlacementTest, PendingSheetCopiesShareAndEmptyAssignmentReleases) {
    auto page = MakeFake<FakeFixedPage>(u"/sheet.xml");
    auto stream = MakeFake<FakeWriteStream>();
    CPendingSheet sheet;
    sheet.page = page.Get();
    sheet.stream = stream.Get();
    {
        CPendingSheet copy = sheet;
        EXPECT_EQ(static_cast<IFixedPage*>(page.Get()), copy.page.Get());
        EXPECT_EQ(static_cast<IPrintWriteStream*>(stream.Get()), copy.stream.Get());
        EXPECT_TRUE(sheet.IsOpen());
        // The local copy dies at the end of this block, so the context has to keep references of
        // its own.
        context.SetPendingSheet(copy);
    }
    sheet = CPendingSheet();
    EXPECT_FALSE(sheet.page);
    context.ClearPendingSheet();
    EXPECT_FALSE(context.pendingSheet.IsOpen());
    // Clearing the record releases the stream but does not close it. The test's own pointer keeps
    // the fake alive so that the count can still be read.
    EXPECT_EQ(0, stream->closeCount);
}

}  // namespace
