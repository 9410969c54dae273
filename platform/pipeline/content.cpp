// Part content in memory or spilled to a temporary file, read streams over it, helpers.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <fcntl.h>
#include <linux/falloc.h>
#include <unistd.h>

#include "platform/pipeline/internal.h"

namespace pipeline {
namespace {

// Keeps finished part content in memory or in unlinked temporary files and serves reads over it. A
// ContentBuilder gathers bytes, moves to its own file past a limit, and on Finish hands over a
// Content in memory, in that file or in a range of the shared SpillStore. ResidentContents moves
// the oldest in-memory contents to the store, so a Content's place can change while it is read;
// Evict and ReadAt meet on a striped lock for this. Process-wide counters track memory and spool
// use, and every charge needs exactly one matching release.
std::atomic<uint64_t> g_spillThreshold{kDefaultSpillThreshold};
std::atomic<uint64_t> g_memoryBudget{kDefaultMemoryBudget};
std::atomic<uint64_t> g_inMemory{0};
// A part being written past the budget gathers at most this much in memory before it moves to
// a file of its own.
constexpr uint64_t kStagingBytes = 1u << 20;

std::atomic<uint64_t> g_spoolBudget{kDefaultSpoolBudget};
std::atomic<uint64_t> g_spooled{0};
// Set by the first refused charge and kept until SetSpoolBudget, so that one refusal makes all
// later charges fail too.
std::atomic<bool> g_spoolPassed{false};

void Charge(uint64_t n) { g_inMemory += n; }
void Uncharge(uint64_t n) { g_inMemory -= n; }
// Exactly on the budget is still within it.
bool OverBudget() { return g_inMemory.load() > g_memoryBudget.load(); }

HRESULT HresultFromErrno(int e) {
    switch (e) {
    case ENOSPC: return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
    case ENOMEM: return E_OUTOFMEMORY;
    case EACCES:
    case EPERM: return E_ACCESSDENIED;
    case ENOENT: return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    default: return E_FAIL;
    }
}

// Writes at the file's current position, which suits a builder's private file. The shared store
// needs WriteFullyAt, where the offset is explicit and threads do not disturb each other.
bool WriteFully(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

class ContentReadStream : public ComObject<IPrintReadStream> {
public:
    explicit ContentReadStream(ContentPtr c) : content_(std::move(c)) {}

    HRESULT Seek(LONGLONG move, DWORD origin, ULONGLONG* newPosition) override {
        std::lock_guard<std::mutex> lock(mu_);
        // The sum is formed in floating point so that an extreme move shows up as out of range
        // instead of wrapping a 64-bit integer. A refused seek leaves the position unchanged.
        long double base;
        switch (origin) {
        case STREAM_SEEK_SET: base = 0; break;
        case STREAM_SEEK_CUR: base = static_cast<long double>(pos_); break;
        case STREAM_SEEK_END: base = static_cast<long double>(content_->Size()); break;
        default: return STG_E_INVALIDFUNCTION;
        }
        long double target = base + static_cast<long double>(move);
        if (target < 0) return STG_E_INVALIDFUNCTION;
        // Positions past the end are allowed: with 10 bytes, moving 5 from the end gives 15, and
        // the next read returns no bytes with eof set.
        if (target > static_cast<long double>(INT64_MAX)) return STG_E_INVALIDFUNCTION;
        pos_ = static_cast<uint64_t>(target);
        if (newPosition) *newPosition = pos_;
        return S_OK;
    }

    HRESULT ReadBytes(void* buffer, ULONG cb, ULONG* read, BOOL* eof) override {
        if (read) *read = 0;
        if (eof) *eof = FALSE;
        if (!buffer && cb > 0) return E_POINTER;
        std::lock_guard<std::mutex> lock(mu_);
        size_t got = 0;
        if (cb > 0) {
            HRESULT hr = content_->ReadAt(pos_, buffer, cb, &got);
            if (FAILED(hr)) return hr;
        }
        pos_ += got;
        if (read) *read = static_cast<ULONG>(got);
        // End of data is reported only by a call that returns no bytes. Reading 10 bytes of a
        // 10-byte content gives eof FALSE; the following call gives 0 bytes and TRUE.
        if (eof) *eof = (got == 0 && pos_ >= content_->Size()) ? TRUE : FALSE;
        return S_OK;
    }

private:
    std::mutex mu_;
    ContentPtr content_;
    uint64_t pos_ = 0;
};

// Each GetStream call makes a new stream with its own position over the same shared content, so
// readers do not move one another.
class ReadStreamFactory : public ComObject<IPrintReadStreamFactory> {
public:
    explicit ReadStreamFactory(ContentPtr c) : content_(std::move(c)) {}
    HRESULT GetStream(IPrintReadStream** stream) override { return NewContentReadStream(content_, stream); }

private:
    ContentPtr content_;
};

// Moves all `n` bytes at `offset` with `step` (a pread or a pwrite of what is left), through
// interruptions and short transfers.
template <class Step>
bool TransferFully(Step step, size_t n, uint64_t offset) {
    size_t done = 0;
    while (done < n) {
        ssize_t k = step(done, n - done, static_cast<off_t>(offset + done));
        if (k < 0 && errno == EINTR) continue;
        // A transfer of 0 bytes counts as failure: for a read it means the file ended before the
        // range did, and going on would loop forever.
        if (k <= 0) return false;
        done += static_cast<size_t>(k);
    }
    return true;
}

bool ReadFully(int fd, uint8_t* p, size_t n, uint64_t offset) {
    return TransferFully([&](size_t at, size_t k, off_t where) { return ::pread(fd, p + at, k, where); }, n, offset);
}

bool WriteFullyAt(int fd, const uint8_t* p, size_t n, uint64_t offset) {
    return TransferFully([&](size_t at, size_t k, off_t where) { return ::pwrite(fd, p + at, k, where); }, n, offset);
}

}  // namespace

// Ranges are handed out at the end of the file; a block of the file is punched out once no
// range in it is held, and the file is cut back to nothing once no range is held at all.
class SpillStore {
public:
    explicit SpillStore(int fd) : fd_(fd) {}
    ~SpillStore() { ::close(fd_); }
    SpillStore(const SpillStore&) = delete;
    SpillStore& operator=(const SpillStore&) = delete;

