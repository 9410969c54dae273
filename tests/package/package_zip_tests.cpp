// The ZIP layer of the package reader and writer: archives written are read back by libzip
// and by the reader, with ZIP64 end records past 65535 entries.
#include "platform/pipeline/package/package_zip.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace xpspackage;

namespace {

// Borrows the stream: the creator opens and closes it, and it must stay open while the sink is in
// use.
struct FileSink : ZipWriter::Sink {
    explicit FileSink(FILE* f) : file(f) {}
    // A fatal assertion returns from Write alone, so after a short write the caller goes on with
    // the test marked failed.
    void Write(const void* data, size_t n) override { ASSERT_EQ(std::fwrite(data, 1, n, file), n); }
    FILE* file;
};

// mkstemp fills in the X characters and creates the file, so the name is taken before anything is
// written. The caller unlinks it.
std::string ScratchFile(const char* stem) {
    std::string path = std::string("/tmp/") + stem + ".XXXXXX";
    int fd = mkstemp(path.data());
    close(fd);
    return path;
}

// Writes `entries` (name, content, level) after one leading entry into an archive file.
std::string WriteArchive(const std::vector<std::tuple<std::string, std::string, int>>& entries) {
    std::string body = ScratchFile("zipbody");
    int fd = open(body.c_str(), O_RDWR);
    // The body loses its name at once but lives on through the descriptor, so no path is left to
    // remove.
    unlink(body.c_str());
    ZipWriter zip(fd, 0, (1 << 5) | 1);
    std::string why;
    for (const auto& [name, content, level] : entries) {
        EXPECT_TRUE(zip.Begin(name, level, content.size(), &why)) << why;
        // In two writes, to cross a call boundary.
        EXPECT_TRUE(zip.Write(content.data(), content.size() / 2, &why)) << why;
        // The second write takes what the halving left: 5 bytes go as 2 and 3, and empty content
        // makes two writes of 0 bytes.
        EXPECT_TRUE(zip.Write(content.data() + content.size() / 2, content.size() - content.size() / 2, &why)) << why;
        EXPECT_TRUE(zip.End(&why)) << why;
    }
    std::string leading;
    // Added last but placed first: its bytes go to a string instead of the body, and the tests
    // find it at index 0.
    EXPECT_TRUE(zip.AddLeading("[Content_Types].xml", "<Types/>", 0, &leading, &why)) << why;
    // The pread below goes straight to the descriptor, so the body must be complete in the file
    // first.
    EXPECT_TRUE(zip.Flush(&why)) << why;
    std::string path = ScratchFile("ziptest");
    FILE* f = std::fopen(path.c_str(), "wb");
    FileSink sink(f);
    sink.Write(leading.data(), leading.size());
    std::vector<char> buf(zip.Size());
    EXPECT_EQ(pread(zip.Descriptor(), buf.data(), buf.size(), 0), static_cast<ssize_t>(buf.size()));
    sink.Write(buf.data(), buf.size());
    // In the finished file the body starts after the leading bytes, so the directory is given that
    // length as its shift.
    EXPECT_TRUE(zip.WriteDirectory(leading.size(), sink, &why)) << why;
    std::fclose(f);
    return path;
}

// Problems come back as marker strings, so a comparison with the expected content fails and the
// caller needs no separate check.
std::string ReadWithLibzip(zip_t* za, const char* name) {
    zip_file_t* f = zip_fopen(za, name, 0);
    if (!f) return "<missing>";
    std::string out;
    char buf[4096];
    zip_int64_t n;
    while ((n = zip_fread(f, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    zip_fclose(f);
    // n still holds the result that ended the loop: 0 at the end of the entry, negative on a read
    // error.
    return n < 0 ? "<damaged>" : out;
}

std::string ReadWithReader(const ZipReader& zip, uint32_t index) {
    ZipReader::File f(zip, index);
    std::string out;
    char buf[1000];  // smaller than the entries: several inflate calls
    int64_t n;
    while ((n = f.Read(buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    return n < 0 ? "<damaged: " + f.Error() + ">" : out;
}

// Records read back across the buffer's flushes, from the file or from memory when no
// temporary file can be made.
TEST(PackageZip, SpilledRecordsReadBackAtTheirOffsets) {
    for (const char* tmp : {"/tmp", "/nonexistent-folder"}) {
        const char* saved = std::getenv("TMPDIR");
        // setenv may invalidate the pointer from getenv, so the value is copied first; afterwards
        // the pointer only tells whether the variable was set.
        std::string keep = saved ? saved : "";
        setenv("TMPDIR", tmp, 1);
        SpillFile spill;
        std::string why;
        std::string all;
        for (uint32_t i = 0; i < 40000; ++i) {
            // Lengths vary with i, from "0;" with 2 bytes to "6......;" with 8, so record ends do
            // not line up with block ends.
            std::string rec = std::to_string(i) + std::string(i % 7, '.') + ";";
            ASSERT_TRUE(spill.Append(rec.data(), rec.size(), &why)) << why;
            all += rec;
        }
        if (saved) setenv("TMPDIR", keep.c_str(), 1); else unsetenv("TMPDIR");
        // The records add up to 348885 bytes, against the 196608 asked for here.
        ASSERT_GT(all.size(), 3u * 65536) << "the records must cross several flushes";
        EXPECT_EQ(spill.Size(), all.size());
        // The 9 bytes at 65530 run to 65539, across the 65536 mark; the last offset ends exactly
        // at the end of the data.
        for (size_t at : {size_t(0), size_t(65530), all.size() / 2, all.size() - 9}) {
            std::string got(9, '\0');
            ASSERT_TRUE(spill.Read(at, got.data(), got.size())) << tmp << " at " << at;
            EXPECT_EQ(got, all.substr(at, 9)) << tmp << " at " << at;
        }
        char c;
        EXPECT_FALSE(spill.Read(all.size(), &c, 1)) << "read past the end";
    }
}

// Reads between appends: bytes read while the file ended inside a block are read again once
// it grew; reads that cross the end of an earlier append join the pieces.
TEST(PackageZip, SpilledRecordsReadBackWhileTheFileGrows) {
    SpillFile spill;
    std::string why, all;
    std::vector<size_t> ends;
    for (size_t size : {70000, 70000, 5, 90001, 3}) {
        std::string rec(size, '\0');
        // Each letter follows from its offset in the whole file, since all grows only after the
        // loop. 7 and 26 share no factor, so 26 neighbouring bytes all differ and a shifted read
        // shows.
        for (size_t i = 0; i < size; ++i) rec[i] = static_cast<char>('a' + (all.size() + i) * 7 % 26);
        ASSERT_TRUE(spill.Append(rec.data(), rec.size(), &why)) << why;
        all += rec;
        ends.push_back(all.size());
        for (size_t end : ends)
            for (size_t len : {size_t(20), size_t(40000)}) {
                // Centres the read on an append's end. For end 70000 and length 20 it starts at
                // 69990; in the first round only 10 bytes exist there, so the next line cuts the
                // length to 10.
                size_t at = end > len / 2 ? end - len / 2 : 0;
                len = std::min(len, all.size() - at);
                std::string got(len, '\0');
                ASSERT_TRUE(spill.Read(at, got.data(), len)) << "at " << at << " size " << len;
                ASSERT_EQ(got, all.substr(at, len)) << "at " << at << " size " << len;
            }
    }
}

TEST(PackageZip, WrittenEntriesReadBackByLibzipAndTheReader) {
    std::string noisy;
    uint32_t x = 12345;
    for (int i = 0; i < 300000; ++i) {
        // Unsigned arithmetic wraps, so the bytes are the same in each run. The top byte is taken
        // because the low bits of such a generator repeat quickly.
        x = x * 1103515245u + 12345u;
        noisy.push_back(static_cast<char>(x >> 24));
    }
    std::vector<std::tuple<std::string, std::string, int>> entries = {
        {"Documents/1/Pages/1.fpage", std::string(200000, 'a') + "<FixedPage/>", 0},
        {"Resources/stored.png", noisy, -1},
        {"Resources/noisy.bin", noisy, 9},
        {"empty.xml", "", 1},
        {"Resources/caf\xc3\xa9.png", "utf-8 name", 6},
    };
    std::string path = WriteArchive(entries);

    int err = 0;
    // ZIP_CHECKCONS makes libzip also compare local headers with the central directory, which a
    // plain open does not.
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    ASSERT_NE(za, nullptr) << "libzip error " << err;
    EXPECT_EQ(zip_get_num_entries(za, 0), 6);
    EXPECT_STREQ(zip_get_name(za, 0, 0), "[Content_Types].xml");
    EXPECT_EQ(ReadWithLibzip(za, "[Content_Types].xml"), "<Types/>");
    // Compared inside EXPECT_TRUE so that a failure prints the entry's name and not 300000 bytes
    // of content.
    for (const auto& [name, content, level] : entries) EXPECT_TRUE(ReadWithLibzip(za, name.c_str()) == content) << name;
    zip_discard(za);

    ZipReader zip;
    std::vector<std::string> names;
    ZipReader::OpenError oe;
    std::string why;
    // The callback runs for each entry and copies the name, so nothing depends on how long the
    // view stays valid.
    ASSERT_TRUE(zip.Open(path.c_str(), [&](uint32_t, std::string_view n, const ZipReader::Record&) { names.emplace_back(n); },
                         &oe, &why))
        << why;
    ASSERT_EQ(names.size(), 6u);
    EXPECT_EQ(names[0], "[Content_Types].xml");
    // Index 2 is Resources/stored.png, after the leading entry and the page: level -1 must give
    // method 0, stored.
    EXPECT_EQ(zip.At(2).method, 0);
    for (size_t i = 0; i < entries.size(); ++i) {
        // The leading entry shifts the rest by one, so entries[0] is archive index 1.
        EXPECT_EQ(names[i + 1], std::get<0>(entries[i]));
        EXPECT_TRUE(ReadWithReader(zip, static_cast<uint32_t>(i + 1)) == std::get<1>(entries[i])) << names[i + 1];
    }
    unlink(path.c_str());
}

TEST(PackageZip, MoreThan65535EntriesGetZip64EndRecords) {
    // With the leading entry the archive holds 70001. A 16-bit count would wrap to 70001 - 65536 =
    // 4465, so both readers must take the count from the ZIP64 record.
    const uint32_t count = 70000;
    std::vector<std::tuple<std::string, std::string, int>> entries;
    for (uint32_t i = 0; i < count; ++i) entries.emplace_back("p/" + std::to_string(i) + ".fpage", std::to_string(i), 0);
    std::string path = WriteArchive(entries);

    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
    ASSERT_NE(za, nullptr) << "libzip error " << err;
    EXPECT_EQ(zip_get_num_entries(za, 0), count + 1);
    EXPECT_EQ(ReadWithLibzip(za, "p/69999.fpage"), "69999");
    zip_discard(za);

    ZipReader zip;
    uint32_t seen = 0;
    std::string last;
    ZipReader::OpenError oe;
    std::string why;
    ASSERT_TRUE(zip.Open(path.c_str(),
                         [&](uint32_t, std::string_view n, const ZipReader::Record&) {
                             ++seen;
                             last = n;
                         },
                         &oe, &why))
        << why;
    EXPECT_EQ(seen, count + 1);
    EXPECT_EQ(last, "p/69999.fpage");
    // Index 70000 is the last entry, as the leading one took index 0.
    EXPECT_EQ(ReadWithReader(zip, count), "69999");
    unlink(path.c_str());
}

}  // namespace
