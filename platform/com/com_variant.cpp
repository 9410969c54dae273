// VARIANT functions and the ComVariant holder's out-of-line members.
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "platform/com/com.h"

// Initializes, clears, copies and converts VARIANTs, and builds ComVariant's out-of-line members
// on the same functions. A conversion has two stages: ReadValue sorts the source into one of a few
// kinds held in a Value, then a To* function turns that into the target type, sending text through
// ParseText first. Copies and conversions are built in a local and reach dest only on success, so
// a failure leaves dest as it was. Since dest is cleared according to its vt, it must already hold
// an initialized VARIANT, not raw memory.
void VariantInit(VARIANT* v) {
    if (!v) return;
    v->vt = VT_EMPTY;
    v->wReserved1 = v->wReserved2 = v->wReserved3 = 0;
    v->ullVal = 0;
}

// Releases what the VARIANT owns according to vt: a string is freed, an interface loses one
// reference, and other types are treated as owning nothing. The reset at the end makes a second
// clear harmless, because vt is then VT_EMPTY.
HRESULT VariantClear(VARIANT* v) {
    if (!v) return E_INVALIDARG;
    switch (v->vt) {
        case VT_BSTR:
            SysFreeString(v->bstrVal);
            break;
        case VT_UNKNOWN:
        case VT_DISPATCH:
            if (v->punkVal) v->punkVal->Release();
            break;
        default:
            break;
    }
    VariantInit(v);
    return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
    if (!dest || !src) return E_INVALIDARG;
    // Without this exit, a self-copy would clear the source's own value before writing the copy
    // over it.
    if (dest == src) return S_OK;
    // The bitwise copy carries plain values as they are; only a string or an interface pointer
    // then needs its own allocation or reference.
    VARIANT copy = *src;
    if (src->vt == VT_BSTR && src->bstrVal) {
        copy.bstrVal = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
        if (!copy.bstrVal) return E_OUTOFMEMORY;  // dest left as it was
    } else if ((src->vt == VT_UNKNOWN || src->vt == VT_DISPATCH) && src->punkVal) {
        // The new reference is taken before dest is cleared: dest may hold the last reference to
        // this same object, and clearing first would destroy it.
        src->punkVal->AddRef();
    }
    VariantClear(dest);
    *dest = copy;
    return S_OK;
}

