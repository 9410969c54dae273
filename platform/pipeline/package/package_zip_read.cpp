// ZIP reading on zlib: the end record and central directory, each entry's local header checked
// against its central record, and entries inflated in blocks with their size and CRC checked.
#include "platform/pipeline/package/package_zip.h"
#include "platform/pipeline/package/package_zip_format.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace xpspackage {

using namespace zipformat;

namespace {

// Takes the ZIP64 values of a central or local record from its extra fields: each value whose
// 32-bit field is all ones, in the order size, compressed size, local header offset. False when
// the ZIP64 field is too short; `*found` tells whether there was one.
bool TakeZip64(const unsigned char* x, size_t length, uint64_t* size, uint64_t* compressed, uint64_t* offset,
               bool* found) {
    // Walks the id, length and data triples. A ZIP64 field with 16 data bytes takes 4 + 16 = 20
    // bytes, and the next field starts right after it.
    const unsigned char* xEnd = x + length;
    *found = false;
    while (xEnd - x >= static_cast<ptrdiff_t>(extra::kFixed)) {
        uint16_t id = Get16(x + extra::kId), len = Get16(x + extra::kLength);
        const unsigned char* d = x + extra::kFixed;
        // A field whose length runs past the block ends the walk without an error. The values then
        // stay as the 32-bit fields gave them.
        if (static_cast<size_t>(xEnd - d) < len) break;
        if (id == kExtraZip64) {
            *found = true;
            const unsigned char* pe = d + len;
            // A value that is not all ones takes no bytes from the field, so the positions depend
            // on the other values. With size 0xFFFFFFFF, compressed size 500 and offset
            // 0xFFFFFFFF, the first 8 bytes are the size and the next 8 the offset. A null pointer
            // skips a value the record does not have.
            for (uint64_t* v : {size, compressed, offset}) {
                if (!v || *v != kMax32) continue;
                if (pe - d < 8) return false;
                *v = Get64(d);
                d += 8;
            }
            // The first ZIP64 field decides. A second one in the same record is not looked at.
            return true;
        }
        x = d + len;
    }
    return true;
}

// Pads to eight digits. The callers pass 32-bit CRCs, so the text and its terminator fit the
// buffer.
std::string Hex32(uint64_t v) {
    char b[16];
    std::snprintf(b, sizeof(b), "%08llX", static_cast<unsigned long long>(v));
    return b;
}

// An entry name for an error text: quoted, control bytes as '?', at most 200 bytes.
std::string Quoted(std::string_view name) {
    std::string q = "\"";
    for (char c : name.substr(0, 200)) q.push_back(static_cast<unsigned char>(c) < 0x20 ? '?' : c);
    return q + (name.size() > 200 ? "...\"" : "\"");
}

}  // namespace

ZipReader::~ZipReader() {
    if (fd_ >= 0) close(fd_);
}

// Serves small reads from a cached window of the file, so that reading many headers does not cost
// one system call each. The method is const but moves the window, so threads that share a reader
// must not call it at the same time.
bool ZipReader::ReadAt(uint64_t offset, void* buf, size_t n) const {
    if (n == 0) return true;  // nothing to read (the place may be null)
    char* p = static_cast<char*>(buf);
    // Large reads go straight to the caller's buffer and leave the window alone. Ranges that reach
    // past the file's end also go there and fail in ReadFully. The size is compared by
    // subtraction, so a huge offset cannot wrap around. After this line offset + n lies within the
    // file.
    if (n > kWindow / 4 || offset >= fileSize_ || n > fileSize_ - offset) return ReadFully(fd_, offset, p, n);
    if (offset < windowStart_ || offset + n > windowStart_ + windowSize_) {
        if (!window_) window_.reset(new char[kWindow]);
        size_t want = static_cast<size_t>(std::min<uint64_t>(kWindow, fileSize_ - offset));
        // The window counts as empty while it is refilled. A failed read may have overwritten part
        // of it, and the old start and size would then describe wrong bytes.
        windowSize_ = 0;
        // The window reaches beyond the bytes asked for. If the larger read fails, the requested
        // bytes alone may still be readable.
        if (!ReadFully(fd_, offset, window_.get(), want)) return ReadFully(fd_, offset, p, n);
        windowStart_ = offset;
        windowSize_ = want;
    }
    std::memcpy(p, window_.get() + (offset - windowStart_), n);
    return true;
}

