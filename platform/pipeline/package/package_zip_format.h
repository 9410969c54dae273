// ZIP record layouts for the package's ZIP reader and writer: signatures, field offsets, and
// little-endian reads and writes of the fields.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>

namespace xpspackage::zipformat {

constexpr size_t kBlock = 64 * 1024;
constexpr uint32_t kSigLocal = 0x04034b50;
constexpr uint32_t kSigCentral = 0x02014b50;
constexpr uint32_t kSigEnd = 0x06054b50;
constexpr uint32_t kSigEnd64 = 0x06064b50;
constexpr uint32_t kSigLocator64 = 0x07064b50;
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
constexpr size_t kSize = 0, kCompressed = 8;
}
namespace datadesc {  // data descriptor after its optional signature; the sizes are 4 or 8 bytes
constexpr size_t kSignatureLength = 4, kCrc = 0, kCompressed = 4;
}
constexpr uint32_t kSigDescriptor = 0x08074b50;
constexpr uint16_t kExtraZip64 = 0x0001;
constexpr uint16_t kFlagEncrypted = 0x0001, kFlagDescriptor = 0x0008, kFlagStrongEncryption = 0x0040;

inline uint16_t Get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Get32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t Get64(const unsigned char* p) { return Get32(p) | (static_cast<uint64_t>(Get32(p + 4)) << 32); }

inline void Put16(std::string& s, uint32_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void Put32(std::string& s, uint32_t v) {
    Put16(s, v & 0xFFFF);
    Put16(s, v >> 16);
}
inline void Put64(std::string& s, uint64_t v) {
    Put32(s, static_cast<uint32_t>(v));
    Put32(s, static_cast<uint32_t>(v >> 32));
}
inline void Set32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
}
inline void Set64(unsigned char* p, uint64_t v) {
    Set32(p, static_cast<uint32_t>(v));
    Set32(p + 4, static_cast<uint32_t>(v >> 32));
}

inline bool NonAscii(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// n bytes at offset of the file, read through short reads and interruptions; false at its end
// or on an error.
inline bool ReadFully(int fd, uint64_t offset, char* p, size_t n) {
    while (n > 0) {
        ssize_t got = pread(fd, p, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
        offset += static_cast<uint64_t>(got);
    }
    return true;
}

// n bytes written at offset of the file through short writes and interruptions; false with
// what went wrong in `why` (a file that takes no byte is full).
inline bool WriteFully(int fd, uint64_t offset, const char* p, size_t n, std::string* why) {
    while (n > 0) {
        ssize_t w = pwrite(fd, p, n, static_cast<off_t>(offset));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return *why = w < 0 ? std::strerror(errno) : "no space", false;
        p += w;
        n -= static_cast<size_t>(w);
        offset += static_cast<uint64_t>(w);
    }
    return true;
}

}  // namespace xpspackage::zipformat
