// A growable memory stream. Clones share the memory and keep their own position.
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "platform/com/com.h"

namespace {
// Implements IStream over a byte vector in memory. CreateStreamOnHGlobal makes the SharedMemory
// and the first MemoryStream. Clone adds streams that hold the same memory, so a write or resize
// through one is seen by the others, while each moves its own position. The mutex in SharedMemory
// guards the bytes, the modified time and those positions. It is not recursive, so a method must
// not call another locking method, or a target stream's, while holding it.
struct SharedMemory {
    std::mutex lock;
    std::vector<unsigned char> bytes;
    FILETIME created{};
    FILETIME modified{};
};

class MemoryStream final : public ComObject<IStream> {
public:
    MemoryStream(std::shared_ptr<SharedMemory> memory, uint64_t position)
        : memory_(std::move(memory)), position_(position) {}

    HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
        if (pcbRead) *pcbRead = 0;
        if (!pv && cb) return STG_E_INVALIDPOINTER;
        std::lock_guard<std::mutex> lock(memory_->lock);
        uint64_t size = memory_->bytes.size();
        // Seek and SetSize can leave the position past the end; the test avoids an unsigned wrap
        // and gives 0 bytes with S_OK. With size 10, position 7 and cb 8, 3 bytes are read.
        uint64_t n = position_ < size ? size - position_ : 0;
        if (n > cb) n = cb;
        if (n) std::memcpy(pv, memory_->bytes.data() + position_, n);
        position_ += n;
        if (pcbRead) *pcbRead = static_cast<ULONG>(n);
        return S_OK;
    }

    HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
        if (pcbWritten) *pcbWritten = 0;
        // Returns before the lock, so an empty write neither extends the stream nor changes its
        // modified time.
        if (cb == 0) return S_OK;
        if (!pv) return STG_E_INVALIDPOINTER;
        std::lock_guard<std::mutex> lock(memory_->lock);
        uint64_t end = position_ + cb;
        // The first test catches a wrap of the 64-bit sum.
        if (end < position_ || end > memory_->bytes.max_size()) return STG_E_MEDIUMFULL;
        // Writing past the end fills the gap with zeros: size 4, position 10 and 2 new bytes give
        // size 12, with bytes 4 to 9 zero.
        try {
            // resize grows the capacity geometrically, so many small writes stay linear
            if (end > memory_->bytes.size()) memory_->bytes.resize(static_cast<size_t>(end));
        } catch (...) {
            return STG_E_MEDIUMFULL;
        }
        std::memcpy(memory_->bytes.data() + position_, pv, cb);
        position_ = end;
        CoFileTimeNow(&memory_->modified);
        if (pcbWritten) *pcbWritten = cb;
        return S_OK;
    }

    HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override {
        std::lock_guard<std::mutex> lock(memory_->lock);
        int64_t base;
        switch (origin) {
            case STREAM_SEEK_SET: base = 0; break;
            case STREAM_SEEK_CUR: base = static_cast<int64_t>(position_); break;
            case STREAM_SEEK_END: base = static_cast<int64_t>(memory_->bytes.size()); break;
            default: return STG_E_INVALIDFUNCTION;
        }
        int64_t target;
        // A failed move leaves the position alone. Going past the end is allowed and allocates
        // nothing until a write.
        if (__builtin_add_overflow(base, move.QuadPart, &target) || target < 0) return STG_E_INVALIDFUNCTION;
        position_ = static_cast<uint64_t>(target);
        if (newPosition) newPosition->QuadPart = position_;
        return S_OK;
    }

    // Leaves every position as it is; growth is filled with zeros.
    HRESULT SetSize(ULARGE_INTEGER newSize) override {
        std::lock_guard<std::mutex> lock(memory_->lock);
        if (newSize.QuadPart > memory_->bytes.max_size()) return STG_E_MEDIUMFULL;
        try {
            memory_->bytes.resize(static_cast<size_t>(newSize.QuadPart));
        } catch (...) {
            return STG_E_MEDIUMFULL;
        }
        return S_OK;
    }

    HRESULT CopyTo(IStream* target, ULARGE_INTEGER cb, ULARGE_INTEGER* read, ULARGE_INTEGER* written) override {
        if (read) read->QuadPart = 0;
        if (written) written->QuadPart = 0;
        if (!target) return STG_E_INVALIDPOINTER;
        uint64_t left = cb.QuadPart, totalRead = 0, totalWritten = 0;
        std::vector<unsigned char> chunk;
        try {
            chunk.resize(64 * 1024);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        HRESULT hr = S_OK;
        while (left > 0) {
            // Copies at most 64 KiB at a time: 150000 bytes go as 65536, 65536 and 18928.
            ULONG want = static_cast<ULONG>(left < chunk.size() ? left : chunk.size());
            ULONG got = 0;
            Read(chunk.data(), want, &got);  // takes the lock itself; the target may share it
            // A source that ends early is not an error; the read total tells the caller how much
            // there was.
            if (got == 0) break;
            totalRead += got;
            left -= got;
            ULONG put = 0;
            hr = target->Write(chunk.data(), got, &put);
            // Counted before the checks, so a partial write still shows in the total.
            totalWritten += put;
            if (FAILED(hr)) break;
            // Going on after a short write would leave a hole in the copied data, so it becomes a
            // failure even if the target reported success.
            if (put < got) {
                hr = STG_E_MEDIUMFULL;
                break;
            }
        }
        if (read) read->QuadPart = totalRead;
        if (written) written->QuadPart = totalWritten;
        return hr;
    }

    // Write changes the shared bytes at once, so there is nothing left to commit and Revert undoes
    // nothing.
    HRESULT Commit(DWORD) override { return S_OK; }
    HRESULT Revert() override { return S_OK; }
    HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }

    HRESULT Stat(STATSTG* stat, DWORD) override {
        if (!stat) return STG_E_INVALIDPOINTER;
        std::lock_guard<std::mutex> lock(memory_->lock);
        std::memset(stat, 0, sizeof *stat);
        stat->pwcsName = nullptr;  // memory streams have no name
        stat->type = STGTY_STREAM;
        stat->cbSize.QuadPart = memory_->bytes.size();
        stat->ctime = memory_->created;
        stat->mtime = memory_->modified;
        stat->atime = memory_->modified;
        stat->grfMode = 0x2;  // read and write
        stat->grfLocksSupported = 0;
        return S_OK;
    }

    HRESULT Clone(IStream** clone) override {
        if (!clone) return STG_E_INVALIDPOINTER;
        uint64_t position;
        {
            // Another thread may be moving this stream, so its position is copied under the lock,
            // which ends before the allocation.
            std::lock_guard<std::mutex> lock(memory_->lock);
            position = position_;
        }
        *clone = new (std::nothrow) MemoryStream(memory_, position);
        return *clone ? S_OK : E_OUTOFMEMORY;
    }

private:
    ~MemoryStream() = default;
    bool Answers(REFIID riid) override { return riid == IID_ISequentialStream; }

    // The bytes live until the last stream sharing them is gone.
    std::shared_ptr<SharedMemory> memory_;
    uint64_t position_;  // guarded by memory_->lock
};
}  // namespace

HRESULT CreateStreamOnHGlobal(HGLOBAL memory, BOOL, IStream** stream) {
    if (!stream) return E_INVALIDARG;
    *stream = nullptr;
    if (memory) return E_INVALIDARG;  // only streams over their own memory
    // make_shared and the plain new both throw, so one handler covers either failure and *stream
    // stays null.
    try {
        auto shared = std::make_shared<SharedMemory>();
        CoFileTimeNow(&shared->created);
        shared->modified = shared->created;
        *stream = new MemoryStream(std::move(shared), 0);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}
