// Hostile and unusual archives for the ZIP reader: each crafted case is refused with its reason
// or read whole, the archive library zipstore.so takes exactly the cases the reader takes, and
// the reader refuses wherever libzip (with its consistency checks) refuses, on the crafted
// cases and on seeded byte mutations of a small package.
#include "tests/support/FakePipeline.h"
#include "tests/support/ZipOracle.h"
#include "zipstore/PackageArchive.h"

#include <dlfcn.h>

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
    {"unended-page", "the compressed data ends early"},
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

// The archive library over the bytes at `path`: opened, then every entry extracted; false with
// the first failure.
bool ZipstoreTakes(const std::string& path, std::string* why) {
    static void* library = dlopen(ZIPSTORE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!library) return *why = std::string("cannot load zipstore.so: ") + dlerror(), false;
    auto getClass = reinterpret_cast<PackageArchiveGetClassObject>(dlsym(library, "DllGetClassObject"));
    if (!getClass) return *why = "zipstore.so has no DllGetClassObject", false;
    ComPtr<IPackageArchive> archive;
    void* object = nullptr;
    if (FAILED(getClass(CLSID_PackageArchive, IID_IPackageArchive, &object))) return *why = "no archive object", false;
    archive.Attach(static_cast<IPackageArchive*>(object));
    auto in = testsupport::MakeFake<testsupport::FakeReadStream>(ziporacle::FileBytes(path));
    archive->SetInputStream(in.Get());
    auto failed = [&](const char* step, HRESULT hr, const char* entry) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
        *why = std::string(step) + (entry ? std::string(" of ") + entry : "") + " failed: " + code;
        return false;
    };
    if (HRESULT hr = archive->Open(); FAILED(hr)) return failed("Open", hr, nullptr);
    IPackageArchiveDirectory* dir = nullptr;
    if (HRESULT hr = archive->GetEntries(&dir); FAILED(hr)) return failed("GetEntries", hr, nullptr);
    for (ULONG i = 0; i < dir->GetCount(); ++i) {
        const char* name = nullptr;
        IPackageArchiveEntry* e = dir->GetAt(i, &name);
        ULONG size = 0;
        if (HRESULT hr = e->GetUncompressedSize(&size); FAILED(hr)) return failed("GetUncompressedSize", hr, name);
        std::string bytes(size, '\0');
        if (HRESULT hr = e->Extract(bytes.data(), size); FAILED(hr)) return failed("Extract", hr, name);
    }
    return true;
}

// One table through both readers: the package reader's and the archive library's verdicts agree.
TEST(PackageZipHostile, TheArchiveLibraryTakesExactlyWhatTheReaderTakes) {
    for (const Case& c : kCases) {
        std::string path = Crafted(c.kind);
        std::string ours, theirs;
        bool reader = ziporacle::ReaderTakes(path, &ours);
        bool zipstore = ZipstoreTakes(path, &theirs);
        EXPECT_EQ(reader, zipstore) << c.kind << ": the reader says \"" << (reader ? "taken" : ours)
                                    << "\", zipstore says \"" << (zipstore ? "taken" : theirs) << "\"";
        EXPECT_EQ(reader, c.refusal == nullptr) << c.kind;
    }
}

// An archive cut short is told from a file that is no archive, by both readers.
TEST(PackageZipHostile, AnArchiveCutShortIsToldFromNoArchive) {
    const std::string good = ziporacle::FileBytes(BasePackage());
    const std::string path = ScratchDir() + "/cut.xps";
    struct {
        std::string bytes;
        const char* reader;
        HRESULT zipstore;
    } cases[] = {
        {good.substr(0, good.size() - 1), "no end of central directory record: it may be truncated", HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT)},
        {good.substr(0, good.size() / 3), "no end of central directory record: it may be truncated", HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT)},
        {"This is no archive." + std::string(100, '.'), "no end of central directory record", HRESULT_FROM_WIN32(ERROR_BAD_FORMAT)},
    };
    for (const auto& c : cases) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
        std::string why;
        EXPECT_FALSE(ziporacle::ReaderTakes(path, &why));
        EXPECT_NE(why.find(c.reader), std::string::npos) << why;
        EXPECT_EQ(why.find("truncated") != std::string::npos, c.zipstore != HRESULT_FROM_WIN32(ERROR_BAD_FORMAT)) << why;
        EXPECT_FALSE(ZipstoreTakes(path, &why));
        char code[16];
        std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(c.zipstore));
        EXPECT_EQ(why, std::string("Open failed: ") + code);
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
