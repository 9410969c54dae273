// The package processor: the walk over the package, the part copies, tickets and pages.
#include "xpsfilter/filters/pjlfilt/PackageProcessor.h"

#include <cstring>
#include <new>
#include <string>

#include "xpsfilter/filters/pjlfilt/PackageStreams.h"
#include "xpsfilter/framework/DebugTrace.h"
#include "xpsfilter/framework/XDException.h"

namespace {

constexpr const char* kContentTypesPartName = "[Content_Types].xml";

// Level of a part (0 sequence, 1 document, 2 page) to its ticket scope (job, document, page).
int ScopeOfLevel(int level) { return kPTJobScope - level; }

// Relationship types whose targets are copied as they are.
bool IsCopiedRelationship(int type) {
    switch (type) {
    case RelAnnotations:
    case RelSignatureDefinitions:
    case RelDiscardControl:
    case RelDocumentStructure:
    case RelRequiredResource:
    case RelRestrictedFont:
    case RelStoryFragments:
    case RelCoreProperties:
    case RelDigitalSignature:
    case RelDigitalSignatureCertificate:
    case RelDigitalSignatureOrigin:
    case RelThumbnail:
        return true;
    // Print tickets and fixed representations end up here: the first go through LoadScopeTicket,
    // the second are an error below the package level.
    default:
        return false;
    }
}

}  // namespace

CPackageProcessor::CPackageProcessor(IPrintReadStream* input, IPrintWriteStream* output, CPageHook* pageHook,
                                     IPrintPipelinePropertyBag* bag, PTManager* manager)
    : archive(input, output), hook(pageHook), ticketManager(manager), propertyBag(bag) {
    HRESULT hr = S_OK;
    if (!input || !output || !hook || !ticketManager) hr = E_POINTER;
    if (SUCCEEDED(hr))
        hr = CoCreateInstance(CLSID_SAXXMLReader60, nullptr, CLSCTX_ALL, ISAXXMLReader::kIid,
                              reinterpret_cast<void**>(&saxReader));
    if (SUCCEEDED(hr)) {
        ComPtr<ISequentialStream> stream;
        hr = archive.OpenPart(kContentTypesPartName, &stream);
        if (SUCCEEDED(hr)) hr = Parse(stream, &contentTypes);
        // Copied after the parse, so a content type list that cannot be read is not written to the
        // output.
        if (SUCCEEDED(hr)) hr = archive.CopySelectedPart();
        Note(kContentTypesPartName, hr);
    }
    // Runs on success and failure alike, because the part stream refuses a new part while entries
    // of the last one are queued.
    archive.GetPartStream().Reset();
    // E_NOINTERFACE is kept for a library that cannot be bound.
    if (hr == E_NOINTERFACE) hr = E_FAIL;
    if (FAILED(hr)) throw CXDException(hr);
}

CPackageProcessor::~CPackageProcessor() {
    propertyBag = nullptr;
    saxReader = nullptr;
}

HRESULT CPackageProcessor::Parse(ISequentialStream* stream, ISAXContentHandler* handler) {
    if (!stream || !handler) return E_POINTER;
    HRESULT hr = saxReader->putContentHandler(handler);
    if (FAILED(hr)) return hr;
    VARIANT input;
    VariantInit(&input);
    input.vt = VT_UNKNOWN;
    input.punkVal = stream;  // borrowed for the parse
    hr = saxReader->parse(input);
    // Detached after a failed parse as well, so the reader holds no handler between parses. The
    // VARIANT is not cleared, since VariantClear would release a stream reference that was not
    // taken here.
    saxReader->putContentHandler(nullptr);
    return hr;
}

// For parts that need no parsing. The content type is not checked, so a relationship target is
// copied whatever type is declared for it.
HRESULT CPackageProcessor::CopyPart(const char* name) {
    HRESULT hr = archive.SelectPart(name);
    if (SUCCEEDED(hr)) hr = archive.CopySelectedPart();
    archive.GetPartStream().Reset();
    return Note(name, hr);
}