// Opens the file, locates the central directory and then checks every entry in it. With a null
// path it works on a duplicate of `fd`, so the destructor closes the reader's own descriptor and
// the caller keeps theirs.
bool ZipReader::OpenImpl(const char* path, int fd, OpenError* error, std::string* why, EntryFn fn, void* ctx) {
    auto fail = [&](OpenError e, std::string w) {
        *error = e;
        *why = std::move(w);
        return false;
    };
    fd_ = path ? open(path, O_RDONLY | O_CLOEXEC) : fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (fd_ < 0) {
        int e = errno;
        if (e == ENOENT || e == ENOTDIR) return fail(OpenError::NotFound, std::strerror(e));
        return fail(OpenError::Access, std::strerror(e));
    }
    struct stat st;
    if (fstat(fd_, &st) != 0) return fail(OpenError::Access, std::strerror(errno));
    // The size from fstat is used for all later bounds, and it is meaningful for a regular file,
    // not for a pipe or a device.
    if (!S_ISREG(st.st_mode)) return fail(OpenError::Access, "not a regular file");
    fileSize_ = static_cast<uint64_t>(st.st_size);
    // FindDirectory subtracts the 22 bytes of the end record from the size of its tail, so shorter
    // files have to leave here.
    if (fileSize_ < eocd::kFixed) return NoEndRecord(error, why);
    Directory d;
    if (!FindDirectory(&d, error, why)) return false;
    // Must be set before ReadDirectory runs: CheckLocal and CheckDescriptor use it as the end of
    // the area that entries may occupy.
    directoryOffset_ = d.offset;
    // Whatever goes wrong among the entries is reported as Corrupt, a read error included. `why`
    // tells them apart.
    if (!ReadDirectory(d, why, fn, ctx)) {
        *error = OpenError::Corrupt;
        return false;
    }
    return true;
}

bool ZipReader::NoEndRecord(OpenError* error, std::string* why) const {
    // A file that opens with a local header is an archive cut short; any other is none.
    unsigned char head[4];
    if (fileSize_ >= sizeof(head) && ReadAt(0, head, sizeof(head)) && Get32(head) == kSigLocal) {
        *error = OpenError::Truncated;
        *why = "the ZIP archive has no end of central directory record: it may be truncated";
    } else {
        *error = OpenError::NotZip;
        *why = "no end of central directory record";
    }
    return false;
}

