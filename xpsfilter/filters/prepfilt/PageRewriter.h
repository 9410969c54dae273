// Rewrites a fixed page in place while the SAX reader parses it: the page gets its new size,
// its content is wrapped in the page transform's canvases, its resource dictionary and what
// follows in a canvas of their own, and the watermark goes behind or in front of the content.
#pragma once

#include "platform/pipeline/interfaces.h"
#include "platform/xml/msxml.h"
#include "xpsfilter/framework/SaxMarkupWriter.h"

class CPageSettings;
class CPageTransform;
class CWatermark;

class CPageRewriter : public CSaxMarkupWriter {
public:
    // Raises CXDException(E_POINTER) for a null stream or settings. The settings must outlive
    // the rewriter.
    CPageRewriter(IPrintWriteStream* output, CPageSettings* settings);
    ~CPageRewriter() override;

    HRESULT startDocument() override;
    HRESULT startElement(const WCHAR* namespaceUri, int namespaceUriLength, const WCHAR* localName,
                         int localNameLength, const WCHAR* qName, int qNameLength,
                         ISAXAttributes* attributes) override;
    HRESULT endElement(const WCHAR* namespaceUri, int namespaceUriLength, const WCHAR* localName,
                       int localNameLength, const WCHAR* qName, int qNameLength) override;

private:
    HRESULT StartElement(BSTR name, ISAXAttributes* attributes);
    HRESULT EndElement(BSTR name);

    ComBstr elementName;      // element started last ("Canvas.Resources" for the resources)
    INT startTagOpen;         // 1 while the last start tag still lacks ">" or "/>"
    CWatermark* watermark;    // borrowed; may be null
    CPageTransform* pageTransform;  // borrowed
    INT resourcesWrapped;     // 1 once the resources were opened inside a new Canvas
};

// The leading decimal number of a text (white space skipped, "." as the separator); 0 when
// there is none or it is not finite.
float LeadingNumber(const WCHAR* text, size_t length);
