// ZIP writing on zlib: entries deflated into the archive file as they arrive, kept clear of the
// printer's universal exit sequence, and the central directory written at the end.
#include "platform/pipeline/package/package_zip.h"
#include "platform/pipeline/package/package_zip_format.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "platform/pipeline/runtime.h"

namespace xpspackage {

using namespace zipformat;

// Packs local time into the two 16-bit ZIP fields: hours from bit 11, minutes from bit 5, and
// seconds in steps of two. 13:45:30 gives 26624 + 1440 + 15 = 28079. The date counts years from
// 1980.
void DosTimeOf(int64_t t, uint32_t* dosTime, uint32_t* dosDate) {
    time_t tt = static_cast<time_t>(t);
    struct tm tm;
    // The year field cannot express anything before 1980, so such times and failed conversions get
    // the earliest date.
    if (!localtime_r(&tt, &tm) || tm.tm_year < 80) {
        *dosTime = 0;
        *dosDate = (1 << 5) | 1;  // 1980-01-01
        return;
    }
    *dosTime = static_cast<uint32_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    *dosDate = static_cast<uint32_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

// Searches a stream that arrives in pieces of any size. It keeps the last bytes of what came
// before, so a sequence split over several pieces is still found.
void ExitScanner::Feed(const void* data, size_t n) {
    // One byte less than the sequence: the longest part of it that can end one piece without being
    // complete. For the nine bytes of ESC %-12345X this is 8.
    constexpr size_t k = kUniversalExit.size() - 1;
    const char* p = static_cast<const char*>(data);
    // The first k bytes of the stream are collected here, over several pieces if need be, and
    // handed out by Head().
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
        // The joined text is searched first because a match in it starts earlier than one inside
        // the piece. `foundAt_` then holds the first match.
        size_t at = std::string_view(joint, tailLen_ + m).find(kUniversalExit);
        if (at != std::string_view::npos) {
            found_ = true;
            // The joined text starts `tailLen_` bytes before this piece. With 100 bytes fed, a
            // tail of 8 and a match at 3, the sequence starts at 95.
            foundAt_ = fed_ - tailLen_ + at;
        } else if ((at = std::string_view(p, n).find(kUniversalExit)) != std::string_view::npos) {
            found_ = true;
            foundAt_ = fed_ + at;
        }
    }
    // The tail changes only after the search, which needs the old one.
    if (n >= k) {
        std::memcpy(tail_, p + n - k, k);
        tailLen_ = k;
    } else {
        // A short piece pushes out the oldest bytes. With k = 8, a full tail and 3 new bytes, the
        // last 5 old ones move to the front and the 3 follow. The ranges may overlap, hence
        // memmove.
        size_t keep = std::min(tailLen_, k - n);
        std::memmove(tail_, tail_ + tailLen_ - keep, keep);
        std::memcpy(tail_ + keep, p, n);
        tailLen_ = keep + n;
    }
    // Counted last, since the positions above are relative to the bytes fed before this piece.
    fed_ += n;
}

struct ZipWriter::Deflater {
    z_stream s{};
    bool ready = false;
    ~Deflater() {
        if (ready) deflateEnd(&s);
    }
};

// The package library's spill files count against the job's spool budget.
const bool kSpillMetered = (SpillFile::SetMeter(pipeline::ChargeSpool, pipeline::ReleaseSpool), true);

// Takes over `fd`, which the destructor closes.
ZipWriter::ZipWriter(int fd, uint32_t dosTime, uint32_t dosDate) : fd_(fd), dosTime_(dosTime), dosDate_(dosDate) {
    buffer_.reserve(kBlock);
}

ZipWriter::~ZipWriter() {
    if (fd_ >= 0) close(fd_);
    pipeline::ReleaseSpool(spooled_);
}

// Writes the buffer to its place in the file. The buffer holds the last bytes of the archive, so
// it starts at `offset_` minus its size, and Emit, End and DiscardEntry all depend on that.
bool ZipWriter::FlushBuffer(std::string* why) {
    // `spooled_` is the highest offset charged so far. If the file reached 200000 and an entry was
    // discarded back to 100000, writing up to 150000 again costs nothing. The charge comes before
    // the write, so a refused one uses no disk space.
    if (offset_ > spooled_) {
        if (!pipeline::ChargeSpool(offset_ - spooled_)) {
            *why = "the job's temporary files passed their budget";
            failed_ = true;
            return false;
        }
        spooled_ = offset_;
    }
    if (!WriteFully(fd_, offset_ - buffer_.size(), buffer_.data(), buffer_.size(), why)) {
        *why = "writing the archive file failed: " + *why;
        failed_ = true;
        return false;
    }
    buffer_.clear();
    return true;
}

bool ZipWriter::Emit(const void* data, size_t n, std::string* why) {
    // The local header goes out in Begin before `open_` is set, so it is not fed to this scanner.
    // End scans the header in its final form.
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

// Begin uses this for a header with provisional values and End for the final one. For the same
// name and `zip64` the length is the same, which patching in place relies on.
std::string ZipWriter::LocalHeader(const Entry& e, std::string_view name) const {
    std::string h;
    Put32(h, kSigLocal);
    // The version needed to extract: 4.5 for ZIP64, 2.0 for deflate.
    Put16(h, e.zip64 ? 45 : 20);
    // Bit 11 declares the name as UTF-8. A plain ASCII name does not need it.
    Put16(h, NonAscii(name) ? 0x0800 : 0);
    Put16(h, e.method);
    Put16(h, dosTime_);
    Put16(h, dosDate_);
    Put32(h, e.crc);
    Put32(h, e.zip64 ? kMax32 : static_cast<uint32_t>(e.compressed));
    Put32(h, e.zip64 ? kMax32 : static_cast<uint32_t>(e.size));
    Put16(h, static_cast<uint32_t>(name.size()));
    // The extra field is 4 bytes of id and length plus two 8-byte sizes.
    Put16(h, e.zip64 ? 20 : 0);
    h.append(name);
    if (e.zip64) {
        Put16(h, kExtraZip64);
        Put16(h, 16);
        // The size comes before the compressed size, the opposite of the 32-bit fields above. End
        // patches them by the offsets in zip64extra.
        Put64(h, e.size);
        Put64(h, e.compressed);
    }
    return h;
}

// Starts an entry by writing a provisional local header. `attempt` selects another encoding of the
// same content, so that a retry after DiscardEntry gives different compressed bytes.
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
    // End finds the header to patch by this offset, and DiscardEntry goes back to it.
    current_.offset = offset_;
    // A negative level stores the data on the first attempt. Retries deflate it, since stored
    // bytes would come out the same again.
    current_.method = level < 0 && attempt == 0 ? 0 : 8;
    int zlevel = level <= 0 ? Z_DEFAULT_COMPRESSION : level;
    int strategy = Z_DEFAULT_STRATEGY;
    // The first retry uses fixed Huffman codes and a changed level, 9 or, if it was 9 already, 1.
    // Later ones use Huffman coding without string matches.
    if (attempt == 1) {
        strategy = Z_FIXED;
        zlevel = zlevel == 9 ? 1 : 9;
    } else if (attempt >= 2) {
        strategy = Z_HUFFMAN_ONLY;
    }
    // Deflate may add a little to incompressible data: ZIP64 sizes well before 4 GiB.
    current_.zip64 = sizeHint >= 0xF0000000ull;
    // Whether the header has ZIP64 sizes is settled by now and cannot change later, because the
    // data follows it directly. The hint should therefore not be too low for a large entry.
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
            // One deflate state serves all entries. It is reset before its parameters change, so
            // nothing of the entry before is left to be flushed.
            deflateReset(&z_->s);
            deflateParams(&z_->s, zlevel, strategy);
        }
    }
    current_.crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
    holdsExit_ = false;
    // A sequence begun at the end of one entry must not count as continued in the next.
    exitMatched_ = 0;
    entryScan_ = ExitScanner{};
    open_ = true;
    return true;
}

