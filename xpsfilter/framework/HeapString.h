// CHeapString: the framework's growable string over a block of the process heap, in a wide
// (UTF-16) and a narrow (ANSI code page) instance. Failures raise CXDException.
//
// The block starts with a pointer-width capacity word (in characters); the text follows and
// the string's text field points at the text. A string without a block reads as empty; every
// operation that reads the text first gives it a block. A second field keeps the length of the
// text, so that appending and measuring never scan it.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "platform/com/com.h"
#include "xpsfilter/framework/XDException.h"

namespace heapstring_detail {

constexpr size_t kMaxSize = 0x7FFFFFFF;   // largest destination size of a bounded copy
constexpr size_t kMaxCount = 0x7FFFFFFE;  // largest count of a bounded copy

template <class C>
size_t Length(const C* text) {
    if (!text) return 0;
    size_t n = 0;
    while (text[n]) ++n;
    return n;
}

template <class C>
void CopyText(C* destination, size_t size, const C* source, size_t count) {
    if (size < count) throw CXDException(STRSAFE_E_INSUFFICIENT_BUFFER);
    if (!destination) throw CXDException(E_INVALIDARG);
    if (size == 0 || size > kMaxSize || count > kMaxCount) {
        if (size > 0) destination[0] = 0;
        throw CXDException(E_INVALIDARG);
    }
    if (!source || count == 0) return;
    // Forward copy: safe when the source lies behind the destination in the same block.
    size_t i = 0;
    for (; i < count && source[i]; ++i) {
        if (i == size - 1) {
            destination[i] = 0;
            throw CXDException(STRSAFE_E_INSUFFICIENT_BUFFER);
        }
        destination[i] = source[i];
    }
    destination[i] = 0;
}

void WideToNarrow(char* destination, size_t size, const WCHAR* source, size_t count);
void NarrowToWide(WCHAR* destination, size_t size, const char* source, size_t count);

}  // namespace heapstring_detail

template <class T>
class CHeapString {
    static_assert(std::is_same_v<T, WCHAR> || std::is_same_v<T, char>, "wide or narrow only");

public:
    static constexpr bool kWide = std::is_same_v<T, WCHAR>;
    // The character type of the other instance.
    using Other = std::conditional_t<kWide, char, WCHAR>;
    using CapacityWord = uintptr_t;
    static constexpr size_t kInitialCapacity = 128;

    CHeapString() = default;
    CHeapString(const T* text) { Assign(text); }
    // E_INVALIDARG for a negative count.
    CHeapString(const T* text, int count) {
        if (count < 0) throw CXDException(E_INVALIDARG);
        Assign(text, count);
    }
    // Wide instance: from a narrow text (AssignNarrow); narrow instance: from a wide text
    // (AssignWide). Only ASCII converts (one unit per character), else E_FAIL.
    explicit CHeapString(const Other* text) {
        if constexpr (kWide)
            AssignNarrow(text);
        else
            AssignWide(text);
    }
    // The other string gets a block first if it had none; the copy has a block of its own.
    CHeapString(const CHeapString& other) { Assign(other.GetText()); }
    CHeapString(CHeapString&& other) noexcept : m_text(other.m_text), m_length(other.m_length) {
        other.m_text = nullptr;
        other.m_length = 0;
    }
    ~CHeapString() { Free(); }

    // Returns the block to the heap; the string has no block afterwards.
    void Free() noexcept {
        if (m_text) {
            std::free(BlockOf(m_text));
            m_text = nullptr;
        }
        m_length = 0;
    }
    void Swap(CHeapString& other) noexcept {
        T* t = m_text;
        m_text = other.m_text;
        other.m_text = t;
        size_t n = m_length;
        m_length = other.m_length;
        other.m_length = n;
    }

    // Capacity in characters; E_PENDING for a string without a block.
    size_t GetCapacity() const {
        if (!m_text) throw CXDException(E_PENDING);
        return *BlockOf(m_text);
    }
    bool HasBuffer() const { return m_text != nullptr; }
    // The empty text; the block (if any) is kept.
    void Empty() noexcept {
        if (m_text) m_text[0] = 0;
        m_length = 0;
    }

    CHeapString& EnsureBuffer() {
        if (!m_text) ReserveImpl(1);
        return *this;
    }
    const CHeapString& EnsureBuffer() const {
        if (!m_text) ReserveImpl(1);
        return *this;
    }

