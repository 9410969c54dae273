// What the preparation filter reads from one ticket scope: the page transform, at page scope
// the text watermark, and on request the paper size published as "PaperSize".
#pragma once

#include <memory>

#include "platform/com/com.h"
#include "platform/pipeline/interfaces.h"
#include "platform/xml/msxml.h"
#include "xpsfilter/filters/prepfilt/PageTransform.h"
#include "xpsfilter/framework/PTManager.h"

class CPartMap;
class CWatermark;

// Pipeline property that carries the paper's option name to the filters after this one.
inline constexpr const WCHAR* kPaperSizeProperty = u"PaperSize";

class CPageSettings {
public:
    // The manager is borrowed; the namespace is copied and the property bag (may be null)
    // referenced. A failed copy raises CXDException(E_OUTOFMEMORY).
    CPageSettings(PTManager* ptManager, BSTR privateNamespace, IPrintPipelinePropertyBag* propertyBag);
    CPageSettings(const CPageSettings&) = delete;
    CPageSettings& operator=(const CPageSettings&) = delete;
    virtual ~CPageSettings();

    // Builds the page transform from the ticket (scope numbered as EPrintTicketScope); at page
    // scope also the watermark. With `publish` set the media's option name is added to the
    // property bag as "PaperSize". *changed is always 0: the ticket is never altered.
    HRESULT ReadSettings(IXMLDOMDocument2* ticket, INT scope, INT publish, INT* changed);
    bool HasOutput() const { return pageTransform != nullptr || watermark != nullptr; }
    // Has the watermark's font part sent once and attached to the page; a watermark that cannot
    // be attached is dropped (S_OK).
    HRESULT AttachToPage(IXpsDocumentConsumer* consumer, IFixedPage* page, CPartMap* partMap);

    // Owned; borrowed by the page rewriter.
    std::unique_ptr<CPageTransform> pageTransform;
    std::unique_ptr<CWatermark> watermark;

private:
    HRESULT ReadWatermark(IXMLDOMDocument2* ticket);
    HRESULT ReadPageSetup(IXMLDOMDocument2* ticket, INT publish, INT* changed);
    HRESULT GetImageableArea(IXMLDOMDocument2* ticket, INT area[6]);

    PTManager* ptManager;
    ComBstr privateNamespace;
    ComPtr<IPrintPipelinePropertyBag> propertyBag;
};
