// The N-up arrangement: grids, cell order by presentation direction, scales, turns and the
// 1-up matrix, on the built-in printer's imageable areas.
#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "tests/lyrfilt_layout/LayoutTestSupport.h"
#include "xpsfilter/filters/lyrfilt/NUpArrangement.h"

using namespace layouttest;

namespace {

// Microns in 1/96 inch: 25400 / 96 is 264.583, cut to two decimals. Letter's 215900 therefore
// becomes 816.01 and not exactly 816, which the tolerances of the tests have to absorb.
constexpr float kPx = 264.58f;
// Indexed by the orientation value itself, so the order must follow the orientation constants.
const char* const kOrientationNames[4] = {"Landscape", "Portrait", "ReverseLandscape",
                                          "ReversePortrait"};

// The built-in printer's area for Letter (equal margins, so the origin does not move).
void LetterArea(INT orientation, INT* area) {
    // ReversePortrait shares the portrait area and ReverseLandscape the landscape one. A landscape
    // Letter gives 279400, 215900, 4233, 4233, 270934, 207434.
    const bool portrait = IsPortraitLike(orientation);
    const INT w = portrait ? kLetterWidth : kLetterHeight;
    const INT h = portrait ? kLetterHeight : kLetterWidth;
    const INT values[6] = {w, h, kMargin, kMargin, w - 2 * kMargin, h - 2 * kMargin};
    std::copy(values, values + 6, area);
}

// Only the orientation is set. Width and height are the defaults of CMediaSize, so this helper
// relies on that default being Letter.
CMediaSize Letter(INT orientation) {
    CMediaSize media;
    media.orientation = orientation;
    return media;
}

struct Box {
    float left, top, right, bottom;
};

// The image of the page's imageable rectangle under the matrix.
Box ImageOf(const GpMatrix* matrix, const INT* area) {
    const float x0 = area[2] / kPx, y0 = area[3] / kPx;
    const float x1 = (area[2] + area[4]) / kPx, y1 = (area[3] + area[5]) / kPx;
    GpPointF corners[4] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
    // The limits start inverted, so the first corner replaces all four. All corners are mapped
    // because a quarter or half turn changes which of them ends up at the top left.
    Box box{1e9f, 1e9f, -1e9f, -1e9f};
    for (GpPointF& p : corners) {
        p = Apply(matrix, p);
        box.left = std::min(box.left, p.X);
        box.top = std::min(box.top, p.Y);
        box.right = std::max(box.right, p.X);
        box.bottom = std::max(box.bottom, p.Y);
    }
    return box;
}

// Cell (column, row) of page index k in reading order of the direction.
std::pair<int, int> ExpectedCell(int direction, int k, int columns, int rows) {
    // The first half of a direction is the way from one page to the next, the second the way to
    // the next row or column. On a 2 by 2 sheet page index 1 lands at (1, 0) by default, at (0, 1)
    // for BottomRight, at (0, 0) for LeftBottom and at (1, 1) for BottomLeft.
    switch (direction) {
        case DirectionBottomRight: return {k / rows, k % rows};
        case DirectionLeftBottom: return {columns - 1 - k % columns, k / columns};
        case DirectionBottomLeft: return {columns - 1 - k / rows, k % rows};
        default: return {k % columns, k / columns};
    }
}

// The helpers share one arrangement and build on each other: Configure chooses the count and
// direction, Grid or a direct ComputeGrid lays out the sheet, and CellMatrix then places a single
// page on it.
class NUpTest : public LayoutTest {
protected:
    void Configure(INT pages, INT direction = DirectionRightBottom, INT borderStyle = 0) {
        // One arrangement serves all cases of a loop and holds its grid once computed, so it is
        // reset before the settings of the next case go in.
        nup.Reset();
        CNUpSettings settings;
        settings.scope = 0;
        settings.pagesPerSheet = pages;
        settings.direction = direction;
        settings.borderStyle = borderStyle;
        // Settings of scope 0 do not report a change, unlike those of scope 1.
        EXPECT_FALSE(nup.SetSettings(settings));
    }
    // The grid for a first Letter page of the orientation, through a real ticket and the
    // printer's capabilities (or without them when `withManager` is false).
    void Grid(INT orientation, bool withManager = true) {
        ticket = LoadXml(Ticket(MediaFeature("NorthAmericaLetter", kLetterWidth, kLetterHeight) +
                                OrientationFeature(kOrientationNames[orientation])));
        // A failure here returns from Grid only. The calling test continues with the grid it had
        // before.
        ASSERT_TRUE(ticket);
        LetterArea(orientation, pageArea);
        nup.ComputeGrid(Letter(orientation), pageArea, CMirrorSettings(), ticket,
                        withManager ? &manager : nullptr);
    }
    // The cell matrix for the page at `index` of the given orientation.
    void CellMatrix(INT index, INT orientation, GpMatrix* matrix) {
        // A local area is used instead of the member pageArea because the placed page may be
        // turned differently from the page that opened the sheet.
        INT area[6];
        LetterArea(orientation, area);
        nup.pageIndex = index;
        // The index was set by hand and not by AdvancePage, so the matrix is marked stale before
        // the rotation and the cell matrix are worked out.
        nup.matrixDirty = 1;
        nup.ComputeRotation(orientation, area);
        // Starting from the identity keeps the transform of an earlier cell out of this one, since
        // the tests reuse one matrix.
        GdipSetMatrixElements(matrix, 1, 0, 0, 1, 0, 0);
        nup.GetCellMatrix(matrix);
    }

