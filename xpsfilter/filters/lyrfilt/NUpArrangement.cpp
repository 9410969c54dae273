// The N-up arrangement: its settings, its grid of cells and the matrix of each cell.
#include "xpsfilter/filters/lyrfilt/NUpArrangement.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "xpsfilter/framework/PTManager.h"
#include "xpsfilter/framework/PrintCapabilitiesHandler.h"
#include "xpsfilter/framework/PrintTicketHandler.h"
#include "xpsfilter/framework/XDException.h"

namespace {

// Works out how several pages share a sheet: the grid of cells, one scale for all of them, the
// lines between them and the matrix of the current cell. ComputeGrid comes first, since it stores
// the sheet that ComputeRotation compares the page with; GetCellMatrix then uses the results of
// both, and AdvancePage moves on to the next cell. The flag gridDirty decides whether the grid is
// rebuilt, matrixDirty whether the cell matrix is. Areas arrive in microns and are calculated in
// pixels.
float ToPixels(INT microns) { return static_cast<float>(microns) / kMicronsPerPixel; }

// a / b, 0 for a denominator that is not positive.
float Ratio(float a, float b) { return b > 0.0f ? a / b : 0.0f; }

void SetIdentity(GpMatrix* matrix) { GdipSetMatrixElements(matrix, 1, 0, 0, 1, 0, 0); }

// Swaps portrait and landscape but keeps a reversed orientation reversed. Other values come back
// unchanged.
INT TurnOrientation(INT orientation) {
    switch (orientation) {
        case OrientationPortrait: return OrientationLandscape;
        case OrientationReversePortrait: return OrientationReverseLandscape;
        case OrientationLandscape: return OrientationPortrait;
        case OrientationReverseLandscape: return OrientationReversePortrait;
        default: return orientation;
    }
}

}  // namespace

CNUpLayout::CNUpLayout(const WCHAR* privateUri) : privateNamespace(privateUri) { Reset(); }

CNUpLayout::~CNUpLayout() = default;

HRESULT CNUpLayout::Accept(CLayoutProcessor* processor) {
    if (!processor) return E_POINTER;
    return processor->VisitNUp(this);
}

// A count of 1 is active as well and gets a 1 x 1 grid.
bool CNUpLayout::IsActive() { return settings.pagesPerSheet > 0; }

// Raises both dirty flags so that the next page rebuilds everything. The rotate sign and the
// border lines are not touched here; the lines stay until ComputeGrid replaces them.
void CNUpLayout::Reset() {
    pageIndex = 0;
    SetIdentity(cellMatrix);
    settings = CNUpSettings();
    cellOrder.clear();
    documentSeen = false;
    gridDirty = true;
    matrixDirty = true;
    rotate90 = false;
    pagePortrait = true;
    turn180 = false;
    sheetMedia = CMediaSize();
    scale = 1.0f;
    for (INT& value : sheetArea) value = 0;
}

// Only scope 1 restarts the sheet and returns true. Otherwise the page index runs on and the old
// grid stays, so a new count or direction reaches the cells only after MarkGridDirty.
bool CNUpLayout::SetSettings(const CNUpSettings& newSettings) {
    bool changed = false;
    if (newSettings.scope == 1) {
        pageIndex = 0;
        matrixDirty = true;
        gridDirty = true;
        changed = true;
    }
    settings = newSettings;
    return changed;
}

void CNUpLayout::GetSettings(CNUpSettings* out) const {
    if (out) *out = settings;
}

// Returns the value from before the call: with scope 0 the first call after Reset gives false and
// later ones true. Other scopes do not set the flag.
bool CNUpLayout::TestDocumentSeen() {
    bool seen = documentSeen;
    if (settings.scope == 0 && !seen) documentSeen = true;
    return seen;
}

void CNUpLayout::SetRotateSign(bool sign) { rotateSign = sign; }

void CNUpLayout::MarkGridDirty() { gridDirty = true; }

// Writes the media into the ticket so that the capabilities are those of that size and
// orientation. The ticket keeps this media afterwards, and out is filled only on success, so a
// caller can preset a fallback in it.
bool CNUpLayout::QueryImageableArea(const CMediaSize& media, IXMLDOMDocument2* ticket,
                                    PTManager* manager, INT* out) {
    if (!ticket || !manager || !out) return false;
    try {
        {
            CPrintTicketHandler handler(privateNamespace, ticket);
            if (FAILED(handler.WriteMediaSize(&media))) return false;
        }
        ComPtr<IXMLDOMDocument2> capabilities;
        if (FAILED(manager->GetCapabilities(ticket, &capabilities)) || !capabilities) return false;
        CPrintCapabilitiesHandler reader(privateNamespace, capabilities);
        INT values[6] = {0, 0, 0, 0, 0, 0};
        if (FAILED(reader.ReadImageableArea(values))) return false;
        for (int i = 0; i < 6; ++i) out[i] = values[i];
        return true;
    } catch (...) {
        return false;
    }
}

