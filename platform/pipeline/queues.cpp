// Bounded part queues and byte pipes between stages, the file write stream and the property bag.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <unistd.h>
#include <cerrno>

#include "platform/pipeline/queues.h"

namespace pipeline {

namespace {

// The end of a part queue or byte pipe, under its lock: once cancelled it cannot be closed;
// either mark wakes both sides.
HRESULT CloseEnd(bool cancelled, bool& closed, Waiters& notEmpty, Waiters& notFull) {
    // Cancelling outranks closing: a sender that closes too late gets kCancelled and `closed`
    // keeps its value. Closing an uncancelled queue or pipe a second time returns S_OK again.
    if (cancelled) return kCancelled;
    closed = true;
    notEmpty.SignalAll();
    notFull.SignalAll();
    return S_OK;
}

void CancelEnd(bool& cancelled, Waiters& notEmpty, Waiters& notFull) {
    // All waiters are woken whatever the batch rule says, because no later change may come along
    // to wake them. They leave their waits since the cancelled mark is part of each wait condition
    // in this file.
    cancelled = true;
    notEmpty.SignalAll();
    notFull.SignalAll();
}

}  // namespace

// ---- part queue ------------------------------------------------------------------------------
PartQueue::PartQueue(size_t capacity) : capacity_(capacity ? capacity : 1), batch_(std::max<size_t>(1, capacity_ / 2)) {}

HRESULT PartQueue::Push(IUnknown* part, bool isPage) {
    if (!part) return E_POINTER;
    std::unique_lock<std::mutex> lock(mu_);
    // The end marks belong to the condition, so a full queue that nobody reads any more cannot
    // hold the sender for good. Several marks may be set at once; the checks below rank them:
    // cancelled, then closed, then reader gone.
    notFull_.Wait(lock, [&] { return cancelled_ || readerGone_ || closed_ || items_.size() < capacity_; });
    if (cancelled_) return kCancelled;
    if (closed_) return E_UNEXPECTED;
    if (readerGone_) return kCancelled;
    try {
        items_.push_back(Item{ComPtr<IUnknown>(part), isPage});
    } catch (const std::bad_alloc&) {
        // A push_back that throws leaves the deque as it was, and the page is counted only
        // afterwards, so a failed push changes nothing.
        return E_OUTOFMEMORY;
    }
    if (isPage) ++pagesIn_;
    // With a capacity of 8 the batch is 4: the first three parts put into an empty queue do not
    // wake a reader still within its 2 ms of patience, the fourth does. A reader past that time
    // has set the urgent mark and is woken by the next part.
    notEmpty_.Signal(items_.size() >= batch_);
    return S_OK;
}

HRESULT PartQueue::Pop(IUnknown** part) {
    if (!part) return E_POINTER;
    *part = nullptr;
    Item item;
    {
        std::unique_lock<std::mutex> lock(mu_);
        notEmpty_.Wait(lock, [&] { return cancelled_ || closed_ || !items_.empty(); });
        if (cancelled_) return kCancelled;
        // The wait ends with an empty queue only after Close, so this is the end of the parts.
        // Parts sent before Close are handed out first, and a further Pop gives S_OK with null
        // again unless the queue is cancelled.
        if (items_.empty()) {
            drained_ = true;
            return S_OK;
        }
        item = std::move(items_.front());
        items_.pop_front();
        if (item.isPage) ++pagesOut_;
        // With capacity 8 and batch 4, the Pop that leaves four parts wakes a waiting sender; one
        // that leaves five does so only when a sender has run out of patience.
        notFull_.Signal(capacity_ - items_.size() >= batch_);
    }
    // The part is asked for its name outside the lock, so its own code cannot hold up the sender.
    // A part that does not answer IPipelinePart, or fails to give its name, is still delivered and
    // leaves lastPart_ as it was.
    ComPtr<IPipelinePart> details = ComQuery<IPipelinePart>(item.part.Get());
    if (details) {
        ComBstr uri;
        if (SUCCEEDED(details->GetPartUri(&uri))) {
            std::lock_guard<std::mutex> lock(mu_);
            lastPart_ = Narrow(uri.Get());
        }
    }
    *part = item.part.Detach();
    return S_OK;
}

HRESULT PartQueue::Close() {
    std::lock_guard<std::mutex> lock(mu_);
    return CloseEnd(cancelled_, closed_, notEmpty_, notFull_);
}

// The parts left are released after the lock.
void PartQueue::Cancel() {
    std::deque<Item> old;
    {
        std::lock_guard<std::mutex> lock(mu_);
        old.swap(items_);
        CancelEnd(cancelled_, notEmpty_, notFull_);
    }
}

// Only senders are woken, since the reader is the side that has left. As in Cancel, `old` is
// declared outside the locked block so that the dropped parts are released once mu_ is free.
void PartQueue::AbandonReader() {
    std::deque<Item> old;
    {
        std::lock_guard<std::mutex> lock(mu_);
        readerGone_ = true;
        old.swap(items_);
        notFull_.SignalAll();
    }
}

size_t PartQueue::Length() {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
}
bool PartQueue::Closed() {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
}
bool PartQueue::Drained() {
    std::lock_guard<std::mutex> lock(mu_);
    return drained_;
}
std::string PartQueue::LastPart() {
    std::lock_guard<std::mutex> lock(mu_);
    return lastPart_;
}

namespace {

class QueueConsumer : public ComObject<IXpsDocumentConsumer> {
public:
    explicit QueueConsumer(std::shared_ptr<PartQueue> q) : queue_(std::move(q)) {}
    HRESULT SendXpsUnknown(IUnknown* unknown) override {
        if (!unknown) return E_POINTER;
        // A part sent as a bare IUnknown is asked for IFixedPage, so that a page counts in
        // pagesIn_ and pagesOut_ whichever method sends it.
        return queue_->Push(unknown, ComQuery<IFixedPage>(unknown) != nullptr);
    }
    HRESULT SendXpsDocument(IXpsDocument* document) override { return queue_->Push(document, false); }
    HRESULT SendFixedDocumentSequence(IFixedDocumentSequence* sequence) override {
        return queue_->Push(sequence, false);
    }
    HRESULT SendFixedDocument(IFixedDocument* document) override { return queue_->Push(document, false); }
    HRESULT SendFixedPage(IFixedPage* page) override { return queue_->Push(page, true); }
    HRESULT CloseSender() override { return queue_->Close(); }
    // This only makes the part; it enters the queue when the caller passes it to one of the Send
    // methods.
    HRESULT GetNewEmptyPart(LPCWSTR uri, REFIID riid, void** part, IPrintWriteStream** stream) override {
        return NewPart(uri, riid, part, stream);
    }

private:
    std::shared_ptr<PartQueue> queue_;
};

class QueueProvider : public ComObject<IXpsDocumentProvider> {
public:
    explicit QueueProvider(std::shared_ptr<PartQueue> q) : queue_(std::move(q)) {}
    HRESULT GetXpsPart(IUnknown** part) override { return queue_->Pop(part); }

private:
    std::shared_ptr<PartQueue> queue_;
};

}  // namespace

PartQueueEnds NewPartQueue(size_t capacity) {
    PartQueueEnds ends;
    // The struct and both ends share the queue, so either end may outlive the other. The queue
    // holds no pointer back to its ends, which would make a cycle that is never freed.
    ends.queue = std::make_shared<PartQueue>(capacity);
    ends.consumer.Attach(new QueueConsumer(ends.queue));
    ends.provider.Attach(new QueueProvider(ends.queue));
    return ends;
}

void Cancel(PartQueue& queue) { queue.Cancel(); }
size_t QueueLength(PartQueue& queue) { return queue.Length(); }
bool QueueClosed(PartQueue& queue) { return queue.Closed(); }

// ---- byte pipe -------------------------------------------------------------------------------
BytePipe::BytePipe(size_t capacity) : ring_(capacity ? capacity : 1), batch_(std::max<size_t>(1, ring_.size() / 4)) {}

// Returns S_OK once all bytes are in the ring, waiting for room as often as needed, so a block may
// be larger than the pipe. When the pipe ends midway, `written` tells how many bytes had already
// gone in.
HRESULT BytePipe::Write(const void* buffer, ULONG cb, ULONG* written) {
    if (written) *written = 0;
    if (!buffer && cb) return E_POINTER;
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    ULONG done = 0;
    std::unique_lock<std::mutex> lock(mu_);
    while (done < cb) {
        notFull_.Wait(lock, [&] { return cancelled_ || readerGone_ || closed_ || count_ < ring_.size(); });
        if (cancelled_ || readerGone_) return kCancelled;
        if (closed_) return E_UNEXPECTED;
        while (done < cb && count_ < ring_.size()) {
            // The free space may wrap around the end of the ring, so each round copies one
            // unbroken run. In a ring of 8 with head_ 6 and count_ 1, a write of 4 bytes puts one
            // at index 7 (tail 7, room 1) and the next three at 0 to 2.
            size_t tail = (head_ + count_) % ring_.size();
            size_t room = std::min(ring_.size() - count_, ring_.size() - tail);
            size_t n = std::min<size_t>(room, cb - done);
            std::memcpy(ring_.data() + tail, p + done, n);
            count_ += n;
            done += static_cast<ULONG>(n);
            total_ += n;
            if (written) *written = done;
        }
        notEmpty_.Signal(count_ >= batch_);
    }
    return S_OK;
}

HRESULT BytePipe::Read(void* buffer, ULONG cb, ULONG* read, BOOL* eof) {
    if (read) *read = 0;
    if (eof) *eof = FALSE;
    if (!buffer && cb) return E_POINTER;
    std::unique_lock<std::mutex> lock(mu_);
    // A read of no bytes never waits: it only tells whether the pipe is cancelled or at its end,
    // and it does not set eofSeen_.
    if (cb == 0) {
        if (cancelled_) return kCancelled;
        if (eof) *eof = (closed_ && count_ == 0) ? TRUE : FALSE;
        return S_OK;
    }
    notEmpty_.Wait(lock, [&] { return cancelled_ || closed_ || count_ > 0; });
    if (cancelled_) return kCancelled;
    // Bytes written before Close are still read. The end is reported by a read of its own with 0
    // bytes, not along with the last bytes, so a reader has to go on until `eof` is set.
    if (count_ == 0) {
        eofSeen_ = true;
        if (eof) *eof = TRUE;
        return S_OK;
    }
    uint8_t* out = static_cast<uint8_t*>(buffer);
    ULONG done = 0;
    // Takes what is there instead of waiting to fill the buffer, so a short read does not mean the
    // end. Two rounds suffice: in a ring of 8 with head_ 6 and count_ 5, a large enough buffer
    // gets 2 bytes from index 6, then 3 from index 0.
    while (done < cb && count_ > 0) {
        size_t n = std::min({static_cast<size_t>(cb - done), count_, ring_.size() - head_});
        std::memcpy(out + done, ring_.data() + head_, n);
        head_ = (head_ + n) % ring_.size();
        count_ -= n;
        done += static_cast<ULONG>(n);
    }
    position_ += done;
    if (read) *read = done;
    notFull_.Signal(ring_.size() - count_ >= batch_);
    return S_OK;
}

HRESULT BytePipe::Position(uint64_t* pos) {
    std::lock_guard<std::mutex> lock(mu_);
    if (cancelled_) return kCancelled;
    *pos = position_;
    return S_OK;
}

HRESULT BytePipe::Close() {
    std::lock_guard<std::mutex> lock(mu_);
    return CloseEnd(cancelled_, closed_, notEmpty_, notFull_);
}

void BytePipe::Cancel() {
    std::lock_guard<std::mutex> lock(mu_);
    CancelEnd(cancelled_, notEmpty_, notFull_);
}

void BytePipe::AbandonReader() {
    std::lock_guard<std::mutex> lock(mu_);
    readerGone_ = true;
    notFull_.SignalAll();
}

bool BytePipe::Closed() {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
}
bool BytePipe::EofSeen() {
    std::lock_guard<std::mutex> lock(mu_);
    return eofSeen_;
}

namespace {

class PipeWriter : public ComObject<IPrintWriteStream> {
public:
    explicit PipeWriter(std::shared_ptr<BytePipe> p) : pipe_(std::move(p)) {}
    HRESULT WriteBytes(const void* buffer, ULONG cb, ULONG* written) override {
        return pipe_->Write(buffer, cb, written);
    }
    HRESULT Close() override { return pipe_->Close(); }

private:
    std::shared_ptr<BytePipe> pipe_;
};

class PipeReader : public ComObject<IPrintReadStream> {
public:
    explicit PipeReader(std::shared_ptr<BytePipe> p) : pipe_(std::move(p)) {}
    // A pipe only tells its position; it cannot move.
    HRESULT Seek(LONGLONG move, DWORD origin, ULONGLONG* newPosition) override {
        uint64_t pos = 0;
        HRESULT hr = pipe_->Position(&pos);
        if (FAILED(hr)) return hr;
        // Asking for the place where the reader already stands succeeds: after 100 bytes read,
        // STREAM_SEEK_SET with 100 or STREAM_SEEK_CUR with 0. The sign is tested before the cast,
        // which would turn a negative move into a huge position.
        bool stays = (origin == STREAM_SEEK_CUR && move == 0) ||
                     (origin == STREAM_SEEK_SET && move >= 0 && static_cast<uint64_t>(move) == pos);
        if (!stays) return STG_E_INVALIDFUNCTION;
        if (newPosition) *newPosition = pos;
        return S_OK;
    }
    HRESULT ReadBytes(void* buffer, ULONG cb, ULONG* read, BOOL* eof) override {
        return pipe_->Read(buffer, cb, read, eof);
    }

private:
    std::shared_ptr<BytePipe> pipe_;
};

class FileWriteStream : public ComObject<IPrintWriteStream> {
public:
    FileWriteStream(int fd, std::atomic<int>* writeError) : fd_(fd), writeError_(writeError) {}
    HRESULT WriteBytes(const void* buffer, ULONG cb, ULONG* written) override {
        if (written) *written = 0;
        if (!buffer && cb) return E_POINTER;
        std::lock_guard<std::mutex> lock(mu_);
        if (closed_) return E_UNEXPECTED;
        const uint8_t* p = static_cast<const uint8_t*>(buffer);
        ULONG done = 0;
        while (done < cb) {
            // write may take fewer bytes than asked, so the loop goes on from `done`. EINTR means
            // that a signal came before anything was written, and the same bytes are tried again.
            ssize_t w = ::write(fd_, p + done, cb - done);
            if (w < 0) {
                if (errno == EINTR) continue;
                return Failed(errno);
            }
            done += static_cast<ULONG>(w);
            if (written) *written = done;
        }
        return S_OK;
    }
    HRESULT Close() override {
        std::lock_guard<std::mutex> lock(mu_);
        if (closed_) return S_OK;
        // Set before the flush, so that the stream takes no more bytes even when fsync fails. A
        // later Close returns S_OK without flushing again.
        closed_ = true;
        // fsync answers EINVAL or EROFS for descriptors that cannot be synchronised, such as pipes
        // and sockets; output sent there still closes with success.
        if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) return Failed(errno);
        return S_OK;
    }

private:
    HRESULT Failed(int error) {
        int none = 0;
        // The exchange stores the error only while the value is still 0, so later failures do not
        // replace the first one. The owner has to start it at 0.
        if (writeError_) writeError_->compare_exchange_strong(none, error);
        return error == ENOSPC ? HRESULT_FROM_WIN32(ERROR_DISK_FULL) : STG_E_WRITEFAULT;
    }
    std::mutex mu_;
    int fd_;
    std::atomic<int>* writeError_;
    bool closed_ = false;
};

// ---- property bag ----------------------------------------------------------------------------
class PropertyBag : public ComObject<IPrintPipelinePropertyBag> {
public:
    ~PropertyBag() override {
        // The map holds plain VARIANT structs, which free nothing when they are destroyed, so
        // strings and interface pointers in them must be cleared by hand.
        for (auto& [name, value] : values_) VariantClear(&value);
    }
    HRESULT AddProperty(LPCWSTR name, const VARIANT* value) override {
        if (!name || !value) return E_POINTER;
        if (!*name) return E_INVALIDARG;
        VARIANT copy;
        VariantInit(&copy);
        // The copy is made before the lock is taken, so other callers do not wait for it, and a
        // failed copy leaves the stored value in place.
        HRESULT hr = VariantCopy(&copy, value);
        if (FAILED(hr)) return hr;
        VARIANT old;
        VariantInit(&old);
        try {
            std::lock_guard<std::mutex> lock(mu_);
            auto it = values_.find(name);
            if (it != values_.end()) {
                // Struct assignment moves ownership here: the map now owns what `copy` held, and
                // `old` owns what the map held. Clearing `copy` on this path would free the stored
                // value.
                old = it->second;
                it->second = copy;
            } else {
                values_.emplace(name, copy);
            }
        } catch (const std::bad_alloc&) {
            VariantClear(&copy);
            return E_OUTOFMEMORY;
        }
        // Done after the lock because clearing may release an interface pointer, and the object
        // behind it could call back into this bag.
        VariantClear(&old);
        return S_OK;
    }
    HRESULT GetProperty(LPCWSTR name, VARIANT* value) override {
        if (!name || !value) return E_POINTER;
        // VariantCopy clears its destination first, so that must hold a valid VARIANT. What the
        // caller's variable held before is overwritten, not released; an unknown name leaves it
        // empty.
        VariantInit(value);
        std::lock_guard<std::mutex> lock(mu_);
        auto it = values_.find(name);
        if (it == values_.end()) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        return VariantCopy(value, &it->second);
    }
    BOOL DeleteProperty(LPCWSTR name) override {
        if (!name) return FALSE;
        VARIANT old;
        VariantInit(&old);
        {
            std::lock_guard<std::mutex> lock(mu_);
            auto it = values_.find(name);
            if (it == values_.end()) return FALSE;
            // Erasing the entry frees only the struct, so its content is handed to `old` and
            // cleared once the lock is gone.
            old = it->second;
            values_.erase(it);
        }
        VariantClear(&old);
        return TRUE;
    }

private:
    std::mutex mu_;
    std::map<std::u16string, VARIANT> values_;
};

}  // namespace

BytePipeEnds NewBytePipe(size_t capacity) {
    BytePipeEnds ends;
    ends.pipe = std::make_shared<BytePipe>(capacity);
    ends.writer.Attach(new PipeWriter(ends.pipe));
    ends.reader.Attach(new PipeReader(ends.pipe));
    return ends;
}

void Cancel(BytePipe& pipe) { pipe.Cancel(); }

HRESULT NewFileWriteStream(int fd, IPrintWriteStream** stream, std::atomic<int>* writeError) {
    if (!stream) return E_POINTER;
    *stream = nullptr;
    if (fd < 0) return E_HANDLE;
    try {
        *stream = new FileWriteStream(fd, writeError);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT NewPropertyBag(IPrintPipelinePropertyBag** bag) {
    if (!bag) return E_POINTER;
    *bag = nullptr;
    try {
        *bag = new PropertyBag();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

}  // namespace pipeline