// ---- conversions ---------------------------------------------------------------------------
namespace {
// One source value in widened form. kind tells which field is meaningful; the others keep their
// defaults and must not be read.
struct Value {
    enum Kind { Empty, Signed, Unsigned, Real, Text, Bool } kind = Empty;
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0;
    bool b = false;
    BSTR text = nullptr;  // borrowed from the source
};

// Returns false for types that have no conversion here, such as VT_UNKNOWN, which
// VariantChangeType reports as a type mismatch. Nothing is allocated, so the Value is usable only
// while the source VARIANT keeps its string.
bool ReadValue(const VARIANT& v, Value* out) {
    switch (v.vt) {
        case VT_EMPTY: out->kind = Value::Empty; return true;
        // Plain char may be unsigned on some platforms; the cast makes the byte 0xFF read as -1 on
        // all of them.
        case VT_I1: out->kind = Value::Signed; out->i = static_cast<signed char>(v.cVal); return true;
        case VT_I2: out->kind = Value::Signed; out->i = v.iVal; return true;
        case VT_I4: out->kind = Value::Signed; out->i = v.lVal; return true;
        case VT_INT: out->kind = Value::Signed; out->i = v.intVal; return true;
        case VT_I8: out->kind = Value::Signed; out->i = v.llVal; return true;
        case VT_UI1: out->kind = Value::Unsigned; out->u = v.bVal; return true;
        case VT_UI2: out->kind = Value::Unsigned; out->u = v.uiVal; return true;
        case VT_UI4: out->kind = Value::Unsigned; out->u = v.ulVal; return true;
        case VT_UINT: out->kind = Value::Unsigned; out->u = v.uintVal; return true;
        case VT_UI8: out->kind = Value::Unsigned; out->u = v.ullVal; return true;
        case VT_R4: out->kind = Value::Real; out->d = v.fltVal; return true;
        case VT_R8: out->kind = Value::Real; out->d = v.dblVal; return true;
        // A boolVal other than VARIANT_FALSE counts as true, not just VARIANT_TRUE.
        case VT_BOOL: out->kind = Value::Bool; out->b = v.boolVal != VARIANT_FALSE; return true;
        case VT_BSTR: out->kind = Value::Text; out->text = v.bstrVal; return true;
        default: return false;
    }
}

// Folds only A to Z, so the result does not depend on the locale.
bool EqualsNoCase(const std::string& a, const char* b) {
    if (a.size() != std::strlen(b)) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Parses number text into a signed, unsigned or real value; booleans accepted when asked.
HRESULT ParseText(BSTR text, bool allowBoolWords, Value* out) {
    std::string s;
    UINT n = SysStringLen(text);
    for (UINT k = 0; k < n; ++k) {
        // An embedded null would end the C string early and let "12", null, "x" pass as 12, so it
        // is refused along with non-ASCII characters.
        if (text[k] > 0x7F || text[k] == 0) return DISP_E_TYPEMISMATCH;
        s.push_back(static_cast<char>(text[k]));
    }
    size_t first = s.find_first_not_of(" \t");
    // Empty, blank and null strings all end here as a type mismatch, unlike VT_EMPTY, which
    // converts to 0.
    if (first == std::string::npos) return DISP_E_TYPEMISMATCH;
    s = s.substr(first, s.find_last_not_of(" \t") - first + 1);
    if (allowBoolWords) {
        if (EqualsNoCase(s, "true") || EqualsNoCase(s, "#true#")) {
            out->kind = Value::Bool;
            out->b = true;
            return S_OK;
        }
        if (EqualsNoCase(s, "false") || EqualsNoCase(s, "#false#")) {
            out->kind = Value::Bool;
            out->b = false;
            return S_OK;
        }
    }
    const char* p = s.c_str();
    char* end = nullptr;
    errno = 0;
    // Whole numbers are tried as integers first, because a double would lose digits:
    // "9007199254740993" stays exact here but would become 9007199254740992 as a real. The minus
    // sign picks strtoll, since strtoull would accept "-1" and wrap it to a huge value.
    if (s[0] == '-') {
        long long v = std::strtoll(p, &end, 10);
        if (*end == '\0' && end != p) {
            if (errno == ERANGE) return DISP_E_OVERFLOW;
            out->kind = Value::Signed;
            out->i = v;
            return S_OK;
        }
    } else if (s[0] >= '0' && s[0] <= '9') {
        unsigned long long v = std::strtoull(p, &end, 10);
        // Only text consumed to its end counts as an integer. For "12.5" the parse stops at the
        // point and control falls through to strtod.
        if (*end == '\0' && end != p) {
            if (errno == ERANGE) return DISP_E_OVERFLOW;
            out->kind = Value::Unsigned;
            out->u = v;
            return S_OK;
        }
    }
    // The integer attempt may have left ERANGE behind, for instance on a very long digit run
    // followed by ".5", so errno is cleared again.
    errno = 0;
    double d = std::strtod(p, &end);
    if (end == p || *end != '\0' || std::isnan(d)) return DISP_E_TYPEMISMATCH;
    // strtod also reports ERANGE on underflow; only an infinite result is an overflow, and a tiny
    // number is kept as what strtod returned.
    if (errno == ERANGE && std::isinf(d)) return DISP_E_OVERFLOW;
    out->kind = Value::Real;
    out->d = d;
    return S_OK;
}

// The value as a whole number within [lo, hi]; reals round half to even.
HRESULT ToSigned(const Value& v, int64_t lo, int64_t hi, int64_t* out) {
    switch (v.kind) {
        case Value::Empty: *out = 0; return S_OK;
        // True is -1, the numeric form of VARIANT_TRUE.
        case Value::Bool: *out = v.b ? -1 : 0; break;
        case Value::Signed: *out = v.i; break;
        case Value::Unsigned:
            // Compared as unsigned before the cast, since a value above INT64_MAX would turn
            // negative and could slip past the range check at the end.
            if (v.u > static_cast<uint64_t>(hi)) return DISP_E_OVERFLOW;
            *out = static_cast<int64_t>(v.u);
            return S_OK;
        case Value::Real: {
            double r = std::nearbyint(v.d);
            // The upper bound is written as -lo, which equals hi + 1, because INT64_MAX has no
            // exact double. For VT_I4, 2147483647.4 rounds to 2147483647 and passes, while
            // 2147483647.5 rounds to 2147483648 and overflows. The negated test also sends NaN to
            // the overflow answer.
            if (!(r >= static_cast<double>(lo) && r < -static_cast<double>(lo))) return DISP_E_OVERFLOW;
            *out = static_cast<int64_t>(r);
            break;
        }
        case Value::Text: {
            Value parsed;
            // Boolean words are not allowed for numbers, so "true" is a type mismatch. ParseText
            // yields no Text kind, so the recursion goes one level deep.
            HRESULT hr = ParseText(v.text, false, &parsed);
            if (FAILED(hr)) return hr;
            return ToSigned(parsed, lo, hi, out);
        }
    }
    if (*out < lo || *out > hi) return DISP_E_OVERFLOW;
    return S_OK;
}

// Same scheme as ToSigned with a lower bound of 0. True overflows because its numeric value is -1;
// false gives 0.
HRESULT ToUnsigned(const Value& v, uint64_t hi, uint64_t* out) {
    switch (v.kind) {
        case Value::Empty: *out = 0; return S_OK;
        case Value::Bool:
            if (v.b) return DISP_E_OVERFLOW;
            *out = 0;
            return S_OK;
        case Value::Signed:
            if (v.i < 0) return DISP_E_OVERFLOW;
            *out = static_cast<uint64_t>(v.i);
            break;
        case Value::Unsigned: *out = v.u; break;
        case Value::Real: {
            double r = std::nearbyint(v.d);
            // The limit is 2 to the power 64, which a double holds exactly. -0.5 rounds to
            // negative zero and is accepted as 0, while -0.6 rounds to -1 and overflows.
            if (!(r >= 0 && r < 18446744073709551616.0)) return DISP_E_OVERFLOW;
            *out = static_cast<uint64_t>(r);
            break;
        }
        case Value::Text: {
            Value parsed;
            HRESULT hr = ParseText(v.text, false, &parsed);
            if (FAILED(hr)) return hr;
            return ToUnsigned(parsed, hi, out);
        }
    }
    if (*out > hi) return DISP_E_OVERFLOW;
    return S_OK;
}

// 64-bit integers beyond 2 to the power 53 may be rounded to the nearest double; this is not
// reported as an error.
HRESULT ToReal(const Value& v, double* out) {
    switch (v.kind) {
        case Value::Empty: *out = 0; return S_OK;
        case Value::Bool: *out = v.b ? -1.0 : 0.0; return S_OK;
        case Value::Signed: *out = static_cast<double>(v.i); return S_OK;
        case Value::Unsigned: *out = static_cast<double>(v.u); return S_OK;
        case Value::Real: *out = v.d; return S_OK;
        case Value::Text: {
            Value parsed;
            HRESULT hr = ParseText(v.text, false, &parsed);
            if (FAILED(hr)) return hr;
            return ToReal(parsed, out);
        }
    }
    return DISP_E_TYPEMISMATCH;
}

HRESULT ToBool(const Value& v, bool* out) {
    switch (v.kind) {
        case Value::Empty: *out = false; return S_OK;
        case Value::Bool: *out = v.b; return S_OK;
        case Value::Signed: *out = v.i != 0; return S_OK;
        case Value::Unsigned: *out = v.u != 0; return S_OK;
        case Value::Real: *out = v.d != 0; return S_OK;
        case Value::Text: {
            Value parsed;
            // Only this conversion accepts the words, so "True" and "#FALSE#" work as well as
            // numbers: "0" is false and "2" is true.
            HRESULT hr = ParseText(v.text, true, &parsed);
            if (FAILED(hr)) return hr;
            return ToBool(parsed, out);
        }
    }
    return DISP_E_TYPEMISMATCH;
}

// Writes out only on success, and the caller then owns the new string. sourceType matters for
// reals alone.
HRESULT ToText(const Value& v, VARTYPE sourceType, USHORT flags, BSTR* out) {
    // A null string becomes an allocated empty one, so a successful result is not null.
    if (v.kind == Value::Text) {
        *out = v.text ? SysAllocStringLen(v.text, SysStringLen(v.text)) : SysAllocStringLen(nullptr, 0);
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    char text[64];
    switch (v.kind) {
        case Value::Empty: text[0] = '\0'; break;
        case Value::Bool:
            std::snprintf(text, sizeof text, "%s",
                          (flags & VARIANT_ALPHABOOL) ? (v.b ? "True" : "False") : (v.b ? "-1" : "0"));
            break;
        case Value::Signed: std::snprintf(text, sizeof text, "%lld", static_cast<long long>(v.i)); break;
        case Value::Unsigned: std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(v.u)); break;
        case Value::Real:
            // A float is printed with the digits it really carries: 0.1f gives 0.1, where 15
            // digits would show 0.100000001490116.
            std::snprintf(text, sizeof text, sourceType == VT_R4 ? "%.7G" : "%.15G", v.d);
            break;
        default: return DISP_E_TYPEMISMATCH;
    }
    size_t n = std::strlen(text);
    BSTR s = SysAllocStringLen(nullptr, static_cast<UINT>(n));
    if (!s) return E_OUTOFMEMORY;
    for (size_t k = 0; k < n; ++k) s[k] = static_cast<WCHAR>(static_cast<unsigned char>(text[k]));
    *out = s;
    return S_OK;
}
}  // namespace

// Converts to the handful of target types in the switch; others, VT_I2 among them, are a type
// mismatch even when the source already has that type.
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT flags, VARTYPE vt) {
    if (!dest || !src) return E_INVALIDARG;
    Value value;
    if (!ReadValue(*src, &value)) return DISP_E_TYPEMISMATCH;
    VARIANT result;
    VariantInit(&result);
    result.vt = vt;
    HRESULT hr = S_OK;
    switch (vt) {
        case VT_EMPTY:
            break;
        case VT_BSTR:
            hr = ToText(value, src->vt, flags, &result.bstrVal);
            break;
        case VT_I4: {
            int64_t v = 0;
            hr = ToSigned(value, INT32_MIN, INT32_MAX, &v);
            result.lVal = static_cast<LONG>(v);
            break;
        }
        case VT_I8: {
            int64_t v = 0;
            hr = ToSigned(value, INT64_MIN, INT64_MAX, &v);
            result.llVal = v;
            break;
        }
        case VT_UI4: {
            uint64_t v = 0;
            hr = ToUnsigned(value, UINT32_MAX, &v);
            result.ulVal = static_cast<ULONG>(v);
            break;
        }
        case VT_R8:
            hr = ToReal(value, &result.dblVal);
            break;
        case VT_R4: {
            double d = 0;
            hr = ToReal(value, &d);
            // A finite double beyond the float range, such as 1e39, is refused instead of turning
            // into infinity. Infinities and NaN in the source pass through.
            if (SUCCEEDED(hr) && std::isfinite(d) && std::fabs(d) > FLT_MAX) hr = DISP_E_OVERFLOW;
            if (SUCCEEDED(hr)) result.fltVal = static_cast<float>(d);
            break;
        }
        case VT_BOOL: {
            bool b = false;
            hr = ToBool(value, &b);
            result.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
            break;
        }
        default:
            hr = DISP_E_TYPEMISMATCH;
            break;
    }
    // Nothing has to be freed here: the only allocating branch leaves the string null when it
    // fails.
    if (FAILED(hr)) return hr;
    // dest may be src: the source is no longer needed once the result is made.
    VariantClear(dest);
    *dest = result;
    return S_OK;
}

