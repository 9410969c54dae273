// The output of xpspipe: the unnamed or temporary file, the spool for devices, FIFOs and standard
// output, and putting the finished job in place.
#include "host/output.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>
#include <vector>

#include "host/signals.h"
#include "platform/pipeline/runtime.h"
#include "platform/win32/win32.h"

namespace xpspipe {
namespace {

// Tests take the path of file systems without unnamed files with this variable set.
bool UnnamedFilesAllowed() { return std::getenv("XPSPIPE_NO_TMPFILE") == nullptr; }

// An unnamed file in `folder`, opened for `flags` (-1 with errno set). EOPNOTSUPP, EISDIR or
// EINVAL say the file system cannot make one.
int OpenUnnamed(const std::string& folder, int flags) {
    // Setting errno by hand gives the callers the same answer as a file system that cannot do it,
    // so NoUnnamedFiles sends them down the named-file path.
    if (!UnnamedFilesAllowed()) {
        errno = EOPNOTSUPP;
        return -1;
    }
    // O_TMPFILE takes the folder's path, not a file name, and needs write access in `flags`.
    // Leaving out O_EXCL is what lets LinkInPlace give the file a name later.
    return ::open(folder.c_str(), O_TMPFILE | flags | O_CLOEXEC, 0600);
}

// Only these errors lead to a named file instead; others, such as EACCES or ENOSPC, would hit that
// file too and are reported as they are.
bool NoUnnamedFiles(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

// Writes all of `size` bytes; 0 or the errno of the failed write.
int WriteFully(int fd, const void* bytes, size_t size) {
    const char* p = static_cast<const char*>(bytes);
    while (size > 0) {
        // A write may take fewer bytes than asked: if 4096 of 65536 are taken, the next round
        // starts 4096 further on with 61440 left.
        ssize_t w = ::write(fd, p, size);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return errno;
        p += w;
        size -= static_cast<size_t>(w);
    }
    return 0;
}

// An inode number is unique only within its device, so both must match; this finds the same file
// behind different paths or hard links.
bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

Output::~Output() {
    // After a Commit this finds nothing left to do. Without one it drops the unfinished file, so
    // leaving Run early never puts a partial job in place.
    Discard();
    if (target_ > 1) ::close(target_);
}

bool Output::Open(const std::string& path, const struct stat& input, std::string* error) {
    path_ = path;
    label_ = OutputLabel(path);
    struct stat st {};
    if (path == "-") {
        if (::fstat(1, &st) != 0) return Fail(OutputFault::Failed, errno, error);
        if (SameFile(st, input)) return Refuse(OutputFault::IsTheInput, error);
        target_ = 1;
        return OpenSpool(error);
    }
    // A link is replaced by the finished file, never written through, so it may lead only
    // to a regular file (or nowhere); a device or FIFO must be named itself.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // A link that cannot be followed counts as leading nowhere: the file is made in the link's
        // own folder, and the final rename replaces the link.
        if (::stat(path.c_str(), &st) != 0) return OpenInFolder(error);
        if (SameFile(st, input)) return Refuse(OutputFault::IsTheInput, error);
        if (S_ISDIR(st.st_mode)) return Refuse(OutputFault::IsAFolder, error);
        if (!S_ISREG(st.st_mode)) return Refuse(LinkFault(st), error);
        return OpenInFolder(error);
    }
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return Refuse(OutputFault::IsAFolder, error);
        if (SameFile(st, input)) return Refuse(OutputFault::IsTheInput, error);
        if (!S_ISREG(st.st_mode)) return OpenDevice(st, input, error);
    }
    return OpenInFolder(error);
}

bool Output::Commit(std::string* error) {
    // A target_ of 0 or more means the job was spooled and has to be copied. Otherwise unnamed_
    // tells whether the file still needs a name or already has its temporary one.
    bool ok = target_ >= 0 ? CopyOut(error) : (unnamed_ ? LinkInPlace(error) : RenameInPlace(error));
    Discard();
    return ok;
}

void Output::Discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // The name is removed before the flag is cleared. A signal in between merely unlinks a second
    // time, while the other order could leave the file behind.
    if (g_tempSet) ::unlink(g_tempPath);
    g_tempSet = 0;
}

