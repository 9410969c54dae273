// The archive the package reader reads parts from: its entries listed once when it is opened,
// then each one read as a stream of its uncompressed bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace xpspackage {

class ArchiveReader {
public:
    enum class OpenError { None, NotFound, Access, NotZip, Truncated, Corrupt, Memory };
    // What the listing tells of an entry: its stored size, and what its bytes must come to.
    struct EntryInfo {
        uint64_t compressed = 0;
        uint64_t size = 0;
        uint32_t crc = 0;
    };
    // Sees every entry by its index while the archive opens (the name only during the call).
    using OnEntry = std::function<void(uint32_t index, std::string_view name, const EntryInfo& info)>;

    // An entry's bytes in blocks; the size and CRC are checked at the end.
    class EntryStream {
    public:
        virtual ~EntryStream() = default;
        // Bytes into `buf` (0 at the end); -1 with Error() when the entry cannot be read or is
        // damaged.
        virtual int64_t Read(char* buf, size_t cap) = 0;
        virtual const std::string& Error() const = 0;
    };

    virtual ~ArchiveReader() = default;
    // Opens the archive at `path` and lists its entries to `onEntry`. False with the kind of
    // failure and a reason naming the entry.
    virtual bool OpenArchive(const char* path, const OnEntry& onEntry, OpenError* error, std::string* why) = 0;
    // The listing of entry `index` (an empty one when it cannot be had; its stream then fails).
    virtual EntryInfo Info(uint32_t index) const = 0;
    virtual std::unique_ptr<EntryStream> OpenEntry(uint32_t index) const = 0;
    // Size of the archive file.
    virtual uint64_t FileSize() const = 0;
    // Bytes inflated so far by all streams of this archive.
    virtual uint64_t Inflated() const = 0;
};

}  // namespace xpspackage
