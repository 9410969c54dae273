// Re-emitting a fixed page's markup as a canvas inside a sheet, and the driver that parses a
// page part into a SAX content handler.
#pragma once

#include <string>

#include "platform/com/com.h"
#include "platform/pipeline/interfaces.h"
#include "platform/xml/msxml.h"
#include "xpsfilter/filters/lyrfilt/PlacementMatrix.h"
#include "xpsfilter/framework/SaxMarkupWriter.h"

// The page root FixedPage becomes a Canvas with the placement's RenderTransform and Clip and the
// root's prefixed namespace declarations (its other attributes are dropped); FixedPage.Resources
// becomes Canvas.Resources; other elements are copied with their attributes, values escaped.
// No XML declaration; character data, white space and processing instructions are dropped.
class CPageIntoCanvasWriter : public CSaxMarkupWriter {
public:
    // Raises CXDException(E_PENDING) for a null stream or placement. The placement is
    // borrowed and must outlive the handler.
    CPageIntoCanvasWriter(IPrintWriteStream* output, CPlacementMatrix* placement);
    ~CPageIntoCanvasWriter() override;

    HRESULT startElement(const WCHAR* namespaceUri, int namespaceUriLength, const WCHAR* localName,
                         int localNameLength, const WCHAR* qName, int qNameLength,
                         ISAXAttributes* attributes) override;
    HRESULT endElement(const WCHAR* namespaceUri, int namespaceUriLength, const WCHAR* localName,
                       int localNameLength, const WCHAR* qName, int qNameLength) override;

    // The part name of the page being re-emitted. Once set, relative part references of the page
    // (see MayHoldPartReference) are written as absolute part names, so that they still name the
    // same parts from the sheet, which lives elsewhere in the package; ".." above the package
    // root fails the element with E_INVALIDARG. Raises CXDException(E_OUTOFMEMORY).
    void SetSourceUri(const WCHAR* pageUri);

private:
    std::u16string sourceName;  // part name of the page; empty: references are copied as they are
    ComBstr elementName;   // element started last, after the resources rename; null before
    bool startTagOpen;     // set while the last start tag written lacks ">" or "/>"
    CPlacementMatrix* placement;
};

// Parses the page part's markup into the handler with a new SAX reader over the part's read
// stream. The failures of GetStream, CoCreateInstance, putContentHandler and parse are returned
// as they are. The caller owns both objects.
HRESULT ParsePageMarkup(IFixedPage* page, ISAXContentHandler* handler);

namespace lyrfilt_detail {

// A BSTR copy of a counted name; "FixedPage.Resources" becomes "Canvas.Resources".
BSTR ElementNameBstr(const WCHAR* qName, int qNameLength);
// Whole, case-sensitive comparison of element names.
bool SameElementName(BSTR a, const WCHAR* b);
// The leading decimal number of a counted text as a float (0 when there is none).
float LeadingNumber(const WCHAR* text, int length);
// For the page root's attribute Width or Height, its leading number into *width or *height;
// false for any other attribute.
bool ReadPageSize(const WCHAR* name, int nameLength, const WCHAR* value, int valueLength, float* width,
                  float* height);

}  // namespace lyrfilt_detail
