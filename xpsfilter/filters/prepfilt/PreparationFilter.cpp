// The preparation filter object: its part hooks, which rewrite each page.
#include "xpsfilter/filters/prepfilt/PreparationFilter.h"

#include <new>

#include "platform/xml/msxml.h"
#include "xpsfilter/filters/prepfilt/PageRewriter.h"
#include "xpsfilter/filters/prepfilt/PageSettings.h"
#include "xpsfilter/framework/StreamAdapters.h"
#include "xpsfilter/framework/XDException.h"

// Keeps the job, document and page print tickets current and turns a page's ticket settings into
// new page markup. Each hook first updates its own ticket through the shared ticket manager and
// ends by handing its part to the consumer. A sequence or document may get a new ticket part on
// the way. A page goes through more: its settings are read, their resources attached, its markup
// parsed and written anew, and its ticket replaced if the settings changed it. A null part gives
// E_POINTER, and a missing consumer gives E_PENDING.
CPreparationFilter::CPreparationFilter() = default;
CPreparationFilter::~CPreparationFilter() = default;

// The settings are read from a private copy because reading may change the document it works on,
// and the merged ticket belongs to the ticket manager. Nothing is returned, so both callers go on
// to the consumer whatever the outcome here.
template <class Part>
void CPreparationFilter::ReviewScopeTicket(Part* part, int scope, const WCHAR* tag) {
    ComBoundary([&]() -> HRESULT {
        IXMLDOMDocument2* merged = nullptr;  // borrowed from the ticket manager
        HRESULT hr = ticketManager.GetScopeTicket(scope, &merged);
        if (FAILED(hr)) return hr;
        if (!merged) return E_PENDING;

        ComPtr<IXMLDOMDocument2> copy;
        hr = CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_ALL, IID_IXMLDOMDocument2,
                              reinterpret_cast<void**>(&copy));
        if (FAILED(hr)) return hr;
        if (!copy) return E_FAIL;
        ComPtr<IStream> stream;
        // The DOM document offers its content as a stream, so the copy loads straight from it
        // without an intermediate string.
        hr = merged->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream));
        if (FAILED(hr)) return hr;
        VARIANT_BOOL loaded = VARIANT_FALSE;
        ComVariant source(static_cast<IUnknown*>(stream.Get()));
        hr = copy->load(source, &loaded);
        if (FAILED(hr)) return hr;
        // A DOM load can report a parse failure through this flag while the HRESULT is still a
        // success code, so both are tested.
        if (loaded != VARIANT_TRUE) return E_FAIL;

        CPageSettings settings(&ticketManager, privateNamespace, propertyBag);
        INT changed = 0;
        hr = settings.ReadSettings(copy, scope, 0, &changed);
        if (FAILED(hr) || !settings.HasOutput() || !changed) return hr;
        ComPtr<IPartPrintTicket> ticketPart;
        hr = MakeTicketPart(copy, tag, &ticketPart);
        if (FAILED(hr)) return hr;
        part->SetPrintTicket(ticketPart);
        return S_OK;
    });
}

HRESULT CPreparationFilter::ProcessFixedDocumentSequence(IFixedDocumentSequence* sequence) {
    if (!sequence) return E_POINTER;
    HRESULT hr = ticketManager.UpdateJobTicket(sequence);
    if (FAILED(hr)) return hr;
    if (ticketManager.jobHasTicket) ReviewScopeTicket(sequence, kPTJobScope, u"SC_JOB");
    return consumer ? consumer->SendFixedDocumentSequence(sequence) : E_PENDING;
}

HRESULT CPreparationFilter::ProcessFixedDocument(IFixedDocument* document) {
    if (!document) return E_POINTER;
    HRESULT hr = ticketManager.UpdateDocumentTicket(document);
    if (FAILED(hr)) return hr;
    if (ticketManager.documentHasTicket) ReviewScopeTicket(document, kPTDocumentScope, u"SC_DOC");
    return consumer ? consumer->SendFixedDocument(document) : E_PENDING;
}

