// Debug text sent as trace message 12, and warnings that also reach the user.
#include "xpsfilter/framework/DebugTrace.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "xpsfilter/framework/FilterLibrary.h"

namespace {

// Formats the text, sends it as message 12 when tracing is on and, for a warning, hands it
// without its line end to the warning sink.
BOOL PrintText(bool warning, const char* format, va_list args) {
    if (!format) return FALSE;
    char* buffer = static_cast<char*>(std::malloc(kDebugPrintMaxChars + 1));
    if (!buffer) return FALSE;
    int needed = std::vsnprintf(buffer, kDebugPrintMaxChars + 1, format, args);
    if (needed < 0) {
        std::free(buffer);
        return FALSE;
    }
    bool whole = static_cast<size_t>(needed) <= kDebugPrintMaxChars;
    size_t length = whole ? static_cast<size_t>(needed) : kDebugPrintMaxChars;
    if (FilterTraceMessagesOn()) {
        TraceControlBlock control = FilterTraceControl();
        TraceMessage(control.logger, kFilterTraceMessageFlags, &kFilterTraceMessageGuid, kTraceMessageDebugText,
                     static_cast<const void*>(buffer), length + 1, static_cast<const void*>(nullptr));
    }
    if (warning) {
        while (length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == '\r')) buffer[--length] = '\0';
        TraceWarning(buffer);
    }
    std::free(buffer);
    return whole ? TRUE : FALSE;
}

}  // namespace

BOOL DebugPrint(const char* format, ...) {
    va_list args;
    va_start(args, format);
    BOOL whole = PrintText(false, format, args);
    va_end(args);
    return whole;
}

BOOL WarningPrint(const char* format, ...) {
    va_list args;
    va_start(args, format);
    BOOL whole = PrintText(true, format, args);
    va_end(args);
    return whole;
}
