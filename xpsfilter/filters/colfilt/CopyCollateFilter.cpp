// The copy/collate filter: its ticket reads, its part hooks and the sending of duplicates.
#include "xpsfilter/filters/colfilt/CopyCollateFilter.h"

#include <algorithm>

#include "xpsfilter/filters/colfilt/PageCopy.h"
#include "xpsfilter/framework/DebugTrace.h"
#include "xpsfilter/framework/HeapString.h"
#include "xpsfilter/framework/PrintTicketPart.h"
#include "xpsfilter/framework/XDException.h"
#include "xpsfilter/framework/XPathQuery.h"

namespace {

// Scope numbers handed to PTManager::GetScopeTicket. Copies are read at job scope, collation at
// document scope, and the page scope ticket goes into each duplicate.
constexpr int kPageScope = 0;
constexpr int kDocumentScope = 1;
constexpr int kJobScope = 2;

constexpr const char* kCopiesParameter = "JobCopiesAllDocuments";
constexpr const WCHAR* kCollateFeature = u"DocumentCollate";
constexpr const WCHAR* kCopyTicketTag = u"CO";

struct CollateOption {
    const WCHAR* name;
    ECollateMode mode;
};
constexpr CollateOption kCollateOptions[] = {
    {u"Uncollated", Uncollated},
    {u"Collated", Collated},
};

// Reads the settings from a scope's merged ticket.
HRESULT ReadScopeSettings(PTManager& tickets, int scope, BSTR privateNamespace, CCopyCollateSettings* settings) {
    // GetScopeTicket hands out a raw pointer that is not released here, so this function must not
    // be read as owning the ticket.
    IXMLDOMDocument2* ticket = nullptr;
    HRESULT hr = tickets.GetScopeTicket(scope, &ticket);
    if (FAILED(hr)) return hr;
    return ComBoundary([&]() -> HRESULT {
        CPrintTicketDocument document(privateNamespace, false, ticket);
        return ReadCopyCollateSettings(&document, settings);
    });
}

}  // namespace

// Both names in kCollateOptions are tried in turn, and the record is written only on a match.
HRESULT SetCollateOption(CCopyCollateSettings* settings, BSTR optionName) {
    if (!settings) return E_POINTER;
    return ComBoundary([&]() -> HRESULT {
        for (const CollateOption& option : kCollateOptions) {
            ComBstr name(option.name);
            // VarBstrCmp returns VARCMP_EQ (1) for equal strings and VARCMP_LT (0) for "less
            // than", so the result must be compared with VARCMP_EQ and not tested like an HRESULT.
            // With flags 0 the case of the name counts.
            if (VarBstrCmp(optionName, name, LOCALE_USER_DEFAULT, 0) == VARCMP_EQ) {
                settings->collate = option.mode;
                return S_OK;
            }
        }
        return E_FAIL;
    });
}

HRESULT ReadCopyCollateSettings(CPrintTicketDocument* ticket, CCopyCollateSettings* settings) {
    if (!settings) return E_POINTER;
    if (!ticket) return E_PENDING;
    return ComBoundary([&]() -> HRESULT {
        // Collation: an absent feature or an unknown option keeps the preset.
        {
            ComBstr option;
            HRESULT hr = ticket->GetFeatureOption(ticket->GetPskPrefix(), kCollateFeature, &option);
            // Neither a failed lookup nor a failed SetCollateOption is returned: the copies below
            // are still read when the collation is missing or unknown.
            if (SUCCEEDED(hr) && option.Get()) SetCollateOption(settings, option);
        }

        // Copies.
        CHeapStringW parameter(kCopiesParameter);
        CXPathQuery builder(ticket->GetPsfPrefix());
        HRESULT hr = builder.AppendParameterInitStep(ticket->GetPskPrefix(), parameter.GetText());
        if (FAILED(hr)) return hr;
        ComBstr query;
        hr = builder.GetQuery(&query);
        if (FAILED(hr)) return hr;
        // An empty query is refused here instead of being handed to GetValueText.
        if (query.Length() == 0) return E_INVALIDARG;
        ComBstr value;
        hr = ticket->GetValueText(query, &value);
        // Absence of the parameter is the one lookup failure that counts as success, and
        // settings->copies then keeps the caller's preset. Other failures go back to the caller.
        if (hr == kPrintSchemaNotFound) return S_OK;
        if (FAILED(hr)) return hr;
        // Kept in 16 bits: larger counts wrap.
        settings->copies = static_cast<int16_t>(CPrintSchemaDocument::TextToInt(value));
        return S_OK;
    });
}

