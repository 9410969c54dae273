// A library that registers a trace provider of its own, for the tests of which module a
// message came from.
#include "platform/trace/trace.h"

extern "C" __attribute__((visibility("default"))) ULONG trace_test_module_register(WMIDPREQUEST callback, PVOID context,
                                                                                 LPCGUID control, TRACEHANDLE* handle) {
    TRACE_GUID_REGISTRATION registration{control, nullptr};
    return RegisterTraceGuidsW(callback, context, control, 1, &registration, nullptr, nullptr, handle);
}
