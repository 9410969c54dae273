/*
 * Compares the media size of each page with the last one read successfully; that size and a
 * first-page flag live between calls, so Update has to see the pages in order.
 */
#include "xpsfilter/filters/lyrfilt/MediaChangeTracker.h"

#include "platform/printticket/printticket.h"
#include "xpsfilter/framework/PrintTicketHandler.h"
#include "xpsfilter/framework/XDException.h"

CMediaChangeTracker::CMediaChangeTracker(const WCHAR* privateUri) : privateNamespace(privateUri) {}

CMediaChangeTracker::~CMediaChangeTracker() = default;

HRESULT CMediaChangeTracker::Update(IXMLDOMDocument2* ticket, INT scope) {
    // Cleared before the scope test, so a call for another scope also drops the change reported
    // for an earlier page.
    mediaChanged = 0;
    if (scope != kPTPageScope) return S_OK;

    HRESULT hr = ComBoundary([&]() -> HRESULT {
        CMediaSize media;
        CPrintTicketHandler handler(privateNamespace, ticket);
        HRESULT read = handler.ReadMediaSize(&media);
        if (SUCCEEDED(read)) {
            mediaChanged =
                (initialised && (media.width != lastMedia.width || media.height != lastMedia.height))
                    ? 1 : 0;
            lastMedia = media;
        }
        return read;
    });
    if (FAILED(hr)) mediaChanged = 0;
    initialised = 1;
    return hr;
}