    // The process's store, made on first use and kept to the end; null when no temporary file
    // can be had.
    static SpillStore* Shared(HRESULT* hr) {
        static std::mutex mu;
        std::lock_guard<std::mutex> lock(mu);
        *hr = S_OK;
        // A failed attempt leaves shared_ null, so a later call tries again.
        if (!shared_) {
            int fd = CreateUnlinkedTempFile();
            if (fd < 0) {
                *hr = HresultFromErrno(errno);
                return nullptr;
            }
            shared_ = new SpillStore(fd);
        }
        return shared_;
    }
    // The store once made: a content in it exists only after Shared succeeded.
    static SpillStore* Existing() { return shared_; }

    int Fd() const { return fd_; }

    // False when the bytes would pass the spool budget.
    bool Reserve(uint64_t n, uint64_t* offset) {
        // The budget is charged before a range is handed out, and Release gives the charge back.
        // The range is counted as held before its bytes are written, so a neighbour's release
        // cannot punch out a block that a writer is still filling.
        if (!ChargeSpool(n)) return false;
        std::lock_guard<std::mutex> lock(mu_);
        *offset = end_;
        end_ += n;
        held_ += n;
        Count(*offset, n, true);
        return true;
    }

    // Must be called once per reserved range, with the same offset and length; the counts rely on
    // it.
    void Release(uint64_t offset, uint64_t n) {
        if (n == 0) return;
        ReleaseSpool(n);
        std::lock_guard<std::mutex> lock(mu_);
        held_ -= n;
        // No range is held, so no writer or reader can be using the file, and offsets may start
        // again from 0.
        if (held_ == 0) {
            end_ = 0;
            blocks_.clear();
            if (::ftruncate(fd_, 0) != 0) return;
        } else {
            Count(offset, n, false);
        }
    }

private:
    static inline std::atomic<SpillStore*> shared_{nullptr};
    static constexpr uint64_t kBlock = 64u << 10;