// One copy and Uncollated mean that a page arriving before any ticket was read passes through
// alone.
CCopyCollateFilter::CCopyCollateFilter() : collateChanged(0), collateMode(Uncollated), copies(1) {
    pendingCopies.clear();
}

CCopyCollateFilter::~CCopyCollateFilter() { pendingCopies.clear(); }

HRESULT CCopyCollateFilter::ProcessFixedDocumentSequence(IFixedDocumentSequence* sequence) {
    if (!sequence) return E_POINTER;
    // The merge has to come before ReadScopeSettings, which reads the job scope ticket it updates.
    HRESULT hr = ticketManager.UpdateJobTicket(sequence);
    if (FAILED(hr)) return hr;
    CCopyCollateSettings settings;
    // The preset is 1 and not the member copies, so a job whose ticket names no count does not
    // inherit that of the job before. The record's collate field may be filled too, but is not
    // used at this scope.
    settings.copies = 1;
    hr = ReadScopeSettings(ticketManager, kJobScope, privateNamespace, &settings);
    if (FAILED(hr)) return hr;
    copies = settings.copies;
    if (!consumer) return E_PENDING;
    return consumer->SendFixedDocumentSequence(sequence);
}

HRESULT CCopyCollateFilter::ProcessFixedDocument(IFixedDocument* document) {
    if (!document) return E_POINTER;
    HRESULT hr = ticketManager.UpdateDocumentTicket(document);
    if (FAILED(hr)) return hr;
    CCopyCollateSettings settings;
    // A document that names no collation falls back to Uncollated, whatever the document before it
    // used.
    settings.collate = Uncollated;
    hr = ReadScopeSettings(ticketManager, kDocumentScope, privateNamespace, &settings);
    if (FAILED(hr)) return hr;
    // Two collated documents in a row count as one run: nothing is flushed between them and their
    // copies go on gathering in pendingCopies. A change from Uncollated to Collated finds the list
    // empty, because ProcessFixedPage clears it after each uncollated page.
    if (settings.collate == collateMode) {
        collateChanged = 0;
    } else {
        collateMode = settings.collate;
        collateChanged = 1;
    }
    // The copies of the documents before a change of collation go out before this document.
    if (collateChanged) {
        HRESULT flushed = FlushPendingCopies();
        // A failed flush is only traced and the document still goes on; FlushPendingCopies has
        // emptied the list by then, so nothing is sent late.
        if (FAILED(flushed)) DebugPrint("colfilt: sending the pending copies failed: 0x%08X\n", static_cast<unsigned>(flushed));
    }
    if (!consumer) return E_PENDING;
    return consumer->SendFixedDocument(document);
}

// Builds the ticket part first, then the page, then attaches the ticket and the resources. *copy
// is set only after the last step, so on failure the ComPtr releases the half-made page and the
// caller gets nothing.
HRESULT CCopyCollateFilter::MakeCopy(IFixedPage* page, IXMLDOMDocument2* pageTicket, IFixedPage** copy) {
    ComPtr<IPartPrintTicket> ticketPart;
    HRESULT hr = CreatePrintTicketPart(consumer, pageTicket, kCopyTicketTag, &ticketPart);
    if (FAILED(hr)) return hr;
    ComPtr<IFixedPage> duplicate;
    hr = CreateDuplicatePage(this, &duplicate, page);
    if (FAILED(hr)) return hr;
    hr = duplicate->SetPrintTicket(ticketPart);
    if (FAILED(hr)) return hr;
    hr = CopyPageParts(page, duplicate);
    if (FAILED(hr)) return hr;
    *copy = duplicate.Detach();
    return S_OK;
}

