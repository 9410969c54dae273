// The capabilities handler's read of the imageable area.
#include "xpsfilter/framework/PrintCapabilitiesHandler.h"

#include "xpsfilter/framework/PrintSchemaInternal.h"
#include "xpsfilter/framework/XPathQuery.h"

using printschema_detail::BuildQuery;

// Reads six integers from a capabilities document by building one XPath query per value and
// evaluating it through the base class. ReadImageableArea first checks that the enclosing property
// exists, then walks a table of keyword paths whose row order is the order of the output array.
CPrintCapabilitiesHandler::CPrintCapabilitiesHandler(const WCHAR* privateUri,
                                                     IXMLDOMDocument2* capabilities)
    : CPrintCapabilitiesDocument(privateUri, false, capabilities) {}

CPrintCapabilitiesHandler::~CPrintCapabilitiesHandler() = default;

HRESULT CPrintCapabilitiesHandler::ReadImageableArea(INT* area) {
    // The array must have room for ImageableAreaCount values, six; only a null pointer can be
    // detected here.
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

        ComBstr outerQuery;
        HRESULT hr = BuildQuery(psfPrefix, outerQuery, [&](CXPathQuery& builder) {
            return builder.AppendPropertyStep(pskPrefix, u"PageImageableSize");
        });
        if (FAILED(hr)) return hr;
        // A failure here returns before the array is touched.
        hr = NodeExists(outerQuery);
        if (FAILED(hr)) return hr;

        for (int i = 0; i < ImageableAreaCount; ++i) {
            ComBstr query;
            hr = BuildQuery(psfPrefix, query, [&](CXPathQuery& builder) {
                HRESULT step = S_OK;
                // Rows hold two or three keywords, and the null that pads a short row is skipped.
                // Row 2 gives three nested steps, PageImageableSize, ImageableArea and
                // OriginWidth, and fills area[2]. After a failed step the remaining keywords are
                // passed over and that failure is returned.
                for (const WCHAR* keyword : kPaths[i])
                    if (keyword && SUCCEEDED(step)) step = builder.AppendPropertyStep(pskPrefix, keyword);
                return step;
            });
            if (FAILED(hr)) return hr;
            // The value is read into a local first, so a failed read never reaches the caller's
            // array.
            INT value = 0;
            hr = GetValueInt(query, &value);
            if (FAILED(hr)) return hr;
            area[i] = value;
        }
        return S_OK;
    });
}