    // Makes the capacity exceed n (n characters and the terminator fit). Starts at 128 and
    // doubles; the text is kept. E_OUTOFMEMORY leaves the string as it was.
    void Reserve(size_t n) { ReserveImpl(n); }

    // Length of the text; 0 when the first block cannot be had. Never raises.
    int GetLength() const noexcept {
        if (!m_text) {
            try {
                ReserveImpl(1);
            } catch (...) {
                return 0;
            }
        }
        return static_cast<int>(m_length);
    }
    // The text (never null: the string gets a block first).
    const T* GetText() const {
        EnsureBuffer();
        return m_text;
    }
    // The text pointer as it stands (null for a string without a block).
    const T* GetPointer() const noexcept { return m_text; }

    // printf-style. E_INVALIDARG for a null format or one that cannot be counted. The text is
    // replaced; returns the number of characters written. Arguments may point into this string.
    int Format(const T* format, ...) {
        if (!format) throw CXDException(E_INVALIDARG);
        va_list args;
        va_start(args, format);
        try {
            int n = FormatV(format, args);
            va_end(args);
            return n;
        } catch (...) {
            va_end(args);
            throw;
        }
    }
    int FormatV(const T* format, va_list args) {
        if (!format) throw CXDException(E_INVALIDARG);
        // Short results are formatted once, on the stack; longer ones are counted first.
        T small[kSmallFormat];
        va_list counting;
        va_copy(counting, args);
        int n = FormatInto(small, kSmallFormat, format, counting);
        va_end(counting);
        if (n < 0) throw CXDException(E_INVALIDARG);
        // Formatted into a block of the capacity Reserve(n) would give, then swapped in, so an
        // argument that points at this string's own text stays valid while it is read.
        size_t capacity = GrownCapacity(static_cast<size_t>(n));
        T* text = AllocateBlock(capacity);
        if (static_cast<size_t>(n) < kSmallFormat) {
            std::memcpy(text, small, static_cast<size_t>(n) * sizeof(T));
        } else {
            va_list writing;
            va_copy(writing, args);
            FormatInto(text, capacity, format, writing);
            va_end(writing);
        }
        text[n] = 0;
        Free();
        m_text = text;
        m_length = heapstring_detail::Length(text);  // a formatted 0 ends the text
        return n;
    }

    // Removes [index, index + count); negative values count as 0. E_INVALIDARG when
    // index + count exceeds the length. Returns the new length.
    int Delete(int index, int count) {
        if (index < 0) index = 0;
        if (count < 0) count = 0;
        EnsureBuffer();
        size_t length = m_length;
        if (static_cast<size_t>(index) + static_cast<size_t>(count) > length)
            throw CXDException(E_INVALIDARG);
        std::memmove(m_text + index, m_text + index + count,
                     (length - index - count + 1) * sizeof(T));
        m_length = length - count;
        return static_cast<int>(m_length);
    }

    // E_FAIL for a null text.
    bool Equals(const T* text) const {
        EnsureBuffer();
        return Compare(m_text, text) == 0;
    }
    bool NotEquals(const T* text) const { return !Equals(text); }

    // Copies count characters (fewer when the text ends earlier) to the start of the block.
    // Nothing for a null text; a count of 0 writes nothing, so the old text stays.
    void Assign(const T* text, int count) {
        if (!text) return;
        if (count < 0) throw CXDException(E_INVALIDARG);
        AssignCounted(text, static_cast<size_t>(count));
    }
    void Assign(const T* text) {
        if (!text) return;
        AssignCounted(text, heapstring_detail::Length(text));
    }

    // E_FAIL for a null text; nothing when equal; else the text is replaced.
    CHeapString& operator=(const T* text) {
        if (NotEquals(text)) {
            Empty();
            Assign(text);
        }
        return *this;
    }
    // The other's text pointer as it stands: E_FAIL for a string without a block.
    CHeapString& operator=(const CHeapString& other) { return *this = other.m_text; }

