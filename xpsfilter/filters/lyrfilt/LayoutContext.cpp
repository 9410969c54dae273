// The layout filter's state between parts: parts, tickets, layout modes, the pending sheet.
#include "xpsfilter/filters/lyrfilt/LayoutContext.h"

#include "platform/printticket/printticket.h"
#include "xpsfilter/framework/PTManager.h"
#include "xpsfilter/framework/PrintCapabilitiesHandler.h"
#include "xpsfilter/framework/PrintTicketHandler.h"
#include "xpsfilter/framework/XDException.h"

// The parameter privateUri, not the member privateNamespace, goes to nup and mediaTracker: members
// are initialized in declaration order and privateNamespace is declared last, so it has no value
// yet when they are built.
CLayoutContext::CLayoutContext(PTManager* manager, const WCHAR* privateUri)
    : ticketManager(manager),
      nup(privateUri),
      mediaTracker(privateUri),
      privateNamespace(privateUri) {}

CLayoutContext::~CLayoutContext() = default;

HRESULT CLayoutContext::ResetForJob() {
    currentTicket = nullptr;
    savedPageTicket = nullptr;
    jobPart = nullptr;
    documentPart = nullptr;
    pagePart = nullptr;
    nup.Reset();
    poster.Reset();
    placements.clear();
    repeatCount = 0;
    return S_OK;
}

// The reset runs before the null check, so even a failing call ends the previous job's state.
// ResetForJob returns S_OK in every case, which is why its result is not looked at.
HRESULT CLayoutContext::SetJob(IFixedDocumentSequence* sequence) {
    ResetForJob();
    jobPart = nullptr;
    if (!sequence) return E_POINTER;
    if (!ticketManager) return E_PENDING;
    jobPart = sequence;
    // Cleared before the merge, so that after a failed merge HasTicket reports false instead of
    // showing an older ticket.
    currentTicket = nullptr;
    HRESULT hr = ticketManager->UpdateJobTicket(sequence);
    if (FAILED(hr)) return hr;
    IXMLDOMDocument2* ticket = nullptr;
    hr = ticketManager->GetScopeTicket(kPTJobScope, &ticket);
    currentTicket = ticket;
    return hr;
}

HRESULT CLayoutContext::SetDocument(IFixedDocument* document) {
    documentPart = nullptr;
    if (!document) return E_POINTER;
    if (!ticketManager) return E_PENDING;
    documentPart = document;
    currentTicket = nullptr;
    HRESULT hr = ticketManager->UpdateDocumentTicket(document);
    if (FAILED(hr)) return hr;
    // The document ticket has been merged into the manager by now even while N-up is active; only
    // the context's own currentTicket is left out.
    if (nup.IsActive()) return hr;
    IXMLDOMDocument2* ticket = nullptr;
    hr = ticketManager->GetScopeTicket(kPTDocumentScope, &ticket);
    currentTicket = ticket;
    return hr;
}

// Unlike SetDocument, this takes the merged ticket with N-up active too. The part is kept even
// when the merge fails, until EndPage or a reset releases it.
HRESULT CLayoutContext::SetPage(IFixedPage* page) {
    pagePart = nullptr;
    if (!page) return E_POINTER;
    if (!ticketManager) return E_PENDING;
    pagePart = page;
    currentTicket = nullptr;
    HRESULT hr = ticketManager->UpdatePageTicket(page);
    if (FAILED(hr)) return hr;
    IXMLDOMDocument2* ticket = nullptr;
    hr = ticketManager->GetScopeTicket(kPTPageScope, &ticket);
    currentTicket = ticket;
    return hr;
}

// savedPageTicket is left alone, so the ticket of the page that opened the last sheet is still
// there after the sequence ends.
void CLayoutContext::EndSequence() {
    jobPart = nullptr;
    currentTicket = nullptr;
}

void CLayoutContext::EndDocument() {
    documentPart = nullptr;
    currentTicket = nullptr;
}

void CLayoutContext::EndPage() {
    // With 4 pages per sheet the ticket is saved when pageIndex is 1, and the pages after it leave
    // it in place. Below 2 pages per sheet each page with a ticket replaces it. This has to come
    // before currentTicket is released.
    if (currentTicket && (nup.settings.pagesPerSheet < 2 || nup.pageIndex == 1)) {
        savedPageTicket = currentTicket;
    }
    pagePart = nullptr;
    currentTicket = nullptr;
}

