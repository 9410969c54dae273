// xpspipe end to end: copies and collation from a job ticket through copy/collate and PJL, the
// PJL envelope around the package, the package itself read back by mutool; and the built-in
// pipeline (preparation, layout, copy/collate, PJL) publishing the ticket's paper to the PJL header.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/com/com.h"
#include "platform/pipeline/interfaces.h"
#include "tests/support/Shell.h"

namespace fs = std::filesystem;

namespace {

// This is matched byte for byte at the start of a job. It applies both when no filter publishes a
// paper and when the built-in pipeline runs without a ticket.
const std::string kHeaderLetter = "\x1B%-12345X@PJL JOB\n@PJL SET PAPER=LETTER\n@PJL ENTER LANGUAGE=XPS\n";
// The trailer holds the universal exit sequence twice and the header holds it once, which gives
// the three that a whole job may contain.
const std::string kTrailer = std::string("\x1B%-12345X@PJL EOJ\n\x1B%-12345X");

using Result = testsupport::ShellResult;
using testsupport::Quote;
using testsupport::ReadAll;
using testsupport::Shell;

// Page widths in 1/96 inch as mutool reads the package (heights are kept alike).
struct Pages {
    // Widths are in page order across all documents, so the vector shows both how often a page was
    // copied and where the copies landed.
    std::vector<int> widths;
    // Tests compare these with the problems of the source document and object only to new ones, so
    // a complaint mutool already has about the input does not fail a test.
    std::set<std::string> problems;
    // The value stays -1 until Render stores mutool's status; tests expect 0 for a package that
    // could be read.
    int status = -1;
};

Pages Render(const fs::path& file) {
    testsupport::MutoolPages read = testsupport::MutoolRead(file);
    Pages r;
    r.status = read.status;
    r.problems = std::move(read.problems);
    // Sizes arrive in points, 1/72 inch, and one unit of 1/96 inch is 0.75 points: 225 / 0.75 =
    // 300. Rounding to the nearest integer absorbs small decimal errors that truncation would turn
    // into 299.
    for (const auto& size : read.sizes) r.widths.push_back(static_cast<int>(std::lround(size.first / 0.75)));
    return r;
}

// Each test works in its own temporary folder, which holds the input package, a two-filter
// pipeline description and a folder for spool files. Pipe runs xpspipe as a separate process,
// Package checks and strips the PJL envelope, and Render reads the package that is left.
// RunAndRender chains the three for a ticket.
class PjlPipeline : public ::testing::Test {
protected:
    void SetUp() override {
        dir = testsupport::MakeTempDir("e2e-pjl");
        ASSERT_FALSE(dir.empty());
        // The spool gets a folder to itself, so a test can prove that the spool file was removed
        // by finding this folder empty.
        fs::create_directory(dir / "tmp");
        // Two documents, every page of its own width: 300, 310 | 320.
        Result made = Shell("python3 " + Quote(MAKE_XPS) + " " + Quote((dir / "in.xps").string()) +
                            " --doc 300x500,310x500 --doc 320x500");
        ASSERT_EQ(0, made.status) << made.out;
        // The stream is a temporary object, destroyed at the end of the statement, so the file is
        // flushed and closed before xpspipe opens it. Copy/collate works on parts and PJL on
        // bytes, hence their order. The class ids must agree with those in the ClassIdentifiers
        // test.
        std::ofstream(dir / "pipeline.xml")
            << "<pipeline>\n"
               "  <filter name=\"colfilt\" library=\"colfilt.so\" clsid=\"{61E6B329-F763-42A2-99AE-F55C284EC03A}\" "
               "input=\"parts\" output=\"parts\"/>\n"
               "  <filter name=\"pjlfilt\" library=\"pjlfilt.so\" clsid=\"{80E1A2AD-F0EC-4906-9B8C-63C81D9B9A0B}\" "
               "input=\"bytes\" output=\"bytes\"/>\n"
               "</pipeline>\n";
    }
    void TearDown() override { fs::remove_all(dir); }

