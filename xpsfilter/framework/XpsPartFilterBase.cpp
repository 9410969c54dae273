// The XPS part filter base: the part loop and the hooks it hands parts to.
#include "xpsfilter/framework/XpsPartFilterBase.h"

#include "xpsfilter/framework/PrintTicketPart.h"
#include "xpsfilter/framework/XDException.h"

// Carries the parts of an XPS job from the pipeline's reader to its writer. StartOperation enters
// COM, connects both sides, reads the properties and runs the loop, which takes one part at a time
// and hands it to the hook for its kind. The hooks here send the part on, after a ticket update
// for a document or a sequence. If GDI+ did not start, hooksEnabled stays 0 and parts go to the
// consumer without passing through the hooks.
CXpsPartFilterBase::CXpsPartFilterBase() : pagesInDocument(0), documentCount(0), pageCount(0), hooksEnabled(0) {
    hooksEnabled = gdiplus.GetStatus() == Ok ? 1 : 0;
}

CXpsPartFilterBase::~CXpsPartFilterBase() {
    // gdiplus and partMap end with the members; the references are released first here.
    consumer = nullptr;
    provider = nullptr;
    writerObject = nullptr;
    readerObject = nullptr;
}

HRESULT CXpsPartFilterBase::MakeTicketPart(IXMLDOMDocument2* ticket, const WCHAR* tag, IPartPrintTicket** part) {
    return CreatePrintTicketPart(consumer, ticket, tag, part);
}

HRESULT CXpsPartFilterBase::ProcessFixedPage(IFixedPage* page) {
    if (!page) return E_POINTER;
    return consumer ? consumer->SendFixedPage(page) : E_PENDING;
}

HRESULT CXpsPartFilterBase::ProcessFixedDocument(IFixedDocument* document) {
    if (!document) return E_POINTER;
    // A failed ticket update returns before the send, so the document does not reach the consumer.
    HRESULT hr = ticketManager.UpdateDocumentTicket(document);
    if (FAILED(hr)) return hr;
    return consumer ? consumer->SendFixedDocument(document) : E_PENDING;
}

HRESULT CXpsPartFilterBase::ProcessFixedDocumentSequence(IFixedDocumentSequence* sequence) {
    if (!sequence) return E_POINTER;
    HRESULT hr = ticketManager.UpdateJobTicket(sequence);
    if (FAILED(hr)) return hr;
    return consumer ? consumer->SendFixedDocumentSequence(sequence) : E_PENDING;
}

HRESULT CXpsPartFilterBase::ProcessXpsDocument(IXpsDocument* document) {
    if (!document) return E_POINTER;
    return consumer ? consumer->SendXpsDocument(document) : E_PENDING;
}

HRESULT CXpsPartFilterBase::OnPartsDone() { return S_OK; }

HRESULT CXpsPartFilterBase::ConnectReaderWriter() {
    // References from an earlier run are dropped first, so an early return leaves nothing half
    // connected.
    provider = nullptr;
    consumer = nullptr;
    readerObject = nullptr;
    writerObject = nullptr;
    if (!communicator) return E_PENDING;

    IUnknown* reader = nullptr;
    HRESULT hr = communicator->RequestReader(reinterpret_cast<void**>(&reader));
    // The pointer is adopted only after success; whatever a failed request left in it is ignored.
    readerObject.Attach(SUCCEEDED(hr) ? reader : nullptr);
    if (SUCCEEDED(hr)) {
        IUnknown* writer = nullptr;
        hr = communicator->RequestWriter(reinterpret_cast<void**>(&writer));
        writerObject.Attach(SUCCEEDED(hr) ? writer : nullptr);
    }
    if (FAILED(hr)) {
        readerObject = nullptr;
        writerObject = nullptr;
        return hr;
    }

    // The objects are used through the XPS interfaces they answer.
    if (readerObject) provider.Attach(ComQuery<IXpsDocumentProvider>(readerObject).Detach());
    if (writerObject) consumer.Attach(ComQuery<IXpsDocumentConsumer>(writerObject).Detach());
    if (!provider || !consumer) {
        provider = nullptr;
        consumer = nullptr;
        // Both requests succeeded here, but one side gave no object or one without the XPS
        // interface, so the pipeline is asked to shut down as well.
        RequestPipelineShutdown(E_FAIL);
        return E_FAIL;
    }
    return S_OK;
}

HRESULT CXpsPartFilterBase::DispatchPart(IUnknown* part) {
    // The first interface the part answers decides its kind, so the order of these tests matters
    // for a part that answers several.
    if (auto xps = ComQuery<IXpsDocument>(part)) {
        return hooksEnabled ? ProcessXpsDocument(xps) : consumer->SendXpsDocument(xps);
    }
    if (auto sequence = ComQuery<IFixedDocumentSequence>(part)) {
        return hooksEnabled ? ProcessFixedDocumentSequence(sequence) : consumer->SendFixedDocumentSequence(sequence);
    }
    if (auto document = ComQuery<IFixedDocument>(part)) {
        // Counted before the hook runs, so the hook finds its own document included and the page
        // count back at 0. After documents of 2 and 3 pages, documentCount is 2, pageCount 5 and
        // pagesInDocument 3.
        ++documentCount;
        pagesInDocument = 0;
        return hooksEnabled ? ProcessFixedDocument(document) : consumer->SendFixedDocument(document);
    }
    if (auto page = ComQuery<IFixedPage>(part)) {
        ++pagesInDocument;
        ++pageCount;
        return hooksEnabled ? ProcessFixedPage(page) : consumer->SendFixedPage(page);
    }
    // A part of another kind is passed on as it came, without a hook.
    return consumer->SendXpsUnknown(part);
}

HRESULT CXpsPartFilterBase::RunPartLoop() {
    // A connection made by an override may have left either side out.
    if (!provider || !consumer) return E_PENDING;
    for (;;) {
        // The finished mark is read before each part is taken.
        if (finished.load()) break;
        ComPtr<IUnknown> part;
        HRESULT hr = provider->GetXpsPart(&part);
        if (FAILED(hr)) return hr;
        // A null part marks the end of the job. The mark is read again because it may have been
        // set while GetXpsPart was running; the part just taken is then released unsent.
        if (!part || finished.load()) break;
        hr = DispatchPart(part);
        if (FAILED(hr)) return hr;
    }
    // Reached at the normal end and after the finished mark, but not after a failed part.
    return OnPartsDone();
}

HRESULT CXpsPartFilterBase::StartOperation() {
    pagesInDocument = 0;
    documentCount = 0;
    pageCount = 0;

    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // S_FALSE, for a thread already initialised, counts as entered too, since COM requires each
    // successful call to be balanced.
    const bool entered = SUCCEEDED(hr);
    if (entered) {
        // Each stage has its own boundary, so an exception becomes a result and control still
        // reaches EndOperation.
        hr = ComBoundary([&] { return ConnectReaderWriter(); });
        if (SUCCEEDED(hr)) hr = ComBoundary([&] { return ReadPipelineProperties(); });
        if (SUCCEEDED(hr)) {
            hr = ComBoundary([&] { return RunPartLoop(); });
            // Runs even when the loop failed, and its own result is dropped so that the loop's
            // result is the one reported. It is skipped if connecting or reading the properties
            // failed.
            ComBoundary([&] { return consumer ? consumer->CloseSender() : S_OK; });
        }
    }

    // A failure after ShutdownOperation ends quietly: the job is being cancelled anyway.
    return EndOperation(hr, entered);
}
