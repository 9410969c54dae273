// Replays every input kept under tests/replay/: one case per NAME.expect, found when the tests
// run. xpspipe/ cases run whole jobs through xpspipe with the built-in pipeline; the other
// folders are parse_harness modes. Each run has a time and a memory limit and its own TMPDIR.
#include "tests/support/Shell.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports AddressSanitizer through __has_feature, GCC through the macro tested further down.
// The two #if lines stay nested because a compiler without __has_feature could not parse the call
// in a joined condition. Meeting both definitions is harmless, since they are identical.
#define REPLAY_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define REPLAY_SANITIZED 1
#endif

namespace {

namespace fs = std::filesystem;
using testsupport::MakeTempDir;
using testsupport::ReadAll;

const fs::path kRoot = XPS_SOURCE_DIR;
const fs::path kReplay = kRoot / "tests" / "replay";
constexpr int kTimeoutSeconds = 60;
// The cast comes before the shift: 2 << 30 is 2^31, which does not fit a 32-bit int.
constexpr rlim_t kMemoryBytes = rlim_t(2) << 30;
#ifdef REPLAY_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
// These names serve both as folder names and as the first argument given to parse_harness. A case
// in a folder that is neither listed here nor xpspipe fails instead of being skipped.
const char* const kHarnessModes[] = {"sax", "dom", "ptmerge", "ptcaps", "package"};

struct Case {
    std::string folder;  // xpspipe or a parse_harness mode
    std::string name;    // the file name without .expect
};

// GoogleTest finds this overload by argument lookup and prints a failing parameter as folder/name
// instead of as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.folder << "/" << c.name; }

// What a NAME.expect file asks.
struct Expect {
    bool refused = false;
    // Each text must occur somewhere in the searched output; their order is not checked.
    std::vector<std::string> says;
    std::vector<std::string> args;
};

std::vector<Case> AllCases() {
    std::vector<Case> out;
    // The error code covers only opening the root, so a missing replay folder gives no cases. The
    // iterators over the subfolders have none and throw on failure.
    std::error_code ec;
    for (const auto& dir : fs::directory_iterator(kReplay, ec)) {
        if (!dir.is_directory()) continue;
        for (const auto& f : fs::directory_iterator(dir.path()))
            if (f.path().extension() == ".expect") out.push_back({dir.path().filename().string(), f.path().stem().string()});
    }
    // Directory iteration has no defined order; sorting keeps the order of the tests the same on
    // each machine.
    std::sort(out.begin(), out.end(), [](const Case& a, const Case& b) { return std::tie(a.folder, a.name) < std::tie(b.folder, b.name); });
    return out;
}

// Splits at runs of white space and knows no quoting, so one argument cannot contain a space.
std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Parses an .expect file; an empty answer means it was read, else it says what is wrong.
std::string ParseExpect(const std::string& text, Expect* e) {
    std::istringstream in(text);
    bool outcome = false, args = false;
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        // Blank and comment lines count too, so the number in a message matches the one an editor
        // shows.
        ++n;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        // Only the first ": " splits the line, so "stderr: a: b" has the key "stderr" and the
        // value "a: b".
        auto colon = line.find(": ");
        // The npos test guards the second substr: npos + 2 would wrap round to 1 and yield most of
        // the line as a value.
        std::string key = line.substr(0, colon), value = colon == std::string::npos ? "" : line.substr(colon + 2);
        if (colon == std::string::npos) return "line " + std::to_string(n) + " is not \"key: value\"";
        // A second outcome line fails this test because the flag is already set, and so ends in
        // the error branch. The args flag works the same way, while stderr lines may repeat.
        if (key == "outcome" && !outcome && (value == "refused" || value == "ok")) {
            outcome = true;
            e->refused = value == "refused";
        } else if (key == "stderr" && !value.empty()) {
            e->says.push_back(value);
        } else if (key == "args" && !args) {
            args = true;
            e->args = Words(value);
        } else {
            return "line " + std::to_string(n) + " is not an outcome, stderr or args line, or repeats one: " + line;
        }
    }
    return outcome ? "" : "no \"outcome: refused\" or \"outcome: ok\" line";
}

