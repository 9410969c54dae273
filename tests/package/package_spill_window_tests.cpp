// Records in the pipeline's shared spill file, released while others of the same size are
// held; and the ZIP reader's read-ahead window, with reads that end at its edge and one byte
// past it.
#include "platform/pipeline/internal.h"
#include "tests/support/ZipOracle.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string Pattern(char tag, size_t n) {
    std::string s(n, tag);
    for (size_t i = 0; i < n; i += 97) s[i] = static_cast<char>(tag + 1 + i % 13);
    return s;
}

struct Held {
    uint64_t at = 0;
    std::string bytes;
};

Held Spill(const std::string& bytes) {
    Held h{0, bytes};
    EXPECT_EQ(pipeline::SpillRecord(bytes.data(), bytes.size(), &h.at), S_OK);
    return h;
}

void ExpectIntact(const Held& h, const char* what) {
    std::string back(h.bytes.size(), '\0');
    EXPECT_EQ(pipeline::ReadSpilledRecord(h.at, back.data(), back.size()), S_OK) << what;
    EXPECT_TRUE(back == h.bytes) << what << " does not read back intact";
}

bool Overlap(const Held& a, const Held& b) { return a.at < b.at + b.bytes.size() && b.at < a.at + a.bytes.size(); }

// Sizes within one block of the file, and across blocks that two records share.
TEST(SpillFile, ARecordReleasedBesideOneOfTheSameSizeLeavesItIntactAndNeverUnderANewOne) {
    for (size_t size : {size_t(1000), size_t(100000)}) {
        SCOPED_TRACE(size);
        Held a = Spill(Pattern('a', size)), b = Spill(Pattern('b', size));
        ASSERT_FALSE(Overlap(a, b));
        pipeline::ReleaseSpilledRecord(a.at, size);
        ExpectIntact(b, "the record held");
        Held c = Spill(Pattern('c', size));
        EXPECT_FALSE(Overlap(b, c)) << "a new record at " << c.at << " over the one held at " << b.at;
        ExpectIntact(b, "the record held, after a new one");
        ExpectIntact(c, "the new record");
        pipeline::ReleaseSpilledRecord(b.at, size);
        ExpectIntact(c, "the new record, after the other is released");
        pipeline::ReleaseSpilledRecord(c.at, size);
    }
}

// ---- the ZIP reader's read-ahead window --------------------------------------------------------
void Put16(std::string& s, uint32_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void Put32(std::string& s, uint32_t v) {
    Put16(s, v & 0xFFFF);
    Put16(s, v >> 16);
}

// A ZIP archive of stored entries, written field by field (no extra fields).
std::string StoredZip(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string out, cd;
    for (const auto& [name, data] : entries) {
        uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
        uint32_t offset = static_cast<uint32_t>(out.size());
        auto fields = [&](std::string& s) {
            Put16(s, 20);
            Put16(s, 0);  // flags
            Put16(s, 0);  // stored
            Put16(s, 0);
            Put16(s, 0x21);
            Put32(s, crc);
            Put32(s, static_cast<uint32_t>(data.size()));
            Put32(s, static_cast<uint32_t>(data.size()));
            Put16(s, static_cast<uint32_t>(name.size()));
            Put16(s, 0);
        };
        Put32(out, 0x04034b50);
        fields(out);
        out += name + data;
        Put32(cd, 0x02014b50);
        Put16(cd, 20);
        fields(cd);
        Put16(cd, 0);
        Put16(cd, 0);
        Put16(cd, 0);
        Put32(cd, 0);
        Put32(cd, offset);
        cd += name;
    }
    uint32_t cdOffset = static_cast<uint32_t>(out.size());
    out += cd;
    Put32(out, 0x06054b50);
    Put16(out, 0);
    Put16(out, 0);
    Put16(out, static_cast<uint32_t>(entries.size()));
    Put16(out, static_cast<uint32_t>(entries.size()));
    Put32(out, static_cast<uint32_t>(cd.size()));
    Put32(out, cdOffset);
    Put16(out, 0);
    return out;
}

// The window is 64 KiB from the read that fills it; the first local header fills it at 0.
// Shifting every later header, name and entry by one byte at a time makes some read of
// each kind end exactly at the window's edge, and some one byte past it, in some layout.
TEST(ZipReadAheadWindow, ReadsEndingAtItsEdgeOrJustPastItGiveTheFilesBytes) {
    std::string path = testing::TempDir() + "/window.zip";
    for (size_t shift = 0; shift < 96; ++shift) {
        SCOPED_TRACE(shift);
        std::vector<std::pair<std::string, std::string>> entries;
        entries.emplace_back("filler", Pattern('f', 65536 - 400 + shift));
        for (int k = 0; k < 700; ++k)
            entries.emplace_back("e/" + std::to_string(k) + std::string(k % 7, 'n'), Pattern(static_cast<char>('A' + k % 26), 20 + k % 19));
        std::ofstream(path, std::ios::binary | std::ios::trunc) << StoredZip(entries);
        std::string why;
        size_t count = 0;
        EXPECT_TRUE(ziporacle::ReaderTakes(path, &why, &count)) << why;
        EXPECT_EQ(count, entries.size());
        // The bytes too, not only their CRC: every entry as written.
        xpspackage::ZipReader zip;
        xpspackage::ZipReader::OpenError oe;
        ASSERT_TRUE(zip.Open(path.c_str(), [](uint32_t, std::string_view, const xpspackage::ZipReader::Record&) {}, &oe, &why));
        for (uint32_t i = 0; i < zip.Count(); ++i) {
            xpspackage::ZipReader::File f(zip, i);
            std::string got(entries[i].second.size() + 1, '\0');
            int64_t n = f.Read(got.data(), got.size());
            ASSERT_EQ(n, static_cast<int64_t>(entries[i].second.size())) << entries[i].first << ": " << f.Error();
            got.resize(static_cast<size_t>(n));
            ASSERT_TRUE(got == entries[i].second) << entries[i].first;
        }
    }
    unlink(path.c_str());
}

}  // namespace
