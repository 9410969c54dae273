// Duplicating a fixed page: its markup is parsed with the SAX reader and re-emitted, element by
// element, into a new page part of the filter's consumer.
#pragma once

#include <string>

#include "platform/com/com.h"
#include "platform/pipeline/interfaces.h"
#include "platform/xml/msxml.h"
#include "xpsfilter/framework/SaxMarkupWriter.h"

class CCopyCollateFilter;

// Re-emits elements and their attributes (escaped) in document order; character data, white
// space, processing instructions and prefix mappings are dropped, and an element without child
// elements is closed with "/>".
class CPageCopyHandler : public CSaxMarkupWriter {
public:
    // Raises CXDException(E_POINTER) for a null stream.
    explicit CPageCopyHandler(IPrintWriteStream* output);
    ~CPageCopyHandler() override;

    HRESULT startDocument() override;
    HRESULT startElement(const WCHAR* namespaceUri, int namespaceUriLength, const WCHAR* localName,
                         int localNameLength, const WCHAR* qName, int qNameLength,
                         ISAXAttributes* attributes) override;
    HRESULT endElement(const WCHAR* namespaceUri, int namespaceUriLength, const WCHAR* localName,
                       int localNameLength, const WCHAR* qName, int qNameLength) override;

    // The part name of the page being copied. Once set, relative part references of the page (see
    // MayHoldPartReference) are written as absolute part names, since the copy lives elsewhere in
    // the package; ".." above the package root fails the element with E_INVALIDARG. Raises
    // CXDException(E_OUTOFMEMORY).
    void SetSourceUri(const WCHAR* pageUri);

private:
    std::u16string sourceName;  // part name of the page copied; empty: references copied as they are
    ComBstr elementName;  // qualified name of the element started last; null when it was empty
    int32_t startTagOpen;  // 1 while the last start tag written still lacks ">" or "/>"
};

// A new page part "/Pad_page_<tick count>_<random>.xaml" from the filter's consumer holding a
// copy of the source page's markup; its write stream is closed. E_POINTER for a null out
// pointer or source, E_PENDING without a consumer. The caller owns the page; after a failed
// parse the result is the failure and *duplicate stays null.
HRESULT CreateDuplicatePage(CCopyCollateFilter* filter, IFixedPage** duplicate, IFixedPage* source);
// The same with a consumer given directly.
HRESULT CreateDuplicatePage(IXpsDocumentConsumer* consumer, IFixedPage** duplicate, IFixedPage* source);