HRESULT CPreparationFilter::RewritePage(IFixedPage* page, IPrintWriteStream* output, CPageSettings* settings) {
    return ComBoundary([&]() -> HRESULT {
        ComPtr<CPageRewriter> rewriter;
        rewriter.Attach(new CPageRewriter(output, settings));
        // No step below returns early: hr carries the first failure along, so that FinishParse is
        // reached and is told of it.
        HRESULT hr = S_OK;
        {
            ComPtr<ISAXXMLReader> reader;
            hr = CoCreateInstance(CLSID_SAXXMLReader60, nullptr, CLSCTX_ALL, IID_ISAXXMLReader,
                                  reinterpret_cast<void**>(&reader));
            if (SUCCEEDED(hr) && !reader) hr = E_FAIL;
            // The handler must be in place before parse, which sends its events while it runs.
            if (SUCCEEDED(hr)) hr = reader->putContentHandler(rewriter);
            ComPtr<IPrintReadStream> input;
            if (SUCCEEDED(hr)) hr = page->GetStream(&input);
            if (SUCCEEDED(hr) && !input) hr = E_POINTER;
            ComPtr<ISequentialStream> adapter;
            if (SUCCEEDED(hr)) {
                adapter.Attach(new (std::nothrow) CSequentialStreamAdapter(input));
                if (!adapter) hr = E_OUTOFMEMORY;
            }
            if (SUCCEEDED(hr)) {
                ComVariant source(static_cast<IUnknown*>(adapter.Get()));
                hr = reader->parse(source);
            }
            // The reader lets go of the rewriter before the rewriter goes.
        }
        // The markup the rewriter still holds is written before the stream is closed.
        hr = rewriter->FinishParse(hr);
        rewriter = nullptr;
        return hr;
    });
}

HRESULT CPreparationFilter::ProcessFixedPage(IFixedPage* page) {
    if (!page) return E_POINTER;
    HRESULT hr = ticketManager.UpdatePageTicket(page);
    if (FAILED(hr)) return hr;
    IXMLDOMDocument2* ticket = nullptr;  // borrowed from the ticket manager
    hr = ticketManager.GetScopeTicket(kPTPageScope, &ticket);
    if (FAILED(hr)) return hr;
    if (!consumer) return E_PENDING;

    CPageSettings settings(&ticketManager, privateNamespace, propertyBag);
    INT changed = 0;
    // The value is 1 while the page counter stands at 1 and 0 from the second page on.
    const INT publish = pagesInDocument == 1 ? 1 : 0;
    hr = settings.ReadSettings(ticket, kPTPageScope, publish, &changed);
    // ERROR_NOT_FOUND is a failing HRESULT too, so this test has to come before the general one.
    // In both cases the page is passed on with its markup untouched.
    if (hr == HRESULT_FROM_WIN32(ERROR_NOT_FOUND) || (SUCCEEDED(hr) && !settings.HasOutput()))
        return consumer->SendFixedPage(page);
    if (FAILED(hr)) return hr;

    // This comes before the rewrite because a text watermark has no font URI, and so cannot build
    // its markup, until it has been attached.
    settings.AttachToPage(consumer, page, &partMap);

    ComPtr<IPrintWriteStream> output;
    hr = page->GetWriteStream(&output);
    if (FAILED(hr)) return hr;
    if (!output) return E_POINTER;
    hr = RewritePage(page, output, &settings);
    // The stream is closed before hr is looked at, so a failed rewrite closes it as well.
    output->Close();
    if (FAILED(hr)) return hr;

    // Only a page with a ticket of its own gets a new one. Here the merged ticket itself was read,
    // not a copy, so it already holds the changes.
    if (changed && ticketManager.pageHasTicket) {
        ComPtr<IPartPrintTicket> ticketPart;
        hr = MakeTicketPart(ticket, u"SC", &ticketPart);
        if (FAILED(hr)) return hr;
        hr = page->SetPrintTicket(ticketPart);
        if (FAILED(hr)) return hr;
    }
    output = nullptr;
    return consumer->SendFixedPage(page);
}
