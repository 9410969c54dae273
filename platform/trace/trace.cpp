// Process-wide trace providers and the one logger that enables them and keeps their messages.
//
// Each registration gets a logger handle of its own when its control GUID is enabled, so that
// a message names the registration it came from (and so the module that registered it) even
// where several libraries register one control GUID.
#include "platform/trace/trace.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdarg>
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

// One provider registration. Several may share a control GUID, and each then has its own callback,
// context and logger handle.
struct Registration {
    GUID controlGuid;
    WMIDPREQUEST callback;
    PVOID context;
    std::string module;
    TRACEHANDLE logger;  // 0 while its control GUID is not enabled
};

struct Enabled {
    BYTE level;
    ULONG flags;
};

// Strict ordering by field, then by byte of Data4. The map treats two keys as equal when neither
// is less, so leaving out a field would merge different providers.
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

// Everything the lock guards. It is not recursive, so code that runs with it held must not call a
// function here that takes it again.
struct State {
    std::mutex lock;
    std::map<TRACEHANDLE, Registration> registrations;
    // Invariant: a registration has a nonzero logger exactly while its control GUID has an entry
    // here. The at() lookups in the level and flags getters rely on it.
    std::map<GUID, Enabled, GuidLess> enabled;
    TRACEHANDLE nextRegistration = 0x1000;
    // Only counts up, so a handle from before a disable never comes to mean a later enable:
    // 0x10000 goes stale and the next one given is 0x10001.
    TRACEHANDLE nextLogger = 0x10000;
    std::deque<TraceRecord> records;
    TraceRecordSink sink = nullptr;
    void* sinkContext = nullptr;
};

State& S() {
    static State* s = new State;  // never destroyed: providers may unregister during exit
    return *s;
}

// Copy of what a callback needs, taken under the lock so that the call can be made after it is
// released.
struct PendingCall {
    WMIDPREQUEST callback;
    PVOID context;
    TRACEHANDLE logger;
};

// The registration that holds `logger`, or null.
Registration* RegistrationOfLogger(State& s, TRACEHANDLE logger) {
    if (logger == 0) return nullptr;
    // The pointer returned points into the map, so it may be used only while the caller still
    // holds the lock.
    for (auto& [handle, r] : s.registrations)
        if (r.logger == logger) return &r;
    return nullptr;
}

// The file of the module that holds `address` (the program's own file for the program).
std::string ModuleOf(const void* address) {
    Dl_info info{};
    link_map* map = nullptr;
    // The loader gives the main program an empty link-map name, and dli_fname may then be just the
    // path it was started with, so that case goes on to /proc/self/exe.
    if (dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) && info.dli_fname &&
        info.dli_fname[0] && !(map && map->l_name && map->l_name[0] == '\0'))
        return info.dli_fname;
    char path[PATH_MAX];
    // readlink adds no terminator, so the string is built from the count.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// Must run without the lock, as callbacks typically ask for the enable level and flags, which take
// it. The buffer lives on this stack and is gone once the callback returns.
void Call(const PendingCall& c, WMIDPREQUESTCODE code, const Enabled& e) {
    EnableBuffer buffer{sizeof(EnableBuffer), c.logger, e.level, e.flags};
    ULONG size = sizeof buffer;
    c.callback(code, c.context, &size, &buffer);
}
}  // namespace

ULONG RegisterTraceGuidsW(WMIDPREQUEST callback, PVOID context, LPCGUID controlGuid, ULONG guidCount,
                          TRACE_GUID_REGISTRATION* traceGuids, LPCWSTR, LPCWSTR, TRACEHANDLE* registrationHandle) {
    if (!callback || !controlGuid || !registrationHandle || (guidCount && !traceGuids))
        return ERROR_INVALID_PARAMETER;
    // Has to be evaluated in this function itself: the return address lies in the calling module,
    // while in a helper it would lie in this one.
    std::string module = ModuleOf(__builtin_return_address(0));
    State& s = S();
    PendingCall call{callback, context, 0};
    Enabled enabled{};
    {
        std::lock_guard<std::mutex> lock(s.lock);
        TRACEHANDLE handle = s.nextRegistration++;
        auto it = s.enabled.find(*controlGuid);
        // A provider enabled before it registered gets its logger here; otherwise the logger stays
        // 0 and no callback is made.
        if (it != s.enabled.end()) {
            call.logger = s.nextLogger++;
            enabled = it->second;
        }
        s.registrations[handle] = {*controlGuid, callback, context, std::move(module), call.logger};
        *registrationHandle = handle;
        for (ULONG i = 0; i < guidCount; ++i)
            traceGuids[i].RegHandle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle));
    }
    // A logger already asked for this provider: enable it now.
    if (call.logger) Call(call, WMI_ENABLE_EVENTS, enabled);
    return ERROR_SUCCESS;
}

