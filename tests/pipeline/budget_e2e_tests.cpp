// xpspipe's budgets for temporary files and output: a job within them prints, a job past one
// fails naming it and leaves no output.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/Shell.h"

namespace fs = std::filesystem;
using testsupport::Quote;
using testsupport::Shell;

namespace {

class Budgets : public ::testing::Test {
protected:
    void SetUp() override {
        dir = testsupport::MakeTempDir("xpspipe-budgets");
        ASSERT_FALSE(dir.empty());
        // About 10 KB of package, and about 950 KB with a font and an image on each of 100 pages.
        ASSERT_EQ(0, Make("small.xps", "--no-font").status);
        ASSERT_EQ(0, Make("big.xps", "--pages 100 --image-per-page").status);
    }
    void TearDown() override { fs::remove_all(dir); }
    testsupport::ShellResult Make(const std::string& name, const std::string& args) {
        return Shell("python3 " + Quote(MAKE_XPS) + " " + Quote((dir / name).string()) + " " + args);
    }
    testsupport::ShellResult Run(const std::string& input, const std::string& args) {
        return Shell(Quote(XPSPIPE_PATH) + " " + Quote((dir / input).string()) + " -o " + Quote((dir / "out.prn").string()) +
                     " " + args);
    }
    fs::path dir;
};

TEST_F(Budgets, AJobWithinThemPrintsAndOnePastOneFailsNamingIt) {
    struct Case {
        const char* input;
        std::string args;
        int status;
        std::string error;  // the whole of stderr
    } cases[] = {
        {"small.xps", "--max-spool 256K --max-output 256K", 0, ""},
        // Its content stays in memory: the temporary files are the package writer's.
        {"big.xps", "--memory-budget 1024 --max-spool 256K", 1,
         "xpspipe: error: the job's temporary files passed their budget of 262144 bytes (option --max-spool)\n"},
        {"big.xps", "--memory-budget 1 --max-spool 256K", 1,
         "xpspipe: error: the job's temporary files passed their budget of 262144 bytes (option --max-spool)\n"},
        {"big.xps", "--max-output 256K", 1,
         "xpspipe: error: the job's output passed its budget of 262144 bytes (option --max-output)\n"},
        {"big.xps", "--max-spool 0", 2, "xpspipe: error: option --max-spool needs a byte count such as 2000000000 or 4G, not '0'\n"},
        {"big.xps", "--max-output 1T", 2, "xpspipe: error: option --max-output needs a byte count such as 2000000000 or 4G, not '1T'\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " " + c.args);
        fs::remove(dir / "out.prn");
        testsupport::ShellResult r = Run(c.input, c.args);
        EXPECT_EQ(c.status, r.status) << r.out;
        EXPECT_EQ(c.error, r.out);
        EXPECT_EQ(c.status == 0, fs::exists(dir / "out.prn"));
    }
}

}  // namespace