    CNUpLayout nup{kPrivateUri};
    ComPtr<IXMLDOMDocument2> ticket;
    INT pageArea[6] = {};
};

struct GridCase {
    INT pages;
    INT orientation;
    int columns, rows;
    // In the cases below only 2-up turns the sheet against the page: two portrait pages stand side
    // by side on a landscape sheet. The square grids keep the page's orientation.
    INT sheetOrientation;
    // A little below what would fill the cell, which leaves a gap between pages. For 2-up, half of
    // 270934 is 135467, and divided by the page's 207434 that gives 0.6531, against the expected
    // 0.643014.
    float scale;
};

TEST_F(NUpTest, GridsInEveryDirectionAndOrientation) {
    const GridCase cases[] = {
        {2, OrientationPortrait, 2, 1, OrientationLandscape, 0.643014f},
        {2, OrientationLandscape, 1, 2, OrientationPortrait, 0.643014f},
        {4, OrientationPortrait, 2, 2, OrientationPortrait, 0.490001f},
        {4, OrientationLandscape, 2, 2, OrientationLandscape, 0.490001f},
        {9, OrientationPortrait, 3, 3, OrientationPortrait, 0.324504f},
        {9, OrientationLandscape, 3, 3, OrientationLandscape, 0.324504f},
        {16, OrientationPortrait, 4, 4, OrientationPortrait, 0.242575f},
        {16, OrientationLandscape, 4, 4, OrientationLandscape, 0.242575f},
        {25, OrientationPortrait, 5, 5, OrientationPortrait, 0.193676f},
        {25, OrientationLandscape, 5, 5, OrientationLandscape, 0.193676f},
        // Counts between those of the table take the smallest grid that holds them.
        {3, OrientationPortrait, 2, 2, OrientationPortrait, 0.490001f},
        {6, OrientationPortrait, 3, 3, OrientationPortrait, 0.324504f},
        {6, OrientationLandscape, 3, 3, OrientationLandscape, 0.324504f},
        {12, OrientationPortrait, 4, 4, OrientationPortrait, 0.242575f},
        {20, OrientationLandscape, 5, 5, OrientationLandscape, 0.193676f},
    };
    GpMatrix* matrix = nullptr;
    // From here on this body uses EXPECT alone, so a failed check still reaches the
    // GdipDeleteMatrix at the end.
    ASSERT_EQ(Ok, GdipCreateMatrix(&matrix));
    for (const GridCase& c : cases) {
        for (INT direction = 0; direction < 4; ++direction) {
            SCOPED_TRACE(testing::Message() << c.pages << "-up, orientation " << c.orientation
                                            << ", direction " << direction);
            Configure(c.pages, direction);
            Grid(c.orientation);
            EXPECT_EQ(c.columns, nup.columns);
            EXPECT_EQ(c.rows, nup.rows);
            EXPECT_EQ(c.sheetOrientation, nup.sheetMedia.orientation);
            EXPECT_NEAR(c.scale, nup.scale, 1e-5);
            // The order covers the whole grid, including cells that stay empty: 3 pages on a 2 by
            // 2 grid still give 4 entries.
            EXPECT_EQ(static_cast<size_t>(c.columns * c.rows), nup.cellOrder.size());

            // Sheet imageable area, in 1/96 inch.
            const float ox = nup.sheetArea[2] / kPx, oy = nup.sheetArea[3] / kPx;
            const float ew = nup.sheetArea[4] / kPx, eh = nup.sheetArea[5] / kPx;
            // In 1/96 inch, enough for float rounding and the shortened unit factor but far
            // smaller than the gap between two pages.
            const float eps = 0.02f;
            std::vector<Box> boxes;
            for (INT k = 0; k < c.pages; ++k) {
                CellMatrix(k, c.orientation, matrix);
                Box box = ImageOf(matrix, pageArea);
                // Inside the sheet's imageable area, in the expected cell.
                EXPECT_GE(box.left, ox - eps);
                EXPECT_GE(box.top, oy - eps);
                EXPECT_LE(box.right, ox + ew + eps);
                EXPECT_LE(box.bottom, oy + eh + eps);
                const float cx = (box.left + box.right) / 2, cy = (box.top + box.bottom) / 2;
                auto [column, row] = ExpectedCell(direction, k, c.columns, c.rows);
                // The page's centre is well inside its cell, so cutting off the fraction gives the
                // cell number. With a width of 784 in two columns, a centre 588 from the left edge
                // gives 588 / 392 = 1.5, hence column 1.
                EXPECT_EQ(column, static_cast<int>((cx - ox) / (ew / c.columns))) << "page " << k;
                EXPECT_EQ(row, static_cast<int>((cy - oy) / (eh / c.rows))) << "page " << k;
                // The scaled extent fills the cell in one dimension.
                const float w = box.right - box.left, h = box.bottom - box.top;
                // The image's width is compared with the page's own width, so this also fails if a
                // page of the opening orientation is given a quarter turn.
                EXPECT_NEAR(w, pageArea[4] / kPx * nup.scale, 0.05f);
                EXPECT_NEAR(h, pageArea[5] / kPx * nup.scale, 0.05f);
                boxes.push_back(box);
            }
            for (size_t i = 0; i < boxes.size(); ++i) {
                for (size_t j = i + 1; j < boxes.size(); ++j) {
                    // Two upright rectangles are disjoint when one lies wholly to the left of or
                    // above the other. The tolerance lets edges that merely touch count as apart.
                    const bool apart = boxes[i].right <= boxes[j].left + eps ||
                                       boxes[j].right <= boxes[i].left + eps ||
                                       boxes[i].bottom <= boxes[j].top + eps ||
                                       boxes[j].bottom <= boxes[i].top + eps;
                    EXPECT_TRUE(apart) << "pages " << i << " and " << j << " overlap";
                }
            }
        }
    }
    GdipDeleteMatrix(matrix);
}

TEST_F(NUpTest, TwoUpSheetAreaFromTheLandscapeQueryOrExchangedPairs) {
    Configure(2);
    Grid(OrientationPortrait);
    // The sheet's area is the one for landscape Letter, 279400 by 215900 with an extent of 270934
    // by 207434, although the page's ticket asks for portrait.
    const INT landscape[6] = {kLetterHeight, kLetterWidth, kMargin, kMargin,
                              kLetterHeight - 2 * kMargin, kLetterWidth - 2 * kMargin};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(landscape[i], nup.sheetArea[i]) << i;

    // Without capabilities: the page's own area with its pairs exchanged.
    const INT lopsided[6] = {kLetterWidth, kLetterHeight, 1000, 2000, 200000, 270000};
    // Configured afresh, as the grid from the first half would otherwise be held and the new area
    // ignored.
    Configure(2);
    nup.ComputeGrid(Letter(OrientationPortrait), lopsided, CMirrorSettings(), nullptr, nullptr);
    // Each pair is exchanged within itself. The unequal margins make this visible: an origin of
    // 1000, 2000 becomes 2000, 1000, which the printer's equal margins could not show.
    const INT exchanged[6] = {kLetterHeight, kLetterWidth, 2000, 1000, 270000, 200000};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(exchanged[i], nup.sheetArea[i]) << i;
    EXPECT_EQ(OrientationLandscape, nup.sheetMedia.orientation);
    EXPECT_EQ(2, nup.columns);
}

TEST_F(NUpTest, NamedCellsOfTheEdgeCases) {
    Configure(4, DirectionBottomLeft);
    Grid(OrientationPortrait);
    // Top right, bottom right, top left, bottom left.
    const std::pair<INT, INT> bottomLeft[4] = {{1, 0}, {1, 1}, {0, 0}, {0, 1}};
    for (INT k = 0; k < 4; ++k) EXPECT_EQ(bottomLeft[k], nup.cellOrder.at(k)) << k;

    Configure(9, DirectionRightBottom);
    Grid(OrientationPortrait);
    // Index 4 in three columns is column 4 % 3 = 1 and row 4 / 3 = 1, the centre cell. Index 8 is
    // the last one, at the bottom right.
    EXPECT_EQ((std::pair<INT, INT>{1, 1}), nup.cellOrder.at(4));
    EXPECT_EQ((std::pair<INT, INT>{2, 2}), nup.cellOrder.at(8));
}

TEST_F(NUpTest, TurnsOfPagesAgainstTheSheet) {
    // Rotation part of the cell matrix: m11 = s cos, m12 = s sin.
    const struct {
        const char* label;
        INT pages;
        INT sheetPage;  // orientation of the page that opened the sheet
        INT page;
        // A step along the page's x axis moves the image by m11 across and m12 down. So 0, -1
        // makes the page's lines run upwards, a quarter turn anticlockwise, and -1, 0 is a half
        // turn.
        float cosine, sine;
    } cases[] = {
        {"4-up landscape page on portrait sheet", 4, OrientationPortrait, OrientationLandscape, 0, -1},
        {"4-up portrait page on ReversePortrait sheet", 4, OrientationReversePortrait, OrientationPortrait, -1, 0},
        {"4-up portrait page on ReverseLandscape sheet", 4, OrientationReverseLandscape, OrientationPortrait, 0, -1},
        {"4-up portrait page on portrait sheet", 4, OrientationPortrait, OrientationPortrait, 1, 0},
        {"2-up portrait page on its landscape sheet", 2, OrientationPortrait, OrientationPortrait, 1, 0},
        {"2-up landscape page on that sheet", 2, OrientationPortrait, OrientationLandscape, 0, -1},
    };
    GpMatrix* matrix = nullptr;
    ASSERT_EQ(Ok, GdipCreateMatrix(&matrix));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Configure(c.pages);
        INT area[6];
        LetterArea(c.sheetPage, area);
        // The page that opens the sheet fixes its orientation. For 2-up that sheet is turned to
        // landscape, which is why a portrait page stands upright on it and a landscape page needs
        // the quarter turn.
        nup.ComputeGrid(Letter(c.sheetPage), area, CMirrorSettings(), nullptr, nullptr);
        // The cell index affects where the page goes but not its turn, so one cell is enough to
        // check m11 and m12.
        CellMatrix(1, c.page, matrix);
        Elements e = ElementsOf(matrix);
        EXPECT_NEAR(c.cosine * nup.scale, e.m[0], 1e-5);
        EXPECT_NEAR(c.sine * nup.scale, e.m[1], 1e-5);
    }
    GdipDeleteMatrix(matrix);
}

