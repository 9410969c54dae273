// The XPath query builder's steps over Print Schema names.
#include "xpsfilter/framework/XPathQuery.h"

#include <cstring>

#include "xpsfilter/framework/HeapString.h"
#include "xpsfilter/framework/XDException.h"

namespace {

// Builds an XPath expression in query, one formatted step at a time, with AppendText joining each
// piece to the end. With the prefix "psf:", a feature step for "psk:" and "PageMediaSize" adds
// //psf:Feature[@name = "psk:PageMediaSize"]. The option step makes the query a union of two
// paths, so a step added after it extends only the second path.
BSTR CopyBstr(const WCHAR* text) {
    if (!text) return nullptr;
    BSTR copy = SysAllocString(text);
    if (!copy) throw CXDException(E_OUTOFMEMORY);
    return copy;
}

bool IsEmpty(const WCHAR* text) { return !text || !*text; }

}  // namespace

CXPathQuery::CXPathQuery(const WCHAR* prefix) { psfPrefix.Attach(CopyBstr(prefix)); }

HRESULT CXPathQuery::GetQuery(BSTR* out) const {
    if (!out) return E_POINTER;
    // The argument is in-out: it must hold null or a valid BSTR on entry, since the old value is
    // freed.
    SysFreeString(*out);
    *out = nullptr;
    if (!query) return S_OK;
    *out = SysAllocStringLen(query, SysStringLen(query));
    return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT CXPathQuery::AppendText(const WCHAR* text) {
    UINT oldLength = SysStringLen(query);
    size_t added = WideLength(text);
    // Limits the joined length to 0x7FFFFFFE characters. Subtracting the old length, instead of
    // adding the two, keeps the check itself from overflowing.
    if (added > 0x7FFFFFFEu - oldLength) return E_OUTOFMEMORY;
    BSTR joined = SysAllocStringLen(nullptr, oldLength + static_cast<UINT>(added));
    if (!joined) return E_OUTOFMEMORY;
    if (oldLength) std::memcpy(joined, query, oldLength * sizeof(WCHAR));
    if (added) std::memcpy(joined + oldLength, text, added * sizeof(WCHAR));
    // The old text is replaced only after the joined one is complete, so running out of memory
    // above leaves the query as it was.
    query.Attach(joined);
    return S_OK;
}

HRESULT CXPathQuery::AppendNameStep(const WCHAR* format, const WCHAR* namePrefix,
                                    const WCHAR* name) {
    // Without a framework prefix no step could select a framework element.
    if (IsEmpty(psfPrefix)) return E_FAIL;
    try {
        CHeapStringW nameText;
        nameText.EnsureBuffer();
        if (!IsEmpty(namePrefix)) nameText.Append(namePrefix);
        nameText.Append(name);
        CHeapStringW step;
        // Each format takes exactly two strings in this order: the framework prefix, then the full
        // name.
        step.Format(format, psfPrefix.Get(), nameText.GetText());
        return AppendText(step.GetText());
    } catch (...) {
        return HresultFromCaughtException();
    }
}

HRESULT CXPathQuery::AppendFeatureStep(const WCHAR* namePrefix, const WCHAR* name) {
    return AppendNameStep(u"//%sFeature[@name = \"%s\"]", namePrefix, name);
}

HRESULT CXPathQuery::AppendPropertyStep(const WCHAR* namePrefix, const WCHAR* name) {
    return AppendNameStep(u"//%sProperty[@name = \"%s\"]", namePrefix, name);
}

HRESULT CXPathQuery::AppendScoredPropertyStep(const WCHAR* namePrefix, const WCHAR* name) {
    return AppendNameStep(u"//%sScoredProperty[@name = \"%s\"]", namePrefix, name);
}

HRESULT CXPathQuery::AppendParameterInitStep(const WCHAR* namePrefix, const WCHAR* name) {
    return AppendNameStep(u"//%sParameterInit[@name = \"%s\"]", namePrefix, name);
}

HRESULT CXPathQuery::AppendOptionStep(const WCHAR* keywordsPrefix) {
    if (IsEmpty(psfPrefix)) return E_FAIL;
    try {
        // Copied before the first append, because the second path has to repeat the query as it
        // stood on entry.
        CHeapStringW before;
        before.EnsureBuffer();
        before.Append(query);
        CHeapStringW option;
        option.Format(u"/%sOption", psfPrefix.Get());
        CHeapStringW value;
        // A null keywords prefix compares the attribute with plain "OptionName".
        value.Format(u"/%sScoredProperty[@name = \"%sOptionName\"]/%sValue", psfPrefix.Get(),
                     keywordsPrefix ? keywordsPrefix : u"", psfPrefix.Get());
        // The query already ends with the first path's start, so only its option step is added
        // before the bar; the saved text then opens the second path. A failure partway leaves the
        // pieces appended so far in the query, so it should not be used after an error.
        HRESULT hr = AppendText(option.GetText());
        if (SUCCEEDED(hr)) hr = AppendText(u" | ");
        if (SUCCEEDED(hr)) hr = AppendText(before.GetText());
        if (SUCCEEDED(hr)) hr = AppendText(value.GetText());
        return hr;
    } catch (...) {
        return HresultFromCaughtException();
    }
}
