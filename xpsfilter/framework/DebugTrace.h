// Debug text for the trace provider of the library.
#pragma once

#include "platform/com/com.h"

constexpr size_t kDebugPrintMaxChars = 0x8000;

// printf-style. The text is cut at 0x8000 characters; in a library that sends trace messages
// it goes out as message 12 while a logger has enabled flag 0x4. TRUE when the whole text
// fitted; FALSE when it was cut, the format is null or no buffer was had.
BOOL DebugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// As DebugPrint, and the text (without its line end) also goes to the process's warning sink,
// which the host prints whether or not tracing is on: for what the user should know.
BOOL WarningPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
