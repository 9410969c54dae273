// The watermark base and the text watermark, built in a DOM and handed out as markup.
#include "xpsfilter/filters/prepfilt/Watermark.h"

#include "platform/gdiplus/gdiplus.h"
#include "xpsfilter/filters/prepfilt/PageTransform.h"
#include "xpsfilter/framework/HeapString.h"
#include "xpsfilter/framework/PartMap.h"
#include "xpsfilter/framework/XDException.h"

namespace {

// Builds the watermark as a small XML tree, one Canvas holding Glyphs elements, and returns it as
// text. The order of calls matters: AttachToPage shares the font through the part map and stores
// its URI, BuildMarkup needs that URI and fills the canvas for one page size, and GetMarkup then
// serialises it. Glyph positions are relative to an anchor on the page, and a render transform
// turns them and moves them there. An outlined watermark also keeps a second tree for use behind
// the page content.
HRESULT SetTextAttribute(IXMLDOMElement* element, const WCHAR* name, const WCHAR* value) {
    return ComBoundary([&]() -> HRESULT {
        ComBstr attributeName(name);
        ComVariant attributeValue(value ? value : u"");
        return element->setAttribute(attributeName, attributeValue);
    });
}

// Two decimals are kept, so an origin of -150 shifted by 0.707 is written as -149.29.
CHeapStringW Number(double value) {
    CHeapStringW s;
    s.Format(u"%.2f", value);
    return s;
}

}  // namespace

// For a width of 301, an ascent of 72 and a descent of 17 the origin is (-150, 27): 301 / 2 gives
// 150, and 55 / 2 gives 27.
POINT WatermarkTextOrigin(const SIZE& extent, const TEXTMETRICW& metrics) {
    // Integer divisions: both truncate toward zero.
    return POINT{-(extent.cx / 2), (metrics.tmAscent - metrics.tmDescent) / 2};
}

// ---- base ------------------------------------------------------------------------------------

CWatermark::CWatermark(const CWatermarkAttributes& attributes) : watermarkAttributes(attributes) {
    HRESULT hr = CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_ALL, IID_IXMLDOMDocument2,
                                  reinterpret_cast<void**>(&document));
    if (FAILED(hr)) throw CXDException(hr);
    if (!document) throw CXDException(E_FAIL);
}

CWatermark::~CWatermark() {
    backgroundCanvas = nullptr;
    canvas = nullptr;
    document = nullptr;
}

HRESULT CWatermark::GetMarkup(BSTR* markup, INT which) {
    if (!markup) return E_POINTER;
    *markup = nullptr;
    // The canvas exists only once BuildMarkup has created it. The out pointer is already null
    // here, so a caller never sees a stale string after E_PENDING.
    if (!canvas) return E_PENDING;
    if (which == 0) return canvas->get_xml(markup);
    if (!backgroundCanvas) return E_PENDING;
    return backgroundCanvas->get_xml(markup);
}

// This is narrower than the presence of a background copy: BuildMarkup makes the copy for an
// outlined watermark whether or not it is transparent.
bool CWatermark::IsBackground() {
    INT outlined = 0, transparent = 0;
    return SUCCEEDED(watermarkAttributes.IsOutlined(&outlined)) &&
           SUCCEEDED(watermarkAttributes.IsTransparent(&transparent)) && outlined == 1 && transparent == 1;
}

bool CWatermark::IsForeground() { return true; }

// ---- text watermark --------------------------------------------------------------------------

CTextWatermark::CTextWatermark(const CWatermarkAttributes& attributes)
    : CWatermark(attributes), fontPart(attributes) {
    // The base class and the font part are already constructed when this test runs. The option
    // None counts as not enabled and ends in the exception.
    INT enabled = 0;
    watermarkAttributes.IsEnabled(&enabled);
    if (enabled != 1) throw CXDException(E_INVALIDARG);
}

CTextWatermark::~CTextWatermark() = default;

HRESULT CTextWatermark::AttachToPage(IXpsDocumentConsumer* consumer, IFixedPage* page, CPartMap* partMap) {
    if (!consumer || !page || !partMap) return E_POINTER;
    // The URI of an earlier page is dropped first, so that after a failed attach BuildMarkup
    // answers E_PENDING instead of using an old font reference.
    fontUri.Empty();
    HRESULT hr = partMap->AttachSharedPart(consumer, page, &fontPart);
    if (FAILED(hr)) return hr;
    ComBstr key;
    // The part map files the font under this key, so the URI can be looked up only after the part
    // has been attached.
    hr = fontPart.GetKey(&key);
    if (FAILED(hr)) return hr;
    return partMap->GetPartUri(key, &fontUri);
}

HRESULT CTextWatermark::GetRenderTransform(float x, float y, BSTR* text) {
    if (!text) return E_POINTER;
    *text = nullptr;
    float angle = 0;
    HRESULT hr = watermarkAttributes.GetAngle(&angle);
    if (FAILED(hr)) return hr;
    GpMatrix* matrix = nullptr;
    GpStatus status = GdipCreateMatrix(&matrix);
    if (status != Ok) return GdiplusStatusToHresult(status);
    // A positive GDI+ angle turns clockwise on a page whose y axis points down, so the sign is
    // flipped to get a counter-clockwise setting. With append order the rotation comes first and
    // the move to (x, y) second; the other way round, the anchor itself would swing about the page
    // origin.
    status = GdipRotateMatrix(matrix, -angle, MatrixOrderAppend);
    if (status == Ok) status = GdipTranslateMatrix(matrix, x, y, MatrixOrderAppend);
    hr = status == Ok ? GetMatrixText(matrix, text) : GdiplusStatusToHresult(status);
    // The matrix is deleted on the failure paths too, which is why the steps above record a status
    // instead of returning.
    GdipDeleteMatrix(matrix);
    return hr;
}

