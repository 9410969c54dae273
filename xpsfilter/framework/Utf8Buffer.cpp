#include "xpsfilter/framework/Utf8Buffer.h"

#include <cstdlib>

CUtf8Buffer::CUtf8Buffer(const CHeapStringW* source) : m_source(source) {
    if (!source) throw CXDException(E_POINTER);
}

CUtf8Buffer::~CUtf8Buffer() { std::free(m_bytes); }

HRESULT CUtf8Buffer::Convert(BYTE** bytes, ULONG* count) {
    if (!bytes || !count) return E_POINTER;
    *bytes = nullptr;
    *count = 0;
    std::free(m_bytes);
    m_bytes = nullptr;
    try {
        const WCHAR* text = m_source->GetText();
        int length = m_source->GetLength();
        if (length <= 0) return E_FAIL;
        int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
        if (size <= 0) return E_FAIL;
        m_bytes = static_cast<BYTE*>(std::malloc(static_cast<size_t>(size)));
        if (!m_bytes) return E_OUTOFMEMORY;
        int written = WideCharToMultiByte(CP_UTF8, 0, text, length, reinterpret_cast<char*>(m_bytes), size,
                                          nullptr, nullptr);
        if (written <= 0) return E_FAIL;
        *bytes = m_bytes;
        *count = static_cast<ULONG>(written);
        return S_OK;
    } catch (...) {
        return HresultFromCaughtException();
    }
}
