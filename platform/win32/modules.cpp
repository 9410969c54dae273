// Modules through the dynamic loader, and the tick count.
//
// A module handle is the address of the library's ELF header (dladdr's base), whatever way it
// was obtained, so handles from ModuleFromAddress and LoadLibraryW compare equal. Libraries
// loaded here keep their loader handle and count in a table for GetProcAddress and FreeLibrary.
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

#include "platform/win32/win32_internal.h"

using namespace win32_internal;

namespace {
// Carries the Windows module calls over to dlopen, dlsym and dlclose. LoadLibraryW opens a
// library, turns the loader's handle into a base address and records both in a table;
// GetProcAddress and FreeLibrary find the handle again from that address. One mutex guards the
// table, while the text of a loader failure is kept per thread. The tick count stands apart and
// reads the monotonic clock unless a fixed value is set.
struct Loaded {
    void* handle;
    int count;
};
std::mutex g_moduleLock;
// Allocated once and not deleted, so the table still exists while static destructors run. Callers
// hold g_moduleLock while they use it.
std::map<void*, Loaded>& LoadedModules() {
    static auto* m = new std::map<void*, Loaded>;
    return *m;
}

thread_local std::string t_loaderError;

// dlerror hands out the pending message and clears it, so callers drain it before their loader
// call; otherwise an older failure could be reported here.
void KeepLoaderError(const char* fallback) {
    const char* e = dlerror();
    t_loaderError = e ? e : fallback;
}

void* BaseOfHandle(void* handle) {
    link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map) return nullptr;
    Dl_info info{};
    // l_ld points into the mapped image, so dladdr yields the same base that ModuleFromAddress
    // returns. The fallback l_addr is the load offset, which equals the base only for images
    // linked at address 0.
    if (map->l_ld && dladdr(map->l_ld, &info) && info.dli_fbase) return info.dli_fbase;
    return reinterpret_cast<void*>(map->l_addr);
}

// The file of a module; "" when the module is not known to the loader.
std::string ModulePath(HMODULE module) {
    char buffer[PATH_MAX];
    if (module) {
        Dl_info info{};
        link_map* map = nullptr;
        if (!dladdr1(module, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) || !info.dli_fname)
            return {};
        // The main program's link map has an empty name and its dli_fname may be just argv[0], so
        // its path is read from /proc/self/exe instead.
        bool mainProgram = map && map->l_name && map->l_name[0] == '\0';
        if (!mainProgram && info.dli_fname[0]) {
            if (info.dli_fname[0] == '/') return info.dli_fname;
            if (realpath(info.dli_fname, buffer)) return buffer;
            return info.dli_fname;
        }
    }
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    return std::string(buffer, static_cast<size_t>(n));
}
}  // namespace

HMODULE ModuleFromAddress(const void* address) {
    Dl_info info{};
    if (!address || !dladdr(address, &info) || !info.dli_fbase) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return info.dli_fbase;
}

DWORD GetModuleFileNameW(HMODULE module, WCHAR* filename, DWORD size) {
    if (!filename || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::string path = ModulePath(module);
    if (path.empty()) {
        filename[0] = 0;
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    std::u16string wide = ToWide(path);
    // `size` counts the terminator. A 10-character path with size 10 is cut to 9 characters and
    // returns 10; a path that fits returns less than `size`.
    if (wide.size() + 1 > size) {
        // Cut and terminated, as the platform does.
        std::memcpy(filename, wide.data(), (size - 1) * sizeof(WCHAR));
        filename[size - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::memcpy(filename, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(wide.size());
}

HMODULE LoadLibraryW(LPCWSTR absolutePath) {
    std::string path;
    if (!ToUtf8Path(absolutePath, &path)) return nullptr;
    if (path.empty() || path[0] != '/') {
        // Only absolute paths: a bare or relative name would be looked up on a search path.
        t_loaderError = "library path is not absolute: " + path;
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    dlerror();
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        KeepLoaderError("cannot load library");
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    void* base = BaseOfHandle(handle);
    if (!base) {
        dlclose(handle);
        t_loaderError = "cannot find the library's base address: " + path;
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(g_moduleLock);
    // A new entry starts with count 0. dlopen takes a reference on each successful call, so two
    // loads give count 2 and need two FreeLibrary calls.
    Loaded& l = LoadedModules()[base];
    l.handle = handle;
    ++l.count;
    t_loaderError.clear();
    return base;
}

void* GetProcAddress(HMODULE module, const char* name) {
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    void* handle = nullptr;
    bool temporary = false;
    if (!module) {
        handle = RTLD_DEFAULT;
    } else {
        std::lock_guard<std::mutex> lock(g_moduleLock);
        auto it = LoadedModules().find(module);
        if (it != LoadedModules().end()) handle = it->second.handle;
    }
    if (!handle) {
        // A module found by address: it is loaded already; take a handle just for the lookup.
        std::string path = ModulePath(module);
        // RTLD_NOLOAD gives a handle only if the library is already loaded, but still adds a
        // reference, which the dlclose below returns.
        if (!path.empty()) handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (!handle) {
            t_loaderError = "unknown module";
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        temporary = true;
    }
    dlerror();
    void* symbol = dlsym(handle, name);
    // The text is taken before dlclose, which could replace it.
    if (!symbol) KeepLoaderError("symbol not found");
    if (temporary) dlclose(handle);
    if (!symbol) SetLastError(ERROR_PROC_NOT_FOUND);
    return symbol;
}

BOOL FreeLibrary(HMODULE module) {
    void* handle = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_moduleLock);
        auto it = LoadedModules().find(module);
        if (it == LoadedModules().end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        handle = it->second.handle;
        if (--it->second.count == 0) LoadedModules().erase(it);
    }
    dlerror();
    // The lock is released by now: dlclose may run the library's destructors, and one that called
    // back into these functions would deadlock on the mutex.
    if (dlclose(handle) != 0) {
        KeepLoaderError("cannot unload library");
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

// The pointer holds until this thread's text next changes. A successful load empties the text; a
// successful GetProcAddress or FreeLibrary leaves it as it was.
const char* LoadLibraryErrorText() { return t_loaderError.c_str(); }

// ---- tick count ----------------------------------------------------------------------------
namespace {
std::atomic<DWORD> g_fixedTick{0};
}

DWORD GetTickCount() {
    DWORD fixed = g_fixedTick.load();
    if (fixed) return fixed;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    // Keeps the low 32 bits, so the count wraps after 2^32 ms, about 49.7 days.
    return static_cast<DWORD>(ms);
}

void Win32TestSetTickCount(DWORD value) { g_fixedTick.store(value); }
