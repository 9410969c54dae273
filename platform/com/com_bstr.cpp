// BSTR: a 4-byte byte length, the characters, and a 0 terminator, in one malloc block.
// Also the ComBstr holder's out-of-line members.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/com/com.h"

namespace {
// Length-prefixed strings are made, replaced, measured, compared and freed here, and a holder
// class owns one of them. The allocating functions all reach AllocateBytes, which returns a
// pointer just past the length, and BlockOf steps back to the malloc address when the length is
// read or the block freed. The plain functions report failure as null or FALSE, which CopyOrThrow
// and AllocOrThrow turn into a ComError for the holder. The counter below is shared by all
// threads, and a negative value means no limit.
std::atomic<int> g_bstrAllocationsLeft{-1};

// A failed exchange reloads left, so each round judges the current count. With a count of 2, two
// calls succeed and the third is refused, leaving the count at 0.
bool AllocationAllowed() {
    int left = g_bstrAllocationsLeft.load();
    for (;;) {
        if (left < 0) return true;
        if (left == 0) return false;
        if (g_bstrAllocationsLeft.compare_exchange_weak(left, left - 1)) return true;
    }
}

constexpr size_t kPrefix = sizeof(uint32_t);

// A block for `bytes` bytes of text; the text is not filled in.
BSTR AllocateBytes(size_t bytes) {
    // Keeps prefix, text and terminator together within 32 bits, so the cast to uint32_t below
    // cannot lose bits.
    if (bytes > 0xFFFFFFFFu - kPrefix - sizeof(WCHAR)) return nullptr;
    if (!AllocationAllowed()) return nullptr;
    auto* block = static_cast<unsigned char*>(std::malloc(kPrefix + bytes + sizeof(WCHAR)));
    if (!block) return nullptr;
    uint32_t length = static_cast<uint32_t>(bytes);
    std::memcpy(block, &length, kPrefix);
    // Written as two single bytes because an odd byte count puts the terminator at an odd address.
    block[kPrefix + bytes] = 0;
    block[kPrefix + bytes + 1] = 0;
    return reinterpret_cast<BSTR>(block + kPrefix);
}

unsigned char* BlockOf(BSTR s) { return reinterpret_cast<unsigned char*>(s) - kPrefix; }
}  // namespace

void ComTestFailBstrAllocationsAfter(int count) { g_bstrAllocationsLeft.store(count < 0 ? -1 : count); }

BSTR SysAllocString(const WCHAR* text) {
    if (!text) return nullptr;
    size_t n = WideLength(text);
    // Must come before the cast to UINT, which would silently shorten a longer text.
    if (n > 0x7FFFFFFFu) return nullptr;
    return SysAllocStringLen(text, static_cast<UINT>(n));
}

BSTR SysAllocStringLen(const WCHAR* text, UINT length) {
    size_t bytes = static_cast<size_t>(length) * sizeof(WCHAR);
    BSTR s = AllocateBytes(bytes);
    if (!s) return nullptr;
    // A null text gives a zero-filled string of the asked length, not a failure.
    if (text)
        std::memmove(s, text, bytes);
    else
        std::memset(s, 0, bytes);
    return s;
}

BSTR SysAllocStringByteLen(const char* bytes, UINT length) {
    // The length is in bytes and may be odd; SysStringLen rounds down, so 5 bytes count as 2
    // units.
    BSTR s = AllocateBytes(length);
    if (!s) return nullptr;
    if (bytes)
        std::memcpy(s, bytes, length);
    else
        std::memset(s, 0, length);
    return s;
}

BOOL SysReAllocStringLen(BSTR* target, const WCHAR* text, UINT length) {
    if (!target) return FALSE;
    // The new text may lie inside the old string: copy before freeing.
    BSTR s = SysAllocStringLen(text, length);
    // On failure *target still holds the old string.
    if (!s) return FALSE;
    SysFreeString(*target);
    *target = s;
    return TRUE;
}

BOOL SysReAllocString(BSTR* target, const WCHAR* text) {
    if (!target) return FALSE;
    size_t n = WideLength(text);
    if (n > 0x7FFFFFFFu) return FALSE;
    static const WCHAR kEmpty[1] = {0};
    return SysReAllocStringLen(target, text ? text : kEmpty, static_cast<UINT>(n));
}

void SysFreeString(BSTR s) {
    if (s) std::free(BlockOf(s));
}

UINT SysStringByteLen(BSTR s) {
    if (!s) return 0;
    uint32_t length;
    std::memcpy(&length, BlockOf(s), kPrefix);
    return length;
}

UINT SysStringLen(BSTR s) { return SysStringByteLen(s) / sizeof(WCHAR); }

HRESULT VarBstrCmp(BSTR left, BSTR right, LCID, ULONG) {
    // A null string has length 0, so null and empty compare equal and neither pointer is read.
    UINT a = SysStringLen(left), b = SysStringLen(right);
    UINT n = a < b ? a : b;
    UINT i = 0;
    // Texts that share a long beginning (namespace names) are passed over four units at a time.
    for (; i + 4 <= n; i += 4) {
        uint64_t x, y;
        std::memcpy(&x, left + i, sizeof x);
        std::memcpy(&y, right + i, sizeof y);
        // Only shows that a difference lies in these four units; the loop below starts again at i
        // to find it and decide the order.
        if (x != y) break;
    }
    for (; i < n; ++i) {
        if (left[i] != right[i]) return left[i] < right[i] ? VARCMP_LT : VARCMP_GT;
    }
    // With an equal beginning the shorter text sorts first: "ab" before "abc".
    if (a == b) return VARCMP_EQ;
    return a < b ? VARCMP_LT : VARCMP_GT;
}

// ---- ComBstr -------------------------------------------------------------------------------
namespace {
BSTR CopyOrThrow(BSTR s) {
    if (!s) return nullptr;
    // Copies by stored length, so zeros inside the text survive.
    BSTR c = SysAllocStringLen(s, SysStringLen(s));
    if (!c) throw ComError{E_OUTOFMEMORY};
    return c;
}
BSTR AllocOrThrow(const WCHAR* text) {
    if (!text) return nullptr;
    BSTR s = SysAllocString(text);
    if (!s) throw ComError{E_OUTOFMEMORY};
    return s;
}
}  // namespace

ComBstr::ComBstr(const WCHAR* text) : s_(AllocOrThrow(text)) {}

ComBstr::ComBstr(const WCHAR* text, UINT length) : s_(SysAllocStringLen(text, length)) {
    if (!s_) throw ComError{E_OUTOFMEMORY};
}

ComBstr::ComBstr(const ComBstr& o) : s_(CopyOrThrow(o.s_)) {}

ComBstr& ComBstr::operator=(const WCHAR* text) {
    // Allocated before the old string is freed: a throw leaves the holder unchanged, and text may
    // point into s_.
    BSTR s = AllocOrThrow(text);
    SysFreeString(s_);
    s_ = s;
    return *this;
}

ComBstr& ComBstr::operator=(const ComBstr& o) {
    if (this != std::addressof(o)) {
        BSTR s = CopyOrThrow(o.s_);
        SysFreeString(s_);
        s_ = s;
    }
    return *this;
}

ComBstr& ComBstr::operator=(ComBstr&& o) noexcept {
    if (this != std::addressof(o)) {
        SysFreeString(s_);
        s_ = o.s_;
        // Leaves the block with one owner.
        o.s_ = nullptr;
    }
    return *this;
}

// The caller owns the result and frees it with SysFreeString.
BSTR ComBstr::Copy() const { return CopyOrThrow(s_); }
