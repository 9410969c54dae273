// End-to-end tests of xpspipe: packages from an independent writer (Python's zipfile) and real
// documents run through a pass-through filter and read back with an independent reader and mutool.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/support/Shell.h"
#include "tests/support/Tickets.h"

namespace fs = std::filesystem;

namespace {

using Result = testsupport::ShellResult;
using testsupport::MutoolRead;
using testsupport::Quote;
using testsupport::ReadAll;
using testsupport::Shell;

// Truncates whatever is at `p`, so a test can rewrite one ticket path case after case. Binary mode
// and std::string keep bytes such as 0xFF or NUL exactly as given, and the stream closes on
// return, so a process started next reads the whole text.
void WriteText(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// An empty needle is found in every string, so table cases with an empty message pass this check
// and are judged by their status and files alone.
bool Contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// One stage that takes and gives XPS parts. The trace GUID is separate from the clsid;
// HelpVersionAndTrace runs this configuration with --trace and expects messages from it.
const char kPassThrough[] =
    "<pipeline><filter name=\"passfilt\" library=\"test_passfilt.so\" "
    "clsid=\"{5E0C27A1-6F0B-4C4A-9D31-227B401E8801}\" input=\"parts\" output=\"parts\" "
    "trace=\"{5E0C27A1-6F0B-4C4A-9D31-227B401E8811}\"/></pipeline>";
// The failing filter is the second stage, so parts have already passed through a working filter
// when it fails. The tests expect the failure on the second page, which means a package run
// through it needs at least two pages.
const char kFailing[] =
    "<pipeline><filter name=\"passfilt\" library=\"test_passfilt.so\" clsid=\"{5E0C27A1-6F0B-4C4A-9D31-227B401E8801}\"/>"
    "<filter name=\"failfilt\" library=\"test_failfilt.so\" clsid=\"{5E0C27A1-6F0B-4C4A-9D31-227B401E8802}\"/>"
    "</pipeline>";


// Gives each test a temporary folder of its own that holds the two pipeline configurations. Many
// tests end by listing this folder through Leftovers, so a file that a test newly writes here must
// be added to that test's expected names, as must a new configuration in SetUp.
class Host : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder must exist before the configurations are written: with an empty `dir`, `dir /
        // "pass.xml"` would be a relative path in the working directory.
        dir = testsupport::MakeTempDir("xpspipe-test");
        ASSERT_FALSE(dir.empty());
        WriteText(dir / "pass.xml", kPassThrough);
        WriteText(dir / "fail.xml", kFailing);
    }
    // remove_all deletes symbolic links themselves and does not follow them, so the links that
    // tests make to files and folders cannot carry the deletion elsewhere.
    void TearDown() override { fs::remove_all(dir); }

    // `args` goes into the shell line as it is, so one string can carry several options; a path
    // inside it has to be quoted by the caller. The same holds for the arguments of Pipe,
    // PipeStdout and Check.
    Result MakeXps(const fs::path& out, const std::string& args) {
        return Shell("python3 " + Quote(MAKE_XPS) + " " + Quote(out.string()) + " " + args);
    }
    Result Pipe(const std::string& args) {
        return Shell(Quote(XPSPIPE_PATH) + " --filters " + Quote(FILTERS_DIR) + " " + args);
    }
    // xpspipe with its standard output sent by `redirect` ("> FILE"), its stderr in `out`.
    Result PipeStdout(const std::string& args, const std::string& redirect) {
        // The redirection stands inside the braces and so binds to the standard output of xpspipe
        // itself; one placed after the group would not override it. An empty `redirect` leaves a
        // plain command, and the shell needs the semicolon before the closing brace.
        return Shell("{ " + Quote(XPSPIPE_PATH) + " --filters " + Quote(FILTERS_DIR) + " " + args + " " + redirect + "; }");
    }
    Result Check(const fs::path& in, const fs::path& out, const std::string& extra = "") {
        return Shell("python3 " + Quote(CHECK_PACKAGE) + " " + Quote(in.string()) + " " + Quote(out.string()) + " " + extra);
    }
    // Only the files the test made itself: no output, no temporary left behind.
    std::vector<std::string> Leftovers(const std::set<std::string>& expected) {
        // Works in one direction: names that are present but not expected are returned, while an
        // expected name that is missing is not reported. With {"in.xps"} expected and in.xps and
        // out.prn present, the result is {"out.prn"}. A subfolder counts as one name and is not
        // entered, and the order is the directory's, which does not matter to callers that compare
        // with an empty list.
        std::vector<std::string> extra;
        for (const auto& e : fs::directory_iterator(dir))
            if (!expected.count(e.path().filename().string())) extra.push_back(e.path().filename().string());
        return extra;
    }
    // Round trip through the pass-through pipeline, checked by the reader and by mutool.
    void RoundTrip(const fs::path& in, const std::string& options = "", const std::string& checkOptions = "") {
        // The output goes to the test's folder even when the input lies elsewhere, as the corpus
        // and its documents do: plain.xps gives plain.out.xps here.
        fs::path out = dir / (in.stem().string() + ".out.xps");
        Result r = Pipe("--pipeline " + Quote((dir / "pass.xml").string()) + " " + options + " " + Quote(in.string()) +
                        " -o " + Quote(out.string()));
        // A failed ASSERT leaves this helper and not the test that called it, so the loops over
        // fixtures and corpus documents go on with their next document.
        ASSERT_EQ(0, r.status) << in << "\n" << r.out;
        EXPECT_EQ("", r.out) << "xpspipe is quiet when stderr is not a terminal";
        Result c = Check(in, out, checkOptions);
        EXPECT_EQ(0, c.status) << in << "\n" << c.out;
        // The input is read as the yardstick. A real document may already make mutool complain, so
        // the output is held to the input's page count, page sizes and list of problems, and a
        // complaint that both share is no failure.
        testsupport::MutoolPages before = MutoolRead(in), after = MutoolRead(out);
        EXPECT_EQ(0, after.status) << in;
        // Must be fatal: the loop below indexes both lists by the length of the first.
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
    // `pages` is the total over all documents of the package, while --pages counts for each
    // document: "twodocs" has two --doc options with --pages 3, which gives 6. With no option the
    // generator writes 2 pages.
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
        // Counts the input's pages, which proves that the generator made the package the case
        // describes. RoundTrip has already required the same count of the output.
        EXPECT_EQ(c.pages, MutoolRead(in).sizes.size());
    }
}

TEST_F(Host, BuiltInPipelineWritesThePackageBack) {
    fs::path in = dir / "in.xps", out = dir / "out.xps";
    ASSERT_EQ(0, MakeXps(in, "--tickets").status);
    // Neither --filters nor --pipeline is given, so this run depends on the defaults built into
    // xpspipe, unlike the runs made through Pipe with a configuration.
    Result r = Shell(Quote(XPSPIPE_PATH) + " " + Quote(in.string()) + " -o " + Quote(out.string()));
    ASSERT_EQ(0, r.status) << r.out;
    EXPECT_EQ(std::vector<std::string>{}, Leftovers({"pass.xml", "fail.xml", "in.xps", "out.xps"}));
    std::string bytes = ReadAll(out);
    // rfind with position 0 can match at the start alone, so this is a prefix test. The four bytes
    // are the signature of a ZIP local file header. Which branch applies depends on the filters of
    // the built-in pipeline, and both are accepted.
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
    // The package carries tickets of its own, so that the job ticket has something to replace.
    ASSERT_EQ(0, MakeXps(in, "--tickets").status);
    fs::path ticket = dir / "job.xml";
    WriteText(ticket,
              "<?xml version=\"1.0\"?><psf:PrintTicket xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/"
              "printing/printschemaframework\" version=\"1\"/>");
    // The same ticket file goes to xpspipe as --ticket and to the checker as --job-ticket, because
    // the output's ticket is now meant to differ from the one in the input.
    RoundTrip(in, "--ticket " + Quote(ticket.string()), "--job-ticket " + Quote(ticket.string()));
}

TEST_F(Host, RoundTripsTheCorpus) {
    fs::path corpus = fs::path(CORPUS_DIR) / "xps";
    // A checkout without the corpus skips the test, whereas a corpus folder that exists but is
    // empty fails at the count below, so an empty run cannot pass for a tested one.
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
        // Status 1 stands for a job that was started and failed; usage errors of the command line
        // give 2, as the table in RefusesBadArgumentsAndConfigurations shows.
        EXPECT_EQ(1, r.status) << r.out;
        EXPECT_TRUE(Contains(r.out, "xpspipe: error: reading the document: ")) << r.out;
        // An HRESULT that reports a failure has its top bit set; the pattern takes 0x8 and seven
        // more upper-case hex digits in parentheses, as in (0x80004005).
        EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\(0x8[0-9A-F]{7}\))"))) << "HRESULT in words: " << r.out;
        EXPECT_FALSE(fs::exists(out));
        EXPECT_EQ(std::vector<std::string>{}, Leftovers({"pass.xml", "fail.xml", in.filename().string()}));
        // Removed so that the next kind finds a folder with the two configurations alone; the list
        // of expected names above holds just the current input.
        fs::remove(in);
    }
}