// Fills `d` from the end record, or from the ZIP64 end record when a field of the first is all
// ones. On success the directory lies wholly before the end records.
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
    // Goes backwards from the last place where a whole record fits. The test comes before the
    // decrement, so index 0 is tried too: a tail of 122 bytes is searched from 100 down to 0.
    for (size_t i = tail - eocd::kFixed + 1; i-- > 0;) {
        if (Get32(&buf[i]) != kSigEnd) continue;
        // The signature may also turn up by chance inside a comment or in entry data. A candidate
        // counts when its own comment length leads exactly to the end of the file.
        size_t recordEnd = i + eocd::kFixed + Get16(&buf[i + eocd::kCommentLength]);
        if (recordEnd == tail) {
            endPos = i;
            break;
        }
        // Remembers the candidate nearest the end of the file, for the error text. One whose
        // comment would run past the end is ignored.
        if (recordEnd < tail && looseEnd == SIZE_MAX) looseEnd = recordEnd;
    }
    if (endPos == SIZE_MAX && looseEnd != SIZE_MAX)
        return fail(OpenError::Corrupt, std::to_string(tail - looseEnd) + " bytes follow the end of central directory record");
    if (endPos == SIZE_MAX) return NoEndRecord(error, why);
    const unsigned char* end = &buf[endPos];
    uint64_t endOffset = tailStart + endPos;
    uint32_t disk = Get16(end + eocd::kDisk), cdDisk = Get16(end + eocd::kDirectoryDisk);
    uint64_t countHere = Get16(end + eocd::kCountHere);
    d->count = Get16(end + eocd::kCount);
    d->size = Get32(end + eocd::kDirectorySize);
    d->offset = Get32(end + eocd::kDirectoryOffset);
    // All ones in a field means that its real value stands in the ZIP64 record. One such field is
    // enough to take all the values from there.
    if (d->count == kMax16 || countHere == kMax16 || d->size == kMax32 || d->offset == kMax32) {
        // ZIP64: the locator right before the end record names the ZIP64 end record.
        if (endOffset < locator64::kFixed)
            return fail(OpenError::Corrupt, "the ZIP64 end of central directory locator is missing");
        unsigned char loc[locator64::kFixed];
        if (!ReadAt(endOffset - locator64::kFixed, loc, sizeof(loc))) return fail(OpenError::Access, "read error");
        if (Get32(loc) != kSigLocator64) return fail(OpenError::Corrupt, "the ZIP64 end of central directory locator is missing");
        uint64_t end64Offset = Get64(loc + locator64::kEnd64Offset);
        unsigned char e64[eocd64::kFixed];
        // The offset comes from the file, so it is compared before it is subtracted. The whole
        // 56-byte record has to lie before the end record.
        if (end64Offset > endOffset || endOffset - end64Offset < sizeof(e64) || !ReadAt(end64Offset, e64, sizeof(e64)) ||
            Get32(e64) != kSigEnd64)
            return fail(OpenError::Corrupt, "the ZIP64 end of central directory record is damaged");
        disk = Get32(e64 + eocd64::kDisk);
        cdDisk = Get32(e64 + eocd64::kDirectoryDisk);
        countHere = Get64(e64 + eocd64::kCountHere);
        d->count = Get64(e64 + eocd64::kCount);
        // The ZIP64 count is a full 64-bit number, so ReadDirectory compares it whole and not by
        // its low 16 bits.
        d->count16 = false;
        d->size = Get64(e64 + eocd64::kDirectorySize);
        d->offset = Get64(e64 + eocd64::kDirectoryOffset);
        // The directory must now end before the ZIP64 record, not just before the plain end
        // record.
        endOffset = end64Offset;
    }
    if (disk != 0 || cdDisk != 0 || countHere != d->count) return fail(OpenError::Corrupt, "multi-disk archives are not supported");
    // The size is checked against the room left after the offset, since the sum of two 64-bit
    // values from the file could wrap around.
    if (d->offset > endOffset || d->size > endOffset - d->offset)
        return fail(OpenError::Corrupt, "the central directory lies outside the archive");
    // Each record takes at least 46 bytes, so a directory of 460 bytes can hold at most 10
    // entries.
    if (d->count > d->size / cdh::kFixed) return fail(OpenError::Corrupt, "the central directory entry count is wrong");
    return true;
}

