// COM and OLE Automation basics for the filters: result codes, GUIDs, IUnknown,
// streams, BSTR and VARIANT, apartments, class creation, task memory.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <atomic>
#include <cstdint>
#include <string>

// ---- basic types ---------------------------------------------------------------------------
using HRESULT = int32_t;
using SCODE = int32_t;
using LONG = int32_t;
using ULONG = uint32_t;
using DWORD = uint32_t;
using UINT = uint32_t;
using INT = int32_t;
using BOOL = int;
using BYTE = uint8_t;
using WORD = uint16_t;
using SHORT = int16_t;
using USHORT = uint16_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using WCHAR = char16_t;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using LPSTR = char*;
using LPCSTR = const char*;
using BSTR = WCHAR*;
using OLECHAR = WCHAR;
using LPOLESTR = WCHAR*;
using LPCOLESTR = const WCHAR*;
using VARIANT_BOOL = int16_t;
using VARTYPE = uint16_t;
using LCID = uint32_t;
using HANDLE = void*;
using HMODULE = void*;
using HINSTANCE = void*;
using HGLOBAL = void*;
using PVOID = void*;
using LPVOID = void*;
using ULONG_PTR = uintptr_t;
using SIZE_T = size_t;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

union LARGE_INTEGER {
    struct {
        uint32_t LowPart;
        int32_t HighPart;
    } u;
    LONGLONG QuadPart;
};
union ULARGE_INTEGER {
    struct {
        uint32_t LowPart;
        uint32_t HighPart;
    } u;
    ULONGLONG QuadPart;
};

// 100-nanosecond intervals since 1601-01-01 UTC.
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

// ---- result codes --------------------------------------------------------------------------
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }
constexpr HRESULT MakeHr(uint32_t v) { return static_cast<HRESULT>(v); }

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = MakeHr(0x80004001u);
constexpr HRESULT E_NOINTERFACE = MakeHr(0x80004002u);
constexpr HRESULT E_POINTER = MakeHr(0x80004003u);
constexpr HRESULT E_ABORT = MakeHr(0x80004004u);
constexpr HRESULT E_FAIL = MakeHr(0x80004005u);
constexpr HRESULT E_UNEXPECTED = MakeHr(0x8000FFFFu);
constexpr HRESULT E_PENDING = MakeHr(0x8000000Au);
constexpr HRESULT E_ACCESSDENIED = MakeHr(0x80070005u);
constexpr HRESULT E_HANDLE = MakeHr(0x80070006u);
constexpr HRESULT E_OUTOFMEMORY = MakeHr(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = MakeHr(0x80070057u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MakeHr(0x80040111u);
constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHr(0x80040110u);
constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHr(0x80040154u);
constexpr HRESULT CO_E_NOTINITIALIZED = MakeHr(0x800401F0u);
constexpr HRESULT RPC_E_CHANGED_MODE = MakeHr(0x80010106u);
constexpr HRESULT STRSAFE_E_INSUFFICIENT_BUFFER = MakeHr(0x8007007Au);
constexpr HRESULT STG_E_INVALIDFUNCTION = MakeHr(0x80030001u);
constexpr HRESULT STG_E_INVALIDPOINTER = MakeHr(0x80030009u);
constexpr HRESULT STG_E_MEDIUMFULL = MakeHr(0x80030070u);
constexpr HRESULT STG_E_READFAULT = MakeHr(0x8003001Eu);
constexpr HRESULT STG_E_WRITEFAULT = MakeHr(0x8003001Du);
constexpr HRESULT DISP_E_TYPEMISMATCH = MakeHr(0x80020005u);
constexpr HRESULT DISP_E_OVERFLOW = MakeHr(0x8002000Au);

constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_DATA = 13;
constexpr DWORD ERROR_OUTOFMEMORY = 14;
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_HANDLE_DISK_FULL = 39;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD ERROR_INVALID_ADDRESS = 487;
constexpr DWORD ERROR_ARITHMETIC_OVERFLOW = 534;
constexpr DWORD ERROR_CANCELLED = 1223;
constexpr DWORD ERROR_NOT_FOUND = 1168;
constexpr DWORD ERROR_FILE_CORRUPT = 1392;
constexpr DWORD ERROR_BAD_FORMAT = 11;
constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;
constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr DWORD ERROR_WRITE_FAULT = 29;
constexpr DWORD ERROR_READ_FAULT = 30;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_BUFFER_OVERFLOW = 111;
constexpr DWORD ERROR_NEGATIVE_SEEK = 131;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;

constexpr HRESULT HRESULT_FROM_WIN32(DWORD e) {
    return static_cast<HRESULT>(e) <= 0 ? static_cast<HRESULT>(e)
                                        : MakeHr((e & 0x0000FFFFu) | (7u << 16) | 0x80000000u);
}

// A short English text for an HRESULT ("E_INVALIDARG (0x80070057)"); never null.
// The text is valid until the next call on the same thread.
const char* HresultToText(HRESULT hr);
// The symbolic name of a code ("E_FAIL"); null for a code without one.
const char* HresultName(HRESULT hr);

// ---- GUID ----------------------------------------------------------------------------------
struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using LPCGUID = const GUID*;

constexpr bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}
constexpr bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
inline bool IsEqualGUID(REFGUID a, REFGUID b) { return a == b; }
inline bool IsEqualIID(REFIID a, REFIID b) { return a == b; }
inline bool IsEqualCLSID(REFCLSID a, REFCLSID b) { return a == b; }

constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// Parses "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (braces optional, any letter case).
bool GuidFromString(const char* text, GUID* out);
// Formats as "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case into 39 characters.
void GuidToString(REFGUID g, char out[39]);
void GuidToWideString(REFGUID g, WCHAR out[39]);

// Interface identifiers: every interface struct carries `static constexpr GUID kIid`.
template <class T>
constexpr const IID& uuidof() {
    return T::kIid;
}

// ---- IUnknown and friends ------------------------------------------------------------------
struct IUnknown {
    static constexpr GUID kIid = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
    virtual HRESULT QueryInterface(REFIID riid, void** ppv) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
};
inline constexpr const IID& IID_IUnknown = IUnknown::kIid;

struct IClassFactory : IUnknown {
    static constexpr GUID kIid = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) = 0;
    virtual HRESULT LockServer(BOOL lock) = 0;
};
inline constexpr const IID& IID_IClassFactory = IClassFactory::kIid;

