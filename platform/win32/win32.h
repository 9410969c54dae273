// Files and modules: temporary files, file handles, module path, loading a library, tick count
// and the shell path helpers. Paths are wide (UTF-16) and converted to UTF-8 for the system.
#pragma once

#include "platform/com/com.h"

constexpr DWORD MAX_PATH = 260;
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFFu;

constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD FILE_SHARE_DELETE = 0x4;
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD FILE_ATTRIBUTE_TEMPORARY = 0x100;
constexpr DWORD FILE_FLAG_DELETE_ON_CLOSE = 0x04000000u;
constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;

struct SECURITY_ATTRIBUTES;
struct OVERLAPPED;

// The temporary folder ($TMPDIR when absolute, else /tmp) with a trailing '/'; characters written,
// the size needed (terminator included) when the buffer is too small, 0 on failure.
DWORD GetTempPathW(DWORD bufferLength, WCHAR* buffer);
// unique 0: creates an empty file (mode 0600) "<path><prefix up to 3 chars><hex>.tmp" that did not
// exist and returns its number; otherwise only forms the name (from the low 16 bits of `unique`)
// and returns `unique`. 0 on failure.
UINT GetTempFileNameW(LPCWSTR path, LPCWSTR prefix, UINT unique, WCHAR* tempFileName);
// Files are created with mode 0600. CREATE_ALWAYS and OPEN_ALWAYS set ERROR_ALREADY_EXISTS as
// the last error when the file was there; folders are refused with ERROR_ACCESS_DENIED.
HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD shareMode, SECURITY_ATTRIBUTES* security,
                   DWORD creation, DWORD flags, HANDLE templateFile);
BOOL WriteFile(HANDLE file, const void* buffer, DWORD toWrite, DWORD* written, OVERLAPPED* overlapped);
BOOL ReadFile(HANDLE file, void* buffer, DWORD toRead, DWORD* read, OVERLAPPED* overlapped);
// The last error is ERROR_SUCCESS after a successful call (the low part alone may equal
// INVALID_SET_FILE_POINTER); without `distanceHigh` a position above 32 bits fails.
DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distanceHigh, DWORD method);
BOOL CloseHandle(HANDLE handle);
BOOL DeleteFileW(LPCWSTR name);

// Test hook: after `afterCalls` successful calls, the next file operation of this kind fails
// with the error given as its last error. Error 0 clears that kind; Win32Fault::None clears all.
enum class Win32Fault { None, TempPath, TempFileName, CreateFile, WriteFile, ReadFile, SetFilePointer, DeleteFile };
void Win32TestFailNext(Win32Fault what, DWORD error, int afterCalls = 0);

// Module of the code at `address` (the library that contains it); null when none. A module
// handle is the address of the library's image, so handles from ModuleFromAddress and
// LoadLibraryW for the same library are equal.
HMODULE ModuleFromAddress(const void* address);
// Characters written (without terminator), 0 on failure; a null module is the main program.
DWORD GetModuleFileNameW(HMODULE module, WCHAR* filename, DWORD size);
// Absolute paths only (ERROR_INVALID_PARAMETER otherwise); ERROR_MOD_NOT_FOUND when the loader
// fails (its text in LoadLibraryErrorText). Each load is counted; FreeLibrary undoes one.
HMODULE LoadLibraryW(LPCWSTR absolutePath);
void* GetProcAddress(HMODULE module, const char* name);
BOOL FreeLibrary(HMODULE module);
// Text of the last dynamic-loader failure on this thread ("" when none).
const char* LoadLibraryErrorText();

DWORD GetTickCount();
// Test hook: while set (not 0), GetTickCount answers this value.
void Win32TestSetTickCount(DWORD value);

// Shell path helpers: removes the last component and its separator ('/' or '\\'); TRUE when
// something was removed.
BOOL PathRemoveFileSpecW(WCHAR* path);
// Pointer to the extension ('.' included) of the last component, or to the terminator.
const char* PathFindExtensionA(const char* path);
BOOL PathAppendW(WCHAR* path, const WCHAR* more);  // path has MAX_PATH characters