bool Output::Refuse(OutputFault fault, std::string* error, const std::string& folder) {
    return Fail(fault, 0, error, folder);
}

bool Output::Fail(OutputFault fault, int e, std::string* error, const std::string& folder) {
    *error = OutputText(label_, fault, e, folder);
    return false;
}

OutputFault Output::LinkFault(const struct stat& st) {
    if (S_ISFIFO(st.st_mode)) return OutputFault::LinkToFifo;
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return OutputFault::LinkToDevice;
    if (S_ISSOCK(st.st_mode)) return OutputFault::LinkToSocket;
    return OutputFault::LinkToOther;
}

bool Output::OpenDevice(const struct stat& seen, const struct stat& input, std::string* error) {
    // O_NONBLOCK turns a FIFO without a reader into ENXIO instead of a wait, O_NOFOLLOW turns a
    // link into ELOOP, and O_NOCTTY keeps a terminal from becoming the controlling one.
    int fd = ::open(path_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0 && errno == ENXIO && S_ISFIFO(seen.st_mode)) return Refuse(OutputFault::NoReader, error);
    if (fd < 0 && errno == ELOOP) return Refuse(OutputFault::Changed, error);
    if (fd < 0) return Fail(OutputFault::CannotOpen, errno, error);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !SameFile(st, seen) || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return Refuse(OutputFault::Changed, error);
    }
    // Non-blocking mode was wanted for the open only. Left on, a slow reader would make write fail
    // with EAGAIN, which WriteFully reports as an error.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        int e = errno;
        ::close(fd);
        return Fail(OutputFault::CannotOpen, e, error);
    }
    if (SameFile(st, input)) {
        ::close(fd);
        return Refuse(OutputFault::IsTheInput, error);
    }
    target_ = fd;
    return OpenSpool(error);
}

bool Output::OpenSpool(std::string* error) {
    WCHAR wide[4096];
    DWORD n = GetTempPathW(4096, wide);
    // GetTempPathW returns 0 on failure and the size it needs when the buffer is too small, so a
    // result outside 1 to 4095 falls back to /tmp.
    std::string folder = n > 0 && n < 4096 ? pipeline::Narrow(wide) : "/tmp";
    fd_ = OpenUnnamed(folder, O_RDWR);
    if (fd_ < 0 && NoUnnamedFiles(errno)) {
        std::string name = folder + "/xpspipe-XXXXXX";
        // Held from creation to unlink, so that a cleanup signal cannot end the process while the
        // spool has a name; g_tempPath knows nothing of this file.
        SignalsHeld held;
        fd_ = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd_ >= 0) ::unlink(name.c_str());
    }
    if (fd_ < 0) return Fail(OutputFault::CannotSpool, errno, error, folder);
    return true;
}

bool Output::OpenInFolder(std::string* error) {
    size_t slash = path_.find_last_of('/');
    // "out/a.xps" gives "out" and "a.xps", "/a.xps" gives "/" and "a.xps", and a bare "a.xps"
    // gives "." as its folder.
    folder_ = slash == std::string::npos ? "." : path_.substr(0, slash == 0 ? 1 : slash);
    base_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    // Built even when the file will be unnamed, so that a name too long is refused before the job
    // runs and not at Commit.
    if (!TempName(error)) return false;
    fd_ = OpenUnnamed(folder_, O_WRONLY);
    if (fd_ >= 0) {
        unnamed_ = true;
        return true;
    }
    if (!NoUnnamedFiles(errno)) return Fail(OutputFault::CannotCreate, errno, error, folder_);
    InstallCleanupHandlers();
    // The file and g_tempSet must appear together for the handler: a signal between the two would
    // leave the file in the folder.
    SignalsHeld held;
    fd_ = ::mkostemp(g_tempPath, O_CLOEXEC);
    if (fd_ < 0) return Fail(OutputFault::CannotCreate, errno, error, folder_);
    g_tempSet = 1;
    return true;
}

