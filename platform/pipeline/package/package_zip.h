// ZIP archives for the package reader and writer, on zlib. Both keep per entry only what the
// central directory needs (offsets, sizes, CRC; the writer also the name), in an unlinked
// temporary file: the reader finds a part's bytes from its central directory record; the
// writer deflates each entry into its archive file as it arrives and writes the central
// directory at the end.
#pragma once

#include "platform/pipeline/package/package_archive.h"
#include "platform/pipeline/package/package_containers.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace xpspackage {

// Bytes appended to an unlinked temporary file ($TMPDIR, else /tmp) through a 64 KiB buffer and
// read back at their offsets: what an archive keeps per entry, held out of memory. When no
// temporary file can be made the bytes stay in memory.
class SpillFile {
public:
    SpillFile() = default;
    ~SpillFile();
    SpillFile(const SpillFile&) = delete;
    SpillFile& operator=(const SpillFile&) = delete;
    // False with `why` when writing the file fails.
    bool Append(const void* data, size_t n, std::string* why);
    // What the files hold is charged to `charge` (false: refused) and released to `release`,
    // where a build has a meter of its temporary files (the package library's: the job's).
    static void SetMeter(bool (*charge)(uint64_t), void (*release)(uint64_t));
    // False when the bytes cannot be read back (or were never appended). Small reads of the
    // file go through a few cached blocks (not for use from two threads at once).
    bool Read(uint64_t offset, void* buf, size_t n) const;
    uint64_t Size() const { return size_; }

private:
    static constexpr size_t kCacheBlock = 4 * 1024;
    static constexpr size_t kCacheSlots = 4;
    struct CacheSlot {
        std::unique_ptr<char[]> bytes;
        uint64_t block = UINT64_MAX;  // its number in the file
        size_t valid = 0;             // bytes read into it
        uint64_t used = 0;            // when it was last used
    };
    bool Flush(std::string* why);
    bool ReadCached(uint64_t offset, char* p, size_t n) const;
    int fd_ = -1;
    bool opened_ = false;
    std::vector<char> buffer_;  // the bytes from flushed_ on
    uint64_t flushed_ = 0, size_ = 0;
    mutable CacheSlot cache_[kCacheSlots];
    mutable uint64_t clock_ = 0;
};

// Byte strings appended to spill files and read back by their number: in memory only the
// files' buffers, whatever the count.
class SpilledStrings {
public:
    // Appends `s` as string number Count(); false with `why` when the spill file fails.
    bool Add(std::string_view s, std::string* why);
    // String `i` into `out`; false when it cannot be read back.
    bool Get(uint64_t i, std::string* out) const;
    uint64_t Count() const { return count_; }

private:
    struct Span {
        uint64_t offset;
        uint64_t length;
    };
    SpillFile bytes_;
    SpillFile spans_;  // one Span a string
    uint64_t count_ = 0;
};

// ---- reading ---------------------------------------------------------------------------------
// The archive the package reader reads: a ZIP file by its central directory.
class ZipReader : public ArchiveReader {
public:
    struct Record {
        uint64_t dataOffset = 0;  // first byte of its data, past the local header
        uint64_t compressed = 0;
        uint64_t size = 0;
        uint32_t crc = 0;
        uint16_t method = 0;
        uint16_t flags = 0;
    };
    ZipReader() = default;
    ~ZipReader() override;
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    // Opens the archive and reads its central directory (by its size: the entry count of the
    // end record may have wrapped); `onEntry(index, name, record)` sees every entry (the name
    // only during the call). Each entry's local header must agree with its central record
    // (name, method, encryption and descriptor flags, CRC and sizes; with a data descriptor the
    // local CRC and sizes may be zero and the descriptor must agree), and no two entries may
    // share bytes. False with the kind of failure and a reason naming the entry.
    template <class OnEntry>
    bool Open(const char* path, OnEntry onEntry, OpenError* error, std::string* why) {
        return OpenImpl(path, -1, error, why, [](void* ctx, uint32_t i, std::string_view n, const Record& r) {
            (*static_cast<OnEntry*>(ctx))(i, n, r);
        }, &onEntry);
    }
    // The same over an open file (the reader reads a duplicate of `fd`; the caller keeps it).
    template <class OnEntry>
    bool OpenDescriptor(int fd, OnEntry onEntry, OpenError* error, std::string* why) {
        return OpenImpl(nullptr, fd, error, why, [](void* ctx, uint32_t i, std::string_view n, const Record& r) {
            (*static_cast<OnEntry*>(ctx))(i, n, r);
        }, &onEntry);
    }
    size_t Count() const { return static_cast<size_t>(count_); }
    // The record of entry `i` (an empty one when it cannot be read back; File then fails).
    Record At(uint32_t i) const {
        Record r;
        return ReadRecord(i, &r) ? r : Record{};
    }
    uint64_t FileSize() const override { return fileSize_; }
    // Bytes inflated so far by all Files of this archive.
    uint64_t Inflated() const override { return inflated_; }

