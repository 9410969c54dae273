// Event tracing: enable callbacks, levels and flags, messages and the logger.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "platform/trace/trace.h"

namespace {
// Level and flags are what the logger handle reported while the callback ran, so they test the
// handle lookups as well as the callback.
struct Seen {
    WMIDPREQUESTCODE code;
    TRACEHANDLE logger;
    BYTE level;
    ULONG flags;
};

// What a provider's enable callback records, as a filter library does.
struct Provider {
    // Kept in arrival order and never trimmed, so a test can check the first, second or third call
    // by index.
    std::vector<Seen> calls;
    // Nonzero only between an enable and the following disable; tests pass it to TraceMessage as
    // the live handle.
    TRACEHANDLE logger = 0;
    ULONG flags = 0;
};

// Shared by every registration in these tests. The context pointer picks the Provider to write to,
// which keeps two registrations of one GUID apart.
ULONG Control(WMIDPREQUESTCODE code, PVOID context, ULONG*, PVOID buffer) {
    auto* p = static_cast<Provider*>(context);
    TRACEHANDLE logger = GetTraceLoggerHandle(buffer);
    Seen s{code, logger, GetTraceEnableLevel(logger), GetTraceEnableFlags(logger)};
    p->calls.push_back(s);
    // A repeated enable replaces the current state while the history keeps both: after (5, 0x4)
    // and then (2, 0x6), flags is 0x6 and calls holds two entries.
    if (code == WMI_ENABLE_EVENTS) {
        p->logger = logger;
        p->flags = s.flags;
    } else if (code == WMI_DISABLE_EVENTS) {
        p->logger = 0;
        p->flags = 0;
    }
    return ERROR_SUCCESS;
}

const GUID kMessageGuid = {0xB2E45970, 0x3268, 0x46FC, {0xB7, 0xBA, 0x5E, 0x47, 0x47, 0x83, 0x69, 0x8E}};

class TraceTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(CoCreateGuid(&control), S_OK);  // a provider of its own for each test
        // Taking the records empties a log that tests share, so counts such as "2 records" start
        // from zero here.
        TraceTakeRecords();
    }
    // Unregistering comes first: the disable that follows then has no registration to call back,
    // and the provider's history stays as the test left it.
    void TearDown() override {
        if (handle) UnregisterTraceGuids(handle);
        TraceDisableProvider(control);
        TraceTakeRecords();
    }
    // Passes the fixture's provider as context and stores the handle in the fixture, so TearDown
    // can release it. The call is made from the test program, which is therefore the module its
    // messages name.
    ULONG Register() {
        TRACE_GUID_REGISTRATION reg{&control, nullptr};
        return RegisterTraceGuidsW(Control, &provider, &control, 1, &reg, nullptr, nullptr, &handle);
    }
    GUID control{};
    // Zero means nothing to release. A test that unregisters by itself must set it back to zero.
    TRACEHANDLE handle = 0;
    Provider provider;
};
}  // namespace

TEST_F(TraceTest, EnableAfterRegistration) {
    ASSERT_EQ(Register(), ERROR_SUCCESS);
    EXPECT_NE(handle, 0u);
    // Registration alone is silent as long as nobody has enabled the GUID.
    EXPECT_TRUE(provider.calls.empty());

    TraceEnableProvider(control, 5, 0x4);
    ASSERT_EQ(provider.calls.size(), 1u);
    EXPECT_EQ(provider.calls[0].code, WMI_ENABLE_EVENTS);
    EXPECT_NE(provider.calls[0].logger, 0u);
    EXPECT_EQ(provider.calls[0].level, 5);
    EXPECT_EQ(provider.calls[0].flags, 0x4u);

    // A new level and flags reach the provider again.
    TraceEnableProvider(control, 2, 0x6);
    ASSERT_EQ(provider.calls.size(), 2u);
    EXPECT_EQ(provider.calls[1].level, 2);
    EXPECT_EQ(provider.flags, 0x6u);

    TraceDisableProvider(control);
    ASSERT_EQ(provider.calls.size(), 3u);
    EXPECT_EQ(provider.calls[2].code, WMI_DISABLE_EVENTS);
    EXPECT_EQ(provider.logger, 0u);
}

// Enabling is remembered by GUID even with no provider present. The callback has run by the time
// Register returns, so the context handed over must be ready for use before registering.
TEST_F(TraceTest, EnabledBeforeRegistrationCallsBackAtOnce) {
    TraceEnableProvider(control, 4, 0x4);
    ASSERT_EQ(Register(), ERROR_SUCCESS);
    ASSERT_EQ(provider.calls.size(), 1u);
    EXPECT_EQ(provider.calls[0].code, WMI_ENABLE_EVENTS);
    EXPECT_EQ(provider.calls[0].level, 4);
    EXPECT_EQ(provider.calls[0].flags, 0x4u);
}

