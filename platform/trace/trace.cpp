// Process-wide trace providers and the one logger that enables them and keeps their messages.
#include "platform/trace/trace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {
// What the enable callback's buffer points to.
struct EnableBuffer {
    uint32_t size;
    TRACEHANDLE logger;
    BYTE level;
    ULONG flags;
};

struct Registration {
    GUID controlGuid;
    WMIDPREQUEST callback;
    PVOID context;
};

struct Enabled {
    TRACEHANDLE logger;
    BYTE level;
    ULONG flags;
};

struct GuidLess {
    bool operator()(const GUID& a, const GUID& b) const {
        if (a.Data1 != b.Data1) return a.Data1 < b.Data1;
        if (a.Data2 != b.Data2) return a.Data2 < b.Data2;
        if (a.Data3 != b.Data3) return a.Data3 < b.Data3;
        for (int i = 0; i < 8; ++i)
            if (a.Data4[i] != b.Data4[i]) return a.Data4[i] < b.Data4[i];
        return false;
    }
};

// Records kept when nobody takes them; the oldest go first so memory stays bounded.
constexpr size_t kMaxRecords = 10000;
// Upper bound of one message's data, as the platform's.
constexpr size_t kMaxMessageData = 64 * 1024;

struct State {
    std::mutex lock;
    std::map<TRACEHANDLE, Registration> registrations;
    std::map<GUID, Enabled, GuidLess> enabled;
    TRACEHANDLE nextRegistration = 0x1000;
    TRACEHANDLE nextLogger = 0x10000;
    std::deque<TraceRecord> records;
    bool printToStderr = false;
};

State& S() {
    static State* s = new State;  // never destroyed: providers may unregister during exit
    return *s;
}

struct PendingCall {
    WMIDPREQUEST callback;
    PVOID context;
};

std::vector<PendingCall> CallbacksFor(State& s, REFGUID guid) {
    std::vector<PendingCall> calls;
    for (const auto& [handle, r] : s.registrations)
        if (r.controlGuid == guid) calls.push_back({r.callback, r.context});
    return calls;
}

void Call(const PendingCall& c, WMIDPREQUESTCODE code, const Enabled& e) {
    EnableBuffer buffer{sizeof(EnableBuffer), e.logger, e.level, e.flags};
    ULONG size = sizeof buffer;
    c.callback(code, c.context, &size, &buffer);
}

std::string Describe(const std::string& item) {
    std::string text = item;
    while (!text.empty() && text.back() == '\0') text.pop_back();
    bool printable = true;
    for (unsigned char c : text)
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') printable = false;
    if (printable) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return "\"" + text + "\"";
    }
    std::string hex;
    char b[4];
    for (unsigned char c : item) {
        std::snprintf(b, sizeof b, "%02X", c);
        hex += b;
    }
    return hex;
}

void Print(const TraceRecord& r) {
    char control[39], message[39];
    GuidToString(r.controlGuid, control);
    GuidToString(r.messageGuid, message);
    std::string line = std::string("trace ") + control + " " + message + " #" + std::to_string(r.number);
    char flags[16];
    std::snprintf(flags, sizeof flags, " 0x%X", r.flags);
    line += flags;
    for (const std::string& item : r.data) line += " " + Describe(item);
    line += "\n";
    std::fputs(line.c_str(), stderr);
}
}  // namespace

ULONG RegisterTraceGuidsW(WMIDPREQUEST callback, PVOID context, LPCGUID controlGuid, ULONG guidCount,
                          TRACE_GUID_REGISTRATION* traceGuids, LPCWSTR, LPCWSTR, TRACEHANDLE* registrationHandle) {
    if (!callback || !controlGuid || !registrationHandle || (guidCount && !traceGuids))
        return ERROR_INVALID_PARAMETER;
    State& s = S();
    PendingCall call{callback, context};
    Enabled enabled{};
    bool enable = false;
    {
        std::lock_guard<std::mutex> lock(s.lock);
        TRACEHANDLE handle = s.nextRegistration++;
        s.registrations[handle] = {*controlGuid, callback, context};
        *registrationHandle = handle;
        for (ULONG i = 0; i < guidCount; ++i)
            traceGuids[i].RegHandle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle));
        auto it = s.enabled.find(*controlGuid);
        if (it != s.enabled.end()) {
            enable = true;
            enabled = it->second;
        }
    }
    // A logger already asked for this provider: enable it now.
    if (enable) Call(call, WMI_ENABLE_EVENTS, enabled);
    return ERROR_SUCCESS;
}

