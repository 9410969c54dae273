// The media-size record: its defaults, its name and size, and its short-grain option.
#include "xpsfilter/framework/MediaSize.h"

#include "xpsfilter/framework/PrintSchemaInternal.h"
#include "xpsfilter/framework/XDException.h"

// Holds one media size as plain fields. The constructor goes through SetDefault and Init, the same
// path a later caller uses to replace name, size and private flag together.
CMediaSize::CMediaSize() {
    ThrowIfFailed(SetDefault());
    shortGrain = 0;
    orientation = OrientationPortrait;
}

HRESULT CMediaSize::Init(const WCHAR* name, INT widthMicrons, INT heightMicrons,
                         BOOL privateName) {
    if (!name) return S_FALSE;
    // The name is allocated before a field changes, so E_OUTOFMEMORY leaves the previous record
    // whole.
    BSTR copy = SysAllocString(name);
    if (!copy) return E_OUTOFMEMORY;
    optionName.Attach(copy);
    width = widthMicrons;
    height = heightMicrons;
    isPrivate = privateName ? 1 : 0;
    return S_OK;
}

// In inches the default is 215900 / 25400 = 8.5 by 279400 / 25400 = 11.
HRESULT CMediaSize::SetDefault() { return Init(u"NorthAmericaLetter", 215900, 279400, 0); }

HRESULT CMediaSize::SetShortGrain(UINT index) {
    if (index > 1) return E_FAIL;
    shortGrain = static_cast<INT>(index);
    return S_OK;
}

HRESULT CMediaSize::SetShortGrainOption(const WCHAR* name) {
    return ComBoundary([&]() -> HRESULT {
        // The loop position is the stored value: "On" matches at i = 1 and sets shortGrain to 1.
        for (UINT i = 0; i < 2; ++i)
            if (printschema_detail::BstrEquals(kShortGrainOptions[i], name)) return SetShortGrain(i);
        return E_FAIL;
    });
}