    // Under mu_: counts the range's bytes in or out of each block it touches; a block left with
    // none is punched out.
    void Count(uint64_t offset, uint64_t n, bool in) {
        for (uint64_t at = offset; at < offset + n;) {
            uint64_t block = at / kBlock;
            // The part of the range that lies in this block. A range of 10000 bytes at 60000 puts
            // 5536 bytes in block 0, up to 65536, and 4464 in block 1.
            uint64_t part = std::min(offset + n, (block + 1) * kBlock) - at;
            if (in) {
                blocks_[block] += part;
            } else {
                auto it = blocks_.find(block);
                // Only a block whose held bytes drop to 0 is punched; one still shared with
                // another range stays. The file size is kept, so later offsets remain valid.
                if (it != blocks_.end() && (it->second -= part) == 0) {
                    blocks_.erase(it);
                    ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(block * kBlock),
                                static_cast<off_t>(kBlock));
                }
            }
            at += part;
        }
    }

    int fd_;
    std::mutex mu_;
    uint64_t end_ = 0;
    uint64_t held_ = 0;
    std::unordered_map<uint64_t, uint64_t> blocks_;  // bytes held in each block that holds any
};

// Finished content in memory, oldest first. Past an eighth of the memory budget the oldest
// moves to the spill store, so content that waits leaves room for content in flight.
class ResidentContents {
public:
    static ResidentContents& Instance() {
        // Allocated and not deleted, so contents destroyed while the process exits can still
        // unlist themselves.
        static ResidentContents* residents = new ResidentContents;
        return *residents;
    }
    // Contents share 32 locks chosen by address, so two contents can map to the same one. Code
    // holding one of these locks must not take another, or it may block on itself.
    static std::mutex& LockOf(const Content* c) {
        static std::mutex locks[32];
        return locks[(reinterpret_cast<uintptr_t>(c) >> 6) % 32];
    }
    static uint64_t Allowance() { return g_memoryBudget.load() / 8; }

    // Before `c` is shared: lists it, then moves the oldest out while the list is over its
    // allowance (never `c` itself).
    void Add(Content* c) {
        std::lock_guard<std::mutex> lock(mu_);
        // Set before the content is shared and not changed here afterwards, which lets ReadAt test
        // it without a lock.
        c->everResident_ = true;
        c->resident_ = true;
        c->older_ = newest_;
        if (newest_) newest_->newer_ = c;
        newest_ = c;
        if (!oldest_) oldest_ = c;
        bytes_ += c->size_;
        // With an allowance of 8 MB, a list of 3 and 3 joined by a 4 MB content totals 10; moving
        // the oldest leaves 7 and the loop stops. A single content above the allowance stays.
        while (bytes_ > Allowance() && oldest_ != c) {
            const Content* victim = oldest_;
            // Unlinked before the move, so a content that cannot be written is not tried again and
            // the loop always advances. It then stays in memory outside the list's total.
            Unlink(victim);
            Evict(victim);
        }
    }
    // Taking mu_ makes a destructor wait for an eviction in progress, so the bytes being copied
    // cannot vanish. A content already moved out is no longer linked and needs nothing.
    void Remove(const Content* c) {
        std::lock_guard<std::mutex> lock(mu_);
        if (c->resident_) Unlink(c);
    }

private:
    void Unlink(const Content* c) {
        if (c->older_) c->older_->newer_ = c->newer_;
        else oldest_ = c->newer_;
        if (c->newer_) c->newer_->older_ = c->older_;
        else newest_ = c->older_;
        c->older_ = c->newer_ = nullptr;
        c->resident_ = false;
        bytes_ -= c->size_;
    }
    // Under mu_: copies the bytes to the store; they stay in memory when it cannot be written.
    static void Evict(const Content* c) {
        HRESULT hr = S_OK;
        SpillStore* store = SpillStore::Shared(&hr);
        if (!store) return;
        uint64_t at = 0;
        if (!store->Reserve(c->size_, &at)) return;
        // The bytes are written without the content's lock, so readers go on using memory
        // meanwhile. This is sound because only this function replaces bytes_, and mu_ admits one
        // eviction at a time.
        if (!WriteFullyAt(store->Fd(), c->bytes_.get(), c->size_, at)) {
            store->Release(at, c->size_);
            return;
        }
        std::unique_ptr<uint8_t[]> old;
        {
            // Pointer, offset and flag change together, so a reader sees either the complete
            // memory copy or the complete range in the file. The old block is freed after the lock
            // is dropped.
            std::lock_guard<std::mutex> lock(LockOf(c));
            old = std::move(c->bytes_);
            c->offset_ = at;
            c->inStore_ = true;
        }
        Uncharge(c->size_);
    }