TEST_F(TraceTest, MessagesAreRecordedWithTheirData) {
    ASSERT_EQ(Register(), ERROR_SUCCESS);
    TraceEnableProvider(control, 5, 0x4);
    ASSERT_NE(provider.logger, 0u);

    ASSERT_EQ(TraceMessage(provider.logger, 0x2B, &kMessageGuid, 10, nullptr), ERROR_SUCCESS);
    const char text[] = "hello";
    int value = 0x01020304;
    // Data is passed as pairs of pointer and length, ended by a null pointer. The lengths are
    // taken literally: sizeof text is 6 for "hello", because it counts the terminating zero.
    ASSERT_EQ(TraceMessage(provider.logger, 0x2B, &kMessageGuid, 12, static_cast<const void*>(text), sizeof text,
                           static_cast<const void*>(&value), sizeof value, nullptr),
              ERROR_SUCCESS);

    std::vector<TraceRecord> records = TraceTakeRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].controlGuid, control);
    EXPECT_EQ(records[0].flags, 0x2Bu);
    EXPECT_EQ(records[0].messageGuid, kMessageGuid);
    EXPECT_EQ(records[0].number, 10);
    EXPECT_TRUE(records[0].data.empty());
    EXPECT_EQ(records[1].number, 12);
    ASSERT_EQ(records[1].data.size(), 2u);
    // The explicit length keeps the terminating zero in the expected string; without it only five
    // characters would be compared.
    EXPECT_EQ(records[1].data[0], std::string("hello\0", 6));
    // Compared with the variable's own bytes in memory, so the check holds for either byte order.
    EXPECT_EQ(records[1].data[1], std::string(reinterpret_cast<const char*>(&value), sizeof value));
    EXPECT_TRUE(TraceTakeRecords().empty());  // taking empties the log

    // Once disabled, the old logger handle no longer takes messages.
    TRACEHANDLE old = provider.logger;
    // The handle had to be copied beforehand, since this call runs Control, which sets
    // provider.logger to 0.
    TraceDisableProvider(control);
    EXPECT_EQ(TraceMessage(old, 0x2B, &kMessageGuid, 11, nullptr), ERROR_INVALID_HANDLE);
    EXPECT_EQ(TraceMessage(0, 0x2B, &kMessageGuid, 11, nullptr), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(TraceTakeRecords().empty());
}

namespace {
std::vector<TraceRecord> gSunk;
// Records only when the context arrives unchanged, so a lost or wrong context shows up as an empty
// gSunk.
void Sink(const TraceRecord& record, void* context) {
    if (context == &gSunk) gSunk.push_back(record);
}
// Resolves links and relative parts so that two spellings of one file compare equal; gives an
// empty string when the path can't be resolved.
std::string RealPath(const char* path) {
    char buffer[PATH_MAX];
    return realpath(path, buffer) ? buffer : "";
}
}  // namespace

TEST_F(TraceTest, TheSinkSeesEachMessageWithItsTime) {
    ASSERT_EQ(Register(), ERROR_SUCCESS);
    TraceEnableProvider(control, 5, 0x4);
    gSunk.clear();
    TraceSetRecordSink(Sink, &gSunk);
    // The two clock readings bracket the send, so the record's time must come from steady_clock
    // and be taken during the call.
    auto before = std::chrono::steady_clock::now();
    const char text[] = "job started\n";
    TraceMessage(provider.logger, 0x2B, &kMessageGuid, 12, static_cast<const void*>(text), sizeof text, nullptr);
    auto after = std::chrono::steady_clock::now();
    // The sink is removed between the two messages: it ends up with one record, while the log,
    // which runs regardless of the sink, has two.
    TraceSetRecordSink(nullptr, nullptr);
    TraceMessage(provider.logger, 0x2B, &kMessageGuid, 11, nullptr);  // no sink: only logged
    ASSERT_EQ(gSunk.size(), 1u);
    EXPECT_EQ(gSunk[0].number, 12);
    EXPECT_EQ(gSunk[0].controlGuid, control);
    EXPECT_TRUE(gSunk[0].time >= before && gSunk[0].time <= after);
    EXPECT_EQ(RealPath(gSunk[0].module.c_str()), RealPath("/proc/self/exe"));
    EXPECT_EQ(TraceTakeRecords().size(), 2u);
}

