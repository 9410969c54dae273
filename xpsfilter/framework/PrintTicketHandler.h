// A print ticket with the feature reads and writes of the filters.
#pragma once

#include "xpsfilter/framework/MediaSize.h"
#include "xpsfilter/framework/PrintSchemaDocument.h"

// Settings records of the layout filter and the watermark; their readers below are defined
// with those filters.
class CMirrorSettings;
class CPosterSettings;
class CNUpSettings;
class CDuplexSettings;
class CWatermarkSettings;

class CPrintTicketHandler : public CPrintTicketDocument {
public:
    // Throws what CPrintTicketDocument throws.
    CPrintTicketHandler(const WCHAR* privateNamespace, IXMLDOMDocument2* ticket);
    ~CPrintTicketHandler() override;

    // Media size (PageMediaSize, custom sizes through their ParameterInits), short grain
    // (private PageShortGrainPaper) and orientation. Absent settings leave the record as it
    // was; only a failure to read the orientation is reported.
    HRESULT ReadMediaSize(CMediaSize* media);
    // Replaces PageMediaSize (with its ParameterInits) and PageOrientation by the record's.
    // E_INVALIDARG for a record without a name or with an orientation outside 0..3.
    HRESULT WriteMediaSize(const CMediaSize* media);

    // Layout filter.
    HRESULT ReadMirrorSettings(CMirrorSettings* settings);
    HRESULT ReadPosterSettings(CPosterSettings* settings);
    HRESULT ReadNUpSettings(CNUpSettings* settings);
    HRESULT ReadDuplexSettings(CDuplexSettings* settings);
    // Writes nothing; S_OK.
    HRESULT WriteMirrorSettings(const CMirrorSettings* settings);

    // Preparation filter.
    HRESULT ReadWatermarkSettings(CWatermarkSettings* settings);
};
