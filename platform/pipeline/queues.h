// The part queue and byte pipe behind the stage connections.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>

#include "platform/pipeline/internal.h"

namespace pipeline {

// The threads waiting on one condition of a queue or pipe. A waiter first waits a short while,
// in which the other side wakes it only for a whole batch (one wake for several parts or
// blocks instead of one each); after that it is woken by the next change.
class Waiters {
public:
    static constexpr std::chrono::milliseconds kPatience{2};
    template <class Ready>
    void Wait(std::unique_lock<std::mutex>& lock, Ready ready) {
        if (ready()) return;
        ++waiting_;
        if (!cv_.wait_for(lock, kPatience, ready)) {
            urgent_ = true;
            cv_.wait(lock, ready);
        }
        if (--waiting_ == 0) urgent_ = false;
    }
    // After a change, under the lock: `batch` says that a batch is ready.
    void Signal(bool batch) {
        if (waiting_ && (batch || urgent_)) cv_.notify_one();
    }
    void SignalAll() {
        if (waiting_) cv_.notify_all();
    }

private:
    std::condition_variable cv_;
    unsigned waiting_ = 0;
    bool urgent_ = false;
};

class PartQueue {
public:
    explicit PartQueue(size_t capacity);
    HRESULT Push(IUnknown* part, bool isPage);
    // S_OK with a null part once the sender closed and every part was taken.
    HRESULT Pop(IUnknown** part);
    HRESULT Close();
    void Cancel();
    // The reading stage has ended: parts left are dropped and later pushes fail.
    void AbandonReader();
    size_t Length();
    bool Closed();
    bool Drained();  // the reader has seen the end
    std::string LastPart();
    uint64_t PagesIn() const { return pagesIn_; }
    uint64_t PagesOut() const { return pagesOut_; }

private:
    struct Item {
        ComPtr<IUnknown> part;
        bool isPage = false;
    };
    std::mutex mu_;
    Waiters notFull_, notEmpty_;
    std::deque<Item> items_;
    size_t capacity_;
    size_t batch_;  // parts handed over at once
    bool closed_ = false, cancelled_ = false, readerGone_ = false, drained_ = false;
    std::string lastPart_;
    std::atomic<uint64_t> pagesIn_{0}, pagesOut_{0};
};

class BytePipe {
public:
    explicit BytePipe(size_t capacity);
    HRESULT Write(const void* buffer, ULONG cb, ULONG* written);
    HRESULT Read(void* buffer, ULONG cb, ULONG* read, BOOL* eof);
    HRESULT Position(uint64_t* pos);
    HRESULT Close();
    void Cancel();
    void AbandonReader();
    bool Closed();
    bool EofSeen();
    uint64_t Total() const { return total_; }

private:
    std::mutex mu_;
    Waiters notFull_, notEmpty_;
    std::vector<uint8_t> ring_;
    size_t batch_;  // bytes handed over at once
    size_t head_ = 0, count_ = 0;
    uint64_t position_ = 0;
    std::atomic<uint64_t> total_{0};
    bool closed_ = false, cancelled_ = false, readerGone_ = false, eofSeen_ = false;
};

}  // namespace pipeline
