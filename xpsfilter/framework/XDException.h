// The framework's exception type and the helpers that raise it or turn it back into an HRESULT
// at a COM boundary.
#pragma once

#include <new>

#include "platform/com/com.h"

// Carries one HRESULT. Raised by value, caught by reference; the only exception type that the
// filters' own code raises.
class CXDException {
public:
    explicit CXDException(HRESULT hr) : hr(hr) {}
    HRESULT GetHresult() const { return hr; }

    HRESULT hr;
};

// Raises CXDException for a failure code; returns the code otherwise.
inline HRESULT ThrowIfFailed(HRESULT hr) {
    if (FAILED(hr)) throw CXDException(hr);
    return hr;
}

// A new BSTR holding a copy of `text`; raises CXDException(E_OUTOFMEMORY) when none is had,
// also for a null text. The caller owns the result.
inline BSTR AllocBstrOrThrow(const WCHAR* text) {
    BSTR s = text ? SysAllocString(text) : nullptr;
    if (!s) throw CXDException(E_OUTOFMEMORY);
    return s;
}

// For a catch (...) block of a COM method: the HRESULT of the exception being handled.
// CXDException and the COM holders' ComError give their code, an allocation failure of the
// standard library E_OUTOFMEMORY, anything else E_FAIL.
inline HRESULT HresultFromCaughtException() noexcept {
    try {
        throw;
    } catch (const CXDException& e) {
        return e.hr;
    } catch (const ComError& e) {
        return e.hr;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

// Runs `body` (which returns an HRESULT) and turns any exception into its HRESULT, so that
// nothing escapes a COM method:  return ComBoundary([&] { ...; return S_OK; });
template <class Body>
HRESULT ComBoundary(Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return HresultFromCaughtException();
    }
}
