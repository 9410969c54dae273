// The SAX markup writer and its markup pieces, EscapeXml and the stream writers.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "xpsfilter/framework/SaxMarkupWriter.h"
#include "xpsfilter/framework/StreamWriters.h"
#include "xpsfilter/framework/UnknownImpl.h"
#include "xpsfilter/framework/XDException.h"

namespace {

// Records every WriteBytes call. It takes at most `maxPerCall` bytes per call, takes nothing
// from call `stallAt` on (still answering S_OK), and fails call `failAt` with E_ACCESSDENIED.
class RecordingStream : public CUnknownImpl<IPrintWriteStream> {
public:
    RecordingStream() : CUnknownImpl<IPrintWriteStream>(IID_IPrintWriteStream) {}
    HRESULT WriteBytes(const void* buffer, ULONG cb, ULONG* written) override {
        // The call index is the number of calls recorded before, so it starts at 0 and the value
        // -1 in stallAt and failAt matches none.
        int call = static_cast<int>(sizes.size());
        // Stores the size offered, not the size taken, and does so before the failure check. The
        // number of entries therefore counts all attempts, including failed ones.
        sizes.push_back(cb);
        if (call == failAt) {
            *written = 0;
            return E_ACCESSDENIED;
        }
        ULONG take = cb < maxPerCall ? cb : maxPerCall;
        if (stallAt >= 0 && call >= stallAt) take = 0;
        data.append(static_cast<const char*>(buffer), take);
        *written = take;
        return S_OK;
    }
    HRESULT Close() override { return S_OK; }

    std::vector<ULONG> sizes;
    std::string data;
    ULONG maxPerCall = 0xFFFFFFFFu;
    int stallAt = -1;
    int failAt = -1;
};

// Holds the stream with the test's own reference.
struct StreamHolder {
    // Attach takes over the reference the object was created with. The stream outlives the writer,
    // so a test can still read what arrived during the writer's destruction.
    StreamHolder() { stream.Attach(new RecordingStream); }
    RecordingStream* operator->() const { return stream.Get(); }
    ComPtr<RecordingStream> stream;
};

// A derived handler as the page handlers are: writes markup for each element.
class ElementWriter : public CSaxMarkupWriter {
public:
    using CSaxMarkupWriter::CSaxMarkupWriter;
    // The base class takes its markup as a heap string; this wrapper lets a test pass plain text.
    HRESULT Write(const std::u16string& text) {
        CHeapStringW markup(text.c_str());
        return WriteMarkup(&markup);
    }
    // Counts characters of buffered text, not the UTF-8 bytes they will become.
    int Buffered() const { return static_cast<int>(BufferedLength()); }
    using CSaxMarkupWriter::AppendAttribute;
    using CSaxMarkupWriter::AppendEndTag;
};

TEST(SaxMarkupWriter, SmallOutputGoesOutOnceAtDestruction) {
    StreamHolder out;
    auto* writer = new ElementWriter(out.stream.Get());
    std::u16string expected;
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(writer->Write(u"<a>\u00e9\u20ac</a>"), S_OK);
        expected += u"<a>\u00e9\u20ac</a>";
    }
    EXPECT_TRUE(out->sizes.empty());
    // The last Release destroys the writer, and the destructor sends what is still buffered.
    EXPECT_EQ(writer->Release(), 0u);
    ASSERT_EQ(out->sizes.size(), 1u);
    std::string utf8;
    for (int i = 0; i < 10; ++i) utf8 += "<a>\xC3\xA9\xE2\x82\xAC</a>";
    EXPECT_EQ(out->data, utf8);
    // Each element is 12 bytes: 3 for the start tag, 2 and 3 for the two characters and 4 for the
    // end tag. All 120 bytes leave in a single call.
    EXPECT_EQ(out->sizes[0], utf8.size());
}

