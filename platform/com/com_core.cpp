// Result texts, GUIDs, apartments, the class registry, task memory, interlocked counters,
// the thread's last error and small wide-string helpers.
#include "platform/com/com.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

// ---- result texts --------------------------------------------------------------------------
namespace {
// One row of the lookup table. The name points to a string literal, so pointers handed out by
// HresultName stay valid for the life of the program.
struct HrName {
    HRESULT hr;
    const char* name;
};
// Searched from top to bottom, so if two rows ever held the same code, the earlier one would
// supply the name. HRESULT_FROM_WIN32 rows match the wrapped form, not the bare error number:
// ERROR_FILE_NOT_FOUND is 2, but its row matches 0x80070002.
constexpr HrName kHrNames[] = {
    {S_OK, "S_OK"},
    {S_FALSE, "S_FALSE"},
    {E_NOTIMPL, "E_NOTIMPL"},
    {E_NOINTERFACE, "E_NOINTERFACE"},
    {E_POINTER, "E_POINTER"},
    {E_ABORT, "E_ABORT"},
    {E_FAIL, "E_FAIL"},
    {E_UNEXPECTED, "E_UNEXPECTED"},
    {E_PENDING, "E_PENDING"},
    {E_ACCESSDENIED, "E_ACCESSDENIED"},
    {E_HANDLE, "E_HANDLE"},
    {E_OUTOFMEMORY, "E_OUTOFMEMORY"},
    {E_INVALIDARG, "E_INVALIDARG"},
    {CLASS_E_CLASSNOTAVAILABLE, "CLASS_E_CLASSNOTAVAILABLE"},
    {CLASS_E_NOAGGREGATION, "CLASS_E_NOAGGREGATION"},
    {REGDB_E_CLASSNOTREG, "REGDB_E_CLASSNOTREG"},
    {CO_E_NOTINITIALIZED, "CO_E_NOTINITIALIZED"},
    {RPC_E_CHANGED_MODE, "RPC_E_CHANGED_MODE"},
    {STRSAFE_E_INSUFFICIENT_BUFFER, "STRSAFE_E_INSUFFICIENT_BUFFER"},
    {STG_E_INVALIDFUNCTION, "STG_E_INVALIDFUNCTION"},
    {STG_E_INVALIDPOINTER, "STG_E_INVALIDPOINTER"},
    {STG_E_MEDIUMFULL, "STG_E_MEDIUMFULL"},
    {STG_E_READFAULT, "STG_E_READFAULT"},
    {STG_E_WRITEFAULT, "STG_E_WRITEFAULT"},
    {DISP_E_TYPEMISMATCH, "DISP_E_TYPEMISMATCH"},
    {DISP_E_OVERFLOW, "DISP_E_OVERFLOW"},
    {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)"},
    {HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), "HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)"},
    {HRESULT_FROM_WIN32(ERROR_HANDLE_EOF), "HRESULT_FROM_WIN32(ERROR_HANDLE_EOF)"},
    {HRESULT_FROM_WIN32(ERROR_DISK_FULL), "HRESULT_FROM_WIN32(ERROR_DISK_FULL)"},
    {HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER), "HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER)"},
    {HRESULT_FROM_WIN32(ERROR_INVALID_DATA), "HRESULT_FROM_WIN32(ERROR_INVALID_DATA)"},
    {HRESULT_FROM_WIN32(ERROR_NOT_FOUND), "HRESULT_FROM_WIN32(ERROR_NOT_FOUND)"},
    {HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED), "HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED)"},
    {HRESULT_FROM_WIN32(ERROR_CANCELLED), "HRESULT_FROM_WIN32(ERROR_CANCELLED)"},
    {HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT), "HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT)"},
    {HRESULT_FROM_WIN32(ERROR_BAD_FORMAT), "HRESULT_FROM_WIN32(ERROR_BAD_FORMAT)"},
    {HRESULT_FROM_WIN32(ERROR_FILE_EXISTS), "HRESULT_FROM_WIN32(ERROR_FILE_EXISTS)"},
    {HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS), "HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS)"},
    {HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND), "HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)"},
    {HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND), "HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND)"},
    {HRESULT_FROM_WIN32(ERROR_ARITHMETIC_OVERFLOW), "HRESULT_FROM_WIN32(ERROR_ARITHMETIC_OVERFLOW)"},
    {HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION), "HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION)"},
    {HRESULT_FROM_WIN32(ERROR_TOO_MANY_OPEN_FILES), "HRESULT_FROM_WIN32(ERROR_TOO_MANY_OPEN_FILES)"},
    {HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY), "HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY)"},
    {HRESULT_FROM_WIN32(ERROR_WRITE_FAULT), "HRESULT_FROM_WIN32(ERROR_WRITE_FAULT)"},
    {HRESULT_FROM_WIN32(ERROR_READ_FAULT), "HRESULT_FROM_WIN32(ERROR_READ_FAULT)"},
    {HRESULT_FROM_WIN32(ERROR_GEN_FAILURE), "HRESULT_FROM_WIN32(ERROR_GEN_FAILURE)"},
    {HRESULT_FROM_WIN32(ERROR_HANDLE_DISK_FULL), "HRESULT_FROM_WIN32(ERROR_HANDLE_DISK_FULL)"},
    {HRESULT_FROM_WIN32(ERROR_BUFFER_OVERFLOW), "HRESULT_FROM_WIN32(ERROR_BUFFER_OVERFLOW)"},
    {HRESULT_FROM_WIN32(ERROR_INVALID_NAME), "HRESULT_FROM_WIN32(ERROR_INVALID_NAME)"},
    {HRESULT_FROM_WIN32(ERROR_NEGATIVE_SEEK), "HRESULT_FROM_WIN32(ERROR_NEGATIVE_SEEK)"},
    {HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE), "HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE)"},
    {HRESULT_FROM_WIN32(223), "HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE)"},
    {HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS), "HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS)"},
    {HRESULT_FROM_WIN32(ERROR_INVALID_ADDRESS), "HRESULT_FROM_WIN32(ERROR_INVALID_ADDRESS)"},
    {HRESULT_FROM_WIN32(1801), "HRESULT_FROM_WIN32(ERROR_INVALID_PRINTER_NAME)"},
    // The codes of the libraries above this one (print-ticket provider, XML), by value.
    {MakeHr(0x80040001u), "E_PRINTTICKET_FORMAT"},
    {MakeHr(0x80040002u), "E_PRINTCAPABILITIES_FORMAT"},
    {MakeHr(0x80040003u), "E_DELTA_PRINTTICKET_FORMAT"},
    {MakeHr(0x00040002u), "S_PT_CONFLICT_RESOLVED"},
    {MakeHr(0xC00CE501u), "XML_E_PARSE_FAILED"},
    {MakeHr(0xC00CE502u), "XML_E_DTD_PROHIBITED"},
    {MakeHr(0xC00CE503u), "XML_E_READ_FAILED"},
    {MakeHr(0xC00CE504u), "XML_E_XPATH_INVALID"},
    {MakeHr(0xC00CE505u), "XML_E_XPATH_NOT_NODESET"},
    {MakeHr(0xC00CE506u), "XML_E_BAD_PROPERTY"},
    {MakeHr(0xC00CE507u), "XML_E_BAD_EDIT"},
    {MakeHr(0xC00CE508u), "XML_E_BAD_NAME"},
};
}  // namespace