// ---- ComVariant ----------------------------------------------------------------------------
ComVariant::ComVariant(const WCHAR* text) {
    VariantInit(this);
    // Null text still makes a VT_BSTR, with a null string, not an empty VARIANT.
    if (text) {
        bstrVal = SysAllocString(text);
        if (!bstrVal) throw ComError{E_OUTOFMEMORY};
    }
    vt = VT_BSTR;
}

// Takes its own reference, so the caller keeps the one it had. A null pointer gives VT_UNKNOWN
// holding null.
ComVariant::ComVariant(IUnknown* unk) {
    VariantInit(this);
    vt = VT_UNKNOWN;
    punkVal = unk;
    if (unk) unk->AddRef();
}

ComVariant::ComVariant(const ComVariant& o) : VARIANT() {
    // VariantCopy clears its destination by vt, so this object must be a valid empty VARIANT
    // first.
    VariantInit(this);
    HRESULT hr = VariantCopy(this, std::addressof(o));
    if (FAILED(hr)) throw ComError{hr};
}

// When the copy fails, the exception leaves this object with its previous value, because
// VariantCopy clears only after allocating.
ComVariant& ComVariant::operator=(const ComVariant& o) {
    if (this != std::addressof(o)) {
        HRESULT hr = VariantCopy(this, std::addressof(o));
        if (FAILED(hr)) throw ComError{hr};
    }
    return *this;
}