TEST_F(NUpTest, SingleSheetMatrixCentresAndTurns) {
    // The page count of 1 still needs a computed grid, because the turn and the centring are
    // measured against the sheet that Grid sets up.
    Configure(1);
    Grid(OrientationPortrait);
    EXPECT_EQ(1, nup.columns);
    GpMatrix* matrix = nullptr;
    ASSERT_EQ(Ok, GdipCreateMatrix(&matrix));

    // A portrait page on its own portrait sheet: unchanged.
    INT area[6];
    LetterArea(OrientationPortrait, area);
    nup.ComputeRotation(OrientationPortrait, area);
    nup.GetSingleSheetMatrix(matrix);
    BOOL identity = FALSE;
    GdipIsMatrixIdentity(matrix, &identity);
    EXPECT_TRUE(identity);

    // A landscape page of the same media on that sheet: turned by -90 and centred.
    LetterArea(OrientationLandscape, area);
    nup.ComputeRotation(OrientationLandscape, area);
    nup.GetSingleSheetMatrix(matrix);
    Elements e = ElementsOf(matrix);
    // The matrix maps (x, y) to (y, 1056.01 - x), where 1056.01 is 279400 / 264.58. The landscape
    // page of about 1056 by 816 then covers the portrait sheet exactly.
    const float expected[6] = {0, -1, 1, 0, 0, kLetterHeight / kPx};
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(expected[i], e.m[i], 1e-3) << i;
    // The top right corner of the landscape page must come to the top left corner of the sheet,
    // since 1056.01 - 1056.01 is 0.
    GpPointF corner = Apply(matrix, {kLetterHeight / kPx, 0});
    EXPECT_NEAR(0, corner.X, 1e-3);
    EXPECT_NEAR(0, corner.Y, 1e-3);
    GdipDeleteMatrix(matrix);
}

