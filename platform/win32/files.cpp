// Temporary folder and names, file handles, read, write, seek, delete.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <unordered_set>

#include "platform/win32/win32_internal.h"

using namespace win32_internal;

namespace win32_internal {

// Carries out Win32 file and temporary-name calls with POSIX system calls. Wide names are turned
// into UTF-8 by ToUtf8Path, errno values into Win32 codes by ErrorFromErrno, and the result is
// reported through the return value and SetLastError. An open file is a heap object in a locked
// set of live handles: CreateFileW adds it, reading, writing and seeking look it up through
// DescriptorOf, and CloseHandle removes it. Most entry points first ask InjectedFailure whether a
// test has armed an error for them.
bool ToUtf8Path(LPCWSTR path, std::string* out) {
    if (!path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    out->clear();
    // An empty path succeeds with an empty result, so callers that need a name must check for that
    // themselves.
    if (!*path) return true;
    // The length -1 makes the count include the terminator: "/tmp" gives 5, and the last resize
    // below cuts it back to 4.
    int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, path, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    out->resize(static_cast<size_t>(n));
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, path, -1, out->data(), n, nullptr, nullptr);
    out->resize(static_cast<size_t>(n) - 1);
    return true;
}

std::u16string ToWide(const std::string& text) { return Utf8ToUtf16(text.data(), text.size()); }

// Several errno values share one Win32 code, so the mapping cannot be reversed. Anything not
// listed becomes ERROR_GEN_FAILURE.
DWORD ErrorFromErrno(int error) {
    switch (error) {
        case 0: return ERROR_SUCCESS;
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EEXIST: return ERROR_FILE_EXISTS;
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR:
        case ETXTBSY: return ERROR_ACCESS_DENIED;
        case EBADF: return ERROR_INVALID_HANDLE;
        case ENOSPC:
        case EFBIG:
        case EDQUOT: return ERROR_DISK_FULL;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        case EMFILE:
        case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
        case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
        case EINVAL: return ERROR_INVALID_PARAMETER;
        case ELOOP: return ERROR_INVALID_NAME;
        default: return ERROR_GEN_FAILURE;
    }
}

namespace {
// One armed test failure. An error of 0 means not armed, and after is the number of calls to let
// through first.
struct Fault {
    DWORD error = 0;
    int after = 0;
};
std::mutex g_faultLock;
Fault g_faults[8];
// Lets calls skip the mutex as long as no failure was ever armed. It is set again only in
// Win32TestFailNext, so after a failure has fired it may stay true and merely costs the lock.
std::atomic<bool> g_anyFault{false};
}  // namespace

// Returns true once for each armed failure, with the last error already set. With after = 2, two
// calls go through, the third one fails, and the fourth works again.
bool InjectedFailure(Win32Fault what) {
    if (!g_anyFault.load()) return false;
    std::lock_guard<std::mutex> lock(g_faultLock);
    Fault& f = g_faults[static_cast<int>(what)];
    if (f.error == 0) return false;
    if (f.after > 0) {
        --f.after;
        return false;
    }
    SetLastError(f.error);
    f.error = 0;
    return true;
}

}  // namespace win32_internal

// Arming a kind again replaces its earlier setting, and an error of 0 disarms it. Negative call
// counts are taken as 0, meaning that the very next call fails.
void Win32TestFailNext(Win32Fault what, DWORD error, int afterCalls) {
    std::lock_guard<std::mutex> lock(g_faultLock);
    int k = static_cast<int>(what);
    if (k <= 0 || k >= 8) {  // None clears every hook
        for (Fault& f : g_faults) f = Fault{};
    } else {
        g_faults[k] = Fault{error, afterCalls < 0 ? 0 : afterCalls};
    }
    bool any = false;
    // Recomputed over all kinds, because clearing one must not switch off another that is still
    // armed.
    for (const Fault& f : g_faults) any = any || f.error != 0;
    g_anyFault.store(any);
}

// ---- temporary folder and names ------------------------------------------------------------
namespace {
// TMPDIR is used only if it is an absolute path; a relative or empty value falls back to /tmp. The
// result always ends in a slash, so names can be appended directly.
std::string TempFolder() {
    const char* dir = std::getenv("TMPDIR");
    std::string path = (dir && dir[0] == '/') ? dir : "/tmp";
    if (path.back() != '/') path += '/';
    return path;
}

uint32_t RandomNumber() {
    uint32_t v = 0;
    // GRND_NONBLOCK avoids waiting for the system's random pool early after boot; if the call
    // fails, a generator shared by all threads under its own lock takes over.
    if (getrandom(&v, sizeof v, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof v)) {
        static std::mt19937 gen{std::random_device{}()};
        static std::mutex lock;
        std::lock_guard<std::mutex> guard(lock);
        v = static_cast<uint32_t>(gen());
    }
    return v;
}
}  // namespace

