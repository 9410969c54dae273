// The sheet writer, which carries out a page's placements, and the flush of the last sheet.
#include "xpsfilter/filters/lyrfilt/SheetWriter.h"

#include <mutex>

#include "platform/win32/win32.h"
#include "xpsfilter/filters/lyrfilt/LayoutContext.h"
#include "xpsfilter/filters/lyrfilt/PageIntoCanvasWriter.h"
#include "xpsfilter/filters/lyrfilt/PageWrapperWriter.h"
#include "xpsfilter/filters/lyrfilt/SheetParts.h"
#include "xpsfilter/framework/PrintTicketPart.h"
#include "xpsfilter/framework/XDException.h"

namespace {

// Carries out the placements of a source page on output sheets. Run takes the placements and
// active modes from the layout context and, entry by entry, completes the pending sheet, places
// the page on a new or pending sheet, or passes the page on as it is. A sheet that stays open
// between entries or between pages is kept in the context, and Flush completes and sends what is
// left there. The counter variables below carry the part numbering from one run to the next and
// are touched only under counterMutex.
std::mutex counterMutex;
// Tells a recorded counter from the initial 0. Without it, a first tick count with its top bit set
// would seem to lie before 0, and the numbering would start at 0.
bool counterUsed = false;
INT nextFreeCounter = 0;

void ResetToIdentity(GpMatrix* matrix) { GdipSetMatrixElements(matrix, 1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f); }

// A missing matrix or a failed query counts as the identity, so the page is then sent without
// being wrapped.
bool IsIdentity(GpMatrix* matrix) {
    BOOL identity = TRUE;
    if (!matrix || GdipIsMatrixIdentity(matrix, &identity) != Ok) return true;
    return identity != FALSE;
}

// The handler's last markup is written before the caller goes on; a failed write fails the page.
HRESULT WrapPage(IFixedPage* page, IPrintWriteStream* stream, CPlacementMatrix* placement) {
    ComPtr<CPageWrapperWriter> handler;
    handler.Attach(new CPageWrapperWriter(stream, placement));
    return handler->FinishParse(ParsePageMarkup(page, handler));
}

// The page's part references are made absolute, as the sheet lives at another place.
HRESULT PlacePage(IFixedPage* page, IPrintWriteStream* stream, CPlacementMatrix* placement) {
    ComPtr<CPageIntoCanvasWriter> handler;
    handler.Attach(new CPageIntoCanvasWriter(stream, placement));
    ComBstr uri;
    // A page whose URI cannot be had is still placed; the handler then simply gets no source URI.
    if (SUCCEEDED(page->GetUri(&uri)) && uri.Get()) handler->SetSourceUri(uri.Get());
    return handler->FinishParse(ParsePageMarkup(page, handler));
}

}  // namespace

// With 1005 recorded, a tick count of 1000 gives a distance of -5 and 1005 is returned, while a
// tick count of 1010 is returned as it is.
INT CSheetWriter::StartPartCounter() {
    const INT ticks = static_cast<INT>(GetTickCount());
    std::lock_guard<std::mutex> lock(counterMutex);
    // Signed distance, so that a wrapped tick count still counts as later.
    if (counterUsed && static_cast<INT>(static_cast<UINT>(ticks) - static_cast<UINT>(nextFreeCounter)) < 0)
        return nextFreeCounter;
    return ticks;
}

void CSheetWriter::EndPartCounter(INT next) {
    std::lock_guard<std::mutex> lock(counterMutex);
    // The record only moves forward: a run that ends below the recorded value leaves it alone. The
    // subtraction is done unsigned because signed overflow is undefined; the cast back gives the
    // signed distance.
    if (!counterUsed || static_cast<INT>(static_cast<UINT>(next) - static_cast<UINT>(nextFreeCounter)) > 0) {
        nextFreeCounter = next;
        counterUsed = true;
    }
}

// A null consumer is accepted here and shows up later, as E_PENDING from Run.
CSheetWriter::CSheetWriter(IXpsDocumentConsumer* documentConsumer, const WCHAR* privateNamespaceUri)
    : consumer(documentConsumer), privateNamespace(privateNamespaceUri) {}

CSheetWriter::~CSheetWriter() = default;

HRESULT CSheetWriter::VisitPoster(CPosterLayout*) { return S_OK; }
HRESULT CSheetWriter::VisitNUp(CNUpLayout*) { return S_OK; }

