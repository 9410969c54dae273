// Shared pieces of the pipeline runtime's implementation.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/pipeline/runtime.h"

namespace pipeline {

// Immutable content of a part: in memory (counted against the memory budget), in an unlinked
// temporary file of its own, or as a range of the one shared spill file. Finished content that
// stays in memory may move to the spill file later, the oldest first (see Resident).
class Content {
public:
    Content() = default;
    explicit Content(std::vector<uint8_t> bytes);
    Content(int fd, uint64_t size) : size_(size), fd_(fd) {}
    // A range of the shared spill file.
    Content(uint64_t offset, uint64_t size) : offset_(offset), size_(size), inStore_(true) {}
    ~Content();
    Content(const Content&) = delete;
    Content& operator=(const Content&) = delete;

    uint64_t Size() const { return size_; }
    // Reads up to `n` bytes at `offset`; *got is 0 at the end.
    HRESULT ReadAt(uint64_t offset, void* buffer, size_t n, size_t* got) const;
    // Whether the content is exactly these `n` bytes; false also when it cannot be read.
    bool Equals(const uint8_t* bytes, size_t n) const;

    static const std::shared_ptr<const Content>& Empty();

    // A hold that is not a pointer (a cold part's record): the content keeps itself alive from
    // the first Pin until as many Unpins; Unpin answers the content.
    static void Pin(const std::shared_ptr<const Content>& c);
    static std::shared_ptr<const Content> Unpin(const Content* c);

private:
    friend class ResidentContents;
    bool InFileLocked() const { return fd_ >= 0 || inStore_; }
    // Where the content lives, guarded by the content's lock once it is resident.
    mutable std::unique_ptr<uint8_t[]> bytes_;
    mutable uint64_t offset_ = 0;
    uint64_t size_ = 0;
    int fd_ = -1;
    mutable bool inStore_ = false;
    // In the list of finished content in memory (guarded by that list's lock).
    mutable bool resident_ = false;
    bool everResident_ = false;
    mutable const Content* older_ = nullptr;
    mutable const Content* newer_ = nullptr;
    // Pins, and the content itself while there are any (guarded by the content's lock).
    mutable uint32_t pins_ = 0;
    mutable std::shared_ptr<const Content> self_;
};
using ContentPtr = std::shared_ptr<const Content>;

// Collects bytes in memory and moves them to a temporary file past the spill threshold, or
// when the content in memory passes the memory budget (then, up to the spill threshold, into
// the shared spill store once finished). A finished content equal to one of the last few
// finished is that one, shared.
class ContentBuilder {
public:
    ContentBuilder() = default;
    ~ContentBuilder();
    ContentBuilder(const ContentBuilder&) = delete;
    ContentBuilder& operator=(const ContentBuilder&) = delete;
    HRESULT Append(const void* bytes, size_t n);
    // The content so far; the builder is empty afterwards.
    HRESULT Finish(ContentPtr* out);
    uint64_t Size() const { return size_; }

private:
    HRESULT Spill();
    HRESULT FinishPlaced(ContentPtr* out);
    HRESULT FinishInStore(ContentPtr* out);
    std::vector<uint8_t> bytes_;
    int fd_ = -1;
    uint64_t size_ = 0;
};

// The hash by which a finished content is compared with the recent ones (tests: one that
// collides); null restores the usual one.
using ContentHash = uint64_t (*)(const uint8_t* bytes, size_t n);
void SetContentHash(ContentHash hash);

// A seekable read stream over fixed content.
HRESULT NewContentReadStream(ContentPtr content, IPrintReadStream** stream);

// Records of `n` bytes in the shared spill file: written once, read back, released.
HRESULT SpillRecord(const void* bytes, size_t n, uint64_t* offset);
HRESULT ReadSpilledRecord(uint64_t offset, void* bytes, size_t n);
void ReleaseSpilledRecord(uint64_t offset, size_t n);

// Part objects beyond this many in memory keep their state in the spill file (the least
// recently touched first) until they are touched again; 0 restores the default.
constexpr size_t kDefaultHotPartLimit = 1024;
void SetHotPartLimit(size_t parts);
size_t HotPartCount();
size_t ColdPartCount();
// Resource entries the pages copied or compared so far, all pages together.
uint64_t ResourceEntriesVisited();

// Creates an unlinked temporary file (mode 0600); -1 on failure (errno set).
int CreateUnlinkedTempFile();

std::u16string ToLowerAscii(std::u16string s);
std::u16string FromBstr(BSTR s);
HRESULT ToBstr(const std::u16string& s, BSTR* out);

}  // namespace pipeline