    // The archive interface over Open, At and File.
    bool OpenArchive(const char* path, const OnEntry& onEntry, OpenError* error, std::string* why) override;
    EntryInfo Info(uint32_t index) const override;
    std::unique_ptr<EntryStream> OpenEntry(uint32_t index) const override;

    // Inflates one entry in blocks, checking its size and CRC at the end; the deflate stream
    // must end exactly at the entry's compressed size.
    class File : public EntryStream {
    public:
        File(const ZipReader& zip, uint32_t index);
        ~File() override;
        File(const File&) = delete;
        File& operator=(const File&) = delete;
        // Bytes into `buf` (0 at the end); -1 with Error() when the entry cannot be read or is
        // damaged.
        int64_t Read(char* buf, size_t cap) override;
        const std::string& Error() const override { return error_; }

    private:
        bool Start();
        bool Fill();
        int64_t Fail(std::string why);
        const ZipReader& zip_;
        Record rec_;
        struct Inflater;
        std::unique_ptr<Inflater> z_;
        std::unique_ptr<char[]> in_;
        size_t inSize_ = 0, inPos_ = 0;
        uint64_t dataOffset_ = 0, compressedRead_ = 0, produced_ = 0;
        uint32_t crc_ = 0;
        bool started_ = false, ended_ = false, failed_ = false;
        std::string error_;
    };

private:
    using EntryFn = void (*)(void*, uint32_t, std::string_view, const Record&);
    struct Directory {
        uint64_t count = 0;     // entries the end record gives
        bool count16 = true;    // that count is the 16-bit one (it wraps)
        uint64_t size = 0, offset = 0;
    };
    struct Span {
        uint64_t start, end;  // local header to the end of the data (descriptor included)
        uint32_t index;
    };
    // Far more than any package has; the records are bounded by the directory's size anyway.
    static constexpr uint64_t kMaxEntries = 1ull << 24;
    bool OpenImpl(const char* path, int fd, OpenError* error, std::string* why, EntryFn fn, void* ctx);
    bool FindDirectory(Directory* d, OpenError* error, std::string* why);
    // The failure of a file without an end record: truncated when it opens as an archive does.
    bool NoEndRecord(OpenError* error, std::string* why) const;
    bool ReadDirectory(const Directory& d, std::string* why, EntryFn fn, void* ctx);
    bool CheckLocal(Record* r, std::string_view name, Span* span, std::vector<unsigned char>* scratch,
                    std::string* why) const;
    bool CheckOverlaps(std::vector<Span>* spans, std::string* why) const;
    bool CheckDescriptor(const Record& r, bool zip64, uint64_t* length, std::string* why) const;
    // Small reads come from a window of the file read ahead (headers and small entries lie
    // one after the other); larger ones go to the file.
    bool ReadAt(uint64_t offset, void* buf, size_t n) const;
    static constexpr size_t kWindow = 64 * 1024;
    mutable std::unique_ptr<char[]> window_;
    mutable uint64_t windowStart_ = 0;
    mutable size_t windowSize_ = 0;
    bool ReadRecord(uint32_t i, Record* r) const {
        return records_.Read(static_cast<uint64_t>(i) * sizeof(Record), r, sizeof(Record));
    }
    int fd_ = -1;
    uint64_t fileSize_ = 0;
    uint64_t directoryOffset_ = 0;
    mutable uint64_t inflated_ = 0;
    SpillFile records_;  // one Record after the other
    uint64_t count_ = 0;
};

// ---- writing ---------------------------------------------------------------------------------
// The printer's universal exit sequence: a package that holds it would leave the page
// description language in the middle of the job.
inline constexpr std::string_view kUniversalExit{"\x1b%-12345X", 9};