// Reference counting and QueryInterface for an object with one interface I: it answers
// IUnknown, I and what Answers accepts (base interfaces of I), starts with one reference and
// deletes itself with the last.
template <class I>
class ComObject : public I {
public:
    virtual ~ComObject() = default;
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == uuidof<I>() || Answers(riid)) {
            *ppv = static_cast<I*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }

protected:
    virtual bool Answers(REFIID) { return false; }

private:
    std::atomic<ULONG> refs_{1};
};

// ---- streams -------------------------------------------------------------------------------
constexpr DWORD STREAM_SEEK_SET = 0;
constexpr DWORD STREAM_SEEK_CUR = 1;
constexpr DWORD STREAM_SEEK_END = 2;

constexpr DWORD STGTY_STORAGE = 1;
constexpr DWORD STGTY_STREAM = 2;
constexpr DWORD STGM_READ = 0x0;
constexpr DWORD STGM_SHARE_DENY_WRITE = 0x20;
// <fcntl.h> defines a LOCK_WRITE macro of its own under _GNU_SOURCE.
#ifdef LOCK_WRITE
#undef LOCK_WRITE
#endif
constexpr DWORD LOCK_WRITE = 1;
constexpr DWORD STATFLAG_DEFAULT = 0;
constexpr DWORD STATFLAG_NONAME = 1;

struct STATSTG {
    LPOLESTR pwcsName;
    DWORD type;
    ULARGE_INTEGER cbSize;
    FILETIME mtime;
    FILETIME ctime;
    FILETIME atime;
    DWORD grfMode;
    DWORD grfLocksSupported;
    CLSID clsid;
    DWORD grfStateBits;
    DWORD reserved;
};

struct ISequentialStream : IUnknown {
    static constexpr GUID kIid = {0x0C733A30, 0x2A1C, 0x11CE, {0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D}};
    virtual HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) = 0;
    virtual HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) = 0;
};
inline constexpr const IID& IID_ISequentialStream = ISequentialStream::kIid;

struct IStream : ISequentialStream {
    static constexpr GUID kIid = {0x0000000C, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
    virtual HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) = 0;
    virtual HRESULT SetSize(ULARGE_INTEGER newSize) = 0;
    virtual HRESULT CopyTo(IStream* target, ULARGE_INTEGER cb, ULARGE_INTEGER* read,
                           ULARGE_INTEGER* written) = 0;
    virtual HRESULT Commit(DWORD flags) = 0;
    virtual HRESULT Revert() = 0;
    virtual HRESULT LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER cb, DWORD lockType) = 0;
    virtual HRESULT UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER cb, DWORD lockType) = 0;
    virtual HRESULT Stat(STATSTG* stat, DWORD flags) = 0;
    virtual HRESULT Clone(IStream** clone) = 0;
};
inline constexpr const IID& IID_IStream = IStream::kIid;

