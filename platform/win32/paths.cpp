// Shell path helpers; both '/' and '\\' separate components.
#include <cstring>

#include "platform/win32/win32.h"

namespace {
// Cuts, searches and joins path strings purely as text, without touching the file system. The two
// wide functions edit the caller's buffer in place, and the extension search returns a pointer
// into its input.
bool IsSeparator(WCHAR c) { return c == u'/' || c == u'\\'; }
}

// "/a/b" becomes "/a", "/a/" also "/a", "/a" becomes "/", and "/" alone gives FALSE.
BOOL PathRemoveFileSpecW(WCHAR* path) {
    if (!path || !*path) return FALSE;
    size_t n = WideLength(path);
    size_t last = n;
    for (size_t i = 0; i < n; ++i)
        if (IsSeparator(path[i])) last = i;
    if (last == n) {  // a bare name: nothing is left
        path[0] = 0;
        return TRUE;
    }
    if (last == 0) {  // keep the root
        if (path[1] == 0) return FALSE;
        path[1] = 0;
        return TRUE;
    }
    path[last] = 0;
    return TRUE;
}

// "a.tar.gz" gives ".gz"; "dir.d/file" gives the terminator.
const char* PathFindExtensionA(const char* path) {
    if (!path) return nullptr;
    const char* dot = nullptr;
    const char* p = path;
    for (; *p; ++p) {
        if (*p == '/' || *p == '\\' || *p == ' ')
            dot = nullptr;  // an extension has no separator or space after its dot
        else if (*p == '.')
            dot = p;
    }
    return dot ? dot : p;
}

BOOL PathAppendW(WCHAR* path, const WCHAR* more) {
    if (!path || !more) return FALSE;
    while (IsSeparator(*more)) ++more;
    size_t n = WideLength(path), m = WideLength(more);
    bool separator = n > 0 && m > 0 && !IsSeparator(path[n - 1]);
    // Checked before anything is written, so a refused path stays unchanged. With the terminator,
    // 200 + 1 + 58 + 1 = 260 still fits.
    if (n + (separator ? 1 : 0) + m + 1 > MAX_PATH) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return FALSE;
    }
    if (separator) path[n++] = u'/';
    std::memcpy(path + n, more, m * sizeof(WCHAR));
    path[n + m] = 0;
    return TRUE;
}
