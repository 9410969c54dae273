// The stream adapters through which the XML reader reads pipeline read streams.
#include "xpsfilter/framework/StreamAdapters.h"

#include <cstring>

#include "xpsfilter/framework/XDException.h"

namespace {
// Presents a pipeline read stream to COM callers in two forms, a seekable one with Stat and a
// purely sequential one. Reads and seeks go straight to the wrapped stream, so the read position
// is that stream's own and not a private copy. Stat learns the size through the same Seek, moving
// the position to the end and putting it back. The methods that would write, resize, copy, lock or
// clone answer E_NOTIMPL.
const WCHAR kStreamName[] = u"PrintReadStream";
}

// ---- CStreamAdapter ------------------------------------------------------------------------
CStreamAdapter::CStreamAdapter(IPrintReadStream* readStream)
    : CUnknownImpl<IStream>(IID_IStream), stream(readStream), sizeCache(0), modified{}, created{}, accessed{} {
    // Read, Seek and GetSize use the stream without a null test, so a null one has to stop
    // construction here.
    if (!readStream) throw CXDException(E_POINTER);
    HRESULT hr = CoFileTimeNow(&modified);
    if (SUCCEEDED(hr)) hr = CoFileTimeNow(&created);
    if (SUCCEEDED(hr)) hr = CoFileTimeNow(&accessed);
    if (FAILED(hr)) throw CXDException(hr);
}

CStreamAdapter::~CStreamAdapter() = default;

HRESULT CStreamAdapter::Read(void* pv, ULONG cb, ULONG* pcbRead) {
    if (!pv || !pcbRead) return E_POINTER;
    // The access time is stamped before anything is read, so a request for 0 bytes counts as an
    // access too; if the clock fails, nothing is read.
    HRESULT hr = CoFileTimeNow(&accessed);
    if (FAILED(hr)) return hr;
    if (cb == 0) {
        *pcbRead = 0;
        return S_OK;
    }
    BOOL eof = FALSE;
    // The end flag is dropped; the caller gets only the byte count and the result.
    return stream->ReadBytes(pv, cb, pcbRead, &eof);
}

HRESULT CStreamAdapter::Write(const void*, ULONG, ULONG*) { return E_NOTIMPL; }

HRESULT CStreamAdapter::Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) {
    ULONGLONG position = 0;
    // The position goes to a local first because newPosition is optional, and it is handed out
    // only when the seek worked.
    HRESULT hr = stream->Seek(move.QuadPart, origin, &position);
    if (SUCCEEDED(hr) && newPosition) newPosition->QuadPart = position;
    return hr;
}

HRESULT CStreamAdapter::SetSize(ULARGE_INTEGER) { return E_NOTIMPL; }

HRESULT CStreamAdapter::CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) {
    return E_NOTIMPL;
}

HRESULT CStreamAdapter::Commit(DWORD) { return E_NOTIMPL; }

HRESULT CStreamAdapter::Revert() { return E_NOTIMPL; }

HRESULT CStreamAdapter::LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) { return E_NOTIMPL; }

HRESULT CStreamAdapter::UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) { return E_NOTIMPL; }

HRESULT CStreamAdapter::Clone(IStream**) { return E_NOTIMPL; }

// Measured once; an empty stream is measured again on every call.
HRESULT CStreamAdapter::GetSize(ULONGLONG* size) {
    if (sizeCache == 0) {
        ULONGLONG current = 0;
        ULONGLONG end = 0;
        // Saves the offset, takes the end as the size, then restores the offset. With the reader
        // at 100 in a stream of 4096 bytes, current is 100, end is 4096 and the last seek returns
        // to 100.
        HRESULT hr = stream->Seek(0, STREAM_SEEK_CUR, &current);
        if (FAILED(hr)) return hr;
        hr = stream->Seek(0, STREAM_SEEK_END, &end);
        if (FAILED(hr)) return hr;
        hr = stream->Seek(static_cast<LONGLONG>(current), STREAM_SEEK_SET, nullptr);
        if (FAILED(hr)) return hr;
        // Set only once the position is back, so a failed seek leaves 0 here and the next call
        // measures again.
        sizeCache = end;
    }
    *size = sizeCache;
    return S_OK;
}

HRESULT CStreamAdapter::Stat(STATSTG* stat, DWORD flags) {
    if (!stat) return E_POINTER;
    ULONGLONG size = 0;
    HRESULT hr = GetSize(&size);
    if (FAILED(hr)) return hr;
    stat->cbSize.QuadPart = size;

    hr = S_OK;
    stat->pwcsName = nullptr;
    // The name is supplied only for flags of 0 (STATFLAG_DEFAULT); otherwise it stays null. The
    // caller frees it with CoTaskMemFree. The size includes the terminator: 16 characters of 2
    // bytes, 32 bytes in all.
    if (flags == 0) {
        auto* name = static_cast<WCHAR*>(CoTaskMemAlloc(sizeof(kStreamName)));
        if (name)
            std::memcpy(name, kStreamName, sizeof(kStreamName));
        else
            hr = E_OUTOFMEMORY;
        // Null when the allocation failed; the remaining fields are still filled in before
        // E_OUTOFMEMORY is returned.
        stat->pwcsName = name;
    }
    stat->type = STGTY_STREAM;
    stat->mtime = modified;
    stat->ctime = created;
    stat->atime = accessed;
    stat->grfMode = STGM_SHARE_DENY_WRITE;
    stat->grfLocksSupported = LOCK_WRITE;
    stat->clsid = GUID_NULL;
    stat->grfStateBits = 0;
    return hr;
}

// ---- CSequentialStreamAdapter --------------------------------------------------------------
CSequentialStreamAdapter::CSequentialStreamAdapter(IPrintReadStream* readStream)
    : refCount(1), stream(readStream) {}

HRESULT CSequentialStreamAdapter::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_ISequentialStream || riid == IID_IUnknown) {
        *ppv = static_cast<ISequentialStream*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

ULONG CSequentialStreamAdapter::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&refCount)); }

ULONG CSequentialStreamAdapter::Release() {
    LONG count = InterlockedDecrement(&refCount);
    // The count starts at 1 for the creator, and the destructor is private, so objects of this
    // class must live on the heap and end here.
    if (count == 0) delete this;
    return static_cast<ULONG>(count);
}

HRESULT CSequentialStreamAdapter::Read(void* pv, ULONG cb, ULONG* pcbRead) {
    // The constructor accepts a null stream; it shows up only here, as E_PENDING.
    if (!stream) return E_PENDING;
    if (!pv) return E_POINTER;
    // The out count is optional for a sequential stream.
    ULONG read = 0;
    BOOL eof = FALSE;
    HRESULT hr = stream->ReadBytes(pv, cb, &read, &eof);
    // Stored on failure as well, so the caller sees 0 or whatever count the stream reported.
    if (pcbRead) *pcbRead = read;
    return hr;
}

HRESULT CSequentialStreamAdapter::Write(const void*, ULONG, ULONG*) { return E_NOTIMPL; }