// Linear search by exact value. An unlisted code gives nullptr, which HresultToText relies on to
// choose the form with digits only.
const char* HresultName(HRESULT hr) {
    for (const HrName& n : kHrNames)
        if (n.hr == hr) return n.name;
    return nullptr;
}

const char* HresultToText(HRESULT hr) {
    // One buffer per thread, so the returned pointer is good until the same thread calls again;
    // two results in one print statement would show the same text. The suffix " (0x%08X)" takes 13
    // characters, which leaves 82 for a name before snprintf truncates.
    thread_local char text[96];
    const char* name = HresultName(hr);
    if (name)
        std::snprintf(text, sizeof text, "%s (0x%08X)", name, static_cast<unsigned>(hr));
    else
        std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

// ---- GUID ----------------------------------------------------------------------------------
namespace {
// Returns 0 to 15, or -1 for any other character. The string terminator also gives -1, which is
// what stops ReadHex at the end of a short text.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
// Reads exactly `digits` hex digits, most significant first: "1A" gives 1, then 1 * 16 + 10 = 26.
// On failure neither p nor *out changes. The 64-bit accumulator has room for 16 digits, and the
// callers here ask for at most 8.
bool ReadHex(const char*& p, int digits, uint64_t* out) {
    uint64_t v = 0;
    for (int i = 0; i < digits; ++i) {
        int h = HexValue(p[i]);
        if (h < 0) return false;
        v = (v << 4) | static_cast<unsigned>(h);
    }
    p += digits;
    *out = v;
    return true;
}
}  // namespace

// Accepts the 8-4-4-4-12 form with or without braces, in either letter case, and nothing before or
// after it. The value is built in a local and stored at the end, so a failed parse leaves *out as
// it was.
bool GuidFromString(const char* text, GUID* out) {
    if (!text || !out) return false;
    const char* p = text;
    bool braced = *p == '{';
    if (braced) ++p;
    GUID g{};
    uint64_t v;
    if (!ReadHex(p, 8, &v) || *p++ != '-') return false;
    g.Data1 = static_cast<uint32_t>(v);
    if (!ReadHex(p, 4, &v) || *p++ != '-') return false;
    g.Data2 = static_cast<uint16_t>(v);
    if (!ReadHex(p, 4, &v) || *p++ != '-') return false;
    g.Data3 = static_cast<uint16_t>(v);
    // The last eight bytes are read pair by pair in text order, with the fourth dash falling after
    // the first two of them.
    for (int i = 0; i < 2; ++i) {
        if (!ReadHex(p, 2, &v)) return false;
        g.Data4[i] = static_cast<uint8_t>(v);
    }
    if (*p++ != '-') return false;
    for (int i = 2; i < 8; ++i) {
        if (!ReadHex(p, 2, &v)) return false;
        g.Data4[i] = static_cast<uint8_t>(v);
    }
    // A closing brace is demanded only if there was an opening one. Without an opening brace, a
    // stray '}' fails the terminator test that follows.
    if (braced && *p++ != '}') return false;
    if (*p != '\0') return false;
    *out = g;
    return true;
}

// 39 is the exact size: 32 hex digits, 4 dashes, 2 braces and the terminator. Letters come out in
// upper case, and GuidFromString reads the result back to the same value.
void GuidToString(REFGUID g, char out[39]) {
    std::snprintf(out, 39, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                  g.Data4[7]);
}

void GuidToWideString(REFGUID g, WCHAR out[39]) {
    char narrow[39];
    GuidToString(g, narrow);
    // The loop runs over all 39 characters, so the terminator is copied as well. The text is pure
    // ASCII, so widening each byte gives the right UTF-16 unit.
    for (int i = 0; i < 39; ++i) out[i] = static_cast<WCHAR>(static_cast<unsigned char>(narrow[i]));
}

// ---- apartments and class creation ---------------------------------------------------------
namespace {
// Apartment state belongs to the thread: the kind chosen by the first CoInitializeEx, and how many
// successful calls are still to be balanced. The kind is -1 exactly when the count is 0.
thread_local int t_apartment = -1;
thread_local unsigned t_apartmentCount = 0;

struct ClassEntry {
    CLSID clsid;
    ComCreateFunction create;
};
// The mutex and the list are function-local statics, built on first use, so a class can be
// registered from another file's static initializer whatever the initialization order. Hold the
// mutex for every access to Registry().
std::mutex& RegistryMutex() {
    static std::mutex m;
    return m;
}
std::vector<ClassEntry>& Registry() {
    static std::vector<ClassEntry> r;
    return r;
}
}  // namespace

// The first call on a thread fixes its kind and returns S_OK. A repeat with the same kind returns
// S_FALSE, which is still a success and needs its own CoUninitialize. A different kind returns
// RPC_E_CHANGED_MODE and leaves the count alone, so that call must not be balanced.
HRESULT CoInitializeEx(void*, DWORD coinit) {
    int kind = (coinit & COINIT_APARTMENTTHREADED) ? static_cast<int>(COINIT_APARTMENTTHREADED)
                                                    : static_cast<int>(COINIT_MULTITHREADED);
    if (t_apartmentCount == 0) {
        t_apartment = kind;
        t_apartmentCount = 1;
        return S_OK;
    }
    if (t_apartment != kind) return RPC_E_CHANGED_MODE;
    ++t_apartmentCount;
    return S_FALSE;
}

void CoUninitialize() {
    // A surplus call is ignored; without this test the unsigned count would wrap to its maximum
    // and the thread would look initialized.
    if (t_apartmentCount == 0) return;
    if (--t_apartmentCount == 0) t_apartment = -1;
}

int CoCurrentApartment() { return t_apartmentCount ? t_apartment : -1; }

// Registering a CLSID again replaces its create function in place, so the list holds at most one
// entry per class and CoUnregisterClass can stop at the first match.
void CoRegisterClass(REFCLSID clsid, ComCreateFunction create) {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    for (ClassEntry& e : Registry())
        if (e.clsid == clsid) {
            e.create = create;
            return;
        }
    Registry().push_back({clsid, create});
}

void CoUnregisterClass(REFCLSID clsid) {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    auto& r = Registry();
    for (auto it = r.begin(); it != r.end(); ++it)
        if (it->clsid == clsid) {
            r.erase(it);
            return;
        }
}

// The checks run in a fixed order, and *ppv is cleared before any of the later ones can return, so
// a caller that passed a valid ppv sees null after every failure.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (CoCurrentApartment() < 0) return CO_E_NOTINITIALIZED;
    if (outer) return CLASS_E_NOAGGREGATION;
    ComCreateFunction create = nullptr;
    {
        std::lock_guard<std::mutex> lock(RegistryMutex());
        for (const ClassEntry& e : Registry())
            if (e.clsid == clsid) {
                // The function pointer is copied out so that the lock can be released before the
                // call. Unregistering the class after this point does not stop a creation already
                // under way.
                create = e.create;
                break;
            }
    }
    if (!create) return REGDB_E_CLASSNOTREG;
    // Called outside the lock: a class may create other classes.
    HRESULT hr = create(riid, ppv);
    // Enforces the null-on-failure rule even if the create function left something in *ppv.
    if (FAILED(hr)) *ppv = nullptr;
    return hr;
}

