// Library globals, filter object creation and the library's load and unload.
#include "xpsfilter/framework/FilterLibrary.h"

#include <atomic>

#include "xpsfilter/framework/XDException.h"

namespace {

// One set per filter library: this archive is linked into each library with hidden visibility.
std::atomic<const FilterLibraryInfo*> g_library{nullptr};
std::atomic<HMODULE> g_module{nullptr};
// Changed only through the Interlocked calls below, because filter objects may be created and
// released on different threads.
volatile LONG g_liveFilterObjects = 0;

// Written by the enable callback on a thread of the tracing service's choosing; readers take
// whatever values are there.
struct SharedControlBlock {
    std::atomic<TRACEHANDLE> registration{0};
    std::atomic<TRACEHANDLE> logger{0};
    std::atomic<BYTE> level{0};
    std::atomic<ULONG> flags{0};

    void Reset() {
        registration.store(0, std::memory_order_relaxed);
        logger.store(0, std::memory_order_relaxed);
        level.store(0, std::memory_order_relaxed);
        flags.store(0, std::memory_order_relaxed);
    }
};
SharedControlBlock g_trace;

// Sends a message that carries only its number: the null pointer ends TraceMessage's list of
// address and length pairs at once.
void SendBareMessage(USHORT number) {
    if (!FilterTraceMessagesOn()) return;
    TraceMessage(g_trace.logger.load(std::memory_order_relaxed), kFilterTraceMessageFlags,
                 &kFilterTraceMessageGuid, number, static_cast<const void*>(nullptr));
}

void RegisterProvider() {
    // Must come before registration: RegisterTraceGuidsW can run the enable callback before it
    // returns, and a later reset would wipe out the logger and flags just stored.
    g_trace.Reset();
    const FilterLibraryInfo* library = g_library.load();
    if (!library) return;
    TRACE_GUID_REGISTRATION registration = {&library->traceControlGuid, nullptr};
    TRACEHANDLE handle = 0;
    // A failure leaves tracing off.
    if (RegisterTraceGuidsW(FilterTraceEnableCallback, &g_trace, &library->traceControlGuid, 1,
                            &registration, nullptr, nullptr, &handle) == ERROR_SUCCESS)
        g_trace.registration.store(handle);
    // The flags were zeroed above, so this goes out only if the callback has already set flag 0x4,
    // that is, when a session had enabled the provider before the library was loaded.
    SendBareMessage(kTraceMessageLoaded);
}

void UnregisterProvider() {
    // Sent while the provider is still registered and the logger handle is in place.
    SendBareMessage(kTraceMessageUnloaded);
    // The exchange leaves 0 behind, so a repeated call can't unregister the same handle twice; 0
    // also means that registration failed or never took place.
    TRACEHANDLE handle = g_trace.registration.exchange(0);
    if (handle) UnregisterTraceGuids(handle);
}

}  // namespace

void SetFilterLibrary(const FilterLibraryInfo* library) { g_library.store(library); }
const FilterLibraryInfo* CurrentFilterLibrary() { return g_library.load(); }

HMODULE FilterModuleHandle() { return g_module.load(); }

void FilterObjectCreated() { InterlockedIncrement(&g_liveFilterObjects); }
void FilterObjectDestroyed() { InterlockedDecrement(&g_liveFilterObjects); }
// Exchanging 0 for 0 never alters the count; it serves as an atomic read.
LONG LiveFilterObjectCount() { return InterlockedCompareExchange(&g_liveFilterObjects, 0, 0); }

// Four separate loads, not one snapshot: while the callback runs, the result may pair a new logger
// with old flags.
TraceControlBlock FilterTraceControl() {
    return {g_trace.registration.load(std::memory_order_relaxed), g_trace.logger.load(std::memory_order_relaxed),
            g_trace.level.load(std::memory_order_relaxed), g_trace.flags.load(std::memory_order_relaxed)};
}

bool FilterTraceMessagesOn() {
    const FilterLibraryInfo* library = g_library.load();
    // Only the one bit counts: flags 0x6 turn messages on, flags 0x3 do not.
    return library && library->sendsTraceMessages &&
           (g_trace.flags.load(std::memory_order_relaxed) & kTraceEnableFlagMessages) != 0;
}

ULONG FilterTraceEnableCallback(WMIDPREQUESTCODE request, PVOID context, ULONG*, PVOID buffer) {
    auto* block = static_cast<SharedControlBlock*>(context);
    switch (request) {
    case WMI_ENABLE_EVENTS: {
        if (!block) return ERROR_INVALID_PARAMETER;
        // The buffer yields the logger handle, through which the level and flags of that session
        // are then queried.
        TRACEHANDLE logger = GetTraceLoggerHandle(buffer);
        block->logger.store(logger, std::memory_order_relaxed);
        block->level.store(GetTraceEnableLevel(logger), std::memory_order_relaxed);
        block->flags.store(GetTraceEnableFlags(logger), std::memory_order_relaxed);
        return ERROR_SUCCESS;
    }
    case WMI_DISABLE_EVENTS:
        if (!block) return ERROR_INVALID_PARAMETER;
        // The registration handle is kept, since the provider stays registered after a disable: it
        // can be enabled again, and unloading still needs the handle.
        block->logger.store(0, std::memory_order_relaxed);
        block->level.store(0, std::memory_order_relaxed);
        block->flags.store(0, std::memory_order_relaxed);
        return ERROR_SUCCESS;
    default:
        return ERROR_INVALID_PARAMETER;
    }
}

HRESULT CreateFilterInstance(REFCLSID clsid, REFIID iid, void** ppv) noexcept {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    const FilterLibraryInfo* library = g_library.load();
    if (!library || !library->createFilter || clsid != library->classId) return CLASS_E_CLASSNOTAVAILABLE;
    IUnknown* filter = nullptr;
    // The function is noexcept, so an exception leaving it would end the process; it becomes an
    // HRESULT here.
    try {
        filter = library->createFilter();
    } catch (...) {
        return HresultFromCaughtException();
    }
    if (!filter) return E_OUTOFMEMORY;
    // On success the count goes from 1 to 2 here and back to 1 at Release, leaving the caller the
    // only owner.
    HRESULT hr = filter->QueryInterface(iid, ppv);
    if (FAILED(hr)) *ppv = nullptr;
    // Destroys the object when QueryInterface failed.
    filter->Release();
    return hr;
}

HRESULT FilterCanUnloadNow() noexcept { return LiveFilterObjectCount() > 0 ? S_FALSE : S_OK; }

// SetFilterLibrary must run before process attach, because RegisterProvider takes the control GUID
// from that description. Thread notifications do nothing.
BOOL FilterDllMain(HINSTANCE module, DWORD reason, LPVOID) noexcept {
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        RegisterProvider();
        g_module.store(module);
        break;
    case DLL_PROCESS_DETACH:
        UnregisterProvider();
        break;
    default:
        break;
    }
    return TRUE;
}
