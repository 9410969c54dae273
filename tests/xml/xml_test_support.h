// Helpers of the XML tests: apartments, streams, text conversion.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/com/com.h"
#include "platform/xml/msxml.h"

// Converts text between UTF-8 and UTF-16 for tests, brackets each fixture's test with COM setup
// and teardown, and supplies streams to read from. Both converters call the Windows API twice,
// first for the size and then to fill the buffer, and skip the second call when the size is zero.
// Narrow measures the string itself when length is negative, and a null pointer gives an empty
// string.
inline std::string Narrow(const WCHAR* s, int length = -1) {
    std::string out;
    if (!s) return out;
    size_t n = length < 0 ? WideLength(s) : static_cast<size_t>(length);
    int need = WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    out.resize(static_cast<size_t>(need));
    if (need) WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(n), out.data(), need, nullptr, nullptr);
    return out;
}

inline std::u16string Wide(const std::string& s) {
    std::u16string out;
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    out.resize(static_cast<size_t>(n));
    if (n) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

// Passes the length explicitly, so embedded nulls survive.
inline ComBstr Bstr(const std::string& s) {
    std::u16string w = Wide(s);
    return ComBstr(w.c_str(), static_cast<UINT>(w.size()));
}

// Consumes the BSTR: it is freed here, so the caller must not use or free it again.
inline std::string Take(BSTR s) {
    std::string out = Narrow(s, static_cast<int>(SysStringLen(s)));
    SysFreeString(s);
    return out;
}

// Each test runs inside a single-threaded apartment, as the filters do.
class ApartmentTest : public ::testing::Test {
protected:
    // SUCCEEDED also accepts S_FALSE, the result for an already initialized thread, which needs
    // its own CoUninitialize too.
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))); }
    void TearDown() override { CoUninitialize(); }
};

// Sets the attribute limit for one test and puts the default back after it.
class AttributeLimit {
public:
    explicit AttributeLimit(unsigned count) { XmlSetMaxAttributes(count); }
    ~AttributeLimit() { XmlSetMaxAttributes(0); }
    // A copy's destructor would reset the limit while the original was still in scope.
    AttributeLimit(const AttributeLimit&) = delete;
    AttributeLimit& operator=(const AttributeLimit&) = delete;
};

// A memory stream holding `bytes`, positioned at the start.
inline ComPtr<IStream> MemoryStream(const std::string& bytes) {
    ComPtr<IStream> s;
    // TRUE makes the stream free its memory block on final release.
    EXPECT_EQ(S_OK, CreateStreamOnHGlobal(nullptr, TRUE, &s));
    ULONG written = 0;
    if (!bytes.empty()) {
        EXPECT_EQ(S_OK, s->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written));
    }
    // Writing leaves the position at the end, where a first read would find nothing.
    LARGE_INTEGER zero{};
    EXPECT_EQ(S_OK, s->Seek(zero, STREAM_SEEK_SET, nullptr));
    return s;
}

inline std::string ReadAll(IStream* s) {
    std::string out;
    char buf[4096];
    for (;;) {
        ULONG got = 0;
        HRESULT hr = s->Read(buf, sizeof buf, &got);
        if (FAILED(hr)) ADD_FAILURE() << "Read failed " << HresultToText(hr);
        // Only a failure or zero bytes ends the loop, since S_FALSE can accompany a last partial
        // block. After a failure the bytes gathered so far are still returned.
        if (FAILED(hr) || got == 0) break;
        out.append(buf, got);
    }
    return out;
}

// A sequential stream (no IStream) over bytes, giving at most `chunk` bytes per read.
class ChunkedStream final : public ComObject<ISequentialStream> {
public:
    ChunkedStream(std::string data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
    HRESULT Read(void* pv, ULONG cb, ULONG* got) override {
        // pos_ never passes the size, so the subtraction cannot wrap. Ten bytes with chunk 4 and a
        // large cb arrive as 4, 4, 2, then 0, each with S_FALSE.
        size_t n = std::min<size_t>({cb, chunk_, data_.size() - pos_});
        std::memcpy(pv, data_.data() + pos_, n);
        pos_ += n;
        *got = static_cast<ULONG>(n);
        ++reads_;
        return n < cb ? S_FALSE : S_OK;
    }
    HRESULT Write(const void*, ULONG, ULONG*) override { return E_NOTIMPL; }
    // Counts every Read call, including those that return no bytes.
    size_t reads_ = 0;

private:
    std::string data_;
    size_t chunk_;
    size_t pos_ = 0;
};