TEST(SaxMarkupWriter, FlushesOnlyPastThreshold) {
    StreamHolder out;
    auto* writer = new ElementWriter(out.stream.Get());
    ASSERT_EQ(writer->Write(std::u16string(kMarkupFlushThreshold, u'x')), S_OK);
    // The check looks at what is buffered before the new piece is added, and flushes only above
    // the threshold. Here it sees exactly the threshold and lets "y" in; the following write sees
    // one more and sends the buffer first.
    ASSERT_EQ(writer->Write(u"y"), S_OK);  // exactly 0x4ffff buffered: no flush
    EXPECT_TRUE(out->sizes.empty());
    EXPECT_EQ(writer->Buffered(), kMarkupFlushThreshold + 1);
    ASSERT_EQ(writer->Write(u"z"), S_OK);  // 0x4ffff + 1 buffered: flushed before "z" goes in
    ASSERT_EQ(out->sizes.size(), 1u);
    // The text is ASCII, so characters and bytes agree, and the flush is one call of the whole
    // buffer.
    EXPECT_EQ(out->sizes[0], static_cast<ULONG>(kMarkupFlushThreshold + 1));
    EXPECT_EQ(out->data.back(), 'y');
    EXPECT_EQ(writer->Buffered(), 1);
    writer->Release();
    ASSERT_EQ(out->sizes.size(), 2u);
    EXPECT_EQ(out->data.size(), static_cast<size_t>(kMarkupFlushThreshold + 2));
    EXPECT_EQ(out->data.back(), 'z');
}

TEST(SaxMarkupWriter, ManySmallPiecesStayLinear) {
    // A million elements: each WriteMarkup must cost the piece, not the whole buffer.
    StreamHolder out;
    auto* writer = new ElementWriter(out.stream.Get());
    // The same string is passed a million times, so WriteMarkup must leave its argument unchanged.
    CHeapStringW piece(u"<a b='1'/>");
    for (int i = 0; i < 1000000; ++i) ASSERT_EQ(writer->WriteMarkup(&piece), S_OK);
    writer->Release();
    EXPECT_EQ(out->data.size(), 10000000u);
    EXPECT_EQ(out->data.substr(out->data.size() - 10), "<a b='1'/>");
    // Pieces of 10 characters first pass the threshold at 327,680. That gives 30 full flushes and
    // the remainder at destruction, 31 calls; the division by 327,679 also gives 30.
    EXPECT_EQ(out->sizes.size(), 10000000u / (kMarkupFlushThreshold + 1) + 1);
}

TEST(SaxMarkupWriter, ManyAttributesOfOneElementStayLinear) {
    // Each attribute must cost its own length, not the element's markup so far: measured again
    // on every append, 100,000 attributes take minutes; linear, a fraction of a second.
    constexpr int kAttributes = 100000;
    StreamHolder out;
    auto* writer = new ElementWriter(out.stream.Get());
    // A steady clock is not moved by changes of the system time.
    const auto start = std::chrono::steady_clock::now();
    CHeapStringW markup(u"<Path");
    std::string expected = "<Path";
    for (int i = 0; i < kAttributes; ++i) {
        std::u16string name = u"a" + std::u16string(1, static_cast<char16_t>(u'0' + i % 10));
        // The name has two characters, 'a' and a digit, and the '&' in the value must come out
        // escaped.
        ElementWriter::AppendAttribute(markup, name.c_str(), 2, u"x&y", 3);
        expected += " a" + std::to_string(i % 10) + "=\"x&amp;y\"";
    }
    ElementWriter::AppendEndTag(markup, u"Path", 4, true);
    expected += "/>";
    ASSERT_EQ(writer->WriteMarkup(&markup), S_OK);
    // Each attribute adds 13 characters, so one piece of 1,300,007 waits in the buffer, far above
    // the threshold: size is checked before a piece is added, not after. The explicit flush brings
    // the sending into the measured time.
    ASSERT_EQ(writer->Flush(), S_OK);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    writer->Release();
    EXPECT_EQ(out->data, expected);
    EXPECT_LT(seconds, 5.0);
}

TEST(SaxMarkupWriter, FailedFlushIsReturnedAndTextStillAppended) {
    StreamHolder out;
    out->failAt = 0;
    auto* writer = new ElementWriter(out.stream.Get());
    writer->Write(std::u16string(kMarkupFlushThreshold + 1, u'x'));
    // The first write met an empty buffer and could not flush, so stream call 0 happens here and
    // fails. The error belongs to the older text, while "tail" has been accepted; repeating the
    // write would put it in twice.
    EXPECT_EQ(writer->Write(u"tail"), E_ACCESSDENIED);
    EXPECT_EQ(writer->Buffered(), 4);
    writer->Release();
    // The text of the failed flush is dropped, not kept for another attempt. The flush at
    // destruction is call 1 and succeeds with the remaining 4 characters.
    EXPECT_EQ(out->data, "tail");
}

