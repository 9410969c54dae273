// Tracking whether a page's media size differs from the page before.
#include "xpsfilter/filters/lyrfilt/MediaChangeTracker.h"

#include "platform/printticket/printticket.h"
#include "xpsfilter/framework/PrintTicketHandler.h"
#include "xpsfilter/framework/XDException.h"

// Compares the media size in each page ticket with the last one read and leaves the answer in
// mediaChanged, which holds until the next Update call.
CMediaChangeTracker::CMediaChangeTracker(const WCHAR* privateUri) : privateNamespace(privateUri) {}

CMediaChangeTracker::~CMediaChangeTracker() = default;

HRESULT CMediaChangeTracker::Update(IXMLDOMDocument2* ticket, INT scope) {
    // Cleared before the scope test, so a call for another scope also drops the answer of the page
    // before.
    mediaChanged = false;
    if (scope != kPTPageScope) return S_OK;

    HRESULT hr = ComBoundary([&]() -> HRESULT {
        CMediaSize media;
        CPrintTicketHandler handler(privateNamespace, ticket);
        HRESULT read = handler.ReadMediaSize(&media);
        if (SUCCEEDED(read)) {
            mediaChanged =
                (initialised && (media.width != lastMedia.width || media.height != lastMedia.height));
            lastMedia = media;
        }
        return read;
    });
    if (FAILED(hr)) mediaChanged = false;
    initialised = true;
    return hr;
}