// The SAX reader's words reach stderr through the filter thread's error object.
TEST_F(Host, FilterFailureCarriesTheSaxReadersReason) {
    const char pipeline[] =
        "<pipeline><filter name=\"badmarkup\" library=\"test_badmarkupfilt.so\" "
        "clsid=\"{5E0C27A1-6F0B-4C4A-9D31-227B401E8803}\"/></pipeline>";
    WriteText(dir / "badmarkup.xml", pipeline);
    fs::path in = dir / "in.xps", out = dir / "out.prn";
    // Three pages put the faulty part, the second page, in the middle of the job, so the message
    // has to name the part that failed and not simply the first or the last.
    ASSERT_EQ(0, MakeXps(in, "--pages 3").status);
    Result r = Pipe("--pipeline " + Quote((dir / "badmarkup.xml").string()) + " " + Quote(in.string()) + " -o " +
                    Quote(out.string()));
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(Contains(r.out, "xpspipe: error: filter 'badmarkup' failed on part /Documents/1/Pages/2.fpage: "
                                "XML parse failed")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Path")) << r.out;  // the libxml2 reason names the open element
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(Host, FailingFilterIsNamedWithThePartAndLeavesNoOutput) {
    fs::path in = dir / "in.xps", out = dir / "out.prn";
    // With four pages the failure on page 2 comes after one page has gone through and while others
    // are still to come, which is when a partial output could be left.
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
    // The first filter is declared to give bytes and the second declares no input. The expected
    // message shows that a missing input means XPS parts, so the two stages cannot be joined.
    WriteText(dir / "order.xml",
              "<pipeline><filter name=\"b\" library=\"test_passfilt.so\" clsid=\"{5E0C27A1-6F0B-4C4A-9D31-227B401E8801}\" "
              "input=\"bytes\" output=\"bytes\"/><filter name=\"p\" library=\"test_passfilt.so\" "
              "clsid=\"{5E0C27A1-6F0B-4C4A-9D31-227B401E8801}\"/></pipeline>");
    WriteText(dir / "bad-ticket.xml", "<notaticket/>");
    const std::string passfilt = "library=\"test_passfilt.so\" clsid=\"{5E0C27A1-6F0B-4C4A-9D31-227B401E8801}\"";
    // These two configurations are consistent in themselves but contradict what the filter really
    // takes and gives. Their messages therefore blame the filter by name, where a clash between
    // two stages, as in order.xml, is found from the declarations.
    WriteText(dir / "takes-bytes.xml", "<pipeline><filter name=\"passfilt\" " + passfilt + " input=\"bytes\" output=\"bytes\"/></pipeline>");
    WriteText(dir / "gives-bytes.xml", "<pipeline><filter name=\"passfilt\" " + passfilt + " input=\"parts\" output=\"bytes\"/></pipeline>");
    std::string p = Quote(in.string());
    std::string o = " -o " + Quote((dir / "out.prn").string());
    // Pairs a configuration with a valid input and a valid output path, so that the configuration
    // is the one fault of the run.
    auto cfg = [&](const char* f) { return "--pipeline " + Quote((dir / f).string()) + " " + p + o; };
    // Status 2 marks a command line that cannot be used, status 1 a well-formed one whose work
    // fails. Thus "--max-inflated 0" is a 2, while "--max-inflated 2K" is a valid number, is taken
    // as 2 x 1024 = 2048 bytes, and fails with 1 once the package grows past it.
    struct Case {
        std::string args;
        int status;
        std::string message;
    } cases[] = {
        {p, 2, "no output file"},
        {o, 2, "no input document"},
        {"--bogus " + p + o, 2, "unknown option --bogus"},
        {"--memory-budget 0 " + p + o, 2, "--memory-budget needs a whole number of MiB"},
        {"--memory-budget 4x " + p + o, 2, "option --memory-budget needs a whole number of MiB from 1 to 1048576, not '4x'"},
        {"--max-inflated 12X " + p + o, 2, "option --max-inflated needs a byte count such as 2000000000 or 4G, not '12X'"},
        {"--max-depth 0 " + p + o, 2, "option --max-depth needs a whole number of levels from 1 to 1000000, not '0'"},
        {"--max-inflated 0 " + p + o, 2, "option --max-inflated needs a byte count"},
        {"--max-inflated 2K " + p + o, 1, "the package inflates beyond its limit of 2048 bytes in all"},
        {Quote((dir / "missing.xps").string()) + o, 1, "missing.xps: No such file or directory"},
        {cfg("notxml.xml"), 1, "pipeline configuration"},
        {cfg("path.xml"), 1, "library '../bin/test_passfilt.so' must be a plain file name (no folders, no '..')"},
        {cfg("slash.xml"), 1, "must be a plain file name"},
        {cfg("absent.xml"), 1, "library nothere.so is not in"},
        {cfg("clsid.xml"), 1, "clsid '5E0C27A1' is not a {GUID}"},
        {cfg("wrongclass.xml"), 1, "CLASS_E_CLASSNOTAVAILABLE"},
        {cfg("order.xml"), 1, "filter 'p' takes XPS parts"},
        {cfg("takes-bytes.xml"), 1,
         "filter 'passfilt' failed: it takes XPS parts, but the pipeline configuration declares input=\"bytes\": E_FAIL"},
        {cfg("gives-bytes.xml"), 1,
         "filter 'passfilt' failed: it gives XPS parts, but the pipeline configuration declares output=\"bytes\": E_FAIL"},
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
        // No case may create the output, and since the cases share one path, a file left by one
        // would also show up in those after it.
        EXPECT_FALSE(fs::exists(dir / "out.prn")) << c.args;
    }
}

// xpspipe on `in` with output `out`, started in the background; `noUnnamed` takes the path of
// file systems without unnamed files.
pid_t StartPipe(const fs::path& in, const fs::path& out, bool noUnnamed) {
    // Started without a shell, so that the pid returned is xpspipe's own: WritesInto looks it up
    // under /proc and the tests send signals to it. The list is complete before the pointers below
    // are taken from its strings.
    std::vector<std::string> args = {XPSPIPE_PATH, in.string(), "-o", out.string()};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    // Added to the child's copy of the environment; the test process keeps its own unchanged, so
    // the next case starts without the variable.
    if (noUnnamed) env.push_back("XPSPIPE_NO_TMPFILE=1");
    std::vector<char*> envp;
    // The pointers are taken after the last push_back on `env`. A vector that grows moves its
    // strings, and a short string keeps its characters inside the object, so earlier pointers
    // would no longer hold.
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns 0 or an error number, not a pid. A failure becomes -1, which the callers
    // catch with ASSERT_GT before they signal or wait; kill with pid -1 would reach every process
    // the user may signal.
    return ::posix_spawn(&pid, args[0].c_str(), nullptr, nullptr, argv.data(), envp.data()) == 0 ? pid : -1;
}

// True while `pid` holds a file of `dir` open for writing (the output being written).
bool WritesInto(pid_t pid, const fs::path& dir) {
    std::error_code ec;
    // With the error code given, a process that has already gone yields an empty listing and the
    // function answers false instead of throwing.
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fdinfo", ec)) {
        std::string fd = e.path().filename().string();
        std::string info = ReadAll(e.path());
        size_t flags = info.find("flags:");
        // The kernel prints the open flags in octal, and their two lowest bits are the access
        // mode: 0 is read-only, 1 write-only, 2 read and write. A line "flags: 0100001" gives 1
        // and counts; "flags: 0100000" gives 0 and is passed over, which leaves out the input
        // document being read.
        if (flags == std::string::npos || (std::stoul(info.substr(flags + 6), nullptr, 8) & 3) == 0) continue;
        fs::path target = fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + fd, ec);
        // An unnamed file still shows a path under its folder here, as a number marked deleted, so
        // both kinds of temporary file are found. The slash after the folder name keeps a
        // neighbour such as "dir2" from matching "dir".
        if (!ec && target.string().rfind(dir.string() + "/", 0) == 0) return true;
    }
    return false;
}

// Waits until the job writes its output, then stops it there; false when it never did.
bool StopMidJob(pid_t pid, const fs::path& dir) {
    // Up to 20000 looks with half a millisecond between them, so at least ten seconds pass before
    // the wait is given up.
    for (int i = 0; i < 20000; ++i) {
        if (WritesInto(pid, dir)) {
            ::kill(pid, SIGSTOP);
            // Looked up again after the stop, because the job may have closed its output between
            // the first look and the signal. The test then gets false instead of a job that was no
            // longer in the middle of writing.
            return WritesInto(pid, dir);
        }
        ::usleep(500);
    }
    return false;
}