TEST(SaxMarkupWriter, PartialWriteIsCompleted) {
    StreamHolder out;
    // The stream accepts 1000 of 2500 bytes at a time and answers S_OK, so the writer must look at
    // the written count and offer the rest again.
    out->maxPerCall = 1000;
    auto* writer = new ElementWriter(out.stream.Get());
    writer->Write(std::u16string(2500, u'q'));
    EXPECT_EQ(writer->Flush(), S_OK);
    EXPECT_EQ(out->data, std::string(2500, 'q'));
    writer->Release();
}

TEST(SaxMarkupWriter, NothingWrittenWithoutMarkupOrStream) {
    StreamHolder out;
    auto* quiet = new ElementWriter(out.stream.Get());
    // Flushing an empty buffer is reported as a failure, but the stream is not called, not even at
    // destruction.
    EXPECT_EQ(quiet->Flush(), E_FAIL);
    quiet->Release();
    EXPECT_TRUE(out->sizes.empty());

    auto* discarding = new ElementWriter(nullptr);
    EXPECT_EQ(discarding->Write(u"<dropped/>"), S_OK);
    // Without a stream the buffered text is discarded and the flush counts as a success.
    EXPECT_EQ(discarding->Flush(), S_OK);
    EXPECT_EQ(discarding->Buffered(), 0);
    EXPECT_EQ(discarding->WriteMarkup(nullptr), E_POINTER);
    discarding->Release();
}

TEST(SaxMarkupWriter, CallbacksAnswerOkAndDeclarationIsExact) {
    StreamHolder out;
    auto* writer = new ElementWriter(out.stream.Get());
    EXPECT_EQ(writer->startDocument(), S_OK);
    EXPECT_EQ(writer->characters(u"text", 4), S_OK);
    EXPECT_EQ(writer->startElement(u"", 0, u"a", 1, u"a", 1, nullptr), S_OK);
    EXPECT_EQ(writer->processingInstruction(u"t", 1, u"d", 1), S_OK);
    EXPECT_EQ(writer->WriteXmlDeclaration(), S_OK);
    ComPtr<ISAXContentHandler> handler;
    EXPECT_EQ(writer->QueryInterface(IID_ISAXContentHandler, reinterpret_cast<void**>(&handler)), S_OK);
    // The reference from QueryInterface has to go first. Otherwise the next Release would not
    // destroy the writer, and the declaration would still be in its buffer when the data is
    // compared.
    handler = nullptr;
    writer->Release();
    // The declaration is the entire output, which also shows that the callbacks above wrote no
    // markup of their own.
    EXPECT_EQ(out->data, "<?xml version=\"1.0\" encoding=\"utf-8\"?>");
}

TEST(EscapeXml, EntitiesAndEmptyStrings) {
    struct Case {
        const char16_t* in;
        const char16_t* out;
    } cases[] = {
        {u"a<b & c>", u"a&lt;b &amp; c&gt;"},
        {u"\"q\" 'a'", u"&quot;q&quot; &apos;a&apos;"},
        {u"&amp;", u"&amp;amp;"},
        {u"plain", u"plain"},
    };
    for (const Case& c : cases) {
        BSTR s = SysAllocString(c.in);
        // The call may replace the BSTR, so the one to free afterwards is whatever the variable
        // then holds. Escaping is not idempotent: the '&' of an existing "&amp;" is escaped once
        // more.
        ASSERT_EQ(EscapeXml(&s), S_OK);
        EXPECT_EQ(std::u16string(s), c.out);
        SysFreeString(s);
    }
    BSTR none = nullptr;
    EXPECT_EQ(EscapeXml(&none), S_OK);
    EXPECT_EQ(none, nullptr);
    BSTR empty = SysAllocString(u"");
    BSTR same = empty;
    EXPECT_EQ(EscapeXml(&empty), S_OK);
    // An empty string keeps its allocation, not just its contents.
    EXPECT_EQ(empty, same);
    SysFreeString(empty);
    EXPECT_EQ(EscapeXml(nullptr), E_POINTER);
}

