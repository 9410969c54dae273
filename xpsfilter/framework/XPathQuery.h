// Builder of the XPath queries that find Print Schema elements by their "name" attributes.
#pragma once

#include "platform/com/com.h"

class CXPathQuery {
public:
    // `psfPrefix`: the document's framework prefix with its colon ("psf:").
    // A prefix that cannot be copied raises CXDException(E_OUTOFMEMORY); a copy of the query
    // that cannot get memory raises ComError(E_OUTOFMEMORY).
    explicit CXPathQuery(const WCHAR* psfPrefix);
    virtual ~CXPathQuery() = default;

    // A copy of the query built so far (null before the first step); the old text is freed.
    HRESULT GetQuery(BSTR* out) const;

    // One step selecting, below what the query selects so far (or anywhere for the first
    // step), the framework element of that kind whose "name" is namePrefix + name.
    HRESULT AppendFeatureStep(const WCHAR* namePrefix, const WCHAR* name);
    HRESULT AppendPropertyStep(const WCHAR* namePrefix, const WCHAR* name);
    HRESULT AppendScoredPropertyStep(const WCHAR* namePrefix, const WCHAR* name);
    HRESULT AppendParameterInitStep(const WCHAR* namePrefix, const WCHAR* name);

    // Q becomes "Q/psf:Option | Q/psf:ScoredProperty[@name = "<psk>OptionName"]/psf:Value".
    HRESULT AppendOptionStep(const WCHAR* keywordsPrefix);

private:
    HRESULT AppendNameStep(const WCHAR* format, const WCHAR* namePrefix, const WCHAR* name);
    HRESULT AppendText(const WCHAR* text);

    ComBstr query;
    ComBstr psfPrefix;
};
