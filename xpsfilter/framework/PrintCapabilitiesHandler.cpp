/*
 * Reads the page's imageable area as six integers: each row of a path table becomes an XPath
 * query, whose value the base class fetches and converts. The queries use the prefixes that the
 * base constructor learned from the document's root.
 */
#include "xpsfilter/framework/PrintCapabilitiesHandler.h"

#include "xpsfilter/framework/PrintSchemaInternal.h"
#include "xpsfilter/framework/XPathQuery.h"

// With addMissing false, a namespace that the root does not declare leaves its prefix null; no
// declaration is written into the capabilities.
CPrintCapabilitiesHandler::CPrintCapabilitiesHandler(const WCHAR* privateUri,
                                                     IXMLDOMDocument2* capabilities)
    : CPrintCapabilitiesDocument(privateUri, false, capabilities) {}

CPrintCapabilitiesHandler::~CPrintCapabilitiesHandler() = default;

HRESULT CPrintCapabilitiesHandler::ReadImageableArea(INT* area) {
    if (!area) return E_POINTER;
    return ComBoundary([&]() -> HRESULT {
        // Each path: property keywords from PageImageableSize down to the value.
        static constexpr const WCHAR* kPaths[ImageableAreaCount][3] = {
            {u"PageImageableSize", u"ImageableSizeWidth", nullptr},
            {u"PageImageableSize", u"ImageableSizeHeight", nullptr},
            {u"PageImageableSize", u"ImageableArea", u"OriginWidth"},
            {u"PageImageableSize", u"ImageableArea", u"OriginHeight"},
            {u"PageImageableSize", u"ImageableArea", u"ExtentWidth"},
            {u"PageImageableSize", u"ImageableArea", u"ExtentHeight"},
        };

        CXPathQuery outer(psfPrefix);
        HRESULT hr = outer.AppendPropertyStep(pskPrefix, u"PageImageableSize");
        if (FAILED(hr)) return hr;
        ComBstr outerQuery;
        hr = outer.GetQuery(&outerQuery);
        if (FAILED(hr)) return hr;
        // Asked first, so that a document without PageImageableSize is answered before any entry
        // of area is written.
        hr = NodeExists(outerQuery);
        if (FAILED(hr)) return hr;

        for (int i = 0; i < ImageableAreaCount; ++i) {
            CXPathQuery builder(psfPrefix);
            for (const WCHAR* step : kPaths[i]) {
                // Null ends the shorter rows: row 0 makes two steps, while row 3 makes three, down
                // to OriginHeight, and fills area[3].
                if (!step) break;
                hr = builder.AppendPropertyStep(pskPrefix, step);
                if (FAILED(hr)) return hr;
            }
            ComBstr query;
            hr = builder.GetQuery(&query);
            if (FAILED(hr)) return hr;
            // Read into a local, so a failed read leaves area[i] as the caller had it.
            INT value = 0;
            hr = GetValueInt(query, &value);
            if (FAILED(hr)) return hr;
            area[i] = value;
        }
        return S_OK;
    });
}
