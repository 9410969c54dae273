// The compact containers of the package reader and writer: the name arena, the id index and
// the hash of its keys.
#include "platform/pipeline/package/package_containers.h"
#include "platform/pipeline/package/package_zip_format.h"

#include <cstring>

namespace xpspackage {

using namespace zipformat;

NameArena::Ref NameArena::Add(std::string_view s) {
    Ref r;
    r.length = static_cast<uint32_t>(s.size());
    if (s.empty()) return r;
    if (blocks_.empty() || blocks_.back().capacity - blocks_.back().size < s.size()) {
        Block b;
        b.capacity = std::max(kBlock, s.size());
        b.data.reset(new char[b.capacity]);
        blocks_.push_back(std::move(b));
    }
    Block& b = blocks_.back();
    std::memcpy(b.data.get() + b.size, s.data(), s.size());
    r.block = static_cast<uint32_t>(blocks_.size() - 1);
    r.offset = static_cast<uint32_t>(b.size);
    b.size += s.size();
    return r;
}

void IdIndex::Insert(uint64_t hash, uint32_t id) {
    if ((count_ + 1) * 2 > slots_.size()) {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(std::max<size_t>(64, old.size() * 2), Slot{});
        for (const Slot& s : old)
            if (s.id != kEmpty) {
                // The hash is gone; the tag and the probe start come from the tag's bits.
                size_t i = Start(s.tag);
                while (slots_[i].id != kEmpty) i = (i + 1) & (slots_.size() - 1);
                slots_[i] = s;
            }
    }
    size_t i = Start(Tag(hash));
    while (slots_[i].id != kEmpty) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = Slot{id, Tag(hash)};
    ++count_;
}

uint64_t HashBytes(std::string_view s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    // Mix so that the high half (the tag) depends on every byte.
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    return h;
}
}  // namespace xpspackage