// Parses the records one after another, checks each against its local header, hands it to `fn` and
// appends it to `records_`. `fn` sees entries before the whole directory is accepted, so its
// results must be dropped when this returns false.
bool ZipReader::ReadDirectory(const Directory& d, std::string* why, EntryFn fn, void* ctx) {
    // Records in blocks, until the directory's size is used up; the block holds the largest.
    std::vector<unsigned char> block(kBlock + cdh::kFixed + 3 * kMax16);
    size_t have = 0, pos = 0;
    uint64_t next = d.offset, cdEnd = d.offset + d.size, consumed = 0;
    // Makes n bytes available at `pos`. It may move the unread rest to the front of the block,
    // which leaves earlier pointers into the block pointing at other bytes. `next` counts bytes
    // loaded and `consumed` bytes parsed.
    auto need = [&](size_t n) {
        if (have - pos >= n) return true;
        std::memmove(block.data(), block.data() + pos, have - pos);
        have -= pos;
        pos = 0;
        // Never loads beyond the directory's end, so a record that claims more bytes than remain
        // is reported as truncated.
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
        // The fixed part had to be read first, because it holds the lengths that give the record's
        // total size.
        if (!need(total)) return *why = where + " is truncated", false;
        // The call above may have moved the record, so the pointer is taken again before the name
        // is used.
        h = &block[pos];
        std::string_view name(reinterpret_cast<const char*>(h + cdh::kFixed), nameLen);
        where += " " + Quoted(name);
        bool zip64 = false;
        if (!TakeZip64(h + cdh::kFixed + nameLen, extraLen, &r.size, &r.compressed, &localOffset, &zip64))
            return *why = where + " has a damaged ZIP64 field", false;
        // All ones is the ZIP64 mark for a disk number kept elsewhere, so it is let through.
        if (diskStart != 0 && diskStart != kMax16) return *why = "multi-disk archives are not supported", false;
        // CheckLocal subtracts this offset from the directory's offset and relies on it being
        // smaller.
        if (localOffset >= d.offset) return *why = where + " points outside the archive", false;
        // The end is still zero here. CheckLocal sets it once the data and its descriptor have
        // been measured.
        Span span{localOffset, 0, static_cast<uint32_t>(i)};
        std::string detail;
        if (!CheckLocal(&r, name, &span, &scratch, &detail)) return *why = where + ": " + detail, false;
        spans.push_back(span);
        // `name` points into the block and is valid during this call only. CheckLocal has already
        // filled in the data offset of `r`.
        fn(ctx, static_cast<uint32_t>(i), name, r);
        if (!records_.Append(&r, sizeof(r), why)) return false;
        ++count_;
        pos += total;
        consumed += total;
    }
    uint64_t found = count_;
    // A plain end record has 16 bits for the count. If 65541 records were found, the low bits give
    // 5, which agrees with a stored count of 5.
    if (d.count16 ? (found & kMax16) != d.count : found != d.count)
        return *why = "the central directory holds " + std::to_string(found) + " entries, its end record says " +
                      std::to_string(d.count),
               false;
    return CheckOverlaps(&spans, why);
}