// The defaults are also the answer when no process could be started: not exited, status -1, no
// output.
struct Answer {
    bool exited = false;
    int status = -1;  // exit status, or the signal
    bool timedOut = false;
    std::string out;
    std::string err;
    // Standard output comes first and standard error after it, whatever order the program wrote
    // them in.
    std::string All() const { return out + err; }
};

struct Bounds {
    int seconds = kTimeoutSeconds;
    rlim_t memory = kMemoryBytes;
};

// Where a run's stdout and stderr go.
struct Logs {
    fs::path out, err;
};

// Runs in the forked child and leaves only through execv or _exit. A plain exit would run the
// parent's exit handlers and flush its copied buffers a second time. Status 126 means the set-up
// failed and 127 that the program could not be started.
[[noreturn]] void ExecChild(const std::vector<char*>& argv, const fs::path& tmp, const Logs& logs, rlim_t memory) {
    // The child leads a process group of its own, so RunBounded can kill it together with whatever
    // it starts.
    setpgid(0, 0);
    if (chdir(kRoot.c_str()) != 0) _exit(126);
    setenv("TMPDIR", tmp.c_str(), 1);
    rlimit core{0, 0};
    setrlimit(RLIMIT_CORE, &core);
    if (kSanitized) {  // address sanitizers reserve terabytes of address space: bound the RSS
        // The last argument, 0, keeps an ASAN_OPTIONS value the caller has already set. The limit
        // is fixed in this branch and `memory` is not used.
        setenv("ASAN_OPTIONS", "hard_rss_limit_mb=2048", 0);
    } else {
        rlimit mem{memory, memory};
        setrlimit(RLIMIT_AS, &mem);
    }
    // With /dev/null as standard input, a program that reads it meets end of file at once instead
    // of waiting for a terminal.
    int in = open("/dev/null", O_RDONLY);
    // Truncating lets several runs share one pair of log files, each leaving only its own output.
    int out = open(logs.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(logs.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execv(argv[0], argv.data());
    _exit(127);
}

// Runs `argv` from the repository root with TMPDIR at `tmp`, killing it after the time limit.
Answer RunBounded(const std::vector<std::string>& argv, const fs::path& tmp, const Logs& logs, Bounds bounds = {}) {
    Answer r;
    // The pointers refer to the strings in `argv` and the list is built before the fork, so the
    // child needs no allocation to prepare it. execv wants the null at the end.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) ExecChild(args, tmp, logs, bounds.memory);
    if (pid < 0) return r;
    int ws = 0;
    // Polls every 50 ms and counts only the sleeps. A limit of 1 s is reached after 20 of them, so
    // the real time is slightly longer.
    for (int waited = 0;; waited += 50) {
        pid_t got = waitpid(pid, &ws, WNOHANG);
        if (got == pid) break;
        if (got < 0 && errno != EINTR) return r;
        if (waited >= bounds.seconds * 1000) {
            r.timedOut = true;
            // The negative id signals the whole group. The second kill covers the moment before
            // the child has run setpgid, when that group does not exist yet.
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            // This wait blocks until the killed child is reaped, which leaves no zombie and fills
            // `ws` for the decoding below.
            waitpid(pid, &ws, 0);
            break;
        }
        usleep(50 * 1000);
    }
    r.exited = WIFEXITED(ws);
    r.status = r.exited ? WEXITSTATUS(ws) : WTERMSIG(ws);
    r.out = ReadAll(logs.out);
    r.err = ReadAll(logs.err);
    return r;
}

std::vector<std::string> Entries(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
}

// The one input of a harness case: NAME.<ext> beside NAME.expect.
std::string HarnessInput(const Case& c) {
    // An empty result means either no input or more than one: with a.xml and a.txt beside
    // a.expect, the second match returns "".
    std::string found;
    for (const auto& f : fs::directory_iterator(kReplay / c.folder)) {
        std::string file = f.path().filename().string();
        if (f.path().extension() == ".expect" || f.path().stem().string() != c.name) continue;
        if (!found.empty()) return "";
        found = file;
    }
    return found;
}

class Replay : public ::testing::TestWithParam<Case> {
protected:
    // `tmp` becomes TMPDIR and must be empty after the run; `out` receives the job's output and
    // must be empty after a refusal. The logs lie beside both, so they never count as leftovers.
    fs::path scratch, tmp, out;
    Logs logs;
    void SetUp() override {
        scratch = MakeTempDir("replay_tests");
        ASSERT_FALSE(scratch.empty());
        tmp = scratch / "tmp";
        out = scratch / "out";
        fs::create_directory(tmp);
        fs::create_directory(out);
        logs = {scratch / "stdout.txt", scratch / "stderr.txt"};
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(scratch, ec);
    }
    void ExpectEnded(const Answer& r, const std::string& cmd) {
        // The message quotes the default limit, so callers must have run with default Bounds.
        EXPECT_FALSE(r.timedOut) << cmd << ": no answer within " << kTimeoutSeconds << " s\n" << r.All();
        EXPECT_TRUE(r.exited) << cmd << ": killed by signal " << r.status << "\n" << r.All();
    }
    void ExpectSays(const Expect& e, const std::string& text) {
        for (const std::string& s : e.says) EXPECT_NE(text.find(s), std::string::npos) << "missing \"" << s << "\" in:\n" << text;
    }
    void ExpectNoTemporaryFiles() {
        for (const std::string& left : Entries(tmp)) ADD_FAILURE() << "left in TMPDIR: " << left;
    }
    void Xpspipe(const Case& c, const Expect& e);
    void Harness(const Case& c, const Expect& e);
};

void Replay::Xpspipe(const Case& c, const Expect& e) {
    std::string input = "tests/replay/xpspipe/" + c.name + ".xps";
    ASSERT_TRUE(fs::exists(kRoot / input)) << input << " is missing";
    std::vector<std::string> argv{XPSPIPE_PATH};
    // The case's own arguments go before the input and the -o option.
    argv.insert(argv.end(), e.args.begin(), e.args.end());
    fs::path output = out / "job.prn";
    argv.insert(argv.end(), {input, "-o", output.string()});
    Answer r = RunBounded(argv, tmp, logs);
    ExpectEnded(r, "xpspipe " + input);
    ExpectSays(e, r.err);
    ExpectNoTemporaryFiles();
    if (e.refused) {
        // Only status 1 counts as a refusal, so a crash or a failed start (126 or 127) does not
        // pass for one.
        EXPECT_EQ(r.status, 1) << r.All();
        for (const std::string& left : Entries(out)) ADD_FAILURE() << "left behind a refused job: " << left;
    } else {
        EXPECT_EQ(r.status, 0) << r.All();
        std::error_code ec;
        EXPECT_GT(fs::file_size(output, ec), 0u) << "no output, or an empty one: " << ec.message() << "\n" << r.All();
    }
}

// parse_harness prints "<file> 0x<hresult> <error text>" and exits 0 when it ran through.
void Replay::Harness(const Case& c, const Expect& e) {
    ASSERT_TRUE(e.args.empty()) << "parse_harness cases take no args line";
    std::string file = HarnessInput(c);
    ASSERT_FALSE(file.empty()) << "want exactly one input file " << c.name << ".* beside " << c.name << ".expect";
    std::string input = "tests/replay/" + c.folder + "/" + file;
    Answer r = RunBounded({PARSE_HARNESS_PATH, c.folder, input}, tmp, logs);
    ExpectEnded(r, "parse_harness " + c.folder + " " + input);
    // The harness exits 0 for a refused input as well; the verdict is in the hresult it prints.
    EXPECT_EQ(r.status, 0) << r.All();
    ExpectSays(e, r.All());
    ExpectNoTemporaryFiles();
    std::string head = input + " 0x";
    // This has to be an ASSERT: the substr below throws if the output is shorter than `head`.
    ASSERT_EQ(r.out.compare(0, head.size(), head), 0) << r.All();
    // Reads the eight hex digits after "0x". Text such as "80004005" becomes 0x80004005, and any
    // value but zero counts as a refusal.
    unsigned long hr = std::stoul(r.out.substr(head.size(), 8), nullptr, 16);
    if (e.refused)
        EXPECT_NE(hr, 0u) << "the parser took it: " << r.All();
    else
        EXPECT_EQ(hr, 0u) << "the parser refused it: " << r.All();
}

TEST_P(Replay, AnswersAsExpected) {
    const Case& c = GetParam();
    Expect e;
    std::string bad = ParseExpect(ReadAll(kReplay / c.folder / (c.name + ".expect")), &e);
    ASSERT_EQ(bad, "") << c.folder << "/" << c.name << ".expect";
    if (c.folder == "xpspipe") return Xpspipe(c, e);
    bool mode = std::find(std::begin(kHarnessModes), std::end(kHarnessModes), c.folder) != std::end(kHarnessModes);
    ASSERT_TRUE(mode) << "tests/replay/" << c.folder << " is neither xpspipe nor a parse_harness mode";
    Harness(c, e);
}

// GoogleTest accepts only letters, digits and underscores here and wants unique names, so two
// cases in one folder must differ in more than punctuation.
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    std::string name = info.param.folder + "_" + info.param.name;
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Files, Replay, ::testing::ValuesIn(AllCases()), CaseName);

// The .expect reader itself: what it takes and what it refuses.
TEST(ExpectFile, ReadsOutcomeTextsAndArgs) {
    Expect e;
    EXPECT_EQ(ParseExpect("outcome: refused\nstderr: a b\nstderr: c\nargs: --ticket t.xml\n", &e), "");
    EXPECT_TRUE(e.refused);
    EXPECT_EQ(e.says, (std::vector<std::string>{"a b", "c"}));
    EXPECT_EQ(e.args, (std::vector<std::string>{"--ticket", "t.xml"}));
    Expect ok;
    EXPECT_EQ(ParseExpect("outcome: ok\r\n", &ok), "");
    EXPECT_FALSE(ok.refused);
    // Each text breaks one rule: no outcome (twice), an unknown value, a repeated outcome, an
    // unknown key, repeated args, and a line without ": ".
    for (const char* bad : {"", "stderr: x\n", "outcome: maybe\n", "outcome: ok\noutcome: ok\n", "outcome: ok\nstdout: x\n",
                            "outcome: ok\nargs: a\nargs: b\n", "outcome ok\n"}) {
        Expect x;
        EXPECT_NE(ParseExpect(bad, &x), "") << bad;
    }
}

// A run gives its exit status and both outputs; a hang is killed, a large allocation fails.
TEST(RunBounded, AnswersKillsAHangAndLimitsMemory) {
    fs::path dir = MakeTempDir("replay_bounds");
    ASSERT_FALSE(dir.empty());
    Logs logs{dir / "stdout.txt", dir / "stderr.txt"};
    Answer quick = RunBounded({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"}, dir, logs);
    EXPECT_TRUE(quick.exited && !quick.timedOut);
    EXPECT_EQ(quick.status, 3);
    EXPECT_EQ(quick.out, "out\n");
    EXPECT_EQ(quick.err, "err\n");
    // The sleep far outlasts the limit of one second, so only the kill can end this run early.
    Answer hang = RunBounded({"/bin/sh", "-c", "sleep 30"}, dir, logs, {1, kMemoryBytes});
    EXPECT_TRUE(hang.timedOut);
    EXPECT_FALSE(hang.exited);
    // Under a sanitizer ExecChild sets no address space limit, so this part would not be bounded
    // by the value passed.
    if (!kSanitized) {
        // Asks for 1 GiB under a limit of 256 MiB. Python turns the failed allocation into a
        // MemoryError and exits by itself, without a signal.
        Answer big = RunBounded({"/usr/bin/python3", "-c", "b = bytearray(1 << 30)"}, dir, logs, {30, rlim_t(256) << 20});
        EXPECT_FALSE(big.timedOut);
        EXPECT_TRUE(big.exited && big.status != 0) << big.All();
        EXPECT_NE(big.err.find("MemoryError"), std::string::npos) << big.All();
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