HRESULT CSheetWriter::Run(CLayoutContext* context) {
    if (!context) return E_POINTER;
    CPlacementList entries = context->GetPlacements();
    CLayoutModeList modes;
    context->GetActiveModes(&modes);
    // The tickets and the page are held by references of their own, so changes to the context
    // during the run cannot release them.
    ComPtr<IXMLDOMDocument2> currentTicket = context->currentTicket;
    ComPtr<IXMLDOMDocument2> savedPageTicket = context->savedPageTicket;
    ComPtr<IFixedPage> sourcePage = context->pagePart;

    INT counter = StartPartCounter();
    // Kept to see afterwards whether the run used up any number.
    const INT firstCounter = counter;
    // Failures return from this lambda and not from Run, so the counter is still recorded and the
    // context still cleaned up below.
    HRESULT result = ComBoundary([&]() -> HRESULT {
        HRESULT hr = S_OK;
        if (!consumer) return E_PENDING;
        for (const CPlacement& entry : entries) {
            blankEntry = entry.blankPage;
            completeEntry = entry.completePending;
            posterEntry = entry.posterTile;
            // A poster tile closes its sheet at once, whatever endSheet says, so each tile gets a
            // sheet of its own.
            closeAfter = entry.endSheet || entry.posterTile;

            // Set back for every entry before the modes visit the writer, so that nothing carries
            // over from the entry before.
            ResetToIdentity(sheetMatrix);
            blankRequested = false;
            for (CLayoutMode* mode : modes) {
                hr = mode->Accept(this);
                if (FAILED(hr)) return hr;
            }

            ComPtr<IFixedPage> toSend;
            if (blankEntry) {
                if (blankRequested && !posterEntry) {
                    INT area[6];
                    context->GetPreviousSheetArea(area);
                    hr = CreateBlankPage(consumer, area, &toSend, &counter);
                    if (SUCCEEDED(hr))
                        hr = AttachSheetTicket(consumer, privateNamespace, toSend,
                                               savedPageTicket ? savedPageTicket.Get() : currentTicket.Get(), context,
                                               kSheetTicketPrevious);
                }
            } else if (completeEntry) {
                // Nothing is placed for such an entry; it only finishes the sheet that earlier
                // entries filled. The pending record is cleared even when completing fails, so the
                // same sheet is not completed a second time by Flush.
                CPendingSheet pending;
                context->GetPendingSheet(&pending);
                hr = CompleteSheet(consumer, &pending);
                if (SUCCEEDED(hr)) toSend = pending.page;
                context->ClearPendingSheet();
            } else {
                CPendingSheet sheet;
                if (entry.startSheet) {
                    INT area[6];
                    if (posterEntry)
                        context->GetPageArea(area);
                    else
                        context->GetSheetArea(area);
                    hr = CreateSheetPart(consumer, area, sheetMatrix, &sheet, &counter);
                    if (SUCCEEDED(hr) && context->HasTicket())
                        hr = AttachSheetTicket(consumer, privateNamespace, sheet.page, currentTicket, context,
                                               kSheetTicketCurrent);
                    if (SUCCEEDED(hr)) {
                        // An entry without border lines leaves the borders of the new sheet as
                        // they were.
                        if (entry.borders.HasLines()) sheet.borders = entry.borders;
                        // Stored before the page is placed, so that a later entry without
                        // startSheet, even one of the next source page, finds the sheet and goes
                        // on filling it.
                        context->SetPendingSheet(sheet);
                    }
                } else {
                    context->GetPendingSheet(&sheet);
                }

                // The sheet can be open although hr already holds a failure, for example when the
                // ticket could not be attached. Nothing is placed then, but the closing step below
                // still runs.
                if (sheet.IsOpen()) {
                    if (SUCCEEDED(hr)) {
                        placement.SetTransform(entry.matrix);
                        placement.SetClip({entry.clipLeft, entry.clipTop}, {entry.clipRight, entry.clipBottom});
                        if (!sourcePage) hr = E_PENDING;
                        if (SUCCEEDED(hr)) hr = PlacePage(sourcePage, sheet.stream, &placement);
                        if (SUCCEEDED(hr)) hr = CopyPageParts(sourcePage, sheet.page);
                    }
                    if (closeAfter) {
                        // Completed even after a failure, but the earlier failure stays the one
                        // reported, and the sheet is sent only when every step succeeded.
                        HRESULT completed = CompleteSheet(consumer, &sheet);
                        if (SUCCEEDED(hr)) hr = completed;
                        if (SUCCEEDED(hr)) toSend = sheet.page;
                        context->ClearPendingSheet();
                    }
                } else if (SUCCEEDED(hr) && sourcePage) {
                    // No sheet was started and none is pending, so the source page itself goes on
                    // to the consumer.
                    if (!IsIdentity(sheetMatrix)) {
                        // Rewritten in place; the sheet matrix is the identity for every entry, so
                        // this does not happen with the modes of this filter.
                        placement.SetTransform(sheetMatrix);
                        ComPtr<IPrintWriteStream> own;
                        hr = sourcePage->GetWriteStream(&own);
                        if (SUCCEEDED(hr) && !own) hr = E_POINTER;
                        if (SUCCEEDED(hr)) {
                            hr = WrapPage(sourcePage, own, &placement);
                            // Closed even when the wrapping failed; the result of Close counts
                            // only when nothing failed before it.
                            HRESULT closed = own->Close();
                            if (SUCCEEDED(hr)) hr = closed;
                        }
                    }
                    if (SUCCEEDED(hr)) toSend = sourcePage;
                }
            }
            // The first failure ends the run. Later entries are not carried out, and pages sent
            // before it stay sent.
            if (FAILED(hr)) return hr;

            // Empty when the entry left its sheet open, so the repeat count goes down per page
            // sent and not per placement.
            if (toSend) {
                consumer->SendFixedPage(toSend);
                if (context->repeatCount > 0) context->DecrementRepeatCount();
            }
        }
        return hr;
    });
    // Recorded after a failed run too, since names may have been formed before the failure.
    if (counter != firstCounter) EndPartCounter(counter);
    context->ClearPlacements();
    context->EndPage();
    return FAILED(result) ? result : S_OK;
}

// With no sheet pending this only resets the records and returns S_OK. The sheet is completed
// before it is sent, and the context forgets it whatever the result, so a second call does not
// send it again.
HRESULT CSheetWriter::Flush(CLayoutContext* context) {
    if (!context) return E_POINTER;
    HRESULT hr = S_OK;
    CPendingSheet pending;
    context->GetPendingSheet(&pending);
    if (pending.IsOpen()) {
        hr = ComBoundary([&]() -> HRESULT {
            HRESULT result = CompleteSheet(consumer, &pending);
            if (SUCCEEDED(result)) result = consumer ? consumer->SendFixedPage(pending.page) : E_PENDING;
            return result;
        });
    }
    context->ClearPendingSheet();
    context->ResetAfterFlush();
    return hr;
}
