// What every filter library has at its edge: its description, the library globals (module
// handle, trace provider control block, count of live filter objects), the creation of its
// filter object and the entry point behind DllMain.
//
// A filter library (built with add_filter_library, see cmake/FilterLibrary.cmake) defines
//
//     const FilterLibraryInfo& ThisFilterLibrary();
//
// returning a constant description of itself. DllEntry.cpp, compiled into every filter
// library, exports DllCanUnloadNow, DllGetClassObject and DllMain, hands that description to
// the framework and calls FilterDllMain at load and unload. The globals below live in the
// framework's static archive with hidden visibility, so each filter library has its own set.
#pragma once

#include <cstdint>

#include "platform/com/com.h"
#include "platform/trace/trace.h"

constexpr DWORD DLL_PROCESS_DETACH = 0;
constexpr DWORD DLL_PROCESS_ATTACH = 1;
constexpr DWORD DLL_THREAD_ATTACH = 2;
constexpr DWORD DLL_THREAD_DETACH = 3;

// Constructs the library's filter object with reference count 1 (the one reference goes to
// the caller). May raise CXDException or std::bad_alloc; a null result counts as an
// allocation failure.
using CreateFilterObjectFunction = IUnknown* (*)();

struct FilterLibraryInfo {
    CLSID classId;                // the class id DllGetClassObject answers
    GUID traceControlGuid;        // control GUID of the library's trace provider
    bool sendsTraceMessages;      // messages 10, 11 and 12 (colfilt, pjlfilt) or none
    const WCHAR* traceApplicationName;  // kept with the library; not passed on (may be null)
    CreateFilterObjectFunction createFilter;
};

// Defined by each filter library.
const FilterLibraryInfo& ThisFilterLibrary();

// Ids of the four filter libraries.
inline constexpr CLSID kLyrfiltClassId = {0xBCFA2E57, 0x9C5D, 0x4B4C, {0x9E, 0xE7, 0xB0, 0xCD, 0xA2, 0x5F, 0xE6, 0x6F}};
inline constexpr GUID kLyrfiltTraceControlGuid = {0xB4F49D45, 0x28DE, 0x40AC, {0xB5, 0x57, 0xE6, 0x42, 0xAC, 0x53, 0x93, 0x03}};
inline constexpr CLSID kPrepfiltClassId = {0x144F1BBC, 0x8659, 0x49FF, {0x88, 0x37, 0x0E, 0x8F, 0x55, 0x2A, 0x14, 0x84}};
inline constexpr GUID kPrepfiltTraceControlGuid = {0xE068A897, 0xBE77, 0x4097, {0xB2, 0x9E, 0x5A, 0xD3, 0x61, 0x5E, 0xA4, 0x8A}};
inline constexpr CLSID kPjlfiltClassId = {0x80E1A2AD, 0xF0EC, 0x4906, {0x9B, 0x8C, 0x63, 0xC8, 0x1D, 0x9B, 0x9A, 0x0B}};
inline constexpr CLSID kColfiltClassId = {0x61E6B329, 0xF763, 0x42A2, {0x99, 0xAE, 0xF5, 0x5C, 0x28, 0x4E, 0xC0, 0x3A}};
// Shared by pjlfilt and colfilt.
inline constexpr GUID kMessageFiltersTraceControlGuid = {0x977A71CB, 0xA363, 0x413E, {0xA5, 0xC2, 0xE6, 0x8D, 0x4B, 0xB3, 0xCD, 0x62}};

// Trace messages of the libraries that send them.
inline constexpr GUID kFilterTraceMessageGuid = {0xB2E45970, 0x3268, 0x46FC, {0xB7, 0xBA, 0x5E, 0x47, 0x47, 0x83, 0x69, 0x8E}};
constexpr ULONG kFilterTraceMessageFlags = 0x2B;  // sequence, message GUID, time stamp, system info
constexpr USHORT kTraceMessageLoaded = 10;
constexpr USHORT kTraceMessageUnloaded = 11;
constexpr USHORT kTraceMessageDebugText = 12;
constexpr ULONG kTraceEnableFlagMessages = 0x4;  // enable flag that turns the messages on

// The trace provider's control block as last written by the enable callback.
struct TraceControlBlock {
    TRACEHANDLE registration;
    TRACEHANDLE logger;
    BYTE level;
    ULONG flags;
};

// ---- library globals ----------------------------------------------------------------------
// The description handed over at load (null outside a filter library, e.g. in a test program
// that links the framework directly: no class is then available and nothing is traced).
void SetFilterLibrary(const FilterLibraryInfo* library);
const FilterLibraryInfo* CurrentFilterLibrary();

// The module handle DllMain received at process attach (null before).
HMODULE FilterModuleHandle();

// Count of live filter objects, read by DllCanUnloadNow. The filter base calls
// FilterObjectCreated() in its constructor and FilterObjectDestroyed() in its destructor.
void FilterObjectCreated();
void FilterObjectDestroyed();
LONG LiveFilterObjectCount();

TraceControlBlock FilterTraceControl();
// True when this library sends trace messages and a logger enabled it with flag 0x4.
bool FilterTraceMessagesOn();

// ---- entry points -------------------------------------------------------------------------
// Hands out the filter object itself (no class factory): E_POINTER for a null out pointer,
// CLASS_E_CLASSNOTAVAILABLE for another class id, E_OUTOFMEMORY or the CXDException's code
// when construction fails, else the result of QueryInterface for iid. *ppv is null after
// every failure.
HRESULT CreateFilterInstance(REFCLSID clsid, REFIID iid, void** ppv) noexcept;
// S_FALSE while a filter object is alive, else S_OK.
HRESULT FilterCanUnloadNow() noexcept;
// Process attach registers the trace provider and keeps the module handle; process detach
// unregisters it. Always TRUE.
BOOL FilterDllMain(HINSTANCE module, DWORD reason, LPVOID reserved) noexcept;

// The provider's enable callback (context: the control block).
ULONG FilterTraceEnableCallback(WMIDPREQUESTCODE request, PVOID context, ULONG* bufferSize, PVOID buffer);
