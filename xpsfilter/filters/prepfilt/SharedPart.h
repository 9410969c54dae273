// A part that the part map makes once per job and attaches to many pages.
#pragma once

#include "platform/com/com.h"
#include "platform/pipeline/interfaces.h"

class CSharedPart {
public:
    virtual ~CSharedPart() = default;
    // Writes the part's content into the new part and its write stream.
    virtual HRESULT WritePart(IUnknown* part, IPrintWriteStream* stream) = 0;
    // The key under which the part map keeps the part (a new BSTR).
    virtual HRESULT GetKey(BSTR* key) = 0;
    // The name for a new part (a new BSTR).
    virtual HRESULT GetPartName(BSTR* name) = 0;
};