    // Runs copy/collate then PJL (or the built-in pipeline); the spool goes to a temporary
    // folder of the test.
    Result Pipe(const std::string& args, const fs::path& output, bool builtIn = false) {
        // Without the option xpspipe uses its built-in pipeline, which also has the preparation
        // and layout filters.
        std::string pipeline = builtIn ? "" : " --pipeline " + Quote((dir / "pipeline.xml").string());
        // The TMPDIR assignment holds for this one command and does not change the test process.
        // The args text goes into the command line as it is, so callers must quote the paths in it
        // themselves.
        return Shell("TMPDIR=" + Quote((dir / "tmp").string()) + " " + Quote(XPSPIPE_PATH) + " --filters " +
                     Quote(FILTERS_DIR) + pipeline + " " + args + " -o " + Quote(output.string()));
    }

    // The package between the language switch and the trailer, after checking both.
    std::string Package(const std::string& job, const std::string& header) {
        // Position 0 is required: a header found further on would mean that something was sent
        // before it.
        EXPECT_EQ(0u, job.find(header)) << "the job does not start with the PJL header";
        EXPECT_GE(job.size(), header.size() + kTrailer.size());
        // The expectation above only records the failure. Without this return, the unsigned
        // subtraction below would wrap around for a job shorter than its envelope, and substr
        // would throw.
        if (job.size() < header.size() + kTrailer.size()) return {};
        EXPECT_EQ(kTrailer, job.substr(job.size() - kTrailer.size())) << "the job does not end with the trailer";
        return job.substr(header.size(), job.size() - header.size() - kTrailer.size());
    }

    Pages RunAndRender(const std::string& ticket) {
        fs::path out = dir / "job.prn";
        // An empty name leaves the option out altogether, which is how the case without a job
        // ticket is run.
        std::string args = ticket.empty() ? "" : "--ticket " + Quote((fs::path(TICKETS_DIR) / ticket).string()) + " ";
        Result r = Pipe(args + Quote((dir / "in.xps").string()), out);
        EXPECT_EQ(0, r.status) << r.out;
        std::string package = Package(ReadAll(out), kHeaderLetter);
        // A ZIP package begins with the letters PK. The empty string that Package returns for a
        // short job fails here as well.
        EXPECT_EQ(0, package.compare(0, 2, "PK")) << "no package inside the job";
        std::ofstream(dir / "pkg.xps", std::ios::binary) << package;
        // This is checked after every run, so a leftover is reported under the ticket that caused
        // it.
        EXPECT_TRUE(fs::is_empty(dir / "tmp")) << "the spool file was left behind";
        return Render(dir / "pkg.xps");
    }

