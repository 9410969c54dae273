// Helpers of the end-to-end tests: running a command through the shell, reading a file back,
// and what mutool reads of a document.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct ShellResult {
    int status = -1;  // exit code, 128 + signal, -1 when the command could not be started
    std::string out;  // stdout and stderr together
};

// One word for /bin/sh, whatever `s` holds.
std::string Quote(const std::string& s);

// Runs `command` with /bin/sh, its stderr joined to its stdout.
ShellResult Shell(const std::string& command);

// A new empty folder /tmp/<prefix>-XXXXXX ("" when none could be made).
std::filesystem::path MakeTempDir(const std::string& prefix);

// The bytes of a file ("" when it cannot be read).
std::string ReadAll(const std::filesystem::path& file);

// A document as `mutool draw -F stext` reads it: each page's width and height in points and
// the characters on it, the errors and warnings it printed (but the warnings about missing ICC
// support), its exit status.
struct MutoolPages {
    std::vector<std::pair<double, double>> sizes;
    std::vector<std::string> texts;  // one a page, as mutool lists the characters (XML-escaped)
    std::set<std::string> problems;
    int status = -1;
};
MutoolPages MutoolRead(const std::filesystem::path& file);

}  // namespace testsupport