    // Null or empty text changes nothing. The text may point into this string.
    CHeapString& Append(const T* text) {
        if (!text || !*text) return *this;
        EnsureBuffer();
        return AppendCounted(m_length, text, heapstring_detail::Length(text), false);
    }
    // Append for a caller that keeps track of the length: `length` must be the current length
    // of the text (E_INVALIDARG when it is not below the capacity); textLength characters of
    // text are copied behind it. Saves scanning a long text on every append.
    CHeapString& AppendAt(size_t length, const T* text, size_t textLength) {
        return AppendCounted(length, text, textLength, true);
    }
    CHeapString& Append(const CHeapString& other) {
        other.EnsureBuffer();
        if (other.m_length == 0) return *this;
        EnsureBuffer();
        return AppendCounted(m_length, other.m_text, other.m_length, false);
    }
    CHeapString& operator+=(const T* text) { return Append(text); }
    CHeapString& operator+=(const CHeapString& other) { return Append(other); }

private:
    // `mayHoldTerminator`: the caller's count may run past a 0 in the text, which then ends it.
    CHeapString& AppendCounted(size_t length, const T* text, size_t textLength, bool mayHoldTerminator) {
        EnsureBuffer();
        if (length >= *BlockOf(m_text)) throw CXDException(E_INVALIDARG);
        if (!text || textLength == 0) return *this;
        bool inside = text >= m_text && text < m_text + *BlockOf(m_text);
        size_t offset = inside ? static_cast<size_t>(text - m_text) : 0;
        if (textLength > heapstring_detail::kMaxCount - length) throw CXDException(E_OUTOFMEMORY);
        ReserveImpl(length + textLength);
        if (inside) text = m_text + offset;
        // A terminator among the copied characters ends the text there.
        size_t kept = mayHoldTerminator ? std::basic_string_view<T>(text, textLength).find(T(0)) : textLength;
        if (kept == std::basic_string_view<T>::npos) kept = textLength;
        std::memmove(m_text + length, text, textLength * sizeof(T));
        m_text[length + textLength] = 0;
        m_length = length + kept;
        return *this;
    }

public:
    // Index of the first occurrence of pattern at or after start, or -1.
    int Find(const T* pattern, int start) const { return Find(GetText(), pattern, start); }

    // out = [start, start + count); E_INVALIDARG unless 0 <= start, 0 <= count and
    // start + count <= length. Returns out.
    CHeapString& Mid(CHeapString& out, int start, int count) const {
        EnsureBuffer();
        size_t length = m_length;
        if (start < 0 || count < 0 || static_cast<size_t>(start) + static_cast<size_t>(count) > length)
            throw CXDException(E_INVALIDARG);
        if (start == 0 && static_cast<size_t>(count) == length) {
            CHeapString copy(*this);
            out.Swap(copy);
        } else {
            CHeapString part(m_text + start, count);
            out.Swap(part);
        }
        return out;
    }

    // Next token between occurrences of the whole text `delimiter`, starting at position.
    // Leading delimiters are skipped. Repeat while position is not -1; the call after the last
    // token gives no token and position -1. E_INVALIDARG for a negative position. An empty
    // delimiter gives the rest of the text as one token.
    CHeapString& Tokenize(CHeapString& token, const T* delimiter, int& position) const {
        token.Free();
        if (position < 0) throw CXDException(E_INVALIDARG);
        EnsureBuffer();
        std::basic_string_view<T> text(m_text, m_length);
        size_t length = text.size();
        size_t d = heapstring_detail::Length(delimiter);
        size_t pos = static_cast<size_t>(position);
        if (d > 0) {
            std::basic_string_view<T> delim(delimiter, d);
            while (pos <= length && length - pos >= d && text.compare(pos, d, delim) == 0) pos += d;
            size_t hit = pos <= length ? text.find(delim, pos) : std::basic_string_view<T>::npos;
            if (hit != std::basic_string_view<T>::npos) {
                Mid(token, static_cast<int>(pos), static_cast<int>(hit - pos));
                position = static_cast<int>(hit + d);
                return token;
            }
        }
        if (pos < length) {
            Mid(token, static_cast<int>(pos), static_cast<int>(length - pos));
            position = static_cast<int>(length + (d > 0 ? d : 1));
        } else {
            position = -1;
        }
        return token;
    }