ULONG UnregisterTraceGuids(TRACEHANDLE registrationHandle) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.lock);
    // Sends no disable callback. The registration's logger handle goes with it, so later messages
    // on that handle are refused.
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
    if (const Registration* r = RegistrationOfLogger(s, logger)) return s.enabled.at(r->controlGuid).level;
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
}

ULONG GetTraceEnableFlags(TRACEHANDLE logger) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.lock);
    if (const Registration* r = RegistrationOfLogger(s, logger)) return s.enabled.at(r->controlGuid).flags;
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
}

ULONG TraceMessage(TRACEHANDLE logger, ULONG messageFlags, LPCGUID messageGuid, USHORT messageNumber, ...) {
    TraceRecord record{};
    record.time = std::chrono::steady_clock::now();
    record.flags = messageFlags;
    record.messageGuid = messageGuid ? *messageGuid : GUID_NULL;
    record.number = messageNumber;
    size_t total = 0;
    va_list args;
    va_start(args, messageNumber);
    // The arguments are read and copied before the lock is taken, so an oversized message is
    // reported as such even when its handle is stale.
    for (;;) {
        const void* data = va_arg(args, const void*);
        if (!data) break;
        size_t length = va_arg(args, size_t);
        // total never exceeds the limit, so the subtraction cannot wrap, as total + length could.
        // With 65000 bytes taken, 536 remain: an item of 536 passes, one of 537 fails.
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
    const Registration* r = RegistrationOfLogger(s, logger);
    if (!r) return ERROR_INVALID_HANDLE;
    record.controlGuid = r->controlGuid;
    record.module = r->module;
    // The sink must see the record before it is moved into the log below.
    if (s.sink) s.sink(record, s.sinkContext);
    if (s.records.size() >= kMaxRecords) s.records.pop_front();
    s.records.push_back(std::move(record));
    return ERROR_SUCCESS;
}

void TraceEnableProvider(REFGUID controlGuid, BYTE level, ULONG flags) {
    State& s = S();
    std::vector<PendingCall> calls;
    Enabled e{level, flags};
    {
        std::lock_guard<std::mutex> lock(s.lock);
        s.enabled[controlGuid] = e;
        for (auto& [handle, r] : s.registrations)
            if (r.controlGuid == controlGuid) {
                // Enabling again keeps the handle and only changes level and flags, but the
                // callback is still called so the provider can pick them up.
                if (!r.logger) r.logger = s.nextLogger++;
                calls.push_back({r.callback, r.context, r.logger});
            }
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
        // A provider that is not enabled gets no disable callback.
        if (it == s.enabled.end()) return;
        e = it->second;
        s.enabled.erase(it);
        for (auto& [handle, r] : s.registrations)
            if (r.controlGuid == controlGuid) {
                // Copied before the logger is cleared, so the callback can still tell which handle
                // is ending. Looking up its level or flags by that handle already fails by then.
                calls.push_back({r.callback, r.context, r.logger});
                r.logger = 0;
            }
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

void TraceSetRecordSink(TraceRecordSink sink, void* context) {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.lock);
    // Set together under the lock that is held while the sink runs, so once this returns the old
    // sink is no longer running and its context may be freed.
    s.sink = sink;
    s.sinkContext = context;
}

namespace {
// Atomic rather than under the state's lock, so a warning can be given even from a record sink.
std::atomic<TraceWarningSink> gWarningSink{nullptr};
}  // namespace

void TraceSetWarningSink(TraceWarningSink sink) { gWarningSink = sink; }

void TraceWarning(const char* text) {
    // Read once, so the pointer tested is the one called even if another thread clears it in
    // between.
    TraceWarningSink sink = gWarningSink;
    if (sink && text) sink(text);
}
