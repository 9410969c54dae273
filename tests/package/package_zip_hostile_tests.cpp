// Hostile and unusual archives for the ZIP reader: each crafted case is refused with its reason
// or read whole, and the reader refuses wherever libzip (with its consistency checks) refuses,
// on the crafted cases and on seeded byte mutations of a small package.
#include "platform/pipeline/package/package_zip.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace xpspackage;

namespace {

std::string ScratchDir() {
    static std::string dir = [] {
        std::string d = "/tmp/zip-hostile.XXXXXX";
        return std::string(mkdtemp(d.data()));
    }();
    return dir;
}

std::string Run(const std::string& cmd) {
    int rc = std::system(cmd.c_str());
    EXPECT_EQ(rc, 0) << cmd;
    return cmd;
}

// A small valid package, made once.
const std::string& BasePackage() {
    static std::string path = [] {
        std::string p = ScratchDir() + "/base.xps";
        Run("python3 '" MAKE_XPS_SCRIPT "' '" + p + "' --doc letter,a4 --no-font");
        return p;
    }();
    return path;
}

// The crafted archive of `kind`, made once.
std::string Crafted(const std::string& kind) {
    static std::map<std::string, std::string> made;
    auto it = made.find(kind);
    if (it != made.end()) return it->second;
    std::string out = ScratchDir() + "/" + kind + ".xps";
    Run("python3 '" CRAFT_ZIP_SCRIPT "' " + kind + " '" + BasePackage() + "' '" + out + "'");
    return made[kind] = out;
}

struct Outcome {
    bool ok = false;
    std::string error;
    size_t entries = 0;
};

// Opens the archive and reads every entry to its end: the first failure, or ok.
Outcome ReadAll(const std::string& path) {
    Outcome o;
    ZipReader zip;
    ZipReader::OpenError oe;
    if (!zip.Open(path.c_str(), [](uint32_t, std::string_view, const ZipReader::Record&) {}, &oe, &o.error)) return o;
    o.entries = zip.Count();
    char buf[8192];
    for (uint32_t i = 0; i < zip.Count(); ++i) {
        ZipReader::File f(zip, i);
        int64_t n;
        while ((n = f.Read(buf, sizeof(buf))) > 0) {
        }
        if (n < 0) {
            o.error = f.Error();
            return o;
        }
    }
    o.ok = true;
    return o;
}

// libzip with its consistency checks, reading every entry: true when it takes the archive.
bool LibzipTakes(const std::string& path) {
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    if (!za) return false;
    bool ok = true;
    char buf[8192];
    for (zip_int64_t i = 0; ok && i < zip_get_num_entries(za, 0); ++i) {
        zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
        if (!f) {
            ok = false;
            break;
        }
        zip_int64_t n;
        while ((n = zip_fread(f, buf, sizeof(buf))) > 0) {
        }
        ok = n == 0;
        zip_fclose(f);
    }
    zip_discard(za);
    return ok;
}

struct Case {
    const char* kind;
    const char* refusal;  // nullptr: read whole
};

const Case kCases[] = {
    {"plain", nullptr},
    {"overlap-bomb", "share bytes"},
    {"shared-header", "share bytes"},
    {"padded-page", "bytes of its compressed size follow the end of its deflate stream"},
    {"local-name", "its local header names another file"},
    {"local-method", "its local header gives compression method 0, the central directory 8"},
    {"local-encrypted", "disagree on its encryption or data descriptor flags"},
    {"local-descriptor-flag", "disagree on its encryption or data descriptor flags"},
    {"local-crc", "its local header gives CRC"},
    {"local-size", "its local header gives CRC"},
    {"descriptor", nullptr},
    {"descriptor-unsigned", nullptr},
    {"descriptor-bad-crc", "its data descriptor is missing or disagrees"},
    {"wrapped-count", nullptr},
    {"wrong-count", "the central directory holds 70000 entries, its end record says 4465"},
};

TEST(PackageZipHostile, CraftedArchivesAreRefusedWithTheirReasonOrReadWhole) {
    for (const Case& c : kCases) {
        Outcome o = ReadAll(Crafted(c.kind));
        if (!c.refusal) {
            EXPECT_TRUE(o.ok) << c.kind << ": " << o.error;
        } else {
            EXPECT_FALSE(o.ok) << c.kind;
            EXPECT_NE(o.error.find(c.refusal), std::string::npos) << c.kind << ": " << o.error;
        }
    }
}

TEST(PackageZipHostile, AWrappedSixteenBitCountLosesNoEntry) {
    Outcome o = ReadAll(Crafted("wrapped-count"));
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.entries, 70000u);
}