HRESULT CPackageProcessor::Note(const char* part, HRESULT hr, const char* reason) {
    // Callers on the way out may note the same failure again, and the innermost part wins: when a
    // relationships part fails to parse, its name is kept and the later note for its source part
    // changes nothing.
    if (FAILED(hr) && part && !failedPart.GetPointer()) {
        // Running out of memory while recording must not replace hr, the failure being reported.
        try {
            PartName copy(part), why(reason ? reason : "");
            copy.EnsureBuffer();
            why.EnsureBuffer();
            // Both copies exist before the first swap, so a name is not stored without its reason.
            failedPart.Swap(copy);
            failureReason.Swap(why);
        } catch (...) {
        }
        DebugPrint("package pass: part \"%s\": 0x%08X %s", part, static_cast<unsigned>(hr), reason ? reason : "");
    }
    return hr;
}

HRESULT CPackageProcessor::Run() {
    HRESULT hr = ComBoundary([&] { return Walk(); });
    // Skipped after a failed walk, so an output that lacks parts does not get a central directory.
    if (SUCCEEDED(hr)) hr = archive.Finish();
    return hr;
}

HRESULT CPackageProcessor::Walk() {
    std::string entry, why;
    // Names are checked before the walk copies anything; entry and why receive the offending name
    // and the reason for Note.
    HRESULT hr = archive.CheckPartNames(&entry, &why);
    if (FAILED(hr)) return Note(entry.c_str(), hr, why.c_str());
    // Without package relationships there is nothing to walk.
    hr = ProcessRelationshipsPart("");
    // Not found is fatal here, unlike for lower parts, and ProcessRelationshipsPart returns it
    // without a note, so it is noted here.
    if (FAILED(hr)) return Note("_rels/.rels", hr);
    const CRelationshipsHandler::List* packageRelationships = nullptr;
    hr = relationships.GetRelationships("", &packageRelationships);
    if (FAILED(hr)) return Note("_rels/.rels", hr);

    std::vector<PartName> startParts;
    for (const auto& relationship : *packageRelationships) {
        if (relationship.type == RelFixedRepresentation) {
            // Start parts are put off until the other package-level parts have been copied.
            startParts.push_back(relationship.target);
            continue;
        }
        // Applies to every other type, so a print ticket related to the package itself is copied
        // but not merged into the ticket manager.
        hr = CopyPart(relationship.target.GetText());
        if (FAILED(hr)) return hr;
    }

    for (const PartName& sequence : startParts) {
        // Tickets go from the outer scope inward: job before document, document before page.
        hr = ProcessPartRelationships(sequence.GetText(), 0);
        if (FAILED(hr)) return hr;
        std::vector<PartName> documents;
        hr = ReadDocumentReferences(sequence.GetText(), &documents);
        if (FAILED(hr)) return hr;
        for (const PartName& document : documents) {
            hr = ProcessPartRelationships(document.GetText(), 1);
            if (FAILED(hr)) return hr;
            std::vector<PartName> pages;
            hr = ReadPageContents(document.GetText(), &pages);
            if (FAILED(hr)) return hr;
            for (const PartName& page : pages) {
                hr = ProcessPartRelationships(page.GetText(), 2);
                if (FAILED(hr)) return hr;
                hr = ProcessPagePart(page.GetText());
                if (FAILED(hr)) return hr;
            }
        }
    }
    return S_OK;
}

HRESULT CPackageProcessor::GetRelationshipsPartName(const char* source, PartName* out) {
    if (!source || !out) return E_POINTER;
    return ComBoundary([&] {
        PartName name(source);
        name.EnsureBuffer();
        const char* text = name.GetText();
        const char* slash = std::strrchr(text, '/');
        // The cut falls just after the last slash. For "a/b.ext" it is 2, giving "a/" and "b.ext";
        // for "" it is 0, both halves are empty and the result is "_rels/.rels".
        int cut = slash ? static_cast<int>(slash - text) + 1 : 0;
        PartName folder, file;
        name.Mid(folder, 0, cut);
        name.Mid(file, cut, name.GetLength() - cut);
        PartName result;
        result.EnsureBuffer();
        result.Append(folder);
        result.Append("_rels/");
        result.Append(file);
        result.Append(".rels");
        // Swapped in last, so the caller's name is unchanged if building the result fails.
        out->Swap(result);
        return S_OK;
    });
}

