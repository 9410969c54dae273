// Writing a print ticket into a new part, and copying one page's resources onto another.
#include "xpsfilter/framework/PrintTicketPart.h"

#include <cstdlib>
#include <memory>

#include "platform/win32/win32.h"
#include "xpsfilter/framework/HeapString.h"
#include "xpsfilter/framework/StreamWriters.h"
#include "xpsfilter/framework/XDException.h"

namespace {
constexpr ULONG kCopyBlockBytes = 0x10000;
}

HRESULT CreatePrintTicketPart(IXpsDocumentConsumer* consumer, IXMLDOMDocument2* ticket, const WCHAR* tag,
                              IPartPrintTicket** ticketPart) {
    if (!ticket || !ticketPart) return E_POINTER;
    if (!consumer) return E_PENDING;
    *ticketPart = nullptr;
    return ComBoundary([&]() -> HRESULT {
        // Two calls within one tick get the same tick count; the random number is there to tell
        // their names apart. Tag "A", tick count 5000 and random number 41 give
        // "/PT_A_5000_41.xml".
        const unsigned random = static_cast<unsigned>(std::rand());
        const unsigned ticks = GetTickCount();
        CHeapStringW name;
        name.Format(u"/PT_%ws_%u_%u.xml", tag ? tag : u"", ticks, random);

        ComPtr<IStream> source;
        // Asked for before the part is made, so a document that offers no IStream leaves no new
        // part behind.
        HRESULT hr = ticket->QueryInterface(IID_IStream, reinterpret_cast<void**>(&source));
        if (FAILED(hr)) return hr;

        ComPtr<IPrintWriteStream> target;
        hr = consumer->GetNewEmptyPart(name.GetText(), IID_IPartPrintTicket,
                                       reinterpret_cast<void**>(ticketPart), &target);
        if (FAILED(hr)) return hr;
        if (!target) return E_POINTER;

        LARGE_INTEGER zero;
        zero.QuadPart = 0;
        hr = source->Seek(zero, STREAM_SEEK_SET, nullptr);
        if (FAILED(hr)) return hr;

        // The nothrow form gives null instead of raising an exception, which leaves room to close
        // the target before returning.
        std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[kCopyBlockBytes]);
        if (!buffer) {
            target->Close();
            return E_OUTOFMEMORY;
        }
        for (;;) {
            ULONG read = 0;
            hr = source->Read(buffer.get(), kCopyBlockBytes, &read);
            if (FAILED(hr)) break;
            if (read == 0) {
                // A short read may answer S_FALSE; the copy is complete all the same.
                hr = S_OK;
                break;
            }
            ULONG written = 0;
            // Only the first `read` bytes of the buffer belong to this block; the last block is
            // usually shorter than the buffer.
            hr = WriteAllBytes(target, buffer.get(), read, &written);
            if (FAILED(hr)) break;
        }
        buffer.reset();
        // Every exit from the loop leads here, so the target is closed after a failed read or
        // write too, and hr keeps the loop's result.
        target->Close();
        return hr;
    });
}

HRESULT CopyPageParts(IFixedPage* source, IFixedPage* target) {
    if (!source || !target) return E_POINTER;
    return ComBoundary([&]() -> HRESULT {
        ComPtr<IXpsPartIterator> iterator;
        HRESULT hr = source->GetXpsPartIterator(&iterator);
        if (FAILED(hr)) return hr;
        if (!iterator) return E_POINTER;
        iterator->Reset();
        while (SUCCEEDED(hr) && !iterator->IsDone()) {
            ComBstr partName;
            ComPtr<IUnknown> part;
            hr = iterator->Current(&partName, &part);
            if (SUCCEEDED(hr)) {
                hr = target->SetPagePart(part);
                iterator->Next();
            }
        }
        return hr;
    });
}
