// Reference-counted base of the framework's COM objects over the one interface they implement.
#pragma once

#include "platform/com/com.h"

// The interface's methods stay pure here and are filled in by the derived class; the virtual
// destructor follows the interface's slots and is called by Release.
template <class Interface>
class CUnknownImpl : public Interface {
public:
    explicit CUnknownImpl(REFIID iid) : refCount(1), iid(iid) {}
    CUnknownImpl(const CUnknownImpl&) = delete;
    CUnknownImpl& operator=(const CUnknownImpl&) = delete;

    // IUnknown and the stored interface id only.
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == iid) {
            *ppv = static_cast<Interface*>(this);
            this->AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refCount)); }
    ULONG Release() override {
        LONG count = InterlockedDecrement(&refCount);
        if (count == 0) delete this;
        return static_cast<ULONG>(count);
    }

    virtual ~CUnknownImpl() {}

private:
    volatile LONG refCount;
    IID iid;
};
