// The text watermark: a Canvas with Glyphs built in a DOM of its own and handed to the page
// rewriter as markup, with its font embedded once per job.
#pragma once

#include "platform/com/com.h"
#include "platform/pipeline/interfaces.h"
#include "platform/xml/msxml.h"
#include "xpsfilter/filters/prepfilt/FontPart.h"
#include "xpsfilter/filters/prepfilt/WatermarkSettings.h"

class CPartMap;

// The glyphs' origin relative to the watermark's anchor, so that the text's box is centred on
// it: half the text's width to the left, the baseline (ascent - descent) / 2 below, each
// division truncating toward zero.
POINT WatermarkTextOrigin(const SIZE& extent, const TEXTMETRICW& metrics);

class CWatermark {
public:
    // Creates the DOM document; a failure raises CXDException with its HRESULT.
    explicit CWatermark(const CWatermarkAttributes& attributes);
    CWatermark(const CWatermark&) = delete;
    CWatermark& operator=(const CWatermark&) = delete;
    virtual ~CWatermark();

    // Builds the markup for a page of that size (in the page's own units).
    virtual HRESULT BuildMarkup(float width, float height) = 0;
    // Sends what the watermark needs with the page and attaches it.
    virtual HRESULT AttachToPage(IXpsDocumentConsumer* consumer, IFixedPage* page, CPartMap* partMap) = 0;
    // which 0: the canvas in front of the page content; otherwise the copy behind it.
    // E_PENDING before BuildMarkup or when there is no such copy.
    virtual HRESULT GetMarkup(BSTR* markup, INT which);
    // Outlined and transparent: a copy goes behind the content.
    virtual bool IsBackground();
    virtual bool IsForeground();

protected:
    ComPtr<IXMLDOMDocument2> document;
    ComPtr<IXMLDOMElement> canvas;
    ComPtr<IXMLDOMNode> backgroundCanvas;
    CWatermarkAttributes watermarkAttributes;
};

class CTextWatermark : public CWatermark {
public:
    // Measures the text and loads the font; raises CXDException when the font part cannot be
    // made or the settings are not enabled (E_INVALIDARG).
    explicit CTextWatermark(const CWatermarkAttributes& attributes);
    ~CTextWatermark() override;

    // E_PENDING until AttachToPage has succeeded.
    HRESULT BuildMarkup(float width, float height) override;
    HRESULT AttachToPage(IXpsDocumentConsumer* consumer, IFixedPage* page, CPartMap* partMap) override;

    // Rotation by the settings' angle about the anchor, as "%.6f,...,%.2f,%.2f".
    HRESULT GetRenderTransform(float x, float y, BSTR* text);

    BSTR GetFontUri() const { return fontUri; }
    CFontPart& GetFontPart() { return fontPart; }

private:
    HRESULT AddGlyphs(const WCHAR* fill, const WCHAR* opacity, const WCHAR* transform, const WCHAR* emSize,
                      const WCHAR* style, double originX, double originY, const WCHAR* text);

    ComBstr fontUri;
    CFontPart fontPart;
};
