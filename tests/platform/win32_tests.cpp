// Files, temporary names, fault hooks, modules, tick count and path helpers.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "platform/win32/win32.h"

namespace {
std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }  // ASCII only
// Cuts each unit to one char, so it is right for ASCII text only. Given a WCHAR buffer, the string
// is built up to the first zero.
std::string N(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// A private folder for each test, removed with everything in it.
class Win32FileTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/platform_win32_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        // Starts from a known last error, so a value left by an earlier test cannot satisfy a
        // check.
        SetLastError(0);
    }
    void TearDown() override {
        // Done before the cleanup, because an armed fault must not carry over into the next test.
        // Error 0 stands for clearing, as in FaultHooks.
        Win32TestFailNext(Win32Fault::None, 0);
        // Goes one level deep and uses unlink, so tests should put plain files here. A folder
        // inside would stay and make rmdir fail.
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d))
                if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                    unlink((dir + "/" + e->d_name).c_str());
            closedir(d);
        }
        rmdir(dir.c_str());
    }
    std::string Path(const char* name) const { return dir + "/" + name; }
    // Returns void so that ASSERT can be used. A failure ends this helper, not the test that
    // called it.
    static void WriteText(const std::string& path, const std::string& text) {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    // A missing file reads as an empty string, the same as an empty one. Use Exists to tell them
    // apart.
    static std::string ReadText(const std::string& path) {
        std::string out;
        if (FILE* f = std::fopen(path.c_str(), "rb")) {
            char b[256];
            size_t n;
            while ((n = std::fread(b, 1, sizeof b, f)) > 0) out.append(b, n);
            std::fclose(f);
        }
        return out;
    }
    static bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
    // Keeps the permission bits and drops the file type. With st zeroed, a file that cannot be
    // examined reads as mode 0, which no test expects.
    static unsigned Mode(const std::string& path) {
        struct stat st {};
        stat(path.c_str(), &st);
        return st.st_mode & 0777;
    }
    std::string dir;
};

// Fixes the arguments these tests do not vary: no sharing, no security attributes and no template.
// W(path) is a temporary, but it lives until the call has returned.
HANDLE Open(const std::string& path, DWORD access, DWORD creation, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
    return CreateFileW(W(path).c_str(), access, 0, nullptr, creation, flags, nullptr);
}
}  // namespace

