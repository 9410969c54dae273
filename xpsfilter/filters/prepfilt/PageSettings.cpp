// Reading one ticket scope into a page transform and a watermark; publishing the paper size.
#include "xpsfilter/filters/prepfilt/PageSettings.h"

#include <memory>
#include <new>
#include <utility>

#include "xpsfilter/filters/prepfilt/Watermark.h"
#include "xpsfilter/filters/prepfilt/WatermarkSettings.h"
#include "xpsfilter/framework/PrintCapabilitiesHandler.h"
#include "xpsfilter/framework/PrintTicketHandler.h"
#include "xpsfilter/framework/XDException.h"

// Turns one print ticket into the objects that the page rewriter borrows: a page transform and, at
// page scope, a text watermark. ReadSettings tries the watermark first and then builds the
// transform from the media size and the imageable areas, which come from capabilities that the
// ticket manager derives from the ticket. AttachToPage can drop the watermark again, so both calls
// belong before a rewriter takes its pointers. The manager is borrowed and must outlive this
// object.
CPageSettings::CPageSettings(PTManager* manager, BSTR ns, IPrintPipelinePropertyBag* bag)
    : ptManager(manager), propertyBag(bag) {
    privateNamespace.Attach(AllocBstrOrThrow(ns ? ns : u""));
}

CPageSettings::~CPageSettings() = default;

HRESULT CPageSettings::ReadSettings(IXMLDOMDocument2* ticket, INT scope, INT publish, INT* changed) {
    if (!ticket || !changed) return E_POINTER;
    // A watermark that cannot be read or made leaves the page without one.
    if (scope == kPTPageScope) ReadWatermark(ticket);
    return ReadPageSetup(ticket, publish, changed);
}

HRESULT CPageSettings::ReadWatermark(IXMLDOMDocument2* ticket) {
    if (!ticket) return E_POINTER;
    HRESULT hr = ComBoundary([&]() -> HRESULT {
        CPrintTicketHandler handler(privateNamespace, ticket);
        CWatermarkSettings settings;
        HRESULT result = handler.ReadWatermarkSettings(&settings);
        if (FAILED(result)) return result;
        CWatermarkAttributes attributes(settings);
        INT enabled = 0;
        attributes.IsEnabled(&enabled);
        // A disabled watermark leaves the lambda through the same code as a missing setting, and
        // both become S_OK below.
        if (!enabled) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        std::unique_ptr<CWatermark> made(new (std::nothrow) CTextWatermark(attributes));
        if (!made) return E_OUTOFMEMORY;
        // The member changes only after the new watermark has been fully built, so a failure on
        // the way does not touch it.
        watermark = std::move(made);
        return S_OK;
    });
    return hr == HRESULT_FROM_WIN32(ERROR_NOT_FOUND) ? S_OK : hr;
}

HRESULT CPageSettings::ReadPageSetup(IXMLDOMDocument2* ticket, INT publish, INT* changed) {
    if (!ticket || !changed) return E_POINTER;
    *changed = 0;
    return ComBoundary([&]() -> HRESULT {
        CPrintTicketHandler handler(privateNamespace, ticket);
        CPageSetup pageSetup;
        CMediaSize media;
        INT source[6] = {0, 0, 0, 0, 0, 0};
        INT target[6] = {0, 0, 0, 0, 0, 0};

        HRESULT hr = handler.ReadMediaSize(&media);
        if (FAILED(hr)) return hr;
        hr = GetImageableArea(ticket, source);
        if (FAILED(hr)) return hr;

        if (publish && propertyBag) {
            // A medium without an option name is published as an empty string. The result of
            // AddProperty is not checked, so a property that cannot be added does not stop the
            // transform from being built.
            ComVariant paper(media.optionName ? media.optionName.Get() : u"");
            propertyBag->AddProperty(kPaperSizeProperty, &paper);
        }

        hr = GetImageableArea(ticket, target);
        if (FAILED(hr)) return hr;

        CPageTransformSettings transformSettings(pageSetup, media, source, target);
        std::unique_ptr<CPageTransform> transform(new (std::nothrow) CPageTransform(transformSettings));
        if (!transform) return E_OUTOFMEMORY;
        // The old transform is destroyed here, on success only. A rewriter made earlier would
        // still point to it.
        pageTransform = std::move(transform);
        return hr;
    });
}

HRESULT CPageSettings::GetImageableArea(IXMLDOMDocument2* ticket, INT area[6]) {
    if (!ticket || !area) return E_POINTER;
    // Without a manager, or when it returns no capabilities document, the area counts as not
    // available yet (E_PENDING), and ReadPageSetup ends without a new transform.
    if (!ptManager) return E_PENDING;
    ComPtr<IXMLDOMDocument2> capabilities;
    HRESULT hr = ptManager->GetCapabilities(ticket, &capabilities);
    if (FAILED(hr)) return hr;
    if (!capabilities) return E_PENDING;
    CPrintCapabilitiesHandler handler(privateNamespace, capabilities);
    return handler.ReadImageableArea(area);
}

HRESULT CPageSettings::AttachToPage(IXpsDocumentConsumer* consumer, IFixedPage* page, CPartMap* partMap) {
    if (!consumer || !page || !partMap) return E_POINTER;
    if (!watermark) return S_OK;
    HRESULT hr = watermark->AttachToPage(consumer, page, partMap);
    if (SUCCEEDED(hr)) return hr;
    // Markup for a watermark that is not attached must not reach the page. Resetting the pointer
    // makes a rewriter built afterwards write none, and the page goes on without it.
    watermark.reset();
    return S_OK;
}