// With "/tmp/" and a large enough buffer the result is 5, without the terminator; with a buffer of
// 5 characters it is 6, the size to allocate. A result larger than bufferLength therefore means
// that nothing was copied.
DWORD GetTempPathW(DWORD bufferLength, WCHAR* buffer) {
    if (InjectedFailure(Win32Fault::TempPath)) return 0;
    std::u16string path = ToWide(TempFolder());
    // TempFolder never returns an empty string, so an empty result here means that the conversion
    // to UTF-16 failed.
    if (path.empty()) {
        SetLastError(ERROR_INVALID_NAME);
        return 0;
    }
    if (!buffer || bufferLength < path.size() + 1) return static_cast<DWORD>(path.size() + 1);  // size needed
    std::memcpy(buffer, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
    return static_cast<DWORD>(path.size());
}

// With a non-zero unique it only forms the name and neither creates a file nor looks for one. With
// 0 it tries random numbers and leaves an empty file behind, which reserves the name for the
// caller.
UINT GetTempFileNameW(LPCWSTR path, LPCWSTR prefix, UINT unique, WCHAR* tempFileName) {
    if (InjectedFailure(Win32Fault::TempFileName)) return 0;
    if (!path || !tempFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string base(*path ? path : u".");
    if (base.back() != u'/' && base.back() != u'\\') base += u'/';
    size_t prefixLength = WideLength(prefix);
    // At most the first three characters of the prefix are used, so "report" gives names that
    // begin with "rep".
    base.append(prefix ? prefix : u"", prefixLength < 3 ? prefixLength : 3);
    // 8 hex digits and ".tmp" at most must still fit in MAX_PATH with the terminator.
    if (base.size() + 8 + 4 + 1 > MAX_PATH) {
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return 0;
    }
    auto form = [&](UINT number) {
        WCHAR digits[16];
        // Four digits are the minimum, not the limit: 0x2A gives "002A.tmp", while a random 32-bit
        // number can take eight. The longest form needs 13 characters with its terminator and fits
        // in digits.
        WideFormat(digits, 16, u"%04X.tmp", number);
        return base + digits;
    };
    if (unique != 0) {
        std::u16string name = form(unique & 0xFFFFu);  // as the platform: the low 16 bits
        std::memcpy(tempFileName, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
        return unique;
    }
    for (int attempt = 0; attempt < 1000; ++attempt) {
        UINT number = RandomNumber();
        // 0 is the failure result of this function, so it cannot serve as a number.
        if (number == 0) continue;
        std::u16string name = form(number);
        std::string narrow;
        if (!ToUtf8Path(name.c_str(), &narrow)) return 0;
        // O_EXCL makes the check and the creation one step, so two processes cannot get the same
        // name. The mode gives access to the owner only.
        int fd = ::open(narrow.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            std::memcpy(tempFileName, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
            return number;
        }
        if (errno == EEXIST || errno == EINTR) continue;
        DWORD e = ErrorFromErrno(errno);
        // When creating a file, ENOENT points to a missing folder and not to the file, hence the
        // different code.
        SetLastError(e == ERROR_FILE_NOT_FOUND ? ERROR_PATH_NOT_FOUND : e);
        return 0;
    }
    SetLastError(ERROR_FILE_EXISTS);
    return 0;
}

// ---- file handles --------------------------------------------------------------------------
namespace {
// What a HANDLE points to. It is created by CreateFileW and deleted by CloseHandle, which also
// closes fd.
struct FileHandle {
    int fd;
    std::string deleteOnClose;  // path to unlink at close, empty when none
};

std::mutex g_handleLock;
// Use only with g_handleLock held. The set is never destroyed, so handles can still be closed
// while the process exits.
std::unordered_set<FileHandle*>& Handles() {
    static auto* h = new std::unordered_set<FileHandle*>;
    return *h;
}

// The descriptor of a live handle; -1 (last error set) otherwise.
int DescriptorOf(HANDLE handle) {
    std::lock_guard<std::mutex> lock(g_handleLock);
    auto* h = static_cast<FileHandle*>(handle);
    // The pointer is looked up in the set before it is followed, so a closed or foreign value is
    // refused without reading its memory.
    if (!handle || handle == INVALID_HANDLE_VALUE || !Handles().count(h)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    return h->fd;
}

// ENOENT names the folder when the folder is missing.
DWORD OpenError(int error, const std::string& path) {
    if (error != ENOENT) return ErrorFromErrno(error);
    size_t slash = path.find_last_of('/');
    // Without a slash the folder is the current one, and with only a leading slash it is the root;
    // neither needs the stat below. For "/tmp/x/a.txt" the folder checked is "/tmp/x".
    if (slash == std::string::npos || slash == 0) return ERROR_FILE_NOT_FOUND;
    struct stat st;
    std::string folder = path.substr(0, slash);
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
    return ERROR_FILE_NOT_FOUND;
}

// Tries again when a signal interrupts the open. The descriptor is not passed on to programs
// started by exec, and the mode matters only when O_CREAT is among the flags.
int OpenRetrying(const char* path, int flags) {
    int fd;
    do fd = ::open(path, flags | O_CLOEXEC, 0600);
    while (fd < 0 && errno == EINTR);
    return fd;
}
}  // namespace

// The share mode, the security attributes and the template handle are not used. On success the
// last error is set too, so callers can tell a newly created file from one that was already there.
HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD, SECURITY_ATTRIBUTES*, DWORD creation, DWORD flags, HANDLE) {
    if (InjectedFailure(Win32Fault::CreateFile)) return INVALID_HANDLE_VALUE;
    std::string path;
    if (!ToUtf8Path(name, &path)) return INVALID_HANDLE_VALUE;
    if (path.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    bool read = access & GENERIC_READ, write = access & GENERIC_WRITE;
    // Asking for neither read nor write access opens the file for reading.
    int mode = write ? (read ? O_RDWR : O_WRONLY) : O_RDONLY;
    int fd = -1;
    DWORD existed = ERROR_SUCCESS;
    switch (creation) {
        case CREATE_NEW:
            fd = OpenRetrying(path.c_str(), mode | O_CREAT | O_EXCL);
            break;
        case OPEN_EXISTING:
            fd = OpenRetrying(path.c_str(), mode);
            break;
        case TRUNCATE_EXISTING:
            if (!write) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return INVALID_HANDLE_VALUE;
            }
            fd = OpenRetrying(path.c_str(), mode | O_TRUNC);
            break;
        case CREATE_ALWAYS:
        case OPEN_ALWAYS: {
            // Create it, or open what is there (and say so in the last error).
            int extra = creation == CREATE_ALWAYS ? O_TRUNC : 0;
            // Another process may create the file after the first open or delete it before the
            // second. Creating exclusively and then opening tells the two cases apart, and a file
            // that vanishes in between starts a new round, eight at most.
            for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
                fd = OpenRetrying(path.c_str(), mode | O_CREAT | O_EXCL);
                if (fd >= 0 || errno != EEXIST) break;
                fd = OpenRetrying(path.c_str(), mode | extra);
                if (fd >= 0) existed = ERROR_ALREADY_EXISTS;
                else if (errno != ENOENT) break;
            }
            break;
        }
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
    }
    if (fd < 0) {
        SetLastError(OpenError(errno, path));
        return INVALID_HANDLE_VALUE;
    }
    struct stat st;
    // POSIX lets a directory be opened for reading, so this case has to be caught after the open.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    // The nothrow form is used so that a failed allocation ends up here, where the descriptor can
    // still be closed.
    auto* h = new (std::nothrow) FileHandle{fd, {}};
    if (!h) {
        ::close(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    if (flags & FILE_FLAG_DELETE_ON_CLOSE) h->deleteOnClose = path;
    {
        std::lock_guard<std::mutex> lock(g_handleLock);
        Handles().insert(h);
    }
    // Set last, so that nothing in between overwrites it. ERROR_ALREADY_EXISTS here goes with a
    // valid handle and is not a failure.
    SetLastError(existed);
    return h;
}

// Repeats the system call until everything is written, since one call may take only part. On an
// error partway, *written tells how many bytes had already gone out.
BOOL WriteFile(HANDLE file, const void* buffer, DWORD toWrite, DWORD* written, OVERLAPPED* overlapped) {
    if (written) *written = 0;
    if (InjectedFailure(Win32Fault::WriteFile)) return FALSE;
    int fd = DescriptorOf(file);
    if (fd < 0) return FALSE;
    if (overlapped) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (!buffer && toWrite) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const auto* p = static_cast<const unsigned char*>(buffer);
    DWORD done = 0;
    while (done < toWrite) {
        ssize_t n = ::write(fd, p + done, toWrite - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (written) *written = done;
            // The handle was found to be live, so EBADF here means that the file was not opened
            // for writing, which Win32 reports as access denied.
            SetLastError(errno == EBADF ? ERROR_ACCESS_DENIED : ErrorFromErrno(errno));
            return FALSE;
        }
        if (n == 0) {
            if (written) *written = done;
            SetLastError(ERROR_DISK_FULL);
            return FALSE;
        }
        done += static_cast<DWORD>(n);
    }
    if (written) *written = done;
    return TRUE;
}

// Keeps reading until the buffer is full or the file ends, so a short count on success means end
// of file. At the end it returns TRUE with 0 bytes.
BOOL ReadFile(HANDLE file, void* buffer, DWORD toRead, DWORD* read, OVERLAPPED* overlapped) {
    if (read) *read = 0;
    if (InjectedFailure(Win32Fault::ReadFile)) return FALSE;
    int fd = DescriptorOf(file);
    if (fd < 0) return FALSE;
    if (overlapped) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    if (!buffer && toRead) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto* p = static_cast<unsigned char*>(buffer);
    DWORD done = 0;
    while (done < toRead) {
        ssize_t n = ::read(fd, p + done, toRead - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (read) *read = done;
            SetLastError(errno == EBADF ? ERROR_ACCESS_DENIED : ErrorFromErrno(errno));
            return FALSE;
        }
        if (n == 0) break;  // end of file: success with fewer bytes
        done += static_cast<DWORD>(n);
    }
    if (read) *read = done;
    return TRUE;
}

// Works out the absolute target first and moves only once it has passed the checks, so a refused
// request leaves the position as it was.
DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distanceHigh, DWORD method) {
    if (InjectedFailure(Win32Fault::SetFilePointer)) return INVALID_SET_FILE_POINTER;
    int fd = DescriptorOf(file);
    if (fd < 0) return INVALID_SET_FILE_POINTER;
    // With a high part, both halves form one signed 64-bit number: high 1 and low 0 give
    // 4294967296, high -1 and low -10 give -10. The low part goes through uint32_t because sign
    // extension would otherwise overwrite the high half. Without a high part, distance itself is
    // signed.
    int64_t move = distanceHigh ? static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*distanceHigh)) << 32) |
                                                       static_cast<uint32_t>(distance))
                                : static_cast<int64_t>(distance);
    int64_t base;
    switch (method) {
        case FILE_BEGIN: base = 0; break;
        case FILE_CURRENT: base = ::lseek(fd, 0, SEEK_CUR); break;
        case FILE_END: {
            struct stat st;
            // The size comes from fstat because seeking to the end would already move the
            // position.
            base = ::fstat(fd, &st) == 0 ? st.st_size : -1;
            break;
        }
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_SET_FILE_POINTER;
    }
    if (base < 0) {
        SetLastError(ErrorFromErrno(errno));
        return INVALID_SET_FILE_POINTER;
    }
    int64_t target;
    // Catches both an overflow of the sum and a target before the start of the file. A target past
    // the end is allowed.
    if (__builtin_add_overflow(base, move, &target) || target < 0) {
        SetLastError(ERROR_NEGATIVE_SEEK);
        return INVALID_SET_FILE_POINTER;
    }
    if (!distanceHigh && target > 0xFFFFFFFELL) {  // not expressible in the low part alone
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_SET_FILE_POINTER;
    }
    if (::lseek(fd, target, SEEK_SET) < 0) {
        SetLastError(ErrorFromErrno(errno));
        return INVALID_SET_FILE_POINTER;
    }
    if (distanceHigh) *distanceHigh = static_cast<LONG>(static_cast<uint64_t>(target) >> 32);
    SetLastError(ERROR_SUCCESS);  // the low part alone may equal INVALID_SET_FILE_POINTER
    return static_cast<DWORD>(static_cast<uint64_t>(target));
}

