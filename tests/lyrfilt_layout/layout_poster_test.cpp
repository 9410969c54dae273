// Poster tiling: tile counts, order and the geometry of every tile.
#include <gtest/gtest.h>

#include "tests/lyrfilt_layout/LayoutTestSupport.h"
#include "xpsfilter/filters/lyrfilt/LayoutModes.h"
#include "xpsfilter/filters/lyrfilt/PosterTiling.h"

using namespace layouttest;

namespace {

// Microns per unit of 1/96 inch (25400 / 96), turning the areas below into the units of clips and
// matrices.
constexpr float kPx = 264.58f;

// Letter held portrait on the built-in printer.
const INT kLetterArea[6] = {kLetterWidth, kLetterHeight, kMargin, kMargin,
                            kLetterWidth - 2 * kMargin, kLetterHeight - 2 * kMargin};

TEST(PosterTest, EveryTileShowsItsPartOnTheWholeImageableArea) {
    const struct {
        INT tiles;
        int side;
    } cases[] = {{Poster2x2, 2}, {Poster3x3, 3}, {Poster4x4, 4}, {Poster5x5, 5}};
    // Origin and extent of the imageable area: about (16, 16) and 784 x 1024 units for Letter.
    const float ox = kLetterArea[2] / kPx, oy = kLetterArea[3] / kPx;
    const float ew = kLetterArea[4] / kPx, eh = kLetterArea[5] / kPx;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tiles);
        CPosterLayout poster;
        poster.SetTiles(c.tiles);
        poster.Fit(kLetterArea);
        EXPECT_TRUE(poster.IsActive());
        EXPECT_EQ(c.side, poster.columns);
        EXPECT_EQ(c.side, poster.rows);
        EXPECT_FLOAT_EQ(static_cast<float>(c.side), poster.scale);

        GpMatrix* matrix = nullptr;
        ASSERT_EQ(Ok, GdipCreateMatrix(&matrix));
        float covered = 0;
        for (INT t = 0; t < c.tiles; ++t) {
            SCOPED_TRACE(t);
            // Each tile starts from identity, so its result cannot depend on the matrix left by
            // the tile before.
            GdipSetMatrixElements(matrix, 1, 0, 0, 1, 0, 0);
            poster.GetTileMatrix(matrix);
            GpPointF topLeft{}, bottomRight{};
            poster.GetTileClip(&topLeft, &bottomRight);
            // Row by row from the top left.
            const int column = t % c.side, row = t / c.side;
            // In the 3x3 case tile 5 is column 2, row 1, so its clip starts two thirds across and
            // one third down the imageable area.
            EXPECT_NEAR(ox + column * ew / c.side, topLeft.X, 1e-3);
            EXPECT_NEAR(oy + row * eh / c.side, topLeft.Y, 1e-3);
            EXPECT_NEAR(ew / c.side, bottomRight.X - topLeft.X, 1e-3);
            EXPECT_NEAR(eh / c.side, bottomRight.Y - topLeft.Y, 1e-3);
            covered += (bottomRight.X - topLeft.X) * (bottomRight.Y - topLeft.Y);
            // The clip maps onto the page's imageable area.
            GpPointF a = Apply(matrix, topLeft), b = Apply(matrix, bottomRight);
            EXPECT_NEAR(ox, a.X, 2e-3);
            EXPECT_NEAR(oy, a.Y, 2e-3);
            EXPECT_NEAR(ox + ew, b.X, 2e-3);
            EXPECT_NEAR(oy + eh, b.Y, 2e-3);
            // This call moves to the next tile, so the matrix and clip must be read before it. It
            // returns false on the last tile.
            EXPECT_EQ(t + 1 < c.tiles, poster.NextTile());
        }
        // The tiles together show the imageable area once.
        EXPECT_NEAR(ew * eh, covered, ew * eh * 1e-5);
        EXPECT_EQ(0, poster.tileIndex);
        GdipDeleteMatrix(matrix);
    }
}

TEST(PosterTest, TopRightTileOfTwoByTwo) {
    // Margins and extents differ between the axes, so a mix-up of x and y would show. The microns
    // are rounded (190508 / 264.58 = 720.04), hence the tolerance of 0.1 below.
    const INT area[6] = {215900, 279400, 2646, 5292, 190508, 264580};  // origin (10, 20), extent (720, 1000)
    CPosterLayout poster;
    poster.SetTiles(Poster2x2);
    poster.Fit(area);
    // One step from tile 0 reaches column 1, row 0.
    poster.NextTile();
    GpPointF topLeft{}, bottomRight{};
    poster.GetTileClip(&topLeft, &bottomRight);
    EXPECT_NEAR(10 + 360, topLeft.X, 0.1);
    EXPECT_NEAR(20, topLeft.Y, 0.1);
    EXPECT_NEAR(10 + 720, bottomRight.X, 0.1);
    EXPECT_NEAR(20 + 500, bottomRight.Y, 0.1);
    GpMatrix* matrix = nullptr;
    ASSERT_EQ(Ok, GdipCreateMatrix(&matrix));
    poster.GetTileMatrix(matrix);
    Elements e = ElementsOf(matrix);
    // 2 (p - O) + O - (720, 0)
    EXPECT_NEAR(2, e.m[0], 1e-6);
    EXPECT_NEAR(2, e.m[3], 1e-6);
    // Check with the clip: its left edge at 370 maps to 2 x 370 - 730 = 10, the imageable origin.
    // The top row has no shift, so 2 x 20 - 20 = 20.
    EXPECT_NEAR(-10 - 720, e.m[4], 0.1);
    EXPECT_NEAR(-20, e.m[5], 0.1);
    GdipDeleteMatrix(matrix);
}

