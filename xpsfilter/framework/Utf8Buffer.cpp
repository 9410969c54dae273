// The UTF-8 buffer filled from a wide heap string.
#include "xpsfilter/framework/Utf8Buffer.h"

#include <cstdlib>

// Converts a borrowed wide string into a UTF-8 block that the object allocates and frees itself.
// The source must outlive the object, because Convert reads it anew each time.
CUtf8Buffer::CUtf8Buffer(const CHeapStringW* source) : source(source) {
    if (!source) throw CXDException(E_POINTER);
}

CUtf8Buffer::~CUtf8Buffer() { std::free(bytes); }

HRESULT CUtf8Buffer::Convert(BYTE** out, ULONG* count) {
    if (!out || !count) return E_POINTER;
    *out = nullptr;
    *count = 0;
    std::free(bytes);
    // Without this, an early return below would leave a freed pointer for the destructor to free
    // again.
    bytes = nullptr;
    try {
        const WCHAR* text = source->GetText();
        int length = source->GetLength();
        if (length <= 0) return E_FAIL;
        // This call only measures. An "A" followed by a euro sign needs 1 + 3 = 4 bytes.
        int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
        if (size <= 0) return E_FAIL;
        bytes = static_cast<BYTE*>(std::malloc(static_cast<size_t>(size)));
        if (!bytes) return E_OUTOFMEMORY;
        int written = WideCharToMultiByte(CP_UTF8, 0, text, length, reinterpret_cast<char*>(bytes), size,
                                          nullptr, nullptr);
        if (written <= 0) return E_FAIL;
        *out = bytes;
        *count = static_cast<ULONG>(written);
        return S_OK;
    } catch (...) {
        return HresultFromCaughtException();
    }
}