void CNUpLayout::RestoreMedia(const CMediaSize& media, IXMLDOMDocument2* ticket) {
    if (!ticket) return;
    try {
        CPrintTicketHandler handler(privateNamespace, ticket);
        (void)handler.WriteMediaSize(&media);
    } catch (...) {
    }
}

// Asks for the imageable size once per orientation. A query that fails leaves its pair of outputs
// at the caller's preset values.
void CNUpLayout::QueryPageExtents(const CMediaSize& pageMedia, IXMLDOMDocument2* ticket,
                                  PTManager* manager, float* portraitWidth, float* portraitHeight,
                                  float* landscapeWidth, float* landscapeHeight) {
    CMediaSize media = pageMedia;
    INT area[6] = {0, 0, 0, 0, 0, 0};
    media.orientation = OrientationPortrait;
    if (QueryImageableArea(media, ticket, manager, area)) {
        *portraitWidth = ToPixels(area[4]);
        *portraitHeight = ToPixels(area[5]);
    }
    media.orientation = OrientationLandscape;
    if (QueryImageableArea(media, ticket, manager, area)) {
        *landscapeWidth = ToPixels(area[4]);
        *landscapeHeight = ToPixels(area[5]);
    }
    // The queries have changed the media in the ticket, so the page's own is written back.
    RestoreMedia(pageMedia, ticket);
}

void CNUpLayout::BuildCellOrder() {
    cellOrder.clear();
    for (INT row = 0; row < rows; ++row) {
        for (INT column = 0; column < columns; ++column) {
            INT key;
            // The key is the page index that lands in this cell. On a 2 x 2 grid RightBottom puts
            // index 1 at column 1, row 0, and BottomRight at column 0, row 1. LeftBottom and
            // BottomLeft both start at column 1, row 0; the first goes on to column 0, the second
            // down to row 1.
            switch (settings.direction) {
                case DirectionBottomRight: key = column * rows + row; break;
                case DirectionLeftBottom: key = (row + 1) * columns - column - 1; break;
                case DirectionBottomLeft: key = (columns - column - 1) * rows + row; break;
                default: key = row * columns + column; break;
            }
            cellOrder[key] = {column, row};
        }
    }
}