// No Fit is called here: the tile count, the grid and the tile order come from SetTiles alone.
TEST(PosterTest, NextTileWrapsAndZeroTilesKeepTheGrid) {
    CPosterLayout poster;
    poster.SetTiles(Poster3x3);
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(poster.NextTile()) << i;
    EXPECT_FALSE(poster.NextTile());
    EXPECT_EQ(0, poster.tileIndex);

    // A count of 0 turns the mode off but leaves the 3x3 grid and its nine tile positions in
    // place; Reset, further down, is what empties them.
    poster.SetTiles(0);
    EXPECT_FALSE(poster.IsActive());
    EXPECT_EQ(3, poster.columns);
    EXPECT_EQ(9u, poster.tileOrder.size());
    INT count = -1;
    poster.GetTiles(&count);
    EXPECT_EQ(0, count);

    poster.SetTiles(Poster5x5);
    // The order counts from zero, so entry 24 is the last of 25 tiles, in the bottom-right corner.
    EXPECT_EQ((std::pair<INT, INT>{4, 4}), poster.tileOrder.at(24));
    poster.Reset();
    EXPECT_FALSE(poster.IsActive());
    EXPECT_EQ(1, poster.columns);
    EXPECT_TRUE(poster.tileOrder.empty());
}

// Accept calls back the visit of the mode's own kind.
class RecordingProcessor : public CLayoutProcessor {
public:
    HRESULT VisitPoster(CPosterLayout* p) override {
        poster = p;
        // S_FALSE is a success code other than S_OK, so the test can tell that Accept passes on
        // the visitor's own result.
        return S_FALSE;
    }
    // Fails so that a dispatch to the wrong kind changes the result of Accept.
    HRESULT VisitNUp(CNUpLayout*) override { return E_FAIL; }
    CPosterLayout* poster = nullptr;
};

TEST(PosterTest, AcceptVisitsThePoster) {
    CPosterLayout poster;
    RecordingProcessor processor;
    EXPECT_EQ(S_FALSE, poster.Accept(&processor));
    EXPECT_EQ(&poster, processor.poster);
}

TEST(LayoutRecordsTest, PlacementsBordersAndPendingSheets) {
    CPlacement placement;
    EXPECT_TRUE(placement.IsPageEntry());
    EXPECT_EQ(1, placement.endSheet);
    // The sum is compared with 0 to check in one step that a default entry has no flag but the end
    // of its sheet.
    EXPECT_EQ(0, placement.startSheet + placement.blankPage + placement.posterTile +
                     placement.completePending + placement.spare);
    BOOL identity = FALSE;
    GdipIsMatrixIdentity(placement.matrix, &identity);
    EXPECT_TRUE(identity);
    EXPECT_FALSE(placement.borders.HasLines());

    // A copy owns a matrix of its own with the same elements.
    GdipTranslateMatrix(placement.matrix, 5, 6, MatrixOrderAppend);
    placement.borders.style = 1;
    placement.borders.vertical.push_back({1, 2, 3});
    CPlacement copy(placement);
    EXPECT_NE(copy.matrix, placement.matrix);
    EXPECT_FLOAT_EQ(5, ElementsOf(copy.matrix).m[4]);
    EXPECT_TRUE(copy.borders.HasLines());
    GdipTranslateMatrix(placement.matrix, 1, 1, MatrixOrderAppend);
    // The source's dx is now 6; the copy staying at 5 shows that the elements are not shared.
    EXPECT_FLOAT_EQ(5, ElementsOf(copy.matrix).m[4]);
    CPlacement blank(true, true, false, false, false, true);
    EXPECT_FALSE(blank.IsPageEntry());
    // Assignment must replace the flags as well as the matrix: the blank entry becomes a page
    // entry, with the copy's dy of 6, not the 7 the source has by now.
    blank = copy;
    EXPECT_TRUE(blank.IsPageEntry());
    EXPECT_FLOAT_EQ(6, ElementsOf(blank.matrix).m[5]);

    CBorderLines lines;
    lines.horizontal.push_back({0, 0, 1});
    EXPECT_FALSE(lines.HasLines());  // style 0
    lines.style = 1;
    EXPECT_TRUE(lines.HasLines());
    // The reference makes the next line a self-assignment, which must not lose the line already
    // stored.
    const CBorderLines& same = lines;
    lines = same;
    EXPECT_EQ(1u, lines.horizontal.size());
    // A style without lines draws nothing, just as lines without a style do not count: HasLines
    // needs both.
    CBorderLines solidEmpty;
    solidEmpty.style = 1;
    EXPECT_FALSE(solidEmpty.HasLines());
}

}  // namespace