// Two modules register one control GUID: each registration has a logger handle of its own,
// and each message names the module whose registration sent it.
TEST_F(TraceTest, MessagesNameTheModuleThatRegisteredTheirProvider) {
    ASSERT_EQ(Register(), ERROR_SUCCESS);
    void* library = dlopen(TRACE_TEST_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    using RegisterFunction = ULONG (*)(WMIDPREQUEST, PVOID, LPCGUID, TRACEHANDLE*);
    // The type is written out by hand and must match the exported function's signature, as the
    // compiler can't check a dlsym result.
    auto registerInModule = reinterpret_cast<RegisterFunction>(dlsym(library, "trace_test_module_register"));
    ASSERT_NE(registerInModule, nullptr);
    // Must outlive its registration, which holds its address. TearDown knows nothing of
    // otherHandle, so the test unregisters it itself.
    Provider other;
    TRACEHANDLE otherHandle = 0;
    ASSERT_EQ(registerInModule(Control, &other, &control, &otherHandle), ERROR_SUCCESS);

    // One enable reaches both registrations, each with its own handle but the same level and
    // flags.
    TraceEnableProvider(control, 3, 0x4);
    ASSERT_NE(provider.logger, 0u);
    ASSERT_NE(other.logger, 0u);
    EXPECT_NE(provider.logger, other.logger);
    EXPECT_EQ(GetTraceEnableLevel(other.logger), 3);
    EXPECT_EQ(GetTraceEnableFlags(other.logger), 0x4u);

    // Sent in the opposite order to registration, so record 0 must name the library and record 1
    // the program.
    ASSERT_EQ(TraceMessage(other.logger, 0x2B, &kMessageGuid, 10, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(TraceMessage(provider.logger, 0x2B, &kMessageGuid, 11, nullptr), ERROR_SUCCESS);
    std::vector<TraceRecord> records = TraceTakeRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].controlGuid, control);
    EXPECT_EQ(records[1].controlGuid, control);
    EXPECT_EQ(RealPath(records[0].module.c_str()), RealPath(TRACE_TEST_MODULE_PATH));
    EXPECT_EQ(RealPath(records[1].module.c_str()), RealPath("/proc/self/exe"));

    // The module's registration gone, its handle takes nothing; the program's still does.
    ASSERT_EQ(UnregisterTraceGuids(otherHandle), ERROR_SUCCESS);
    EXPECT_EQ(TraceMessage(other.logger, 0x2B, &kMessageGuid, 11, nullptr), ERROR_INVALID_HANDLE);
    EXPECT_EQ(TraceMessage(provider.logger, 0x2B, &kMessageGuid, 11, nullptr), ERROR_SUCCESS);
    TraceTakeRecords();
    dlclose(library);
}

TEST_F(TraceTest, UnregisteredProvidersHearNothing) {
    ASSERT_EQ(Register(), ERROR_SUCCESS);
    ASSERT_EQ(UnregisterTraceGuids(handle), ERROR_SUCCESS);
    EXPECT_EQ(UnregisterTraceGuids(handle), ERROR_INVALID_PARAMETER);
    // Keeps TearDown from unregistering a third time.
    handle = 0;
    TraceEnableProvider(control, 5, 0x4);
    EXPECT_TRUE(provider.calls.empty());
}

// Each call leaves out one required argument: the callback, then the control GUID, then the place
// for the handle.
TEST_F(TraceTest, RegistrationChecksItsArguments) {
    TRACEHANDLE h = 0;
    EXPECT_EQ(RegisterTraceGuidsW(nullptr, nullptr, &control, 0, nullptr, nullptr, nullptr, &h),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegisterTraceGuidsW(Control, &provider, nullptr, 0, nullptr, nullptr, nullptr, &h),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegisterTraceGuidsW(Control, &provider, &control, 0, nullptr, nullptr, nullptr, nullptr),
              ERROR_INVALID_PARAMETER);
}

namespace {
std::vector<std::string> gWarnings;
// The sink type carries no context, hence the global list. The text is copied into a string.
void KeepWarning(const char* text) { gWarnings.push_back(text); }
}  // namespace

TEST(TraceWarnings, GoToTheSinkWhateverTracingIsEnabled) {
    gWarnings.clear();
    TraceWarning("before any sink");  // dropped
    TraceSetWarningSink(KeepWarning);
    TraceWarning("a copy was left out");
    // Must be stopped before the sink, because KeepWarning builds a std::string from its argument
    // and that can't be done from null.
    TraceWarning(nullptr);  // nothing to say
    TraceSetWarningSink(nullptr);
    TraceWarning("after the sink");
    EXPECT_EQ(std::vector<std::string>{"a copy was left out"}, gWarnings);
}