// A growable memory stream. `memory` must be null (no caller hands in a memory block);
// the memory is freed with the stream when `deleteOnRelease` is set (it always is here).
HRESULT CreateStreamOnHGlobal(HGLOBAL memory, BOOL deleteOnRelease, IStream** stream);

// ---- apartments and class creation ---------------------------------------------------------
constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_ALL = 0x17;

// Per thread: S_OK on first entry, S_FALSE when the same kind is entered again,
// RPC_E_CHANGED_MODE for another kind (the count is then unchanged).
HRESULT CoInitializeEx(void* reserved, DWORD coinit);
void CoUninitialize();
// Test and host helper: the apartment kind of this thread, -1 outside any apartment.
int CoCurrentApartment();

using ComCreateFunction = HRESULT (*)(REFIID riid, void** ppv);
// Registers a creatable class; a later registration of the same id replaces the earlier one.
void CoRegisterClass(REFCLSID clsid, ComCreateFunction create);
void CoUnregisterClass(REFCLSID clsid);
// CO_E_NOTINITIALIZED outside an apartment, CLASS_E_NOAGGREGATION with an outer object,
// REGDB_E_CLASSNOTREG for an unknown class.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** ppv);

void* CoTaskMemAlloc(SIZE_T size);
void* CoTaskMemRealloc(void* p, SIZE_T size);
void CoTaskMemFree(void* p);

HRESULT CoCreateGuid(GUID* out);
HRESULT CoFileTimeNow(FILETIME* out);

// ---- per-thread error object ---------------------------------------------------------------
// The description a failing call leaves for its caller on the same thread.
struct IErrorInfo : IUnknown {
    static constexpr GUID kIid = {0x1CF2B120, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
    virtual HRESULT GetGUID(GUID* guid) = 0;
    virtual HRESULT GetSource(BSTR* source) = 0;
    virtual HRESULT GetDescription(BSTR* description) = 0;
    virtual HRESULT GetHelpFile(BSTR* helpFile) = 0;
    virtual HRESULT GetHelpContext(DWORD* helpContext) = 0;
};
inline constexpr const IID& IID_IErrorInfo = IErrorInfo::kIid;

struct ICreateErrorInfo : IUnknown {
    static constexpr GUID kIid = {0x22F03340, 0x547D, 0x101B, {0x8E, 0x65, 0x08, 0x00, 0x2B, 0x2B, 0xD1, 0x19}};
    virtual HRESULT SetGUID(REFGUID guid) = 0;
    virtual HRESULT SetSource(LPOLESTR source) = 0;
    virtual HRESULT SetDescription(LPOLESTR description) = 0;
    virtual HRESULT SetHelpFile(LPOLESTR helpFile) = 0;
    virtual HRESULT SetHelpContext(DWORD helpContext) = 0;
};
inline constexpr const IID& IID_ICreateErrorInfo = ICreateErrorInfo::kIid;

// A new, empty error object; it also answers IErrorInfo.
HRESULT CreateErrorInfo(ICreateErrorInfo** out);
// Replaces this thread's error object (null clears it); `reserved` must be 0.
HRESULT SetErrorInfo(DWORD reserved, IErrorInfo* info);
// Hands over this thread's error object and clears it: S_FALSE with null when there is none.
HRESULT GetErrorInfo(DWORD reserved, IErrorInfo** info);

// ---- BSTR ----------------------------------------------------------------------------------
BSTR SysAllocString(const WCHAR* text);
BSTR SysAllocStringLen(const WCHAR* text, UINT length);  // text may be null: zero-filled
BSTR SysAllocStringByteLen(const char* bytes, UINT length);
BOOL SysReAllocString(BSTR* target, const WCHAR* text);
BOOL SysReAllocStringLen(BSTR* target, const WCHAR* text, UINT length);
void SysFreeString(BSTR s);
UINT SysStringLen(BSTR s);  // 0 for null
UINT SysStringByteLen(BSTR s);

// Test hook: the next `count` BSTR allocations succeed, every one after fails; -1 never fails.
void ComTestFailBstrAllocationsAfter(int count);

constexpr LCID LOCALE_USER_DEFAULT = 0x400;
constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x800;
constexpr HRESULT VARCMP_LT = 0;
constexpr HRESULT VARCMP_EQ = 1;
constexpr HRESULT VARCMP_GT = 2;
constexpr HRESULT VARCMP_NULL = 3;
// Exact comparison by UTF-16 code units; a null BSTR equals the empty one. Locale and flags ignored.
HRESULT VarBstrCmp(BSTR left, BSTR right, LCID lcid, ULONG flags);

// ---- VARIANT -------------------------------------------------------------------------------
enum : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
};

