// The SAX handler that re-emits a page with its content in a transformed canvas.
#include "xpsfilter/filters/lyrfilt/PageWrapperWriter.h"

#include "xpsfilter/filters/lyrfilt/PageIntoCanvasWriter.h"
#include "xpsfilter/framework/HeapString.h"
#include "xpsfilter/framework/XDException.h"

using namespace lyrfilt_detail;

namespace {

// Runs before the base class is constructed, so a writer never exists without both its stream and
// its placement.
IPrintWriteStream* CheckedOutput(IPrintWriteStream* output, CPlacementMatrix* placement) {
    if (!output || !placement) throw CXDException(E_POINTER);
    return output;
}

}  // namespace

CPageWrapperWriter::CPageWrapperWriter(IPrintWriteStream* output, CPlacementMatrix* placementMatrix)
    : CSaxMarkupWriter(CheckedOutput(output, placementMatrix)),
      startTagOpen(false),
      canvasOpen(false),
      placement(placementMatrix) {}

CPageWrapperWriter::~CPageWrapperWriter() = default;

HRESULT CPageWrapperWriter::startDocument() { return WriteXmlDeclaration(); }

HRESULT CPageWrapperWriter::startElement(const WCHAR*, int, const WCHAR*, int, const WCHAR* qName, int qNameLength,
                                         ISAXAttributes* attributes) {
    return ComBoundary([&]() -> HRESULT {
        CHeapStringW markup;
        markup.EnsureBuffer();
        // The previous start tag is still waiting for its end; a child element settles that it has
        // content.
        if (startTagOpen) markup.Append(u">");

        ComBstr name;
        name.Attach(ElementNameBstr(qName, qNameLength));
        elementName.Empty();
        elementName.Attach(AllocBstrOrThrow(name.Get()));
        markup.Append(u"<");
        markup.Append(name.Get());
        startTagOpen = true;
        const bool root = SameElementName(elementName, u"FixedPage");

        float width = 0.0f;
        float height = 0.0f;
        auto visit = [&](const WCHAR* attributeName, int nameLength, const WCHAR* value, int valueLength) -> HRESULT {
            // The size is only noted in passing for the clip. Unlike in the page-into-canvas
            // writer, the root's attributes are all written out too, because the FixedPage tag
            // itself is kept.
            if (root) ReadPageSize(attributeName, nameLength, value, valueLength, &width, &height);
            AppendAttribute(markup, attributeName, nameLength, value, valueLength);
            return S_OK;
        };
        HRESULT hr = ForEachAttribute(attributes, UnreadableValue::Skip, visit);
        if (FAILED(hr)) return hr;

        if (root) {
            // The page tag has to be complete before the canvas can follow as its child. Clearing
            // the flag also makes endElement write a full "</FixedPage>".
            markup.Append(u">");
            startTagOpen = false;
            ComBstr transform;
            hr = placement->GetTransformText(&transform);
            if (SUCCEEDED(hr) && !transform.Get()) hr = E_POINTER;
            if (FAILED(hr)) {
                // With no canvas started, endElement must not write an end tag for one.
                canvasOpen = false;
                return hr;
            }
            CHeapStringW canvas;
            // The clip is the page rectangle built from Width and Height, not the clip stored in
            // the placement. It is subject to RenderTransform like the content, so it uses
            // untransformed page units.
            canvas.Format(u"<Canvas RenderTransform=\"%s\" Clip=\"M 0,0 L %.2f,0 L %.2f,%.2f L 0, %.2f Z\">",
                          transform.Get(), static_cast<double>(width), static_cast<double>(width),
                          static_cast<double>(height), static_cast<double>(height));
            markup.Append(canvas.GetText());
            canvasOpen = true;
        }
        return WriteMarkup(&markup);
    });
}

HRESULT CPageWrapperWriter::endElement(const WCHAR*, int, const WCHAR*, int, const WCHAR* qName, int qNameLength) {
    HRESULT hr = ComBoundary([&]() -> HRESULT {
        ComBstr name;
        name.Attach(ElementNameBstr(qName, qNameLength));
        CHeapStringW markup;
        markup.EnsureBuffer();
        // The canvas is the last thing opened inside the page and has no end event of its own, so
        // it is closed here, just before the page's end tag.
        if (canvasOpen && SameElementName(name.Get(), u"FixedPage")) {
            markup.Append(u"</Canvas>");
            canvasOpen = false;
        }
        // "/>" is used only when the element being ended is the one started last and its tag is
        // still open.
        AppendEndTag(markup, name.Get(), static_cast<int>(name.Length()),
                     startTagOpen && SameElementName(elementName, name.Get()));
        return WriteMarkup(&markup);
    });
    // Cleared outside the boundary, so the flag is reset even when building or writing the end tag
    // failed.
    startTagOpen = false;
    return hr;
}