// Gives the raw wait status, to be read with the WIFEXITED and WIFSIGNALED macros. On Linux the
// failure value -1 satisfies neither of them, so a failed wait cannot pass as a normal end.
int WaitFor(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid ? status : -1;
}

TEST_F(Host, TicketErrorIsOneLine) {
    fs::path in = dir / "in.xps", ticket = dir / "job.xml";
    ASSERT_EQ(0, MakeXps(in, "").status);
    // The bytes 0xFF and 0xFE cannot occur in UTF-8, which the declaration names, so the parser
    // has to stop at them with an encoding error.
    WriteText(ticket, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><psf:PrintTicket xmlns:psf=\"x\">\xff\xfe</psf:PrintTicket>");
    Result r = Pipe("--ticket " + Quote(ticket.string()) + " " + Quote(in.string()) + " -o " + Quote((dir / "out.prn").string()));
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(Contains(r.out, "xpspipe: error: ticket " + ticket.string() + ": malformed XML: ")) << r.out;
    EXPECT_TRUE(Contains(r.out, "UTF-8")) << r.out;
    // One newline in all, and the check below finds it at the end: together they prove a single
    // complete line, with no extra lines from the parser before or after it.
    EXPECT_EQ(1, std::count(r.out.begin(), r.out.end(), '\n')) << r.out;
    EXPECT_EQ('\n', r.out.back());
}

TEST_F(Host, SignalLeavesNoPartialOutput) {
    fs::path in = dir / "mid.xps", out = dir / "mid.prn";
    // Four hundred pages with an image on each keep the job writing long enough for StopMidJob to
    // catch it.
    ASSERT_EQ(0, MakeXps(in, "--doc letter --pages 400 --image-per-page --no-font").status);
    // SIGKILL is paired with the unnamed file alone: it cannot be caught, so no handler could
    // remove a named temporary file, whereas the kernel frees an unnamed one when the process
    // ends. The signals that can be caught are tried with both kinds.
    struct Case {
        int sig;
        bool noUnnamed;
    } cases[] = {
        {SIGTERM, false}, {SIGKILL, false}, {SIGUSR1, false}, {SIGALRM, false}, {SIGXFSZ, false},
        // A named temporary file cannot outlive a signal that can be caught.
        {SIGTERM, true},  {SIGINT, true},   {SIGUSR1, true},  {SIGALRM, true},  {SIGXFSZ, true}, {SIGXCPU, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.noUnnamed ? ", named temporary file" : ""));
        pid_t pid = StartPipe(in, out, c.noUnnamed);
        ASSERT_GT(pid, 0);
        // The job is stopped first so that the signal surely lands while the output is open. A
        // signal sent to a stopped process stays pending and is delivered on SIGCONT, except
        // SIGKILL, which acts at once.
        bool stopped = StopMidJob(pid, dir);
        ::kill(pid, c.sig);
        ::kill(pid, SIGCONT);
        int status = WaitFor(pid);
        // Checked after the child has been continued and waited for. A fatal failure before that
        // would leave a stopped process behind.
        ASSERT_TRUE(stopped) << "the job never wrote its output";
        // The process must end by the signal itself and not with an exit code, so whoever started
        // it can tell that it was interrupted. A handler that cleans up has to let the signal take
        // its default effect afterwards.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << status;
        // "mid.prn" is not among the expected names, so a partial output fails here as well as a
        // leftover temporary file.
        EXPECT_EQ(std::vector<std::string>{}, Leftovers({"pass.xml", "fail.xml", "mid.xps"}));
    }
}

TEST_F(Host, IgnoredHangupStaysIgnored) {
    fs::path in = dir / "mid.xps", out = dir / "mid.prn", expected = dir / "expected.prn";
    ASSERT_EQ(0, MakeXps(in, "--doc letter --pages 100 --image-per-page --no-font").status);
    // An undisturbed run of the same job, whose size the interrupted runs have to reach.
    ASSERT_EQ(0, Pipe(Quote(in.string()) + " -o " + Quote(expected.string())).status);
    for (bool noUnnamed : {false, true}) {
        SCOPED_TRACE(noUnnamed ? "named temporary file" : "unnamed file");
        // Without this the finished output of the first round would still be there in the second
        // and could hide a job that wrote nothing.
        fs::remove(out);
        // As nohup starts it.
        auto previous = ::signal(SIGHUP, SIG_IGN);
        // An ignored signal stays ignored in a spawned program, while a handler would be reset to
        // the default. The test therefore ignores SIGHUP just around the spawn and puts its own
        // disposition back afterwards.
        pid_t pid = StartPipe(in, out, noUnnamed);
        ::signal(SIGHUP, previous);
        ASSERT_GT(pid, 0);
        bool stopped = StopMidJob(pid, dir);
        ::kill(pid, SIGHUP);
        ::kill(pid, SIGCONT);
        int status = WaitFor(pid);
        ASSERT_TRUE(stopped) << "the job never wrote its output";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        // Sizes are compared and not bytes, since the packages carry time stamps and the two runs
        // happen at different moments.
        EXPECT_EQ(fs::file_size(expected), fs::file_size(out)) << "the whole job is written";
        EXPECT_EQ(std::vector<std::string>{}, Leftovers({"pass.xml", "fail.xml", "mid.xps", "mid.prn", "expected.prn"}));
    }
}

// A file size or CPU limit ends the job with its signal and leaves nothing; a file size limit
// whose signal is ignored fails the write, and the message names the output.
TEST_F(Host, ResourceLimitsLeaveNoPartialOutput) {
    fs::path in = dir / "mid.xps";
    ASSERT_EQ(0, MakeXps(in, "--doc letter --pages 400 --image-per-page --no-font").status);
    // The pass-through pipeline writes the output as the job goes (the built-in one spools).
    std::string pass = "--filters " + Quote(FILTERS_DIR) + " --pipeline " + Quote((dir / "pass.xml").string()) + " ";
    // The most copies a ticket may ask for: minutes of processor time, far past the one-second
    // limit however fast the pipeline is; the limit stops it after a second's worth of output.
    WriteText(dir / "copies.xml",
              "<psf:PrintTicket xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\" "
              "xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\" version=\"1\">"
              "<psf:ParameterInit name=\"psk:JobCopiesAllDocuments\"><psf:Value>9999</psf:Value></psf:ParameterInit>"
              "</psf:PrintTicket>");
    // Used by the CPU limit case alone; the file size cases reach their limit with a single copy.
    std::string copies = "--ticket " + Quote((dir / "copies.xml").string()) + " ";
    // A process ended by signal n is reported by the shell as 128 + n. The soft CPU limit (-S)
    // sends SIGXCPU, where reaching the hard limit would send SIGKILL. With the trap set to an
    // empty string SIGXFSZ is ignored, and the write past the limit returns the error "File too
    // large", so the job can report it and exit with 1.
    struct Case {
        std::string limit;
        std::string args;
        int status;
        std::string message;
    } cases[] = {
        {"ulimit -f 64", "", 128 + SIGXFSZ, ""},
        {"ulimit -S -t 1", copies, 128 + SIGXCPU, ""},
        {"trap '' XFSZ; ulimit -f 64", pass, 1, "File too large"},
    };
    int n = 0;
    for (const Case& c : cases) {
        for (const char* env : {"", "XPSPIPE_NO_TMPFILE=1 "}) {
            SCOPED_TRACE(c.limit + ", " + env);
            // A folder for each case, so that what one leaves cannot fail the next.
            fs::path folder = dir / ("case" + std::to_string(n++)), out = folder / "mid.prn";
            fs::create_directory(folder);
            // The parentheses confine the limit and the trap to a subshell, and exec turns that
            // subshell into xpspipe, so both apply to it directly and its death by a signal is
            // what the outer shell reports.
            Result r = Shell("(" + c.limit + "; " + env + "exec " + Quote(XPSPIPE_PATH) + " " + c.args +
                             Quote(in.string()) + " -o " + Quote(out.string()) + ")");
            EXPECT_EQ(c.status, r.status) << r.out;
            EXPECT_TRUE(Contains(r.out, c.message)) << r.out;
            // Nothing is expected in the case's folder, neither the output nor a temporary file.
            std::vector<std::string> left;
            for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
            EXPECT_EQ(std::vector<std::string>{}, left);
        }
    }
    // Three limits, each with and without unnamed files, make the six folders case0 to case5. A
    // limit added to the table needs two more names here.
    EXPECT_EQ(std::vector<std::string>{}, Leftovers({"pass.xml", "fail.xml", "mid.xps", "copies.xml", "case0", "case1",
                                                     "case2", "case3", "case4", "case5"}));
}