// Duplicates are made before the page is handed to the consumer but sent after it. With 3 copies
// and uncollated pages A and B the consumer sees A, A2, A3, B, B2, B3; when collated, A2, A3, B2
// and B3 stay in the list.
HRESULT CCopyCollateFilter::ProcessFixedPage(IFixedPage* page) {
    if (!page) return E_POINTER;
    if (!consumer) return E_PENDING;

    // A count of 1 or less sends the page alone and skips the page ticket merge.
    if (copies > 1) {
        // One merge serves every copy of the page: nothing changes the page scope in between.
        IXMLDOMDocument2* pageTicket = nullptr;
        HRESULT hr = ticketManager.UpdatePageTicket(page);
        if (SUCCEEDED(hr)) hr = ticketManager.GetScopeTicket(kPageScope, &pageTicket);
        if (FAILED(hr)) {
            WarningPrint("colfilt: no page ticket for the copies: 0x%08X\n", static_cast<unsigned>(hr));
        } else {
            // The page itself is copy 1, so copies = 3 makes numbers 2 and 3. The counter is an
            // int, wider than the 16-bit limit, so it can pass 32767 and end the loop.
            for (int copyNumber = 2; copyNumber <= copies; ++copyNumber) {
                HRESULT made = ComBoundary([&]() -> HRESULT {
                    ComPtr<IFixedPage> duplicate;
                    HRESULT result = MakeCopy(page, pageTicket, &duplicate);
                    if (SUCCEEDED(result)) pendingCopies.push_back({std::move(duplicate), copyNumber});
                    return result;
                });
                // A copy that cannot be made is left out; the page and its other copies go on.
                if (FAILED(made))
                    WarningPrint("colfilt: copy %d of a page was dropped: 0x%08X\n", copyNumber,
                               static_cast<unsigned>(made));
            }
        }
    }

    HRESULT hr = consumer->SendFixedPage(page);
    if (collateMode != Collated) {
        // If the page itself failed, its duplicates are not sent. The list is cleared either way,
        // so that they cannot turn up behind a later page.
        HRESULT sent = SUCCEEDED(hr) ? SendPendingInListOrder() : S_OK;
        pendingCopies.clear();
        if (SUCCEEDED(hr)) hr = sent;
    }
    return hr;
}

// Needs a consumer, which both callers check beforehand. Stops at the first failure and leaves the
// list as it is; emptying it is the caller's part.
HRESULT CCopyCollateFilter::SendPendingInListOrder() {
    return ComBoundary([&]() -> HRESULT {
        HRESULT hr = S_OK;
        for (PendingCopy& pending : pendingCopies) {
            hr = consumer->SendFixedPage(pending.page);
            if (FAILED(hr)) break;
        }
        return hr;
    });
}

// With 3 copies of pages A and B the list holds A2, A3, B2, B3 and is sent as A2, B2, A3, B3; the
// originals went out earlier. The comparison looks at copyNumber alone, so page order within a set
// rests on the sort being stable.
HRESULT CCopyCollateFilter::FlushPendingCopies() {
    // Tested before the consumer, so a filter with nothing pending succeeds even without one.
    if (pendingCopies.empty()) return S_OK;
    HRESULT hr = ComBoundary([&]() -> HRESULT {
        if (!consumer) return E_PENDING;
        // The list holds the copies page after page; a stable sort by copy number gives copy 2
        // of every page in page order, then copy 3, and so on. Dropped copies leave gaps only.
        std::stable_sort(pendingCopies.begin(), pendingCopies.end(),
                         [](const PendingCopy& a, const PendingCopy& b) { return a.copyNumber < b.copyNumber; });
        return SendPendingInListOrder();
    });
    // Cleared after a failure too: a second flush finds nothing and cannot send a page twice.
    pendingCopies.clear();
    return hr;
}

// The last collated run has no later document to trigger its flush, so its copies go out here.
HRESULT CCopyCollateFilter::OnPartsDone() { return FlushPendingCopies(); }
