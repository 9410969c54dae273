// xpspipe running the copy/collate filter: every copy of a page renders with its fonts and
// images, read back by mutool.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/Shell.h"

namespace fs = std::filesystem;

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

    // Three collated copies of `in`: each page three times, every one without a problem.
    void ExpectCompleteCopies(const fs::path& in) {
        const fs::path out = dir / ("out" + in.extension().string());
        testsupport::ShellResult r =
            Shell(Quote(XPSPIPE_PATH) + " --filters " + Quote(FILTERS_DIR) + " --pipeline " +
                  Quote((dir / "pipeline.xml").string()) + " --ticket " +
                  Quote(std::string(TICKETS_DIR) + "/copies-3-collated.xml") + " " + Quote(in.string()) + " -o " +
                  Quote(out.string()));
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

}  // namespace