// A full disk under the output: the message names the output and the error.
TEST_F(Host, FullDiskNamesTheOutput) {
    fs::path in = dir / "in.xps", small = dir / "small", out = small / "out.prn";
    ASSERT_EQ(0, MakeXps(in, "--pages 4 --image-per-page --store").status);
    // The mount point must exist before the mount, and it must be a folder of its own so that the
    // input stays on the normal file system.
    fs::create_directory(small);
    std::string job = Quote(XPSPIPE_PATH) + " --filters " + Quote(FILTERS_DIR) + " --pipeline " +
                      Quote((dir / "pass.xml").string()) + " " + Quote(in.string()) + " -o " + Quote(out.string());
    // A small file system of its own, in a mount namespace of its own.
    std::string mount = "mount -t tmpfs -o size=32k tmpfs " + Quote(small.string());
    // A trial run: where mounting is not permitted the test is skipped. This mount disappears with
    // its namespace when the command ends, so the real run below mounts again, in the same shell
    // as the job, or the job would not see it.
    if (Shell("unshare -m " + mount).status != 0) GTEST_SKIP() << "cannot mount a small file system here";
    Result r = Shell("unshare -m sh -c " + Quote(mount + " && " + job));
    EXPECT_EQ(1, r.status) << r.out;
    // The newline is part of the expected text: it proves that the error line ends with the
    // system's reason, while what the job was doing stands on a line of its own.
    EXPECT_TRUE(Contains(r.out, "xpspipe: error: output " + out.string() + ": cannot write: No space left on device\n"))
        << r.out;
    EXPECT_TRUE(Contains(r.out, "xpspipe:   writing the package: ")) << r.out;
    EXPECT_FALSE(fs::exists(out));
}

// The null or full device as a node of the test's own folder where one can be made (so that a
// faulty xpspipe replaces only that), else the system's own.
fs::path DeviceNode(const fs::path& dir, const std::string& name) {
    fs::path node = dir / name;
    // These are the fixed Linux device numbers, major 1 with minor 3 for null and minor 7 for
    // full.
    dev_t device = name == "null" ? makedev(1, 3) : makedev(1, 7);
    if (::mknod(node.c_str(), S_IFCHR | 0666, device) == 0) {
        // Making a node needs privileges, and even then a file system mounted without device
        // support refuses to open it. The trial open finds that out, the useless node is removed,
        // and the system's device is used. Call this once for a name in a folder: a second mknod
        // fails on the existing node and yields the system's path.
        int fd = ::open(node.c_str(), O_WRONLY);
        if (fd >= 0) {
            ::close(fd);
            return node;
        }
        ::unlink(node.c_str());
    }
    return "/dev/" + name;
}

// Reads a FIFO on a thread of its own until the writer has gone; it never blocks, so a job that
// does not open the FIFO leaves it with nothing.
class FifoReader {
public:
    // A non-blocking open for reading returns at once though nobody writes yet. When the
    // constructor returns, the FIFO has a reader, which is what a job needs to find, so construct
    // this before starting the job.
    explicit FifoReader(const fs::path& fifo) : fd_(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK)) {
        // Started in the body, when all members have been initialised, because the thread uses
        // them at once. If the open failed, the loop ends immediately and Finish returns an empty
        // string.
        thread_ = std::thread([this] { Read(); });
    }
    // What arrived, once the job has ended.
    std::string Finish() {
        // Call this exactly once for each reader, after the job's process has ended: a second join
        // would throw, and destroying the object with the thread still joinable would end the
        // whole test program. After the join no other thread touches the collected bytes, so they
        // are returned without a lock.
        ended_ = true;
        thread_.join();
        if (fd_ >= 0) ::close(fd_);
        return bytes_;
    }

private:
    void Read() {
        char buffer[65536];
        while (fd_ >= 0) {
            ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n > 0) {
                bytes_.append(buffer, static_cast<size_t>(n));
                continue;
            }
            // With no data the read gives 0 while no process has the FIFO open for writing, and -1
            // with EAGAIN while a writer is connected but idle. Both mean waiting here, since the
            // job may not have opened it yet; another error ends the thread.
            if (n < 0 && errno != EAGAIN && errno != EINTR) return;
            if (ended_) return;  // the job's process is gone: nothing more comes
            ::usleep(1000);
        }
    }
    int fd_;
    // Atomic because the test's thread sets it while the reader's thread polls it. The bytes need
    // no such care: they are read after the join.
    std::atomic<bool> ended_{false};
    std::string bytes_;
    std::thread thread_;
};

TEST_F(Host, DevicesFifosAndStandardOutputGetTheJobInPlace) {
    fs::path in = dir / "in.xps", file = dir / "out.prn", fifo = dir / "fifo", piped = dir / "stdout.prn";
    ASSERT_EQ(0, MakeXps(in, "--pages 3").status);
    std::string pass = "--pipeline " + Quote((dir / "pass.xml").string()) + " " + Quote(in.string()) + " -o ";
    // The package's time stamps count in two seconds: the job in place is the job in a file
    // made just before or just after it.
    auto fileJob = [&] {
        // A failed run is recorded by EXPECT, which unlike ASSERT may stand in a lambda that
        // returns a value.
        EXPECT_EQ(0, Pipe(pass + Quote(file.string())).status);
        return ReadAll(file);
    };
    std::string before = fileJob();
    ASSERT_FALSE(before.empty());
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));

    // The reader must be in place before the job starts, since a FIFO without one fails the job at
    // once. Pipe returns when the job has ended, which is the moment Finish requires.
    FifoReader reader(fifo);
    Result r = Pipe(pass + Quote(fifo.string()));
    EXPECT_EQ(0, r.status) << r.out;
    std::string fromFifo = reader.Finish();
    // The job was written into the FIFO; a finished file moved over its name would have made it a
    // regular file.
    EXPECT_TRUE(fs::is_fifo(fifo));

    // The output name "-" stands for standard output, which the shell sends to a file here so that
    // the bytes can be compared.
    r = PipeStdout(pass + "-", "> " + Quote(piped.string()));
    EXPECT_EQ(0, r.status) << r.out;
    std::string fromStdout = ReadAll(piped);
    std::string after = fileJob();
    EXPECT_TRUE(fromFifo == before || fromFifo == after) << "the FIFO receives the whole job";
    EXPECT_TRUE(fromStdout == before || fromStdout == after) << "standard output receives the whole job";

    fs::path devNull = DeviceNode(dir, "null"), devFull = DeviceNode(dir, "full");
    struct stat null {}, nullAfter {};
    // The node's device number and inode are noted before the job. A job that put a new file or
    // node in its place would change the inode, even if the new one were a character device again.
    ASSERT_EQ(0, ::stat(devNull.c_str(), &null));
    r = Pipe(pass + Quote(devNull.string()));
    EXPECT_EQ(0, r.status) << r.out;
    ASSERT_EQ(0, ::stat(devNull.c_str(), &nullAfter));
    EXPECT_TRUE(S_ISCHR(nullAfter.st_mode));
    EXPECT_EQ(null.st_rdev, nullAfter.st_rdev);
    EXPECT_EQ(null.st_ino, nullAfter.st_ino);

    // The job succeeds; writing it out fails, and the message says where and why.
    r = Pipe(pass + Quote(devFull.string()));
    // Writing to the full device fails with "no space left", so this reaches the error path of the
    // last step, after the filters have finished.
    EXPECT_EQ(1, r.status) << r.out;
    EXPECT_TRUE(Contains(r.out, "xpspipe: error: output " + devFull.string() + ": cannot write: No space left on device"))
        << r.out;
    EXPECT_TRUE(fs::is_character_file(devFull));
    // "null" and "full" may be absent, when DeviceNode fell back to the system's devices;
    // Leftovers does not mind a name that is missing.
    EXPECT_EQ(std::vector<std::string>{}, Leftovers({"pass.xml", "fail.xml", "in.xps", "out.prn", "fifo", "stdout.prn", "null", "full"}));
}

TEST_F(Host, FailedJobWritesNothingToDevicesFifosOrStandardOutput) {
    fs::path in = dir / "in.xps", fifo = dir / "fifo", piped = dir / "stdout.prn";
    ASSERT_EQ(0, MakeXps(in, "--pages 4").status);
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    // The failure comes on the second page of four. An output written as the job goes would
    // already have received something by then, which the checks on the FIFO and on standard output
    // would show.
    std::string fail = "--pipeline " + Quote((dir / "fail.xml").string()) + " " + Quote(in.string()) + " -o ";
    const std::string failure = "filter 'failfilt' failed on part /Documents/1/Pages/2.fpage";

    FifoReader reader(fifo);
    Result r = Pipe(fail + Quote(fifo.string()));
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(Contains(r.out, failure)) << r.out;
    EXPECT_EQ("", reader.Finish());
    EXPECT_TRUE(fs::is_fifo(fifo));

    r = PipeStdout(fail + "-", "> " + Quote(piped.string()));
    EXPECT_EQ(1, r.status);
    EXPECT_TRUE(Contains(r.out, failure)) << r.out;
    EXPECT_EQ("", ReadAll(piped));

    for (const char* name : {"null", "full"}) {
        fs::path device = DeviceNode(dir, name);
        SCOPED_TRACE(device);
        r = Pipe(fail + Quote(device.string()));
        EXPECT_EQ(1, r.status);
        EXPECT_TRUE(Contains(r.out, failure)) << r.out;
        // A write to the full device would add its own error, so the absence of these words shows
        // that the failed job did not try to write its output.
        EXPECT_FALSE(Contains(r.out, "cannot write")) << r.out;
        struct stat st {};
        ASSERT_EQ(0, ::stat(device.c_str(), &st));
        EXPECT_TRUE(S_ISCHR(st.st_mode));
    }
    EXPECT_EQ(std::vector<std::string>{}, Leftovers({"pass.xml", "fail.xml", "in.xps", "fifo", "stdout.prn", "null", "full"}));
}