TEST(SaxMarkupWriter, AttributeAndEndTagPieces) {
    // Counted texts: only `length` characters count, whatever follows them.
    const char16_t* name = u"Name=rest";
    const char16_t* value = u"a<\"b\"&'c'>tail";
    CHeapStringW markup(u"<E");
    // Of the name only 4 characters count and of the value only 10, so neither "=rest" nor "tail"
    // may appear. All five special characters are escaped.
    ElementWriter::AppendAttribute(markup, name, 4, value, 10);
    // A null value is allowed when its length is 0 and still writes an empty pair of quotes.
    ElementWriter::AppendAttribute(markup, u"Empty", 5, nullptr, 0);
    EXPECT_EQ(std::u16string(markup.GetText()), u"<E Name=\"a&lt;&quot;b&quot;&amp;&apos;c&apos;&gt;\" Empty=\"\"");

    const struct {
        const char16_t* name;
        int nameLength;
        const char16_t* value;
        int valueLength;
    } bad[] = {{u"N", -1, u"v", 1}, {u"N", 1, u"v", -1}, {nullptr, 1, u"v", 1}, {u"N", 1, nullptr, 1}};
    for (const auto& c : bad) {
        CHeapStringW kept(u"<E");
        try {
            ElementWriter::AppendAttribute(kept, c.name, c.nameLength, c.value, c.valueLength);
            ADD_FAILURE() << "no failure for lengths " << c.nameLength << ", " << c.valueLength;
        } catch (const CXDException& e) {
            EXPECT_EQ(e.GetHresult(), E_INVALIDARG);
        }
        // The lengths and pointers are checked before anything is appended, so a refused attribute
        // leaves no half-written piece behind.
        EXPECT_EQ(std::u16string(kept.GetText()), u"<E");
    }

    CHeapStringW end;
    // With true the element is closed as empty and the name is not written. With false the first 6
    // characters of the name make a full end tag.
    ElementWriter::AppendEndTag(end, u"Path", 4, true);
    ElementWriter::AppendEndTag(end, u"Canvas.Resources", 6, false);
    EXPECT_EQ(std::u16string(end.GetText()), u"/></Canvas>");
}

TEST(SaxMarkupWriter, CountedNamesAndTexts) {
    EXPECT_TRUE(NameIs(u"Width", 5, u"Width"));
    // The character behind the counted 5 is ignored; two lines below, the comparison is
    // case-sensitive.
    EXPECT_TRUE(NameIs(u"Widths", 5, u"Width"));
    EXPECT_FALSE(NameIs(u"Width", 4, u"Width"));
    EXPECT_FALSE(NameIs(u"width", 5, u"Width"));
    EXPECT_FALSE(NameIs(u"Width", -1, u"Width"));
    EXPECT_FALSE(NameIs(nullptr, 5, u"Width"));
    EXPECT_TRUE(NameIs(nullptr, 0, u""));

    ComBstr copy;
    copy.Attach(CountedBstr(u"FixedPage.Resources", 9));
    EXPECT_EQ(std::u16string(copy.Get()), u"FixedPage");
    // Null with a length of 0 becomes a real empty BSTR instead of a null one, whereas null with a
    // positive length throws.
    copy.Attach(CountedBstr(nullptr, 0));
    ASSERT_NE(copy.Get(), nullptr);
    EXPECT_EQ(copy.Length(), 0u);
    EXPECT_THROW(CountedBstr(nullptr, 2), CXDException);
    EXPECT_THROW(CountedBstr(u"ab", -1), CXDException);
}

