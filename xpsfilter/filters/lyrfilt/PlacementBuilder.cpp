// The placement builder and the transform computer that fills the placements' matrices.
#include "xpsfilter/filters/lyrfilt/PlacementBuilder.h"

#include "xpsfilter/filters/lyrfilt/NUpArrangement.h"
#include "xpsfilter/filters/lyrfilt/PosterTiling.h"
#include "xpsfilter/framework/XDException.h"

namespace {

// A GDI+ matrix for the length of one step, identity at first.
class ScopedMatrix {
public:
    // Throws instead of leaving a null matrix, so callers can use Get() without a check. The
    // visitors create one per visit, and the destructor frees it on every way out, exceptions
    // included.
    ScopedMatrix() {
        if (GdipCreateMatrix(&matrix_) != Ok || !matrix_) throw CXDException(E_OUTOFMEMORY);
    }
    ~ScopedMatrix() { GdipDeleteMatrix(matrix_); }
    ScopedMatrix(const ScopedMatrix&) = delete;
    ScopedMatrix& operator=(const ScopedMatrix&) = delete;
    GpMatrix* Get() const { return matrix_; }

private:
    GpMatrix* matrix_ = nullptr;
};

// A matrix that cannot be queried counts as identity, which makes the callers skip the
// multiplication.
bool IsIdentity(const GpMatrix* matrix) {
    BOOL identity = TRUE;
    return GdipIsMatrixIdentity(matrix, &identity) != Ok || identity;
}

void SetIdentity(GpMatrix* matrix) { GdipSetMatrixElements(matrix, 1, 0, 0, 1, 0, 0); }

}  // namespace

// ---- placement builder ----------------------------------------------------------------------

HRESULT CPlacementBuilder::Run(CLayoutContext* context) {
    if (!context) return E_POINTER;

    context->GetPageMedia(&pageMedia);
    context->GetPageArea(pageArea);
    context->GetPageMirror(&pageMirror);
    // The sheet starts out equal to the page, so when no mode changes it, the page's own media,
    // area and mirror settings are handed on.
    sheetMedia = pageMedia;
    CLayoutContext::CopyArea(sheetArea, pageArea);
    sheetMirror = pageMirror;
    previousSheetMedia = pageMedia;
    CLayoutContext::CopyArea(previousSheetArea, pageArea);
    previousSheetMirror = pageMirror;

    mediaChanged = context->IsMediaChanged();
    ticket = context->currentTicket;
    manager = context->ticketManager;
    // These members carry results from the visit methods back to this one. They are reset on each
    // run, because a mode that is not visited would otherwise leave the values of an earlier page
    // in place.
    completePendingFirst = false;
    pagesPerSheet = 0;
    pageIndex = 0;
    spareFlag = false;
    tiles = 0;

    // The active modes call back into VisitNUp and VisitPoster, which fill the members read below.
    HRESULT hr = context->AcceptActiveModes(this);
    if (FAILED(hr)) return hr;

    CPlacementList entries;
    // The media changed while a sheet was partly filled, so an extra entry goes ahead of the
    // page's own entries.
    if (mediaChanged && completePendingFirst) {
        entries.emplace_back(false, false, true, false, false, true);
    }
    if (tiles > 0) {
        // Each tile takes two entries that differ only in their first flag, so 4 tiles give 8
        // entries.
        for (INT tile = 0; tile < tiles; ++tile) {
            entries.emplace_back(false, true, false, false, false, true);
            entries.emplace_back(true, true, false, false, false, true);
        }
    } else {
        entries.emplace_back();
    }

    // Counts on a copy; the layout's own index moves later, when CTransformComputer calls
    // AdvancePage. With 4 pages per sheet, index 0 sets startSheet and clears endSheet, indexes 1
    // and 2 only clear endSheet, and index 3 leaves endSheet as constructed and wraps to 0.
    INT index = pageIndex;
    for (CPlacement& entry : entries) {
        if (!entry.IsPageEntry()) continue;
        entry.spare = spareFlag;
        if (pagesPerSheet > 0) {
            if (index == 0 || entry.posterTile) entry.startSheet = true;
            ++index;
            if (index >= pagesPerSheet) {
                index = 0;
            } else {
                entry.endSheet = false;
            }
        } else if (entry.posterTile) {
            entry.startSheet = true;
        }
    }

    context->SetPlacements(entries);
    context->SetSheetMedia(sheetMedia);
    context->SetSheetArea(sheetArea);
    context->SetSheetMirror(sheetMirror);
    context->SetPreviousSheetMedia(previousSheetMedia);
    context->SetPreviousSheetArea(previousSheetArea);
    context->SetPreviousSheetMirror(previousSheetMirror);
    return S_OK;
}

HRESULT CPlacementBuilder::VisitNUp(CNUpLayout* nup) {
    if (!nup) return E_POINTER;
    pagesPerSheet = nup->settings.pagesPerSheet;
    pageIndex = nup->pageIndex;
    // Exported before anything is recomputed, so the previous-sheet members describe the sheet
    // that earlier pages were placed on, even if this page brings other media.
    nup->ExportSheet(&previousSheetMedia, previousSheetArea, &previousSheetMirror);

    if (mediaChanged) {
        // A non-zero index means the current sheet already holds pages. This must be tested before
        // the index is reset below.
        if (pageIndex != 0) completePendingFirst = true;
        nup->MarkGridDirty();
        nup->matrixDirty = true;
        nup->pageIndex = 0;
        pageIndex = 0;
    }
    // Only a page that opens a sheet may set up the grid; later pages have to fit the cells
    // already in use. After a media change the index is 0 again, so the grid is rebuilt from the
    // new page.
    if (pageIndex == 0) {
        nup->ComputeGrid(pageMedia, pageArea, pageMirror, ticket, manager);
    }
    // Done for every page, since pages sharing a sheet may differ in orientation.
    nup->ComputeRotation(pageMedia.orientation, pageArea);
    // The second export picks up the sheet that ComputeGrid may just have changed.
    nup->ExportSheet(&sheetMedia, sheetArea, &sheetMirror);
    return S_OK;
}