    std::mutex mu_;
    const Content* oldest_ = nullptr;
    const Content* newest_ = nullptr;
    uint64_t bytes_ = 0;
};

namespace {

// The last few contents finished, so that a content equal to a recent one (the copies of one
// page, their tickets) is kept once.
class RecentContents {
public:
    // Only contents up to this size are compared.
    static constexpr size_t kLargest = 64u << 10;

    static RecentContents& Instance() {
        static RecentContents* recent = new RecentContents;
        return *recent;
    }
    ContentPtr Find(uint64_t hash, const uint8_t* bytes, size_t n) {
        std::lock_guard<std::mutex> lock(mu_);
        for (const Entry& e : entries_) {
            if (e.hash != hash) continue;
            // Entries hold weak references, so being listed here does not keep a content alive; an
            // expired one is passed over.
            ContentPtr c = e.content.lock();
            // The hash only narrows the search. The bytes decide, so a collision cannot return the
            // wrong content.
            if (c && c->Size() == n && c->Equals(bytes, n)) return c;
        }
        return nullptr;
    }
    void Add(uint64_t hash, const ContentPtr& c) {
        std::lock_guard<std::mutex> lock(mu_);
        // A ring of 8 entries: the ninth content replaces the first.
        entries_[next_] = Entry{hash, c};
        next_ = (next_ + 1) % kEntries;
    }

private:
    static constexpr size_t kEntries = 8;
    struct Entry {
        uint64_t hash = 0;
        std::weak_ptr<const Content> content;
    };
    std::mutex mu_;
    Entry entries_[kEntries];
    size_t next_ = 0;
};

std::atomic<ContentHash> g_contentHash{nullptr};

uint64_t HashBytes(const uint8_t* bytes, size_t n) {
    // Hashes are compared only within this process. If the function is changed while entries
    // exist, the worst outcome is that equal contents are not recognized.
    if (ContentHash hash = g_contentHash.load(std::memory_order_relaxed)) return hash(bytes, n);
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(bytes), n));
}

}  // namespace

void SetContentHash(ContentHash hash) { g_contentHash = hash; }

// Stores a record in the shared file and charges the spool budget. The caller keeps the offset and
// the length and must pass both to ReleaseSpilledRecord, since the store records neither.
HRESULT SpillRecord(const void* bytes, size_t n, uint64_t* offset) {
    HRESULT hr = S_OK;
    SpillStore* store = SpillStore::Shared(&hr);
    if (!store) return hr;
    uint64_t at = 0;
    if (!store->Reserve(n, &at)) return kBudgetPassed;
    if (!WriteFullyAt(store->Fd(), static_cast<const uint8_t*>(bytes), n, at)) {
        // Release can make system calls that overwrite errno, so it is saved first.
        int e = errno;
        store->Release(at, n);
        return HresultFromErrno(e);
    }
    *offset = at;
    return S_OK;
}

HRESULT ReadSpilledRecord(uint64_t offset, void* bytes, size_t n) {
    SpillStore* store = SpillStore::Existing();
    if (!store || !ReadFully(store->Fd(), static_cast<uint8_t*>(bytes), n, offset)) return STG_E_READFAULT;
    return S_OK;
}

