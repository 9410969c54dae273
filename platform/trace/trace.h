// Event tracing: provider registration with an enable callback, trace messages, and a
// process-wide logger that tests and the host enable and read.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/com/com.h"

using TRACEHANDLE = uint64_t;

enum WMIDPREQUESTCODE {
    WMI_GET_ALL_DATA = 0,
    WMI_GET_SINGLE_INSTANCE = 1,
    WMI_SET_SINGLE_INSTANCE = 2,
    WMI_SET_SINGLE_ITEM = 3,
    WMI_ENABLE_EVENTS = 4,
    WMI_DISABLE_EVENTS = 5,
    WMI_ENABLE_COLLECTION = 6,
    WMI_DISABLE_COLLECTION = 7,
    WMI_REGINFO = 8,
    WMI_EXECUTE_METHOD = 9,
};

using WMIDPREQUEST = ULONG (*)(WMIDPREQUESTCODE request, PVOID context, ULONG* bufferSize, PVOID buffer);

struct TRACE_GUID_REGISTRATION {
    LPCGUID Guid;
    HANDLE RegHandle;
};

ULONG RegisterTraceGuidsW(WMIDPREQUEST callback, PVOID context, LPCGUID controlGuid, ULONG guidCount,
                          TRACE_GUID_REGISTRATION* traceGuids, LPCWSTR mofImagePath,
                          LPCWSTR mofResourceName, TRACEHANDLE* registrationHandle);
ULONG UnregisterTraceGuids(TRACEHANDLE registrationHandle);

// Readers of the enable request's buffer, as the enable callback receives it.
TRACEHANDLE GetTraceLoggerHandle(PVOID buffer);
BYTE GetTraceEnableLevel(TRACEHANDLE logger);
ULONG GetTraceEnableFlags(TRACEHANDLE logger);

constexpr ULONG TRACE_MESSAGE_SEQUENCE = 0x1;
constexpr ULONG TRACE_MESSAGE_GUID = 0x2;
constexpr ULONG TRACE_MESSAGE_COMPONENTID = 0x4;
constexpr ULONG TRACE_MESSAGE_TIMESTAMP = 0x8;
constexpr ULONG TRACE_MESSAGE_SYSTEMINFO = 0x20;

// Variable data: pairs of (const void* data, size_t length), ended by a null pointer; at most
// 64 KiB in all (ERROR_INSUFFICIENT_BUFFER beyond). ERROR_INVALID_HANDLE for a logger handle
// that is not (or no longer) enabled.
ULONG TraceMessage(TRACEHANDLE logger, ULONG messageFlags, LPCGUID messageGuid, USHORT messageNumber, ...);

// ---- the logger -------------------------------------------------------------------------------
struct TraceRecord {
    GUID controlGuid;   // provider the logger handle belongs to
    ULONG flags;        // message flags
    GUID messageGuid;
    USHORT number;
    std::vector<std::string> data;  // each data item as raw bytes
    std::string module;  // file of the module that registered the provider ("" if unknown)
    std::chrono::steady_clock::time_point time;  // when the message was sent
};

// Enables a provider (now and for providers registered later): its enable callback receives
// WMI_ENABLE_EVENTS with this level and these flags, and a logger handle of that registration
// alone. Disabling sends WMI_DISABLE_EVENTS; the handles then take no more messages.
void TraceEnableProvider(REFGUID controlGuid, BYTE level, ULONG flags);
void TraceDisableProvider(REFGUID controlGuid);
// Messages received so far (in order); taking them empties the log. The log keeps the latest
// 10000 messages.
std::vector<TraceRecord> TraceTakeRecords();
// When set, the sink sees every message as it is logged (under the logger's lock, so one at a
// time and in order); null stops it.
using TraceRecordSink = void (*)(const TraceRecord& record, void* context);
void TraceSetRecordSink(TraceRecordSink sink, void* context);

// ---- warnings ---------------------------------------------------------------------------------
// What a user should see without any tracing (a copy left out, say), as one line of text. The
// sink gets each warning on the thread that gives it; without a sink warnings are dropped.
using TraceWarningSink = void (*)(const char* text);
void TraceSetWarningSink(TraceWarningSink sink);
void TraceWarning(const char* text);