// ---- task memory ---------------------------------------------------------------------------
void* CoTaskMemAlloc(SIZE_T size) { return std::malloc(size ? size : 1); }
// A null p with size 0 yields a one-byte block rather than null. When realloc fails it returns
// null and the old block stays allocated, so the caller must keep the old pointer until it has
// checked the result.
void* CoTaskMemRealloc(void* p, SIZE_T size) {
    if (size == 0 && p) {  // as the platform: a size of 0 frees the block
        std::free(p);
        return nullptr;
    }
    return std::realloc(p, size ? size : 1);
}
void CoTaskMemFree(void* p) { std::free(p); }

HRESULT CoCreateGuid(GUID* out) {
    if (!out) return E_INVALIDARG;
    uint8_t bytes[16];
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // carries on from `got` until 16 bytes are in. Any error other than EINTR leaves the loop with
    // the bytes so far.
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        got += static_cast<size_t>(n);
    }
    // Only the bytes still missing come from random_device; those already read are kept.
    if (got < sizeof bytes) {
        std::random_device rd;
        for (size_t i = got; i < sizeof bytes; ++i) bytes[i] = static_cast<uint8_t>(rd());
    }
    GUID g;
    // Bytes are combined with the first as most significant, so 12 34 56 78 becomes 0x12345678 on
    // any host byte order.
    g.Data1 = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
    g.Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
    // The top four bits are replaced by the version: 0xABCD becomes 0x4BCD.
    g.Data3 = static_cast<uint16_t>((((bytes[6] << 8) | bytes[7]) & 0x0FFF) | 0x4000);  // version 4
    std::memcpy(g.Data4, bytes + 8, 8);
    // The top two bits are forced to binary 10: 0xFF becomes 0xBF. The fourth group of the text
    // therefore starts with 8, 9, A or B.
    g.Data4[0] = static_cast<uint8_t>((g.Data4[0] & 0x3F) | 0x80);  // RFC 4122 variant
    *out = g;
    return S_OK;
}

