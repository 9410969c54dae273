// A page's resources: each found by a hash of its name in lower case, through an index once a
// page holds many, and the list's edits under the page's lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/pipeline/internal.h"

namespace pipeline {
namespace parts __attribute__((visibility("hidden"))) {

class PartCore;

// A page's resource: the part, and the hash of its name in lower case by which the page finds
// it (a part's name never changes).
struct Resource {
    ComPtr<IPartBase> part;
    uint64_t key = 0;
};

inline uint64_t ResourceKey(const std::u16string& lowerName) { return std::hash<std::u16string>{}(lowerName); }

// Where a page's resources are by their keys, once the page holds many: open addressing over
// their places in the list, at most half full.
class ResourceIndex {
public:
    // Pages with fewer resources compare every key.
    static constexpr size_t kFrom = 16;

    explicit ResourceIndex(const std::vector<Resource>& list);
    // `list[at]` was appended. May raise std::bad_alloc.
    void Add(const std::vector<Resource>& list, size_t at);
    // Calls `f` with the place of every resource whose key is `key`; how many it compared.
    template <class F>
    size_t Each(const std::vector<Resource>& list, uint64_t key, F f) const {
        size_t compared = 0;
        for (size_t h = key & Mask(); slots_[h]; h = (h + 1) & Mask(), ++compared)
            if (list[slots_[h] - 1].key == key) f(size_t(slots_[h] - 1));
        return compared;
    }

private:
    size_t Mask() const { return slots_.size() - 1; }
    void Place(uint64_t key, uint32_t at);
    // A table of at least `n` slots, holding what the table held.
    void Resize(const std::vector<Resource>& list, size_t n);
    std::vector<uint32_t> slots_;  // a place in the list plus one; 0 when empty
};

// The resource list of a page (the body of `page`), as its IFixedPage methods change and read
// it.
class PageResources {
public:
    explicit PageResources(PartCore& page) : page_(page) {}
    HRESULT Get(LPCWSTR uri, IUnknown** part);
    // Attaches `part`, in place of the resource of the same name if there is one; `self` is
    // the page (no resource of its own).
    HRESULT Set(IUnknown* part, IUnknown* self);
    HRESULT Delete(LPCWSTR uri);
    HRESULT NewIterator(IXpsPartIterator** iterator);

private:
    struct Match;
    HRESULT Locate(const std::u16string& key, Match* m);
    template <class Edit>
    HRESULT Change(const std::u16string& key, Edit edit);

    PartCore& page_;
    uint64_t edits_ = 0;  // changes to the list, under the page's lock
};

}  // namespace parts
}  // namespace pipeline