HRESULT CLayoutContext::ReadScopeSettings(INT scope) {
    if (scope == kPTPageScope) {
        HRESULT hr = ComBoundary([&]() -> HRESULT {
            {
                CPrintTicketHandler handler(privateNamespace, currentTicket);
                (void)handler.ReadMediaSize(&pageMedia);
            }
            if (ticketManager) {
                ComPtr<IXMLDOMDocument2> capabilities;
                // Missing capabilities are no failure; pageArea then keeps its values and the
                // check below decides whether they can be used.
                if (SUCCEEDED(ticketManager->GetCapabilities(currentTicket, &capabilities)) &&
                    capabilities) {
                    CPrintCapabilitiesHandler reader(privateNamespace, capabilities);
                    // Only a complete reading replaces the page's area.
                    INT area[6] = {0, 0, 0, 0, 0, 0};
                    if (SUCCEEDED(reader.ReadImageableArea(area))) CopyArea(pageArea, area);
                }
            }
            // No area was ever measured (no capabilities): the whole media is imageable, so that
            // pages and sheets keep their size instead of collapsing to nothing.
            if (pageArea[ImageableExtentWidth] <= 0 || pageArea[ImageableExtentHeight] <= 0) {
                // For media of 210000 by 297000 microns, a portrait-like orientation gives an area
                // of 210000 by 297000 and any other 297000 by 210000, with the origin at 0, 0.
                const bool portrait = IsPortraitLike(pageMedia.orientation);
                const INT width = portrait ? pageMedia.width : pageMedia.height;
                const INT height = portrait ? pageMedia.height : pageMedia.width;
                const INT whole[6] = {width, height, 0, 0, width, height};
                CopyArea(pageArea, whole);
            }
            CPrintTicketHandler handler(privateNamespace, currentTicket);
            return handler.ReadMirrorSettings(&pageMirror);
        });
        // Returns before the tracker is updated, so a page whose mirror settings cannot be read
        // does not register as a media change.
        if (FAILED(hr)) return hr;
    } else if (scope == kPTJobScope) {
        // True for an angle of 90 only; the default angle of 270 gives false.
        nup.SetRotateSign(angle == 90);
    }

    HRESULT hr = mediaTracker.Update(currentTicket, scope);
    // A repeat count set for the earlier media does not carry over to the new one.
    if (SUCCEEDED(hr) && mediaTracker.mediaChanged) repeatCount = 0;
    return hr;
}

// Appends without clearing the list first. The pointers lead to members of this context, so the
// list must not outlive it and its user must not delete them.
void CLayoutContext::GetAllModes(CLayoutModeList* modes) {
    if (!modes) return;
    modes->push_back(&nup);
    modes->push_back(&poster);
}

void CLayoutContext::GetActiveModes(CLayoutModeList* modes) {
    if (!modes) return;
    if (nup.IsActive()) modes->push_back(&nup);
    if (poster.IsActive()) modes->push_back(&poster);
}

HRESULT CLayoutContext::AcceptActiveModes(CLayoutProcessor* processor) {
    CLayoutModeList modes;
    // The list is fixed before the first Accept, so a mode switched on or off by the processor
    // does not change which modes are visited in this call.
    GetActiveModes(&modes);
    HRESULT hr = S_OK;
    for (CLayoutMode* mode : modes) {
        hr = mode->Accept(processor);
        if (FAILED(hr)) return hr;
    }
    return hr;
}

// Reading clears the flag: a second call returns false until SetNUpChanged is called again.
bool CLayoutContext::TakeNUpChanged() {
    bool changed = nupChanged;
    nupChanged = false;
    return changed;
}

// A count of 3 gives false, false, true. Starting from 0 it goes to -1 and gives false, so 0 means
// that no repeat is running.
bool CLayoutContext::DecrementRepeatCount() {
    --repeatCount;
    return repeatCount == 0;
}

// Touches only the saved ticket and the previous-sheet records; pendingSheet and the current
// sheet's records have their own setters and stay.
void CLayoutContext::ResetAfterFlush() {
    savedPageTicket = nullptr;
    previousSheetMedia = CMediaSize();
    for (INT& value : previousSheetArea) value = 0;
    previousSheetMirror = CMirrorSettings();
}
