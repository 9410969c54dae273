// Debug text sent as trace message 12.
#include "xpsfilter/framework/DebugTrace.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "xpsfilter/framework/FilterLibrary.h"

BOOL DebugPrint(const char* format, ...) {
    if (!format) return FALSE;
    char* buffer = static_cast<char*>(std::malloc(kDebugPrintMaxChars + 1));
    if (!buffer) return FALSE;
    va_list args;
    va_start(args, format);
    int needed = std::vsnprintf(buffer, kDebugPrintMaxChars + 1, format, args);
    va_end(args);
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
    std::free(buffer);
    return whole ? TRUE : FALSE;
}