HRESULT CTextWatermark::AddGlyphs(const WCHAR* fill, const WCHAR* opacity, const WCHAR* transform,
                                  const WCHAR* emSize, const WCHAR* style, double originX, double originY,
                                  const WCHAR* text) {
    return ComBoundary([&]() -> HRESULT {
        ComPtr<IXMLDOMElement> glyphs;
        ComBstr tag(u"Glyphs");
        HRESULT hr = document->createElement(tag, &glyphs);
        if (FAILED(hr)) return hr;
        if (!glyphs) return E_FAIL;
        ComPtr<IXMLDOMNode> appended;
        // The canvas must already exist. Elements are appended in call order, and later ones paint
        // over earlier ones. Since the attributes follow, a failure among them leaves an
        // incomplete element in the canvas.
        hr = canvas->appendChild(glyphs, &appended);
        if (FAILED(hr)) return hr;
        CHeapStringW x = Number(originX);
        CHeapStringW y = Number(originY);
        const struct {
            const WCHAR* name;
            const WCHAR* value;
        } attributes[] = {
            {u"Fill", fill},
            {u"Opacity", opacity},
            {u"RenderTransform", transform},
            {u"FontUri", fontUri},
            {u"FontRenderingEmSize", emSize},
            {u"StyleSimulations", style},
            {u"OriginX", x.GetText()},
            {u"OriginY", y.GetText()},
            {u"UnicodeString", text},
        };
        for (const auto& a : attributes) {
            hr = SetTextAttribute(glyphs, a.name, a.value);
            if (FAILED(hr)) return hr;
        }
        return hr;
    });
}

HRESULT CTextWatermark::BuildMarkup(float width, float height) {
    if (!document || SysStringLen(fontUri) == 0) return E_PENDING;
    return ComBoundary([&]() -> HRESULT {
        ComBstr text, color, style, emSize, opacity;
        TEXTMETRICW metrics = {};
        SIZE extent = {0, 0};
        float x = 0, y = 0;
        INT outlined = 0, transparent = 0;
        HRESULT hr = watermarkAttributes.GetText(&text);
        if (SUCCEEDED(hr)) hr = fontPart.GetMetrics(&metrics);
        if (SUCCEEDED(hr)) hr = fontPart.GetTextExtent(&extent);
        if (SUCCEEDED(hr)) hr = watermarkAttributes.GetColorText(&color);
        if (SUCCEEDED(hr)) hr = watermarkAttributes.GetStyleSimulations(&style);
        if (SUCCEEDED(hr)) hr = watermarkAttributes.GetEmSizeText(&emSize);
        if (SUCCEEDED(hr)) hr = watermarkAttributes.GetOpacityText(&opacity);
        if (SUCCEEDED(hr)) hr = watermarkAttributes.GetAnchor(width, height, &x, &y);
        if (SUCCEEDED(hr)) hr = watermarkAttributes.IsOutlined(&outlined);
        if (SUCCEEDED(hr)) hr = watermarkAttributes.IsTransparent(&transparent);
        if (FAILED(hr)) return hr;

        // The origin is relative to the anchor and the transform puts the anchor at (x, y), so the
        // text turns about its own centre.
        const POINT origin = WatermarkTextOrigin(extent, metrics);
        const int x0 = origin.x;
        const int y0 = origin.y;

        // A UnicodeString that starts with a brace needs the "{}" escape.
        CHeapStringW unicodeString;
        if (text.Get() && text.Get()[0] == u'{')
            unicodeString.Format(u"{}%ws", text.Get());
        else
            unicodeString = text.Get() ? text.Get() : u"";

        ComBstr transform;
        hr = GetRenderTransform(x, y, &transform);
        if (FAILED(hr)) return hr;

        // Both trees are dropped so that a build for another page starts empty. A watermark
        // without outline then has no background copy, and GetMarkup answers E_PENDING for it.
        canvas = nullptr;
        backgroundCanvas = nullptr;
        ComBstr canvasTag(u"Canvas");
        hr = document->createElement(canvasTag, &canvas);
        if (FAILED(hr)) return hr;
        if (!canvas) return E_FAIL;

        if (!outlined) {
            return AddGlyphs(color, opacity, transform, emSize, style, x0, y0, unicodeString.GetText());
        }

        // Outline: eight shifted copies in the colour and a white one on top.
        const struct {
            // The diagonal shifts use 0.707, about 1 / √2, so that all eight copies lie one unit
            // from the centre. The white copy has to stay last in the table to be painted over the
            // coloured ones.
            double dx, dy;
            bool white;
        } copies[] = {
            {1, 0, false},       {-1, 0, false},     {0, 1, false},          {0, -1, false},
            {0.707, 0.707, false}, {-0.707, 0.707, false}, {0.707, -0.707, false}, {-0.707, -0.707, false},
            {0, 0, true},
        };
        for (const auto& c : copies)
            AddGlyphs(c.white ? u"#ffffff" : color.Get(), opacity, transform, emSize, style, x0 + c.dx, y0 + c.dy,
                      unicodeString.GetText());

        // The deep clone is taken before the canvas gets its Opacity, so only the front canvas
        // carries the extra 0.5. Swapping the two steps would fade the background copy as well.
        hr = canvas->cloneNode(VARIANT_TRUE, &backgroundCanvas);
        if (FAILED(hr)) return hr;
        if (transparent) return SetTextAttribute(canvas, u"Opacity", u"0.5");
        return hr;
    });
}