// Once the handle is found, it is gone in any case: even when this returns FALSE because of an
// error from close, it must not be used again.
BOOL CloseHandle(HANDLE handle) {
    FileHandle* h = static_cast<FileHandle*>(handle);
    {
        std::lock_guard<std::mutex> lock(g_handleLock);
        // Erasing is test and removal in one step under the lock, so if two threads close the same
        // handle, only one goes on to free it.
        if (!handle || handle == INVALID_HANDLE_VALUE || !Handles().erase(h)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
    }
    int rc = ::close(h->fd);
    // Saved at once, because unlink and delete below may change errno.
    int error = errno;
    // Removes whatever has that path at this moment, and a failure is ignored: the file may
    // already have been deleted or renamed.
    if (!h->deleteOnClose.empty()) ::unlink(h->deleteOnClose.c_str());
    delete h;
    // On Linux the descriptor is released even when close reports EINTR, so this counts as
    // success; another close could hit a descriptor that is in use again.
    if (rc != 0 && error != EINTR) {
        SetLastError(ErrorFromErrno(error));
        return FALSE;
    }
    return TRUE;
}

BOOL DeleteFileW(LPCWSTR name) {
    if (InjectedFailure(Win32Fault::DeleteFile)) return FALSE;
    std::string path;
    if (!ToUtf8Path(name, &path)) return FALSE;
    if (path.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    struct stat st;
    // lstat does not follow links, so a link to a directory is not refused and the link itself is
    // removed. If lstat fails, unlink runs anyway and supplies the error to report.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (::unlink(path.c_str()) != 0) {
        SetLastError(OpenError(errno, path));
        return FALSE;
    }
    return TRUE;
}
