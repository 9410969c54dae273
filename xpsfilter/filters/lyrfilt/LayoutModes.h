// The two layout modes (N-up, poster) and the processors that visit them, and the records that
// travel between the layout classes: border lines, placements and the sheet being filled.
// Lengths are in 1/96 inch.
#pragma once

#include <vector>

#include "platform/com/com.h"
#include "platform/gdiplus/gdiplus.h"
#include "platform/pipeline/interfaces.h"
#include "xpsfilter/framework/GdiplusMatrix.h"

class CLayoutProcessor;
class CNUpLayout;
class CPosterLayout;

class CLayoutMode {
public:
    // Calls the processor's visit for this mode's kind and returns its result.
    virtual HRESULT Accept(CLayoutProcessor* processor) = 0;
    // Whether the mode takes part in the current job or page.
    virtual bool IsActive() = 0;
    virtual ~CLayoutMode() = default;
};

using CLayoutModeList = std::vector<CLayoutMode*>;

class CLayoutProcessor {
public:
    virtual HRESULT VisitPoster(CPosterLayout* poster) = 0;
    virtual HRESULT VisitNUp(CNUpLayout* nup) = 0;
    virtual ~CLayoutProcessor() = default;
};

// A horizontal segment runs from (x, y) to (end, y), a vertical one from (x, y) to (x, end).
struct BorderSegment {
    float x = 0.0f;
    float y = 0.0f;
    float end = 0.0f;
};

// Lines drawn between the cells of one sheet.
class CBorderLines {
public:
    CBorderLines() = default;

    // Style not 0 and at least one segment.
    bool HasLines() const;

    float thickness = 0.0f;
    float dash = 0.0f;
    std::vector<BorderSegment> horizontal;
    std::vector<BorderSegment> vertical;
    INT style = 0;  // 0 none, 1 solid, other values dashed
};

// One instruction to the sheet writer. An entry that is neither blankPage nor completePending is
// a page entry.
class CPlacement {
public:
    // Only endSheet set, identity matrix, zero clip, no border lines.
    CPlacement() = default;
    // The six flags in member order; the matrix (when given) and border lines are copied.
    CPlacement(bool blankPage, bool posterTile, bool completePending, bool spare, bool startSheet,
               bool endSheet, const GpMatrix* matrix = nullptr,
               const CBorderLines* borders = nullptr);

    bool IsPageEntry() const { return !blankPage && !completePending; }

    bool blankPage = false;
    bool posterTile = false;
    bool completePending = false;
    bool spare = false;
    bool startSheet = false;
    bool endSheet = true;
    CGdiplusMatrix matrix;       // page-to-sheet transform; a copy has its own
    float clipLeft = 0.0f;       // clip in source-page coordinates
    float clipTop = 0.0f;
    float clipRight = 0.0f;
    float clipBottom = 0.0f;
    CBorderLines borders;
};

using CPlacementList = std::vector<CPlacement>;

// The sheet being filled. Copies add references; assigning an empty record releases the page
// and the stream without closing the stream.
class CPendingSheet {
public:
    CPendingSheet() = default;
    CPendingSheet(const CPendingSheet& other) = default;
    CPendingSheet& operator=(const CPendingSheet& other) = default;
    ~CPendingSheet() = default;

    bool IsOpen() const { return page && stream; }

    ComPtr<IFixedPage> page;
    ComPtr<IPrintWriteStream> stream;
    bool canvasOpen = false;
    CBorderLines borders;
};
