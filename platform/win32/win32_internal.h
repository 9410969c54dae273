// Helpers shared by the files, modules and paths sources (internal).
#pragma once

#include <string>

#include "platform/win32/win32.h"

namespace win32_internal {

// UTF-8 form of a wide path; false (last error set) for null or unconvertible text.
bool ToUtf8Path(LPCWSTR path, std::string* out);
// UTF-16 form of UTF-8 text.
std::u16string ToWide(const std::string& text);
// The ERROR_* code for an errno value.
DWORD ErrorFromErrno(int error);
// True (last error set) when a test asked this call to fail.
bool InjectedFailure(Win32Fault what);

}  // namespace win32_internal
