// xpspipe running the copy/collate filter: every copy of a page renders with its fonts and
// images, read back by mutool.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "tests/support/Shell.h"

namespace fs = std::filesystem;

extern char** environ;

namespace {

const char* kPipeline =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<pipeline>\n"
    "  <filter name=\"colfilt\" library=\"colfilt.so\" clsid=\"{61E6B329-F763-42A2-99AE-F55C284EC03A}\" "
    "input=\"parts\" output=\"parts\"/>\n</pipeline>\n";

using testsupport::Quote;
using testsupport::Shell;

class CopyPipeline : public ::testing::Test {
protected:
    void SetUp() override {
        if (Shell("command -v mutool").status != 0) GTEST_SKIP() << "mutool is not installed";
        dir = testsupport::MakeTempDir("colfilt-e2e");
        ASSERT_FALSE(dir.empty());
        std::ofstream(dir / "pipeline.xml") << kPipeline;
    }
    void TearDown() override {
        if (!dir.empty()) fs::remove_all(dir);
    }

    // xpspipe with three collated copies of `in` into `out`.
    testsupport::ShellResult CopyThree(const fs::path& in, const fs::path& out) {
        return Shell(Quote(XPSPIPE_PATH) + " --filters " + Quote(FILTERS_DIR) + " --pipeline " +
                     Quote((dir / "pipeline.xml").string()) + " --ticket " +
                     Quote(std::string(TICKETS_DIR) + "/copies-3-collated.xml") + " " + Quote(in.string()) + " -o " +
                     Quote(out.string()));
    }

    // Three collated copies of `in`: each page three times, every one without a problem.
    void ExpectCompleteCopies(const fs::path& in) {
        const fs::path out = dir / ("out" + in.extension().string());
        testsupport::ShellResult r = CopyThree(in, out);
        ASSERT_EQ(0, r.status) << r.out;
        testsupport::MutoolPages source = testsupport::MutoolRead(in);
        testsupport::MutoolPages copies = testsupport::MutoolRead(out);
        ASSERT_EQ(0, copies.status);
        ASSERT_EQ(3 * source.sizes.size(), copies.sizes.size());
        for (const std::string& problem : copies.problems)
            EXPECT_TRUE(source.problems.count(problem)) << "mutool: " << problem;
        for (size_t i = 0; i < copies.texts.size(); ++i)
            EXPECT_EQ(source.texts[i % source.texts.size()], copies.texts[i]) << "sheet " << i + 1;
    }

    fs::path dir;
};

TEST_F(CopyPipeline, CopiesOfAFixtureRenderWhole) {
    const fs::path in = dir / "in.xps";
    testsupport::ShellResult made = Shell("python3 " + Quote(MAKE_XPS) + " " + Quote(in.string()) + " --pages 2");
    ASSERT_EQ(0, made.status) << made.out;
    ExpectCompleteCopies(in);
}

// Its pages name their fonts "../Resources/Fonts/....odttf", relative to /Documents/1/Pages/.
TEST_F(CopyPipeline, CopiesOfTheCorpusOpenXpsDocumentRenderWhole) {
    const fs::path in = fs::path(CORPUS_DIR) / "xps" / "mxdw_openxps_4pages_data_descriptors.oxps";
    if (!fs::exists(in)) GTEST_SKIP() << "no corpus document at " << in;
    ExpectCompleteCopies(in);
}

// A copy that cannot be made is left out with one warning on stderr, without --trace, and the
// job still succeeds. The copy of page 1 fails: a hyperlink of it climbs above the package root.
TEST_F(CopyPipeline, ADroppedCopyIsAWarningAndTheJobSucceeds) {
    const fs::path plain = dir / "plain.xps", in = dir / "in.xps", out = dir / "out.xps";
    ASSERT_EQ(0, Shell("python3 " + Quote(MAKE_XPS) + " " + Quote(plain.string()) + " --pages 2").status);
    const std::string rewrite =
        "import sys, zipfile\n"
        "src = zipfile.ZipFile(sys.argv[1]); dst = zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED)\n"
        "for item in src.infolist():\n"
        "    data = src.read(item.filename)\n"
        "    if item.filename.endswith('Pages/1.fpage'):\n"
        "        data = data.replace(b'<Path ', b'<Path FixedPage.NavigateUri=\"../../../../../x.xps\" ', 1)\n"
        "    dst.writestr(item, data)\n"
        "dst.close()\n";
    std::ofstream(dir / "rewrite.py") << rewrite;
    ASSERT_EQ(0, Shell("python3 " + Quote((dir / "rewrite.py").string()) + " " + Quote(plain.string()) + " " +
                       Quote(in.string())).status);
    testsupport::ShellResult r = CopyThree(in, out);
    ASSERT_EQ(0, r.status) << r.out;
    // Copies 2 and 3 of page 1, one line each, and nothing else.
    EXPECT_EQ("xpspipe: warning: colfilt: copy 2 of a page was dropped: 0x80070057\n"
              "xpspipe: warning: colfilt: copy 3 of a page was dropped: 0x80070057\n",
              r.out);
    testsupport::MutoolPages copies = testsupport::MutoolRead(out);
    ASSERT_EQ(0, copies.status);
    EXPECT_EQ(4u, copies.sizes.size());  // page 1 once, page 2 three times
}

// Peak resident KiB of `argv` run in a process of its own; -1 when it fails.
long PeakKiB(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    struct rusage ru {};
    if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return ru.ru_maxrss;
}

// Eight collated copies of a job ten times longer: 12,600 more duplicates wait, each a page and
// a ticket of its own. Their content and their part objects' state wait in the spill file, so
// what grows is what the package written keeps per part until its end and a few words a
// duplicate: about 290 bytes a duplicate in all. Duplicates held as whole part objects, their
// content filling the budget, cost about 770.
TEST(CopyMemory, PendingCollatedCopiesOfALongerJobStayOutOfMemory) {
    const fs::path dir = testsupport::MakeTempDir("colfilt-memory");
    ASSERT_FALSE(dir.empty());
    std::ofstream(dir / "pipeline.xml") << kPipeline;
    std::ifstream three(std::string(TICKETS_DIR) + "/copies-3-collated.xml");
    std::stringstream ticket;
    ticket << three.rdbuf();
    std::string eight = ticket.str();
    size_t at = eight.find(">3<");
    ASSERT_NE(std::string::npos, at);
    std::ofstream(dir / "eight.xml") << eight.replace(at, 3, ">8<");
    long peak[2] = {};
    const int pages[2] = {200, 2000};
    for (int i = 0; i < 2; ++i) {
        const fs::path in = dir / ("in" + std::to_string(pages[i]) + ".xps");
        testsupport::ShellResult made = Shell("python3 " + Quote(MAKE_XPS) + " " + Quote(in.string()) +
                                              " --image-per-page --pages " + std::to_string(pages[i]));
        ASSERT_EQ(0, made.status) << made.out;
        peak[i] = PeakKiB({XPSPIPE_PATH, "--filters", FILTERS_DIR, "--pipeline", (dir / "pipeline.xml").string(),
                           "--ticket", (dir / "eight.xml").string(), in.string(), "-o", (dir / "out.xps").string()});
        ASSERT_GT(peak[i], 0) << "xpspipe failed on " << pages[i] << " pages";
    }
    const long duplicates = 7 * (pages[1] - pages[0]);
    EXPECT_LT((peak[1] - peak[0]) * 1024 / duplicates, 500)
        << "peak memory " << peak[0] << " KiB at " << pages[0] << " pages, " << peak[1] << " KiB at " << pages[1];
    fs::remove_all(dir);
}

}  // namespace
