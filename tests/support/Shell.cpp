/*
 * Runs shell commands with their output captured, and turns mutool's structured text dump into
 * page sizes, page texts and messages. MutoolRead quotes the path, passes the command to Shell and
 * parses the merged output with regexes, so page markup and diagnostics come out of the same
 * string.
 */
#include "tests/support/Shell.h"

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <utility>

namespace testsupport {

std::string Quote(const std::string& s) {
    std::string q = "'";
    // Nothing can be escaped inside single quotes, so each quote closes the word, adds an escaped
    // quote and reopens it: it's becomes 'it'\''s'.
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

ShellResult Shell(const std::string& command) {
    ShellResult r;
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = ::pclose(p);
    // A shell ended by signal 9 gives 137, as shells themselves report it.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

std::filesystem::path MakeTempDir(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    // mkdtemp overwrites the X's in place, so pattern then holds the real folder name.
    if (!::mkdtemp(pattern.data())) return {};
    return pattern;
}

std::string ReadAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

MutoolPages MutoolRead(const std::filesystem::path& file) {
    MutoolPages r;
    ShellResult res = Shell("mutool draw -F stext -o - " + Quote(file.string()));
    r.status = res.status;
    const std::string& out = res.out;
    std::regex page(R"re(<page id="[^"]*" width="([0-9.]+)" height="([0-9.]+)")re");
    std::vector<size_t> starts;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), page); it != std::sregex_iterator(); ++it) {
        r.sizes.emplace_back(std::stod((*it)[1]), std::stod((*it)[2]));
        starts.push_back(static_cast<size_t>(it->position()));
    }
    std::regex character(R"re(<char [^>]*c="([^"]*)")re");
    for (size_t i = 0; i < starts.size(); ++i) {
        // A page's characters run from its tag to the next page's, or to the end of output: starts
        // {0, 500} with 900 bytes give [0, 500) and [500, 900).
        const size_t end = i + 1 < starts.size() ? starts[i + 1] : out.size();
        auto from = out.begin() + static_cast<std::ptrdiff_t>(starts[i]);
        auto to = out.begin() + static_cast<std::ptrdiff_t>(end);
        std::string text;
        for (auto it = std::sregex_iterator(from, to, character); it != std::sregex_iterator(); ++it)
            text += (*it)[1].str();
        r.texts.push_back(std::move(text));
    }
    std::istringstream lines(out);
    // rfind at position 0 tests for a prefix; the set keeps a repeated message once.
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("error:", 0) == 0 ||
            (line.rfind("warning:", 0) == 0 && line.find("ICC support") == std::string::npos))
            r.problems.insert(line);
    return r;
}

}  // namespace testsupport