void CNUpLayout::ComputeGrid(const CMediaSize& pageMedia, const INT* pageArea,
                             const CMirrorSettings& pageMirror, IXMLDOMDocument2* ticket,
                             PTManager* manager) {
    // Later pages keep the grid of the page that built it. Only the matrix is redone, since their
    // size and orientation can differ.
    if (!gridDirty) {
        matrixDirty = true;
        return;
    }
    gridDirty = false;

    CMediaSize media = pageMedia;
    INT area[6];
    for (int i = 0; i < 6; ++i) area[i] = pageArea[i];

    const bool portraitPage = IsPortraitLike(pageMedia.orientation);
    const float a = ToPixels(portraitPage ? pageMedia.width : pageMedia.height);
    const float b = ToPixels(portraitPage ? pageMedia.height : pageMedia.width);
    float portraitWidth = a, portraitHeight = b, landscapeWidth = b, landscapeHeight = a;
    QueryPageExtents(pageMedia, ticket, manager, &portraitWidth, &portraitHeight, &landscapeWidth,
                     &landscapeHeight);

    const INT pages = settings.pagesPerSheet;
    // Two pages share a sheet turned against the page: portrait pages stand side by side on a
    // landscape sheet, landscape pages lie one above the other on a portrait one.
    if (pages == 2) {
        media.orientation = TurnOrientation(media.orientation);
        // With no answer for the turned sheet, the page's area is turned instead by swapping x and
        // y in each pair: sheet size, origin and imageable extent.
        if (!QueryImageableArea(media, ticket, manager, area)) {
            std::swap(area[0], area[1]);
            std::swap(area[2], area[3]);
            std::swap(area[4], area[5]);
        }
    }

    switch (pages) {
        case 2:
            columns = portraitPage ? 2 : 1;
            rows = portraitPage ? 1 : 2;
            break;
        // Cells can stay empty: 6 pages get a 3 x 3 grid, and AdvancePage ends the sheet after the
        // sixth.
        default:
            // The smallest square grid that holds the count, so that pages never share a cell.
            columns = rows = pages <= 1 ? 1 : pages <= 4 ? 2 : pages <= 9 ? 3 : pages <= 16 ? 4 : 5;
            break;
    }

    // An area never measured (no capabilities): the whole sheet is imageable, so that the sheet
    // still has a size and the grid stays finite.
    if (area[4] <= 0 || area[5] <= 0) {
        const bool portraitSheet = IsPortraitLike(media.orientation);
        const INT width = portraitSheet ? media.width : media.height;
        const INT height = portraitSheet ? media.height : media.width;
        area[0] = area[4] = width;
        area[1] = area[5] = height;
        area[2] = area[3] = 0;
    }

    sheetMedia = media;
    for (int i = 0; i < 6; ++i) sheetArea[i] = area[i];
    sheetMirror = pageMirror;
    BuildCellOrder();

    const float sw = ToPixels(sheetArea[0]), sh = ToPixels(sheetArea[1]);
    const float ox = ToPixels(sheetArea[2]), oy = ToPixels(sheetArea[3]);
    const float ew = ToPixels(sheetArea[4]), eh = ToPixels(sheetArea[5]);
    // Full-size sheets set side by side measure dw from the imageable start of the first to the
    // imageable end of the last; shrinking that to ew gives the cell sizes. With two columns, sw
    // 1000 and ew 600, dw is 1600, cellWidth 375 and the imageable part of a cell 225, and 375 +
    // 225 fills the 600.
    const float dw = static_cast<float>(columns - 1) * sw + ew;
    const float dh = static_cast<float>(rows - 1) * sh + eh;
    cellWidth = Ratio(ew * sw, dw);
    cellHeight = Ratio(eh * sh, dh);
    originX = ox;
    originY = oy;
    // Half of the shrunk margins, by which the first cell starts outside the imageable area. In
    // the same example 600 * 400 / 3200 = 75.
    offsetX = Ratio(ew * (sw - ew), 2.0f * dw);
    offsetY = Ratio(eh * (sh - eh), 2.0f * dh);
    const float cellExtentWidth = Ratio(ew * ew, dw);
    const float cellExtentHeight = Ratio(eh * eh, dh);

    const bool portraitSheet = IsPortraitLike(sheetMedia.orientation);
    // Halving a sheet gives cells of the opposite class, while a square grid keeps the class of
    // the sheet.
    const bool landscapeCell = pages == 2 ? portraitSheet : !portraitSheet;
    // s1 fits a page of the cell's own class, s2 one that is turned by 90 degrees. Taking the
    // smaller lets portrait and landscape pages mix on a sheet at one scale.
    float s1, s2;
    if (landscapeCell) {
        s1 = std::min(Ratio(cellExtentWidth, landscapeWidth), Ratio(cellExtentHeight, landscapeHeight));
        s2 = std::min(Ratio(cellExtentWidth, portraitHeight), Ratio(cellExtentHeight, portraitWidth));
    } else {
        s1 = std::min(Ratio(cellExtentWidth, portraitWidth), Ratio(cellExtentHeight, portraitHeight));
        s2 = std::min(Ratio(cellExtentWidth, landscapeHeight), Ratio(cellExtentHeight, landscapeWidth));
    }
    scale = std::min(s1, s2);
    // A page without a size gives no scale; it is then placed unscaled.
    if (!(scale > 0.0f) || !std::isfinite(scale)) scale = 1.0f;

    borders.horizontal.clear();
    borders.vertical.clear();
    borders.style = 0;
    if (settings.borderStyle != 0) {
        for (INT i = 1; i < rows; ++i) {
            borders.horizontal.push_back(
                {ox, static_cast<float>(i) * cellHeight + oy - offsetY, ox + ew});
        }
        // Starts at 1 because only inner boundaries get a line, so three columns have two. With
        // cellWidth 375 and offsetX 75 the line of a two-column grid is at ox + 300, the middle of
        // the 600.
        for (INT i = 1; i < columns; ++i) {
            borders.vertical.push_back(
                {static_cast<float>(i) * cellWidth + ox - offsetX, oy, oy + eh});
        }
        borders.thickness = kBorderThickness;
        borders.dash = kBorderDash;
        borders.style = settings.borderStyle;
    }
    matrixDirty = true;
}

