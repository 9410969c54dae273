// The part map's operations for shared parts: a part is made and written for the first page
// that needs it, and the same part object is attached to every later page.
#include <exception>

#include "xpsfilter/filters/prepfilt/SharedPart.h"
#include "xpsfilter/framework/PartMap.h"

// A null key counts as the empty string. The scan compares by the user's locale, not by raw
// characters, and an exception on the way is answered with false, as if the key were absent.
bool CPartMap::HasKey(BSTR key) const {
    try {
        ComBstr wanted(key ? key : u"");
        for (const auto& entry : parts)
            if (VarBstrCmp(entry.first, wanted, LOCALE_USER_DEFAULT, 0) == VARCMP_EQ) return true;
    } catch (...) {
    }
    return false;
}

HRESULT CPartMap::AttachSharedPart(IXpsDocumentConsumer* consumer, IFixedPage* page, CSharedPart* source) {
    if (!consumer || !page || !source) return E_POINTER;
    try {
        ComBstr key;
        ComBstr name;
        HRESULT hr = source->GetKey(&key);
        if (FAILED(hr)) return hr;
        hr = source->GetPartName(&name);
        if (FAILED(hr)) return hr;

        if (!HasKey(key)) {
            ComPtr<IUnknown> part;
            ComPtr<IPrintWriteStream> stream;
            hr = consumer->GetNewEmptyPart(name, IID_IPartFont, reinterpret_cast<void**>(&part), &stream);
            if (FAILED(hr)) return hr;
            if (!part || !stream) return E_POINTER;
            hr = source->WritePart(part, stream);
            // Closed before the result is looked at, so the stream is also closed when WritePart
            // has failed.
            stream->Close();
            if (FAILED(hr)) return hr;
            ComPtr<IPartBase> base;
            hr = part->QueryInterface(IID_IPartBase, reinterpret_cast<void**>(&base));
            if (FAILED(hr)) return hr;
            if (!base) return E_NOINTERFACE;
            // The entry is made only after the part is written and its interface obtained. A
            // failed attempt therefore leaves nothing under the key, and the next page that needs
            // the part tries again.
            Entry& entry = parts[key];
            entry.partName = name;
            entry.part = base;
        }

        ComBstr wanted(key ? key.Get() : u"");
        auto found = parts.find(wanted);
        if (found == parts.end() || !found->second.part) return E_FAIL;
        return page->SetPagePart(found->second.part);
    } catch (const ComError& e) {
        return e.hr;
    } catch (const std::exception&) {
        return E_FAIL;
    }
}

// The URI is the part name stored by AttachSharedPart, so the part must have been attached first.
// The caller owns the returned BSTR.
HRESULT CPartMap::GetPartUri(BSTR key, BSTR* uri) {
    if (!uri) return E_POINTER;
    // SysStringLen gives 0 for null as well, so null and empty keys are both refused.
    if (SysStringLen(key) == 0) return E_INVALIDARG;
    *uri = nullptr;
    try {
        ComBstr wanted(key);
        auto found = parts.find(wanted);
        if (found == parts.end() || !found->second.partName.Get()) return E_FAIL;
        *uri = SysAllocString(found->second.partName);
        return *uri ? S_OK : E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}