bool Output::TempName(std::string* error) {
    std::string temp = folder_ + "/." + base_ + ".XXXXXX";
    // The terminating zero needs a place too: with 4096 bytes the longest path is 4095 characters.
    if (temp.size() >= sizeof g_tempPath) return Refuse(OutputFault::NameTooLong, error);
    std::memcpy(g_tempPath, temp.c_str(), temp.size() + 1);
    return true;
}

void Output::SetMode() {
    // The umask can only be read by setting it, so it is put back at once. The file was made with
    // 0600; a umask of 022 gives it 0644, as an ordinary new file would have.
    mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd_, 0666 & ~mask);
}

bool Output::RenameInPlace(std::string* error) {
    SetMode();
    int fd = fd_;
    // Cleared before the close, because the descriptor is gone even when close reports an error
    // and Discard must not close it again.
    fd_ = -1;
    if (::close(fd) != 0) return Fail(OutputFault::Failed, errno, error);
    // On failure g_tempSet is still 1, so the Discard in Commit removes the temporary file.
    if (::rename(g_tempPath, path_.c_str()) != 0) return Fail(OutputFault::CannotRename, errno, error);
    g_tempSet = 0;
    return true;
}

bool Output::LinkInPlace(std::string* error) {
    SetMode();
    std::string proc = "/proc/self/fd/" + std::to_string(fd_);
    // g_tempSet stays 0 on this path, so the handler would not remove the new name; signals wait
    // until it is renamed or unlinked.
    SignalsHeld held;
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (!TempName(error)) return false;
        RandomSuffix(g_tempPath + std::strlen(g_tempPath) - 6);
        // linkat never replaces an existing file, hence the detour over a temporary name and
        // rename. Following the link in /proc reaches the open file itself.
        int r = ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, g_tempPath, AT_SYMLINK_FOLLOW);
        // ENOENT can mean that /proc is not mounted; linking by descriptor does without it but may
        // need a privilege.
        if (r != 0 && errno == ENOENT) r = ::linkat(fd_, "", AT_FDCWD, g_tempPath, AT_EMPTY_PATH);
        if (r != 0 && errno == EEXIST) continue;
        if (r != 0) return Fail(OutputFault::CannotLink, errno, error, folder_);
        if (::rename(g_tempPath, path_.c_str()) != 0) {
            int e = errno;
            ::unlink(g_tempPath);
            return Fail(OutputFault::CannotRename, e, error);
        }
        return true;
    }
    return Refuse(OutputFault::NoFreeName, error, folder_);
}

void Output::RandomSuffix(char* x) {
    unsigned char bytes[6] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != sizeof bytes)
        for (unsigned char& b : bytes) b = static_cast<unsigned char>(std::rand());
    // There are 36 characters, so a byte of 40 gives index 4, the letter e. A name already taken
    // only costs LinkInPlace another attempt.
    for (int i = 0; i < 6; ++i) x[i] = "abcdefghijklmnopqrstuvwxyz0123456789"[bytes[i] % 36];
}

bool Output::CopyOut(std::string* error) {
    // The job left the offset behind its last byte; without the rewind the copy would be empty.
    if (::lseek(fd_, 0, SEEK_SET) != 0) return Fail(OutputFault::CannotReadSpool, errno, error);
    std::vector<char> buffer(1u << 16);
    for (;;) {
        ssize_t got = ::read(fd_, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return Fail(OutputFault::CannotReadSpool, errno, error);
        if (got == 0) break;
        if (int e = WriteFully(target_, buffer.data(), static_cast<size_t>(got)))
            return Fail(OutputFault::CannotWrite, e, error);
    }
    if (target_ > 1) {
        int fd = target_;
        // Closing here, not in the destructor, lets a late write error fail the job. Standard
        // output stays open.
        target_ = -1;
        if (::close(fd) != 0) return Fail(OutputFault::CannotWrite, errno, error);
    }
    return true;
}

}  // namespace xpspipe
