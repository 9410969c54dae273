// The byte buffer, the page output stream and the part read stream over scripted entries.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "xpsfilter/filters/pjlfilt/PackageStreams.h"

namespace {

// An archive entry over a string, counting its extractions.
class ScriptedEntry : public IPackageArchiveEntry {
public:
    // The default method, 8, is one the stream extracts in these tests; the failure test passes 12
    // to have the entry refused.
    explicit ScriptedEntry(std::string bytes, ULONG compression = 8) : data(std::move(bytes)), method(compression) {}
    HRESULT GetCompressionMethod(ULONG* out) override {
        *out = method;
        return S_OK;
    }
    HRESULT GetUncompressedSize(ULONG* out) override {
        *out = claimedSize ? claimedSize : static_cast<ULONG>(data.size());
        return S_OK;
    }
    HRESULT Extract(void* destination, ULONG size) override {
        // Counted before the checks below, so a failed extraction counts as well.
        ++extracts;
        if (FAILED(extractHr)) return extractHr;
        // The caller must pass exactly the data's length, so a buffer sized from a false claim
        // fails here instead of being partly filled.
        if (size != data.size()) return E_INVALIDARG;
        std::memcpy(destination, data.data(), size);
        return S_OK;
    }

    std::string data;
    ULONG method;
    ULONG claimedSize = 0;
    HRESULT extractHr = S_OK;
    int extracts = 0;
};

// The i / 251 term keeps the bytes from repeating every 256: with seed 0, byte 0 is 0 but byte 256
// is 1. Data copied to the wrong offset therefore shows up in a comparison. Seeds 1 and 2 differ
// at every index, which tells neighbouring pieces apart.
std::string Pattern(size_t size, int seed = 0) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xFF);
    return s;
}

// Reads the stream to its end in requests of `chunk` bytes.
std::string ReadAll(CPartReadStream& stream, ULONG chunk, HRESULT* result = nullptr) {
    std::string out;
    std::vector<char> buffer(chunk);
    for (;;) {
        // Cleared on each pass, because a request for zero bytes leaves the count untouched; with
        // a chunk of 0 the loop then ends at once.
        ULONG n = 0;
        HRESULT hr = stream.Read(buffer.data(), chunk, &n);
        if (result) *result = hr;
        // Bytes gathered before a failure are still returned, so a caller needs `result` to tell a
        // failure from the end of the part.
        if (FAILED(hr) || n == 0) return out;
        out.append(buffer.data(), n);
    }
}

TEST(ByteBuffer, ArgumentsAndDoublingGrowth) {
    CByteBuffer buffer;
    BYTE* block = nullptr;
    EXPECT_EQ(buffer.GetBuffer(1, nullptr), E_POINTER);
    EXPECT_EQ(buffer.GetBuffer(0, &block), E_INVALIDARG);
    EXPECT_EQ(block, nullptr);
    ASSERT_EQ(buffer.GetBuffer(65536, &block), S_OK);
    EXPECT_EQ(buffer.GetCapacity(), 65536u);
    block[0] = 0x5A;
    block[65535] = 0x7E;
    // Asks for 196611 bytes: 65536 doubles to 131072, still too small, then to 262144.
    ASSERT_EQ(buffer.GetBuffer(65537 * 3, &block), S_OK);
    EXPECT_EQ(buffer.GetCapacity(), 262144u);  // doubled until it holds the size
    // Read through the pointer from the second call, so this checks that growth carries the old
    // contents over, first byte and last.
    EXPECT_EQ(block[0], 0x5A);
    EXPECT_EQ(block[65535], 0x7E);
}

