// The byte-stream filter base and its package pass, which hands each page to the page hook.
#include "xpsfilter/filters/pjlfilt/PackageFilter.h"

CPackageFilter::CPackageFilter() {
    reader = nullptr;
    writer = nullptr;
}

CPackageFilter::~CPackageFilter() {
    writer = nullptr;
    reader = nullptr;
}

HRESULT CPackageFilter::ConnectStreams() {
    // Streams of an earlier connection are let go first, so even the E_PENDING return leaves none
    // held.
    writer = nullptr;
    reader = nullptr;
    if (!communicator) return E_PENDING;

    IUnknown* object = nullptr;
    HRESULT hr = communicator->RequestReader(reinterpret_cast<void**>(&object));
    if (SUCCEEDED(hr)) {
        // Attach takes over the returned reference; the local is cleared so that the second
        // request starts from null.
        reader.Attach(object);
        object = nullptr;
        hr = communicator->RequestWriter(reinterpret_cast<void**>(&object));
        if (SUCCEEDED(hr)) writer.Attach(object);
    }
    if (FAILED(hr)) {
        writer = nullptr;
        reader = nullptr;
        return hr;
    }

    // Only a test: the members keep the objects as they were handed out.
    bool streams = false;
    if (reader && writer) {
        ComPtr<IPrintReadStream> in = ComQuery<IPrintReadStream>(reader);
        ComPtr<IPrintWriteStream> out;
        if (in) out = ComQuery<IPrintWriteStream>(writer);
        streams = in && out;
    }
    if (!streams && reader && writer) {
        RequestPipelineShutdown(E_FAIL);
        return E_FAIL;
    }
    return hr;
}
