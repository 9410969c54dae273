// A print capabilities document with the reads of the filters.
#pragma once

#include "xpsfilter/framework/PrintSchemaDocument.h"

// Imageable area in microns, in the order ReadImageableArea fills it.
enum EImageableArea : INT {
    ImageableWidth = 0,
    ImageableHeight = 1,
    ImageableOriginWidth = 2,
    ImageableOriginHeight = 3,
    ImageableExtentWidth = 4,
    ImageableExtentHeight = 5,
    ImageableAreaCount = 6,
};

class CPrintCapabilitiesHandler : public CPrintCapabilitiesDocument {
public:
    CPrintCapabilitiesHandler(const WCHAR* privateNamespace, IXMLDOMDocument2* capabilities);
    ~CPrintCapabilitiesHandler() override;

    // PageImageableSize: area[0..1] imageable width and height, area[2..5] origin and extent
    // of ImageableArea. Stops at the first value that cannot be read (kPrintSchemaNotFound
    // when absent); the values before it are written, those after it are left alone.
    HRESULT ReadImageableArea(INT* area);
};
