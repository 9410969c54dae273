// The package pass of CPackageFilter.
#include <cstdlib>
#include <memory>
#include <new>

#include "xpsfilter/filters/pjlfilt/PackageFilter.h"
#include "xpsfilter/filters/pjlfilt/PackageProcessor.h"
#include "xpsfilter/framework/StreamWriters.h"
#include "xpsfilter/framework/XDException.h"

namespace {

// Size of one read and write step in CopyRaw, so memory use stays the same however long the input
// is.
constexpr ULONG kRawCopyBytes = 65536;

// The input bytes unchanged to the output, then the output closed.
HRESULT CopyRaw(IPrintReadStream* in, IPrintWriteStream* out) {
    if (!in || !out) return E_POINTER;
    std::unique_ptr<BYTE, decltype(&std::free)> buffer(static_cast<BYTE*>(std::malloc(kRawCopyBytes)), &std::free);
    if (!buffer) return E_OUTOFMEMORY;
    HRESULT hr = S_OK;
    for (;;) {
        ULONG got = 0;
        BOOL eof = FALSE;
        hr = in->ReadBytes(buffer.get(), kRawCopyBytes, &got, &eof);
        if (FAILED(hr)) break;
        // A reader that reports more than the 65536 bytes it was given room for would make
        // WriteAllBytes run past the buffer, so the copy stops here.
        if (got > kRawCopyBytes) {
            hr = E_UNEXPECTED;
            break;
        }
        if (got > 0) {
            hr = WriteAllBytes(out, buffer.get(), got, nullptr);
            if (FAILED(hr)) break;
        }
        // Zero bytes without the end flag also ends the loop; otherwise a reader with nothing left
        // could keep it spinning.
        if (eof || got == 0) break;
    }
    // Reached after a failed read or write too, so the output is closed on each path that got a
    // buffer, while hr keeps the failure.
    out->Close();
    return hr;
}

}  // namespace

HRESULT CPackageFilter::ProcessPage(IXMLDOMDocument2* ticket, ISequentialStream* input, ISequentialStream* output) {
    if (!ticket || !input || !output) return E_POINTER;
    return S_OK;
}

HRESULT CPackageFilter::StartOperation() {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    const bool entered = SUCCEEDED(hr);
    if (entered) {
        hr = ConnectStreams();
        if (SUCCEEDED(hr)) hr = ReadPipelineProperties();
        ComPtr<IPrintReadStream> in;
        ComPtr<IPrintWriteStream> out;
        if (SUCCEEDED(hr)) {
            in = ComQuery<IPrintReadStream>(reader);
            out = ComQuery<IPrintWriteStream>(writer);
            hr = ComBoundary([&] {
                // An exception from the processor's constructor leaves the lambda as an HRESULT,
                // which is how E_NOINTERFACE can reach the test below.
                CPackageProcessor processor(in, out, static_cast<CPageHook*>(this), propertyBag, &ticketManager);
                // Only a failed binding means "no archive library": the input is read by then.
                HRESULT run = processor.Run();
                return run == E_NOINTERFACE ? E_FAIL : run;
            });
            // Without the archive library the package goes on as it came.
            if (hr == E_NOINTERFACE) hr = CopyRaw(in, out);
        }
    }

    return EndOperation(hr, entered);
}
