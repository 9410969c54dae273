// Inputs found by the fuzzers that are too large to keep as files: xpspipe must exit 1 with an
// error line that names the fault, and leave no output behind. The others are files under
// tests/replay/ (see replay_tests).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// A package that prints, kept with the replay inputs.
const char* kPackage = XPS_REPLAY "/xpspipe/small-package-prints.xps";

struct Outcome {
    int status = -1;
    std::string err;
};

class FuzzRegressions : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        char tmpl[] = "/tmp/fuzz_regressions.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string File(const std::string& name, const std::string& text) {
        std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    Outcome Xpspipe(const std::string& input, const std::string& ticket = "") {
        std::string cmd = std::string("'") + XPSPIPE_PATH + "' ";
        if (!ticket.empty()) cmd += "--ticket '" + ticket + "' ";
        cmd += "'" + input + "' -o '" + dir + "/out.prn' 2>'" + dir + "/stderr.txt'";
        Outcome r;
        int rc = std::system(cmd.c_str());
        r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
        std::ifstream f(dir + "/stderr.txt");
        std::stringstream ss;
        ss << f.rdbuf();
        r.err = ss.str();
        return r;
    }
    // Exit 1, the error names the fault, nothing is left next to the output.
    void ExpectCleanFailure(const Outcome& r, const std::string& says) {
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("xpspipe: error: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
        for (const auto& e : fs::directory_iterator(dir)) {
            std::string name = e.path().filename().string();
            EXPECT_TRUE(name.find(".xps") != std::string::npos || name.find(".xml") != std::string::npos || name == "stderr.txt")
                << "left behind: " << name;
        }
    }
};

// Megabytes of job ticket made every page slow (each page merges the job ticket again).
TEST_F(FuzzRegressions, OversizedJobTicketIsRefusedWithTheReason) {
    std::string ticket =
        "<psf:PrintTicket xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\" "
        "xmlns:x=\"urn:" + std::string(2u << 20, 'x') + "\" version=\"1\"/>";
    Outcome r = Xpspipe(kPackage, File("ticket.xml", ticket));
    ExpectCleanFailure(r, "larger than 1048576 bytes");
    EXPECT_NE(r.err.find("ticket " + dir + "/ticket.xml"), std::string::npos) << r.err;
}

}  // namespace