// After sorting by start, comparing neighbours is enough: if each span starts at or after the end
// of the one before, no two overlap. Spans 0-100 and 80-200 fail because 80 < 100. Two entries
// that name the same local header also fail, since a span is at least 30 bytes long. Gaps between
// spans are accepted.
bool ZipReader::CheckOverlaps(std::vector<Span>* spans, std::string* why) const {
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

// Proves that the local header says the same as the central record, then sets `r->dataOffset` and
// `span->end`. `span->start` must lie before the directory.
bool ZipReader::CheckLocal(Record* r, std::string_view name, Span* span, std::vector<unsigned char>* scratch,
                           std::string* why) const {
    unsigned char h[lfh::kFixed];
    uint64_t at = span->start;
    if (directoryOffset_ - at < lfh::kFixed || !ReadAt(at, h, sizeof(h)) || Get32(h) != kSigLocal)
        return *why = "its local header is missing", false;
    size_t nameLen = Get16(h + lfh::kNameLength), extraLen = Get16(h + lfh::kExtraLength);
    // Uses the lengths of the local header, because its extra fields may differ in length from
    // those of the central record. Reading the entry later starts at this offset.
    r->dataOffset = at + lfh::kFixed + nameLen + extraLen;
    if (r->dataOffset > directoryOffset_ || r->compressed > directoryOffset_ - r->dataOffset)
        return *why = "its data runs past the end of the entries", false;
    // The buffer is shared by all entries of the directory, so its memory is reused.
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
    // XOR leaves the bits that differ, and the mask keeps the three that change how the data is
    // read. Local flags 0x0008 against central 0x0000 leave 0x0008 and fail, while a difference in
    // bit 0x0800 passes.
    if ((Get16(h + lfh::kFlags) ^ r->flags) & kChecked)
        return *why = "its local header and the central directory disagree on its encryption or data descriptor flags", false;
    uint64_t crc = Get32(h + lfh::kCrc), compressed = Get32(h + lfh::kCompressed), size = Get32(h + lfh::kSize);
    bool zip64 = false;
    // A local header holds no offset of itself, hence the null pointer.
    if (!TakeZip64(scratch->data() + nameLen, extraLen, &size, &compressed, nullptr, &zip64))
        return *why = "its local header has a damaged ZIP64 field", false;
    // With a data descriptor the local header may leave the CRC and sizes zero.
    bool descriptor = r->flags & kFlagDescriptor;
    // A zero in the local header passes if the descriptor flag is set. Any other value has to
    // match even then, so 0 against 500 is accepted and 400 against 500 is not.
    auto agrees = [&](uint64_t local, uint64_t central) { return local == central || (descriptor && local == 0); };
    if (!agrees(crc, r->crc) || !agrees(compressed, r->compressed) || !agrees(size, r->size))
        return *why = "its local header gives CRC " + Hex32(crc) + " and sizes " + std::to_string(compressed) + "/" +
                      std::to_string(size) + ", the central directory " + Hex32(r->crc) + " and " +
                      std::to_string(r->compressed) + "/" + std::to_string(r->size),
               false;
    uint64_t descriptorLength = 0;
    // The descriptor's sizes are 8 bytes wide when the local header has a ZIP64 field or a size
    // does not fit in 32 bits.
    if (descriptor && !CheckDescriptor(*r, zip64 || r->compressed >= kMax32 || r->size >= kMax32, &descriptorLength, why))
        return false;
    // The descriptor belongs to the span, so another entry that starts inside it is found by
    // CheckOverlaps.
    span->end = r->dataOffset + r->compressed + descriptorLength;
    return true;
}

bool ZipReader::CheckDescriptor(const Record& r, bool zip64, uint64_t* length, std::string* why) const {
    // CRC and the two sizes (8 bytes each with ZIP64), with or without a signature before them.
    unsigned char b[24];
    uint64_t at = r.dataOffset + r.compressed;
    // Stops at the directory, so its first bytes are not taken for a descriptor. CheckLocal has
    // shown that `at` is not beyond it.
    size_t avail = static_cast<size_t>(std::min<uint64_t>(sizeof(b), directoryOffset_ - at));
    if (!ReadAt(at, b, avail)) return *why = "read error", false;
    size_t width = zip64 ? 8 : 4;
    // Tries the form with a signature first, 16 bytes or 24 with ZIP64, then the bare form of 12
    // or 20. A CRC may happen to equal the signature, so a failed first try still leads to the
    // second.
    for (size_t base : {datadesc::kSignatureLength, size_t{0}}) {
        size_t len = base + datadesc::kCompressed + 2 * width;
        // The length is tested first: with fewer bytes available, the end of `b` was never filled.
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

// The stream keeps a reference to this reader and reads through its descriptor and window, so the
// reader must outlive it.
std::unique_ptr<ArchiveReader::EntryStream> ZipReader::OpenEntry(uint32_t index) const {
    return std::make_unique<File>(*this, index);
}

struct ZipReader::File::Inflater {
    z_stream s{};
    bool ready = false;
    // inflateEnd is called only after inflateInit2 has succeeded.
    ~Inflater() {
        if (ready) inflateEnd(&s);
    }
};

// A constructor cannot return an error, so a failure is kept and the first Read returns -1.
ZipReader::File::File(const ZipReader& zip, uint32_t index) : zip_(zip) {
    if (!zip.ReadRecord(index, &rec_)) Fail("its record cannot be read back from the temporary file");
}
ZipReader::File::~File() = default;

// Marks the stream as failed for good: later reads return -1 at once. The return value lets Read
// pass the failure on directly, while the bool methods add `, false`.
int64_t ZipReader::File::Fail(std::string why) {
    failed_ = true;
    error_ = std::move(why);
    return -1;
}

// Runs on the first Read, so an encrypted entry or an unknown method can be listed and shows its
// error when it is read.
bool ZipReader::File::Start() {
    started_ = true;
    if (rec_.flags & kFlagEncrypted) return Fail("encrypted entries are not supported"), false;
    if (rec_.method != 0 && rec_.method != 8)
        return Fail("compression method " + std::to_string(rec_.method) + " is not supported"), false;
    dataOffset_ = rec_.dataOffset;
    if (rec_.method == 0 && rec_.compressed != rec_.size) return Fail("stored with two different sizes"), false;
    // An entry of 300 compressed bytes gets a 300-byte buffer, larger ones get 64 KiB, and an
    // empty one still gets a byte.
    in_.reset(new char[static_cast<size_t>(std::clamp<uint64_t>(rec_.compressed, 1, kBlock))]);
    if (rec_.method == 8) {
        z_ = std::make_unique<Inflater>();
        // Negative window bits select raw deflate data, as ZIP stores it without the zlib header
        // and checksum.
        if (inflateInit2(&z_->s, -MAX_WBITS) != Z_OK) return Fail("out of memory for inflation"), false;
        z_->ready = true;
    }
    crc_ = static_cast<uint32_t>(crc32(0, nullptr, 0));
    return true;
}

// Overwrites the input buffer, so it may be called only when all of it is used. False means either
// the end of the compressed data or an error, and `failed_` tells which.
bool ZipReader::File::Fill() {
    size_t want = static_cast<size_t>(std::min<uint64_t>(kBlock, rec_.compressed - compressedRead_));
    if (want == 0) return false;
    if (!zip_.ReadAt(dataOffset_ + compressedRead_, in_.get(), want)) return Fail("read error"), false;
    compressedRead_ += want;
    inSize_ = want;
    inPos_ = 0;
    return true;
}

// Returns the number of bytes produced, 0 at the end and -1 on failure. The final checks of a
// stored entry happen in the call that finds no more data, so a caller must read until 0 or -1
// before it relies on the content.
int64_t ZipReader::File::Read(char* buf, size_t cap) {
    if (failed_) return -1;
    if (!started_ && !Start()) return -1;
    // An empty buffer must not reach the code below, where no output counts as the end of the
    // entry.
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
        // Inflate may use up input without producing output. Returning 0 then would look like the
        // end of the entry, so it goes on until there are bytes or the stream ends.
        while (out == 0) {
            // Fill is called only while compressed bytes remain, so false can only mean an error
            // here.
            if (inPos_ == inSize_ && compressedRead_ < rec_.compressed && !Fill()) return -1;
            s.next_in = reinterpret_cast<Bytef*>(in_.get() + inPos_);
            s.avail_in = static_cast<uInt>(inSize_ - inPos_);
            s.next_out = reinterpret_cast<Bytef*>(buf);
            // zlib counts in unsigned int, so a larger buffer is filled over several calls.
            s.avail_out = static_cast<uInt>(std::min<size_t>(cap, 1u << 30));
            int rc = inflate(&s, Z_NO_FLUSH);
            inPos_ = inSize_ - s.avail_in;
            out = static_cast<size_t>(reinterpret_cast<char*>(s.next_out) - buf);
            // The last bytes and the end mark can arrive together. The bytes are still returned,
            // and the next call gives 0.
            if (rc == Z_STREAM_END) {
                ended_ = true;
                break;
            }
            // Without input left in the buffer or in the file, inflate cannot go on. With more in
            // the file, the same code just means that the loop should fill the buffer again.
            if (rc == Z_BUF_ERROR && s.avail_in == 0 && compressedRead_ >= rec_.compressed)
                return Fail("the compressed data ends early");
            if (rc != Z_OK && rc != Z_BUF_ERROR)
                return Fail(std::string("the compressed data is invalid") + (s.msg ? std::string(": ") + s.msg : ""));
        }
    }
    produced_ += out;
    zip_.inflated_ += out;
    if (out > 0) crc_ = static_cast<uint32_t>(crc32(crc_, reinterpret_cast<const Bytef*>(buf), static_cast<uInt>(out)));
    // Checked on each call, so an entry that expands beyond its stated size stops at the first
    // excess and not at its end.
    if (produced_ > rec_.size) return Fail("it holds more bytes than its header says");
    if (out == 0 || ended_) {
        ended_ = true;
        if (produced_ != rec_.size) return Fail("it holds fewer bytes than its header says");
        if (crc_ != rec_.crc) return Fail("CRC error");
        // Adds the bytes never loaded to those loaded but not used. With 100 compressed bytes, all
        // loaded, and a stream that ended after 90, 10 are left over.
        uint64_t unused = rec_.compressed - compressedRead_ + (inSize_ - inPos_);
        if (unused > 0)
            return Fail(std::to_string(unused) + " bytes of its compressed size follow the end of its deflate stream");
    }
    return static_cast<int64_t>(out);
}
}  // namespace xpspackage
