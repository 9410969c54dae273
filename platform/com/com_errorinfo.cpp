// The per-thread error object: a description a failing call leaves for its caller.
#include "platform/com/com.h"

#include <new>
#include <string>

namespace {

// Holds the description of one failure and passes it between calls on the same thread.
// CreateErrorInfo makes an empty object, the caller fills it through ICreateErrorInfo, and
// SetErrorInfo puts its IErrorInfo side in a thread-local slot. GetErrorInfo hands that object out
// and empties the slot, so a description is collected once. Text is kept as UTF-16 strings and
// leaves as newly allocated BSTRs.
class ErrorInfo final : public ComObject<ICreateErrorInfo>, public IErrorInfo {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        // The cast picks the IErrorInfo base, whose address differs from the ICreateErrorInfo one.
        if (ppv && riid == IID_IErrorInfo) {
            *ppv = static_cast<IErrorInfo*>(this);
            AddRef();
            return S_OK;
        }
        return ComObject<ICreateErrorInfo>::QueryInterface(riid, ppv);
    }
    // Both interfaces declare AddRef and Release; these overrides send either one to the same
    // count.
    ULONG AddRef() override { return ComObject<ICreateErrorInfo>::AddRef(); }
    ULONG Release() override { return ComObject<ICreateErrorInfo>::Release(); }

    HRESULT SetGUID(REFGUID guid) override {
        guid_ = guid;
        return S_OK;
    }
    HRESULT SetSource(LPOLESTR source) override { return Keep(source_, source); }
    HRESULT SetDescription(LPOLESTR description) override { return Keep(description_, description); }
    HRESULT SetHelpFile(LPOLESTR helpFile) override { return Keep(helpFile_, helpFile); }
    HRESULT SetHelpContext(DWORD helpContext) override {
        helpContext_ = helpContext;
        return S_OK;
    }

    HRESULT GetGUID(GUID* guid) override {
        if (!guid) return E_POINTER;
        *guid = guid_;
        return S_OK;
    }
    HRESULT GetSource(BSTR* source) override { return Give(source_, source); }
    HRESULT GetDescription(BSTR* description) override { return Give(description_, description); }
    HRESULT GetHelpFile(BSTR* helpFile) override { return Give(helpFile_, helpFile); }
    HRESULT GetHelpContext(DWORD* helpContext) override {
        if (!helpContext) return E_POINTER;
        *helpContext = helpContext_;
        return S_OK;
    }

private:
    // A null text stores an empty string. The exception becomes a code so that it does not leave a
    // COM call.
    static HRESULT Keep(std::u16string& field, const WCHAR* text) {
        try {
            field = text ? text : u"";
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }
    // The caller owns the BSTR. An unset field gives an empty one, not null.
    static HRESULT Give(const std::u16string& field, BSTR* out) {
        if (!out) return E_POINTER;
        *out = SysAllocStringLen(field.data(), static_cast<UINT>(field.size()));
        return *out ? S_OK : E_OUTOFMEMORY;
    }

    GUID guid_ = GUID_NULL;
    std::u16string source_, description_, helpFile_;
    DWORD helpContext_ = 0;
};

thread_local ComPtr<IErrorInfo> tErrorInfo;

}  // namespace

HRESULT CreateErrorInfo(ICreateErrorInfo** out) {
    if (!out) return E_POINTER;
    *out = new (std::nothrow) ErrorInfo;
    return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT SetErrorInfo(DWORD reserved, IErrorInfo* info) {
    if (reserved != 0) return E_INVALIDARG;
    tErrorInfo = info;
    return S_OK;
}

HRESULT GetErrorInfo(DWORD reserved, IErrorInfo** info) {
    if (!info) return E_POINTER;
    *info = nullptr;
    if (reserved != 0) return E_INVALIDARG;
    // Also the answer to a second call in a row, because Detach below gives the slot's reference
    // to the caller.
    if (!tErrorInfo) return S_FALSE;
    *info = tErrorInfo.Detach();
    return S_OK;
}