// Feeds input to deflate and emits whatever comes out. Null data with n = 0 is used for a flush or
// the finish.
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
        // Finishing lasts until deflate reports the end of the stream. Otherwise all input must be
        // used and room left in `out`, since a full `out` may mean that more output is waiting.
        if (flush == Z_FINISH ? rc == Z_STREAM_END : (s.avail_in == 0 && s.avail_out != 0)) break;
    }
    return true;
}

// Deflates `p`, with a sync flush after the first four bytes of every universal exit sequence
// (also one begun in the input before): a stored block then never copies one whole.
bool ZipWriter::DeflateSplittingExits(const char* p, size_t n, std::string* why) {
    // `start` is the first byte not yet given to deflate, and `i` the next one to compare. The
    // number of matched bytes is kept in `exitMatched_` across calls.
    size_t start = 0, i = 0;
    while (i < n) {
        if (exitMatched_ == 0) {
            // Outside a match, memchr jumps to the next escape byte, so ordinary data is not
            // compared byte by byte.
            const void* esc = std::memchr(p + i, kUniversalExit[0], n - i);
            if (!esc) break;
            i = static_cast<size_t>(static_cast<const char*>(esc) - p) + 1;
            exitMatched_ = 1;
            continue;
        }
        if (p[i] != kUniversalExit[exitMatched_]) {
            // `i` stays where it is: the byte that broke the match may itself begin a new
            // sequence.
            exitMatched_ = 0;
            continue;
        }
        ++i;
        if (++exitMatched_ == 4) {
            // Input up to and including the fourth byte goes in, then the flush closes the block.
            // If three bytes matched in the call before, i is 1 here and one byte is passed on.
            if (!Deflate(p + start, i - start, Z_NO_FLUSH, why) || !Deflate(nullptr, 0, Z_SYNC_FLUSH, why)) return false;
            start = i;
        }
        if (exitMatched_ == kUniversalExit.size()) exitMatched_ = 0;
    }
    return Deflate(p + start, n - start, Z_NO_FLUSH, why);
}

