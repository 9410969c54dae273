// The spill files of the ZIP reader and writer: bytes appended to an unlinked temporary file
// through a buffer and read back at their offsets through a few cached blocks, and the byte
// strings kept in them by number.
#include "platform/pipeline/package/package_zip.h"
#include "platform/pipeline/package/package_zip_format.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace xpspackage {

using namespace zipformat;

namespace {

// Appended bytes gather in a memory buffer that moves to the temporary file once it reaches a
// block, so a read may take its first bytes from the file and the rest from the buffer.
// SpilledStrings builds on two such files, one with the strings end to end and one with a
// fixed-size span per string, which lets it find string i by multiplication. The two meter
// functions are shared by all spill files of the process and may stay null.
bool (*g_charge)(uint64_t) = nullptr;
void (*g_release)(uint64_t) = nullptr;

}  // namespace

void SpillFile::SetMeter(bool (*charge)(uint64_t), void (*release)(uint64_t)) {
    g_charge = charge;
    g_release = release;
}

SpillFile::~SpillFile() {
    if (fd_ < 0) return;
    close(fd_);
    if (g_release) g_release(flushed_);
}

bool SpillFile::Append(const void* data, size_t n, std::string* why) {
    const char* p = static_cast<const char*>(data);
    buffer_.insert(buffer_.end(), p, p + n);
    size_ += n;
    return buffer_.size() < kBlock || Flush(why);
}

bool SpillFile::Flush(std::string* why) {
    // The file is tried once. If it cannot be opened, flushed_ stays 0, the buffer keeps growing
    // and reads are served from it alone.
    if (!opened_) {
        opened_ = true;
        const char* dir = std::getenv("TMPDIR");
        if (!dir || !*dir) dir = "/tmp";
        fd_ = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    }
    if (fd_ < 0) return true;  // kept in memory
    // What the file holds (flushed_) is charged to the spool budget.
    if (g_charge && !g_charge(buffer_.size())) {
        *why = "the job's temporary files passed their budget";
        return false;
    }
    if (!WriteFully(fd_, flushed_, buffer_.data(), buffer_.size(), why)) {
        *why = "writing the temporary file of the archive records failed: " + *why;
        // The charge is given back because flushed_ has not moved; the destructor releases just
        // what flushed_ counts.
        if (g_release) g_release(buffer_.size());
        return false;
    }
    flushed_ += buffer_.size();
    buffer_.clear();
    return true;
}

// Bytes of the flushed part through the cached blocks, the least recently used one refilled.
bool SpillFile::ReadCached(uint64_t offset, char* p, size_t n) const {
    while (n > 0) {
        uint64_t block = offset / kCacheBlock;
        size_t at = static_cast<size_t>(offset % kCacheBlock);
        size_t k = std::min(n, kCacheBlock - at);
        CacheSlot* slot = nullptr;
        for (CacheSlot& s : cache_)
            if (s.block == block && s.valid >= at + k) slot = &s;
        // A block cached while it was the short end of the file goes stale as the file grows: a
        // slot with 100 valid bytes cannot serve a read ending at byte 150, so the block is read
        // again.
        if (!slot) {
            slot = &cache_[0];
            for (CacheSlot& s : cache_)
                if (s.used < slot->used) slot = &s;
            if (!slot->bytes) slot->bytes.reset(new char[kCacheBlock]);
            uint64_t start = block * kCacheBlock;
            size_t valid = static_cast<size_t>(std::min<uint64_t>(kCacheBlock, flushed_ - start));
            // Unset during the read, so that a failed read does not leave the slot claiming its
            // old block over changed bytes.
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

bool SpillFile::Read(uint64_t offset, void* buf, size_t n) const {
    // Compared by subtraction, as offset + n could overflow.
    if (offset > size_ || n > size_ - offset) return false;
    char* p = static_cast<char*>(buf);
    if (offset < flushed_) {
        size_t k = static_cast<size_t>(std::min<uint64_t>(n, flushed_ - offset));
        if (!(k >= kCacheBlock ? ReadFully(fd_, offset, p, k) : ReadCached(offset, p, k))) return false;
        p += k;
        n -= k;
        offset += k;
    }
    if (n > 0) std::memcpy(p, buffer_.data() + (offset - flushed_), n);
    return true;
}

bool SpilledStrings::Add(std::string_view s, std::string* why) {
    // The offset must be taken before the append moves the end.
    Span span{bytes_.Size(), s.size()};
    if (!bytes_.Append(s.data(), s.size(), why) || !spans_.Append(&span, sizeof(span), why)) return false;
    ++count_;
    return true;
}

bool SpilledStrings::Get(uint64_t i, std::string* out) const {
    Span span;
    if (i >= count_ || !spans_.Read(i * sizeof(Span), &span, sizeof(span))) return false;
    out->resize(static_cast<size_t>(span.length));
    return bytes_.Read(span.offset, out->data(), out->size());
}
}  // namespace xpspackage
