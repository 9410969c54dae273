// A page's resources: attached, replaced, found and removed by name, each by a hash of its
// name, and the iterator over a snapshot of them.
#include "platform/pipeline/part_state.h"

namespace pipeline {
namespace parts {
namespace {

// Resource entries a page copied or compared, for the tests.
std::atomic<uint64_t> g_resourceVisits{0};
// Relaxed order is enough because the counter is a plain total and no other data is published
// through it.
void CountVisits(size_t n) { g_resourceVisits.fetch_add(n, std::memory_order_relaxed); }

// PartCore parts answer through NameTo. Any other implementation of IPartBase makes the cast give
// null and is asked through GetUri.
HRESULT ResourceName(IPartBase* part, BSTR* name) {
    if (auto* core = dynamic_cast<PartCore*>(part)) return core->NameTo(name);
    return part->GetUri(name);
}

// `lowerName` must already be in lower case, since only the part's own name is folded here. A part
// whose GetUri fails counts as a different name, not as an error.
bool SameName(IPartBase* part, const std::u16string& lowerName) {
    if (auto* core = dynamic_cast<PartCore*>(part)) return core->NameIs(lowerName);
    ComBstr name;
    return SUCCEEDED(part->GetUri(&name)) && ToLowerAscii(FromBstr(name)) == lowerName;
}

// Holds its own references to the parts, so later changes to the page neither move the position
// nor free a part still to be visited.
class ResourceIterator : public ComObject<IXpsPartIterator> {
public:
    explicit ResourceIterator(std::vector<Resource> items) : items_(std::move(items)) {}
    void Reset() override { index_ = 0; }
    HRESULT Current(BSTR* uri, IUnknown** part) override {
        if (!uri || !part) return E_POINTER;
        *uri = nullptr;
        *part = nullptr;
        if (index_ >= items_.size()) return HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS);
        IPartBase* item = items_[index_].part.Get();
        // The name comes first: if it fails, `part` is still null and the caller has no reference
        // to release.
        HRESULT hr = ResourceName(item, uri);
        if (FAILED(hr)) return hr;
        return ComPtr<IUnknown>(item).CopyTo(part);
    }
    BOOL IsDone() override { return index_ >= items_.size() ? TRUE : FALSE; }
    void Next() override {
        // Stops at the end, so extra calls to Next leave Current reporting no more items.
        if (index_ < items_.size()) ++index_;
    }

private:
    std::vector<Resource> items_;
    size_t index_ = 0;
};

}  // namespace

ResourceIndex::ResourceIndex(const std::vector<Resource>& list) {
    // The table is still empty here, so this call only sizes it: 16 resources give 32 slots, and
    // 20 ask for 40 and get 64.
    Resize(list, 2 * std::max(list.size(), kFrom));
    for (size_t i = 0; i < list.size(); ++i) Add(list, i);
}

void ResourceIndex::Add(const std::vector<Resource>& list, size_t at) {
    // Slots hold the place plus one in 32 bits. A place of UINT32_MAX would wrap to 0 and read as
    // an empty slot.
    if (at >= UINT32_MAX) throw std::bad_alloc();
    // Keeps the table at most half full. With 32 slots, place 15 still fits (2 * 16 = 32), while
    // place 16 needs 34 and asks for 68, which becomes 128. Growing before Place means a failed
    // allocation leaves the old table whole.
    if (2 * (at + 1) > slots_.size()) Resize(list, 4 * (at + 1));
    Place(list[at].key, static_cast<uint32_t>(at));
}

void ResourceIndex::Place(uint64_t key, uint32_t at) {
    // Linear probing from the key's home slot. With 32 slots, key 33 starts at slot 1 and moves to
    // 2 if 1 is taken; slot 31 wraps to 0. The loop ends only because there is always an empty
    // slot. Equal keys each take a slot of their own.
    size_t h = key & Mask();
    while (slots_[h]) h = (h + 1) & Mask();
    slots_[h] = at + 1;
}

void ResourceIndex::Resize(const std::vector<Resource>& list, size_t n) {
    // The size must be a power of two, because Mask() uses size - 1 as a bit mask.
    size_t size = 1;
    while (size < n) size *= 2;
    // Allocated before the swap, so std::bad_alloc leaves the present table untouched.
    std::vector<uint32_t> old(size, 0);
    old.swap(slots_);
    // Home slots depend on the mask, so entries are placed anew and not copied across. Their keys
    // are read from the list, so the places stored must still be valid in it.
    for (uint32_t at : old)
        if (at) Place(list[at - 1].key, at - 1);
}

// The resource named `key` (null `part` when there is none) in the list as it was after
// `edits` changes.
struct PageResources::Match {
    uint64_t key = 0;
    // Means something only when `part` is set, and only while the list's edit count still equals
    // `edits`.
    size_t at = 0;
    ComPtr<IPartBase> part;
    uint64_t edits = 0;
};

// Resources are found by key under the page's lock, then by name with it released, since
// each name is under its own part's lock. May raise std::bad_alloc.
HRESULT PageResources::Locate(const std::u16string& key, Match* m) {
    m->key = ResourceKey(key);
    // Holds references, since the list may change or drop these parts once the lock is released.
    std::vector<std::pair<size_t, ComPtr<IPartBase>>> keyed;
    size_t visits = 0;
    HRESULT hr = page_.WithBody([&](PartBody& b) {
        m->edits = edits_;
        // Places emptied by a removal stay in the list with a null part and are passed over.
        auto note = [&](size_t at) {
            if (b.resources[at].part) keyed.emplace_back(at, b.resources[at].part);
        };
        if (b.resources.size() < ResourceIndex::kFrom) {
            for (size_t i = 0; i < b.resources.size(); ++i)
                if (b.resources[i].key == m->key) note(i);
            visits = b.resources.size();
            return S_OK;
        }
        // Built at the first search that finds the list long enough, so that search also counts a
        // visit for each place in the list.
        if (!b.resourceIndex) {
            b.resourceIndex = std::make_unique<ResourceIndex>(b.resources);
            visits = b.resources.size();
        }
        visits += b.resourceIndex->Each(b.resources, m->key, note);
        return S_OK;
    });
    CountVisits(visits + keyed.size());
    if (FAILED(hr)) return hr;
    for (auto& [at, part] : keyed) {
        // Different names can share a hash, so an equal key only makes a candidate; the name
        // decides.
        if (!SameName(part, key)) continue;
        m->at = at;
        m->part = std::move(part);
        break;
    }
    // A missing name is also S_OK, with `part` left null; callers must test it.
    return S_OK;
}

// Applies `edit` to the body with the resource named `key` as found, unless the list
// changed since it was searched (then it is searched again). What the edit takes out of the
// list is released with the page's lock released.
template <class Edit>
HRESULT PageResources::Change(const std::u16string& key, Edit edit) {
    for (;;) {
        Match m;
        HRESULT hr = Locate(key, &m);
        if (FAILED(hr)) return hr;
        Resource old;
        bool same = false;
        hr = page_.EditBody([&](PartBody& b) {
            // The place found is good only for the list that was searched. If the search saw count
            // 5 and another thread has since made it 6, nothing is edited and the loop starts
            // over.
            same = edits_ == m.edits;
            if (!same) return S_OK;
            // Goes up even if the edit then refuses, as Delete does for a missing name; the only
            // effect is that a concurrent Change searches again.
            ++edits_;
            return edit(b, m, &old);
        });
        if (FAILED(hr) || same) return hr;
    }
}

HRESULT PageResources::Get(LPCWSTR uri, IUnknown** part) {
    if (!uri || !part) return E_POINTER;
    *part = nullptr;
    try {
        Match m;
        HRESULT hr = Locate(ToLowerAscii(uri), &m);
        if (FAILED(hr)) return hr;
        if (!m.part) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        return ComPtr<IUnknown>(m.part.Get()).CopyTo(part);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT PageResources::Set(IUnknown* part, IUnknown* self) {
    if (!part) return E_POINTER;
    ComPtr<IPartBase> base = ComQuery<IPartBase>(part);
    if (!base) return E_NOINTERFACE;
    // A page holding a reference to itself would never be freed.
    if (static_cast<IUnknown*>(base.Get()) == self) return E_INVALIDARG;
    ComBstr name;
    HRESULT hr = base->GetUri(&name);
    if (FAILED(hr)) return hr;
    if (name.Length() == 0) return E_INVALIDARG;
    try {
        return Change(ToLowerAscii(FromBstr(name)), [&](PartBody& b, const Match& m, Resource* old) {
            if (m.part) {
                *old = std::move(b.resources[m.at]);
                // The new part takes the same place under the same key, so the index stays right
                // without an update.
                b.resources[m.at] = Resource{base, m.key};
                return S_OK;
            }
            b.resources.push_back(Resource{base, m.key});
            // There may be no index yet: the 16th resource is added after a plain scan of 15, and
            // the next search builds the index.
            if (b.resourceIndex) {
                try {
                    b.resourceIndex->Add(b.resources, b.resources.size() - 1);
                } catch (const std::bad_alloc&) {
                    // The resource is already in the list but not in the index, so keeping the
                    // index would hide it from searches.
                    b.resourceIndex.reset();  // built again when next asked
                }
            }
            return S_OK;
        });
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (const ComError& e) {
        return e.hr;
    }
}

HRESULT PageResources::Delete(LPCWSTR uri) {
    if (!uri) return E_POINTER;
    try {
        return Change(ToLowerAscii(uri), [&](PartBody& b, const Match& m, Resource* old) {
            // Decided inside the edit, so the answer holds for the list as it is now and not as it
            // was when searched.
            if (!m.part) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
            *old = b.RemoveResource(m.at);
            return S_OK;
        });
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT PageResources::NewIterator(IXpsPartIterator** iterator) {
    if (!iterator) return E_POINTER;
    *iterator = nullptr;
    try {
        std::vector<Resource> snapshot;
        HRESULT hr = page_.WithBody([&](PartBody& b) {
            // Makes room for the live entries only: 10 places with 3 holes need 7.
            snapshot.reserve(b.resources.size() - b.resourceHoles);
            for (const Resource& r : b.resources)
                if (r.part) snapshot.push_back(r);
            CountVisits(b.resources.size());
            return S_OK;
        });
        if (FAILED(hr)) return hr;
        *iterator = new ResourceIterator(std::move(snapshot));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

}  // namespace parts

// Nothing here resets the total, so the cost of one operation is the difference between two
// readings.
uint64_t ResourceEntriesVisited() { return parts::g_resourceVisits.load(); }

}  // namespace pipeline
