// The provider's answer cache: a hash per key, full comparison on a hash match, least recently
// used entries dropped first.
#include "platform/printticket/pt_cache.h"

#include <functional>
#include <list>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace pt {

namespace {

// Keeps finished answers in one process-wide list ordered by use, with a multimap from hash to
// list position for quick lookup. CacheFind moves a hit to the front; CacheStore drops entries
// from the back until the new one fits, then puts it in front. List, index, byte total and
// counters are guarded by one mutex, which callers of Lookup and Erase must already hold.
struct Entry {
    size_t hash;
    std::shared_ptr<const PrinterIdentity> printer;
    std::string key;
    CachedAnswer answer;
    size_t Size() const { return key.size() + answer.bytes->size(); }
};

struct Cache {
    std::mutex mutex;
    std::list<Entry> entries;  // most recently used first
    // List iterators survive splicing and the insertion or removal of other entries, so the stored
    // positions stay valid.
    std::unordered_multimap<size_t, std::list<Entry>::iterator> index;
    size_t bytes = 0;
    uint64_t hits = 0;
    uint64_t misses = 0;

    std::list<Entry>::iterator Lookup(size_t hash, const std::shared_ptr<const PrinterIdentity>& printer,
                                      const std::string& key) {
        auto [first, last] = index.equal_range(hash);
        for (auto it = first; it != last; ++it) {
            const Entry& e = *it->second;
            // Equal text also matches, so separately opened handles on the same description share
            // answers.
            if (e.key == key && (e.printer == printer || e.printer->text == printer->text)) return it->second;
        }
        return entries.end();
    }

    void Erase(std::list<Entry>::iterator victim) {
        auto [first, last] = index.equal_range(victim->hash);
        for (auto it = first; it != last; ++it)
            if (it->second == victim) {
                index.erase(it);
                break;
            }
        // Must come before the list erase, which destroys the entry `victim` points at.
        bytes -= victim->Size();
        entries.erase(victim);
    }
};

Cache& TheCache() {
    static Cache* cache = new Cache();  // never destroyed: filter threads may outlive statics
    return *cache;
}

size_t HashOf(const PrinterIdentity& printer, const std::string& key) {
    const size_t a = printer.hash;
    const size_t b = std::hash<std::string_view>()(key);
    return a ^ (b + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
}

}  // namespace

// `text` is declared before `hash` and so is initialized first; swapping the members would hash an
// unset string.
PrinterIdentity::PrinterIdentity(std::string description)
    : text(std::move(description)), hash(std::hash<std::string_view>()(text)) {}

void AppendKeyField(std::string* key, const std::string& text) {
    // "ab" then "c" gives "2:ab1:c", while "a" then "bc" gives "1:a2:bc".
    key->append(std::to_string(text.size()));
    key->push_back(':');
    key->append(text);
}

bool CacheFind(const std::shared_ptr<const PrinterIdentity>& printer, const std::string& key, CachedAnswer* answer) {
    if (!printer) return false;
    const size_t hash = HashOf(*printer, key);
    Cache& c = TheCache();
    std::lock_guard<std::mutex> lock(c.mutex);
    auto found = c.Lookup(hash, printer, key);
    if (found == c.entries.end()) {
        ++c.misses;
        return false;
    }
    ++c.hits;
    // Relinks the node without copying it, so `found` and its index entry stay valid.
    c.entries.splice(c.entries.begin(), c.entries, found);
    *answer = found->answer;
    return true;
}

void CacheStore(const std::shared_ptr<const PrinterIdentity>& printer, const std::string& key, const CachedAnswer& answer) {
    // The key holds the input bytes, so a large ticket can rule out caching even when its answer
    // is small.
    if (!printer || !answer.bytes || key.size() + answer.bytes->size() > kCacheMaxEntryBytes) return;
    const size_t hash = HashOf(*printer, key);
    Entry entry{hash, printer, key, answer};
    Cache& c = TheCache();
    std::lock_guard<std::mutex> lock(c.mutex);
    auto found = c.Lookup(hash, printer, key);
    if (found != c.entries.end()) c.Erase(found);
    // Leaves at most 63 entries before the insertion. An entry is at most 1 MiB against 8 MiB in
    // total, so emptying the list always makes room.
    while (!c.entries.empty() &&
           (c.entries.size() >= kCacheMaxEntries || c.bytes + entry.Size() > kCacheMaxBytes))
        c.Erase(std::prev(c.entries.end()));
    // Size() has to be read before the move empties `entry`.
    c.bytes += entry.Size();
    c.entries.push_front(std::move(entry));
    c.index.emplace(hash, c.entries.begin());
}

CacheStatistics GetCacheStatistics() {
    Cache& c = TheCache();
    std::lock_guard<std::mutex> lock(c.mutex);
    return {c.entries.size(), c.bytes, c.hits, c.misses};
}

void ClearCache() {
    Cache& c = TheCache();
    std::lock_guard<std::mutex> lock(c.mutex);
    // Callers still holding an answer keep its bytes alive through their own shared_ptr.
    c.entries.clear();
    c.index.clear();
    c.bytes = 0;
    c.hits = 0;
    c.misses = 0;
}

}  // namespace pt
