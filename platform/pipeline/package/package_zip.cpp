// ZIP reading and writing on zlib: central directory records only, entries inflated and
// deflated in blocks.
#include "platform/pipeline/package/package_zip.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/pipeline/runtime.h"

namespace xpspackage {

namespace {

// Serves as the least size of a NameArena block, the fill level at which SpillFile flushes, the
// input step of an entry stream and the size of the writer's output buffer.
constexpr size_t kBlock = 64 * 1024;
// Signatures are compared through Get32 and written through Put32, so the low byte comes first in
// the file: 0x04034b50 is stored as the bytes 50 4B 03 04.
constexpr uint32_t kSigLocal = 0x04034b50;
constexpr uint32_t kSigCentral = 0x02014b50;
constexpr uint32_t kSigEnd = 0x06054b50;
constexpr uint32_t kSigEnd64 = 0x06064b50;
constexpr uint32_t kSigLocator64 = 0x07064b50;
// All ones in a 32-bit or 16-bit field means that the real value stands in a ZIP64 record or
// field. A real value that equals the marker has to move there too, which is why the writing code
// compares with >= and not with >.
constexpr uint32_t kMax32 = 0xFFFFFFFFu;
constexpr uint16_t kMax16 = 0xFFFF;

// Field offsets of the ZIP records (little-endian), and their fixed lengths.
namespace eocd {  // end of central directory record
constexpr size_t kDisk = 4, kDirectoryDisk = 6, kCountHere = 8, kCount = 10, kDirectorySize = 12,
                 kDirectoryOffset = 16, kCommentLength = 20, kFixed = 22;
}
namespace eocd64 {  // ZIP64 end of central directory record
constexpr size_t kDisk = 16, kDirectoryDisk = 20, kCountHere = 24, kCount = 32, kDirectorySize = 40,
                 kDirectoryOffset = 48, kFixed = 56;
}
namespace locator64 {  // ZIP64 end of central directory locator
constexpr size_t kEnd64Offset = 8, kFixed = 20;
}
namespace cdh {  // central directory file header
constexpr size_t kFlags = 8, kMethod = 10, kCrc = 16, kCompressed = 20, kSize = 24, kNameLength = 28,
                 kExtraLength = 30, kCommentLength = 32, kDiskStart = 34, kLocalOffset = 42, kFixed = 46;
}
namespace lfh {  // local file header
constexpr size_t kFlags = 6, kMethod = 8, kCrc = 14, kCompressed = 18, kSize = 22, kNameLength = 26,
                 kExtraLength = 28, kFixed = 30;
}
namespace extra {  // one extra field of a header: id, length, then its data
constexpr size_t kId = 0, kLength = 2, kFixed = 4;
}
namespace zip64extra {  // data of the ZIP64 extra field of a local header
// The order here is size, then compressed size, the reverse of the fixed header, where the
// compressed size (18) precedes the size (22).
constexpr size_t kSize = 0, kCompressed = 8;
}
namespace datadesc {  // data descriptor after its optional signature; the sizes are 4 or 8 bytes
// Offsets count from the end of the signature, or from the start of the descriptor when it has
// none. The uncompressed size has no constant because its place depends on the width: 4 + 4 = 8,
// or 4 + 8 = 12 with ZIP64.
constexpr size_t kSignatureLength = 4, kCrc = 0, kCompressed = 4;
}
constexpr uint32_t kSigDescriptor = 0x08074b50;
constexpr uint16_t kExtraZip64 = 0x0001;
constexpr uint16_t kFlagEncrypted = 0x0001, kFlagDescriptor = 0x0008, kFlagStrongEncryption = 0x0040;

uint16_t Get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened to unsigned before the shift; a plain int shifted by 24 would run into the
// sign bit for bytes from 0x80 up.
uint32_t Get32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t Get64(const unsigned char* p) { return Get32(p) | (static_cast<uint64_t>(Get32(p + 4)) << 32); }

// Writes just the low 16 bits of `v` and drops the rest, so callers must have checked the range or
// chosen the all ones marker first.
void Put16(std::string& s, uint32_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void Put32(std::string& s, uint32_t v) {
    Put16(s, v & 0xFFFF);
    Put16(s, v >> 16);
}
void Put64(std::string& s, uint64_t v) {
    Put32(s, static_cast<uint32_t>(v));
    Put32(s, static_cast<uint32_t>(v >> 32));
}
// Set32 and Set64 overwrite bytes in place, where the Put functions append; End uses them to build
// the patches for a header that is already written.
void Set32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
}
void Set64(unsigned char* p, uint64_t v) {
    Set32(p, static_cast<uint32_t>(v));
    Set32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Decides whether a header gets flag 0x0800, which declares the name to be UTF-8. The cast matters
// because a plain char may be signed, and then no char would compare as 0x80 or more.
bool NonAscii(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// n bytes at offset of the file, read through short reads and interruptions; false at its end
// or on an error.
bool ReadFully(int fd, uint64_t offset, char* p, size_t n) {
    while (n > 0) {
        // pread leaves the descriptor's file position alone, so readers at different offsets do
        // not disturb each other.
        ssize_t got = pread(fd, p, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
        offset += static_cast<uint64_t>(got);
    }
    return true;
}

}  // namespace

// ---- small containers --------------------------------------------------------------------------
NameArena::Ref NameArena::Add(std::string_view s) {
    // An empty name gets a reference of length 0 and takes no arena space, so it does not create a
    // first block.
    Ref r;
    r.length = static_cast<uint32_t>(s.size());
    if (s.empty()) return r;
    // A name is kept in one piece: if the last block has 10 bytes free and the name needs 12, a
    // new block is started and the 10 bytes stay unused. Blocks are not resized, so stored names
    // stay at their address while `blocks_` grows.
    if (blocks_.empty() || blocks_.back().capacity - blocks_.back().size < s.size()) {
        Block b;
        // A name longer than kBlock gets a block of exactly its own size.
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
    // Keeps at least half of the slots empty, so that every probe ends at an empty one. With 64
    // slots the 32nd id still fits (32 * 2 = 64) and the 33rd doubles the table to 128. Starting
    // at 64 and doubling keeps the size a power of two, which the mask `slots_.size() - 1` needs.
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
    // Linear probing to the first free slot. Equal hashes are not merged: each insert takes a slot
    // of its own, so a lookup has to go on past a matching tag until it meets an empty slot. An id
    // equal to kEmpty must not be inserted, as its slot would look free.
    size_t i = Start(Tag(hash));
    while (slots_[i].id != kEmpty) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = Slot{id, Tag(hash)};
    ++count_;
}

// Xors in each byte and then multiplies, so the order of the bytes counts and the last byte is
// multiplied too. The result depends on the bytes alone; an empty string gives the mixed start
// value.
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

// Closing the descriptor also frees the disk space, as an O_TMPFILE file has no name. Without a
// file nothing was charged, so there is nothing to release.
SpillFile::~SpillFile() {
    if (fd_ < 0) return;
    close(fd_);
    pipeline::ReleaseSpool(flushed_);
}

// The data goes into the buffer first and counts in `size_` at once, so Read can return it before
// any flush. The file is created when the buffer first reaches kBlock; smaller contents stay in
// memory.
bool SpillFile::Append(const void* data, size_t n, std::string* why) {
    const char* p = static_cast<const char*>(data);
    buffer_.insert(buffer_.end(), p, p + n);
    size_ += n;
    return buffer_.size() < kBlock || Flush(why);
}

bool SpillFile::Flush(std::string* why) {
    // Opening is tried once. If it fails, `fd_` stays negative, `flushed_` stays 0, and later
    // flushes leave the data in the buffer, which then grows as long as data is appended.
    if (!opened_) {
        opened_ = true;
        const char* dir = std::getenv("TMPDIR");
        if (!dir || !*dir) dir = "/tmp";
        fd_ = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    }
    if (fd_ < 0) return true;  // kept in memory
    const char* p = buffer_.data();
    size_t n = buffer_.size();
    // What the file holds (flushed_) is charged to the spool budget.
    if (!pipeline::ChargeSpool(n)) {
        *why = "the job's temporary files passed their budget";
        return false;
    }
    while (n > 0) {
        // `flushed_` is both the length of the file and the next place to write, so it advances
        // with every short write and an interrupted call is simply repeated.
        ssize_t w = pwrite(fd_, p, n, static_cast<off_t>(flushed_));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            *why = std::string("writing the temporary file of the archive records failed: ") +
                   (w < 0 ? std::strerror(errno) : "no space");
            pipeline::ReleaseSpool(n);
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
        flushed_ += static_cast<uint64_t>(w);
    }
    buffer_.clear();
    return true;
}

// Bytes of the flushed part through the cached blocks, the least recently used one refilled.
bool SpillFile::ReadCached(uint64_t offset, char* p, size_t n) const {
    while (n > 0) {
        // Each round serves the part of the request that lies in one cache block; a request that
        // crosses a block border takes a second round.
        uint64_t block = offset / kCacheBlock;
        size_t at = static_cast<size_t>(offset % kCacheBlock);
        size_t k = std::min(n, kCacheBlock - at);
        CacheSlot* slot = nullptr;
        // A cached block may have been read while the file ended inside it. `valid` tells how many
        // of its bytes are real, so a request beyond them counts as a miss and reads the block
        // again from the file, which has grown since.
        for (CacheSlot& s : cache_)
            if (s.block == block && s.valid >= at + k) slot = &s;
        if (!slot) {
            slot = &cache_[0];
            for (CacheSlot& s : cache_)
                if (s.used < slot->used) slot = &s;
            if (!slot->bytes) slot->bytes.reset(new char[kCacheBlock]);
            uint64_t start = block * kCacheBlock;
            // The last block of the file may be partly written, so the read stops at `flushed_`.
            // Read has already limited the request to the flushed part, so `start` lies below it.
            size_t valid = static_cast<size_t>(std::min<uint64_t>(kCacheBlock, flushed_ - start));
            // The slot gives up its old block number before its bytes are overwritten; if the read
            // fails, it cannot be matched with half-replaced contents.
            slot->block = UINT64_MAX;
            if (!ReadFully(fd_, start, slot->bytes.get(), valid)) return false;
            slot->block = block;
            slot->valid = valid;
        }
        slot->used = ++clock_;
        std::memcpy(p, slot->bytes.get() + at, k);
        p += k;
        n -= k;
        offset += k;
    }
    return true;
}

// The range may span both parts of the data. With 65536 bytes flushed and 100 in the buffer,
// reading 20 bytes at offset 65530 takes 6 from the file and 14 from the start of the buffer.
// Writing the bounds check as a subtraction keeps `offset + n` from overflowing.
bool SpillFile::Read(uint64_t offset, void* buf, size_t n) const {
    if (offset > size_ || n > size_ - offset) return false;
    char* p = static_cast<char*>(buf);
    if (offset < flushed_) {
        size_t k = static_cast<size_t>(std::min<uint64_t>(n, flushed_ - offset));
        // Requests of at least one cache block go straight to the file, so a large read does not
        // push out the blocks kept for small ones.
        if (!(k >= kCacheBlock ? ReadFully(fd_, offset, p, k) : ReadCached(offset, p, k))) return false;
        p += k;
        n -= k;
        offset += k;
    }
    if (n > 0) std::memcpy(p, buffer_.data() + (offset - flushed_), n);
    return true;
}

// Strings lie end to end in `bytes_`, and a span of fixed size per string goes to `spans_`, so Get
// finds string i at `i * sizeof(Span)`. The span takes the offset before the bytes are appended,
// and `count_` grows last, so a failed append does not make a new index readable.
bool SpilledStrings::Add(std::string_view s, std::string* why) {
    Span span{bytes_.Size(), s.size()};
    if (!bytes_.Append(s.data(), s.size(), why) || !spans_.Append(&span, sizeof(span), why)) return false;
    ++count_;
    return true;
}

// Two reads per string: first its span, then its bytes. `out` is resized before the second one, so
// its content has no meaning when the result is false.
bool SpilledStrings::Get(uint64_t i, std::string* out) const {
    Span span;
    if (i >= count_ || !spans_.Read(i * sizeof(Span), &span, sizeof(span))) return false;
    out->resize(static_cast<size_t>(span.length));
    return bytes_.Read(span.offset, out->data(), out->size());
}

// Packs local time into the two DOS words; seconds are halved to fit five bits. 2024-05-17
// 13:45:30 gives the time 13 << 11 | 45 << 5 | 15 = 28079 and the date 44 << 9 | 5 << 5 | 17 =
// 22705. Years count from 1980, so earlier times, and times that cannot be converted, become the
// first day of that year.
void DosTimeOf(int64_t t, uint32_t* dosTime, uint32_t* dosDate) {
    time_t tt = static_cast<time_t>(t);
    struct tm tm;
    if (!localtime_r(&tt, &tm) || tm.tm_year < 80) {
        *dosTime = 0;
        *dosDate = (1 << 5) | 1;  // 1980-01-01
        return;
    }
    *dosTime = static_cast<uint32_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    *dosDate = static_cast<uint32_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

// ---- reading -----------------------------------------------------------------------------------
namespace {

// Takes the ZIP64 values of a central or local record from its extra fields: each value whose
// 32-bit field is all ones, in the order size, compressed size, local header offset. False when
// the ZIP64 field is too short; `*found` tells whether there was one.
bool TakeZip64(const unsigned char* x, size_t length, uint64_t* size, uint64_t* compressed, uint64_t* offset,
               bool* found) {
    // Walks the extra fields up to the first ZIP64 one and ignores the others. Trailing bytes too
    // few for a field, or a field longer than the space left, end the walk without an error.
    const unsigned char* xEnd = x + length;
    *found = false;
    while (xEnd - x >= static_cast<ptrdiff_t>(extra::kFixed)) {
        uint16_t id = Get16(x + extra::kId), len = Get16(x + extra::kLength);
        const unsigned char* d = x + extra::kFixed;
        if (static_cast<size_t>(xEnd - d) < len) break;
        if (id == kExtraZip64) {
            *found = true;
            const unsigned char* pe = d + len;
            for (uint64_t* v : {size, compressed, offset}) {
                // A value that is not all ones takes no bytes from the field. With just the offset
                // marked, the field's first 8 bytes are the offset, not the size. Local records
                // pass null for the offset, as they have none.
                if (!v || *v != kMax32) continue;
                if (pe - d < 8) return false;
                *v = Get64(d);
                d += 8;
            }
            return true;
        }
        x = d + len;
    }
    return true;
}

std::string Hex32(uint64_t v) {
    char b[16];
    std::snprintf(b, sizeof(b), "%08llX", static_cast<unsigned long long>(v));
    return b;
}

// An entry name for an error text: quoted, control bytes as '?', at most 200 bytes.
std::string Quoted(std::string_view name) {
    // Replacing control bytes keeps a name from an archive from breaking the error text into lines
    // or sending escape sequences to a terminal.
    std::string q = "\"";
    for (char c : name.substr(0, 200)) q.push_back(static_cast<unsigned char>(c) < 0x20 ? '?' : c);
    return q + (name.size() > 200 ? "...\"" : "\"");
}

}  // namespace

ZipReader::~ZipReader() {
    if (fd_ >= 0) close(fd_);
}

// Small reads go through one window of the file, so the neighbouring records read during opening
// need few system calls. The window belongs to the reader and changes even in this const method;
// the entry streams of the reader share it.
bool ZipReader::ReadAt(uint64_t offset, void* buf, size_t n) const {
    if (n == 0) return true;  // nothing to read (the place may be null)
    char* p = static_cast<char*>(buf);
    // Large reads would replace the window for little gain, so they go directly to the caller's
    // buffer. A range past the end of the file also goes there and fails in ReadFully.
    if (n > kWindow / 4 || offset >= fileSize_ || n > fileSize_ - offset) return ReadFully(fd_, offset, p, n);
    if (offset < windowStart_ || offset + n > windowStart_ + windowSize_) {
        if (!window_) window_.reset(new char[kWindow]);
        size_t want = static_cast<size_t>(std::min<uint64_t>(kWindow, fileSize_ - offset));
        // Marks the window as empty before it is overwritten. As n is at least 1 here, an empty
        // window matches no request, so a failed read cannot leave old bounds over new bytes.
        windowSize_ = 0;
        // If the whole window cannot be read, the requested bytes alone are tried, so a read error
        // further on does not fail this request.
        if (!ReadFully(fd_, offset, window_.get(), want)) return ReadFully(fd_, offset, p, n);
        windowStart_ = offset;
        windowSize_ = want;
    }
    std::memcpy(p, window_.get() + (offset - windowStart_), n);
    return true;
}

bool ZipReader::OpenImpl(const char* path, OpenError* error, std::string* why, EntryFn fn, void* ctx) {
    auto fail = [&](OpenError e, std::string w) {
        *error = e;
        *why = std::move(w);
        return false;
    };
    // The descriptor stays open after success, since entry data is read later through ReadAt; the
    // destructor closes it, also after a failed open.
    fd_ = open(path, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        int e = errno;
        if (e == ENOENT || e == ENOTDIR) return fail(OpenError::NotFound, std::strerror(e));
        return fail(OpenError::Access, std::strerror(e));
    }
    struct stat st;
    if (fstat(fd_, &st) != 0) return fail(OpenError::Access, std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return fail(OpenError::Access, "not a regular file");
    fileSize_ = static_cast<uint64_t>(st.st_size);
    // Besides rejecting short files early, this guarantees that the backward search in
    // FindDirectory has room for at least one whole record.
    if (fileSize_ < eocd::kFixed) return fail(OpenError::NotZip, "too short for a ZIP archive");
    Directory d;
    if (!FindDirectory(&d, error, why)) return false;
    // Must be set before ReadDirectory: CheckLocal and CheckDescriptor use it as the end of the
    // area in which entries may lie.
    directoryOffset_ = d.offset;
    if (!ReadDirectory(d, why, fn, ctx)) {
        *error = OpenError::Corrupt;
        return false;
    }
    return true;
}

bool ZipReader::FindDirectory(Directory* d, OpenError* error, std::string* why) {
    auto fail = [&](OpenError e, std::string w) {
        *error = e;
        *why = std::move(w);
        return false;
    };
    // The end record: within the last 64 KiB + 22 bytes (its comment may be up to 65535 bytes).
    size_t tail = static_cast<size_t>(std::min<uint64_t>(fileSize_, kMax16 + eocd::kFixed));
    std::vector<unsigned char> buf(tail);
    uint64_t tailStart = fileSize_ - tail;
    if (!ReadAt(tailStart, buf.data(), tail)) return fail(OpenError::Access, "read error");
    // The record and its comment end the file; a record followed by other bytes is refused.
    size_t endPos = SIZE_MAX, looseEnd = SIZE_MAX;
    // Searches from the end, so the last fitting record wins. The signature bytes may also occur
    // inside a comment or in entry data; a match counts if the record plus its stated comment
    // length ends exactly at the end of the file.
    for (size_t i = tail - eocd::kFixed + 1; i-- > 0;) {
        if (Get32(&buf[i]) != kSigEnd) continue;
        size_t recordEnd = i + eocd::kFixed + Get16(&buf[i + eocd::kCommentLength]);
        if (recordEnd == tail) {
            endPos = i;
            break;
        }
        // Remembers the matching record nearest the end of the file that stops short of it, so
        // that the error can tell trailing bytes from a file that is no ZIP archive.
        if (recordEnd < tail && looseEnd == SIZE_MAX) looseEnd = recordEnd;
    }
    if (endPos == SIZE_MAX && looseEnd != SIZE_MAX)
        return fail(OpenError::Corrupt, std::to_string(tail - looseEnd) + " bytes follow the end of central directory record");
    if (endPos == SIZE_MAX) return fail(OpenError::NotZip, "no end of central directory record");
    const unsigned char* end = &buf[endPos];
    uint64_t endOffset = tailStart + endPos;
    uint32_t disk = Get16(end + eocd::kDisk), cdDisk = Get16(end + eocd::kDirectoryDisk);
    uint64_t countHere = Get16(end + eocd::kCountHere);
    d->count = Get16(end + eocd::kCount);
    d->size = Get32(end + eocd::kDirectorySize);
    d->offset = Get32(end + eocd::kDirectoryOffset);
    // One field at its marker value is enough; every value is then taken from the ZIP64 record,
    // including those that would have fitted.
    if (d->count == kMax16 || countHere == kMax16 || d->size == kMax32 || d->offset == kMax32) {
        // ZIP64: the locator right before the end record names the ZIP64 end record.
        if (endOffset < locator64::kFixed)
            return fail(OpenError::Corrupt, "the ZIP64 end of central directory locator is missing");
        unsigned char loc[locator64::kFixed];
        if (!ReadAt(endOffset - locator64::kFixed, loc, sizeof(loc))) return fail(OpenError::Access, "read error");
        if (Get32(loc) != kSigLocator64) return fail(OpenError::Corrupt, "the ZIP64 end of central directory locator is missing");
        uint64_t end64Offset = Get64(loc + locator64::kEnd64Offset);
        unsigned char e64[eocd64::kFixed];
        // The offset comes from the file, so the whole fixed record must fit before the end
        // record. The first comparison keeps the subtraction in the second from wrapping.
        if (end64Offset > endOffset || endOffset - end64Offset < sizeof(e64) || !ReadAt(end64Offset, e64, sizeof(e64)) ||
            Get32(e64) != kSigEnd64)
            return fail(OpenError::Corrupt, "the ZIP64 end of central directory record is damaged");
        disk = Get32(e64 + eocd64::kDisk);
        cdDisk = Get32(e64 + eocd64::kDirectoryDisk);
        countHere = Get64(e64 + eocd64::kCountHere);
        d->count = Get64(e64 + eocd64::kCount);
        // The ZIP64 count is a full 64-bit number, so ReadDirectory has to compare it exactly and
        // not modulo 65536.
        d->count16 = false;
        d->size = Get64(e64 + eocd64::kDirectorySize);
        d->offset = Get64(e64 + eocd64::kDirectoryOffset);
        // The directory must now end before the ZIP64 record, which itself lies before the
        // ordinary end record.
        endOffset = end64Offset;
    }
    if (disk != 0 || cdDisk != 0 || countHere != d->count) return fail(OpenError::Corrupt, "multi-disk archives are not supported");
    // The size is compared with the space left after the offset; adding two 64-bit values from the
    // file could overflow and pass.
    if (d->offset > endOffset || d->size > endOffset - d->offset)
        return fail(OpenError::Corrupt, "the central directory lies outside the archive");
    // Each record takes at least 46 bytes, so a directory of 460 bytes cannot hold more than 10
    // entries.
    if (d->count > d->size / cdh::kFixed) return fail(OpenError::Corrupt, "the central directory entry count is wrong");
    return true;
}

bool ZipReader::ReadDirectory(const Directory& d, std::string* why, EntryFn fn, void* ctx) {
    // Records in blocks, until the directory's size is used up; the block holds the largest.
    std::vector<unsigned char> block(kBlock + cdh::kFixed + 3 * kMax16);
    size_t have = 0, pos = 0;
    uint64_t next = d.offset, cdEnd = d.offset + d.size, consumed = 0;
    // Makes n unread bytes available at `pos`, first moving the rest of the block to its front and
    // then refilling it up to the end of the directory. False means a read error or a directory
    // that ends too early. The move invalidates pointers into the block, so they must be taken
    // again after each call.
    auto need = [&](size_t n) {
        if (have - pos >= n) return true;
        std::memmove(block.data(), block.data() + pos, have - pos);
        have -= pos;
        pos = 0;
        size_t want = static_cast<size_t>(std::min<uint64_t>(block.size() - have, cdEnd - next));
        if (want > 0) {
            if (!ReadAt(next, block.data() + have, want)) return false;
            have += want;
            next += want;
        }
        return have - pos >= n;
    };
    std::vector<Span> spans;
    std::vector<unsigned char> scratch;
    // The directory's size drives the loop, not its entry count, because without ZIP64 the count
    // holds just the low 16 bits.
    while (consumed < d.size) {
        uint64_t i = count_;
        std::string where = "central directory entry " + std::to_string(i);
        if (i >= kMaxEntries) return *why = "the central directory holds more than " + std::to_string(kMaxEntries) + " entries", false;
        if (!need(cdh::kFixed) || Get32(&block[pos]) != kSigCentral) return *why = where + " is damaged", false;
        const unsigned char* h = &block[pos];
        Record r;
        r.flags = Get16(h + cdh::kFlags);
        r.method = Get16(h + cdh::kMethod);
        r.crc = Get32(h + cdh::kCrc);
        r.compressed = Get32(h + cdh::kCompressed);
        r.size = Get32(h + cdh::kSize);
        size_t nameLen = Get16(h + cdh::kNameLength), extraLen = Get16(h + cdh::kExtraLength);
        size_t total = cdh::kFixed + nameLen + extraLen + Get16(h + cdh::kCommentLength);
        uint32_t diskStart = Get16(h + cdh::kDiskStart);
        uint64_t localOffset = Get32(h + cdh::kLocalOffset);
        if (!need(total)) return *why = where + " is truncated", false;
        // The second `need` may have moved the record to the front of the block, so the header
        // pointer is taken again.
        h = &block[pos];
        std::string_view name(reinterpret_cast<const char*>(h + cdh::kFixed), nameLen);
        where += " " + Quoted(name);
        bool zip64 = false;
        if (!TakeZip64(h + cdh::kFixed + nameLen, extraLen, &r.size, &r.compressed, &localOffset, &zip64))
            return *why = where + " has a damaged ZIP64 field", false;
        if (diskStart != 0 && diskStart != kMax16) return *why = "multi-disk archives are not supported", false;
        // Local headers come before the directory. CheckLocal relies on this when it subtracts the
        // start from `directoryOffset_` without a check of its own.
        if (localOffset >= d.offset) return *why = where + " points outside the archive", false;
        Span span{localOffset, 0, static_cast<uint32_t>(i)};
        std::string detail;
        // Also fills in `r.dataOffset` and `span.end`, so it has to run before the record is
        // stored and the span is used.
        if (!CheckLocal(&r, name, &span, &scratch, &detail)) return *why = where + ": " + detail, false;
        spans.push_back(span);
        // The name points into the block and is valid just during the call. The callback runs
        // before the count and overlap checks, so an open that fails may already have reported
        // entries.
        fn(ctx, static_cast<uint32_t>(i), name, r);
        // Records have a fixed size and are appended in directory order, so an entry's index also
        // gives the place of its record.
        if (!records_.Append(&r, sizeof(r), why)) return false;
        ++count_;
        pos += total;
        consumed += total;
    }
    uint64_t found = count_;
    // A 16-bit count is compared modulo 65536: an archive of 65541 entries whose end record says 5
    // is accepted, since 65541 & 65535 = 5.
    if (d.count16 ? (found & kMax16) != d.count : found != d.count)
        return *why = "the central directory holds " + std::to_string(found) + " entries, its end record says " +
                      std::to_string(d.count),
               false;
    return CheckOverlaps(&spans, why);
}

bool ZipReader::CheckOverlaps(std::vector<Span>* spans, std::string* why) const {
    // Once the spans are sorted by start, comparing neighbours is enough: if a span overlaps a
    // later one, it also overlaps the one right after it. Spans that merely touch are accepted, as
    // `end` is the first byte after an entry.
    std::sort(spans->begin(), spans->end(), [](const Span& a, const Span& b) { return a.start < b.start; });
    for (size_t k = 1; k < spans->size(); ++k) {
        const Span& a = (*spans)[k - 1];
        const Span& b = (*spans)[k];
        if (b.start < a.end) {
            *why = "central directory entries " + std::to_string(std::min(a.index, b.index)) + " and " +
                   std::to_string(std::max(a.index, b.index)) + " share bytes at offset " + std::to_string(b.start) +
                   " (a file's bytes belong to one entry)";
            return false;
        }
    }
    return true;
}

bool ZipReader::CheckLocal(Record* r, std::string_view name, Span* span, std::vector<unsigned char>* scratch,
                           std::string* why) const {
    unsigned char h[lfh::kFixed];
    uint64_t at = span->start;
    // The distance to the directory is checked first, so the fixed header cannot be read out of
    // directory bytes.
    if (directoryOffset_ - at < lfh::kFixed || !ReadAt(at, h, sizeof(h)) || Get32(h) != kSigLocal)
        return *why = "its local header is missing", false;
    size_t nameLen = Get16(h + lfh::kNameLength), extraLen = Get16(h + lfh::kExtraLength);
    // The data offset is computed from the lengths in the local header, because its extra field
    // may differ in length from the one in the central directory.
    r->dataOffset = at + lfh::kFixed + nameLen + extraLen;
    if (r->dataOffset > directoryOffset_ || r->compressed > directoryOffset_ - r->dataOffset)
        return *why = "its data runs past the end of the entries", false;
    scratch->resize(nameLen + extraLen);
    if (!ReadAt(at + lfh::kFixed, scratch->data(), scratch->size())) return *why = "read error", false;
    if (std::string_view(reinterpret_cast<const char*>(scratch->data()), nameLen) != name)
        return *why = "its local header names another file", false;
    uint16_t method = Get16(h + lfh::kMethod);
    if (method != r->method)
        return *why = "its local header gives compression method " + std::to_string(method) +
                      ", the central directory " + std::to_string(r->method),
               false;
    constexpr uint16_t kChecked = kFlagEncrypted | kFlagDescriptor | kFlagStrongEncryption;
    // The exclusive or leaves the bits in which the two flag words differ, and the mask limits the
    // comparison to encryption and data descriptor; a difference in another flag is accepted.
    if ((Get16(h + lfh::kFlags) ^ r->flags) & kChecked)
        return *why = "its local header and the central directory disagree on its encryption or data descriptor flags", false;
    uint64_t crc = Get32(h + lfh::kCrc), compressed = Get32(h + lfh::kCompressed), size = Get32(h + lfh::kSize);
    bool zip64 = false;
    // Replaces the marked sizes with their 64-bit values, so the comparison below sees real sizes
    // on both sides.
    if (!TakeZip64(scratch->data() + nameLen, extraLen, &size, &compressed, nullptr, &zip64))
        return *why = "its local header has a damaged ZIP64 field", false;
    // With a data descriptor the local header may leave the CRC and sizes zero.
    bool descriptor = r->flags & kFlagDescriptor;
    auto agrees = [&](uint64_t local, uint64_t central) { return local == central || (descriptor && local == 0); };
    if (!agrees(crc, r->crc) || !agrees(compressed, r->compressed) || !agrees(size, r->size))
        return *why = "its local header gives CRC " + Hex32(crc) + " and sizes " + std::to_string(compressed) + "/" +
                      std::to_string(size) + ", the central directory " + Hex32(r->crc) + " and " +
                      std::to_string(r->compressed) + "/" + std::to_string(r->size),
               false;
    uint64_t descriptorLength = 0;
    // The descriptor does not state its own width. Its sizes are read as 8 bytes when the local
    // header had a ZIP64 field or a size does not fit in 32 bits.
    if (descriptor && !CheckDescriptor(*r, zip64 || r->compressed >= kMax32 || r->size >= kMax32, &descriptorLength, why))
        return false;
    // The span covers header, name, extra field, data and descriptor, so CheckOverlaps notices any
    // of these bytes claimed twice.
    span->end = r->dataOffset + r->compressed + descriptorLength;
    return true;
}

bool ZipReader::CheckDescriptor(const Record& r, bool zip64, uint64_t* length, std::string* why) const {
    // CRC and the two sizes (8 bytes each with ZIP64), with or without a signature before them.
    unsigned char b[24];
    uint64_t at = r.dataOffset + r.compressed;
    // A descriptor near the directory may be shorter than the 24-byte maximum, so the read is cut
    // there; with nothing left ReadAt succeeds at once and no form fits.
    size_t avail = static_cast<size_t>(std::min<uint64_t>(sizeof(b), directoryOffset_ - at));
    if (!ReadAt(at, b, avail)) return *why = "read error", false;
    size_t width = zip64 ? 8 : 4;
    // The form with a signature is tried first, then the bare one. Their lengths are 16 and 12
    // bytes, or 24 and 20 with ZIP64. A CRC that happens to equal the signature is no problem,
    // because a form is accepted just when all three values match.
    for (size_t base : {datadesc::kSignatureLength, size_t{0}}) {
        size_t len = base + datadesc::kCompressed + 2 * width;
        if (len > avail || (base && Get32(b) != kSigDescriptor)) continue;
        const unsigned char* p = b + base;
        const unsigned char* sizes = p + datadesc::kCompressed;
        uint64_t compressed = zip64 ? Get64(sizes) : Get32(sizes);
        uint64_t size = zip64 ? Get64(sizes + width) : Get32(sizes + width);
        if (Get32(p + datadesc::kCrc) == r.crc && compressed == r.compressed && size == r.size) {
            *length = len;
            return true;
        }
    }
    *why = "its data descriptor is missing or disagrees with the central directory on the CRC or sizes";
    return false;
}

namespace {
ArchiveReader::EntryInfo InfoOf(const ZipReader::Record& r) { return {r.compressed, r.size, r.crc}; }
}  // namespace

bool ZipReader::OpenArchive(const char* path, const OnEntry& onEntry, OpenError* error, std::string* why) {
    return Open(
        path,
        [&](uint32_t i, std::string_view name, const Record& r) { onEntry(i, name, InfoOf(r)); },
        error, why);
}

ArchiveReader::EntryInfo ZipReader::Info(uint32_t index) const {
    return InfoOf(At(index));
}

// The stream reads through this reader, so the reader must outlive it. Problems with the entry
// show up in the stream's Read, not here.
std::unique_ptr<ArchiveReader::EntryStream> ZipReader::OpenEntry(uint32_t index) const {
    return std::make_unique<File>(*this, index);
}

struct ZipReader::File::Inflater {
    z_stream s{};
    // Set after inflateInit2 succeeds, so the destructor does not end a stream that was never set
    // up. The struct is held by pointer because zlib's state refers back to the address of its
    // z_stream.
    bool ready = false;
    ~Inflater() {
        if (ready) inflateEnd(&s);
    }
};

ZipReader::File::File(const ZipReader& zip, uint32_t index) : zip_(zip) {
    // A constructor cannot return an error; the failure is kept, and the first Read returns -1.
    if (!zip.ReadRecord(index, &rec_)) Fail("its record cannot be read back from the temporary file");
}
ZipReader::File::~File() = default;

// Makes the error permanent, as Read tests `failed_` first. The -1 is Read's own result; functions
// that return bool use `Fail(...), false`.
int64_t ZipReader::File::Fail(std::string why) {
    failed_ = true;
    error_ = std::move(why);
    return -1;
}

// Runs on the first Read, so a stream that is opened but not read allocates neither an input
// buffer nor an inflater.
bool ZipReader::File::Start() {
    started_ = true;
    if (rec_.flags & kFlagEncrypted) return Fail("encrypted entries are not supported"), false;
    if (rec_.method != 0 && rec_.method != 8)
        return Fail("compression method " + std::to_string(rec_.method) + " is not supported"), false;
    dataOffset_ = rec_.dataOffset;
    if (rec_.method == 0 && rec_.compressed != rec_.size) return Fail("stored with two different sizes"), false;
    // Small entries get a buffer of just their compressed size. The lower bound of 1 covers an
    // entry without data, the upper bound is the most that Fill reads at once.
    in_.reset(new char[static_cast<size_t>(std::clamp<uint64_t>(rec_.compressed, 1, kBlock))]);
    if (rec_.method == 8) {
        z_ = std::make_unique<Inflater>();
        // Negative window bits select raw deflate data, since ZIP entries carry no zlib header or
        // checksum.
        if (inflateInit2(&z_->s, -MAX_WBITS) != Z_OK) return Fail("out of memory for inflation"), false;
        z_->ready = true;
    }
    crc_ = static_cast<uint32_t>(crc32(0, nullptr, 0));
    return true;
}

// False has two meanings: the compressed data is used up, or the read failed. `failed_` tells them
// apart. Callers refill when the buffer is fully used, as its contents are replaced.
bool ZipReader::File::Fill() {
    size_t want = static_cast<size_t>(std::min<uint64_t>(kBlock, rec_.compressed - compressedRead_));
    if (want == 0) return false;
    if (!zip_.ReadAt(dataOffset_ + compressedRead_, in_.get(), want)) return Fail("read error"), false;
    compressedRead_ += want;
    inSize_ = want;
    inPos_ = 0;
    return true;
}

// Returns up to `cap` bytes, 0 at the end and -1 on an error. The final size and CRC checks run
// when the end is reached, so a caller that stops earlier has not had the entry verified.
int64_t ZipReader::File::Read(char* buf, size_t cap) {
    if (failed_) return -1;
    if (!started_ && !Start()) return -1;
    if (ended_ || cap == 0) return 0;
    size_t out = 0;
    if (rec_.method == 0) {
        while (out == 0) {
            if (inPos_ == inSize_ && !Fill()) {
                if (failed_) return -1;
                break;
            }
            size_t n = std::min(cap, inSize_ - inPos_);
            std::memcpy(buf, in_.get() + inPos_, n);
            inPos_ += n;
            out = n;
        }
    } else {
        z_stream& s = z_->s;
        while (out == 0) {
            // Here Fill has bytes left to read, so false can mean just a read error. When all
            // input has been read, inflate is still called, because it may hold output that did
            // not fit before.
            if (inPos_ == inSize_ && compressedRead_ < rec_.compressed && !Fill()) return -1;
            s.next_in = reinterpret_cast<Bytef*>(in_.get() + inPos_);
            s.avail_in = static_cast<uInt>(inSize_ - inPos_);
            s.next_out = reinterpret_cast<Bytef*>(buf);
            // zlib counts in 32 bits; the limit of 1 GiB keeps a larger `cap` from being cut to a
            // wrong value by the cast.
            s.avail_out = static_cast<uInt>(std::min<size_t>(cap, 1u << 30));
            int rc = inflate(&s, Z_NO_FLUSH);
            inPos_ = inSize_ - s.avail_in;
            out = static_cast<size_t>(reinterpret_cast<char*>(s.next_out) - buf);
            if (rc == Z_STREAM_END) {
                ended_ = true;
                break;
            }
            // No progress is possible, no input is left and the end of the stream was not seen.
            // With input still to come, Z_BUF_ERROR is harmless and the loop refills.
            if (rc == Z_BUF_ERROR && s.avail_in == 0 && compressedRead_ >= rec_.compressed)
                return Fail("the compressed data ends early");
            if (rc != Z_OK && rc != Z_BUF_ERROR)
                return Fail(std::string("the compressed data is invalid") + (s.msg ? std::string(": ") + s.msg : ""));
        }
    }
    produced_ += out;
    zip_.inflated_ += out;
    if (out > 0) crc_ = static_cast<uint32_t>(crc32(crc_, reinterpret_cast<const Bytef*>(buf), static_cast<uInt>(out)));
    // Checked after each piece, so an entry that inflates to far more than its stated size stops
    // at the first piece that goes past it.
    if (produced_ > rec_.size) return Fail("it holds more bytes than its header says");
    // Stored data ends with a call that yields nothing; deflate may deliver its last bytes
    // together with the end. In that case a failed check makes this call return -1 in place of
    // those bytes.
    if (out == 0 || ended_) {
        ended_ = true;
        if (produced_ != rec_.size) return Fail("it holds fewer bytes than its header says");
        if (crc_ != rec_.crc) return Fail("CRC error");
        // Counts the compressed bytes not yet read plus those left in the buffer. If `compressed`
        // is 1000 and the stream ends after 990 bytes, 10 are left over and the entry is refused.
        uint64_t unused = rec_.compressed - compressedRead_ + (inSize_ - inPos_);
        if (unused > 0)
            return Fail(std::to_string(unused) + " bytes of its compressed size follow the end of its deflate stream");
    }
    return static_cast<int64_t>(out);
}

// ---- writing -----------------------------------------------------------------------------------
void ExitScanner::Feed(const void* data, size_t n) {
    // One byte less than the sequence: the longest part that can end one piece without being a
    // whole match. Head and tail each keep up to this many bytes.
    constexpr size_t k = kUniversalExit.size() - 1;
    const char* p = static_cast<const char*>(data);
    // The head gathers the first k bytes of all input, over several short pieces if needed, so
    // that a caller can check the seam with whatever is placed before it.
    if (headLen_ < k) {
        size_t m = std::min(n, k - headLen_);
        std::memcpy(head_ + headLen_, p, m);
        headLen_ += m;
    }
    if (!found_ && n > 0) {
        // One that begins in the tail of the pieces before, then one inside this piece.
        char joint[2 * k];
        // Tail and start of the piece are at most k bytes each, so neither can hold a whole match
        // alone and a match in `joint` crosses the border. Such a match starts before any inside
        // the piece, so it is looked for first and `foundAt_` is the earliest position.
        size_t m = std::min(n, k);
        std::memcpy(joint, tail_, tailLen_);
        std::memcpy(joint + tailLen_, p, m);
        size_t at = std::string_view(joint, tailLen_ + m).find(kUniversalExit);
        if (at != std::string_view::npos) {
            found_ = true;
            foundAt_ = fed_ - tailLen_ + at;
        } else if ((at = std::string_view(p, n).find(kUniversalExit)) != std::string_view::npos) {
            found_ = true;
            foundAt_ = fed_ + at;
        }
    }
    if (n >= k) {
        std::memcpy(tail_, p + n - k, k);
        tailLen_ = k;
    } else {
        // A short piece keeps part of the old tail. With k = 8, a full tail and a piece of 3
        // bytes, the last 5 old bytes move to the front and the 3 new ones follow.
        size_t keep = std::min(tailLen_, k - n);
        std::memmove(tail_, tail_ + tailLen_ - keep, keep);
        std::memcpy(tail_ + keep, p, n);
        tailLen_ = keep + n;
    }
    fed_ += n;
}

struct ZipWriter::Deflater {
    z_stream s{};
    bool ready = false;
    ~Deflater() {
        if (ready) deflateEnd(&s);
    }
};

ZipWriter::ZipWriter(int fd, uint32_t dosTime, uint32_t dosDate) : fd_(fd), dosTime_(dosTime), dosDate_(dosDate) {
    buffer_.reserve(kBlock);
}

// The writer owns the descriptor it was given and closes it here, and it returns everything it has
// charged to the spool budget.
ZipWriter::~ZipWriter() {
    if (fd_ >= 0) close(fd_);
    pipeline::ReleaseSpool(spooled_);
}

bool ZipWriter::FlushBuffer(std::string* why) {
    const char* p = buffer_.data();
    size_t n = buffer_.size();
    // `offset_` counts the buffered bytes too, so the buffer's place in the file is `offset_`
    // minus its size. End and DiscardEntry rely on the same relation.
    uint64_t at = offset_ - n;
    // `spooled_` is the highest offset charged so far. If an entry is discarded after 300000 bytes
    // were charged and its successor is written over the same range, nothing is charged again
    // until the offset passes 300000.
    if (offset_ > spooled_) {
        if (!pipeline::ChargeSpool(offset_ - spooled_)) {
            *why = "the job's temporary files passed their budget";
            failed_ = true;
            return false;
        }
        spooled_ = offset_;
    }
    while (n > 0) {
        ssize_t w = pwrite(fd_, p, n, static_cast<off_t>(at));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            *why = std::string("writing the archive file failed: ") + (w < 0 ? std::strerror(errno) : "no space");
            failed_ = true;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
        at += static_cast<uint64_t>(w);
    }
    buffer_.clear();
    return true;
}

bool ZipWriter::Emit(const void* data, size_t n, std::string* why) {
    if (open_) entryScan_.Feed(data, n);
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        // The buffer is filled to exactly kBlock before each flush, so it does not outgrow the
        // space reserved in the constructor.
        size_t k = std::min(n, kBlock - buffer_.size());
        buffer_.insert(buffer_.end(), p, p + k);
        offset_ += k;
        p += k;
        n -= k;
        if (buffer_.size() >= kBlock && !FlushBuffer(why)) return false;
    }
    return true;
}

// Builds the header from the entry's present values: Begin writes one with zero CRC and sizes, and
// End builds it again with the final ones. Its length depends on the name and `zip64` alone, so
// neither may change between the two calls.
std::string ZipWriter::LocalHeader(const Entry& e, std::string_view name) const {
    std::string h;
    Put32(h, kSigLocal);
    // The version needed to extract: 4.5 for ZIP64, otherwise 2.0.
    Put16(h, e.zip64 ? 45 : 20);
    Put16(h, NonAscii(name) ? 0x0800 : 0);
    Put16(h, e.method);
    Put16(h, dosTime_);
    Put16(h, dosDate_);
    Put32(h, e.crc);
    Put32(h, e.zip64 ? kMax32 : static_cast<uint32_t>(e.compressed));
    Put32(h, e.zip64 ? kMax32 : static_cast<uint32_t>(e.size));
    Put16(h, static_cast<uint32_t>(name.size()));
    // The 20 bytes are the extra field's id and length (4) plus two 8-byte sizes.
    Put16(h, e.zip64 ? 20 : 0);
    h.append(name);
    if (e.zip64) {
        Put16(h, kExtraZip64);
        Put16(h, 16);
        Put64(h, e.size);
        Put64(h, e.compressed);
    }
    return h;
}

bool ZipWriter::Begin(std::string_view name, int level, uint64_t sizeHint, std::string* why, int attempt) {
    if (failed_) {
        *why = "an earlier write into the archive failed";
        return false;
    }
    if (name.size() > kMax16) {
        *why = "the entry name is too long";
        failed_ = true;
        return false;
    }
    current_ = Entry{};
    current_.name.length = static_cast<uint32_t>(name.size());
    currentName_.assign(name);
    current_.offset = offset_;
    // A negative level stores the data on the first attempt. Later attempts deflate in any case,
    // because stored data would come out with the same bytes again.
    current_.method = level < 0 && attempt == 0 ? 0 : 8;
    int zlevel = level <= 0 ? Z_DEFAULT_COMPRESSION : level;
    int strategy = Z_DEFAULT_STRATEGY;
    // Each retry chooses other settings so that the same content gives different compressed bytes:
    // fixed codes with a changed level first, then Huffman coding without string matches.
    if (attempt == 1) {
        strategy = Z_FIXED;
        zlevel = zlevel == 9 ? 1 : 9;
    } else if (attempt >= 2) {
        strategy = Z_HUFFMAN_ONLY;
    }
    // Deflate may add a little to incompressible data: ZIP64 sizes well before 4 GiB.
    current_.zip64 = sizeHint >= 0xF0000000ull;
    std::string h = LocalHeader(current_, name);
    if (!Emit(h.data(), h.size(), why)) return false;
    if (current_.method == 8) {
        if (!z_) {
            z_ = std::make_unique<Deflater>();
            if (deflateInit2(&z_->s, zlevel, Z_DEFLATED, -MAX_WBITS, 8, strategy) != Z_OK) {
                z_.reset();
                *why = "out of memory for compression";
                failed_ = true;
                return false;
            }
            z_->ready = true;
        } else {
            // One deflater serves all entries. The reset also drops whatever a discarded entry
            // left inside it, and it comes before deflateParams so that the new settings apply to
            // an empty stream.
            deflateReset(&z_->s);
            deflateParams(&z_->s, zlevel, strategy);
        }
    }
    current_.crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
    holdsExit_ = false;
    exitMatched_ = 0;
    entryScan_ = ExitScanner{};
    // Set after the header has gone out, so Emit does not feed the header to `entryScan_`; its CRC
    // and sizes are not final yet.
    open_ = true;
    return true;
}

// Passes all of the input through deflate and emits what comes out. `n` must fit zlib's 32-bit
// count, which Write ensures by cutting its input.
bool ZipWriter::Deflate(const void* data, size_t n, int flush, std::string* why) {
    z_stream& s = z_->s;
    s.next_in = reinterpret_cast<Bytef*>(const_cast<void*>(data));
    s.avail_in = static_cast<uInt>(n);
    unsigned char out[16384];
    while (true) {
        s.next_out = out;
        s.avail_out = sizeof(out);
        int rc = deflate(&s, flush);
        // Z_BUF_ERROR is not a failure here: deflate returns it when it is called without input
        // and has nothing to write, as happens when the last piece of a split is empty.
        if (rc == Z_STREAM_ERROR) {
            *why = "compression failed";
            failed_ = true;
            return false;
        }
        size_t made = sizeof(out) - s.avail_out;
        current_.compressed += made;
        if (made && !Emit(out, made, why)) return false;
        // Finishing takes calls until zlib reports the end of the stream. Otherwise the input must
        // be used up and the output buffer left with room, since a full one may mean that more
        // output is waiting.
        if (flush == Z_FINISH ? rc == Z_STREAM_END : (s.avail_in == 0 && s.avail_out != 0)) break;
    }
    return true;
}

// Deflates `p`, with a sync flush after the first four bytes of every universal exit sequence
// (also one begun in the input before): a stored block then never copies one whole.
bool ZipWriter::DeflateSplittingExits(const char* p, size_t n, std::string* why) {
    // `start` marks the first byte not yet given to deflate. `exitMatched_` is a member, so a
    // sequence that begins at the end of one call is followed into the next.
    size_t start = 0, i = 0;
    while (i < n) {
        if (exitMatched_ == 0) {
            const void* esc = std::memchr(p + i, kUniversalExit[0], n - i);
            if (!esc) break;
            i = static_cast<size_t>(static_cast<const char*>(esc) - p) + 1;
            exitMatched_ = 1;
            continue;
        }
        if (p[i] != kUniversalExit[exitMatched_]) {
            // The byte is looked at again without advancing, as it may itself be the ESC that
            // starts a sequence. No shorter partial match needs checking, because ESC occurs just
            // at the sequence's start.
            exitMatched_ = 0;
            continue;
        }
        ++i;
        if (++exitMatched_ == 4) {
            // The flush closes the current block after the fourth byte, so the rest of the
            // sequence falls into another block. If one call ends in ESC % and the next begins
            // with -1, the cut comes after the second byte of the new input.
            if (!Deflate(p + start, i - start, Z_NO_FLUSH, why) || !Deflate(nullptr, 0, Z_SYNC_FLUSH, why)) return false;
            start = i;
        }
        if (exitMatched_ == kUniversalExit.size()) exitMatched_ = 0;
    }
    return Deflate(p + start, n - start, Z_NO_FLUSH, why);
}

bool ZipWriter::Write(const void* data, size_t n, std::string* why) {
    if (failed_ || !open_) {
        *why = failed_ ? "an earlier write into the archive failed" : "no entry is open";
        return false;
    }
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        // Pieces of at most 1 GiB fit the 32-bit lengths of crc32 and deflate.
        size_t k = std::min<size_t>(n, 1u << 30);
        current_.crc = static_cast<uint32_t>(crc32(current_.crc, reinterpret_cast<const Bytef*>(p), static_cast<uInt>(k)));
        current_.size += k;
        if (current_.method == 8) {
            if (!DeflateSplittingExits(p, k, why)) return false;
        } else {
            current_.compressed += k;
            if (!Emit(p, k, why)) return false;
        }
        p += k;
        n -= k;
    }
    return true;
}

bool ZipWriter::End(std::string* why) {
    if (failed_ || !open_) {
        *why = failed_ ? "an earlier write into the archive failed" : "no entry is open";
        return false;
    }
    open_ = false;
    if (current_.method == 8 && !Deflate(nullptr, 0, Z_FINISH, why)) return false;
    // The header written by Begin has no room for 64-bit sizes, so an entry that reaches the
    // marker value cannot be completed.
    if (!current_.zip64 && (current_.size >= kMax32 || current_.compressed >= kMax32)) {
        *why = "an entry grew beyond 4 GiB without ZIP64 sizes";
        failed_ = true;
        return false;
    }
    // The local header as it will stand, with the first bytes after it, then the data.
    ExitScanner header;
    std::string h = LocalHeader(current_, currentName_);
    header.Feed(h.data(), h.size());
    header.Feed(entryScan_.Head().data(), entryScan_.Head().size());
    if (header.Found() || entryScan_.Found()) {
        // `failed_` stays false here, unlike with the other errors: the writer remains usable, and
        // the caller can drop the entry with DiscardEntry and begin it again with another attempt.
        holdsExit_ = true;
        *why = "it would hold the printer's universal exit sequence (ESC %-12345X)";
        return false;
    }
    // Fill in the CRC and sizes of the local header (in the buffer or already in the file).
    unsigned char fix[lfh::kNameLength - lfh::kCrc];
    Set32(fix, current_.crc);
    Set32(fix + (lfh::kCompressed - lfh::kCrc), current_.zip64 ? kMax32 : static_cast<uint32_t>(current_.compressed));
    Set32(fix + (lfh::kSize - lfh::kCrc), current_.zip64 ? kMax32 : static_cast<uint32_t>(current_.size));
    auto patch = [&](uint64_t at, const unsigned char* p, size_t n) {
        uint64_t bufStart = offset_ - buffer_.size();
        // Goes byte by byte because the range may begin in the file and end in the buffer. The
        // offset decides for each byte which copy is the current one.
        for (size_t i = 0; i < n; ++i, ++at) {
            if (at >= bufStart) {
                buffer_[static_cast<size_t>(at - bufStart)] = static_cast<char>(p[i]);
            } else if (pwrite(fd_, p + i, 1, static_cast<off_t>(at)) != 1) {
                *why = std::string("writing the archive file failed: ") + std::strerror(errno);
                failed_ = true;
                return false;
            }
        }
        return true;
    };
    if (!patch(current_.offset + lfh::kCrc, fix, sizeof(fix))) return false;
    if (current_.zip64) {
        unsigned char sizes[16];
        Set64(sizes + zip64extra::kSize, current_.size);
        Set64(sizes + zip64extra::kCompressed, current_.compressed);
        // Skips the fixed header, the name and the 4 bytes of the extra field's id and length to
        // reach the two 64-bit sizes.
        if (!patch(current_.offset + lfh::kFixed + current_.name.length + extra::kFixed, sizes, sizeof(sizes))) return false;
    }
    // The record is followed directly by its name, without padding. WriteDirectory reads them back
    // in the same order and uses `name.length` to find the next record.
    if (!entries_.Append(&current_, sizeof(current_), why) || !entries_.Append(currentName_.data(), currentName_.size(), why)) {
        failed_ = true;
        return false;
    }
    ++entryCount_;
    return true;
}

void ZipWriter::DiscardEntry() {
    uint64_t bufStart = offset_ - buffer_.size();
    // Bytes already in the file past the new end are written over or never read.
    if (current_.offset >= bufStart) buffer_.resize(static_cast<size_t>(current_.offset - bufStart));
    else buffer_.clear();
    offset_ = current_.offset;
    open_ = false;
    holdsExit_ = false;
}

// Builds an entry in memory and appends it to `out`, apart from the writer's file. Its offset is
// its position in `out`, so `out` must form the start of the archive. `out` is left unchanged on
// an error.
bool ZipWriter::AddLeading(std::string_view name, std::string_view content, int level, std::string* out,
                           std::string* why) {
    Entry e;
    e.name = names_.Add(name);
    e.offset = out->size();
    e.leading = true;
    e.method = level < 0 ? 0 : 8;
    e.size = content.size();
    e.crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
    std::string data;
    if (e.method == 8) {
        z_stream s{};
        if (deflateInit2(&s, level == 0 ? Z_DEFAULT_COMPRESSION : level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            *why = "out of memory for compression";
            return false;
        }
        // deflateBound gives the largest possible output, so a single deflate call with Z_FINISH
        // can complete the stream; the string is then cut to the bytes produced.
        data.resize(deflateBound(&s, static_cast<uLong>(content.size())));
        s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
        s.avail_in = static_cast<uInt>(content.size());
        s.next_out = reinterpret_cast<Bytef*>(data.data());
        s.avail_out = static_cast<uInt>(data.size());
        int rc = deflate(&s, Z_FINISH);
        data.resize(data.size() - s.avail_out);
        deflateEnd(&s);
        if (rc != Z_STREAM_END) {
            *why = "compression failed";
            return false;
        }
    } else {
        data.assign(content);
    }
    e.compressed = data.size();
    // Both sizes are known before the header is built, so ZIP64 is chosen from the real values,
    // and the header needs no later patch.
    e.zip64 = e.size >= kMax32 || e.compressed >= kMax32;
    std::string h = LocalHeader(e, name);
    ExitScanner scan;
    scan.Feed(h.data(), h.size());
    scan.Feed(data.data(), data.size());
    if (scan.Found()) {
        *why = "it would hold the printer's universal exit sequence (ESC %-12345X)";
        return false;
    }
    out->append(h);
    out->append(data);
    leading_.push_back(e);
    return true;
}

// Writes the records of the leading entries, then those of the file, then the end records. `shift`
// is the number of bytes placed before the writer's file: with a shift of 500, an entry at file
// offset 0 is recorded at 500. Blocks go to the sink as they fill, so the directory is not held in
// memory as a whole.
bool ZipWriter::WriteDirectory(uint64_t shift, Sink& sink, std::string* why) {
    std::string block;
    uint64_t cdStart = shift + offset_;
    uint64_t cdSize = 0;
    auto record = [&](const Entry& e, std::string_view name) {
        // Leading entries lie in the shifted part itself, so their offsets are already those of
        // the archive.
        uint64_t offset = e.leading ? e.offset : e.offset + shift;
        bool bigSizes = e.zip64 || e.size >= kMax32 || e.compressed >= kMax32;
        bool bigOffset = offset >= kMax32;
        std::string extra;
        // Values go in the order size, compressed size, offset, and just those marked in the fixed
        // record, as TakeZip64 expects. An offset alone gives 8 bytes, all three give 24; the
        // length field below adds 4 for the id and length.
        if (bigSizes) {
            Put64(extra, e.size);
            Put64(extra, e.compressed);
        }
        if (bigOffset) Put64(extra, offset);
        size_t before = block.size();
        Put32(block, kSigCentral);
        Put16(block, (3 << 8) | ((bigSizes || bigOffset) ? 45 : 20));  // made on Unix
        Put16(block, (bigSizes || bigOffset) ? 45 : 20);
        Put16(block, NonAscii(name) ? 0x0800 : 0);
        Put16(block, e.method);
        Put16(block, dosTime_);
        Put16(block, dosDate_);
        Put32(block, e.crc);
        Put32(block, bigSizes ? kMax32 : static_cast<uint32_t>(e.compressed));
        Put32(block, bigSizes ? kMax32 : static_cast<uint32_t>(e.size));
        Put16(block, static_cast<uint32_t>(name.size()));
        Put16(block, extra.empty() ? 0 : static_cast<uint32_t>(extra.size() + 4));
        Put16(block, 0);                // comment
        Put16(block, 0);                // disk
        Put16(block, 0);                // internal attributes
        Put32(block, 0100644u << 16);   // a regular file, rw-r--r--
        Put32(block, bigOffset ? kMax32 : static_cast<uint32_t>(offset));
        block.append(name);
        if (!extra.empty()) {
            Put16(block, kExtraZip64);
            Put16(block, static_cast<uint32_t>(extra.size()));
            block.append(extra);
        }
        // Counts this record's growth of the block, not the block's size, since the block also
        // holds earlier records and is emptied in between.
        cdSize += block.size() - before;
        if (block.size() >= kBlock) {
            sink.Write(block.data(), block.size());
            block.clear();
        }
    };
    for (const Entry& e : leading_) record(e, names_.Get(e.name));
    std::string name;
    for (uint64_t at = 0; at < entries_.Size();) {
        Entry e;
        if (!entries_.Read(at, &e, sizeof(e))) return *why = "the archive records cannot be read back", false;
        name.resize(e.name.length);
        if (!entries_.Read(at + sizeof(e), name.data(), name.size()))
            return *why = "the archive records cannot be read back", false;
        record(e, name);
        at += sizeof(e) + name.size();
    }
    uint64_t count = leading_.size() + entryCount_;
    bool zip64 = count >= kMax16 || cdStart >= kMax32 || cdSize >= kMax32;
    if (zip64) {
        uint64_t end64 = cdStart + cdSize;
        Put32(block, kSigEnd64);
        // The record's length without its signature and this field: 56 - 12 = 44.
        Put64(block, 44);
        Put16(block, (3 << 8) | 45);
        Put16(block, 45);
        Put32(block, 0);
        Put32(block, 0);
        Put64(block, count);
        Put64(block, count);
        Put64(block, cdSize);
        Put64(block, cdStart);
        Put32(block, kSigLocator64);
        Put32(block, 0);
        // The position of the ZIP64 record from the start of the archive, directly after the
        // directory; a reader gets there from the locator, which lies right before the end record.
        Put64(block, end64);
        Put32(block, 1);
    }
    Put32(block, kSigEnd);
    Put16(block, 0);
    Put16(block, 0);
    // With ZIP64 all of these fields get their marker, even where the value would fit, so a reader
    // takes each of them from the ZIP64 record.
    Put16(block, zip64 ? kMax16 : static_cast<uint32_t>(count));
    Put16(block, zip64 ? kMax16 : static_cast<uint32_t>(count));
    Put32(block, zip64 ? kMax32 : static_cast<uint32_t>(cdSize));
    Put32(block, zip64 ? kMax32 : static_cast<uint32_t>(cdStart));
    Put16(block, 0);
    sink.Write(block.data(), block.size());
    return true;
}

}  // namespace xpspackage