// Needs the sheet orientation stored by ComputeGrid. It does not raise matrixDirty itself and
// relies on ComputeGrid having done so for this page.
void CNUpLayout::ComputeRotation(INT pageOrientation, const INT* pageArea) {
    pagePortrait = IsPortraitLike(pageOrientation);
    const bool sheetPortrait = IsPortraitLike(sheetMedia.orientation);
    const bool sameClass = pagePortrait == sheetPortrait;
    // Cells of a two-page sheet have the class opposite to the sheet, so there a page is turned
    // when it matches the sheet.
    rotate90 = settings.pagesPerSheet == 2 ? sameClass : !sameClass;
    turn180 = IsReverseOrientation(pageOrientation) != IsReverseOrientation(sheetMedia.orientation);
    pageWidth = ToPixels(pageArea[0]);
    pageHeight = ToPixels(pageArea[1]);
}

void CNUpLayout::ComputeCellMatrix() {
    SetIdentity(cellMatrix);
    if (rotate90) {
        float angle = pagePortrait ? 90.0f : -90.0f;
        // Changing the sign adds the half turn, as 90 and -90 are 180 degrees apart. With turn180
        // and rotateSign both set, a portrait page is back at 90.
        if (turn180) angle = -angle;
        if (rotateSign) angle = -angle;
        GdipRotateMatrix(cellMatrix, angle, MatrixOrderAppend);
    } else if (turn180) {
        GdipRotateMatrix(cellMatrix, 180.0f, MatrixOrderAppend);
    }
    GdipScaleMatrix(cellMatrix, scale, scale, MatrixOrderAppend);

    GpPointF centre{pageWidth / 2.0f, pageHeight / 2.0f};
    // The centre is taken through rotation and scale first, so the final shift puts it on the
    // cell's centre wherever the corners went. An 800 x 1000 page turned by 90 at scale 0.5 has
    // its centre at (-250, 200); a cell centred on (300, 200) needs a shift of (550, 0).
    GdipTransformMatrixPoints(cellMatrix, &centre, 1);

    INT column = 0, row = 0;
    auto cell = cellOrder.find(pageIndex);
    // A page index without a cell falls back to column 0, row 0.
    if (cell != cellOrder.end()) {
        column = cell->second.first;
        row = cell->second.second;
    }
    const float cellX = originX - offsetX + static_cast<float>(column) * cellWidth + cellWidth / 2.0f;
    const float cellY = originY - offsetY + static_cast<float>(row) * cellHeight + cellHeight / 2.0f;
    GdipTranslateMatrix(cellMatrix, cellX - centre.X, cellY - centre.Y, MatrixOrderAppend);
}

void CNUpLayout::GetCellMatrix(GpMatrix* matrix) {
    if (matrixDirty) {
        ComputeCellMatrix();
        matrixDirty = false;
    }
    // Prepending makes the cell transform act before whatever the caller's matrix already holds.
    if (matrix) GdipMultiplyMatrix(matrix, cellMatrix, MatrixOrderPrepend);
}

// Overwrites the given matrix, unlike GetCellMatrix. The page is centred on the full sheet without
// scaling, and neither the grid nor turn180 plays a part.
void CNUpLayout::GetSingleSheetMatrix(GpMatrix* matrix) {
    if (!matrix) return;
    SetIdentity(matrix);
    if (pagePortrait != IsPortraitLike(sheetMedia.orientation)) {
        float angle = pagePortrait ? 90.0f : -90.0f;
        if (rotateSign) angle = -angle;
        GdipRotateMatrix(matrix, angle, MatrixOrderAppend);
    }
    GpPointF centre{pageWidth / 2.0f, pageHeight / 2.0f};
    GdipTransformMatrixPoints(matrix, &centre, 1);
    const float sheetX = ToPixels(sheetArea[0]) / 2.0f;
    const float sheetY = ToPixels(sheetArea[1]) / 2.0f;
    GdipTranslateMatrix(matrix, sheetX - centre.X, sheetY - centre.Y, MatrixOrderAppend);
}

bool CNUpLayout::AdvancePage() {
    ++pageIndex;
    matrixDirty = true;
    // True while the sheet has room. With 4 pages per sheet the calls return true, true, true,
    // false, and the index is back at 0 for the next sheet.
    if (pageIndex < settings.pagesPerSheet) return true;
    pageIndex = 0;
    return false;
}

void CNUpLayout::CopyBordersTo(CBorderLines* target) const {
    // Style 0 leaves the target's lines as they were instead of clearing them.
    if (target && settings.borderStyle != 0) *target = borders;
}

// Each output may be null. The values are those of the last grid built, or defaults and zeros
// after Reset, except the mirror settings, which Reset leaves alone.
void CNUpLayout::ExportSheet(CMediaSize* media, INT* area, CMirrorSettings* mirror) const {
    if (media) *media = sheetMedia;
    if (area) {
        for (int i = 0; i < 6; ++i) area[i] = sheetArea[i];
    }
    if (mirror) *mirror = sheetMirror;
}
