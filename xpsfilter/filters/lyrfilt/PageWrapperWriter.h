// Re-emitting a fixed page as a page of its own whose content is wrapped in a transformed canvas.
#pragma once

#include "platform/com/com.h"
#include "platform/pipeline/interfaces.h"
#include "platform/xml/msxml.h"
#include "xpsfilter/filters/lyrfilt/PlacementMatrix.h"
#include "xpsfilter/framework/SaxMarkupWriter.h"

// Writes the XML declaration, the FixedPage start tag with all its attributes, then a Canvas with
// the placement's RenderTransform and the page rectangle as Clip, the page's elements (resources
// as Canvas.Resources) and "</Canvas></FixedPage>".
class CPageWrapperWriter : public CSaxMarkupWriter {
public:
    // Raises CXDException(E_POINTER) for a null stream or placement. The placement is borrowed.
    CPageWrapperWriter(IPrintWriteStream* output, CPlacementMatrix* placement);
    ~CPageWrapperWriter() override;

    HRESULT startDocument() override;
    HRESULT startElement(const WCHAR* namespaceUri, int namespaceUriLength, const WCHAR* localName,
                         int localNameLength, const WCHAR* qName, int qNameLength,
                         ISAXAttributes* attributes) override;
    HRESULT endElement(const WCHAR* namespaceUri, int namespaceUriLength, const WCHAR* localName,
                       int localNameLength, const WCHAR* qName, int qNameLength) override;

private:
    ComBstr elementName;
    bool startTagOpen;  // set while the last start tag written lacks ">" or "/>"
    bool canvasOpen;    // set while the canvas after the FixedPage start tag is open
    CPlacementMatrix* placement;
};