// Where libzip refuses, the reader refuses too, but for one deliberate difference: libzip's
// consistency check also compares the modification time and the version needed to extract of
// the local header and the central record; the reader does not (they do not decide which
// bytes an entry holds, and nothing reads them). The reader is the stricter one elsewhere: it
// checks data descriptors and the local header's flags, and refuses entries that share bytes
// or leave bytes of their compressed size unused.
TEST(PackageZipOracle, CraftedArchivesRefusedByLibzipAreRefusedByTheReader) {
    for (const Case& c : kCases) {
        std::string path = Crafted(c.kind);
        if (!LibzipTakes(path)) {
            EXPECT_FALSE(ReadAll(path).ok) << c.kind << ": libzip refuses it, the reader reads it";
        }
    }
}

uint16_t Le16(const std::string& b, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}
uint32_t Le32(const std::string& b, size_t at) { return Le16(b, at) | (static_cast<uint32_t>(Le16(b, at + 2)) << 16); }

// The bytes of `zip` (a plain archive without ZIP64 or comment) that hold the version needed
// and the modification time and date of a local header or a central record.
std::vector<bool> TimeAndVersionBytes(const std::string& zip) {
    std::vector<bool> mask(zip.size(), false);
    auto mark = [&](size_t at, size_t n) {
        for (size_t i = at; i < at + n && i < mask.size(); ++i) mask[i] = true;
    };
    size_t pos = Le32(zip, zip.size() - 6), end = zip.size() - 22;
    while (pos + 46 <= end) {
        mark(pos + 6, 2);   // version needed
        mark(pos + 12, 4);  // time, date
        size_t local = Le32(zip, pos + 42);
        mark(local + 4, 2);
        mark(local + 10, 4);
        pos += 46 + Le16(zip, pos + 28) + Le16(zip, pos + 30) + Le16(zip, pos + 32);
    }
    return mask;
}

std::string Bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST(PackageZipOracle, MutatedPackagesRefusedByLibzipAreRefusedByTheReader) {
    // Each run makes the same mutations: a fixed seed, one to four bytes changed, with a bias to
    // the header and directory fields at both ends of the file.
    const std::string good = Bytes(BasePackage());
    ASSERT_GT(good.size(), 1000u);
    const std::vector<bool> ignored = TimeAndVersionBytes(good);
    std::mt19937 rng(20260101);
    const std::string path = ScratchDir() + "/mutated.xps";
    int refusedByBoth = 0;
    for (int round = 0; round < 600; ++round) {
        std::string bad = good;
        int changes = 1 + static_cast<int>(rng() % 4);
        bool onlyTimeOrVersion = true;
        for (int k = 0; k < changes; ++k) {
            size_t at = rng() % 2 ? rng() % bad.size() : bad.size() - 1 - rng() % std::min<size_t>(bad.size(), 600);
            bad[at] = static_cast<char>(rng() % 3 ? bad[at] ^ (1 << (rng() % 8)) : rng());
            onlyTimeOrVersion = onlyTimeOrVersion && ignored[at];
        }
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bad;
        bool libzip = LibzipTakes(path);
        Outcome ours = ReadAll(path);
        if (!libzip && !onlyTimeOrVersion) {
            EXPECT_FALSE(ours.ok) << "round " << round << ": libzip refuses the mutation, the reader reads it";
            refusedByBoth += !ours.ok;
        }
        if (!ours.ok) {
            EXPECT_FALSE(ours.error.empty()) << "round " << round;
        }
    }
    EXPECT_GT(refusedByBoth, 100) << "the mutations rarely break the archive: the test shows little";
}

}  // namespace
