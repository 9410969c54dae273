// Writing bytes and UTF-8 text to a pipeline write stream.
#include "xpsfilter/framework/StreamWriters.h"

#include "xpsfilter/framework/Utf8Buffer.h"

// Pushes a block of bytes through a write stream in bounded chunks; text takes the same path after
// conversion to UTF-8.
HRESULT WriteAllBytes(IPrintWriteStream* stream, const BYTE* data, ULONG size, ULONG* written) {
    if (written) *written = 0;
    if (!stream || (!data && size > 0)) return E_POINTER;
    ULONG sum = 0;
    for (;;) {
        ULONG remaining = size - sum;
        // If each call takes all it is offered, 150000 bytes go out as 65536, 65536 and 18928.
        ULONG chunk = remaining <= kWriteChunkBytes ? remaining : kWriteChunkBytes;
        ULONG n = 0;
        HRESULT hr = stream->WriteBytes(data ? data + sum : data, chunk, &n);
        // A stream never takes more than it was offered.
        if (n > chunk) n = chunk;
        sum += n;
        if (written) *written = sum;
        // Tested after the call, so a size of 0 ends here after its single empty write.
        if (FAILED(hr) || sum == size) return hr;
        if (n == 0) return kWriteStalledError;
    }
}

HRESULT WriteUtf8(const CHeapStringW* text, IPrintWriteStream* stream) {
    if (!text || !stream) return E_POINTER;
    try {
        CUtf8Buffer utf8(text);
        BYTE* bytes = nullptr;
        ULONG count = 0;
        HRESULT hr = utf8.Convert(&bytes, &count);
        if (FAILED(hr)) return hr;
        ULONG written = 0;
        // The bytes belong to utf8, so they must be written before it goes out of scope.
        return WriteAllBytes(stream, bytes, count, &written);
    } catch (...) {
        return HresultFromCaughtException();
    }
}
