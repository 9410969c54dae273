/*
 * Holds a page's media size as a value type that owns its BSTR name. The default constructor and
 * SetDefault both go through Init, which replaces name, size and private flag together, while
 * short grain and orientation are set apart from it. SetShortGrainOption turns a name into its
 * position in kShortGrainOptions and leaves the storing to SetShortGrain, so "On" is kept as 1.
 */
#include "xpsfilter/framework/MediaSize.h"

#include "xpsfilter/framework/PrintSchemaInternal.h"
#include "xpsfilter/framework/XDException.h"

CMediaSize::CMediaSize() {
    ThrowIfFailed(SetDefault());
    shortGrain = 0;
    orientation = OrientationPortrait;
}

CMediaSize::CMediaSize(const CMediaSize& other)
    : isPrivate(other.isPrivate),
      width(other.width),
      height(other.height),
      shortGrain(other.shortGrain),
      orientation(other.orientation) {
    if (other.optionName) {
        optionName = SysAllocStringLen(other.optionName, SysStringLen(other.optionName));
        if (!optionName) throw CXDException(E_OUTOFMEMORY);
    }
}

CMediaSize& CMediaSize::operator=(const CMediaSize& other) {
    if (this == &other) return *this;
    BSTR name = nullptr;
    // The new name is allocated before the old one is freed, so a failed copy throws with this
    // object unchanged.
    if (other.optionName) {
        name = SysAllocStringLen(other.optionName, SysStringLen(other.optionName));
        if (!name) throw CXDException(E_OUTOFMEMORY);
    }
    SysFreeString(optionName);
    optionName = name;
    isPrivate = other.isPrivate;
    width = other.width;
    height = other.height;
    shortGrain = other.shortGrain;
    orientation = other.orientation;
    return *this;
}

CMediaSize::~CMediaSize() { SysFreeString(optionName); }

HRESULT CMediaSize::Init(const WCHAR* name, INT widthMicrons, INT heightMicrons,
                         BOOL privateName) {
    if (!name) return S_FALSE;
    // Copying before freeing keeps the old state when memory runs out, and lets name point at this
    // object's own optionName.
    BSTR copy = SysAllocString(name);
    if (!copy) return E_OUTOFMEMORY;
    SysFreeString(optionName);
    optionName = copy;
    width = widthMicrons;
    height = heightMicrons;
    isPrivate = privateName ? 1 : 0;
    return S_OK;
}

HRESULT CMediaSize::SetDefault() { return Init(u"NorthAmericaLetter", 215900, 279400, 0); }

HRESULT CMediaSize::SetShortGrain(UINT index) {
    if (index > 1) return E_FAIL;
    shortGrain = static_cast<INT>(index);
    return S_OK;
}

HRESULT CMediaSize::SetShortGrainOption(const WCHAR* name) {
    return ComBoundary([&]() -> HRESULT {
        for (UINT i = 0; i < 2; ++i)
            if (printschema_detail::BstrEquals(kShortGrainOptions[i], name)) return SetShortGrain(i);
        return E_FAIL;
    });
}
