// The page hook of the package pass: receives each fixed page of the package with its merged
// page ticket and may write the page's new markup.
#pragma once

#include "platform/com/com.h"
#include "platform/xml/msxml.h"

class CPageHook {
public:
    virtual ~CPageHook() = default;

    // ticket: the page's merged ticket (borrowed for the call); input: the page as stored;
    // output: appends to the page's new content, which becomes the page's entry on success (at
    // least one byte must be written). HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED) leaves the page
    // as stored; any other failure ends the pass.
    virtual HRESULT ProcessPage(IXMLDOMDocument2* ticket, ISequentialStream* input, ISequentialStream* output) = 0;
};

// What a hook answers to leave a page as it is.
constexpr HRESULT kPageHookDeclined = HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
