// The two processors that turn a source page into placements: the placement builder decides
// the entries and the sheet media, the transform computer fills their matrices and clips.
#pragma once

#include "platform/com/com.h"
#include "platform/gdiplus/gdiplus.h"
#include "platform/xml/msxml.h"
#include "xpsfilter/filters/lyrfilt/LayoutContext.h"
#include "xpsfilter/filters/lyrfilt/LayoutModes.h"
#include "xpsfilter/filters/lyrfilt/LayoutSettings.h"
#include "xpsfilter/framework/GdiplusMatrix.h"
#include "xpsfilter/framework/MediaSize.h"

class PTManager;

class CPlacementBuilder : public CLayoutProcessor {
public:
    CPlacementBuilder() = default;
    // Builds the context's placements for the current page and records the sheet media, area
    // and mirror settings (and those of the sheet before). A failed visit is returned with the
    // context untouched.
    HRESULT Run(CLayoutContext* context);

    HRESULT VisitPoster(CPosterLayout* poster) override;
    HRESULT VisitNUp(CNUpLayout* nup) override;
    ~CPlacementBuilder() override = default;

    bool completePendingFirst = false;
    INT pagesPerSheet = 0;
    INT pageIndex = 0;
    bool spareFlag = false;
    INT tiles = 0;
    bool mediaChanged = false;
    ComPtr<IXMLDOMDocument2> ticket;
    PTManager* manager = nullptr;
    CMediaSize pageMedia;
    INT pageArea[6] = {0, 0, 0, 0, 0, 0};
    CMirrorSettings pageMirror;
    CMediaSize sheetMedia;
    INT sheetArea[6] = {0, 0, 0, 0, 0, 0};
    CMirrorSettings sheetMirror;
    CMediaSize previousSheetMedia;
    INT previousSheetArea[6] = {0, 0, 0, 0, 0, 0};
    CMirrorSettings previousSheetMirror;
};

class CTransformComputer : public CLayoutProcessor {
public:
    // Raises CXDException(E_OUTOFMEMORY) when the matrices cannot be had.
    CTransformComputer();
    CTransformComputer(const CTransformComputer&) = delete;
    CTransformComputer& operator=(const CTransformComputer&) = delete;
    // Fills matrix, clip and border lines of every page entry of the context's placements.
    HRESULT Run(CLayoutContext* context);

    HRESULT VisitPoster(CPosterLayout* poster) override;
    HRESULT VisitNUp(CNUpLayout* nup) override;
    ~CTransformComputer() override;

    CGdiplusMatrix nupMatrix;
    CGdiplusMatrix posterMatrix;
    float clipLeft = 0.0f;
    float clipTop = 0.0f;
    float clipRight = 0.0f;
    float clipBottom = 0.0f;
    CBorderLines borders;
    bool posterEntry = false;
};
