// Byte streams of the package pass: the part read stream that presents the stored entries of
// one part as one stream (extracting entries only as far as the reader asks), and the page
// output stream that collects what the page hook writes. Both sit on a growable heap buffer.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/com/com.h"
#include "xpsfilter/framework/HeapString.h"
#include "xpsfilter/framework/UnknownImpl.h"
#include "zipstore/PackageArchive.h"

// Largest part the pass reads or writes into memory (a bound on inflated data).
constexpr uint64_t kMaxPackagePartBytes = 256ull << 20;

class CByteBuffer {
public:
    static constexpr uint64_t kInitialCapacity = 65536;

    // Raises CXDException(E_OUTOFMEMORY) when the first block cannot be had.
    CByteBuffer();
    virtual ~CByteBuffer();
    CByteBuffer(const CByteBuffer&) = delete;
    CByteBuffer& operator=(const CByteBuffer&) = delete;

    // Makes the block hold at least size bytes (capacity doubling) and gives its address.
    // E_POINTER (null out), E_FAIL (no block), E_INVALIDARG (size 0), E_OUTOFMEMORY (growth
    // failed; the old block stays).
    HRESULT GetBuffer(uint64_t size, BYTE** out);
    uint64_t GetCapacity() const { return capacity; }

private:
    BYTE* data = nullptr;
    uint64_t capacity = 0;
};

class CPageOutputStream : public CUnknownImpl<ISequentialStream> {
public:
    explicit CPageOutputStream(const char* pageName);
    ~CPageOutputStream() override;

    HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override;
    // Appends count bytes. E_POINTER for null data or out; the buffer's failure (a first
    // write of 0 bytes gives E_INVALIDARG); E_OUTOFMEMORY past kMaxPackagePartBytes.
    HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override;

    CByteBuffer& GetByteBuffer() { return buffer; }
    ULONG GetSize() const { return size; }
    const char* GetPageName() const { return pageName.GetText(); }

private:
    CByteBuffer buffer;
    ULONG size = 0;
    CHeapStringA pageName;
};

class CPartReadStream : public CUnknownImpl<ISequentialStream> {
public:
    CPartReadStream();
    ~CPartReadStream() override;

    // Hands out the bytes of the queued entries in order, loading entries as needed; n is 0 at
    // the end of the part. E_POINTER for null arguments; a load failure (nothing copied).
    HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override;
    HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override;

    // Names the part; E_FAIL while entries are queued.
    HRESULT BeginPart(const char* name);
    // Empties the queue and the name; the block keeps its capacity.
    HRESULT Reset();
    // E_PENDING when no part is named; the text stays owned by the stream.
    HRESULT GetPartName(const char** out);
    // Appends an entry of the named part (E_FAIL for another name).
    HRESULT QueueEntry(const char* name, IPackageArchiveEntry* entry);
    // Extracts the first entry not yet loaded. E_FAIL when all are loaded;
    // HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED) for a method other than 0 or 8;
    // HRESULT_FROM_WIN32(ERROR_INVALID_DATA) when the part would exceed kMaxPackagePartBytes.
    HRESULT LoadNextEntry();

    size_t GetQueueLength() const { return queue.size(); }
    IPackageArchiveEntry* GetQueuedEntry(size_t index) const {
        return index < queue.size() ? queue[index].entry : nullptr;
    }
    // The first failure a Read of the current part met (S_OK when none did), whatever the
    // reader made of it afterwards.
    HRESULT GetReadFailure() const { return readFailure; }
    uint64_t GetPosition() const { return position; }
    uint64_t GetLoaded() const { return loaded; }
    uint64_t GetCapacity() const { return buffer.GetCapacity(); }

private:
    struct Queued {
        IPackageArchiveEntry* entry;
        LONG loaded;
    };

    CByteBuffer buffer;
    CHeapStringA partName;
    std::vector<Queued> queue;
    uint64_t position = 0;
    uint64_t loaded = 0;
    LONG allLoaded = 0;
    HRESULT readFailure = S_OK;
};