// A link in the output's place is replaced by the finished file: it may not lead the job into a
// FIFO, a device or a folder (another user's link in a shared folder would get the job).
TEST_F(Host, OutputLinkIsReplacedAndNeverLeadsToAFifoOrDevice) {
    fs::path in = dir / "in.xps", fifo = dir / "fifo", target = dir / "target.prn";
    ASSERT_EQ(0, MakeXps(in, "--pages 2").status);
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    WriteText(target, "kept");
    fs::create_directory(dir / "folder");
    fs::path device = DeviceNode(dir, "null");
    // A link to a FIFO, a device or a folder is refused and stays as it was. A link to a regular
    // file or to nothing is replaced by the output, and what it pointed to is not touched.
    struct Case {
        const char* link;
        fs::path to;
        int status;
        std::string message;
    } cases[] = {
        {"to-fifo", fifo, 1, "is a symbolic link to a FIFO; name it directly"},
        {"to-device", device, 1, "is a symbolic link to a device; name it directly"},
        {"to-folder", dir / "folder", 1, "is a folder"},
        {"to-file", target, 0, ""},
        {"dangling", dir / "nothing", 0, ""},
    };
    std::string pass = "--pipeline " + Quote((dir / "pass.xml").string()) + " " + Quote(in.string()) + " -o ";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        fs::path link = dir / c.link;
        fs::create_symlink(c.to, link);
        // With a reader present the FIFO could be opened for writing, so a refusal in the first
        // case is due to the link and not to a missing reader.
        FifoReader reader(fifo);  // a reader is there, as the other user's would be
        Result r = Pipe(pass + Quote(link.string()));
        EXPECT_EQ(0u, reader.Finish().size()) << "nothing reaches the FIFO";
        EXPECT_EQ(c.status, r.status) << r.out;
        if (c.status != 0) {
            EXPECT_TRUE(Contains(r.out, "xpspipe: error: output " + link.string() + ": " + c.message)) << r.out;
            EXPECT_TRUE(fs::is_symlink(link));
        } else {
            // symlink_status looks at the name itself. The plain is_regular_file would follow the
            // link and also accept one that had been written through.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(link))) << "the link is replaced";
            EXPECT_EQ(0, ReadAll(link).rfind("PK\x03\x04", 0)) << "the job's package";
        }
    }
    // The target of "to-file" keeps its old text, which proves that the link was replaced and not
    // followed.
    EXPECT_EQ("kept", ReadAll(target));
    EXPECT_TRUE(fs::is_fifo(fifo));
    struct stat st {};
    ASSERT_EQ(0, ::stat(device.c_str(), &st));
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    // "nothing", the missing target of the dangling link, is not in the list, so a job that
    // created it through the link would fail here.
    EXPECT_EQ(std::vector<std::string>{},
              Leftovers({"pass.xml", "fail.xml", "in.xps", "fifo", "target.prn", "folder", "null", "to-fifo",
                         "to-device", "to-folder", "to-file", "dangling"}));
}

// A FIFO that nobody reads fails the job at once, where it used to wait for ever.
TEST_F(Host, FifoWithoutAReaderFailsAtOnce) {
    fs::path in = dir / "in.xps", fifo = dir / "fifo";
    ASSERT_EQ(0, MakeXps(in, "").status);
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    // timeout ends a job that hangs and then reports 124, so a wait without end shows up as a
    // wrong status instead of blocking the tests.
    Result r = Shell("timeout 60 " + Quote(XPSPIPE_PATH) + " --filters " + Quote(FILTERS_DIR) + " --pipeline " +
                     Quote((dir / "pass.xml").string()) + " " + Quote(in.string()) + " -o " + Quote(fifo.string()));
    EXPECT_EQ(1, r.status) << r.out;
    EXPECT_TRUE(Contains(r.out, "xpspipe: error: output " + fifo.string() + ": the FIFO has no reader")) << r.out;
    EXPECT_TRUE(fs::is_fifo(fifo));
}

// Every numeric option takes digits that fit, and nothing else: no wrapping, no sign, no junk.
TEST_F(Host, OptionNumbersThatDoNotFitAreUsageErrors) {
    fs::path in = dir / "in.xps", out = dir / "out.prn";
    ASSERT_EQ(0, MakeXps(in, "").status);
    // The large values are chosen to look valid after a silent wrap. 17592186044417M is 2^64 +
    // 2^20 bytes and would become 1 MiB; 18446744073709551617 would become 1 in 64 bits, and
    // 4294967297 would become 1 in 32 bits. Others lie just past an upper limit, such as 1048577
    // where --memory-budget allows 1048576.
    struct Case {
        const char* option;
        const char* value;
    } refused[] = {
        {"--max-inflated", "17592186044417M"},  // 2^64 + 1 MiB
        {"--max-inflated", "17179869185G"},     // 2^64 + 1 GiB
        {"--max-inflated", "18014398509481985K"},
        {"--max-inflated", "18446744073709551616"},
        {"--max-inflated", "-1"},
        {"--max-inflated", ""},
        {"--max-inflated", "G"},
        {"--max-inflated", "1.5G"},
        {"--max-inflated", "1GB"},
        {"--max-inflated", " 1G"},
        {"--memory-budget", "1048577"},
        {"--memory-budget", "18446744073709551617"},
        {"--memory-budget", "-4"},
        {"--memory-budget", ""},
        {"--memory-budget", "4M"},
        {"--max-depth", "4294967297"},
        {"--max-depth", "18446744073709551616"},
        {"--max-depth", "+5"},
        {"--max-depth", "1e3"},
        {"--max-attributes", "1000001"},
        {"--max-attributes", "99999999999999999999"},
        {"--max-attributes", "0x10"},
        {"--max-attributes", ""},
        {"--max-spool", "17592186044417M"},
        {"--max-spool", "-1"},
        {"--max-output", "17179869185G"},
        {"--max-output", ""},
        {"--max-ticket-nodes", "18446744073709551617"},
        {"--max-ticket-nodes", "-1"},
        {"--max-ticket-nodes", "1k"},
    };
    std::string io = " " + Quote(in.string()) + " -o " + Quote(out.string());
    for (const Case& c : refused) {
        SCOPED_TRACE(std::string(c.option) + " '" + c.value + "'");
        // Quoting passes the empty value and the one with a leading space as single arguments;
        // unquoted, the option would take the next word of the line as its value.
        Result r = Pipe(std::string(c.option) + " " + Quote(c.value) + io);
        EXPECT_EQ(2, r.status) << r.out;
        EXPECT_TRUE(Contains(r.out, "xpspipe: error: option " + std::string(c.option) + " needs ")) << r.out;
        EXPECT_FALSE(fs::exists(out));
    }
    // The largest values that fit still run the job.
    for (const char* args : {"--max-inflated 18446744073709551615", "--max-inflated 17592186044415M",
                             "--max-inflated 17179869183g", "--memory-budget 1048576", "--max-depth 1000000"}) {
        SCOPED_TRACE(args);
        // 18446744073709551615 is 2^64 - 1, and 17592186044415M is 2^64 - 2^20, the last whole MiB
        // count below the limit. 17179869183g is the same for GiB and shows that the suffix may be
        // in lower case.
        Result r = Pipe(std::string(args) + io);
        EXPECT_EQ(0, r.status) << r.out;
        fs::remove(out);
    }
}