struct VARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONGLONG llVal;
        ULONGLONG ullVal;
        LONG lVal;
        ULONG ulVal;
        INT intVal;
        UINT uintVal;
        SHORT iVal;
        USHORT uiVal;
        BYTE bVal;
        char cVal;
        float fltVal;
        double dblVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        BSTR bstrVal;
        IUnknown* punkVal;
        IUnknown* pdispVal;
    };
};
using VARIANTARG = VARIANT;

void VariantInit(VARIANT* v);
// Frees a BSTR, releases an object; the variant becomes VT_EMPTY.
HRESULT VariantClear(VARIANT* v);
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src);
// Conversions among VT_BSTR, VT_I4, VT_UI4, VT_I8, VT_R4, VT_R8, VT_BOOL and VT_EMPTY (other
// integer kinds are accepted as sources); DISP_E_TYPEMISMATCH for others and for text that is
// not a number, DISP_E_OVERFLOW for a value out of range. A boolean becomes "-1"/"0" as text,
// "True"/"False" with VARIANT_ALPHABOOL.
constexpr USHORT VARIANT_ALPHABOOL = 0x2;
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT flags, VARTYPE vt);

// ---- interlocked counters ------------------------------------------------------------------
LONG InterlockedIncrement(volatile LONG* value);
LONG InterlockedDecrement(volatile LONG* value);
LONG InterlockedExchange(volatile LONG* value, LONG newValue);
LONG InterlockedCompareExchange(volatile LONG* value, LONG exchange, LONG comparand);

// ---- wide text -----------------------------------------------------------------------------
size_t WideLength(const WCHAR* s);  // 0 for null
int WideCompare(const WCHAR* a, const WCHAR* b);  // by unsigned code units; null as empty

// printf-style formatting with a wide format: %s and %ws take a wide string, %hs and %S a narrow
// one; %c, %d, %i, %u, %x, %X, %ld, %lu, %lld, %llu, %I64d, %I64u, %p, %f, %e, %g with the usual
// flags, width and precision (also '*'); %%. Returns the number of characters the whole text
// needs (terminator not counted), -1 for a format it cannot count (an unknown conversion, %n,
// a width or precision above 2^20), in which case the buffer holds an empty text. Writes at most
// `capacity` characters including the terminator when `buffer` is not null; the text is cut to
// fit and always terminated when capacity > 0. 'l' means 32 bits (LONG, ULONG) as on the
// platform; 'll' and 'I64' 64 bits; 'z' and 'I' pointer-sized. %p is upper-case hex padded to
// the pointer's width. Narrow strings are UTF-8; a precision bounds how much of them is read.
int WideFormatV(WCHAR* buffer, size_t capacity, const WCHAR* format, va_list args);
int WideFormat(WCHAR* buffer, size_t capacity, const WCHAR* format, ...);

// ---- code pages ----------------------------------------------------------------------------
// The ANSI code page of this system is UTF-8.
constexpr UINT CP_ACP = 0;
constexpr UINT CP_UTF8 = 65001;
constexpr DWORD WC_ERR_INVALID_CHARS = 0x80;
constexpr DWORD MB_ERR_INVALID_CHARS = 0x08;
// As the platform routines: `srcLength` -1 includes the terminator; a destination size of 0
// asks for the size. Unpaired surrogates / invalid UTF-8 become U+FFFD unless the
// invalid-chars flag is given, in which case the call fails. 0 on failure (last error set).
int WideCharToMultiByte(UINT codePage, DWORD flags, const WCHAR* src, int srcLength, char* dest,
                        int destSize, const char* defaultChar, BOOL* usedDefault);
int MultiByteToWideChar(UINT codePage, DWORD flags, const char* src, int srcLength, WCHAR* dest,
                        int destSize);

// Whole-text conversions between UTF-16 and UTF-8; they never fail. An unpaired surrogate
// becomes U+FFFD. Only well-formed UTF-8 is decoded (no overlong forms, no encoded surrogates,
// nothing above U+10FFFF); the rest becomes U+FFFD, once for each maximal ill-formed
// subsequence (Subpart, as MultiByteToWideChar) or once for each byte that does not begin a
// well-formed sequence (EachByte). A null text counts as empty; the one-argument form reads
// to the terminator.
enum class Utf8Invalid { Subpart, EachByte };
std::string Utf16ToUtf8(const WCHAR* text, size_t length);
// The same into `out`, whose storage is reused.
void Utf16ToUtf8(const WCHAR* text, size_t length, std::string* out);
std::string Utf16ToUtf8(const WCHAR* text);
std::u16string Utf8ToUtf16(const char* text, size_t length, Utf8Invalid invalid = Utf8Invalid::Subpart);

