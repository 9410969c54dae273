// Small helpers shared by the Print Schema document sources.
#pragma once

#include "platform/com/com.h"
#include "xpsfilter/framework/HeapString.h"
#include "xpsfilter/framework/XPathQuery.h"
#include "xpsfilter/framework/XDException.h"

namespace printschema_detail {

inline const WCHAR* OrEmpty(const WCHAR* text) { return text ? text : u""; }
inline bool IsEmpty(const WCHAR* text) { return !text || !*text; }

// A BSTR holder for a text (null reads as empty); raises ComError when no memory.
inline ComBstr Bstr(const WCHAR* text) { return ComBstr(OrEmpty(text)); }

// a + b as a BSTR holder.
inline ComBstr Concat(const WCHAR* a, const WCHAR* b) {
    CHeapStringW text;
    text.EnsureBuffer();
    text.Append(a);
    text.Append(b);
    return ComBstr(text.GetText());
}

// Equality of two texts as BSTRs (user default locale, no flags).
inline bool BstrEquals(const WCHAR* a, const WCHAR* b) {
    ComBstr left = Bstr(a), right = Bstr(b);
    return VarBstrCmp(left, right, LOCALE_USER_DEFAULT, 0) == VARCMP_EQ;
}

// Replaces *out with a copy of text; E_OUTOFMEMORY when the copy fails (out left as it was).
inline HRESULT ReplaceBstr(BSTR* out, const WCHAR* text, UINT length) {
    BSTR copy = SysAllocStringLen(text, length);
    if (!copy) return E_OUTOFMEMORY;
    SysFreeString(*out);
    *out = copy;
    return S_OK;
}

// The text of the query that `append` (a callable that appends steps to a CXPathQuery over
// the framework prefix and gives an HRESULT) builds; its failure or that of the copy is the
// result.
template <class Append>
HRESULT BuildQuery(const WCHAR* psfPrefix, ComBstr& query, Append&& append) {
    CXPathQuery builder(psfPrefix);
    HRESULT hr = append(builder);
    if (FAILED(hr)) return hr;
    return builder.GetQuery(&query);
}

// The query of the feature `name` (its keyword in namePrefix), anywhere in the document.
inline HRESULT BuildFeatureQuery(const WCHAR* psfPrefix, const WCHAR* namePrefix, const WCHAR* name,
                                 ComBstr& query) {
    return BuildQuery(psfPrefix, query,
                      [&](CXPathQuery& builder) { return builder.AppendFeatureStep(namePrefix, name); });
}

template <class T>
inline void ClearOut(T** out) {
    if (out && *out) {
        (*out)->Release();
        *out = nullptr;
    }
}

}  // namespace printschema_detail
