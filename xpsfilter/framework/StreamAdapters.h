// Adapters that let the XML reader read pipeline read streams.
#pragma once

#include "platform/com/com.h"
#include "platform/pipeline/interfaces.h"
#include "xpsfilter/framework/UnknownImpl.h"

// An IStream over a pipeline read stream (read-only), for loading tickets into a DOM.
class CStreamAdapter : public CUnknownImpl<IStream> {
public:
    // Raises CXDException: E_POINTER for a null stream, or the failure of CoFileTimeNow.
    explicit CStreamAdapter(IPrintReadStream* stream);

    HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override;
    HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override;
    HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override;
    HRESULT SetSize(ULARGE_INTEGER newSize) override;
    HRESULT CopyTo(IStream* target, ULARGE_INTEGER cb, ULARGE_INTEGER* read,
                   ULARGE_INTEGER* written) override;
    HRESULT Commit(DWORD flags) override;
    HRESULT Revert() override;
    HRESULT LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER cb, DWORD lockType) override;
    HRESULT UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER cb, DWORD lockType) override;
    HRESULT Stat(STATSTG* stat, DWORD flags) override;
    HRESULT Clone(IStream** clone) override;

    ~CStreamAdapter() override;

private:
    HRESULT GetSize(ULONGLONG* size);

    ComPtr<IPrintReadStream> stream;
    ULONGLONG sizeCache;  // 0: not yet known
    FILETIME modified;
    FILETIME created;
    FILETIME accessed;
};

// An ISequentialStream over a pipeline read stream, for part tickets and the SAX reader.
class CSequentialStreamAdapter final : public ISequentialStream {
public:
    explicit CSequentialStreamAdapter(IPrintReadStream* stream);

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override;
    HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override;

    CSequentialStreamAdapter(const CSequentialStreamAdapter&) = delete;
    CSequentialStreamAdapter& operator=(const CSequentialStreamAdapter&) = delete;

private:
    ~CSequentialStreamAdapter() = default;

    volatile LONG refCount;
    ComPtr<IPrintReadStream> stream;
};
