// Compact containers of the package reader and writer: chunked vectors, a string arena and a
// hash index of ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace xpspackage {

// A vector that grows in fixed chunks: no reallocation copies, no doubling peaks.
template <class T, size_t kChunk = 1024>
class ChunkedVector {
public:
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& operator[](size_t i) { return chunks_[i / kChunk][i % kChunk]; }
    const T& operator[](size_t i) const { return chunks_[i / kChunk][i % kChunk]; }
    T& push_back(const T& v) {
        if (size_ % kChunk == 0) chunks_.emplace_back(new T[kChunk]);
        T& slot = (*this)[size_];
        slot = v;
        ++size_;
        return slot;
    }
    void clear() {
        chunks_.clear();
        size_ = 0;
    }

private:
    std::vector<std::unique_ptr<T[]>> chunks_;
    size_t size_ = 0;
};

// Strings appended into 64 KiB blocks; a string is kept by its offset and length.
class NameArena {
public:
    struct Ref {
        uint32_t block = 0;
        uint32_t offset = 0;
        uint32_t length = 0;
    };
    Ref Add(std::string_view s);
    std::string_view Get(Ref r) const {
        return r.length ? std::string_view(blocks_[r.block].data.get() + r.offset, r.length) : std::string_view();
    }

private:
    struct Block {
        std::unique_ptr<char[]> data;
        size_t size = 0;
        size_t capacity = 0;
    };
    std::vector<Block> blocks_;
};

// A set of 32-bit ids looked up by a 64-bit hash of their key; the caller compares the keys of
// candidates (ids of the same 32-bit hash fragment). Open addressing, 8 bytes a slot.
class IdIndex {
public:
    // Calls `same(id)` for each id stored under `hash` until it returns true; that id, or -1.
    template <class Same>
    int64_t Find(uint64_t hash, Same same) const {
        if (slots_.empty()) return -1;
        uint32_t tag = Tag(hash);
        for (size_t i = Start(tag);; i = (i + 1) & (slots_.size() - 1)) {
            const Slot& s = slots_[i];
            if (s.id == kEmpty) return -1;
            if (s.tag == tag && same(s.id)) return s.id;
        }
    }
    void Insert(uint64_t hash, uint32_t id);
    void Clear() {
        slots_.clear();
        count_ = 0;
    }

private:
    static constexpr uint32_t kEmpty = 0xFFFFFFFFu;
    struct Slot {
        uint32_t id = kEmpty;
        uint32_t tag = 0;
    };
    static uint32_t Tag(uint64_t h) { return static_cast<uint32_t>(h >> 32); }
    size_t Start(uint32_t tag) const {
        return static_cast<size_t>((static_cast<uint64_t>(tag) * 0x9E3779B97F4A7C15ull) >> 16) & (slots_.size() - 1);
    }
    std::vector<Slot> slots_;
    size_t count_ = 0;
};

uint64_t HashBytes(std::string_view s);

}  // namespace xpspackage