// Finds kUniversalExit in a stream fed in pieces, also across the pieces.
class ExitScanner {
public:
    void Feed(const void* data, size_t n);
    bool Found() const { return found_; }
    uint64_t FoundAt() const { return foundAt_; }  // stream offset of the first one
    uint64_t Fed() const { return fed_; }
    // The first bytes fed (up to one sequence less one).
    std::string_view Head() const { return {head_, headLen_}; }

private:
    char tail_[kUniversalExit.size() - 1] = {};
    size_t tailLen_ = 0;
    char head_[kUniversalExit.size() - 1] = {};
    size_t headLen_ = 0;
    uint64_t fed_ = 0;
    bool found_ = false;
    uint64_t foundAt_ = 0;
};

// Writes entries one after the other into a file (of which it owns the descriptor); the
// central directory is written by WriteDirectory to any sink.
class ZipWriter {
public:
    struct Sink {
        virtual void Write(const void* data, size_t n) = 0;  // throws on failure
        virtual ~Sink() = default;
    };
    explicit ZipWriter(int fd, uint32_t dosTime, uint32_t dosDate);
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // Starts an entry: `level` -1 stores it, 0 deflates at zlib's default level, 1-9 at that
    // level; `sizeHint` is its expected size (UINT64_MAX when unknown: ZIP64 sizes are
    // reserved). False with `why` on failure (and for every call after one). Deflated input is
    // flushed in the middle of each universal exit sequence it holds, so that no stored block
    // copies one whole. `attempt` 1 and 2 deflate (also an entry asked to be stored) with other
    // strategies, for an entry whose first attempt still held the sequence.
    bool Begin(std::string_view name, int level, uint64_t sizeHint, std::string* why, int attempt = 0);
    bool Write(const void* data, size_t n, std::string* why);
    // False with `why` also when the entry as written (local header included) holds the universal
    // exit sequence; HoldsExit() then tells so, and DiscardEntry takes the entry back.
    bool End(std::string* why);
    bool HoldsExit() const { return holdsExit_; }
    void DiscardEntry();
    static constexpr int kAttempts = 3;
    // Writes out what is buffered (before the file is read back).
    bool Flush(std::string* why) { return failed_ ? false : FlushBuffer(why); }
    // Size of the entries written so far.
    uint64_t Size() const { return offset_; }
    size_t EntryCount() const { return static_cast<size_t>(entryCount_); }

    // Writes one whole entry into `out` (memory, not this writer's file) with `base` the
    // offset it will have in the archive; it is recorded for the central directory, which
    // lists it before the entries of the file.
    bool AddLeading(std::string_view name, std::string_view content, int level, std::string* out, std::string* why);
    // Moves the entries of the file `shift` bytes on (the leading entries come first) and
    // writes the central directory and its end records to `sink`.
    // False with `why` when the entries' records cannot be read back.
    bool WriteDirectory(uint64_t shift, Sink& sink, std::string* why);
    int Descriptor() const { return fd_; }

private:
    struct Entry {
        NameArena::Ref name;  // of a leading entry; of the others only its length
        uint64_t offset = 0;
        uint64_t compressed = 0;
        uint64_t size = 0;
        uint32_t crc = 0;
        uint16_t method = 0;
        bool zip64 = false;
        bool leading = false;
    };
    bool Emit(const void* data, size_t n, std::string* why);
    bool FlushBuffer(std::string* why);
    bool Deflate(const void* data, size_t n, int flush, std::string* why);
    bool DeflateSplittingExits(const char* p, size_t n, std::string* why);
    std::string LocalHeader(const Entry& e, std::string_view name) const;
    int fd_;
    uint32_t dosTime_, dosDate_;
    uint64_t offset_ = 0;  // bytes in the file, the buffer included
    uint64_t spooled_ = 0;  // bytes of the file charged to the spool budget
    std::vector<char> buffer_;
    struct Deflater;
    std::unique_ptr<Deflater> z_;
    bool open_ = false;
    bool failed_ = false;
    bool holdsExit_ = false;
    size_t exitMatched_ = 0;  // bytes of the sequence that end the entry's input so far
    ExitScanner entryScan_;  // the entry's data as written
    Entry current_;
    std::string currentName_;
    NameArena names_;
    SpillFile entries_;  // each entry of the file: its Entry, then its name
    uint64_t entryCount_ = 0;
    std::vector<Entry> leading_;
};

// MS-DOS time and date of a time_t (local time), as ZIP headers keep them.
void DosTimeOf(int64_t t, uint32_t* dosTime, uint32_t* dosDate);

}  // namespace xpspackage
