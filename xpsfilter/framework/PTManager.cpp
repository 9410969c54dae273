// The print-ticket manager: the provider, the base ticket and each scope's merged ticket.
#include "xpsfilter/framework/PTManager.h"

#include <memory>

#include "xpsfilter/framework/DebugTrace.h"
#include "xpsfilter/framework/StreamAdapters.h"
#include "xpsfilter/framework/XDException.h"

namespace {

// Keeps a chain of print tickets as XML documents, in which each scope's ticket is its parent's
// ticket, copied or merged with a delta. Initialize has to come first, because it opens the
// provider that merges and loads the base ticket that starts the chain. After that a part's update
// either merges the part's own ticket or derives a copy, and readers get the result through
// GetScopeTicket. Documents travel between the XML parser and the provider as streams, so a copy
// is made by reading one document's stream into a new document.
HRESULT NewDomDocument(IXMLDOMDocument2** document) {
    return CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_ALL, IID_IXMLDOMDocument2,
                            reinterpret_cast<void**>(document));
}

// The parser's document object offers its XML through IStream, so a ticket can be handed to the
// provider, or capabilities received from it, without a separate text buffer.
HRESULT DocumentStream(IXMLDOMDocument2* document, IStream** stream) {
    return document->QueryInterface(IID_IStream, reinterpret_cast<void**>(stream));
}

HRESULT Rewind(IStream* stream) {
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    return stream->Seek(zero, STREAM_SEEK_SET, nullptr);
}

// Loads the document from a stream object; E_FAIL when the XML is not acceptable.
HRESULT LoadFrom(IXMLDOMDocument2* document, IUnknown* source) {
    ComVariant input(source);
    VARIANT_BOOL ok = VARIANT_FALSE;
    HRESULT hr = document->load(input, &ok);
    if (FAILED(hr)) return hr;
    // The parser can report malformed XML with S_FALSE, which passes the FAILED test, so the flag
    // has to be checked as well.
    return ok == VARIANT_TRUE ? S_OK : E_FAIL;
}

// The provider's error text in the ANSI code page, one byte per character.
HRESULT ErrorTextToAnsi(BSTR text, std::unique_ptr<char[]>* out) {
    UINT length = SysStringLen(text);
    std::unique_ptr<char[]> bytes(new (std::nothrow) char[length + 1]);
    if (!bytes) return E_OUTOFMEMORY;
    int n = 0;
    // An empty text skips the conversion, because WideCharToMultiByte treats a zero length as an
    // error; the result is then just the terminator.
    if (length) {
        n = WideCharToMultiByte(CP_ACP, 0, text, static_cast<int>(length), bytes.get(),
                                static_cast<int>(length), nullptr, nullptr);
        // The output has room for one byte per character, so a character that needs two makes the
        // call return 0 and ends here with E_FAIL.
        if (n != static_cast<int>(length)) return E_FAIL;
    }
    // With an explicit length the call writes no terminator. Five characters give a buffer of 6
    // bytes, n = 5 and the zero at index 5.
    bytes[static_cast<size_t>(n)] = 0;
    *out = std::move(bytes);
    return S_OK;
}

}  // namespace

PTManager::PTManager() : provider(nullptr), jobHasTicket(0), documentHasTicket(0), pageHasTicket(0) {}

PTManager::~PTManager() {
    CloseProvider();
    pageTicket = nullptr;
    documentTicket = nullptr;
    jobTicket = nullptr;
    baseTicket = nullptr;
}

// The handle is cleared whatever the provider's close returns, so a second call does nothing. The
// filter base relies on this: its destructor closes the provider and then this class's destructor
// calls here again.
HRESULT PTManager::CloseProvider() {
    if (!provider) return S_OK;
    HRESULT hr = PTCloseProvider(provider);
    provider = nullptr;
    return hr;
}

