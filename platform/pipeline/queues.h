// The part queue and byte pipe behind the stage connections.
#pragma once

#include <condition_variable>
#include <cstring>
#include <deque>

#include "platform/pipeline/internal.h"

namespace pipeline {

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
    std::condition_variable notFull_, notEmpty_;
    std::deque<Item> items_;
    size_t capacity_;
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
    std::condition_variable notFull_, notEmpty_;
    std::vector<uint8_t> ring_;
    size_t head_ = 0, count_ = 0;
    uint64_t position_ = 0;
    std::atomic<uint64_t> total_{0};
    bool closed_ = false, cancelled_ = false, readerGone_ = false, eofSeen_ = false;
};

}  // namespace pipeline