// Thread's last error (kept here so that every stand-in shares one).
DWORD GetLastError();
void SetLastError(DWORD error);

// ---- owning holders ------------------------------------------------------------------------
// Raised by the holders when an allocation fails.
struct ComError {
    HRESULT hr;
};

template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    ComPtr(T* p) : p_(p) {
        if (p_) p_->AddRef();
    }
    ComPtr(const ComPtr& o) : ComPtr(o.p_) {}
    ComPtr(ComPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    ~ComPtr() { Release(); }
    ComPtr& operator=(T* p) {
        if (p) p->AddRef();
        Release();
        p_ = p;
        return *this;
    }
    ComPtr& operator=(const ComPtr& o) { return *this = o.p_; }
    ComPtr& operator=(ComPtr&& o) noexcept {
        if (this != __builtin_addressof(o)) {
            Release();
            p_ = o.p_;
            o.p_ = nullptr;
        }
        return *this;
    }
    ComPtr& operator=(std::nullptr_t) {
        Release();
        return *this;
    }
    void Release() {
        T* p = p_;
        p_ = nullptr;
        if (p) p->Release();
    }
    // Takes over a reference without adding one.
    void Attach(T* p) {
        Release();
        p_ = p;
    }
    T* Detach() {
        T* p = p_;
        p_ = nullptr;
        return p;
    }
    T* Get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    operator T*() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // Address for an out argument; releases what is held first.
    T** operator&() {
        Release();
        return &p_;
    }
    T** GetAddressOf() { return &p_; }
    template <class U>
    HRESULT QueryInterface(ComPtr<U>* out) const {
        if (!p_) return E_POINTER;
        return p_->QueryInterface(uuidof<U>(), reinterpret_cast<void**>(&*out));
    }
    // Copies the pointer out with a new reference.
    HRESULT CopyTo(T** out) const {
        if (!out) return E_POINTER;
        *out = p_;
        if (p_) p_->AddRef();
        return S_OK;
    }

private:
    T* p_ = nullptr;
};

// Queries `from` for T; null when it does not answer.
template <class T>
ComPtr<T> ComQuery(IUnknown* from) {
    ComPtr<T> out;
    if (from) from->QueryInterface(uuidof<T>(), reinterpret_cast<void**>(&out));
    return out;
}

class ComBstr {
public:
    ComBstr() = default;
    ComBstr(const WCHAR* text);  // raises ComError on allocation failure; null stays null
    ComBstr(const WCHAR* text, UINT length);
    ComBstr(const ComBstr& o);
    ComBstr(ComBstr&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
    ~ComBstr() { SysFreeString(s_); }
    ComBstr& operator=(const WCHAR* text);
    ComBstr& operator=(const ComBstr& o);
    ComBstr& operator=(ComBstr&& o) noexcept;
    void Empty() {
        SysFreeString(s_);
        s_ = nullptr;
    }
    void Attach(BSTR s) {
        SysFreeString(s_);
        s_ = s;
    }
    BSTR Detach() {
        BSTR s = s_;
        s_ = nullptr;
        return s;
    }
    BSTR Copy() const;  // a new BSTR (null for null); raises ComError on failure
    UINT Length() const { return SysStringLen(s_); }
    BSTR Get() const { return s_; }
    operator BSTR() const { return s_; }
    BSTR* operator&() {
        Empty();
        return &s_;
    }
    bool operator==(const WCHAR* text) const { return WideCompare(s_, text) == 0; }
    bool operator!=(const WCHAR* text) const { return !(*this == text); }

private:
    BSTR s_ = nullptr;
};

class ComVariant : public VARIANT {
public:
    ComVariant() { VariantInit(this); }
    ComVariant(const WCHAR* text);  // VT_BSTR; raises ComError on allocation failure
    ComVariant(IUnknown* unk);      // VT_UNKNOWN with a new reference
    ComVariant(LONG value) {
        VariantInit(this);
        vt = VT_I4;
        lVal = value;
    }
    ComVariant(bool value) {
        VariantInit(this);
        vt = VT_BOOL;
        boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    }
    ComVariant(const ComVariant& o);
    ComVariant& operator=(const ComVariant& o);
    ~ComVariant() { VariantClear(this); }
    HRESULT Clear() { return VariantClear(this); }
    VARIANT* operator&() { return this; }
};