HRESULT CPackageProcessor::ProcessRelationshipsPart(const char* source) {
    if (!source) return E_POINTER;
    return ComBoundary([&]() -> HRESULT {
        PartName name;
        HRESULT hr = GetRelationshipsPartName(source, &name);
        if (FAILED(hr)) return hr;
        // A relationships part without a declared type gives ERROR_NOT_FOUND, the same result as
        // one absent from the archive, and callers treat the two alike.
        hr = contentTypes.CheckContentType(name.GetText(), kContentTypeRelationships);
        if (FAILED(hr)) return hr;
        ComPtr<ISequentialStream> stream;
        hr = archive.OpenPart(name.GetText(), &stream);
        // Has to precede the parse, because the handler files relationships under the current
        // source and resolves their targets against it.
        if (SUCCEEDED(hr)) hr = relationships.SetSource(source);
        if (SUCCEEDED(hr)) hr = Parse(stream, &relationships);
        if (SUCCEEDED(hr)) hr = archive.CopySelectedPart();
        archive.GetPartStream().Reset();
        // A missing relationships part is no failure here.
        return hr == HRESULT_FROM_WIN32(ERROR_NOT_FOUND) ? hr : Note(name.GetText(), hr);
    });
}

HRESULT CPackageProcessor::ProcessPartRelationships(const char* part, int level) {
    if (!part) return E_POINTER;
    if (level < 0 || level > 2) return E_INVALIDARG;
    return ComBoundary([&]() -> HRESULT {
        const HRESULT notFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        // Levels 0, 1 and 2 equal the content type indexes of sequence, document and page, so the
        // level doubles as the expected type.
        HRESULT hr = contentTypes.CheckContentType(part, level);
        if (SUCCEEDED(hr)) hr = ProcessRelationshipsPart(part);
        const CRelationshipsHandler::List* list = nullptr;
        if (SUCCEEDED(hr)) hr = relationships.GetRelationships(part, &list);

        bool hasTicket = false;
        if (SUCCEEDED(hr)) {
            for (const auto& relationship : *list) {
                const char* target = relationship.target.GetText();
                if (relationship.type == RelPrintTicket) {
                    hr = LoadScopeTicket(target, level);
                    hasTicket = true;
                } else if (IsCopiedRelationship(relationship.type)) {
                    hr = CopyPart(target);
                } else {
                    hr = Note(target, E_FAIL);  // a start part below the package
                }
                // LoadScopeTicket returns with its part still open, so the stream is cleared here
                // before the next target.
                archive.GetPartStream().Reset();
                if (FAILED(hr)) return hr;
            }
        } else if (hr != notFound) {
            return Note(part, hr);
        }
        if (!hasTicket) {
            int scope = ScopeOfLevel(level);
            // Dropped before being ensured, so a sibling's ticket does not carry over: if page 1
            // has a ticket and page 2 has none, page 2 must not be processed with page 1's.
            ticketManager->DropScopes(scope);
            return ticketManager->EnsureScopes(scope);
        }
        return S_OK;
    });
}

HRESULT CPackageProcessor::LoadScopeTicket(const char* ticketPart, int level) {
    if (!ticketPart) return E_POINTER;
    if (level < 0 || level >= 3) return E_INVALIDARG;
    ComPtr<ISequentialStream> stream;
    HRESULT hr = archive.OpenPart(ticketPart, &stream);
    if (FAILED(hr)) return Note(ticketPart, hr);
    ComPtr<IXMLDOMDocument2> document;
    hr = CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_ALL, IID_IXMLDOMDocument2,
                          reinterpret_cast<void**>(&document));
    if (FAILED(hr)) return hr;
    VARIANT source;
    VariantInit(&source);
    source.vt = VT_UNKNOWN;
    source.punkVal = stream.Get();
    VARIANT_BOOL loaded = VARIANT_FALSE;
    hr = document->load(source, &loaded);
    // The DOM reports malformed XML as S_FALSE with loaded false, so a success code alone does not
    // prove there is a document.
    if (SUCCEEDED(hr) && loaded != VARIANT_TRUE) hr = E_FAIL;
    // The merge precedes the copy; a ticket the manager rejects fails the pass before its part is
    // written.
    if (SUCCEEDED(hr)) hr = ticketManager->UpdateScopeTicket(ScopeOfLevel(level), document);
    if (SUCCEEDED(hr)) hr = archive.CopySelectedPart();
    return Note(ticketPart, hr);
}