HRESULT CPlacementBuilder::VisitPoster(CPosterLayout* poster) {
    if (!poster) return E_POINTER;
    poster->Fit(pageArea);
    poster->GetTiles(&tiles);
    // VisitNUp writes the same sheet members, so the visitor that runs last decides them; the
    // values set here stand only if N-up was visited first.
    if (tiles > 0) {
        // Tile sheets are sized from the page, so their tickets describe the page's media, not
        // that of a 1-up grid computed for an earlier page.
        sheetMedia = pageMedia;
        CLayoutContext::CopyArea(sheetArea, pageArea);
        sheetMirror = pageMirror;
    }
    return S_OK;
}

// ---- transform computer ---------------------------------------------------------------------

CTransformComputer::CTransformComputer() = default;

CTransformComputer::~CTransformComputer() = default;

HRESULT CTransformComputer::Run(CLayoutContext* context) {
    if (!context) return E_POINTER;

    // The entries are filled in this local list and handed back after the loop, so a failed visit
    // returns without storing a partly computed list.
    CPlacementList work = context->GetPlacements();
    INT area[6];
    context->GetPageArea(area);

    HRESULT hr = S_OK;
    for (CPlacement& entry : work) {
        posterEntry = entry.posterTile;
        // The area holds left, top, width and height from index 2 on, in microns. A left of 6350
        // and a width of 203200 give clip edges of about 24.00 and 792.01.
        clipLeft = static_cast<float>(area[2]) / kMicronsPerPixel;
        clipTop = static_cast<float>(area[3]) / kMicronsPerPixel;
        clipRight = static_cast<float>(area[2] + area[4]) / kMicronsPerPixel;
        clipBottom = static_cast<float>(area[3] + area[5]) / kMicronsPerPixel;
        borders = CBorderLines();
        // The visitors append to these matrices, so each entry has to start from identity or it
        // would inherit the placement of the one before.
        SetIdentity(nupMatrix);
        SetIdentity(posterMatrix);

        // Entries that carry no page keep their matrix and clip, and do not advance the cell or
        // tile position.
        if (!entry.IsPageEntry()) continue;

        hr = context->AcceptActiveModes(this);
        if (FAILED(hr)) return hr;

        SetIdentity(entry.matrix);
        // Appending makes the poster step act on the page first and the N-up step on its result.
        // For a poster tile the N-up matrix is still identity, because VisitNUp returns early.
        if (!IsIdentity(posterMatrix)) GdipMultiplyMatrix(entry.matrix, posterMatrix, MatrixOrderAppend);
        if (!IsIdentity(nupMatrix)) GdipMultiplyMatrix(entry.matrix, nupMatrix, MatrixOrderAppend);
        // Border lines belong to the sheet, so only the entry that starts one carries them.
        if (entry.startSheet && borders.HasLines()) entry.borders = borders;
        entry.clipLeft = clipLeft;
        entry.clipTop = clipTop;
        entry.clipRight = clipRight;
        entry.clipBottom = clipBottom;
    }

    context->SetPlacements(work);
    return hr;
}

HRESULT CTransformComputer::VisitNUp(CNUpLayout* nup) {
    if (!nup) return E_POINTER;
    if (posterEntry) {
        // A poster page interrupts the arrangement: the next page opens a fresh grid.
        nup->MarkGridDirty();
        nup->pageIndex = 0;
        nup->matrixDirty = true;
        return S_OK;
    }
    ScopedMatrix matrix;
    if (nup->settings.pagesPerSheet == 1) {
        nup->GetSingleSheetMatrix(matrix.Get());
        GdipMultiplyMatrix(nupMatrix, matrix.Get(), MatrixOrderAppend);
    } else {
        nup->GetCellMatrix(matrix.Get());
        GdipMultiplyMatrix(nupMatrix, matrix.Get(), MatrixOrderAppend);
        // The index must be tested before AdvancePage moves it, so that the first page of the
        // sheet gets the borders. The result of AdvancePage can be ignored, as it sets the index
        // back to 0 itself when the sheet is full.
        if (nup->pageIndex == 0) nup->CopyBordersTo(&borders);
    }
    (void)nup->AdvancePage();
    return S_OK;
}

HRESULT CTransformComputer::VisitPoster(CPosterLayout* poster) {
    if (!poster) return E_POINTER;
    ScopedMatrix matrix;
    poster->GetTileMatrix(matrix.Get());
    GdipMultiplyMatrix(posterMatrix, matrix.Get(), MatrixOrderAppend);
    // The corners go in as the page's clip and are read back after GetTileClip, so Run stores the
    // tile's clip in the entry. NextTile comes last, because the matrix and the clip must both
    // belong to the current tile.
    GpPointF topLeft{clipLeft, clipTop}, bottomRight{clipRight, clipBottom};
    poster->GetTileClip(&topLeft, &bottomRight);
    clipLeft = topLeft.X;
    clipTop = topLeft.Y;
    clipRight = bottomRight.X;
    clipBottom = bottomRight.Y;
    (void)poster->NextTile();
    return S_OK;
}
