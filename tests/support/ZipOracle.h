// The ZIP reader of the package reader held to libzip: both read an archive whole, and a
// refusal by libzip that the reader does not share is a difference, unless it is the one named
// below. Used by the package tests and the fuzz harness.
#pragma once

#include "platform/pipeline/package/package_zip.h"

#include <zip.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_set>

namespace ziporacle {

inline std::string FileBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Opens `path` with the reader and reads every entry to its end; false with the first failure.
// Two entries of one name are left to the package reader by the ZIP layer (the package
// reader refuses two entries that name one part); they are refused here as it would.
inline bool ReaderTakes(const std::string& path, std::string* why, size_t* entries = nullptr) {
    xpspackage::ZipReader zip;
    xpspackage::ZipReader::OpenError oe;
    std::unordered_set<std::string> names;
    std::string twice;
    auto onEntry = [&](uint32_t, std::string_view n, const xpspackage::ZipReader::Record&) {
        if (!names.emplace(n).second && twice.empty()) twice = n;
    };
    if (!zip.Open(path.c_str(), onEntry, &oe, why)) return false;
    if (!twice.empty()) return *why = "two entries are named " + twice, false;
    if (entries) *entries = zip.Count();
    char buf[8192];
    for (uint32_t i = 0; i < zip.Count(); ++i) {
        xpspackage::ZipReader::File f(zip, i);
        int64_t n;
        while ((n = f.Read(buf, sizeof(buf))) > 0) {
        }
        if (n < 0) return *why = f.Error(), false;
    }
    return true;
}

// libzip with its consistency checks (ZIP_CHECKCONS), reading every entry to its end.
inline bool LibzipTakes(const std::string& path, std::string* why) {
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    if (!za) {
        zip_error_t e;
        zip_error_init_with_code(&e, err);
        *why = zip_error_strerror(&e);
        zip_error_fini(&e);
        return false;
    }
    bool ok = true;
    char buf[8192];
    for (zip_int64_t i = 0; ok && i < zip_get_num_entries(za, 0); ++i) {
        zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
        if (!f) {
            *why = zip_strerror(za);
            ok = false;
            break;
        }
        zip_int64_t n;
        while ((n = zip_fread(f, buf, sizeof(buf))) > 0) {
        }
        if (n < 0) *why = zip_file_strerror(f);
        ok = n == 0;
        zip_fclose(f);
    }
    zip_discard(za);
    return ok;
}

// The one deliberate difference: libzip's consistency check also compares the version needed
// to extract and the modification time and date of the local header with the central record;
// the reader does not (they do not decide which bytes an entry holds, and nothing reads them).
// Gives `zip` with those fields of each local header copied from its central record (plain
// archives: no ZIP64 end record, no comment); false when it cannot.
inline bool CopyTimesAndVersions(std::string* zip) {
    auto u16 = [&](size_t at) { return static_cast<uint32_t>(static_cast<unsigned char>((*zip)[at]) | (static_cast<unsigned char>((*zip)[at + 1]) << 8)); };
    auto u32 = [&](size_t at) { return u16(at) | (u16(at + 2) << 16); };
    if (zip->size() < 22 || u32(zip->size() - 22) != 0x06054b50) return false;
    size_t end = zip->size() - 22, pos = u32(end + 16);
    while (pos + 46 <= end && u32(pos) == 0x02014b50) {
        size_t local = u32(pos + 42);
        if (local + 30 > zip->size() || u32(local) != 0x04034b50) return false;
        zip->replace(local + 4, 2, *zip, pos + 6, 2);    // version needed
        zip->replace(local + 10, 4, *zip, pos + 12, 4);  // time, date
        pos += 46 + u16(pos + 28) + u16(pos + 30) + u16(pos + 32);
    }
    return true;
}

// Empty when the reader refuses wherever libzip does; else what differs.
inline std::string Difference(const std::string& path, const std::string& scratch) {
    std::string ours, theirs;
    if (LibzipTakes(path, &theirs) || !ReaderTakes(path, &ours)) return "";
    std::string copy = FileBytes(path);
    std::string unused;
    if (CopyTimesAndVersions(&copy)) {
        std::ofstream(scratch, std::ios::binary | std::ios::trunc) << copy;
        if (LibzipTakes(scratch, &unused)) return "";
    }
    return "libzip refuses it (" + theirs + "), the ZIP reader takes it";
}

}  // namespace ziporacle