    fs::path dir;
};

TEST_F(PjlPipeline, CopiesAndCollationInThePackage) {
    const Pages source = Render(dir / "in.xps");
    // The widths tell the pages apart, so the cases below mean something only if mutool reads
    // exactly these three from the input.
    ASSERT_EQ((std::vector<int>{300, 310, 320}), source.widths);
    struct Case {
        const char* ticket;
        std::vector<int> widths;
    };
    // Uncollated copies repeat each page three times before the next one. Collated copies repeat
    // the whole job, so 320 from the second document comes before 300 starts again: collation
    // spans both documents, not each one separately.
    const Case cases[] = {
        {"", {300, 310, 320}},
        {"copies-3-uncollated.xml", {300, 300, 300, 310, 310, 310, 320, 320, 320}},
        {"copies-3-collated.xml", {300, 310, 320, 300, 310, 320, 300, 310, 320}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ticket);
        Pages pages = RunAndRender(c.ticket);
        EXPECT_EQ(0, pages.status);
        EXPECT_EQ(c.widths, pages.widths);
        for (const std::string& p : pages.problems)
            EXPECT_TRUE(source.problems.count(p)) << "mutool reports a new problem: " << p;
    }
}

TEST_F(PjlPipeline, EveryExampleMediaTicketRunsAndKeepsTheDefaultPaper) {
    // Without the preparation filter nobody publishes the paper: the PJL filter's default stays.
    int tickets = 0;
    for (const auto& entry : fs::directory_iterator(TICKETS_DIR)) {
        std::string name = entry.path().filename().string();
        // Searching backwards from position 0 can match only at the start of the name, so this
        // passes over files without the media- prefix.
        if (name.rfind("media-", 0) != 0) continue;
        ++tickets;
        SCOPED_TRACE(name);
        fs::path out = dir / "media.prn";
        Result r = Pipe("--ticket " + Quote(entry.path().string()) + " " + Quote((dir / "in.xps").string()), out);
        ASSERT_EQ(0, r.status) << r.out;
        // The returned package is not needed; the call is made for its checks of header and
        // trailer.
        Package(ReadAll(out), kHeaderLetter);
    }
    // The count catches a folder that is empty or lacks tickets, where the loop would pass without
    // testing anything. A new media ticket needs a new number here and, to be covered by the
    // built-in pipeline test, a row in its table.
    EXPECT_EQ(18, tickets);
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

TEST_F(PjlPipeline, BuiltInPipelinePrintsTheTicketsPaper) {
    // The preparation filter publishes the page's paper; the PJL header carries its PJL word.
    const std::pair<const char*, const char*> papers[] = {
        {"NorthAmericaLetter", "LETTER"}, {"NorthAmericaLegal", "LEGAL"}, {"NorthAmericaExecutive", "EXECUTIVE"},
        {"ISOA4", "A4"}, {"ISOA5", "A5"}, {"JISB5", "JISB5"}, {"OtherMetricFolio", "FOLIO"},
        {"NorthAmericaNumber10Envelope", "COM10"}, {"ISODLEnvelope", "DL"}, {"ISOC5Envelope", "C5"},
        {"ISOB5Envelope", "B5"}, {"NorthAmericaMonarchEnvelope", "MONARCH"}, {"JapanHagakiPostcard", "POSTCARD"},
        {"ISOA6", "A6"}, {"JapanChou3Envelope", "ENVCHOU3"}, {"JISB6", "JISB6"}, {"JapanYou4Envelope", "ENVYOU4"},
        {"Ks3x5", "P3X5"},
    };
    const Pages source = Render(dir / "in.xps");
    for (const auto& [option, word] : papers) {
        SCOPED_TRACE(option);
        // The option name is also part of the file name: ISOA4 leads to media-ISOA4.xml and must
        // yield PAPER=A4 in the header.
        fs::path ticket = fs::path(TICKETS_DIR) / ("media-" + std::string(option) + ".xml");
        ASSERT_TRUE(fs::exists(ticket));
        fs::path out = dir / "default.prn";
        Result r = Pipe("--ticket " + Quote(ticket.string()) + " " + Quote((dir / "in.xps").string()), out, true);
        ASSERT_EQ(0, r.status) << r.out;
        const std::string header =
            "\x1B%-12345X@PJL JOB\n@PJL SET PAPER=" + std::string(word) + "\n@PJL ENTER LANGUAGE=XPS\n";
        std::string package = Package(ReadAll(out), header);
        std::ofstream(dir / "pkg.xps", std::ios::binary) << package;
        Pages pages = Render(dir / "pkg.xps");
        EXPECT_EQ(0, pages.status);
        // Only the number of pages is compared, not their widths.
        EXPECT_EQ(source.widths.size(), pages.widths.size());
        for (const std::string& p : pages.problems)
            EXPECT_TRUE(source.problems.count(p)) << "mutool reports a new problem: " << p;
    }
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

TEST_F(PjlPipeline, CorpusDocumentsWithCopies) {
    fs::path corpus = fs::path(CORPUS_DIR) / "xps";
    // The corpus is optional: without its folder the test is reported as skipped, and a single
    // absent document is passed over below.
    if (!fs::is_directory(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
    for (const char* name : {"3pages_784x1024_inline_dicts_hyperlink.xps",
                             "aspose_merged_3docs_5pages_page_tickets_mixed_sizes.xps"}) {
        SCOPED_TRACE(name);
        fs::path in = corpus / name;
        if (!fs::exists(in)) continue;
        // The document is measured once and serves both runs, so the expected order comes from the
        // input itself and needs no fixed list.
        const Pages source = Render(in);
        for (bool collated : {false, true}) {
            SCOPED_TRACE(collated ? "collated" : "uncollated");
            fs::path out = dir / "corpus.prn";
            const char* ticket = collated ? "copies-3-collated.xml" : "copies-3-uncollated.xml";
            Result r = Pipe("--ticket " + Quote((fs::path(TICKETS_DIR) / ticket).string()) + " " + Quote(in.string()), out);
            ASSERT_EQ(0, r.status) << r.out;
            std::string package = Package(ReadAll(out), kHeaderLetter);
            std::ofstream(dir / "pkg.xps", std::ios::binary) << package;
            Pages pages = Render(dir / "pkg.xps");
            std::vector<int> expected;
            if (collated) {
                // For widths 300 and 310 this gives 300, 310, 300, 310, 300, 310, while the other
                // branch gives 300, 300, 300, 310, 310, 310.
                for (int copy = 0; copy < 3; ++copy) expected.insert(expected.end(), source.widths.begin(), source.widths.end());
            } else {
                for (int w : source.widths) expected.insert(expected.end(), 3, w);
            }
            EXPECT_EQ(expected, pages.widths);
            for (const std::string& p : pages.problems)
                EXPECT_TRUE(source.problems.count(p)) << "mutool reports a new problem: " << p;
        }
    }
}

// The libraries hand out their filter for their own class id only.
size_t CountExits(const std::string& bytes) {
    const std::string exit = "\x1b%-12345X";
    size_t n = 0;
    // The search resumes one byte after the last match, so adjacent sequences are counted one by
    // one; the trailer alone gives 2.
    for (size_t at = bytes.find(exit); at != std::string::npos; at = bytes.find(exit, at + 1)) ++n;
    return n;
}

// An image of incompressible bytes that holds the universal exit and PJL commands: the job holds
// the sequence only where the envelope puts it, and the image reaches the package unchanged.
TEST_F(PjlPipeline, PrintDataCarriesNoPjlCommands) {
    fs::path in = dir / "exit.xps", out = dir / "exit.prn";
    Result made = Shell("python3 " + Quote(MAKE_CRAFTED_XPS) + " " + Quote(in.string()) + " --exit-in-image");
    ASSERT_EQ(0, made.status) << made.out;
    // Both sequences must be readable in the raw input file. Otherwise the check on the package
    // would pass without having tested anything.
    ASSERT_EQ(2u, CountExits(ReadAll(in))) << "the fixture lost its sequences";
    Result r = Pipe(Quote(in.string()), out, true);
    ASSERT_EQ(0, r.status) << r.out;
    std::string job = ReadAll(out);
    // One comes from the header and two from the trailer, so none is left over for the print data.
    EXPECT_EQ(3u, CountExits(job));
    std::string package = Package(job, kHeaderLetter);
    EXPECT_EQ(0u, CountExits(package));
    std::ofstream(dir / "pkg.xps", std::ios::binary) << package;
    // The zipfile module returns the unpacked content, so the two images can be compared even if
    // the packages store them differently. Together with the count above, this shows that the
    // sequence vanished from the package bytes while the image stayed the same.
    Result same = Shell("python3 -c 'import sys, zipfile; a = zipfile.ZipFile(sys.argv[1]); b = zipfile.ZipFile(sys.argv[2]); "
                        "n = \"Resources/noise.png\"; print(a.read(n) == b.read(n))' " +
                        Quote(in.string()) + " " + Quote((dir / "pkg.xps").string()));
    // Python's print adds the line break. If the part is absent, the script ends with an error
    // instead, and the comparison fails too.
    EXPECT_EQ("True\n", same.out);
    Pages pages = Render(dir / "pkg.xps");
    EXPECT_EQ(0, pages.status);
    EXPECT_EQ(1u, pages.widths.size());
}

// A part the page names, of a content type that is no font, image, profile or dictionary,
// reaches the printer's package through every filter with the page.
TEST_F(PjlPipeline, PartOfAnotherContentTypeReachesThePackage) {
    fs::path in = dir / "octet.xps", out = dir / "octet.prn";
    Result made = Shell("python3 " + Quote(MAKE_CRAFTED_XPS) + " " + Quote(in.string()) + " --octet-resource");
    ASSERT_EQ(0, made.status) << made.out;
    Result r = Pipe(Quote(in.string()), out, true);
    ASSERT_EQ(0, r.status) << r.out;
    std::ofstream(dir / "pkg.xps", std::ios::binary) << Package(ReadAll(out), kHeaderLetter);
    // The name is looked up first, so a part lost on the way prints False instead of raising an
    // exception.
    Result same = Shell("python3 -c 'import sys, zipfile; a = zipfile.ZipFile(sys.argv[1]); b = zipfile.ZipFile(sys.argv[2]); "
                        "n = \"Resources/noise.bin\"; print(n in b.namelist() and a.read(n) == b.read(n))' " +
                        Quote(in.string()) + " " + Quote((dir / "pkg.xps").string()));
    EXPECT_EQ("True\n", same.out);
}

// The libraries are loaded directly, without xpspipe. Each is asked first for the other one's
// class id, which it must refuse, and then for its own.
TEST(PjlLibraries, ClassIdentifiers) {
    struct Library {
        const char* path;
        CLSID own;
        CLSID other;
    };
    const CLSID colfilt = {0x61E6B329, 0xF763, 0x42A2, {0x99, 0xAE, 0xF5, 0x5C, 0x28, 0x4E, 0xC0, 0x3A}};
    const CLSID pjlfilt = {0x80E1A2AD, 0xF0EC, 0x4906, {0x9B, 0x8C, 0x63, 0xC8, 0x1D, 0x9B, 0x9A, 0x0B}};
    for (const Library& lib : {Library{COLFILT_PATH, colfilt, pjlfilt}, Library{PJLFILT_PATH, pjlfilt, colfilt}}) {
        SCOPED_TRACE(lib.path);
        // Both libraries export DllGetClassObject, and local binding keeps the symbols of one out
        // of the other's lookups. Immediate binding makes an unresolved function fail here, with a
        // message from dlerror, and not at some later call.
        void* handle = ::dlopen(lib.path, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(nullptr, handle) << ::dlerror();
        using GetClassObject = HRESULT (*)(REFCLSID, REFIID, void**);
        auto get = reinterpret_cast<GetClassObject>(::dlsym(handle, "DllGetClassObject"));
        ASSERT_NE(nullptr, get);
        void* object = nullptr;
        EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, get(lib.other, IID_IPrintPipelineFilter, &object));
        // A refused request must leave the output pointer null, so that a caller cannot mistake it
        // for an object.
        EXPECT_EQ(nullptr, object);
        ASSERT_EQ(S_OK, get(lib.own, IID_IPrintPipelineFilter, &object));
        ASSERT_NE(nullptr, object);
        // The cast is valid because this very interface was requested. The release must come
        // before the library is closed, since the object's code lives in that library.
        static_cast<IPrintPipelineFilter*>(object)->Release();
        ::dlclose(handle);
    }
}

}  // namespace