    // Replaces every occurrence of find (left to right, not overlapping; the inserted text is
    // not scanned again). Returns the number of replacements; an empty find text replaces
    // nothing, a null replacement counts as empty.
    int Replace(const T* find, const T* replacement) {
        EnsureBuffer();
        size_t f = heapstring_detail::Length(find);
        if (f == 0) return 0;
        size_t r = heapstring_detail::Length(replacement);
        std::basic_string_view<T> text(m_text, m_length);
        std::basic_string_view<T> pattern(find, f);
        size_t occurrences = 0;
        for (size_t at = text.find(pattern); at != text.npos; at = text.find(pattern, at + f))
            ++occurrences;
        if (occurrences == 0) return 0;
        size_t length = text.size();
        size_t newLength = length - occurrences * f;
        if (r > 0 && occurrences > (heapstring_detail::kMaxCount - newLength) / r)
            throw CXDException(E_OUTOFMEMORY);
        newLength += occurrences * r;
        // Built in one pass into a block of the capacity Reserve(newLength) would give.
        size_t capacity = GrownCapacity(newLength);
        T* out = AllocateBlock(capacity);
        size_t written = 0, from = 0;
        for (size_t at = text.find(pattern); at != text.npos; at = text.find(pattern, at + f)) {
            std::memcpy(out + written, m_text + from, (at - from) * sizeof(T));
            written += at - from;
            if (r) std::memcpy(out + written, replacement, r * sizeof(T));
            written += r;
            from = at + f;
        }
        std::memcpy(out + written, m_text + from, (length - from) * sizeof(T));
        written += length - from;
        out[written] = 0;
        Free();
        m_text = out;
        m_length = written;
        return static_cast<int>(occurrences);
    }

    // ---- wide instance: narrow texts --------------------------------------------------------
    // Nothing for a null text or a count of 0; E_FAIL unless each byte gives one character.
    void AssignNarrow(const char* text, int count) requires kWide {
        if (!text || count == 0) return;
        if (count < 0) throw CXDException(E_INVALIDARG);
        ReserveImpl(static_cast<size_t>(count));
        Converted([&] { heapstring_detail::NarrowToWide(m_text, ClampedCapacity(), text, static_cast<size_t>(count)); });
    }
    void AssignNarrow(const char* text) requires kWide {
        if (!text) return;
        AssignNarrow(text, LengthAsCount(heapstring_detail::Length(text)));
    }
    bool EqualsNarrow(const char* text) const requires kWide {
        CHeapString wide;
        if (text && *text) wide.AssignNarrow(text);
        return Equals(wide.GetText());
    }

    // ---- narrow instance: wide texts --------------------------------------------------------
    // Nothing for a null text or a count of 0; E_FAIL unless each character gives one byte.
    void AssignWide(const WCHAR* text, int count) requires(!kWide) {
        if (!text || count == 0) return;
        if (count < 0) throw CXDException(E_INVALIDARG);
        ReserveImpl(static_cast<size_t>(count));
        Converted([&] { heapstring_detail::WideToNarrow(m_text, ClampedCapacity(), text, static_cast<size_t>(count)); });
    }
    void AssignWide(const WCHAR* text) requires(!kWide) {
        if (!text) return;
        AssignWide(text, LengthAsCount(heapstring_detail::Length(text)));
    }

    // Order by unsigned code units, a prefix being less (the key order of maps of strings).
    // Both strings get a block if they have none.
    friend bool operator<(const CHeapString& left, const CHeapString& right) {
        return Compare(left.GetText(), right.GetText()) < 0;
    }

    // ---- static routines ----------------------------------------------------------------------
    // Characters before the terminator; 0 for a null text.
    static size_t TextLength(const WCHAR* text) { return heapstring_detail::Length(text); }
    static size_t TextLength(const char* text) { return heapstring_detail::Length(text); }

    // -1, 0 or 1 by the first differing code unit compared unsigned, a prefix being less.
    // E_FAIL for a null b; a null a reads as empty.
    static int Compare(const T* a, const T* b) {
        if (!b) throw CXDException(E_FAIL);
        using U = std::make_unsigned_t<T>;
        static const T empty[1] = {0};
        if (!a) a = empty;
        for (size_t i = 0;; ++i) {
            U x = static_cast<U>(a[i]), y = static_cast<U>(b[i]);
            if (x != y) return x < y ? -1 : 1;
            if (x == 0) return 0;
        }
    }

    // -1 for a null text or pattern, a negative start or a start beyond the length; an empty
    // pattern is found at start.
    static int Find(const T* text, const T* pattern, int start) {
        if (!text || !pattern || start < 0) return -1;
        std::basic_string_view<T> view(text);
        if (static_cast<size_t>(start) > view.size()) return -1;
        size_t at = view.find(pattern, static_cast<size_t>(start));
        return at == view.npos ? -1 : static_cast<int>(at);
    }

