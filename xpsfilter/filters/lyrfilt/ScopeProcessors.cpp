// The ticket, sequence and document processors of the layout filter.
#include "xpsfilter/filters/lyrfilt/ScopeProcessors.h"

#include "xpsfilter/filters/lyrfilt/LayoutContext.h"
#include "xpsfilter/framework/PrintTicketHandler.h"
#include "xpsfilter/framework/XDException.h"

namespace {

// Carries print ticket settings into the layout modes and passes the job's sequence and documents
// on to the consumer. The ticket processor visits the modes twice, first to collect their present
// settings and then to push back what the ticket changed, with the ticket read in between. The
// sequence and document processors first let the active modes visit them, then send the part and
// end its scope in the context. In the document processor that visit decides whether the document
// is held back.
constexpr HRESULT kFeatureAbsent = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

// A feature missing from the ticket is no error: the read goes on with the values the settings
// already hold.
HRESULT AbsentIsOk(HRESULT hr) { return hr == kFeatureAbsent ? S_OK : hr; }

}  // namespace

// ---- ticket processor ------------------------------------------------------------------------

CTicketProcessor::CTicketProcessor(IXpsDocumentConsumer* documentConsumer, const WCHAR* privateNamespaceUri,
                                   INT ticketScope)
    : consumer(documentConsumer), privateNamespace(privateNamespaceUri), scope(ticketScope) {}

CTicketProcessor::~CTicketProcessor() = default;

HRESULT CTicketProcessor::Run(CLayoutContext* context) {
    if (!context) return E_POINTER;
    if (!context->HasTicket()) return S_OK;
    HRESULT hr = context->ReadScopeSettings(scope);
    CLayoutModeList modes;
    context->GetAllModes(&modes);
    if (SUCCEEDED(hr)) {
        // The collecting flag tells the Visit methods which way to copy. This pass takes the
        // active modes' settings as the starting point for the ticket read.
        collecting = true;
        for (CLayoutMode* mode : modes) {
            if (!mode->IsActive()) continue;
            hr = mode->Accept(this);
            if (FAILED(hr)) break;
        }
    }
    if (SUCCEEDED(hr)) hr = ReadTicket(context);
    if (SUCCEEDED(hr)) {
        collecting = false;
        changed = false;
        // Unlike the collecting pass this one includes inactive modes, since a poster with 0 tiles
        // could otherwise never be switched on.
        for (CLayoutMode* mode : modes) {
            hr = mode->Accept(this);
            if (FAILED(hr)) break;
        }
        // Set by VisitNUp when the arrangement reports that the pushed settings changed it.
        if (changed) context->SetNUpChanged();
    }
    return hr;
}

HRESULT CTicketProcessor::ReadTicket(CLayoutContext* context) {
    if (!context) return E_POINTER;
    ComPtr<IXMLDOMDocument2> ticket = context->currentTicket;
    if (!ticket) return E_PENDING;
    auto read = [&](auto reader) -> HRESULT {
        return ComBoundary([&]() -> HRESULT {
            CPrintTicketHandler handler(privateNamespace, ticket);
            return AbsentIsOk(reader(handler));
        });
    };
    HRESULT hr = S_OK;
    if (scope == kDocumentScope || scope == kJobScope) {
        if (duplex.scope != 0) hr = read([&](CPrintTicketHandler& h) { return h.ReadDuplexSettings(&duplex); });
        if (nup.scope != 0) {
            // Keeps a failed duplex read from being overwritten by the result of the N-up read.
            if (FAILED(hr)) return hr;
            hr = read([&](CPrintTicketHandler& h) { return h.ReadNUpSettings(&nup); });
        }
        // Two-sided printing makes every page a sheet of its own unless N-up asks for more.
        if (SUCCEEDED(hr) && nup.pagesPerSheet < 2)
            nup.pagesPerSheet = (duplex.scope != -1 && duplex.mode != DuplexOneSided) ? 1 : 0;
    } else if (scope == kPageScope) {
        hr = read([&](CPrintTicketHandler& h) { return h.ReadPosterSettings(&poster); });
        // The member nup is not filled at page scope, where VisitNUp returns early, so the current
        // N-up settings come from the arrangement itself.
        CNUpSettings current;
        context->nup.GetSettings(&current);
        // A poster is never combined with N-up.
        if (current.pagesPerSheet > 1) poster.tiles = 0;
    }
    return hr;
}

HRESULT CTicketProcessor::VisitNUp(CNUpLayout* arrangement) {
    if (!arrangement) return E_POINTER;
    // N-up belongs to the job and document tickets; a page ticket must not disturb it in either
    // pass.
    if (scope == kPageScope) return S_OK;
    if (collecting) {
        arrangement->GetSettings(&nup);
    } else if (arrangement->SetSettings(nup)) {
        changed = true;
    }
    return S_OK;
}

HRESULT CTicketProcessor::VisitPoster(CPosterLayout* tiling) {
    if (!tiling) return E_POINTER;
    // The reverse of VisitNUp: job and document tickets leave the poster's tile count alone.
    if (scope != kPageScope) return S_OK;
    if (collecting)
        tiling->GetTiles(&poster.tiles);
    else
        tiling->SetTiles(poster.tiles);
    return S_OK;
}

// ---- sequence processor ----------------------------------------------------------------------

CSequenceProcessor::CSequenceProcessor(IXpsDocumentConsumer* documentConsumer) : consumer(documentConsumer) {}
CSequenceProcessor::~CSequenceProcessor() = default;
HRESULT CSequenceProcessor::VisitPoster(CPosterLayout*) { return S_OK; }
HRESULT CSequenceProcessor::VisitNUp(CNUpLayout*) { return S_OK; }

HRESULT CSequenceProcessor::Run(CLayoutContext* context) {
    if (!context) return E_POINTER;
    HRESULT hr = context->AcceptActiveModes(this);
    if (FAILED(hr)) return hr;
    // The scope is ended even without a consumer to send to; without a job part neither step
    // happens.
    if (context->jobPart) {
        if (consumer) consumer->SendFixedDocumentSequence(context->jobPart);
        context->EndSequence();
    }
    return hr;
}

// ---- document processor ----------------------------------------------------------------------

CDocumentProcessor::CDocumentProcessor(IXpsDocumentConsumer* documentConsumer) : consumer(documentConsumer) {}
CDocumentProcessor::~CDocumentProcessor() = default;
HRESULT CDocumentProcessor::VisitPoster(CPosterLayout*) { return S_OK; }

HRESULT CDocumentProcessor::VisitNUp(CNUpLayout* arrangement) {
    if (!arrangement) return E_POINTER;
    // Run reads this flag right after the visit. If the arrangement is not visited the flag keeps
    // its earlier value, which is false in a new processor.
    suppressed = arrangement->TestDocumentSeen();
    return S_OK;
}

HRESULT CDocumentProcessor::Run(CLayoutContext* context) {
    if (!context) return E_POINTER;
    HRESULT hr = context->AcceptActiveModes(this);
    if (FAILED(hr)) return hr;
    // A suppressed document is neither sent nor ended in the context.
    if (context->documentPart && !suppressed) {
        if (consumer) consumer->SendFixedDocument(context->documentPart);
        context->EndDocument();
    }
    return hr;
}
