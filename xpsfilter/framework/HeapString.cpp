// Code-page conversions of the heap strings.
#include "xpsfilter/framework/HeapString.h"

namespace heapstring_detail {

namespace {

// The size is compared with the count first, so a null destination of size 0 with count 5 reports
// the short buffer, not the invalid argument. Size equal to count passes here and is left to the
// callers.
template <class D>
void CheckConversion(D* destination, size_t size, size_t count) {
    if (size < count) throw CXDException(STRSAFE_E_INSUFFICIENT_BUFFER);
    if (!destination) throw CXDException(E_INVALIDARG);
    if (size == 0 || size > kMaxSize || count > kMaxCount) {
        if (size > 0) destination[0] = 0;
        throw CXDException(E_INVALIDARG);
    }
}

}  // namespace

void WideToNarrow(char* destination, size_t size, const WCHAR* source, size_t count) {
    CheckConversion(destination, size, count);
    if (!source || count == 0) return;
    // Room for the terminator is required: size 4 with count 4 skips the conversion, leaves n at 0
    // and ends in E_FAIL.
    int n = count < size ? WideCharToMultiByte(CP_ACP, 0, source, static_cast<int>(count), destination,
                                               static_cast<int>(size), nullptr, nullptr)
                         : 0;
    if (n < 0 || static_cast<size_t>(n) != count) {
        // Never leave a half-converted, unterminated text behind.
        destination[0] = 0;
        throw CXDException(E_FAIL);
    }
    // With an explicit source length the conversion writes no terminator.
    destination[count] = 0;
}

void NarrowToWide(WCHAR* destination, size_t size, const char* source, size_t count) {
    CheckConversion(destination, size, count);
    if (!source || count == 0) return;
    int n = count < size ? MultiByteToWideChar(CP_ACP, 0, source, static_cast<int>(count), destination,
                                               static_cast<int>(size))
                         : 0;
    // Under a UTF-8 code page, a two-byte character gives n = 1 against count 2 and is refused.
    if (n < 0 || static_cast<size_t>(n) != count) {
        destination[0] = 0;
        throw CXDException(E_FAIL);
    }
    destination[count] = 0;
}

}  // namespace heapstring_detail