// ---- temporary folder and names ------------------------------------------------------------
TEST_F(Win32FileTest, TempPathFollowsTmpdir) {
    const char* saved = std::getenv("TMPDIR");
    // Copied because setenv and unsetenv below can invalidate the pointer from getenv.
    std::string keep = saved ? saved : "";
    WCHAR buffer[MAX_PATH];
    struct Case {
        const char* tmpdir;
        std::string expected;
    };
    // A folder without a final slash gets one, and a slash already there is not doubled. A
    // relative or unset TMPDIR falls back to /tmp/.
    const Case cases[] = {{dir.c_str(), dir + "/"}, {"/var/tmp/", "/var/tmp/"}, {"relative", "/tmp/"}, {nullptr, "/tmp/"}};
    for (const Case& c : cases) {
        if (c.tmpdir)
            setenv("TMPDIR", c.tmpdir, 1);
        else
            unsetenv("TMPDIR");
        DWORD n = GetTempPathW(MAX_PATH, buffer);
        EXPECT_EQ(N(buffer), c.expected);
        EXPECT_EQ(n, c.expected.size());
        // For "/tmp/" the call above returns 5, without the terminator. Here it returns 6, the
        // buffer size that would be enough with the terminator.
        EXPECT_EQ(GetTempPathW(3, buffer), c.expected.size() + 1);  // too small: the size needed
    }
    // The variable belongs to the whole process. An unset variable is removed again, not set to an
    // empty string.
    if (saved)
        setenv("TMPDIR", keep.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

TEST_F(Win32FileTest, UniqueTempFilesAreCreatedPrivate) {
    mode_t old = umask(0);  // the mode must not depend on a permissive umask
    std::set<std::u16string> names;
    for (int i = 0; i < 20; ++i) {
        WCHAR name[MAX_PATH];
        // Number 0 asks for a free number and makes the call create the file, which keeps the next
        // round from getting the same name.
        UINT number = GetTempFileNameW(W(dir).c_str(), u"xpsfilter", 0, name);
        ASSERT_NE(number, 0u);
        std::string path = N(name);
        ASSERT_EQ(path.rfind(dir + "/xps", 0), 0u) << path;  // prefix cut to 3 characters
        ASSERT_EQ(path.substr(path.size() - 4), ".tmp");
        // Skips the folder and "/xps" (4 characters). The length leaves out those 4 and the 4 of
        // ".tmp", hence 8.
        std::string digits = path.substr(dir.size() + 4, path.size() - dir.size() - 8);
        EXPECT_GE(digits.size(), 4u);
        EXPECT_EQ(digits.find_first_not_of("0123456789ABCDEF"), std::string::npos) << digits;
        // The returned number and the hexadecimal digits in the name must agree.
        EXPECT_EQ(std::strtoul(digits.c_str(), nullptr, 16), number);
        EXPECT_TRUE(Exists(path));
        EXPECT_EQ(Mode(path), 0600u);
        names.insert(name);
    }
    umask(old);
    EXPECT_EQ(names.size(), 20u);

    // A given number only forms the name.
    WCHAR name[MAX_PATH];
    // The name takes the low 16 bits, padded to four digits: 0x3002A gives 002A, while the return
    // value stays whole. The folder's final slash is not doubled.
    EXPECT_EQ(GetTempFileNameW(W(dir + "/").c_str(), u"ab", 0x3002A, name), 0x3002Au);
    EXPECT_EQ(N(name), dir + "/ab002A.tmp");
    EXPECT_FALSE(Exists(N(name)));

    EXPECT_EQ(GetTempFileNameW(W(dir + "/missing").c_str(), u"ab", 0, name), 0u);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    // The folder alone fills the whole path limit, leaving no room for a file name.
    std::u16string longPath(MAX_PATH, u'a');
    EXPECT_EQ(GetTempFileNameW(longPath.c_str(), u"ab", 0, name), 0u);
}

// ---- file handles --------------------------------------------------------------------------
TEST_F(Win32FileTest, CreationDispositions) {
    struct Case {
        DWORD creation;
        bool exists;
        bool opens;
        DWORD lastError;
        const char* contentAfter;  // null: the file does not exist afterwards
    };
    // CREATE_ALWAYS and OPEN_ALWAYS succeed on an existing file but report it through
    // ERROR_ALREADY_EXISTS, so the last error carries meaning on success too. The unknown value 99
    // must leave the old content alone.
    const Case cases[] = {
        {CREATE_NEW, false, true, ERROR_SUCCESS, ""},
        {CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
        {CREATE_ALWAYS, false, true, ERROR_SUCCESS, ""},
        {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
        {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
        {OPEN_EXISTING, true, true, ERROR_SUCCESS, "old"},
        {OPEN_ALWAYS, false, true, ERROR_SUCCESS, ""},
        {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
        {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
        {TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, ""},
        {99, true, false, ERROR_INVALID_PARAMETER, "old"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        std::string path = Path("f.bin");
        // Removes what the previous case left, so that exists alone decides the starting state.
        unlink(path.c_str());
        if (c.exists) WriteText(path, "old");
        // A marker value: a successful open must also write the last error, or 12345 would still
        // be there.
        SetLastError(12345);
        HANDLE h = Open(path, GENERIC_READ | GENERIC_WRITE, c.creation);
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens);
        EXPECT_EQ(GetLastError(), c.lastError);
        if (h != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(CloseHandle(h));
        }
        if (c.contentAfter) {
            EXPECT_EQ(ReadText(path), c.contentAfter);
            // The mode is checked for files made by CreateFileW. Those made by WriteText get their
            // mode from fopen and the umask.
            if (!c.exists) {
                EXPECT_EQ(Mode(path), 0600u);
            }
        } else {
            EXPECT_FALSE(Exists(path));
        }
    }
    // A missing folder gives ERROR_PATH_NOT_FOUND, unlike the missing file in the table, which
    // gives ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(Open(Path("missing/f.bin"), GENERIC_WRITE, CREATE_NEW), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(Open(dir, GENERIC_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);  // a folder
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(Win32FileTest, WriteSeekRead) {
    HANDLE h = Open(Path("data.bin"), GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(h, "hello ", 6, &done, nullptr));
    EXPECT_EQ(done, 6u);
    ASSERT_TRUE(WriteFile(h, "world", 5, &done, nullptr));
    // A move by 0 from the current position reports where the handle is: 6 + 5 = 11.
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 11u);

    // Five back from the end of 11 bytes is 6, the start of "world".
    EXPECT_EQ(SetFilePointer(h, -5, nullptr, FILE_END), 6u);
    char buffer[32] = {};
    ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &done, nullptr));
    EXPECT_EQ(std::string(buffer, done), "world");
    // Reading at the end succeeds with zero bytes, so callers must look at the count to notice it.
    ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &done, nullptr));  // end of file
    EXPECT_EQ(done, 0u);

    EXPECT_EQ(SetFilePointer(h, -1, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, 7), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), 11u);  // failed seeks do not move

    // 64-bit positions through the high part (a sparse seek; nothing is written there).
    LONG high = 1;
    // The high part counts units of 2^32, so this is position 2^32 + 16. The return value holds
    // the low half, and high receives the upper half.
    EXPECT_EQ(SetFilePointer(h, 16, &high, FILE_BEGIN), 16u);
    EXPECT_EQ(high, 1);
    // A low half can equal INVALID_SET_FILE_POINTER, so a successful seek has to clear the last
    // error for callers to tell the two apart.
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    high = 0;
    EXPECT_EQ(SetFilePointer(h, 0, &high, FILE_CURRENT), 16u);
    EXPECT_EQ(high, 1);
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);  // needs the high part
    // The high part carries the sign. With 0 here the same low word would mean 4294967292 forward;
    // with -1 it is 4 back from 11, which is 7.
    high = -1;
    EXPECT_EQ(SetFilePointer(h, -4, &high, FILE_END), 7u);  // -4 as a 64-bit distance
    EXPECT_EQ(high, 0);
    EXPECT_TRUE(CloseHandle(h));
    // Seeking past the end without writing has not made the file longer.
    EXPECT_EQ(ReadText(Path("data.bin")), "hello world");
}

TEST_F(Win32FileTest, AccessModesAndHandles) {
    WriteText(Path("r.bin"), "abc");
    HANDLE r = Open(Path("r.bin"), GENERIC_READ, OPEN_EXISTING);
    ASSERT_NE(r, INVALID_HANDLE_VALUE);
    // Starts at 7 to show that a refused write sets the count to 0.
    DWORD done = 7;
    EXPECT_FALSE(WriteFile(r, "x", 1, &done, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(done, 0u);
    EXPECT_TRUE(CloseHandle(r));
    EXPECT_FALSE(CloseHandle(r));  // closed already
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    char b[4];
    EXPECT_FALSE(ReadFile(r, b, 4, &done, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
    EXPECT_FALSE(CloseHandle(nullptr));

    // Opens the same file the other way round: writing is allowed, and reading must be refused.
    HANDLE w = Open(Path("r.bin"), GENERIC_WRITE, OPEN_EXISTING);
    ASSERT_NE(w, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(ReadFile(w, b, 4, &done, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(w);

    EXPECT_FALSE(CreateFileW(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr) != INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(Win32FileTest, DeleteOnCloseAndDelete) {
    std::string path = Path("scratch.bin");
    HANDLE h = Open(path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The file is visible under its name while the handle is open; closing the handle removes it.
    EXPECT_TRUE(Exists(path));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_FALSE(Exists(path));

    WriteText(path, "x");
    EXPECT_TRUE(DeleteFileW(W(path).c_str()));
    EXPECT_FALSE(Exists(path));
    EXPECT_FALSE(DeleteFileW(W(path).c_str()));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // A folder is refused with ERROR_ACCESS_DENIED and not removed, unlike a missing file.
    EXPECT_FALSE(DeleteFileW(W(dir).c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(Win32FileTest, FaultHooks) {
    HANDLE h = Open(Path("f.bin"), GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD done = 0;
    // The last argument is the number of calls to let through first: "a" is written, "b" fails and
    // "c" is written again.
    Win32TestFailNext(Win32Fault::WriteFile, ERROR_DISK_FULL, 1);
    EXPECT_TRUE(WriteFile(h, "a", 1, &done, nullptr));
    EXPECT_FALSE(WriteFile(h, "b", 1, &done, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    EXPECT_EQ(done, 0u);
    EXPECT_TRUE(WriteFile(h, "c", 1, &done, nullptr));  // only the one call fails

    Win32TestFailNext(Win32Fault::SetFilePointer, ERROR_INVALID_HANDLE);
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    // The fault was used up by the call above, so this one really moves to the start for the read
    // below.
    EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_BEGIN), 0u);
    Win32TestFailNext(Win32Fault::ReadFile, ERROR_READ_FAULT);
    char b[4];
    EXPECT_FALSE(ReadFile(h, b, 4, &done, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_READ_FAULT);
    ASSERT_TRUE(ReadFile(h, b, 4, &done, nullptr));
    // The "b" of the failed write is missing, and the failed read did not move the position, or
    // "a" would be missing too.
    EXPECT_EQ(std::string(b, done), "ac");
    CloseHandle(h);

    Win32TestFailNext(Win32Fault::CreateFile, ERROR_ACCESS_DENIED);
    EXPECT_EQ(Open(Path("g.bin"), GENERIC_WRITE, CREATE_NEW), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // The injected failure comes before any effect on disk, so the file was not created.
    EXPECT_FALSE(Exists(Path("g.bin")));

    WCHAR name[MAX_PATH];
    Win32TestFailNext(Win32Fault::TempPath, ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(GetTempPathW(MAX_PATH, name), 0u);
    Win32TestFailNext(Win32Fault::TempFileName, ERROR_DISK_FULL);
    EXPECT_EQ(GetTempFileNameW(W(dir).c_str(), u"x", 0, name), 0u);
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    Win32TestFailNext(Win32Fault::DeleteFile, ERROR_ACCESS_DENIED);
    EXPECT_FALSE(DeleteFileW(W(Path("f.bin")).c_str()));
    // Likewise the failed delete leaves the file, which the last call of this test then removes.
    EXPECT_TRUE(Exists(Path("f.bin")));

    // Clearing with error 0.
    Win32TestFailNext(Win32Fault::DeleteFile, ERROR_ACCESS_DENIED);
    Win32TestFailNext(Win32Fault::DeleteFile, 0);
    EXPECT_TRUE(DeleteFileW(W(Path("f.bin")).c_str()));
}

// ---- modules -------------------------------------------------------------------------------
namespace {
// readlink does not add a terminator, so the string is built from the returned length. On failure
// it is empty.
std::string SelfPath() {
    char b[4096];
    ssize_t n = readlink("/proc/self/exe", b, sizeof b);
    return n > 0 ? std::string(b, static_cast<size_t>(n)) : std::string();
}
// A null handle stands for the program itself. The text is taken by the returned length, and the
// units are cut to char, so paths must be ASCII.
std::string FileName(HMODULE m) {
    WCHAR b[MAX_PATH * 4];
    DWORD n = GetModuleFileNameW(m, b, MAX_PATH * 4);
    std::u16string w(b, n);
    std::string out;
    for (char16_t c : w) out += static_cast<char>(c);
    return out;
}
}  // namespace

TEST(PlatformWin32Modules, PathsOfProgramAndLibraries) {
    EXPECT_EQ(FileName(nullptr), SelfPath());
    // Any address inside a library identifies it; SysAllocString serves as a known function of the
    // com library.
    HMODULE com = ModuleFromAddress(reinterpret_cast<const void*>(&SysAllocString));
    ASSERT_NE(com, nullptr);
    std::string comPath = FileName(com);
    const std::string tail = "/libplatform_com.so";
    ASSERT_GT(comPath.size(), tail.size());
    EXPECT_EQ(comPath.substr(comPath.size() - tail.size()), tail) << comPath;
    EXPECT_EQ(comPath[0], '/');
    // SelfPath is compiled into this program, so the handle found must name the program's own
    // file.
    HMODULE self = ModuleFromAddress(reinterpret_cast<const void*>(&SelfPath));
    EXPECT_EQ(FileName(self), SelfPath());
    EXPECT_EQ(ModuleFromAddress(nullptr), nullptr);

    // Room for 4 characters and the terminator. When the path is cut, the return value is the
    // buffer size, 5, not the length of the text.
    WCHAR small[5];
    EXPECT_EQ(GetModuleFileNameW(com, small, 5), 5u);  // cut and terminated
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(small[4], 0);
}

TEST(PlatformWin32Modules, LoadByAbsolutePathOnly) {
    std::string self = SelfPath();
    // The test module is expected in the same folder as the test program, so the path is absolute
    // wherever the build puts it.
    std::string library = self.substr(0, self.rfind('/')) + "/libplatform_test_module.so";
    HMODULE m = LoadLibraryW(W(library).c_str());
    ASSERT_NE(m, nullptr) << LoadLibraryErrorText();
    // A successful load leaves the error text empty, and the failed lookup below fills it.
    EXPECT_STREQ(LoadLibraryErrorText(), "");
    auto answer = reinterpret_cast<int (*)()>(GetProcAddress(m, "platform_test_module_answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(ModuleFromAddress(reinterpret_cast<const void*>(answer)), m);  // one handle per library
    EXPECT_EQ(FileName(m), library);
    EXPECT_EQ(GetProcAddress(m, "no_such_export"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_NE(std::string(LoadLibraryErrorText()), "");

    // Loading twice counts: the second FreeLibrary unloads.
    EXPECT_EQ(LoadLibraryW(W(library).c_str()), m);
    EXPECT_TRUE(FreeLibrary(m));
    // One load is still open after the first FreeLibrary, so the handle and its exports must keep
    // working.
    EXPECT_NE(GetProcAddress(m, "platform_test_module_answer"), nullptr);
    EXPECT_TRUE(FreeLibrary(m));
    EXPECT_FALSE(FreeLibrary(m));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    // A bare name or a path starting with "./" is refused with ERROR_INVALID_PARAMETER before any
    // search; an absolute path that does not exist gives ERROR_MOD_NOT_FOUND.
    EXPECT_EQ(LoadLibraryW(u"libplatform_test_module.so"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(LoadLibraryW(u"./libplatform_test_module.so"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(LoadLibraryW(u"/nonexistent/libnothing.so"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_NE(std::string(LoadLibraryErrorText()).find("libnothing"), std::string::npos);

    // Exports of a library found by address (never loaded through LoadLibraryW).
    HMODULE libc = ModuleFromAddress(reinterpret_cast<const void*>(&strlen));
    ASSERT_NE(libc, nullptr);
    EXPECT_EQ(GetProcAddress(libc, "strlen"), reinterpret_cast<void*>(&strlen));
    // There is no load to give back for this handle, so the call is refused and lookups go on
    // working.
    EXPECT_FALSE(FreeLibrary(libc));  // not loaded through LoadLibraryW
    EXPECT_NE(GetProcAddress(libc, "strlen"), nullptr);
}

TEST(PlatformWin32Modules, TickCount) {
    Win32TestSetTickCount(1234);
    EXPECT_EQ(GetTickCount(), 1234u);
    // Zero gives the running clock back, so the ticks below are real.
    Win32TestSetTickCount(0);
    DWORD a = GetTickCount();
    usleep(20000);
    DWORD b = GetTickCount();
    // The sleep is 20 ms; 15 leaves room for coarse ticks and 2000 for a busy machine. The
    // unsigned difference stays right if the counter wraps between the readings.
    EXPECT_GE(b - a, 15u);
    EXPECT_LT(b - a, 2000u);
}

// ---- path helpers --------------------------------------------------------------------------
TEST(PlatformWin32Paths, RemoveFileSpec) {
    struct Case {
        const char16_t* in;
        const char16_t* out;
        BOOL removed;
    };
    // The root slash is kept, so "/a" becomes "/" and "/" itself is unchanged and returns FALSE. A
    // bare name becomes empty but counts as removed, and a final slash is all that goes from
    // "/a/b/".
    const Case cases[] = {
        {u"/a/b/c.dll", u"/a/b", TRUE}, {u"/a", u"/", TRUE},     {u"/", u"/", FALSE},
        {u"file", u"", TRUE},           {u"", u"", FALSE},       {u"C:\\dir\\f.dll", u"C:\\dir", TRUE},
        {u"/a/b/", u"/a/b", TRUE},
    };
    for (const Case& c : cases) {
        WCHAR path[MAX_PATH];
        // The path is edited in place, so the text is copied into a writable buffer; the + 1
        // brings the terminator along.
        std::char_traits<char16_t>::copy(path, c.in, std::char_traits<char16_t>::length(c.in) + 1);
        EXPECT_EQ(PathRemoveFileSpecW(path), c.removed) << N(c.in);
        EXPECT_EQ(std::u16string(path), c.out) << N(c.in);
    }
    EXPECT_FALSE(PathRemoveFileSpecW(nullptr));
}

TEST(PlatformWin32Paths, FindExtension) {
    struct Case {
        const char* in;
        const char* ext;
    };
    // The last dot after the last separator counts, so the dot in the folder "b.c" gives nothing.
    // A space after the dot, as in "a.b c", also means no extension, and the result is then the
    // empty end of the text, not null.
    const Case cases[] = {{"/a/b.c/file.xps", ".xps"}, {"/a/b.c/file", ""},   {"name.", "."},
                          {"archive.tar.gz", ".gz"},   {"a.b c", ""},          {"", ""},
                          {"dir\\f.TXT", ".TXT"}};
    for (const Case& c : cases) {
        const char* e = PathFindExtensionA(c.in);
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e, c.ext) << c.in;
        EXPECT_EQ(e + std::strlen(e), c.in + std::strlen(c.in));  // points into the text
    }
}

TEST(PlatformWin32Paths, Append) {
    struct Case {
        const char16_t* path;
        const char16_t* more;
        const char16_t* out;
    };
    // Exactly one slash ends up between the parts, whether the first part, the second or neither
    // brings it. An empty part adds no slash.
    const Case cases[] = {{u"/a", u"b.dll", u"/a/b.dll"},
                          {u"/a/", u"b.dll", u"/a/b.dll"},
                          {u"/a", u"/b.dll", u"/a/b.dll"},
                          {u"", u"b.dll", u"b.dll"},
                          {u"/a", u"", u"/a"}};
    for (const Case& c : cases) {
        WCHAR path[MAX_PATH];
        std::char_traits<char16_t>::copy(path, c.path, std::char_traits<char16_t>::length(c.path) + 1);
        EXPECT_TRUE(PathAppendW(path, c.more));
        EXPECT_EQ(std::u16string(path), c.out);
    }
    WCHAR path[MAX_PATH] = u"/a";
    // "/a" has 2 characters and the slash 1, so with MAX_PATH - 3 more the result has MAX_PATH
    // characters and no room for the terminator: one too many.
    std::u16string tooLong(MAX_PATH - 3, u'x');
    EXPECT_FALSE(PathAppendW(path, tooLong.c_str()));
    // The length must be checked before anything is written, so a refused append leaves the path
    // as it was.
    EXPECT_EQ(std::u16string(path), u"/a");
}