TEST_F(Host, OutputThatIsTheInputIsRefused) {
    fs::path in = dir / "in.xps";
    ASSERT_EQ(0, MakeXps(in, "--pages 2").status);
    std::string original = ReadAll(in);
    // A hard link is the same file under another name, so comparing paths would miss it; the cases
    // below ask for a comparison of the files themselves.
    fs::create_hard_link(in, dir / "hard.xps");
    fs::create_symlink(in, dir / "soft.xps");
    std::string pass = "--pipeline " + Quote((dir / "pass.xml").string()) + " " + Quote(in.string()) + " -o ";
    // Standard output is opened with ">>", because ">" would have the shell empty the input before
    // xpspipe starts. The symbolic link is refused because it leads to the input; a link to
    // another regular file would be replaced.
    struct Case {
        std::string output;
        std::string redirect;
        std::string shown;
    } cases[] = {
        {in.string(), "", in.string()},
        {(dir / "." / "in.xps").string(), "", (dir / "." / "in.xps").string()},
        {(dir / "hard.xps").string(), "", (dir / "hard.xps").string()},
        {(dir / "soft.xps").string(), "", (dir / "soft.xps").string()},
        {"-", ">> " + Quote(in.string()), "standard output"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output + " " + c.redirect);
        Result r = PipeStdout(pass + Quote(c.output), c.redirect);
        EXPECT_EQ(1, r.status);
        EXPECT_TRUE(Contains(r.out, "xpspipe: error: output " + c.shown + ": is the input document")) << r.out;
        // Compared inside EXPECT_TRUE, so that a failure prints the sentence and not the bytes of
        // two packages.
        EXPECT_TRUE(ReadAll(in) == original) << "the input is left untouched";
        EXPECT_TRUE(fs::is_symlink(dir / "soft.xps"));
    }
    EXPECT_EQ(std::vector<std::string>{}, Leftovers({"pass.xml", "fail.xml", "in.xps", "hard.xps", "soft.xps"}));
}

TEST_F(Host, HelpVersionAndTrace) {
    Result help = Shell(Quote(XPSPIPE_PATH) + " --help");
    EXPECT_EQ(0, help.status);
    EXPECT_TRUE(Contains(help.out, "usage: xpspipe [options] INPUT.xps -o OUTPUT"));
    for (const char* option : {"--pipeline", "--printer", "--ticket", "--filters", "--trace", "--max-depth", "--version"})
        EXPECT_TRUE(Contains(help.out, option)) << option;
    Result version = Shell(Quote(XPSPIPE_PATH) + " --version");
    EXPECT_EQ(0, version.status);
    EXPECT_TRUE(std::regex_search(version.out, std::regex(R"(^xpspipe \d+\.\d+)"))) << version.out;

    fs::path in = dir / "in.xps", out = dir / "out.xps";
    ASSERT_EQ(0, MakeXps(in, "").status);
    Result traced = Pipe("--trace --pipeline " + Quote((dir / "pass.xml").string()) + " " + Quote(in.string()) + " -o " +
                         Quote(out.string()));
    EXPECT_EQ(0, traced.status) << traced.out;
    // The same run without --trace has to print nothing at all, as RoundTrip checks, so whatever
    // appears here comes from the option.
    EXPECT_NE("", traced.out) << "--trace prints the filter's trace messages";
}

// Peak resident KiB of one command run by the shell (exec'd, so the figure is its own); -1
// when it fails.
long PeakKiB(const std::string& command) {
    // `command` must be one simple command: exec replaces the shell with it, and anything after a
    // semicolon would not run. Its output is discarded, so a failure shows as -1 without its
    // message.
    std::string line = "exec " + command + " >/dev/null 2>&1";
    const char* argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
    int status = 0;
    struct rusage ru {};
    // wait4 reports the usage of this one child, where getrusage for children would give the
    // largest of those waited for so far and blur the comparison of two runs.
    if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return ru.ru_maxrss;
}

// Asks for collation along with the number of copies: collated copies come out as whole sets, so
// duplicates of the first page must wait until the last page has passed.
std::string CopiesTicket(int copies) {
    return "<?xml version=\"1.0\"?>\n<psf:PrintTicket "
           "xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\" "
           "xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\" "
           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
           "version=\"1\"><psf:Feature name=\"psk:DocumentCollate\"><psf:Option name=\"psk:Collated\"/></psf:Feature>"
           "<psf:ParameterInit name=\"psk:JobCopiesAllDocuments\"><psf:Value xsi:type=\"xsd:integer\">" +
           std::to_string(copies) + "</psf:Value></psf:ParameterInit></psf:PrintTicket>\n";
}

// Collated copies wait until the last page has gone by; at the default settings their content
// waits in a temporary file past the memory budget (4 MiB), and the copies of one page share
// one content. What stays in memory is the part objects of a duplicate and its ticket part and
// the output's record of the two entries: about 0.8 KiB a duplicate, where a page's content
// alone is more.
TEST_F(Host, CollatedCopiesWaitInBoundedMemory) {
    fs::path colfilt = fs::path(FILTERS_DIR) / "colfilt.so";
    if (!fs::exists(colfilt)) GTEST_SKIP() << "colfilt is not built";
    const int pages = 1000, copies = 8;
    fs::path in = dir / "long.xps";
    ASSERT_EQ(0, MakeXps(in, "--doc letter,a4 --pages " + std::to_string(pages) + " --image-per-page").status);
    WriteText(dir / "col.xml",
              "<pipeline><filter name=\"colfilt\" library=\"colfilt.so\" "
              "clsid=\"{61E6B329-F763-42A2-99AE-F55C284EC03A}\" input=\"parts\" output=\"parts\"/></pipeline>");
    WriteText(dir / "one.xml", CopiesTicket(1));
    WriteText(dir / "eight.xml", CopiesTicket(copies));
    const int budgetMiB = 4;
    auto run = [&](const char* ticket, const char* out) {
        return PeakKiB(Quote(XPSPIPE_PATH) + " --filters " + Quote(FILTERS_DIR) + " --pipeline " +
                       Quote((dir / "col.xml").string()) + " --ticket " + Quote((dir / ticket).string()) + " " +
                       Quote(in.string()) + " -o " + Quote((dir / out).string()));
    };
    // The one-copy run is the baseline. Subtracting its peak takes out what the program and the
    // document need anyway and leaves the cost of the waiting duplicates.
    long one = run("one.xml", "one.xps");
    long eight = run("eight.xml", "eight.xps");
    ASSERT_GT(one, 0) << "one copy failed";
    ASSERT_GT(eight, 0) << "eight copies failed";
    const long duplicates = pages * (copies - 1);
    // For 1000 pages and 8 copies there are 7000 duplicates, so the bound is 4 x 1024 + 7000 x 11
    // / 10 = 11796 KiB. The factor grants 1.1 KiB for a duplicate; it is written as a product
    // before the division because 11 / 10 alone would be 1 in integers.
    EXPECT_LT(eight - one, budgetMiB * 1024 + duplicates * 11 / 10)
        << "peak " << one << " KiB for one copy, " << eight << " KiB for " << copies << " collated copies";
    // Every page's copies read back alike and unlike any other page's: no content went astray.
    Result listed = Shell("python3 -c 'import sys, zipfile, collections; z = zipfile.ZipFile(sys.argv[1]); "
                          "n = z.namelist(); print(sum(x.endswith((\".fpage\", \".xaml\")) for x in n)); "
                          "c = collections.Counter(z.read(x) for x in n if x.endswith(\".xaml\")); "
                          "print(len(c), sorted(set(c.values())))' " + Quote((dir / "eight.xps").string()));
    // The expected text is "8000", then "1000 [7]": 8000 pages in all, and among the .xaml parts,
    // which hold the duplicates, 1000 different contents that occur seven times each. The .fpage
    // parts are the first copies.
    EXPECT_EQ(std::to_string(pages * copies) + "\n" + std::to_string(pages) + " [" + std::to_string(copies - 1) + "]\n",
              listed.out);
}

// A job ticket of the given settings, the private prefix declared.
std::string Ticket(const std::string& settings) {
    return testsupport::TicketXml(settings, "http://schemas.example.com/oru/printing/2006/11/printschemakeywords");
}

std::string Option(const std::string& feature, const std::string& option) {
    return "<psf:Feature name=\"" + feature + "\"><psf:Option name=\"" + option + "\"/></psf:Feature>";
}

// Keeps the order of the lines and drops their newlines, so comparing the result with a list
// checks the number, the order and the whole wording of the warnings at once.
std::vector<std::string> WarningLines(const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("xpspipe: warning: ", 0) == 0) lines.push_back(line);
    return lines;
}