TEST_F(NUpTest, BorderLinesLieBetweenTheCells) {
    Configure(4, DirectionRightBottom, 0);
    Grid(OrientationPortrait);
    EXPECT_TRUE(nup.borders.horizontal.empty());
    EXPECT_TRUE(nup.borders.vertical.empty());
    EXPECT_EQ(0, nup.borders.style);
    CBorderLines target;
    // A marker value that shows whether CopyBordersTo wrote to the target at all.
    target.style = 9;
    nup.CopyBordersTo(&target);
    EXPECT_EQ(9, target.style);  // untouched with style 0

    Configure(9, DirectionRightBottom, 1);
    Grid(OrientationPortrait);
    // Lines are drawn between cells and not around the sheet, so three rows and three columns need
    // two lines each way.
    ASSERT_EQ(2u, nup.borders.horizontal.size());
    ASSERT_EQ(2u, nup.borders.vertical.size());
    EXPECT_NEAR(0.302366f, nup.borders.thickness, 1e-6);
    EXPECT_NEAR(6.387482f, nup.borders.dash, 1e-6);
    GpMatrix* matrix = nullptr;
    ASSERT_EQ(Ok, GdipCreateMatrix(&matrix));
    CellMatrix(0, OrientationPortrait, matrix);
    Box first = ImageOf(matrix, pageArea);
    CellMatrix(1, OrientationPortrait, matrix);
    Box second = ImageOf(matrix, pageArea);
    // Index 3 opens the second row of the 3 by 3 sheet and so lies directly below index 0.
    CellMatrix(3, OrientationPortrait, matrix);
    Box below = ImageOf(matrix, pageArea);
    GdipDeleteMatrix(matrix);
    const BorderSegment& v = nup.borders.vertical[0];
    // The line has to fall in the gap that the reduced scale leaves, clear of the page images on
    // both sides.
    EXPECT_GT(v.x, first.right);
    EXPECT_LT(v.x, second.left);
    const BorderSegment& h = nup.borders.horizontal[0];
    EXPECT_GT(h.y, first.bottom);
    EXPECT_LT(h.y, below.top);
    // A new target drops the marker style 9, so any lines found in it come from the copy.
    target = CBorderLines();
    nup.CopyBordersTo(&target);
    EXPECT_TRUE(target.HasLines());
}

