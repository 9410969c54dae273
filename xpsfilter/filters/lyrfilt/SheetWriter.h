// The last processor of a source page: carries out the placements, opening, filling, completing
// and sending sheets, or sending the page unchanged when no layout is in force. Also flushes
// the sheet left pending after the last part.
#pragma once

#include "platform/com/com.h"
#include "platform/gdiplus/gdiplus.h"
#include "platform/pipeline/interfaces.h"
#include "xpsfilter/filters/lyrfilt/LayoutModes.h"
#include "xpsfilter/filters/lyrfilt/PlacementMatrix.h"
#include "xpsfilter/framework/GdiplusMatrix.h"

class CLayoutContext;

class CSheetWriter : public CLayoutProcessor {
public:
    // Raises CXDException(E_OUTOFMEMORY) when no matrix can be had.
    CSheetWriter(IXpsDocumentConsumer* consumer, const WCHAR* privateNamespace);
    CSheetWriter(const CSheetWriter&) = delete;
    CSheetWriter& operator=(const CSheetWriter&) = delete;

    // Once per source page, after the transform computer. The placement list is emptied and
    // the page ended in every case; the first failure is returned.
    HRESULT Run(CLayoutContext* context);
    // Completes and sends the pending sheet, if any; resets the previous-sheet records.
    HRESULT Flush(CLayoutContext* context);

    HRESULT VisitPoster(CPosterLayout* poster) override;
    HRESULT VisitNUp(CNUpLayout* nup) override;
    ~CSheetWriter() override;

    // First part counter of a run: the tick count, or one past the last counter used by an
    // earlier run when the tick count has not passed it, so that part names stay unique.
    static INT StartPartCounter();
    // Records the counter a run ended with (one past the last name it formed).
    static void EndPartCounter(INT next);

private:
    ComPtr<IXpsDocumentConsumer> consumer;
    const WCHAR* privateNamespace;  // borrowed
    CGdiplusPlacementMatrix placement;
    bool closeAfter = false;
    bool blankEntry = false;
    bool completeEntry = false;
    bool posterEntry = false;
    CGdiplusMatrix sheetMatrix;
    bool blankRequested = false;
};
