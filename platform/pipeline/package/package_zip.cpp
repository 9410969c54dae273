// ZIP reading and writing on zlib: central directory records only, entries inflated and
// deflated in blocks.
#include "platform/pipeline/package/package_zip.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace xpspackage {

namespace {

constexpr size_t kBlock = 64 * 1024;
constexpr uint32_t kSigLocal = 0x04034b50;
constexpr uint32_t kSigCentral = 0x02014b50;
constexpr uint32_t kSigEnd = 0x06054b50;
constexpr uint32_t kSigEnd64 = 0x06064b50;
constexpr uint32_t kSigLocator64 = 0x07064b50;
constexpr uint32_t kMax32 = 0xFFFFFFFFu;
constexpr uint16_t kMax16 = 0xFFFF;

uint16_t Get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t Get64(const unsigned char* p) { return Get32(p) | (static_cast<uint64_t>(Get32(p + 4)) << 32); }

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
void Set32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
}

bool NonAscii(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

}  // namespace

// ---- small containers --------------------------------------------------------------------------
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
ZipReader::~ZipReader() {
    if (fd_ >= 0) close(fd_);
}

bool ZipReader::ReadAt(uint64_t offset, void* buf, size_t n) const {
    char* p = static_cast<char*>(buf);
    while (n > 0) {
        ssize_t got = pread(fd_, p, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
        offset += static_cast<uint64_t>(got);
    }
    return true;
}

bool ZipReader::OpenImpl(const char* path, OpenError* error, std::string* why, EntryFn fn, void* ctx) {
    auto fail = [&](OpenError e, std::string w) {
        *error = e;
        *why = std::move(w);
        return false;
    };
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
    if (fileSize_ < 22) return fail(OpenError::NotZip, "too short for a ZIP archive");

    // The end record: within the last 64 KiB + 22 bytes (its comment may be up to 65535 bytes).
    size_t tail = static_cast<size_t>(std::min<uint64_t>(fileSize_, 0xFFFF + 22));
    std::vector<unsigned char> buf(tail);
    uint64_t tailStart = fileSize_ - tail;
    if (!ReadAt(tailStart, buf.data(), tail)) return fail(OpenError::Access, "read error");
    size_t endPos = SIZE_MAX;
    for (size_t i = tail - 22 + 1; i-- > 0;) {
        if (Get32(&buf[i]) == kSigEnd && i + 22 + Get16(&buf[i + 20]) <= tail) {
            endPos = i;
            break;
        }
    }
    if (endPos == SIZE_MAX) return fail(OpenError::NotZip, "no end of central directory record");
    const unsigned char* end = &buf[endPos];
    uint64_t endOffset = tailStart + endPos;
    uint16_t disk = Get16(end + 4), cdDisk = Get16(end + 6);
    uint64_t countHere = Get16(end + 8), count = Get16(end + 10);
    uint64_t cdSize = Get32(end + 12), cdOffset = Get32(end + 16);
    if (count == kMax16 || countHere == kMax16 || cdSize == kMax32 || cdOffset == kMax32) {
        // ZIP64: the locator right before the end record names the ZIP64 end record.
        if (endOffset < 20) return fail(OpenError::Corrupt, "the ZIP64 end of central directory locator is missing");
        unsigned char loc[20];
        if (!ReadAt(endOffset - 20, loc, sizeof(loc))) return fail(OpenError::Access, "read error");
        if (Get32(loc) != kSigLocator64) return fail(OpenError::Corrupt, "the ZIP64 end of central directory locator is missing");
        uint64_t end64Offset = Get64(loc + 8);
        unsigned char e64[56];
        if (end64Offset + sizeof(e64) > endOffset || !ReadAt(end64Offset, e64, sizeof(e64)) || Get32(e64) != kSigEnd64)
            return fail(OpenError::Corrupt, "the ZIP64 end of central directory record is damaged");
        disk = static_cast<uint16_t>(Get32(e64 + 16) ? 1 : 0);
        cdDisk = static_cast<uint16_t>(Get32(e64 + 20) ? 1 : 0);
        countHere = Get64(e64 + 24);
        count = Get64(e64 + 32);
        cdSize = Get64(e64 + 40);
        cdOffset = Get64(e64 + 48);
        endOffset = end64Offset;
    }
    if (disk != 0 || cdDisk != 0 || countHere != count) return fail(OpenError::Corrupt, "multi-disk archives are not supported");
    if (cdOffset > endOffset || cdSize > endOffset - cdOffset)
        return fail(OpenError::Corrupt, "the central directory lies outside the archive");
    if (count > cdSize / 46 || count > 0xFFFFFFF0ull) return fail(OpenError::Corrupt, "the central directory entry count is wrong");
    directoryOffset_ = cdOffset;

    // Central directory records, read in blocks.
    std::vector<unsigned char> block(kBlock + 0x30000);
    size_t have = 0, pos = 0;
    uint64_t next = cdOffset, cdEnd = cdOffset + cdSize;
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
    for (uint64_t i = 0; i < count; ++i) {
        std::string where = "central directory entry " + std::to_string(i);
        if (!need(46) || Get32(&block[pos]) != kSigCentral) return fail(OpenError::Corrupt, where + " is damaged");
        const unsigned char* h = &block[pos];
        Record r;
        r.flags = Get16(h + 8);
        r.method = Get16(h + 10);
        r.crc = Get32(h + 16);
        r.compressed = Get32(h + 20);
        r.size = Get32(h + 24);
        size_t nameLen = Get16(h + 28), extraLen = Get16(h + 30), commentLen = Get16(h + 32);
        uint32_t diskStart = Get16(h + 34);
        r.localOffset = Get32(h + 42);
        size_t total = 46 + nameLen + extraLen + commentLen;
        if (!need(total)) return fail(OpenError::Corrupt, where + " is truncated");
        h = &block[pos];
        std::string_view name(reinterpret_cast<const char*>(h + 46), nameLen);
        const unsigned char* x = h + 46 + nameLen;
        const unsigned char* xEnd = x + extraLen;
        while (xEnd - x >= 4) {
            uint16_t id = Get16(x), len = Get16(x + 2);
            const unsigned char* d = x + 4;
            if (static_cast<size_t>(xEnd - d) < len) break;
            if (id == 0x0001) {
                const unsigned char* p = d;
                const unsigned char* pe = d + len;
                auto take = [&](uint64_t* v) {
                    if (pe - p < 8) return false;
                    *v = Get64(p);
                    p += 8;
                    return true;
                };
                bool ok = true;
                if (r.size == kMax32) ok = ok && take(&r.size);
                if (r.compressed == kMax32) ok = ok && take(&r.compressed);
                if (r.localOffset == kMax32) ok = ok && take(&r.localOffset);
                if (!ok) return fail(OpenError::Corrupt, where + " has a damaged ZIP64 field");
            }
            x = d + len;
        }
        if (diskStart != 0 && diskStart != kMax16) return fail(OpenError::Corrupt, "multi-disk archives are not supported");
        if (r.localOffset >= cdOffset) return fail(OpenError::Corrupt, where + " points outside the archive");
        fn(ctx, static_cast<uint32_t>(i), name, r);
        records_.push_back(r);
        pos += total;
    }
    return true;
}

struct ZipReader::File::Inflater {
    z_stream s{};
    bool ready = false;
    ~Inflater() {
        if (ready) inflateEnd(&s);
    }
};

ZipReader::File::File(const ZipReader& zip, uint32_t index) : zip_(zip), rec_(zip.records_[index]) {}
ZipReader::File::~File() = default;

int64_t ZipReader::File::Fail(std::string why) {
    failed_ = true;
    error_ = std::move(why);
    return -1;
}

bool ZipReader::File::Start() {
    started_ = true;
    if (rec_.flags & 1) return Fail("encrypted entries are not supported"), false;
    if (rec_.method != 0 && rec_.method != 8)
        return Fail("compression method " + std::to_string(rec_.method) + " is not supported"), false;
    unsigned char h[30];
    if (!zip_.ReadAt(rec_.localOffset, h, sizeof(h)) || Get32(h) != kSigLocal)
        return Fail("its local header is missing"), false;
    dataOffset_ = rec_.localOffset + 30 + Get16(h + 26) + Get16(h + 28);
    if (dataOffset_ > zip_.directoryOffset_ || rec_.compressed > zip_.directoryOffset_ - dataOffset_)
        return Fail("its data runs past the end of the entries"), false;
    if (rec_.method == 0 && rec_.compressed != rec_.size) return Fail("stored with two different sizes"), false;
    in_.reset(new char[kBlock]);
    if (rec_.method == 8) {
        z_ = std::make_unique<Inflater>();
        if (inflateInit2(&z_->s, -MAX_WBITS) != Z_OK) return Fail("out of memory for inflation"), false;
        z_->ready = true;
    }
    crc_ = static_cast<uint32_t>(crc32(0, nullptr, 0));
    return true;
}

bool ZipReader::File::Fill() {
    size_t want = static_cast<size_t>(std::min<uint64_t>(kBlock, rec_.compressed - compressedRead_));
    if (want == 0) return false;
    if (!zip_.ReadAt(dataOffset_ + compressedRead_, in_.get(), want)) return Fail("read error"), false;
    compressedRead_ += want;
    inSize_ = want;
    inPos_ = 0;
    return true;
}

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
            if (inPos_ == inSize_ && compressedRead_ < rec_.compressed && !Fill()) return -1;
            s.next_in = reinterpret_cast<Bytef*>(in_.get() + inPos_);
            s.avail_in = static_cast<uInt>(inSize_ - inPos_);
            s.next_out = reinterpret_cast<Bytef*>(buf);
            s.avail_out = static_cast<uInt>(std::min<size_t>(cap, 1u << 30));
            int rc = inflate(&s, Z_NO_FLUSH);
            inPos_ = inSize_ - s.avail_in;
            out = static_cast<size_t>(reinterpret_cast<char*>(s.next_out) - buf);
            if (rc == Z_STREAM_END) {
                ended_ = true;
                break;
            }
            if (rc == Z_BUF_ERROR && s.avail_in == 0 && compressedRead_ >= rec_.compressed)
                return Fail("the compressed data ends early");
            if (rc != Z_OK && rc != Z_BUF_ERROR)
                return Fail(std::string("the compressed data is invalid") + (s.msg ? std::string(": ") + s.msg : ""));
        }
    }
    produced_ += out;
    if (out > 0) crc_ = static_cast<uint32_t>(crc32(crc_, reinterpret_cast<const Bytef*>(buf), static_cast<uInt>(out)));
    if (produced_ > rec_.size) return Fail("it holds more bytes than its header says");
    if (out == 0 || ended_) {
        ended_ = true;
        if (produced_ != rec_.size) return Fail("it holds fewer bytes than its header says");
        if (crc_ != rec_.crc) return Fail("CRC error");
    }
    return static_cast<int64_t>(out);
}