    // Bounded copy: STRSAFE_E_INSUFFICIENT_BUFFER when size < count or when the copy is cut;
    // E_INVALIDARG for a null destination or a size outside 1..0x7FFFFFFF or a count above
    // 0x7FFFFFFE; nothing for a null source or a count of 0. Stops at a terminator in the
    // source; the destination is always terminated.
    static void CopyText(WCHAR* destination, size_t size, const WCHAR* source, size_t count) {
        heapstring_detail::CopyText(destination, size, source, count);
    }
    static void CopyText(char* destination, size_t size, const char* source, size_t count) {
        heapstring_detail::CopyText(destination, size, source, count);
    }
    // Conversions to and from the ANSI code page, with the checks of CopyText. They succeed only
    // when count units give exactly count units (else E_FAIL, destination emptied); the
    // destination is then terminated at index count.
    static void WideToNarrow(char* destination, size_t size, const WCHAR* source, size_t count) {
        heapstring_detail::WideToNarrow(destination, size, source, count);
    }
    static void NarrowToWide(WCHAR* destination, size_t size, const char* source, size_t count) {
        heapstring_detail::NarrowToWide(destination, size, source, count);
    }

private:
    static CapacityWord* BlockOf(T* text) { return reinterpret_cast<CapacityWord*>(text) - 1; }

    static int LengthAsCount(size_t length) {
        if (length > heapstring_detail::kMaxCount) throw CXDException(E_OUTOFMEMORY);
        return static_cast<int>(length);
    }

    size_t ClampedCapacity() const {
        size_t c = *BlockOf(m_text);
        return c > heapstring_detail::kMaxSize ? heapstring_detail::kMaxSize : c;
    }

    // The capacity Reserve(n) gives this string.
    size_t GrownCapacity(size_t n) const {
        if (n > heapstring_detail::kMaxCount) throw CXDException(E_OUTOFMEMORY);
        size_t capacity = m_text ? *BlockOf(m_text) : kInitialCapacity;
        while (capacity <= n) capacity *= 2;
        return capacity;
    }

    // A new block of `capacity` characters holding the empty text.
    static T* AllocateBlock(size_t capacity) {
        void* block = std::malloc(sizeof(CapacityWord) + capacity * sizeof(T));
        if (!block) throw CXDException(E_OUTOFMEMORY);
        auto* word = static_cast<CapacityWord*>(block);
        *word = capacity;
        T* text = reinterpret_cast<T*>(word + 1);
        text[0] = 0;
        return text;
    }

    void ReserveImpl(size_t n) const {
        size_t capacity = GrownCapacity(n);
        if (!m_text) {
            m_text = AllocateBlock(capacity);
            m_length = 0;
            return;
        }
        if (capacity == *BlockOf(m_text)) return;
        void* block = std::realloc(BlockOf(m_text), sizeof(CapacityWord) + capacity * sizeof(T));
        if (!block) throw CXDException(E_OUTOFMEMORY);
        auto* word = static_cast<CapacityWord*>(block);
        *word = capacity;
        m_text = reinterpret_cast<T*>(word + 1);
    }

    void AssignCounted(const T* text, size_t count) {
        if (count > heapstring_detail::kMaxCount) throw CXDException(E_OUTOFMEMORY);
        // A text inside this string's block stays valid: its count is below the capacity, so
        // the block does not move.
        ReserveImpl(count);
        if (count == 0) return;
        Converted([&] { heapstring_detail::CopyText(m_text, ClampedCapacity(), text, count); });
    }

    // Runs a copy or conversion that rewrites the text in place and measures the result once,
    // also when it fails half-way.
    template <class Write>
    void Converted(Write write) {
        try {
            write();
        } catch (...) {
            m_length = heapstring_detail::Length(m_text);
            throw;
        }
        m_length = heapstring_detail::Length(m_text);
    }

    static constexpr size_t kSmallFormat = 256;
    static int FormatInto(T* buffer, size_t capacity, const T* format, va_list args) {
        if constexpr (kWide)
            return WideFormatV(buffer, capacity, format, args);
        else
            return std::vsnprintf(buffer, capacity, format, args);
    }

    // The lazily made block: reading a string gives it one, also through a const reference.
    mutable T* m_text = nullptr;
    mutable size_t m_length = 0;  // characters before the terminator; 0 without a block
};

using CHeapStringW = CHeapString<WCHAR>;
using CHeapStringA = CHeapString<char>;
