/*
 * Reads a DOM document's bytes through its IStream, from the start in blocks of 4096, and gives an
 * empty string for a null document or one without a stream.
 */
#include "tests/partloop/TestTickets.h"

#include "tests/support/FakePipeline.h"

namespace partloop {

std::string PersistedBytes(IXMLDOMDocument2* document) {
    ComPtr<IStream> stream;
    if (!document || FAILED(document->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream))))
        return {};
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    std::string out;
    char block[4096];
    for (;;) {
        ULONG n = 0;
        // A failed read ends the loop like the end of the data, keeping what was read so far.
        if (FAILED(stream->Read(block, sizeof block, &n)) || n == 0) break;
        out.append(block, n);
    }
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    return out;
}

}  // namespace partloop
