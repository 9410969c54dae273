// Poster tiling: the grid of tiles and the matrix and clip of each tile.
#include "xpsfilter/filters/lyrfilt/PosterTiling.h"

#include <algorithm>

#include "xpsfilter/filters/lyrfilt/NUpArrangement.h"
#include "xpsfilter/framework/XDException.h"

// Enlarges one page over a square grid and yields, tile by tile, the matrix that moves a tile onto
// the sheet and the clip that cuts it from the page. SetTiles must come before Fit, which derives
// the enlargement from the grid and marks the cached tile stale. The getters then compute the tile
// on demand, and NextTile steps the index and marks it stale again.
CPosterLayout::CPosterLayout() { Reset(); }

CPosterLayout::~CPosterLayout() = default;

HRESULT CPosterLayout::Accept(CLayoutProcessor* processor) {
    if (!processor) return E_POINTER;
    return processor->VisitPoster(this);
}

bool CPosterLayout::IsActive() { return tiles != 0; }

void CPosterLayout::Reset() {
    GdipSetMatrixElements(tileMatrix, 1, 0, 0, 1, 0, 0);
    tileIndex = 0;
    tiles = 0;
    matrixDirty = true;
    scale = 1.0f;
    columns = 1;
    rows = 1;
    tileOrder.clear();
}

void CPosterLayout::SetTiles(INT count) {
    tiles = count;
    // A count of 0 switches the poster off through IsActive but leaves the grid and tile order as
    // they were.
    if (count <= 0) return;
    switch (count) {
        case Poster2x2: columns = rows = 2; break;
        case Poster3x3: columns = rows = 3; break;
        case Poster4x4: columns = rows = 4; break;
        case Poster5x5: columns = rows = 5; break;
        default: columns = rows = 1; break;
    }
    tileOrder.clear();
    for (INT row = 0; row < rows; ++row) {
        for (INT column = 0; column < columns; ++column) {
            // Row by row from the top left: in a 3x3 grid index 5 becomes column 2, row 1.
            tileOrder[row * columns + column] = {column, row};
        }
    }
}

void CPosterLayout::GetTiles(INT* count) const {
    if (count) *count = tiles;
}

void CPosterLayout::Fit(const INT* area) {
    extentX = static_cast<float>(area[4]) / kMicronsPerPixel;
    extentY = static_cast<float>(area[5]) / kMicronsPerPixel;
    originX = static_cast<float>(area[2]) / kMicronsPerPixel;
    originY = static_cast<float>(area[3]) / kMicronsPerPixel;
    posterWidth = static_cast<float>(columns) * extentX;
    posterHeight = static_cast<float>(rows) * extentY;
    // The grid size; a page without an imageable extent (never measured) still gets it rather
    // than a division by zero.
    if (extentX > 0.0f && extentY > 0.0f) {
        // With 2x2 tiles and an extent of 800 by 1000 the poster is 1600 by 2000, so the scale is
        // 2.
        scale = std::min(posterWidth / extentX, posterHeight / extentY);
    } else {
        scale = static_cast<float>(std::min(columns, rows));
    }
    matrixDirty = true;
}

void CPosterLayout::ComputeTile() {
    GdipSetMatrixElements(tileMatrix, 1, 0, 0, 1, 0, 0);
    GdipScaleMatrix(tileMatrix, scale, scale, MatrixOrderAppend);
    // Scaling also moves the imageable origin, so it is shifted back: at scale 2 the origin
    // (10,20) lands on (20,40) and the translation is (-10,-20).
    GpPointF origin{originX, originY};
    GdipTransformMatrixPoints(tileMatrix, &origin, 1);
    GdipTranslateMatrix(tileMatrix, originX - origin.X, originY - origin.Y, MatrixOrderAppend);

    INT column = 0, row = 0;
    auto cell = tileOrder.find(tileIndex);
    if (cell != tileOrder.end()) {
        column = cell->second.first;
        row = cell->second.second;
    }
    // The shift is in enlarged units, one full extent per tile, hence after the scaling.
    GdipTranslateMatrix(tileMatrix, -static_cast<float>(column) * extentX,
                        -static_cast<float>(row) * extentY, MatrixOrderAppend);

    float tileWidth = scale != 0.0f ? extentX / scale : 0.0f;
    float tileHeight = scale != 0.0f ? extentY / scale : 0.0f;
    // The clip is in source page units: with origin 10, extent 800 and scale 2, column 1 covers
    // 410 to 810, which the matrix maps to 10 to 810 on the sheet.
    clipLeft = originX + static_cast<float>(column) * tileWidth;
    clipTop = originY + static_cast<float>(row) * tileHeight;
    clipRight = clipLeft + tileWidth;
    clipBottom = clipTop + tileHeight;
    matrixDirty = false;
}

void CPosterLayout::GetTileMatrix(GpMatrix* matrix) {
    if (matrixDirty) ComputeTile();
    if (matrix) GdipMultiplyMatrix(matrix, tileMatrix, MatrixOrderPrepend);
}

void CPosterLayout::GetTileClip(GpPointF* topLeft, GpPointF* bottomRight) {
    if (matrixDirty) ComputeTile();
    if (topLeft) *topLeft = {clipLeft, clipTop};
    if (bottomRight) *bottomRight = {clipRight, clipBottom};
}

bool CPosterLayout::NextTile() {
    ++tileIndex;
    matrixDirty = true;
    // With 4 tiles the index runs 1, 2, 3 with true, then returns to 0 with false.
    if (tileIndex < tiles) return true;
    tileIndex = 0;
    return false;
}