TEST(PageOutputStream, WritesAppendAndGrowTheBlock) {
    ComPtr<CPageOutputStream> stream;
    // Attach adopts the new object without another AddRef; plain assignment would add a reference.
    stream.Attach(new CPageOutputStream("Documents/1/Pages/1.fpage"));
    EXPECT_STREQ(stream->GetPageName(), "Documents/1/Pages/1.fpage");
    // Starts nonzero so that the check for 0 proves the refused write sets the count.
    ULONG written = 7;
    char byte = 'x';
    EXPECT_EQ(stream->Write(&byte, 0, &written), E_INVALIDARG);  // a first write of nothing
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(stream->Write(nullptr, 1, &written), E_POINTER);
    EXPECT_EQ(stream->Write(&byte, 1, nullptr), E_POINTER);
    ASSERT_EQ(stream->Write(&byte, 1, &written), S_OK);
    EXPECT_EQ(written, 1u);
    std::string more = Pattern(65536);
    // The byte already written makes the total 65537, one past 65536, which forces the block to
    // double to 131072.
    ASSERT_EQ(stream->Write(more.data(), 65536, &written), S_OK);
    EXPECT_EQ(stream->GetSize(), 65537u);
    EXPECT_EQ(stream->GetByteBuffer().GetCapacity(), 131072u);
    BYTE* block = nullptr;
    ASSERT_EQ(stream->GetByteBuffer().GetBuffer(stream->GetSize(), &block), S_OK);
    EXPECT_EQ(block[0], 'x');
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block) + 1, 65536), more);
    char out[4];
    ULONG read = 0;
    EXPECT_EQ(stream->Read(out, 4, &read), E_NOTIMPL);
    ISequentialStream* asStream = nullptr;
    ASSERT_EQ(stream->QueryInterface(IID_ISequentialStream, reinterpret_cast<void**>(&asStream)), S_OK);
    // QueryInterface added a reference to this raw pointer, so it is given back by hand; the
    // ComPtr still holds its own.
    asStream->Release();
}

class PartReadStreamTest : public ::testing::Test {
protected:
    CPartReadStream stream;
};

TEST_F(PartReadStreamTest, PiecesReadInOrderAcrossAnEmptyPiece) {
    // Sizes 10, 0 and 5 read 4 bytes at a time. A zero-length piece must not produce a zero count,
    // since ReadAll would take that for the end and lose the last 5 bytes.
    ScriptedEntry a(Pattern(10, 1)), empty(""), c(Pattern(5, 2));
    ASSERT_EQ(stream.BeginPart("p"), S_OK);
    ASSERT_EQ(stream.QueueEntry("p", &a), S_OK);
    ASSERT_EQ(stream.QueueEntry("p", &empty), S_OK);
    ASSERT_EQ(stream.QueueEntry("p", &c), S_OK);
    HRESULT hr = E_FAIL;
    EXPECT_EQ(ReadAll(stream, 4, &hr), Pattern(10, 1) + Pattern(5, 2));
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(a.extracts + c.extracts, 2);
}

TEST_F(PartReadStreamTest, APartOfExactlyOneBlockReadsWholeInOneRequest) {
    ScriptedEntry entry(Pattern(65536));
    ASSERT_EQ(stream.BeginPart("p"), S_OK);
    ASSERT_EQ(stream.QueueEntry("p", &entry), S_OK);
    std::string out(65536, '\0');
    ULONG n = 0;
    ASSERT_EQ(stream.Read(out.data(), 65536, &n), S_OK);
    EXPECT_EQ(n, 65536u);
    EXPECT_EQ(out, entry.data);
    ASSERT_EQ(stream.Read(out.data(), 65536, &n), S_OK);
    EXPECT_EQ(n, 0u);  // the end of the part
}

TEST_F(PartReadStreamTest, EntriesAreExtractedOnlyAsFarAsTheReaderAsks) {
    ScriptedEntry first(Pattern(100, 3)), second(Pattern(100, 4));
    ASSERT_EQ(stream.BeginPart("p"), S_OK);
    ASSERT_EQ(stream.QueueEntry("p", &first), S_OK);
    ASSERT_EQ(stream.QueueEntry("p", &second), S_OK);
    char buffer[50];
    ULONG n = 0;
    // The first entry covers all 50 bytes, so the second must stay unextracted.
    ASSERT_EQ(stream.Read(buffer, 50, &n), S_OK);
    EXPECT_EQ(first.extracts, 1);
    EXPECT_EQ(second.extracts, 0);
    // Zero bytes asked: nothing touched.
    ULONG untouched = 99;
    EXPECT_EQ(stream.Read(buffer, 0, &untouched), S_OK);
    EXPECT_EQ(untouched, 99u);
    // Starts at byte 50 of the first entry, so the earlier zero-byte request must not have moved
    // the position.
    EXPECT_EQ(ReadAll(stream, 64), Pattern(100, 3).substr(50) + Pattern(100, 4));
    EXPECT_EQ(second.extracts, 1);
}