TEST_F(NUpTest, AdvanceDocumentsAndSettingsChanges) {
    Configure(4);
    // With four pages per sheet the index goes 1, 2, 3 and then back to 0. The answer false on the
    // fourth call tells that the sheet is full.
    EXPECT_TRUE(nup.AdvancePage());
    EXPECT_TRUE(nup.AdvancePage());
    EXPECT_TRUE(nup.AdvancePage());
    EXPECT_FALSE(nup.AdvancePage());
    EXPECT_EQ(0, nup.pageIndex);

    // The call answers whether a document was seen earlier and records this one, so the first
    // answer is false and later ones are true.
    EXPECT_FALSE(nup.TestDocumentSeen());
    EXPECT_TRUE(nup.TestDocumentSeen());
    EXPECT_TRUE(nup.TestDocumentSeen());
    nup.Reset();
    EXPECT_FALSE(nup.IsActive());
    Configure(4);
    // The reset also forgot the documents, so the next one counts as the first again even with the
    // same settings.
    EXPECT_FALSE(nup.TestDocumentSeen());

    // Settings of another scope never mark documents as seen.
    nup.Reset();
    CNUpSettings none;
    none.pagesPerSheet = 1;
    nup.SetSettings(none);
    EXPECT_FALSE(nup.TestDocumentSeen());
    EXPECT_FALSE(nup.TestDocumentSeen());

    // Scope 1 restarts the sheet and reports a change.
    nup.pageIndex = 2;
    // The index and this flag are set to values that the new settings must overturn, so the checks
    // below cannot pass by chance.
    nup.gridDirty = 0;
    CNUpSettings document;
    document.scope = 1;
    document.pagesPerSheet = 4;
    EXPECT_TRUE(nup.SetSettings(document));
    EXPECT_EQ(0, nup.pageIndex);
    EXPECT_EQ(1, nup.gridDirty);
    CNUpSettings out;
    nup.GetSettings(&out);
    EXPECT_EQ(1, out.scope);
    EXPECT_EQ(4, out.pagesPerSheet);
}