ULONG UnregisterTraceGuids(TRACEHANDLE registrationHandle) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.lock);
    return s.registrations.erase(registrationHandle) ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

TRACEHANDLE GetTraceLoggerHandle(PVOID buffer) {
    if (!buffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return static_cast<const EnableBuffer*>(buffer)->logger;
}

BYTE GetTraceEnableLevel(TRACEHANDLE logger) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.lock);
    for (const auto& [guid, e] : s.enabled)
        if (e.logger == logger) return e.level;
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
}

ULONG GetTraceEnableFlags(TRACEHANDLE logger) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.lock);
    for (const auto& [guid, e] : s.enabled)
        if (e.logger == logger) return e.flags;
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
}

ULONG TraceMessage(TRACEHANDLE logger, ULONG messageFlags, LPCGUID messageGuid, ULONG messageNumber, ...) {
    TraceRecord record{};
    record.flags = messageFlags;
    record.messageGuid = messageGuid ? *messageGuid : GUID_NULL;
    record.number = static_cast<USHORT>(messageNumber);
    size_t total = 0;
    va_list args;
    va_start(args, messageNumber);
    for (;;) {
        const void* data = va_arg(args, const void*);
        if (!data) break;
        size_t length = va_arg(args, size_t);
        if (length > kMaxMessageData - total) {
            va_end(args);
            return ERROR_INSUFFICIENT_BUFFER;
        }
        total += length;
        record.data.emplace_back(static_cast<const char*>(data), length);
    }
    va_end(args);

    State& s = S();
    std::lock_guard<std::mutex> lock(s.lock);
    bool found = false;
    for (const auto& [guid, e] : s.enabled)
        if (e.logger == logger && logger != 0) {
            record.controlGuid = guid;
            found = true;
            break;
        }
    if (!found) return ERROR_INVALID_HANDLE;
    if (s.printToStderr) Print(record);
    if (s.records.size() >= kMaxRecords) s.records.pop_front();
    s.records.push_back(std::move(record));
    return ERROR_SUCCESS;
}

void TraceEnableProvider(REFGUID controlGuid, BYTE level, ULONG flags) {
    State& s = S();
    std::vector<PendingCall> calls;
    Enabled e{};
    {
        std::lock_guard<std::mutex> lock(s.lock);
        auto it = s.enabled.find(controlGuid);
        if (it == s.enabled.end()) it = s.enabled.emplace(controlGuid, Enabled{s.nextLogger++, 0, 0}).first;
        it->second.level = level;
        it->second.flags = flags;
        e = it->second;
        calls = CallbacksFor(s, controlGuid);
    }
    for (const PendingCall& c : calls) Call(c, WMI_ENABLE_EVENTS, e);
}

void TraceDisableProvider(REFGUID controlGuid) {
    State& s = S();
    std::vector<PendingCall> calls;
    Enabled e{};
    {
        std::lock_guard<std::mutex> lock(s.lock);
        auto it = s.enabled.find(controlGuid);
        if (it == s.enabled.end()) return;
        e = it->second;
        s.enabled.erase(it);
        calls = CallbacksFor(s, controlGuid);
    }
    for (const PendingCall& c : calls) Call(c, WMI_DISABLE_EVENTS, e);
}

std::vector<TraceRecord> TraceTakeRecords() {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.lock);
    std::vector<TraceRecord> out(std::make_move_iterator(s.records.begin()), std::make_move_iterator(s.records.end()));
    s.records.clear();
    return out;
}

void TracePrintToStderr(bool on) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.lock);
    s.printToStderr = on;
}

namespace {
std::atomic<TraceWarningSink> gWarningSink{nullptr};
}  // namespace

void TraceSetWarningSink(TraceWarningSink sink) { gWarningSink = sink; }

void TraceWarning(const char* text) {
    TraceWarningSink sink = gWarningSink;
    if (sink && text) sink(text);
}