// Adds content to the open entry. The CRC and size count the bytes as given, before compression.
bool ZipWriter::Write(const void* data, size_t n, std::string* why) {
    if (failed_ || !open_) {
        *why = failed_ ? "an earlier write into the archive failed" : "no entry is open";
        return false;
    }
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        // zlib takes lengths as unsigned int, so larger input goes in pieces of 1 GiB.
        size_t k = std::min<size_t>(n, 1u << 30);
        current_.crc = static_cast<uint32_t>(crc32(current_.crc, reinterpret_cast<const Bytef*>(p), static_cast<uInt>(k)));
        current_.size += k;
        if (current_.method == 8) {
            if (!DeflateSplittingExits(p, k, why)) return false;
        } else {
            // For deflated entries the compressed size is counted in Deflate instead.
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
    // Without ZIP64 the sizes must fit in 32 bits, and all ones is reserved as the ZIP64 mark. The
    // header cannot grow any more, so this is final.
    if (!current_.zip64 && (current_.size >= kMax32 || current_.compressed >= kMax32)) {
        *why = "an entry grew beyond 4 GiB without ZIP64 sizes";
        failed_ = true;
        return false;
    }
    // The local header as it will stand, with the first bytes after it, then the data.
    ExitScanner header;
    // The header is built again because its CRC and sizes, known only now, are part of the bytes
    // that get scanned.
    std::string h = LocalHeader(current_, currentName_);
    header.Feed(h.data(), h.size());
    header.Feed(entryScan_.Head().data(), entryScan_.Head().size());
    if (header.Found() || entryScan_.Found()) {
        // `failed_` stays unset, unlike for other errors: the caller can drop the entry with
        // DiscardEntry and call Begin again with a higher attempt.
        holdsExit_ = true;
        *why = "it would hold the printer's universal exit sequence (ESC %-12345X)";
        return false;
    }
    // Fill in the CRC and sizes of the local header (in the buffer or already in the file).
    unsigned char fix[lfh::kNameLength - lfh::kCrc];
    // `fix` covers the 12 bytes at header offsets 14 to 25: CRC, compressed size and size, in file
    // order.
    Set32(fix, current_.crc);
    Set32(fix + (lfh::kCompressed - lfh::kCrc), current_.zip64 ? kMax32 : static_cast<uint32_t>(current_.compressed));
    Set32(fix + (lfh::kSize - lfh::kCrc), current_.zip64 ? kMax32 : static_cast<uint32_t>(current_.size));
    auto patch = [&](uint64_t at, const unsigned char* p, size_t n) {
        // A header can lie partly in the file and partly in the buffer, so each byte is placed on
        // its own. With the buffer starting at 65536, a patch at 65530 writes six bytes to the
        // file and six to the buffer.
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
    if (!patch(current_.offset + lfh::kCrc, fix, sizeof(fix))) return false;
    if (current_.zip64) {
        unsigned char sizes[16];
        Set64(sizes + zip64extra::kSize, current_.size);
        Set64(sizes + zip64extra::kCompressed, current_.compressed);
        // Skips the fixed header, the name and the extra field's id and length. For a 10-byte name
        // the sizes start 30 + 10 + 4 = 44 bytes into the entry.
        if (!patch(current_.offset + lfh::kFixed + current_.name.length + extra::kFixed, sizes, sizeof(sizes))) return false;
    }
    // Recorded only after the header is patched, so an entry that failed or was discarded before
    // this does not appear in the directory. The raw struct is followed by its name, the layout
    // that WriteDirectory reads back.
    if (!entries_.Append(&current_, sizeof(current_), why) || !entries_.Append(currentName_.data(), currentName_.size(), why)) {
        failed_ = true;
        return false;
    }
    ++entryCount_;
    return true;
}

// Takes the archive back to where the current entry began. It must not be called after a
// successful End, whose record would stay in `entries_`. It does not clear `failed_`.
void ZipWriter::DiscardEntry() {
    uint64_t bufStart = offset_ - buffer_.size();
    // Bytes already in the file past the new end are written over or never read.
    if (current_.offset >= bufStart) buffer_.resize(static_cast<size_t>(current_.offset - bufStart));
    else buffer_.clear();
    // Keeps buffer and offset in step: if the entry began at 60000 and the buffer at 65536, the
    // buffer is emptied and the next flush writes at 60000.
    offset_ = current_.offset;
    open_ = false;
    holdsExit_ = false;
}

// Builds a whole entry in memory and appends it to `out`, which is to stand before the bytes of
// the archive file. Its offset is therefore its place in `out`. On failure `out` and `leading_`
// are unchanged.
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
        // Uses a deflate state of its own, so an entry open in the writer is not disturbed.
        if (deflateInit2(&s, level == 0 ? Z_DEFAULT_COMPRESSION : level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            *why = "out of memory for compression";
            return false;
        }
        // With room for deflateBound bytes, one call with Z_FINISH completes the stream.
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
    // The sizes are known before the header is built, so nothing has to be patched.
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

// Writes the central directory and end records to `sink`. `shift` is the number of bytes that
// precede the archive file's content in the result. Entry data still in `buffer_` is not written
// here.
bool ZipWriter::WriteDirectory(uint64_t shift, Sink& sink, std::string* why) {
    std::string block;
    uint64_t cdStart = shift + offset_;
    uint64_t cdSize = 0;
    auto record = [&](const Entry& e, std::string_view name) {
        // Leading offsets already count from the start of the result, the others from the start of
        // the file.
        uint64_t offset = e.leading ? e.offset : e.offset + shift;
        bool bigSizes = e.zip64 || e.size >= kMax32 || e.compressed >= kMax32;
        bool bigOffset = offset >= kMax32;
        // Holds just the values whose 32-bit fields are all ones, in the order that TakeZip64
        // expects. If only the offset is large, this is 8 bytes and the extra field 12 with its id
        // and length.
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
            Put16(block, kExtraZip64);
            Put16(block, static_cast<uint32_t>(extra.size()));
            block.append(extra);
        }
        // Added up before the block is cleared, since the size covers all records and not just
        // those still in the block.
        cdSize += block.size() - before;
        if (block.size() >= kBlock) {
            sink.Write(block.data(), block.size());
            block.clear();
        }
    };
    for (const Entry& e : leading_) record(e, names_.Get(e.name));
    std::string name;
    for (uint64_t at = 0; at < entries_.Size();) {
        // Each record is read first because it holds the length of the name behind it.
        Entry e;
        if (!entries_.Read(at, &e, sizeof(e))) return *why = "the archive records cannot be read back", false;
        name.resize(e.name.length);
        if (!entries_.Read(at + sizeof(e), name.data(), name.size()))
            return *why = "the archive records cannot be read back", false;
        record(e, name);
        at += sizeof(e) + name.size();
    }
    uint64_t count = leading_.size() + entryCount_;
    // All ones in a field is the mark for ZIP64, so a count of exactly 65535 already needs the
    // larger records.
    bool zip64 = count >= kMax16 || cdStart >= kMax32 || cdSize >= kMax32;
    if (zip64) {
        uint64_t end64 = cdStart + cdSize;
        Put32(block, kSigEnd64);
        // The size of the rest of the record: 56 bytes without the 4 of the signature and the 8 of
        // this field.
        Put64(block, 44);
        Put16(block, (3 << 8) | 45);
        Put16(block, 45);
        Put32(block, 0);
        Put32(block, 0);
        Put64(block, count);
        Put64(block, count);
        Put64(block, cdSize);
        Put64(block, cdStart);
        // The locator stands right before the end record, where a reader looks for it, and gives
        // the offset of the ZIP64 record.
        Put32(block, kSigLocator64);
        Put32(block, 0);
        Put64(block, end64);
        Put32(block, 1);
    }
    Put32(block, kSigEnd);
    Put16(block, 0);
    Put16(block, 0);
    // With ZIP64 the count, size and offset are all set to all ones, even those that would fit, so
    // a reader takes them together from the ZIP64 record.
    Put16(block, zip64 ? kMax16 : static_cast<uint32_t>(count));
    Put16(block, zip64 ? kMax16 : static_cast<uint32_t>(count));
    Put32(block, zip64 ? kMax32 : static_cast<uint32_t>(cdSize));
    Put32(block, zip64 ? kMax32 : static_cast<uint32_t>(cdStart));
    Put16(block, 0);
    sink.Write(block.data(), block.size());
    return true;
}
}  // namespace xpspackage
