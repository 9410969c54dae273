// Tells whether the media size of a page differs from that of the page before.
#pragma once

#include "platform/com/com.h"
#include "platform/xml/msxml.h"
#include "xpsfilter/framework/MediaSize.h"

class CMediaChangeTracker {
public:
    explicit CMediaChangeTracker(const WCHAR* privateNamespace);
    CMediaChangeTracker(const CMediaChangeTracker&) = delete;
    CMediaChangeTracker& operator=(const CMediaChangeTracker&) = delete;
    ~CMediaChangeTracker();

    // Page scope (0): reads the ticket's media size into a fresh default record and compares
    // width and height with the last page's (never a change for the first page). Other scopes:
    // S_OK and nothing else. A failed read is returned and leaves the last media as it was.
    HRESULT Update(IXMLDOMDocument2* ticket, INT scope);

    const WCHAR* privateNamespace = nullptr;  // borrowed
    bool mediaChanged = false;
    bool initialised = false;
    CMediaSize lastMedia;
};