HRESULT CPackageProcessor::ReadSources(const char* part, int contentType, CSourceListHandler& handler,
                                       std::vector<PartName>* out) {
    if (!part || !out) return E_POINTER;
    HRESULT hr = contentTypes.CheckContentType(part, contentType);
    if (FAILED(hr)) return Note(part, hr);
    ComPtr<ISequentialStream> stream;
    hr = archive.OpenPart(part, &stream);
    // The handlers live for the whole pass, so without this reset the second document would list
    // the first one's pages again.
    if (SUCCEEDED(hr)) hr = handler.ResetSources();
    if (SUCCEEDED(hr)) hr = handler.SetBase(part);
    if (SUCCEEDED(hr)) hr = Parse(stream, &handler);
    if (SUCCEEDED(hr)) hr = handler.GetSources(out);
    if (SUCCEEDED(hr)) hr = archive.CopySelectedPart();
    archive.GetPartStream().Reset();
    return Note(part, hr);
}

HRESULT CPackageProcessor::ReadDocumentReferences(const char* sequence, std::vector<PartName>* out) {
    return ReadSources(sequence, kContentTypeFixedDocumentSequence, sequenceHandler, out);
}

HRESULT CPackageProcessor::ReadPageContents(const char* document, std::vector<PartName>* out) {
    return ReadSources(document, kContentTypeFixedDocument, documentHandler, out);
}

HRESULT CPackageProcessor::ProcessPagePart(const char* page) {
    if (!hook || !page) return E_PENDING;
    ComPtr<CPageOutputStream> output;
    try {
        output.Attach(new CPageOutputStream(page));
    } catch (...) {
        return HresultFromCaughtException();
    }
    ComPtr<ISequentialStream> input;
    HRESULT hr = archive.OpenPart(page, &input);
    const char* reason = nullptr;
    if (SUCCEEDED(hr)) {
        IXMLDOMDocument2* ticket = nullptr;
        HRESULT ticketHr = ticketManager->EnsureScopes(kPTPageScope);
        if (SUCCEEDED(ticketHr)) ticketHr = ticketManager->GetScopeTicket(kPTPageScope, &ticket);
        // The hook is not called without a page ticket; a failure and a null ticket both become
        // E_FAIL.
        if (FAILED(ticketHr) || !ticket) {
            hr = E_FAIL;
        } else {
            hr = hook->ProcessPage(ticket, input, output);
            // A page that could not be read fails, whatever the hook made of that.
            HRESULT read = archive.GetPartStream().GetReadFailure();
            // Checked before the hook's result: a parser may swallow a stream error, and a hook
            // returning success would then have a truncated page stored.
            if (FAILED(read)) {
                hr = read;
                reason = "the stored page cannot be read";
            } else if (SUCCEEDED(hr)) {
                BYTE* bytes = nullptr;
                // A hook that succeeds but writes nothing fails the page, so no empty page is
                // stored. Otherwise the size is already allocated and GetBuffer just returns the
                // block, which stays owned by output.
                hr = output->GetSize() ? output->GetByteBuffer().GetBuffer(output->GetSize(), &bytes) : E_INVALIDARG;
                if (SUCCEEDED(hr)) hr = archive.AddPart(page, bytes, output->GetSize());
            } else if (hr == kPageHookDeclined) {
                // Declining is not an error: the stored page is copied, whatever the hook wrote is
                // discarded with output, and the copy's result replaces hr. Other hook failures
                // pass through and end the walk.
                hr = archive.CopySelectedPart();
            }
        }
    }
    archive.GetPartStream().Reset();
    return Note(page, hr, reason);
}
