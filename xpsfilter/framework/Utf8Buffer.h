// UTF-8 bytes of a wide heap string, for writing into part streams.
#pragma once

#include "xpsfilter/framework/HeapString.h"

class CUtf8Buffer {
public:
    // Borrows source; E_POINTER (raised) for a null source.
    explicit CUtf8Buffer(const CHeapStringW* source);
    CUtf8Buffer(const CUtf8Buffer&) = delete;
    CUtf8Buffer& operator=(const CUtf8Buffer&) = delete;
    virtual ~CUtf8Buffer();

    // The UTF-8 bytes of the source's text (no terminator, no byte-order mark). The block stays
    // owned by this buffer until the next Convert or its end. E_POINTER for a null out
    // argument, E_FAIL for an empty text or a failed conversion (outs null and 0).
    HRESULT Convert(BYTE** out, ULONG* count);

private:
    const CHeapStringW* source;
    BYTE* bytes = nullptr;
};