void ReleaseSpilledRecord(uint64_t offset, size_t n) {
    if (SpillStore* store = SpillStore::Existing()) store->Release(offset, n);
}

// 0 selects the default. Bytes already spooled stay counted, and a refusal recorded earlier is
// forgotten.
void SetSpoolBudget(uint64_t bytes) {
    g_spoolBudget = bytes ? bytes : kDefaultSpoolBudget;
    g_spoolPassed = false;
}
uint64_t SpoolBudget() { return g_spoolBudget; }
uint64_t SpooledBytes() { return g_spooled; }
bool SpoolBudgetPassed() { return g_spoolPassed; }

bool ChargeSpool(uint64_t bytes) {
    uint64_t now = g_spooled.load();
    do {
        uint64_t budget = g_spoolBudget.load();
        // Written as a subtraction so that a huge request cannot overflow. With a budget of 100
        // and 90 in use, 10 more is accepted and 11 refused.
        if (g_spoolPassed.load() || now > budget || bytes > budget - now) {
            g_spoolPassed = true;
            return false;
        }
    } while (!g_spooled.compare_exchange_weak(now, now + bytes));
    return true;
}

void ReleaseSpool(uint64_t bytes) { g_spooled -= bytes; }

// 0 selects the default. A lower budget moves nothing by itself; it takes effect on later appends,
// finishes and additions to the resident list.
void SetMemoryBudget(uint64_t bytes) { g_memoryBudget = bytes ? bytes : kDefaultMemoryBudget; }
uint64_t MemoryBudget() { return g_memoryBudget; }
uint64_t ContentBytesInMemory() { return g_inMemory; }

void SetSpillThreshold(uint64_t bytes) { g_spillThreshold = bytes ? bytes : kDefaultSpillThreshold; }
uint64_t SpillThreshold() { return g_spillThreshold; }

// The file has no name by the time it is returned, so its space is freed when the descriptor
// closes, even if the process dies. On failure the result is -1 and errno tells why.
int CreateUnlinkedTempFile() {
    const char* dir = std::getenv("TMPDIR");
    std::string folder = (dir && *dir) ? dir : "/tmp";
    int fd = -1;
#ifdef O_TMPFILE
    fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
#endif
    // Reached when the system or the folder's file system does not support nameless files.
    // mkostemp writes the chosen name into its argument, hence the writable, terminated buffer.
    std::string name = folder + "/xpspart-XXXXXX";
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    fd = ::mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    ::unlink(buf.data());
    return fd;
}

// Copies into a block of the exact size, without the vector's spare capacity. An empty content
// keeps a null pointer and charges nothing.
Content::Content(std::vector<uint8_t> bytes) : size_(bytes.size()) {
    if (size_ == 0) return;
    bytes_.reset(new uint8_t[size_]);
    std::memcpy(bytes_.get(), bytes.data(), size_);
    Charge(size_);
}

Content::~Content() {
    // Comes first because an eviction may be running; once it returns, the fields below no longer
    // change and show which single charge to give back.
    if (everResident_) ResidentContents::Instance().Remove(this);
    if (fd_ >= 0) {
        ::close(fd_);
        ReleaseSpool(size_);
    }
    if (inStore_) SpillStore::Existing()->Release(offset_, size_);
    if (bytes_) Uncharge(size_);
}

bool Content::Equals(const uint8_t* bytes, size_t n) const {
    if (n != size_) return false;
    uint8_t block[4096];
    for (size_t done = 0; done < n;) {
        size_t got = 0;
        // A short read is fine, since the loop advances by what arrived. Zero bytes before the end
        // counts as a difference, which also prevents an endless loop.
        if (FAILED(ReadAt(done, block, std::min(sizeof block, n - done), &got)) || got == 0) return false;
        if (std::memcmp(block, bytes + done, got) != 0) return false;
        done += got;
    }
    return true;
}

