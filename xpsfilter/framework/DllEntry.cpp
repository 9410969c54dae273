// The three exports of a filter library, and its load and unload. Compiled into each filter
// library (not into the framework archive), so every library has its own.
#include "platform/win32/win32.h"
#include "xpsfilter/framework/FilterLibrary.h"

#define FILTER_EXPORT extern "C" __attribute__((visibility("default")))

FILTER_EXPORT HRESULT DllCanUnloadNow() { return FilterCanUnloadNow(); }

FILTER_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** ppv) {
    return CreateFilterInstance(clsid, iid, ppv);
}

FILTER_EXPORT BOOL DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
    return FilterDllMain(module, reason, reserved);
}

namespace {

// The loader's constructor and destructor stand for process attach and detach. They call the
// framework directly, so a DllMain of another module can never be called in its place.
__attribute__((constructor)) void AttachFilterLibrary() {
    SetFilterLibrary(&ThisFilterLibrary());
    FilterDllMain(ModuleFromAddress(reinterpret_cast<const void*>(&AttachFilterLibrary)), DLL_PROCESS_ATTACH,
                  nullptr);
}

__attribute__((destructor)) void DetachFilterLibrary() {
    FilterDllMain(FilterModuleHandle(), DLL_PROCESS_DETACH, nullptr);
}

}  // namespace
