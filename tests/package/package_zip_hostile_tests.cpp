// Hostile and unusual archives for the ZIP reader: each crafted case is refused with its reason
// or read whole, and the reader refuses wherever libzip (with its consistency checks) refuses,
// on the crafted cases and on seeded byte mutations of a small package.
#include "tests/support/ZipOracle.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace xpspackage;

namespace {

// A folder for the archives of this file, removed when the tests end.
const std::string& ScratchDir() {
    static struct Folder {
        std::string path;
        Folder() {
            std::string d = "/tmp/zip-hostile.XXXXXX";
            path = mkdtemp(d.data()) ? d : "/tmp";
        }
        ~Folder() {
            std::error_code ec;
            if (path != "/tmp") std::filesystem::remove_all(path, ec);
        }
    } folder;
    return folder.path;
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

Outcome ReadAll(const std::string& path) {
    Outcome o;
    o.ok = ziporacle::ReaderTakes(path, &o.error, &o.entries);
    return o;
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
    {"trailing-bytes", "14 bytes follow the end of central directory record"},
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

// Where libzip refuses, the reader refuses too, but for the difference ZipOracle.h names. The
// reader is the stricter one elsewhere: it checks data descriptors and the local header's
// flags, and refuses entries that share bytes or leave bytes of their compressed size unused.
TEST(PackageZipOracle, CraftedArchivesRefusedByLibzipAreRefusedByTheReader) {
    for (const Case& c : kCases) {
        std::string path = Crafted(c.kind);
        EXPECT_EQ(ziporacle::Difference(path, ScratchDir() + "/copy.xps"), "") << c.kind;
    }
}

TEST(PackageZipOracle, MutatedPackagesRefusedByLibzipAreRefusedByTheReader) {
    // Each run makes the same mutations: a fixed seed, one to four bytes changed, with a bias to
    // the header and directory fields at both ends of the file.
    const std::string good = ziporacle::FileBytes(BasePackage());
    ASSERT_GT(good.size(), 1000u);
    std::mt19937 rng(20260101);
    const std::string path = ScratchDir() + "/mutated.xps";
    int refusedByBoth = 0;
    for (int round = 0; round < 600; ++round) {
        std::string bad = good;
        int changes = 1 + static_cast<int>(rng() % 4);
        for (int k = 0; k < changes; ++k) {
            size_t at = rng() % 2 ? rng() % bad.size() : bad.size() - 1 - rng() % std::min<size_t>(bad.size(), 600);
            bad[at] = static_cast<char>(rng() % 3 ? bad[at] ^ (1 << (rng() % 8)) : rng());
        }
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bad;
        EXPECT_EQ(ziporacle::Difference(path, ScratchDir() + "/copy.xps"), "") << "round " << round;
        std::string theirs;
        Outcome ours = ReadAll(path);
        refusedByBoth += !ours.ok && !ziporacle::LibzipTakes(path, &theirs);
        if (!ours.ok) {
            EXPECT_FALSE(ours.error.empty()) << "round " << round;
        }
    }
    EXPECT_GT(refusedByBoth, 100) << "the mutations rarely break the archive: the test shows little";
}

}  // namespace