// What the printer changes of the job's ticket is said once for each setting; a ticket it prints
// as asked gets no word.
TEST_F(Host, PrinterChangesOfTheTicketAreWarnedOnceEach) {
    fs::path in = dir / "in.xps", out = dir / "out.prn", ticket = dir / "job.xml";
    ASSERT_EQ(0, MakeXps(in, "").status);
    const std::string nup6 =
        "<psf:Feature name=\"psk:JobNUpAllDocumentsContiguously\"><psf:Option><psf:ScoredProperty name=\"psk:PagesPerSheet\">"
        "<psf:Value xsi:type=\"xsd:integer\">6</psf:Value></psf:ScoredProperty></psf:Option></psf:Feature>";
    // The value is passed as text together with its type, so that something that is not a number
    // can be put in the place of the count.
    auto copies = [](const std::string& type, const std::string& value) {
        return "<psf:ParameterInit name=\"psk:JobCopiesAllDocuments\"><psf:Value xsi:type=\"xsd:" + type + "\">" + value +
               "</psf:Value></psf:ParameterInit>";
    };
    // The option names its width and height through parameters that are set after it, so both
    // values must be resolved before the size can be judged. The width of 900000 microns is beyond
    // the printer and is cut to 355600, which is 14 inches; the height of 279400 is kept.
    const std::string custom =
        "<psf:Feature name=\"psk:PageMediaSize\"><psf:Option name=\"psk:CustomMediaSize\">"
        "<psf:ScoredProperty name=\"psk:MediaSizeWidth\"><psf:ParameterRef name=\"psk:PageMediaSizeMediaSizeWidth\"/>"
        "</psf:ScoredProperty><psf:ScoredProperty name=\"psk:MediaSizeHeight\"><psf:ParameterRef "
        "name=\"psk:PageMediaSizeMediaSizeHeight\"/></psf:ScoredProperty></psf:Option></psf:Feature>"
        "<psf:ParameterInit name=\"psk:PageMediaSizeMediaSizeWidth\"><psf:Value xsi:type=\"xsd:integer\">900000</psf:Value>"
        "</psf:ParameterInit><psf:ParameterInit name=\"psk:PageMediaSizeMediaSizeHeight\"><psf:Value "
        "xsi:type=\"xsd:integer\">279400</psf:Value></psf:ParameterInit>";
    // The replacement is not always the printer's default: 100000 copies come down to the maximum
    // of 9999 while 0 copies go up to 1. The last two cases add settings that the printer does
    // offer, which must not produce a line.
    struct Case {
        std::string settings;
        std::vector<std::string> warnings;
    } cases[] = {
        {nup6, {"the printer offers no 6 pages per sheet; printing 1"}},
        {copies("integer", "100000"), {"the printer offers no 100000 copies; printing 9999"}},
        {copies("string", "abc"), {"copies 'abc' is not a number; printing 1"}},
        {copies("integer", "0"), {"the printer offers no 0 copies; printing 1"}},
        {Option("ns0000:PageKsPoster", "ns0000:Poster6x6"), {"the printer offers no poster 'Poster6x6'; printing 'Normal'"}},
        {Option("psk:DocumentCollate", "psk:Sorted"), {"the printer offers no collation 'Sorted'; printing 'Uncollated'"}},
        {Option("psk:JobDuplexAllDocumentsContiguously", "psk:ThreeSided"),
         {"the printer offers no duplex 'ThreeSided'; printing 'OneSided'"}},
        {Option("psk:PageOrientation", "psk:Sideways"), {"the printer offers no orientation 'Sideways'; printing 'Portrait'"}},
        {Option("psk:PageMediaSize", "psk:ISOA3"),
         {"the printer offers no paper size 'ISOA3'; printing 'NorthAmericaLetter' of 215900 x 279400 microns"}},
        {custom,
         {"the printer offers no paper size 'CustomMediaSize' of 900000 x 279400 microns; printing 'CustomMediaSize' "
          "of 355600 x 279400 microns"}},
        // Several changes: one line each; what the printer offers stays unmentioned.
        {nup6 + copies("integer", "100000") + Option("psk:PageOrientation", "psk:Landscape"),
         {"the printer offers no 6 pages per sheet; printing 1", "the printer offers no 100000 copies; printing 9999"}},
        {nup6 + Option("psk:PageOrientation", "psk:Landscape") + copies("integer", "5"),
         {"the printer offers no 6 pages per sheet; printing 1"}},
    };
    std::string job = "--pipeline " + Quote((dir / "pass.xml").string()) + " --ticket " + Quote(ticket.string()) + " " +
                      Quote(in.string()) + " -o " + Quote(out.string());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        WriteText(ticket, Ticket(c.settings));
        Result r = Pipe(job);
        // A changed setting is a warning and not an error: the job still prints and exits with 0.
        EXPECT_EQ(0, r.status) << r.out;
        std::vector<std::string> expected;
        for (const std::string& w : c.warnings) expected.push_back("xpspipe: warning: " + w);
        EXPECT_EQ(expected, WarningLines(r.out)) << r.out;
    }
    // The example tickets ask only for what the built-in printer offers.
    fs::path examples = fs::path(MAKE_XPS).parent_path().parent_path().parent_path() / "examples" / "tickets";
    int n = 0;
    for (const auto& e : fs::directory_iterator(examples)) {
        SCOPED_TRACE(e.path().filename().string());
        Result r = Shell(Quote(XPSPIPE_PATH) + " --ticket " + Quote(e.path().string()) + " " + Quote(in.string()) +
                         " -o " + Quote(out.string()));
        EXPECT_EQ(0, r.status) << r.out;
        EXPECT_EQ("", r.out);
        ++n;
    }
    // An empty examples folder must not pass as a success.
    EXPECT_GT(n, 0);
}

TEST_F(Host, PrinterFolderFromExamples) {
    // MAKE_XPS names a file two folders below the root of the source tree: the first parent_path
    // drops the file name and the other two the folders. Moving that script breaks the paths built
    // this way here and in later tests.
    fs::path printer = fs::path(MAKE_XPS).parent_path().parent_path().parent_path() / "examples" / "printers" / "default";
    if (!fs::is_directory(printer)) GTEST_SKIP() << "no printer folder " << printer;
    fs::path in = dir / "in.xps";
    ASSERT_EQ(0, MakeXps(in, "--tickets").status);
    RoundTrip(in, "--printer " + Quote(printer.string()));
}

TEST_F(Host, TicketNamespaceNameWithALeadingSpaceIsAcceptedAndAnUndeclaredPrefixIsNot) {
    fs::path in = dir / "in.xps", out = dir / "out.prn";
    ASSERT_EQ(0, MakeXps(in, "--tickets").status);
    // Left without its closing tag, so that the two tickets written below differ in nothing but
    // the element with the undeclared prefix; the refusal of the second can have no other cause.
    const std::string head =
        "<?xml version=\"1.0\"?><psf:PrintTicket xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/"
        "printschemaframework\" xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\" "
        "xmlns:ns0000=\" http://schemas.example.com/printing/oem\" version=\"1\">"
        "<psf:Feature name=\"psk:PageOrientation\"><psf:Option name=\"psk:Landscape\"/></psf:Feature>"
        "<psf:Feature name=\"ns0000:JobStaple\"><psf:Option name=\"ns0000:Off\"/></psf:Feature>";
    WriteText(dir / "spaced.xml", head + "</psf:PrintTicket>");
    WriteText(dir / "undeclared.xml", head + "<zz:Extra/></psf:PrintTicket>");
    std::string io = " " + Quote(in.string()) + " -o " + Quote(out.string());
    Result ok = Shell(Quote(XPSPIPE_PATH) + " --ticket " + Quote((dir / "spaced.xml").string()) + io);
    EXPECT_EQ(0, ok.status) << ok.out;
    EXPECT_TRUE(fs::exists(out));
    // Removed so that the check after the refused run cannot see the output of the accepted one.
    fs::remove(out);
    Result refused = Shell(Quote(XPSPIPE_PATH) + " --ticket " + Quote((dir / "undeclared.xml").string()) + io);
    EXPECT_EQ(1, refused.status) << refused.out;
    EXPECT_TRUE(Contains(refused.out, "Namespace prefix zz on Extra is not defined")) << refused.out;
    EXPECT_FALSE(fs::exists(out));
    // The same declaration on a page and on the page's own ticket inside the package.
    fs::path repo = fs::path(MAKE_XPS).parent_path().parent_path().parent_path();
    fs::path spaced = repo / "tests" / "replay" / "xpspipe" / "namespace-name-with-leading-space.xps";
    Result package = Shell(Quote(XPSPIPE_PATH) + " " + Quote(spaced.string()) + " -o " + Quote(out.string()));
    EXPECT_EQ(0, package.status) << package.out;
    EXPECT_TRUE(fs::exists(out));
}

TEST_F(Host, PageInInvalidUtf16IsRefusedWithTheReasonAndNoParserLines) {
    fs::path repo = fs::path(MAKE_XPS).parent_path().parent_path().parent_path();
    fs::path in = repo / "tests" / "replay" / "xpspipe" / "page-invalid-utf16.xps";
    Result r = Shell(Quote(XPSPIPE_PATH) + " " + Quote(in.string()) + " -o " + Quote((dir / "out.prn").string()));
    EXPECT_EQ(1, r.status) << r.out;
    EXPECT_TRUE(Contains(r.out, "2.fpage': malformed XML: input conversion failed due to input error, bytes 0x00 0xD8"))
        << r.out;
    // Counts the lines even when the last has no newline: "a\n" gives 1 + 0 and "a\nb" gives 1 +
    // 1. Empty output gives 0 and fails too, since a reason must be printed.
    EXPECT_EQ(1, std::count(r.out.begin(), r.out.end(), '\n') + (r.out.empty() || r.out.back() == '\n' ? 0 : 1))
        << "one line, the host's own:\n" << r.out;
    EXPECT_FALSE(fs::exists(dir / "out.prn"));
}