TEST_F(PartReadStreamTest, NamesQueueAndReset) {
    ScriptedEntry entry("abc");
    const char* name = nullptr;
    EXPECT_EQ(stream.GetPartName(&name), E_PENDING);
    EXPECT_EQ(stream.BeginPart(nullptr), E_POINTER);
    ASSERT_EQ(stream.BeginPart("a/b.xml"), S_OK);
    ASSERT_EQ(stream.GetPartName(&name), S_OK);
    EXPECT_STREQ(name, "a/b.xml");
    EXPECT_EQ(stream.QueueEntry("a/other.xml", &entry), E_FAIL);
    EXPECT_EQ(stream.QueueEntry("a/b.xml", nullptr), E_POINTER);
    ASSERT_EQ(stream.QueueEntry("a/b.xml", &entry), S_OK);
    EXPECT_EQ(stream.BeginPart("c.xml"), E_FAIL);  // entries of another part still queued

    ScriptedEntry big(Pattern(200000));
    ASSERT_EQ(stream.QueueEntry("a/b.xml", &big), S_OK);
    // The 3 bytes of the first entry and the 200000 of the second are read as one part.
    EXPECT_EQ(ReadAll(stream, 70000).size(), 200003u);
    uint64_t capacity = stream.GetCapacity();
    EXPECT_GE(capacity, 200003u);

    ASSERT_EQ(stream.Reset(), S_OK);
    EXPECT_EQ(stream.GetPartName(&name), E_PENDING);
    EXPECT_EQ(stream.GetCapacity(), capacity);  // the block is kept for the next part
    ASSERT_EQ(stream.BeginPart("c.xml"), S_OK);
    ScriptedEntry next("next");
    ASSERT_EQ(stream.QueueEntry("c.xml", &next), S_OK);
    // Reset took the position back from 200003, so the new part is read from its own first byte.
    EXPECT_EQ(stream.GetPosition(), 0u);
    EXPECT_EQ(ReadAll(stream, 16), "next");
}

TEST_F(PartReadStreamTest, ReadFailuresLeaveThePositionAlone) {
    struct Case {
        const char* what;
        ULONG method;
        ULONG claimed;
        HRESULT extractHr;
        HRESULT expected;
    };
    // A claimed size of 0 reports the real 4 bytes. The last case claims one byte more than the
    // bound, the smallest size that breaks it.
    const Case cases[] = {
        {"unknown compression method", 12, 0, S_OK, HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED)},
        {"extraction fails", 8, 0, HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT), HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT)},
        {"inflates beyond the part bound", 8, static_cast<ULONG>(kMaxPackagePartBytes + 1), S_OK,
         HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CPartReadStream s;
        ScriptedEntry good("good"), bad("bad!", c.method);
        bad.claimedSize = c.claimed;
        bad.extractHr = c.extractHr;
        ASSERT_EQ(s.BeginPart("p"), S_OK);
        ASSERT_EQ(s.QueueEntry("p", &good), S_OK);
        ASSERT_EQ(s.QueueEntry("p", &bad), S_OK);
        // Larger than the 4 good bytes, so the read has to go on to the bad entry.
        char buffer[16];
        ULONG n = 0;
        EXPECT_EQ(s.Read(buffer, 16, &n), c.expected);
        // The good bytes were loaded but not handed out: a read that fails partway does not
        // advance.
        EXPECT_EQ(s.GetPosition(), 0u);
        EXPECT_EQ(s.GetLoaded(), 4u);  // the good entry only
        EXPECT_EQ(s.GetCapacity(), CByteBuffer::kInitialCapacity);  // no allocation for the bad one
        // Kept for the part, whatever the reader does next; the next part starts clean.
        EXPECT_EQ(s.Read(buffer, 16, &n), c.expected);
        EXPECT_EQ(s.GetReadFailure(), c.expected);
        s.Reset();
        EXPECT_EQ(s.GetReadFailure(), S_OK);
    }
}

TEST_F(PartReadStreamTest, AnEmptyPartReadsAsNoBytes) {
    ScriptedEntry empty("");
    ASSERT_EQ(stream.BeginPart("p"), S_OK);
    ASSERT_EQ(stream.QueueEntry("p", &empty), S_OK);
    char buffer[16];
    // Starts nonzero so that the 0 below must come from the stream.
    ULONG n = 7;
    EXPECT_EQ(stream.Read(buffer, 16, &n), S_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(stream.GetReadFailure(), S_OK);
}

}  // namespace
