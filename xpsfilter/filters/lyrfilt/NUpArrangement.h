// The N-up arrangement: several source pages on one sheet in a grid of equal cells.
// Lengths are in 1/96 inch (microns / 264.58); matrix steps append.
#pragma once

#include <map>
#include <utility>

#include "platform/com/com.h"
#include "platform/gdiplus/gdiplus.h"
#include "platform/xml/msxml.h"
#include "xpsfilter/filters/lyrfilt/LayoutModes.h"
#include "xpsfilter/filters/lyrfilt/LayoutSettings.h"
#include "xpsfilter/framework/GdiplusMatrix.h"
#include "xpsfilter/framework/MediaSize.h"

class PTManager;

// Microns per 1/96 inch, as the single-precision value the filters divide by.
inline constexpr float kMicronsPerPixel = 264.58f;

// Border lines: 80 and 1690 microns in 1/96 inch.
inline constexpr float kBorderThickness = 0.302366f;
inline constexpr float kBorderDash = 6.387482f;

// Portrait or ReversePortrait.
inline bool IsPortraitLike(INT orientation) {
    return orientation == OrientationPortrait || orientation == OrientationReversePortrait;
}
// ReverseLandscape or ReversePortrait.
inline bool IsReverseOrientation(INT orientation) {
    return orientation == OrientationReverseLandscape || orientation == OrientationReversePortrait;
}

class CNUpLayout : public CLayoutMode {
public:
    // Raises CXDException(E_OUTOFMEMORY) when the matrix cannot be had.
    explicit CNUpLayout(const WCHAR* privateNamespace);
    CNUpLayout(const CNUpLayout&) = delete;
    CNUpLayout& operator=(const CNUpLayout&) = delete;

    HRESULT Accept(CLayoutProcessor* processor) override;  // VisitNUp
    bool IsActive() override;                              // pagesPerSheet > 0
    ~CNUpLayout() override;

    // At every job: index, matrix, settings, cell order, document mark, flags, sheet and scale.
    void Reset();

    // Stores the settings; true ("changed", the sheet restarts) only for settings of scope 1.
    bool SetSettings(const CNUpSettings& newSettings);
    void GetSettings(CNUpSettings* out) const;
    // Whether a document of the job has passed already; with job-wide settings (scope 0) the
    // first call marks it.
    bool TestDocumentSeen();
    void SetRotateSign(bool sign);
    void MarkGridDirty();

    // The grid step for the page that opens a sheet: sheet media and area, grid, cells, scale
    // and border lines. Only while the grid is dirty; otherwise just marks the matrix dirty.
    // CMediaSize copies may raise CXDException(E_OUTOFMEMORY).
    void ComputeGrid(const CMediaSize& pageMedia, const INT* pageArea,
                     const CMirrorSettings& pageMirror, IXMLDOMDocument2* ticket,
                     PTManager* manager);
    // The turn of the current page into its cell; uses area[0] and area[1] only.
    void ComputeRotation(INT pageOrientation, const INT* pageArea);
    // Prepends the matrix of the current page's cell to `matrix`.
    void GetCellMatrix(GpMatrix* matrix);
    // Sets `matrix` to the 1-up matrix (page centred on the sheet, turned when needed).
    void GetSingleSheetMatrix(GpMatrix* matrix);
    // Next cell; false (index back at 0) when the sheet is full.
    bool AdvancePage();
    // Assigns the border lines to `target` when the border style is not 0.
    void CopyBordersTo(CBorderLines* target) const;
    void ExportSheet(CMediaSize* media, INT* area, CMirrorSettings* mirror) const;

    // Steps of the grid step.
    // The imageable area for `media` through the ticket and the capabilities; false (out
    // untouched) on any failure. The media stays written into the ticket.
    bool QueryImageableArea(const CMediaSize& media, IXMLDOMDocument2* ticket, PTManager* manager,
                            INT* out);
    // Extents of the page media as portrait and as landscape; pairs whose query fails keep
    // what the caller put in them. Writes the page media back into the ticket afterwards.
    void QueryPageExtents(const CMediaSize& pageMedia, IXMLDOMDocument2* ticket,
                          PTManager* manager, float* portraitWidth, float* portraitHeight,
                          float* landscapeWidth, float* landscapeHeight);
    // Writes the media into the ticket; swallows every failure.
    void RestoreMedia(const CMediaSize& media, IXMLDOMDocument2* ticket);
    void BuildCellOrder();

    CGdiplusMatrix cellMatrix;
    INT pageIndex = 0;
    bool rotateSign = false;
    bool turn180 = false;
    bool matrixDirty = true;
    bool gridDirty = true;
    bool rotate90 = false;
    bool pagePortrait = true;
    INT columns = 1;
    INT rows = 1;
    float cellWidth = 0.0f;
    float cellHeight = 0.0f;
    float pageWidth = 0.0f;
    float pageHeight = 0.0f;
    float originX = 0.0f;
    float originY = 0.0f;
    float offsetX = 0.0f;
    float offsetY = 0.0f;
    std::map<INT, std::pair<INT, INT>> cellOrder;  // page index -> {column, row}
    CBorderLines borders;
    float scale = 1.0f;
    CNUpSettings settings;
    CMediaSize sheetMedia;
    INT sheetArea[6] = {0, 0, 0, 0, 0, 0};
    CMirrorSettings sheetMirror;
    const WCHAR* privateNamespace = nullptr;  // borrowed
    bool documentSeen = false;

private:
    void ComputeCellMatrix();
};
