// End-to-end tests of xpspipe: packages from an independent writer (Python's zipfile) and real
// documents run through a pass-through filter and read back with an independent reader and mutool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/support/Shell.h"

namespace fs = std::filesystem;

namespace {

using Result = testsupport::ShellResult;
using testsupport::MutoolRead;
using testsupport::Quote;
using testsupport::ReadAll;
using testsupport::Shell;

void WriteText(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

bool Contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

const char kPassThrough[] =
    "<pipeline><filter name=\"passfilt\" library=\"test_passfilt.so\" "
    "clsid=\"{5E0C27A1-6F0B-4C4A-9D31-227B401E8801}\" input=\"parts\" output=\"parts\" "
    "trace=\"{5E0C27A1-6F0B-4C4A-9D31-227B401E8811}\"/></pipeline>";
const char kFailing[] =
    "<pipeline><filter name=\"passfilt\" library=\"test_passfilt.so\" clsid=\"{5E0C27A1-6F0B-4C4A-9D31-227B401E8801}\"/>"
    "<filter name=\"failfilt\" library=\"test_failfilt.so\" clsid=\"{5E0C27A1-6F0B-4C4A-9D31-227B401E8802}\"/>"
    "</pipeline>";


class Host : public ::testing::Test {
protected:
    void SetUp() override {
        dir = testsupport::MakeTempDir("xpspipe-test");
        ASSERT_FALSE(dir.empty());
        WriteText(dir / "pass.xml", kPassThrough);
        WriteText(dir / "fail.xml", kFailing);
    }
    void TearDown() override { fs::remove_all(dir); }

    Result MakeXps(const fs::path& out, const std::string& args) {
        return Shell("python3 " + Quote(MAKE_XPS) + " " + Quote(out.string()) + " " + args);
    }
    Result Pipe(const std::string& args) {
        return Shell(Quote(XPSPIPE_PATH) + " --filters " + Quote(FILTERS_DIR) + " " + args);
    }
    Result Check(const fs::path& in, const fs::path& out, const std::string& extra = "") {
        return Shell("python3 " + Quote(CHECK_PACKAGE) + " " + Quote(in.string()) + " " + Quote(out.string()) + " " + extra);
    }
    // Only the files the test made itself: no output, no temporary left behind.
    std::vector<std::string> Leftovers(const std::set<std::string>& expected) {
        std::vector<std::string> extra;
        for (const auto& e : fs::directory_iterator(dir))
            if (!expected.count(e.path().filename().string())) extra.push_back(e.path().filename().string());
        return extra;
    }
    // Round trip through the pass-through pipeline, checked by the reader and by mutool.
    void RoundTrip(const fs::path& in, const std::string& options = "", const std::string& checkOptions = "") {
        fs::path out = dir / (in.stem().string() + ".out.xps");
        Result r = Pipe("--pipeline " + Quote((dir / "pass.xml").string()) + " " + options + " " + Quote(in.string()) +
                        " -o " + Quote(out.string()));
        ASSERT_EQ(0, r.status) << in << "\n" << r.out;
        EXPECT_EQ("", r.out) << "xpspipe is quiet when stderr is not a terminal";
        Result c = Check(in, out, checkOptions);
        EXPECT_EQ(0, c.status) << in << "\n" << c.out;
        testsupport::MutoolPages before = MutoolRead(in), after = MutoolRead(out);
        EXPECT_EQ(0, after.status) << in;
        ASSERT_EQ(before.sizes.size(), after.sizes.size()) << in;
        for (size_t i = 0; i < before.sizes.size(); ++i) {
            EXPECT_NEAR(before.sizes[i].first, after.sizes[i].first, 0.01) << in << " page " << i + 1;
            EXPECT_NEAR(before.sizes[i].second, after.sizes[i].second, 0.01) << in << " page " << i + 1;
        }
        for (const std::string& p : after.problems)
            EXPECT_TRUE(before.problems.count(p)) << in << ": mutool reports a new problem: " << p;
    }

    fs::path dir;
};

TEST_F(Host, RoundTripsFixturePackages) {
    struct Case {
        const char* name;
        const char* args;
        size_t pages;
    } cases[] = {
        {"plain", "", 2},
        {"tickets", "--tickets", 2},
        {"twodocs", "--tickets --doc letter,a4 --doc a4,816x600 --pages 3", 6},
        {"interleaved", "--tickets --interleave", 2},
        {"openxps", "--flavor oxps --tickets", 2},
        {"images", "--image-per-page --pages 4 --store", 4},
        {"thumbnail", "--thumbnail --no-font", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path in = dir / (std::string(c.name) + ".xps");
        Result m = MakeXps(in, c.args);
        ASSERT_EQ(0, m.status) << m.out;
        RoundTrip(in);
        EXPECT_EQ(c.pages, MutoolRead(in).sizes.size());
    }
}

TEST_F(Host, BuiltInPipelineWritesThePackageBack) {
    fs::path in = dir / "in.xps", out = dir / "out.xps";
    ASSERT_EQ(0, MakeXps(in, "--tickets").status);
    Result r = Shell(Quote(XPSPIPE_PATH) + " " + Quote(in.string()) + " -o " + Quote(out.string()));
    ASSERT_EQ(0, r.status) << r.out;
    EXPECT_EQ(std::vector<std::string>{}, Leftovers({"pass.xml", "fail.xml", "in.xps", "out.xps"}));
    std::string bytes = ReadAll(out);
    if (bytes.rfind("PK\x03\x04", 0) == 0) {
        // The package itself: every page renders as before.
        EXPECT_EQ(MutoolRead(in).sizes.size(), MutoolRead(out).sizes.size());
    } else {
        // A byte-stream filter wrapped the package.
        EXPECT_NE(std::string::npos, bytes.find("PK\x03\x04")) << "no package in the output";
    }
}

TEST_F(Host, JobTicketReplacesTheSequenceTicket) {
    fs::path in = dir / "in.xps";
    ASSERT_EQ(0, MakeXps(in, "--tickets").status);
    fs::path ticket = dir / "job.xml";
    WriteText(ticket,
              "<?xml version=\"1.0\"?><psf:PrintTicket xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/"
              "printing/printschemaframework\" version=\"1\"/>");
    RoundTrip(in, "--ticket " + Quote(ticket.string()), "--job-ticket " + Quote(ticket.string()));
}

TEST_F(Host, RoundTripsTheCorpus) {
    fs::path corpus = fs::path(CORPUS_DIR) / "xps";
    if (!fs::is_directory(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
    int n = 0;
    for (const auto& e : fs::directory_iterator(corpus)) {
        SCOPED_TRACE(e.path().filename().string());
        RoundTrip(e.path());
        ++n;
    }
    EXPECT_GT(n, 0);
}

TEST_F(Host, MalformedInputFailsClearlyWithoutOutput) {
    const char* kinds[] = {"not-zip", "no-content-types", "no-start-part", "rel-leaves-package",
                           "source-leaves-package", "page-twice", "cycle", "missing-page",
                           "truncated-entry", "bomb"};
    for (const char* kind : kinds) {
        SCOPED_TRACE(kind);
        fs::path in = dir / (std::string(kind) + ".xps");
        ASSERT_EQ(0, MakeXps(in, std::string("--malform ") + kind).status);
        fs::path out = dir / "out.prn";
        Result r = Pipe("--pipeline " + Quote((dir / "pass.xml").string()) + " " + Quote(in.string()) + " -o " +
                        Quote(out.string()));
        EXPECT_EQ(1, r.status) << r.out;
        EXPECT_TRUE(Contains(r.out, "xpspipe: error: reading the document: ")) << r.out;
        EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\(0x8[0-9A-F]{7}\))"))) << "HRESULT in words: " << r.out;
        EXPECT_FALSE(fs::exists(out));
        EXPECT_EQ(std::vector<std::string>{}, Leftovers({"pass.xml", "fail.xml", in.filename().string()}));
        fs::remove(in);
    }
}

TEST_F(Host, FailingFilterIsNamedWithThePartAndLeavesNoOutput) {
    fs::path in = dir / "in.xps", out = dir / "out.prn";
    ASSERT_EQ(0, MakeXps(in, "--pages 4").status);
    Result r = Pipe("--pipeline " + Quote((dir / "fail.xml").string()) + " " + Quote(in.string()) + " -o " +
                    Quote(out.string()));
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(Contains(r.out, "filter 'failfilt' failed on part /Documents/1/Pages/2.fpage")) << r.out;
    EXPECT_TRUE(Contains(r.out, "E_ACCESSDENIED")) << r.out;
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(std::vector<std::string>{}, Leftovers({"pass.xml", "fail.xml", "in.xps"}));
}

TEST_F(Host, RefusesBadArgumentsAndConfigurations) {
    fs::path in = dir / "in.xps";
    ASSERT_EQ(0, MakeXps(in, "").status);
    WriteText(dir / "notxml.xml", "<pipeline><filter");
    WriteText(dir / "path.xml", "<pipeline><filter library=\"../bin/test_passfilt.so\" clsid=\"{5E0C27A1-6F0B-4C4A-9D31-227B401E8801}\"/></pipeline>");
    WriteText(dir / "slash.xml", "<pipeline><filter library=\"/tmp/x.so\" clsid=\"{5E0C27A1-6F0B-4C4A-9D31-227B401E8801}\"/></pipeline>");
    WriteText(dir / "absent.xml", "<pipeline><filter library=\"nothere.so\" clsid=\"{5E0C27A1-6F0B-4C4A-9D31-227B401E8801}\"/></pipeline>");
    WriteText(dir / "clsid.xml", "<pipeline><filter library=\"test_passfilt.so\" clsid=\"5E0C27A1\"/></pipeline>");
    WriteText(dir / "wrongclass.xml", "<pipeline><filter library=\"test_passfilt.so\" clsid=\"{00000000-0000-0000-0000-000000000001}\"/></pipeline>");
    WriteText(dir / "order.xml",
              "<pipeline><filter name=\"b\" library=\"test_passfilt.so\" clsid=\"{5E0C27A1-6F0B-4C4A-9D31-227B401E8801}\" "
              "input=\"bytes\" output=\"bytes\"/><filter name=\"p\" library=\"test_passfilt.so\" "
              "clsid=\"{5E0C27A1-6F0B-4C4A-9D31-227B401E8801}\"/></pipeline>");
    WriteText(dir / "bad-ticket.xml", "<notaticket/>");
    std::string p = Quote(in.string());
    std::string o = " -o " + Quote((dir / "out.prn").string());
    auto cfg = [&](const char* f) { return "--pipeline " + Quote((dir / f).string()) + " " + p + o; };
    struct Case {
        std::string args;
        int status;
        std::string message;
    } cases[] = {
        {p, 2, "no output file"},
        {o, 2, "no input document"},
        {"--bogus " + p + o, 2, "unknown option --bogus"},
        {"--max-inflated 12X " + p + o, 2, "option --max-inflated needs a byte count"},
        {"--max-inflated 0 " + p + o, 2, "option --max-inflated needs a byte count"},
        {"--max-inflated 2K " + p + o, 1, "the package inflates beyond its limit of 2048 bytes in all"},
        {Quote((dir / "missing.xps").string()) + o, 1, "missing.xps: No such file or directory"},
        {cfg("notxml.xml"), 1, "pipeline configuration"},
        {cfg("path.xml"), 1, "must be a plain file name"},
        {cfg("slash.xml"), 1, "must be a plain file name"},
        {cfg("absent.xml"), 1, "library nothere.so is not in"},
        {cfg("clsid.xml"), 1, "is not a {GUID}"},
        {cfg("wrongclass.xml"), 1, "CLASS_E_CLASSNOTAVAILABLE"},
        {cfg("order.xml"), 1, "filter 'p' takes XPS parts"},
        {"--ticket " + Quote((dir / "bad-ticket.xml").string()) + " " + p + o, 1, "is not a PrintTicket"},
        {"--ticket " + Quote((dir / "nope.xml").string()) + " " + p + o, 1, "nope.xml"},
        {"--printer " + Quote((dir / "noprinter").string()) + " " + p + o, 1, "noprinter"},
        {p + " -o " + Quote((dir / "nofolder" / "out.prn").string()), 1, "cannot create a file in"},
        {p + " -o " + Quote(dir.string()), 1, "is a folder"},
    };
    for (const Case& c : cases) {
        Result r = Pipe(c.args);
        EXPECT_EQ(c.status, r.status) << c.args << "\n" << r.out;
        EXPECT_TRUE(Contains(r.out, c.message)) << c.args << "\n" << r.out;
        EXPECT_FALSE(fs::exists(dir / "out.prn")) << c.args;
    }
}

TEST_F(Host, SignalLeavesNoPartialOutput) {
    fs::path in = dir / "big.xps", out = dir / "big.prn";
    ASSERT_EQ(0, MakeXps(in, "--doc letter --pages 3000 --image-per-page --no-font").status);
    std::string exe = XPSPIPE_PATH, inArg = in.string(), outArg = out.string();
    std::vector<char*> argv = {exe.data(), inArg.data(), const_cast<char*>("-o"), outArg.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(0, ::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ));
    // Wait until the temporary output is there, then stop the job.
    bool sawTemp = false;
    for (int i = 0; i < 20000 && !sawTemp; ++i) {
        for (const auto& e : fs::directory_iterator(dir))
            sawTemp = sawTemp || e.path().filename().string().rfind(".big.prn.", 0) == 0;
        if (!sawTemp) ::usleep(500);
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    ASSERT_TRUE(sawTemp);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) GTEST_SKIP() << "the job ended before the signal";
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(std::vector<std::string>{}, Leftovers({"pass.xml", "fail.xml", "big.xps"}));
}

TEST_F(Host, HelpVersionAndTrace) {
    Result help = Shell(Quote(XPSPIPE_PATH) + " --help");
    EXPECT_EQ(0, help.status);
    EXPECT_TRUE(Contains(help.out, "usage: xpspipe [options] INPUT.xps -o OUTPUT"));
    for (const char* option : {"--pipeline", "--printer", "--ticket", "--filters", "--trace", "--version"})
        EXPECT_TRUE(Contains(help.out, option)) << option;
    Result version = Shell(Quote(XPSPIPE_PATH) + " --version");
    EXPECT_EQ(0, version.status);
    EXPECT_TRUE(std::regex_search(version.out, std::regex(R"(^xpspipe \d+\.\d+)"))) << version.out;

    fs::path in = dir / "in.xps", out = dir / "out.xps";
    ASSERT_EQ(0, MakeXps(in, "").status);
    Result traced = Pipe("--trace --pipeline " + Quote((dir / "pass.xml").string()) + " " + Quote(in.string()) + " -o " +
                         Quote(out.string()));
    EXPECT_EQ(0, traced.status) << traced.out;
    EXPECT_NE("", traced.out) << "--trace prints the filter's trace messages";
}

TEST_F(Host, PrinterFolderFromExamples) {
    fs::path printer = fs::path(MAKE_XPS).parent_path().parent_path().parent_path() / "examples" / "printers" / "default";
    if (!fs::is_directory(printer)) GTEST_SKIP() << "no printer folder " << printer;
    fs::path in = dir / "in.xps";
    ASSERT_EQ(0, MakeXps(in, "--tickets").status);
    RoundTrip(in, "--printer " + Quote(printer.string()));
}

}  // namespace
