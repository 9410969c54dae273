// The byte buffer, the part read stream and the page output stream of the package pass.
#include "xpsfilter/filters/pjlfilt/PackageStreams.h"

#include <cstdlib>
#include <cstring>

#include "xpsfilter/framework/XDException.h"

// ---- CByteBuffer ----------------------------------------------------------------------------

CByteBuffer::CByteBuffer() {
    data = static_cast<BYTE*>(std::malloc(kInitialCapacity));
    if (!data) throw CXDException(E_OUTOFMEMORY);
    capacity = kInitialCapacity;
}

CByteBuffer::~CByteBuffer() {
    std::free(data);
    data = nullptr;
    capacity = 0;
}

HRESULT CByteBuffer::GetBuffer(uint64_t size, BYTE** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (capacity == 0) return E_FAIL;
    if (size == 0) return E_INVALIDARG;
    if (capacity < size) {
        // Bounds the doubling below: grown is under 2^62 before its last step, so it cannot wrap.
        // From a capacity of 4096, for example, a size of 10000 leads to 8192 and then 16384.
        if (size > (uint64_t(1) << 62)) return E_OUTOFMEMORY;
        uint64_t grown = capacity;
        while (grown < size) grown *= 2;
        if (grown > SIZE_MAX) return E_OUTOFMEMORY;
        void* block = std::realloc(data, static_cast<size_t>(grown));
        // A failed realloc leaves the old block valid, so data and capacity still match. A
        // successful one may move it, so pointers handed out earlier must not be kept.
        if (!block) return E_OUTOFMEMORY;
        data = static_cast<BYTE*>(block);
        capacity = grown;
    }
    *out = data;
    return S_OK;
}

// ---- CPageOutputStream ----------------------------------------------------------------------

CPageOutputStream::CPageOutputStream(const char* name)
    : CUnknownImpl<ISequentialStream>(IID_ISequentialStream), pageName(name) {}

CPageOutputStream::~CPageOutputStream() = default;

HRESULT CPageOutputStream::Read(void*, ULONG, ULONG*) { return E_NOTIMPL; }

HRESULT CPageOutputStream::Write(const void* pv, ULONG cb, ULONG* pcbWritten) {
    if (!pv || !pcbWritten) return E_POINTER;
    *pcbWritten = 0;
    // Summed in 64 bits, so a large cb cannot wrap past the limit check.
    uint64_t total = uint64_t(size) + cb;
    if (total > kMaxPackagePartBytes) return E_OUTOFMEMORY;
    BYTE* block = nullptr;
    HRESULT hr = buffer.GetBuffer(total, &block);
    if (FAILED(hr)) return hr;
    std::memcpy(block + size, pv, cb);
    size = static_cast<ULONG>(total);
    *pcbWritten = cb;
    return S_OK;
}

// ---- CPartReadStream ------------------------------------------------------------------------

CPartReadStream::CPartReadStream() : CUnknownImpl<ISequentialStream>(IID_ISequentialStream) {}

CPartReadStream::~CPartReadStream() { Reset(); }

HRESULT CPartReadStream::Write(const void*, ULONG, ULONG*) { return E_NOTIMPL; }

HRESULT CPartReadStream::BeginPart(const char* name) {
    if (!name) return E_POINTER;
    if (!queue.empty()) return E_FAIL;
    return ComBoundary([&] {
        CHeapStringA copy(name);
        partName.Swap(copy);
        return S_OK;
    });
}

HRESULT CPartReadStream::Reset() {
    queue.clear();
    partName.Empty();
    position = 0;
    loaded = 0;
    allLoaded = 0;
    // Clears the recorded failure too, so GetReadFailure has to be asked before the reset, as
    // ProcessPagePart does. The buffer keeps its memory for the next part.
    readFailure = S_OK;
    return S_OK;
}

HRESULT CPartReadStream::GetPartName(const char** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    const char* text = partName.GetPointer();
    if (!text || !*text) return E_PENDING;
    *out = text;
    return S_OK;
}

HRESULT CPartReadStream::QueueEntry(const char* name, IPackageArchiveEntry* entry) {
    if (!name || !entry) return E_POINTER;
    return ComBoundary([&] {
        if (partName.NotEquals(name)) return E_FAIL;
        queue.push_back({entry, 0});
        // A late entry reopens loading, even if Read had already reached the end.
        allLoaded = 0;
        return S_OK;
    });
}

HRESULT CPartReadStream::LoadNextEntry() {
    if (allLoaded) return E_FAIL;
    return ComBoundary([&]() -> HRESULT {
        size_t i = 0;
        while (i < queue.size() && queue[i].loaded) ++i;
        if (i < queue.size()) {
            IPackageArchiveEntry* entry = queue[i].entry;
            if (!entry) return E_POINTER;
            ULONG size = 0, method = 0;
            HRESULT hr = entry->GetUncompressedSize(&size);
            if (FAILED(hr)) return hr;
            hr = entry->GetCompressionMethod(&method);
            if (FAILED(hr)) return hr;
            if (method != kArchiveMethodStored && method != kArchiveMethodDeflated)
                return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
            // Tested on the declared size before the buffer grows, so an oversized part costs no
            // allocation.
            if (loaded + size > kMaxPackagePartBytes) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
            // An empty entry adds nothing (an empty part reads as 0 bytes).
            if (size > 0) {
                BYTE* block = nullptr;
                hr = buffer.GetBuffer(loaded + size, &block);
                if (FAILED(hr)) return hr;
                hr = entry->Extract(block + loaded, size);
                if (FAILED(hr)) return hr;
                // Advanced after a successful extraction, so bytes of a failed entry are not
                // handed out and the entry stays marked as not loaded.
                loaded += size;
            }
            queue[i].loaded = 1;
            ++i;
        }
        while (i < queue.size() && queue[i].loaded) ++i;
        // An empty queue gets here at once, so Read then returns 0 bytes with S_OK instead of
        // failing.
        if (i >= queue.size()) allLoaded = 1;
        return S_OK;
    });
}

HRESULT CPartReadStream::Read(void* pv, ULONG cb, ULONG* pcbRead) {
    if (!pv || !pcbRead) return E_POINTER;
    if (cb == 0) return S_OK;
    // With 100 bytes loaded, position 80 and cb 50, the 20 left are too few, so another entry is
    // loaded. If none remains, Read returns those 20.
    while (loaded - position < cb && !allLoaded) {
        HRESULT hr = LoadNextEntry();
        if (FAILED(hr)) {
            // The first failure is kept because the consumer may not pass on Read's result.
            if (SUCCEEDED(readFailure)) readFailure = hr;
            return hr;
        }
    }
    uint64_t available = loaded - position;
    ULONG n = static_cast<ULONG>(available < cb ? available : cb);
    *pcbRead = n;
    if (n > 0) {
        BYTE* block = nullptr;
        // The end of this range is at most loaded, so the call fetches the block without growing
        // it.
        HRESULT hr = buffer.GetBuffer(position + n, &block);
        if (FAILED(hr)) return hr;
        std::memcpy(pv, block + position, n);
        position += n;
    }
    return S_OK;
}