// 150,000 bytes are two chunks of 65,536 and a rest of 18,928. An exact multiple gets no empty
// call at the end, but a size of 0 still makes one call with 0 bytes.
TEST(WriteAllBytes, ChunksOf64KiB) {
    struct Case {
        ULONG size;
        std::vector<ULONG> calls;
    } cases[] = {
        {150000, {65536, 65536, 18928}},
        {65536, {65536}},
        {65537, {65536, 1}},
        {0, {0}},
    };
    for (const Case& c : cases) {
        StreamHolder out;
        std::string data(c.size, '\0');
        for (ULONG i = 0; i < c.size; ++i) data[i] = static_cast<char>(i * 7);
        ULONG written = 12345;
        EXPECT_EQ(WriteAllBytes(out.stream.Get(), reinterpret_cast<const BYTE*>(data.data()), c.size, &written), S_OK);
        EXPECT_EQ(written, c.size);
        EXPECT_EQ(out->sizes, c.calls) << c.size;
        EXPECT_EQ(out->data, data);
    }
}

TEST(WriteAllBytes, ShortWritesContinueWhereTheStreamStopped) {
    StreamHolder out;
    out->maxPerCall = 40000;
    std::string data(100000, 'x');
    // The period of 251 does not divide the chunk size or the 40,000 bytes taken per call, so
    // resuming at a wrong offset would show in the data.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
    ULONG written = 0;
    EXPECT_EQ(WriteAllBytes(out.stream.Get(), reinterpret_cast<const BYTE*>(data.data()), 100000, &written), S_OK);
    EXPECT_EQ(written, 100000u);
    EXPECT_EQ(out->data, data);
    // Each call offers the smaller of 64 KiB and what is left: after 40,000 bytes are taken,
    // 60,000 remain, then 20,000.
    EXPECT_EQ(out->sizes, (std::vector<ULONG>{65536, 60000, 20000}));
}

// A stream that answers S_OK but takes nothing would keep a simple retry loop running forever, so
// no progress is turned into STG_E_MEDIUMFULL. The written count reports what was taken before:
// 500 of 1000 in the second case.
TEST(WriteAllBytes, StreamThatTakesNothingEndsWithError) {
    struct Case {
        ULONG size;
        ULONG maxPerCall;
        int stallAt;
        ULONG written;
        size_t calls;
    } cases[] = {
        {200000, 0xFFFFFFFFu, 1, 65536, 2},  // more than 64 KiB left
        {1000, 500, 1, 500, 2},              // within the last chunk
        {10, 0xFFFFFFFFu, 0, 0, 1},
    };
    for (const Case& c : cases) {
        StreamHolder out;
        out->maxPerCall = c.maxPerCall;
        out->stallAt = c.stallAt;
        std::string data(c.size, 'z');
        ULONG written = 7;
        EXPECT_EQ(WriteAllBytes(out.stream.Get(), reinterpret_cast<const BYTE*>(data.data()), c.size, &written),
                  STG_E_MEDIUMFULL);
        EXPECT_EQ(written, c.written) << c.size;
        EXPECT_EQ(out->sizes.size(), c.calls) << c.size;
    }
}

TEST(WriteAllBytes, StopsAtFirstFailure) {
    StreamHolder out;
    out->failAt = 1;
    std::string data(150000, 'f');
    ULONG written = 0;
    EXPECT_EQ(WriteAllBytes(out.stream.Get(), reinterpret_cast<const BYTE*>(data.data()), 150000, &written),
              E_ACCESSDENIED);
    // The count covers the first chunk only, and no third call follows the failure, so a caller
    // can tell how much arrived.
    EXPECT_EQ(written, 65536u);
    EXPECT_EQ(out->sizes.size(), 2u);
    EXPECT_EQ(WriteAllBytes(nullptr, reinterpret_cast<const BYTE*>(data.data()), 1, &written), E_POINTER);
}

TEST(WriteUtf8, WritesBytesOfText) {
    StreamHolder out;
    CHeapStringW text(u"<Canvas>\u00e9</Canvas>");
    EXPECT_EQ(WriteUtf8(&text, out.stream.Get()), S_OK);
    EXPECT_EQ(out->data, "<Canvas>\xC3\xA9</Canvas>");
    CHeapStringW empty(u"");
    EXPECT_EQ(WriteUtf8(&empty, out.stream.Get()), E_FAIL);
    // Still the one call from the first write: empty text fails before it reaches the stream.
    EXPECT_EQ(out->sizes.size(), 1u);
    EXPECT_EQ(WriteUtf8(nullptr, out.stream.Get()), E_POINTER);
    EXPECT_EQ(WriteUtf8(&text, nullptr), E_POINTER);
}

}  // namespace