// Can return fewer bytes than asked: with 100 bytes, asking for 50 at 90 gives 10, and an offset
// at or past the end gives success with 0.
HRESULT Content::ReadAt(uint64_t offset, void* buffer, size_t n, size_t* got) const {
    *got = 0;
    if (offset >= size_ || n == 0) return S_OK;
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, size_ - offset));
    int fd = fd_;
    uint64_t at = offset;
    {
        std::unique_lock<std::mutex> lock;
        // Only a content that was on the resident list can move from memory to file; the others
        // have a fixed place and skip the lock.
        if (everResident_) lock = std::unique_lock<std::mutex>(ResidentContents::LockOf(this));
        if (!InFileLocked()) {
            // Copied while the lock is held, because Evict may free this block as soon as it can
            // take the lock.
            std::memcpy(buffer, bytes_.get() + offset, want);
            *got = want;
            return S_OK;
        }
        if (inStore_) {
            // The range stays put once the content is in the store, so the descriptor and position
            // are noted here and the slow read happens outside the lock.
            fd = SpillStore::Existing()->Fd();
            at = offset_ + offset;
        }
    }
    for (;;) {
        ssize_t r = ::pread(fd, buffer, want, static_cast<off_t>(at));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return STG_E_READFAULT;
        *got = static_cast<size_t>(r);
        return S_OK;
    }
}

// The first pin makes the content hold a reference to itself, keeping it alive for users that have
// only a raw pointer. Each Pin needs one Unpin.
void Content::Pin(const ContentPtr& c) {
    std::lock_guard<std::mutex> lock(ResidentContents::LockOf(c.get()));
    if (c->pins_++ == 0) c->self_ = c;
}

ContentPtr Content::Unpin(const Content* c) {
    std::lock_guard<std::mutex> lock(ResidentContents::LockOf(c));
    // The returned reference outlives the lock, so if this was the last pin and the last owner,
    // the destructor runs in the caller and not while the lock is held.
    ContentPtr out = c->self_;
    if (--c->pins_ == 0) c->self_.reset();
    return out;
}

const ContentPtr& Content::Empty() {
    static const ContentPtr empty = std::make_shared<const Content>();
    return empty;
}

// Gives back what an unfinished builder still holds. Finishing leaves the descriptor at -1 and the
// buffer empty, so nothing is returned twice.
ContentBuilder::~ContentBuilder() {
    if (fd_ >= 0) {
        ::close(fd_);
        ReleaseSpool(size_);
    }
    Uncharge(bytes_.size());
}

HRESULT ContentBuilder::Spill() {
    // The spool is charged before the memory is given up. On any failure the charge is undone and
    // the bytes stay in the builder.
    if (!ChargeSpool(bytes_.size())) return kBudgetPassed;
    int fd = CreateUnlinkedTempFile();
    if (fd < 0 || !WriteFully(fd, bytes_.data(), bytes_.size())) {
        int e = errno;
        if (fd >= 0) ::close(fd);
        ReleaseSpool(bytes_.size());
        return HresultFromErrno(e);
    }
    fd_ = fd;
    Uncharge(bytes_.size());
    // Swapping with an empty vector frees the buffer; clear would keep its capacity although the
    // bytes are no longer charged.
    std::vector<uint8_t>().swap(bytes_);
    return S_OK;
}