// ---- writing -----------------------------------------------------------------------------------
void ExitScanner::Feed(const void* data, size_t n) {
    constexpr size_t k = kUniversalExit.size() - 1;
    const char* p = static_cast<const char*>(data);
    if (headLen_ < k) {
        size_t m = std::min(n, k - headLen_);
        std::memcpy(head_ + headLen_, p, m);
        headLen_ += m;
    }
    if (!found_ && n > 0) {
        // One that begins in the tail of the pieces before, then one inside this piece.
        char joint[2 * k];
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

ZipWriter::~ZipWriter() {
    if (fd_ >= 0) close(fd_);
}

bool ZipWriter::FlushBuffer(std::string* why) {
    const char* p = buffer_.data();
    size_t n = buffer_.size();
    uint64_t at = offset_ - n;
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
        size_t k = std::min(n, kBlock - buffer_.size());
        buffer_.insert(buffer_.end(), p, p + k);
        offset_ += k;
        p += k;
        n -= k;
        if (buffer_.size() >= kBlock && !FlushBuffer(why)) return false;
    }
    return true;
}

std::string ZipWriter::LocalHeader(const Entry& e, std::string_view name) const {
    std::string h;
    Put32(h, kSigLocal);
    Put16(h, e.zip64 ? 45 : 20);
    Put16(h, NonAscii(name) ? 0x0800 : 0);
    Put16(h, e.method);
    Put16(h, dosTime_);
    Put16(h, dosDate_);
    Put32(h, e.crc);
    Put32(h, e.zip64 ? kMax32 : static_cast<uint32_t>(e.compressed));
    Put32(h, e.zip64 ? kMax32 : static_cast<uint32_t>(e.size));
    Put16(h, static_cast<uint32_t>(name.size()));
    Put16(h, e.zip64 ? 20 : 0);
    h.append(name);
    if (e.zip64) {
        Put16(h, 0x0001);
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
    current_.name = names_.Add(name);
    current_.offset = offset_;
    current_.method = level < 0 && attempt == 0 ? 0 : 8;
    int zlevel = level <= 0 ? Z_DEFAULT_COMPRESSION : level;
    int strategy = Z_DEFAULT_STRATEGY;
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
            deflateReset(&z_->s);
            deflateParams(&z_->s, zlevel, strategy);
        }
    }
    current_.crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
    holdsExit_ = false;
    exitMatched_ = 0;
    entryScan_ = ExitScanner{};
    open_ = true;
    return true;
}

