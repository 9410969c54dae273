// Reading the files xpspipe names, their real paths, and the folder of xpspipe.
#include "host/files.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "platform/pipeline/runtime.h"
#include "platform/win32/win32.h"

namespace xpspipe {

// Reads a whole file under a size limit, resolves paths and finds the filter folder. ReadFile
// checks what stat reports before it opens anything and turns each failure into a message through
// FileText. DefaultFiltersFolder starts from ExecutableFolder, which in turn falls back on
// RealPath.
bool ReadFile(FileRole role, const std::string& path, uint64_t limit, std::string* out, std::string* error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        *error = FileText(role, path, FileFault::System, static_cast<uint64_t>(errno));
        return false;
    }
    // Tested before opening, since opening a FIFO for reading could block until a writer comes.
    if (!S_ISREG(st.st_mode)) {
        *error = FileText(role, path, FileFault::NotARegularFile);
        return false;
    }
    if (static_cast<uint64_t>(st.st_size) > limit) {
        *error = FileText(role, path, FileFault::TooLarge, limit);
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = FileText(role, path, FileFault::System, static_cast<uint64_t>(errno));
        return false;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) {
        *error = FileText(role, path, FileFault::ReadError);
        return false;
    }
    *out = ss.str();
    return true;
}

std::string RealPath(const std::string& path) {
    // Given a null buffer, realpath allocates the result, which has to be released with free.
    char* r = ::realpath(path.c_str(), nullptr);
    if (!r) return "";
    std::string out = r;
    std::free(r);
    return out;
}

std::string ExecutableFolder() {
    WCHAR buffer[4096];
    DWORD n = GetModuleFileNameW(nullptr, buffer, 4096);
    std::string path;
    // A result equal to the buffer size means a truncated path, so it is not used and
    // /proc/self/exe is resolved instead.
    if (n > 0 && n < 4096) path = pipeline::Narrow(buffer);
    if (path.empty()) path = RealPath("/proc/self/exe");
    size_t slash = path.find_last_of('/');
    // "/opt/bin/xpspipe" gives "/opt/bin"; for "/xpspipe" the slash itself is kept, giving "/" and
    // not "".
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

std::string DefaultFiltersFolder() {
    std::string folder = ExecutableFolder();
    std::string installed = folder + "/" XPSPIPE_FILTERS_FROM_BIN;
    struct stat st {};
    if (::stat(installed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return RealPath(installed);
    return folder;
}

}  // namespace xpspipe