HRESULT ContentBuilder::Append(const void* bytes, size_t n) {
    if (n == 0) return S_OK;
    if (!bytes) return E_POINTER;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    // The test looks at the size after this append, so the buffer moves to a file before it would
    // pass the threshold. Over the memory budget the limit drops to 1 MB. Once in a file, the
    // builder stays there.
    if (fd_ < 0 && (size_ + n > SpillThreshold() || (size_ + n > kStagingBytes && OverBudget()))) {
        HRESULT hr = Spill();
        if (FAILED(hr)) return hr;
    }
    if (fd_ >= 0) {
        // Each append to the file is charged on its own; Spill charged only what was in memory
        // then.
        if (!ChargeSpool(n)) return kBudgetPassed;
        if (!WriteFully(fd_, p, n)) {
            int e = errno;
            ReleaseSpool(n);
            return HresultFromErrno(e);
        }
    } else {
        try {
            bytes_.insert(bytes_.end(), p, p + n);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        Charge(n);
    }
    size_ += n;
    return S_OK;
}

// Copies the content gathered so far (in memory or in the builder's own file) into a range of
// the shared store.
HRESULT ContentBuilder::FinishInStore(ContentPtr* out) {
    HRESULT hr = S_OK;
    SpillStore* store = SpillStore::Shared(&hr);
    if (!store) return hr;
    uint64_t at = 0;
    if (!store->Reserve(size_, &at)) return kBudgetPassed;
    // Made before the copy so that it owns the range at once: on an early error return, its
    // destructor releases the range to the store.
    auto content = std::make_shared<const Content>(at, size_);
    if (fd_ < 0) {
        if (!WriteFullyAt(store->Fd(), bytes_.data(), bytes_.size(), at)) return HresultFromErrno(errno);
    } else {
        // At most 64 KB is held while copying from the builder's file, whatever the content's
        // size.
        std::vector<uint8_t> block(std::min<uint64_t>(size_, 1u << 16));
        for (uint64_t done = 0; done < size_;) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), size_ - done));
            if (!ReadFully(fd_, block.data(), n, done)) return STG_E_READFAULT;
            if (!WriteFullyAt(store->Fd(), block.data(), n, at + done)) return HresultFromErrno(errno);
            done += n;
        }
        ::close(fd_);
        fd_ = -1;
        // The same bytes were charged twice during the copy, once for each file; this drops the
        // builder's share.
        ReleaseSpool(size_);
    }
    Uncharge(bytes_.size());
    std::vector<uint8_t>().swap(bytes_);
    size_ = 0;
    *out = std::move(content);
    return S_OK;
}

HRESULT ContentBuilder::FinishPlaced(ContentPtr* out) {
    bool small = size_ > 0 && size_ <= SpillThreshold();
    // Small content does not keep a descriptor of its own: if it was spilled early, or memory is
    // over budget, it goes to the shared store. Larger content keeps its file.
    if (small && (fd_ >= 0 || OverBudget())) return FinishInStore(out);
    if (fd_ >= 0) {
        *out = std::make_shared<const Content>(fd_, size_);
        fd_ = -1;
    } else {
        uint64_t held = bytes_.size();
        auto content = std::make_shared<Content>(std::move(bytes_));
        std::vector<uint8_t>().swap(bytes_);
        // The new content has charged its own copy, so the builder's charge for the same bytes is
        // dropped.
        Uncharge(held);
        if (held > 0) ResidentContents::Instance().Add(content.get());
        *out = std::move(content);
    }
    size_ = 0;
    return S_OK;
}

