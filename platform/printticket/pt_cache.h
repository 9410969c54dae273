// Bounded cache of the provider's answers (merges and capabilities), keyed by the exact bytes
// of their inputs and the printer description they were computed for. Thread-safe: filters
// run on their own threads with their own provider handles and share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/com/com.h"

namespace pt {

// The answer's bytes are shared with the cache, never copied out.
struct CachedAnswer {
    HRESULT hr = S_OK;
    std::shared_ptr<const std::string> bytes;
};

// A printer description as the cache knows it: its text and that text's hash, made once.
struct PrinterIdentity {
    explicit PrinterIdentity(std::string description);
    std::string text;
    size_t hash;
};

struct CacheStatistics {
    size_t entries = 0;
    size_t bytes = 0;
    uint64_t hits = 0;
    uint64_t misses = 0;
};

// Limits of the cache; an answer whose key and bytes exceed kCacheMaxEntryBytes is not kept.
inline constexpr size_t kCacheMaxEntries = 64;
inline constexpr size_t kCacheMaxBytes = 8u << 20;
inline constexpr size_t kCacheMaxEntryBytes = 1u << 20;

// `printer` identifies the printer description (equal text, equal printer); `key` holds the
// call's kind and inputs. Find copies a kept answer out; Store keeps one, dropping the least
// recently used entries to stay within the limits.
bool CacheFind(const std::shared_ptr<const PrinterIdentity>& printer, const std::string& key, CachedAnswer* answer);
void CacheStore(const std::shared_ptr<const PrinterIdentity>& printer, const std::string& key, const CachedAnswer& answer);

CacheStatistics GetCacheStatistics();
void ClearCache();

// Appends `text` to `key` with its length in front, so that fields cannot run together.
void AppendKeyField(std::string* key, const std::string& text);

}  // namespace pt