bool ZipWriter::Deflate(const void* data, size_t n, int flush, std::string* why) {
    z_stream& s = z_->s;
    s.next_in = reinterpret_cast<Bytef*>(const_cast<void*>(data));
    s.avail_in = static_cast<uInt>(n);
    unsigned char out[16384];
    while (true) {
        s.next_out = out;
        s.avail_out = sizeof(out);
        int rc = deflate(&s, flush);
        if (rc == Z_STREAM_ERROR) {
            *why = "compression failed";
            failed_ = true;
            return false;
        }
        size_t made = sizeof(out) - s.avail_out;
        current_.compressed += made;
        if (made && !Emit(out, made, why)) return false;
        if (flush == Z_FINISH ? rc == Z_STREAM_END : (s.avail_in == 0 && s.avail_out != 0)) break;
    }
    return true;
}

// Deflates `p`, with a sync flush after the first four bytes of every universal exit sequence
// (also one begun in the input before): a stored block then never copies one whole.
bool ZipWriter::DeflateSplittingExits(const char* p, size_t n, std::string* why) {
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
            exitMatched_ = 0;
            continue;
        }
        ++i;
        if (++exitMatched_ == 4) {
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
    if (!current_.zip64 && (current_.size >= kMax32 || current_.compressed >= kMax32)) {
        *why = "an entry grew beyond 4 GiB without ZIP64 sizes";
        failed_ = true;
        return false;
    }
    // The local header as it will stand, with the first bytes after it, then the data.
    ExitScanner header;
    std::string h = LocalHeader(current_, names_.Get(current_.name));
    header.Feed(h.data(), h.size());
    header.Feed(entryScan_.Head().data(), entryScan_.Head().size());
    if (header.Found() || entryScan_.Found()) {
        holdsExit_ = true;
        *why = "it would hold the printer's universal exit sequence (ESC %-12345X)";
        return false;
    }
    // Fill in the CRC and sizes of the local header (in the buffer or already in the file).
    unsigned char fix[12];
    Set32(fix, current_.crc);
    Set32(fix + 4, current_.zip64 ? kMax32 : static_cast<uint32_t>(current_.compressed));
    Set32(fix + 8, current_.zip64 ? kMax32 : static_cast<uint32_t>(current_.size));
    auto patch = [&](uint64_t at, const unsigned char* p, size_t n) {
        uint64_t bufStart = offset_ - buffer_.size();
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
    if (!patch(current_.offset + 14, fix, sizeof(fix))) return false;
    if (current_.zip64) {
        unsigned char sizes[16];
        Set32(sizes, static_cast<uint32_t>(current_.size));
        Set32(sizes + 4, static_cast<uint32_t>(current_.size >> 32));
        Set32(sizes + 8, static_cast<uint32_t>(current_.compressed));
        Set32(sizes + 12, static_cast<uint32_t>(current_.compressed >> 32));
        if (!patch(current_.offset + 30 + current_.name.length + 4, sizes, sizeof(sizes))) return false;
    }
    entries_.push_back(current_);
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

void ZipWriter::WriteDirectory(uint64_t shift, Sink& sink) {
    std::string block;
    uint64_t cdStart = shift + offset_;
    uint64_t cdSize = 0;
    auto record = [&](const Entry& e) {
        std::string_view name = names_.Get(e.name);
        uint64_t offset = e.leading ? e.offset : e.offset + shift;
        bool bigSizes = e.zip64 || e.size >= kMax32 || e.compressed >= kMax32;
        bool bigOffset = offset >= kMax32;
        std::string extra;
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
            Put16(block, 0x0001);
            Put16(block, static_cast<uint32_t>(extra.size()));
            block.append(extra);
        }
        cdSize += block.size() - before;
        if (block.size() >= kBlock) {
            sink.Write(block.data(), block.size());
            block.clear();
        }
    };
    for (const Entry& e : leading_) record(e);
    for (size_t i = 0; i < entries_.size(); ++i) record(entries_[i]);
    uint64_t count = leading_.size() + entries_.size();
    bool zip64 = count >= kMax16 || cdStart >= kMax32 || cdSize >= kMax32;
    if (zip64) {
        uint64_t end64 = cdStart + cdSize;
        Put32(block, kSigEnd64);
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
        Put64(block, end64);
        Put32(block, 1);
    }
    Put32(block, kSigEnd);
    Put16(block, 0);
    Put16(block, 0);
    Put16(block, zip64 ? kMax16 : static_cast<uint32_t>(count));
    Put16(block, zip64 ? kMax16 : static_cast<uint32_t>(count));
    Put32(block, zip64 ? kMax32 : static_cast<uint32_t>(cdSize));
    Put32(block, zip64 ? kMax32 : static_cast<uint32_t>(cdStart));
    Put16(block, 0);
    sink.Write(block.data(), block.size());
}

}  // namespace xpspackage