HRESULT ContentBuilder::Finish(ContentPtr* out) {
    try {
        // Only small content still in memory is checked for duplicates; the rest goes straight to
        // its place.
        if (fd_ >= 0 || size_ == 0 || size_ > RecentContents::kLargest) return FinishPlaced(out);
        // Hashed before placing, because FinishPlaced gives the buffer away.
        uint64_t hash = HashBytes(bytes_.data(), bytes_.size());
        if (ContentPtr same = RecentContents::Instance().Find(hash, bytes_.data(), bytes_.size())) {
            Uncharge(bytes_.size());
            std::vector<uint8_t>().swap(bytes_);
            size_ = 0;
            *out = std::move(same);
            return S_OK;
        }
        HRESULT hr = FinishPlaced(out);
        if (SUCCEEDED(hr)) RecentContents::Instance().Add(hash, *out);
        return hr;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT NewContentReadStream(ContentPtr content, IPrintReadStream** stream) {
    if (!stream) return E_POINTER;
    *stream = nullptr;
    // A null content reads as an empty one.
    if (!content) content = Content::Empty();
    try {
        *stream = new ContentReadStream(std::move(content));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// Copies the bytes, so the caller may free them as soon as this returns. The copy counts as
// content in memory but is not put on the resident list, so it stays there.
HRESULT NewMemoryReadStream(const void* bytes, size_t size, IPrintReadStream** stream) {
    if (!stream) return E_POINTER;
    *stream = nullptr;
    if (!bytes && size) return E_POINTER;
    try {
        const uint8_t* p = static_cast<const uint8_t*>(bytes);
        auto c = std::make_shared<const Content>(std::vector<uint8_t>(p, p + size));
        return NewContentReadStream(std::move(c), stream);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT NewReadStreamFactory(const void* bytes, size_t size, IPrintReadStreamFactory** factory) {
    if (!factory) return E_POINTER;
    *factory = nullptr;
    if (!bytes && size) return E_POINTER;
    try {
        const uint8_t* p = static_cast<const uint8_t*>(bytes);
        auto c = std::make_shared<const Content>(std::vector<uint8_t>(p, p + size));
        *factory = new ReadStreamFactory(std::move(c));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT ReadAll(IPrintReadStream* stream, std::string* out, uint64_t limit) {
    if (!stream || !out) return E_POINTER;
    out->clear();
    char buf[65536];
    for (;;) {
        ULONG got = 0;
        BOOL eof = FALSE;
        HRESULT hr = stream->ReadBytes(buf, sizeof buf, &got, &eof);
        if (FAILED(hr)) return hr;
        if (got > 0) {
            // Exactly limit bytes are accepted. On this and other errors, out keeps what was read
            // before.
            if (out->size() + got > limit) return E_OUTOFMEMORY;
            try {
                out->append(buf, got);
            } catch (const std::bad_alloc&) {
                return E_OUTOFMEMORY;
            }
        }
        // Both signs of the end are accepted, since a stream may report eof with its last bytes or
        // only on an empty read.
        if (got == 0 || eof) return S_OK;
    }
}

// Sends at most 65536 bytes per call: 150000 bytes go as 65536, 65536 and 18928 when each chunk is
// taken whole.
HRESULT WriteAll(IPrintWriteStream* stream, const void* bytes, size_t size) {
    if (!stream) return E_POINTER;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    while (size > 0) {
        ULONG chunk = static_cast<ULONG>(std::min<size_t>(size, 1 << 16));
        ULONG written = 0;
        HRESULT hr = stream->WriteBytes(p, chunk, &written);
        if (FAILED(hr)) return hr;
        // A stream that succeeds but takes nothing would otherwise keep this loop running forever.
        if (written == 0) return STG_E_WRITEFAULT;
        p += written;
        size -= written;
    }
    return S_OK;
}

std::string Narrow(const WCHAR* text) { return Utf16ToUtf8(text); }

std::u16string Widen(const std::string& text) {
    return Utf8ToUtf16(text.data(), text.size(), Utf8Invalid::EachByte);
}

std::string HresultWords(HRESULT hr) {
    std::string text = HresultToText(hr);
    if (HresultName(hr)) return text;
    uint32_t u = static_cast<uint32_t>(hr);
    // Only codes in the range that wraps system errors get the second form: an unnamed 0x80070539
    // is shown as HRESULT_FROM_WIN32(1337), followed by its text.
    if ((u & 0xFFFF0000u) != 0x80070000u) return "HRESULT " + text;
    // The named system errors are in HresultName's table; the rest keep their number.
    DWORD code = u & 0xFFFFu;
    return "HRESULT_FROM_WIN32(" + std::to_string(code) + ") (" + text + ")";
}

std::u16string ToLowerAscii(std::u16string s) {
    for (auto& c : s)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return s;
}

// Uses the stored length, so embedded nulls survive; a null string gives an empty one.
std::u16string FromBstr(BSTR s) { return s ? std::u16string(s, SysStringLen(s)) : std::u16string(); }

// Passes the length explicitly, so embedded nulls are kept. On success the caller owns the new
// string and has to free it.
HRESULT ToBstr(const std::u16string& s, BSTR* out) {
    if (!out) return E_POINTER;
    *out = SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace pipeline