// A FILETIME counts 100-nanosecond ticks since 1601, hence 10000000 per second and nanoseconds
// divided by 100. The Unix epoch itself comes out as 116444736000000000.
HRESULT CoFileTimeNow(FILETIME* out) {
    if (!out) return E_INVALIDARG;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // 1601-01-01 to 1970-01-01 is 11644473600 seconds.
    uint64_t ticks = (static_cast<uint64_t>(ts.tv_sec) + 11644473600ull) * 10000000ull +
                     static_cast<uint64_t>(ts.tv_nsec) / 100u;
    out->dwLowDateTime = static_cast<DWORD>(ticks);
    out->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return S_OK;
}

// ---- interlocked counters ------------------------------------------------------------------
LONG InterlockedIncrement(volatile LONG* value) { return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST); }
// Returns the value after the change, as the increment does, so with a reference count exactly one
// caller sees 0.
LONG InterlockedDecrement(volatile LONG* value) { return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST); }
// Unlike the increment and decrement, this returns the value held before the call.
LONG InterlockedExchange(volatile LONG* value, LONG newValue) {
    return __atomic_exchange_n(value, newValue, __ATOMIC_SEQ_CST);
}
LONG InterlockedCompareExchange(volatile LONG* value, LONG exchange, LONG comparand) {
    // On a mismatch the builtin writes the current value into the local comparand; on a match
    // comparand already equals it. With 5 stored and a comparand of 3, the 5 stays and 5 is
    // returned. The caller detects success by comparing the result with the comparand it passed.
    __atomic_compare_exchange_n(value, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;  // the value before the call, whether or not it was replaced
}

// ---- wide text and the last error ----------------------------------------------------------
size_t WideLength(const WCHAR* s) {
    if (!s) return 0;
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

// Orders by the numeric value of the UTF-16 units, with no locale or case folding: "Z" (0x5A)
// sorts before "a" (0x61). A null pointer equals an empty string, and a prefix sorts first because
// its terminator is the smallest unit.
int WideCompare(const WCHAR* a, const WCHAR* b) {
    static const WCHAR kEmpty[1] = {0};
    if (!a) a = kEmpty;
    if (!b) b = kEmpty;
    for (;; ++a, ++b) {
        unsigned x = *a, y = *b;
        if (x != y) return x < y ? -1 : 1;
        if (x == 0) return 0;
    }
}

namespace {
// Each thread has its own value, starting at ERROR_SUCCESS, so a failure on one thread does not
// overwrite another's.
thread_local DWORD t_lastError = ERROR_SUCCESS;
}
DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD error) { t_lastError = error; }