TEST_F(NUpTest, GridHeldUntilMarkedDirty) {
    Configure(4);
    Grid(OrientationPortrait);
    const float scale = nup.scale;
    // Cleared to show that ComputeGrid marks the matrix stale even when it keeps the grid: the
    // next page may need another turn on the same sheet.
    nup.matrixDirty = 0;
    // Another media size does not change the sheet until the grid is marked dirty.
    CMediaSize a4;
    a4.Init(u"ISOA4", kA4Width, kA4Height, FALSE);
    const INT area[6] = {kA4Width, kA4Height, kMargin, kMargin, kA4Width - 2 * kMargin,
                         kA4Height - 2 * kMargin};
    nup.ComputeGrid(a4, area, CMirrorSettings(), nullptr, nullptr);
    EXPECT_EQ(1, nup.matrixDirty);
    EXPECT_EQ(kLetterWidth, nup.sheetArea[0]);
    // Exact equality is right here, as the scale is kept and not computed again.
    EXPECT_EQ(scale, nup.scale);
    // This is what lets the next ComputeGrid take the A4 page as a new sheet opener, with 210000
    // in place of 215900.
    nup.MarkGridDirty();
    nup.ComputeGrid(a4, area, CMirrorSettings(), nullptr, nullptr);
    EXPECT_EQ(kA4Width, nup.sheetArea[0]);
}

TEST_F(NUpTest, AreaNeverMeasuredStaysFinite) {
    Configure(4);
    const INT zero[6] = {0, 0, 0, 0, 0, 0};
    nup.ComputeGrid(Letter(OrientationPortrait), zero, CMirrorSettings(), nullptr, nullptr);
    // With an area of zeros the sheet falls back to the whole media without margins, so the
    // extent's height is the full 279400.
    EXPECT_EQ(kLetterWidth, nup.sheetArea[0]);
    EXPECT_EQ(kLetterHeight, nup.sheetArea[5]);
    // A scale taken as cell over page extent would be infinite or not a number if the zeros were
    // used as they came.
    EXPECT_TRUE(std::isfinite(nup.cellWidth));
    EXPECT_TRUE(std::isfinite(nup.scale));
    EXPECT_GT(nup.scale, 0.0f);
}

}  // namespace