HRESULT PTManager::Initialize(IPrintReadStream* defaultTicket, BSTR printerName) {
    // The old provider is closed before the arguments are checked, so a refused call leaves the
    // manager without one and later merges give E_PENDING.
    CloseProvider();
    if (!defaultTicket) return E_POINTER;
    // SysStringLen gives 0 for a null BSTR, so a null name is refused along with an empty one.
    if (SysStringLen(printerName) == 0) return E_INVALIDARG;
    HRESULT hr = PTOpenProvider(printerName, 1, &provider);
    if (FAILED(hr)) {
        provider = nullptr;
        return hr;
    }
    ComPtr<IStream> adapter;
    try {
        adapter.Attach(new CStreamAdapter(defaultTicket));
    } catch (const CXDException& e) {
        return e.hr;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    // If this load fails the provider stays open but there is no base ticket, and EnsureScopes
    // answers E_PENDING.
    return LoadBaseTicket(adapter);
}

// Builds the document in a local pointer and hands it over only after a complete load, so a
// failure past the argument check leaves the output null. The caller owns the result.
HRESULT PTManager::LoadTicket(IStream* stream, IXMLDOMDocument2** document) {
    if (!stream || !document) return E_POINTER;
    *document = nullptr;
    ComPtr<IXMLDOMDocument2> doc;
    HRESULT hr = NewDomDocument(&doc);
    if (FAILED(hr)) return hr;
    // The stream may have just been written or read, which leaves its position past the start;
    // without the rewind the parser would miss the XML.
    hr = Rewind(stream);
    if (FAILED(hr)) return hr;
    hr = LoadFrom(doc, stream);
    if (FAILED(hr)) return hr;
    *document = doc.Detach();
    return S_OK;
}

HRESULT PTManager::LoadBaseTicket(IStream* stream) {
    // The scope tickets were derived from the old base, so they go with it, even when the new load
    // then fails.
    pageTicket = nullptr;
    documentTicket = nullptr;
    jobTicket = nullptr;
    baseTicket = nullptr;
    if (!stream) return E_POINTER;
    return LoadTicket(stream, &baseTicket);
}

HRESULT PTManager::CloneTicket(IXMLDOMDocument2* parent, IXMLDOMDocument2** document) {
    if (!parent) return E_POINTER;
    ComPtr<IStream> stream;
    HRESULT hr = DocumentStream(parent, &stream);
    if (FAILED(hr)) return hr;
    return LoadTicket(stream, document);
}

// Fills in missing tickets from the job downwards, since each is cloned from the one above. With
// only the base loaded, scope 0 clones base to job, job to document and document to page; scope 1
// stops at the document. Tickets already present are kept, and those made before a failure stay.
HRESULT PTManager::EnsureScopes(int scope) {
    if (!baseTicket) return E_PENDING;
    HRESULT hr = S_OK;
    if (scope <= kPTJobScope && !jobTicket) {
        hr = CloneTicket(baseTicket, &jobTicket);
        if (FAILED(hr)) return hr;
    }
    if (scope <= kPTDocumentScope && !documentTicket) {
        hr = CloneTicket(jobTicket, &documentTicket);
        if (FAILED(hr)) return hr;
    }
    if (scope <= kPTPageScope && !pageTicket) {
        hr = CloneTicket(documentTicket, &pageTicket);
        if (FAILED(hr)) return hr;
    }
    return hr;
}

// Drops the scope and those below it: scope 2 clears all three tickets, scope 1 document and page,
// scope 0 the page alone. The base ticket is not touched.
void PTManager::DropScopes(int scope) {
    if (scope >= kPTPageScope) pageTicket = nullptr;
    if (scope >= kPTDocumentScope) documentTicket = nullptr;
    if (scope >= kPTJobScope) jobTicket = nullptr;
}

HRESULT PTManager::LoadPartTicket(int scope, IPartPrintTicket* ticketPart) {
    if (!ticketPart) return E_POINTER;
    ComPtr<IXMLDOMDocument2> doc;
    HRESULT hr = NewDomDocument(&doc);
    if (FAILED(hr)) return hr;
    ComPtr<IPrintReadStream> stream;
    hr = ticketPart->GetStream(&stream);
    if (FAILED(hr)) return hr;
    if (!stream) return E_POINTER;
    ComPtr<ISequentialStream> adapter;
    // This adapter is sequential and has no Seek, so the document is loaded straight from it
    // rather than through LoadTicket, which rewinds.
    adapter.Attach(new (std::nothrow) CSequentialStreamAdapter(stream));
    if (!adapter) return E_OUTOFMEMORY;
    hr = LoadFrom(doc, adapter);
    if (FAILED(hr)) return hr;
    // SetScopeTicket is virtual, so a derived class's override also receives the tickets that come
    // from parts.
    return SetScopeTicket(scope, doc);
}

// One path for the three part types, which need only offer GetPrintTicket. The definition can stay
// here because the method is private and its three callers follow in the same source.
template <class Part>
HRESULT PTManager::UpdatePartScope(int scope, Part* part, LONG* mark) {
    if (!part) return E_POINTER;
    ComPtr<IPartPrintTicket> ticketPart;
    HRESULT hr = part->GetPrintTicket(&ticketPart);
    if (SUCCEEDED(hr)) {
        hr = ticketPart ? LoadPartTicket(scope, ticketPart) : E_POINTER;
        *mark = 1;
        return hr;
    }
    // Not found means that the part has no ticket of its own. The scope is dropped before it is
    // derived, because EnsureScopes would otherwise keep the previous part's ticket.
    if (hr == HRESULT_FROM_WIN32(ERROR_NOT_FOUND)) {
        DropScopes(scope);
        hr = EnsureScopes(scope);
        *mark = 0;
        return hr;
    }
    // Any other failure is passed on with the tickets and the mark unchanged.
    return hr;
}

HRESULT PTManager::UpdateJobTicket(IFixedDocumentSequence* sequence) {
    return UpdatePartScope(kPTJobScope, sequence, &jobHasTicket);
}

HRESULT PTManager::UpdateDocumentTicket(IFixedDocument* document) {
    return UpdatePartScope(kPTDocumentScope, document, &documentHasTicket);
}

HRESULT PTManager::UpdatePageTicket(IFixedPage* page) {
    return UpdatePartScope(kPTPageScope, page, &pageHasTicket);
}

// If the merge fails after the scopes are derived, the scope is left holding a plain copy of its
// parent's ticket, not the ticket it had before the call.
HRESULT PTManager::UpdateScopeTicket(int scope, IXMLDOMDocument2* delta) {
    DropScopes(scope);
    HRESULT hr = EnsureScopes(scope);
    if (FAILED(hr) || !delta) return hr;
    return SetScopeTicket(scope, delta);
}

HRESULT PTManager::GetScopeTicket(int scope, IXMLDOMDocument2** ticket) {
    if (!ticket) return E_POINTER;
    *ticket = nullptr;
    // Every failure to derive becomes E_FAIL here, including the E_PENDING of a manager without a
    // base ticket.
    if (FAILED(EnsureScopes(scope))) return E_FAIL;
    IXMLDOMDocument2* found = nullptr;
    switch (scope) {
        case kPTPageScope: found = pageTicket; break;
        case kPTDocumentScope: found = documentTicket; break;
        case kPTJobScope: found = jobTicket; break;
        default: return E_FAIL;
    }
    if (!found) return E_FAIL;
    *ticket = found;
    return S_OK;
}

HRESULT PTManager::SetScopeTicket(int scope, IXMLDOMDocument2* delta) {
    if (!delta) return E_POINTER;
    ComPtr<IXMLDOMDocument2>* target = nullptr;
    IXMLDOMDocument2* parent = nullptr;
    switch (scope) {
        case kPTPageScope: target = std::addressof(pageTicket); parent = documentTicket; break;
        case kPTDocumentScope: target = std::addressof(documentTicket); parent = jobTicket; break;
        case kPTJobScope: target = std::addressof(jobTicket); parent = baseTicket; break;
        default: return E_INVALIDARG;
    }
    // The parent is looked up, not derived. A page ticket merged before a document ticket exists
    // ends here, which is why updates run job, document, page.
    if (!parent) return E_PENDING;
    ComPtr<IXMLDOMDocument2> merged;
    HRESULT hr = GetMergedTicket(scope, delta, parent, &merged);
    // The scope's ticket is replaced only after a successful merge, so a failed one leaves the old
    // ticket in place.
    if (SUCCEEDED(hr)) target->Attach(merged.Detach());
    return hr;
}

HRESULT PTManager::GetMergedTicket(int scope, IXMLDOMDocument2* delta, IXMLDOMDocument2* parent,
                                   IXMLDOMDocument2** merged) {
    DebugPrint("PTManager:GetMergedTicket called (ptScope = %d)\r\n", scope);
    if (!provider) return E_PENDING;
    if (!merged || !delta || !parent) return E_POINTER;
    *merged = nullptr;

    ComPtr<IStream> result;
    // The TRUE argument ties the memory to the stream, so releasing the stream frees it on every
    // return path.
    HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, &result);
    if (FAILED(hr)) return hr;
    ComPtr<IStream> parentStream;
    hr = DocumentStream(parent, &parentStream);
    if (FAILED(hr)) return hr;
    ComPtr<IStream> deltaStream;
    hr = DocumentStream(delta, &deltaStream);
    if (FAILED(hr)) return hr;

    ComBstr errorText;
    hr = PTMergeAndValidatePrintTicket(provider, parentStream, deltaStream,
                                       static_cast<EPrintTicketScope>(scope), result, &errorText);
    if (FAILED(hr)) {
        // The merge's own failure is what the caller gets; a text that does not convert to
        // one byte per character is not traced.
        std::unique_ptr<char[]> text;
        HRESULT conversion = ErrorTextToAnsi(errorText, &text);
        if (conversion == E_OUTOFMEMORY) return conversion;
        if (SUCCEEDED(conversion))
            DebugPrint("PTMergeAndValidatePrintTicket failed with message: %s\n", text.get());
        return hr;
    }
    // The provider has written the merged XML into this stream, and LoadTicket rewinds it before
    // parsing.
    return LoadTicket(result, merged);
}

// The provider writes the capabilities straight into the new document through its stream. The
// document is handed over only when the query and the rewind both succeed; otherwise the output
// stays null.
HRESULT PTManager::GetCapabilities(IXMLDOMDocument2* ticket, IXMLDOMDocument2** capabilities) {
    if (!ticket || !capabilities) return E_POINTER;
    *capabilities = nullptr;
    if (!provider) return E_PENDING;
    ComPtr<IXMLDOMDocument2> doc;
    HRESULT hr = NewDomDocument(&doc);
    if (FAILED(hr)) return hr;
    ComPtr<IStream> ticketStream;
    hr = DocumentStream(ticket, &ticketStream);
    if (FAILED(hr)) return hr;
    ComPtr<IStream> capabilitiesStream;
    hr = DocumentStream(doc, &capabilitiesStream);
    if (FAILED(hr)) return hr;
    ComBstr errorText;
    hr = PTGetPrintCapabilities(provider, ticketStream, capabilitiesStream, &errorText);
    if (FAILED(hr)) return hr;
    hr = Rewind(capabilitiesStream);
    if (SUCCEEDED(hr)) *capabilities = doc.Detach();
    return hr;
}
