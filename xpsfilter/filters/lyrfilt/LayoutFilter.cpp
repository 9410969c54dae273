// The layout filter object: part hooks that run the processors, and the flush at the end.
#include "xpsfilter/filters/lyrfilt/LayoutFilter.h"

#include "xpsfilter/filters/lyrfilt/PlacementBuilder.h"
#include "xpsfilter/filters/lyrfilt/ScopeProcessors.h"
#include "xpsfilter/filters/lyrfilt/SheetWriter.h"
#include "xpsfilter/framework/XDException.h"

namespace {

// Keeps one layout context for the whole job and runs a chain of short-lived processors over it
// from each part hook. The sequence and document hooks store their part, run the tickets of their
// scope and then the processor for the part itself; the page hook also builds placements and
// transforms before a sheet writer runs. The stages share their results through the context, so
// their order matters, and the first failed HRESULT ends the hook.
constexpr INT kRotationAngle = 270;

}  // namespace

CLayoutFilter::CLayoutFilter() : CXpsPartFilterBase(), context(&GetTicketManager(), GetPrivateNamespace()) {}

CLayoutFilter::~CLayoutFilter() = default;

HRESULT CLayoutFilter::ConnectReaderWriter() {
    HRESULT hr = CXpsPartFilterBase::ConnectReaderWriter();
    // Stored whatever the base call returned; the caller still gets the base result.
    context.angle = kRotationAngle;
    return hr;
}

HRESULT CLayoutFilter::ProcessFixedDocumentSequence(IFixedDocumentSequence* sequence) {
    return ComBoundary([&]() -> HRESULT {
        HRESULT hr = context.SetJob(sequence);
        if (FAILED(hr)) return hr;
        {
            // The inner block destroys the ticket processor before the next stage starts.
            CTicketProcessor tickets(consumer, GetPrivateNamespace(), kJobScope);
            hr = tickets.Run(&context);
        }
        if (FAILED(hr)) return hr;
        CSequenceProcessor sequenceProcessor(consumer);
        return sequenceProcessor.Run(&context);
    });
}

HRESULT CLayoutFilter::ProcessFixedDocument(IFixedDocument* document) {
    return ComBoundary([&]() -> HRESULT {
        HRESULT hr = context.SetDocument(document);
        if (FAILED(hr)) return hr;
        {
            CTicketProcessor tickets(consumer, GetPrivateNamespace(), kDocumentScope);
            hr = tickets.Run(&context);
        }
        if (FAILED(hr)) return hr;
        // Asked only after the document's ticket has been handled. A failed flush keeps the
        // document from reaching its processor.
        if (context.TakeNUpChanged()) {
            CSheetWriter writer(consumer, GetPrivateNamespace());
            hr = writer.Flush(&context);
            if (FAILED(hr)) return hr;
        }
        CDocumentProcessor documentProcessor(consumer);
        return documentProcessor.Run(&context);
    });
}

HRESULT CLayoutFilter::ProcessFixedPage(IFixedPage* page) {
    // Tested before SetPage, so a refused page leaves the context as it was.
    if (!consumer) return E_PENDING;
    return ComBoundary([&]() -> HRESULT {
        HRESULT hr = context.SetPage(page);
        if (FAILED(hr)) return hr;
        {
            CTicketProcessor tickets(consumer, GetPrivateNamespace(), kPageScope);
            hr = tickets.Run(&context);
        }
        if (FAILED(hr)) return hr;
        {
            CPlacementBuilder builder;
            hr = builder.Run(&context);
        }
        if (FAILED(hr)) return hr;
        {
            CTransformComputer transforms;
            hr = transforms.Run(&context);
        }
        if (FAILED(hr)) return hr;
        CSheetWriter writer(consumer, GetPrivateNamespace());
        return writer.Run(&context);
    });
}

HRESULT CLayoutFilter::OnPartsDone() {
    return ComBoundary([&]() -> HRESULT {
        // A new writer can finish the sheet because the state that outlives a page hook is in the
        // context, not in the writer.
        CSheetWriter writer(consumer, GetPrivateNamespace());
        return writer.Flush(&context);
    });
}