TEST_F(Host, PagesNestedDeeperThanTheLimitAreRefusedAndTheLimitIsAnOption) {
    fs::path repo = fs::path(MAKE_XPS).parent_path().parent_path().parent_path();
    fs::path in = repo / "tests" / "replay" / "xpspipe" / "page-nested-1001-levels.xps";
    std::string io = Quote(in.string()) + " -o " + Quote((dir / "out.prn").string());
    // The page has 1001 levels against a default limit of 1000, so it is one level too deep, and
    // the message has to give both numbers.
    Result refused = Shell(Quote(XPSPIPE_PATH) + " " + io);
    EXPECT_EQ(1, refused.status) << refused.out;
    EXPECT_TRUE(Contains(refused.out, "part '/Documents/1/Pages/2.fpage': the elements are nested 1001 levels deep, "
                                      "deeper than the limit of 1000"))
        << refused.out;
    EXPECT_FALSE(fs::exists(dir / "out.prn"));
    // Raised, the same page goes through every filter; lowered, a shallower page is refused.
    Result raised = Shell(Quote(XPSPIPE_PATH) + " --max-depth 2000 " + io);
    EXPECT_EQ(0, raised.status) << raised.out;
    fs::path shallow = dir / "shallow.xps";
    ASSERT_EQ(0, MakeXps(shallow, "").status);
    // With a limit of 1 the outermost element is still accepted and its first child, at level 2,
    // is refused, which shows that the outermost element counts as level 1.
    Result lowered = Shell(Quote(XPSPIPE_PATH) + " --max-depth 1 " + Quote(shallow.string()) + " -o " +
                           Quote((dir / "low.prn").string()));
    EXPECT_EQ(1, lowered.status) << lowered.out;
    EXPECT_TRUE(Contains(lowered.out, "nested 2 levels deep, deeper than the limit of 1")) << lowered.out;
    for (const char* bad : {"0", "x", "-5", ""}) {
        Result r = Shell(Quote(XPSPIPE_PATH) + " --max-depth " + Quote(bad) + " " + io);
        EXPECT_EQ(2, r.status) << bad << "\n" << r.out;
        EXPECT_TRUE(Contains(r.out, "option --max-depth needs a whole number of levels")) << bad << "\n" << r.out;
    }
}

// Pages, page tickets and the job ticket in each encoding: those the markup gate follows print,
// the others are refused by name, and 100,000 attributes on one element are refused at once in
// every one of them.
TEST_F(Host, EveryEncodingPrintsOrIsRefusedByName) {
    fs::path repo = fs::path(MAKE_XPS).parent_path().parent_path().parent_path();
    const std::string encode = "python3 " + Quote((repo / "tests" / "xml" / "encode_part.py").string()) + " ";
    fs::path base = dir / "base.xps", ticket = dir / "job.xml", in = dir / "in.xps", job = dir / "in.xml";
    // The generated package is small and serves twice: as the source whose page or page ticket is
    // re-encoded, and unchanged as the document printed with a re-encoded job ticket.
    ASSERT_EQ(0, MakeXps(base, "--no-font --no-image --pages 1 --tickets").status);
    WriteText(ticket, "<psf:PrintTicket xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/"
                      "printschemaframework\" version=\"1\"/>");
    const std::string out = " -o " + Quote((dir / "out.prn").string());
    struct Case {
        const char* encoding;
        const char* refusal;  // "" when it prints
    } cases[] = {
        {"utf-8-bom", ""}, {"utf-16le", ""}, {"utf-16le-bom", ""}, {"utf-16be", ""}, {"utf-16be-bom", ""},
        {"iso-8859-1", ""}, {"windows-1252", ""}, {"ucs-4", "the input is in UCS-4, which is not accepted"},
        {"ebcdic", "the input is in EBCDIC, which is not accepted"},
        {"ebcdic-after-name", "the XML declaration names the encoding 'IBM037', which is not accepted here"},
    };
    const std::string over = "an element has more than 2000 attributes";
    for (const Case& c : cases) {
        for (const char* part : {"Documents/1/Pages/1.fpage", "Documents/1/Metadata/Page1_PT.xml", ""}) {
            SCOPED_TRACE(std::string(c.encoding) + " " + (*part ? part : "job ticket"));
            // The job ticket is at most 1 MiB: 20,000 attributes keep it below in UCS-4.
            for (int attributes : {0, *part ? 100000 : 20000}) {
                // Zero attributes tests the encoding by itself; the large numbers are far past the
                // limit of 2000 named in `over`.
                const std::string extra = attributes ? " --attributes " + std::to_string(attributes) : "";
                std::string args;
                if (*part) {
                    ASSERT_EQ(0, Shell(encode + Quote(base.string()) + " " + Quote(in.string()) + " " + c.encoding +
                                       " --part " + part + extra).status);
                    args = Quote(in.string());
                } else {
                    ASSERT_EQ(0, Shell(encode + Quote(ticket.string()) + " " + Quote(job.string()) + " " + c.encoding + extra)
                                     .status);
                    // The re-encoded file is the ticket in this branch, so the package is the
                    // untouched one and a refusal can come from the ticket alone.
                    args = "--ticket " + Quote(job.string()) + " " + Quote(base.string());
                }
                const auto start = std::chrono::steady_clock::now();
                Result r = Pipe(args + out);
                const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                // A refused encoding takes precedence over the attribute limit: UCS-4 with 100000
                // attributes must still be refused for its encoding. An accepted encoding gives
                // the attribute message when attributes were added, and an empty string, meaning
                // that the job prints, when none were.
                const std::string refusal = *c.refusal ? c.refusal : attributes ? over : "";
                if (refusal.empty()) {
                    EXPECT_EQ(0, r.status) << r.out;
                    EXPECT_TRUE(fs::exists(dir / "out.prn"));
                } else {
                    EXPECT_EQ(1, r.status) << r.out;
                    EXPECT_TRUE(Contains(r.out, refusal)) << r.out;
                    EXPECT_FALSE(fs::exists(dir / "out.prn"));
                    // The time covers the whole run of xpspipe, its start included, so this is an
                    // upper bound for the refusal itself.
                    EXPECT_LT(seconds, 1.0) << "refused after the parser read the element";
                }
                // The ten encodings, three places and two attribute counts share one output path,
                // so it is cleared after each of the 60 runs; removing a file that does not exist
                // is no error.
                fs::remove(dir / "out.prn");
            }
        }
    }
}

// A job ticket the parser cannot decode is named as a page or a page ticket would be: one line,
// the decoder's reason, none of the parser's own lines.
TEST_F(Host, UndecodableJobTicketIsRefusedWithTheReasonAndNoParserLines) {
    fs::path in = dir / "in.xps", ticket = dir / "job.xml";
    ASSERT_EQ(0, MakeXps(in, "").status);
    // The unit 0xD800 is the first half of a surrogate pair and must be followed by a second half.
    // Here the letter "v" follows, so the text cannot be decoded from this point on.
    std::u16string text = u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><psf:PrintTicket xmlns:psf=\"http://schemas."
                          u"microsoft.com/windows/2003/08/printing/printschemaframework\" \xD800version=\"1\"/>";
    std::string bytes = "\xFF\xFE";
    // Writes the low byte of each unit first, to match the FF FE mark before it; 0xD800 therefore
    // becomes 0x00 0xD8, the two bytes that the error must quote. Building a string from two
    // characters keeps the zero bytes that a C string would end at.
    for (char16_t u : text) bytes += std::string{static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
    WriteText(ticket, bytes);
    Result r = Pipe("--ticket " + Quote(ticket.string()) + " " + Quote(in.string()) + " -o " + Quote((dir / "out.prn").string()));
    EXPECT_EQ(1, r.status) << r.out;
    EXPECT_TRUE(Contains(r.out, "xpspipe: error: ticket " + ticket.string() +
                                    ": malformed XML: input conversion failed due to input error, bytes 0x00 0xD8"))
        << r.out;
    EXPECT_EQ(1, std::count(r.out.begin(), r.out.end(), '\n')) << "one line, the host's own:\n" << r.out;
    EXPECT_FALSE(fs::exists(dir / "out.prn"));
    // A ticket of white space alone has a message of its own instead of the parser's complaint
    // about a missing document.
    WriteText(ticket, " \n");
    r = Pipe("--ticket " + Quote(ticket.string()) + " " + Quote(in.string()) + " -o " + Quote((dir / "out.prn").string()));
    EXPECT_EQ(1, r.status) << r.out;
    EXPECT_TRUE(Contains(r.out, "ticket " + ticket.string() + ": the ticket is empty")) << r.out;
}

}  // namespace
