// Poster tiling: one source page enlarged over a square grid of tiles, one sheet per tile.
// Lengths are in 1/96 inch (microns / 264.58); matrix steps append.
#pragma once

#include <map>
#include <utility>

#include "platform/com/com.h"
#include "platform/gdiplus/gdiplus.h"
#include "xpsfilter/filters/lyrfilt/LayoutModes.h"
#include "xpsfilter/filters/lyrfilt/LayoutSettings.h"
#include "xpsfilter/framework/GdiplusMatrix.h"

class CPosterLayout : public CLayoutMode {
public:
    // Raises CXDException(E_OUTOFMEMORY) when the matrix cannot be had.
    CPosterLayout();
    CPosterLayout(const CPosterLayout&) = delete;
    CPosterLayout& operator=(const CPosterLayout&) = delete;

    HRESULT Accept(CLayoutProcessor* processor) override;  // VisitPoster
    bool IsActive() override;                              // tiles != 0
    ~CPosterLayout() override;

    // At every job: matrix, index, tile count, grid, scale and tile order (extent and origin stay).
    void Reset();
    // Stores the count; a positive count also sets the grid and the tile order.
    void SetTiles(INT count);
    void GetTiles(INT* count) const;
    // Takes the page's imageable extent and origin (area in microns, ReadImageableArea order)
    // and works out the enlargement.
    void Fit(const INT* area);
    // Prepends the current tile's matrix to `matrix`.
    void GetTileMatrix(GpMatrix* matrix);
    // The part of the source page the current tile shows.
    void GetTileClip(GpPointF* topLeft, GpPointF* bottomRight);
    // Next tile; false (index back at 0) after the last one.
    bool NextTile();

    INT tiles = 0;
    CGdiplusMatrix tileMatrix;
    float clipLeft = 0.0f;
    float clipTop = 0.0f;
    float clipRight = 0.0f;
    float clipBottom = 0.0f;
    INT tileIndex = 0;
    bool matrixDirty = true;
    INT columns = 1;
    INT rows = 1;
    float scale = 1.0f;
    float posterWidth = 0.0f;
    float posterHeight = 0.0f;
    float extentX = 0.0f;
    float extentY = 0.0f;
    float originX = 0.0f;
    float originY = 0.0f;
    std::map<INT, std::pair<INT, INT>> tileOrder;  // tile index -> {column, row}

private:
    void ComputeTile();
};
