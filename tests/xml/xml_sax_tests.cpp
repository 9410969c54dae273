// SAXXMLReader60: events, attribute order, failures, refusal of DTDs, encodings, streaming
// of large pages and the pages of real documents.
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "tests/xml/xml_test_support.h"

namespace {

// Records every callback as a line of text; can fail at a chosen event.
class Recorder final : public ISAXContentHandler {
public:
    // Holds one line per callback that goes through Note. Character data goes to text instead, so
    // the way a parser splits its runs cannot change this list.
    std::vector<std::string> events;
    std::string text;
    // Compared with the size of events before the new line is added, so it is a zero-based index
    // into events; -1 matches nothing and lets the whole parse run.
    int failAt = -1;  // index of the event that answers `failure`
    HRESULT failure = E_ABORT;
    // Keeps large parses cheap: the counters still advance, but of all lines only startDocument
    // and endDocument are stored.
    bool quiet = false;  // count only
    size_t elements = 0;
    size_t attributesSeen = 0;

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == IID_ISAXContentHandler) {
            *ppv = static_cast<ISAXContentHandler*>(this);
            AddRef();
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs_; }
    // Only the counter goes down; nothing is deleted at zero, because the object belongs to the
    // scope that declared it. That scope must take it off the reader before it ends.
    ULONG Release() override { return --refs_; }  // lives on the test's stack

    HRESULT putDocumentLocator(ISAXLocator* locator) override {
        return Note(locator ? "locator" : "locator(null)");
    }
    HRESULT startDocument() override { return Note("startDocument"); }
    HRESULT endDocument() override { return Note("endDocument"); }
    HRESULT startPrefixMapping(const WCHAR* p, int pl, const WCHAR* u, int ul) override {
        if (quiet) return S_OK;
        return Note("map " + Narrow(p, pl) + "=" + Narrow(u, ul));
    }
    HRESULT endPrefixMapping(const WCHAR* p, int pl) override {
        if (quiet) return S_OK;
        return Note("unmap " + Narrow(p, pl));
    }
    // Builds one line from the qualified name, the namespace in braces, the local name and the
    // attributes in index order. For example, x:Tag bound to urn:x and without attributes gives
    // "start x:Tag {urn:x}Tag []".
    HRESULT startElement(const WCHAR* uri, int ul, const WCHAR* local, int ll, const WCHAR* q, int ql,
                         ISAXAttributes* attributes) override {
        // Counted before anything can return early, so quiet mode and a failing attribute list
        // still leave an exact number of start tags.
        ++elements;
        int n = 0;
        if (!attributes || FAILED(attributes->getLength(&n))) return E_FAIL;
        // Namespace declarations are part of getLength here, so xmlns and xmlns:x add to this sum
        // like ordinary attributes.
        attributesSeen += static_cast<size_t>(n);
        if (quiet) return S_OK;
        std::string line = "start " + Narrow(q, ql) + " {" + Narrow(uri, ul) + "}" + Narrow(local, ll) + " [";
        for (int i = 0; i < n; ++i) {
            const WCHAR *u, *l, *qn, *v;
            int uL, lL, qL, vL;
            if (FAILED(attributes->getName(i, &u, &uL, &l, &lL, &qn, &qL))) return E_FAIL;
            if (FAILED(attributes->getValue(i, &v, &vL))) return E_FAIL;
            line += (i ? " " : "") + Narrow(qn, qL) + "=" + Narrow(v, vL);
        }
        return Note(line + "]");
    }
    HRESULT endElement(const WCHAR*, int, const WCHAR*, int, const WCHAR* q, int ql) override {
        if (quiet) return S_OK;
        return Note("end " + Narrow(q, ql));
    }
    // Appends to text and bypasses Note, so character data takes up no index that failAt could
    // refer to.
    HRESULT characters(const WCHAR* c, int cl) override {
        if (quiet) return S_OK;
        text += Narrow(c, cl);
        return S_OK;
    }
    HRESULT ignorableWhitespace(const WCHAR*, int) override { return S_OK; }
    HRESULT processingInstruction(const WCHAR* t, int tl, const WCHAR* d, int dl) override {
        return Note("pi " + Narrow(t, tl) + " " + Narrow(d, dl));
    }
    HRESULT skippedEntity(const WCHAR* n, int nl) override { return Note("skipped " + Narrow(n, nl)); }

private:
    ULONG refs_ = 1;
    HRESULT Note(const std::string& e) {
        // Taken before the push, so the failing event is itself recorded: with failAt = 3 the list
        // ends up with four lines, the last being the one that was refused.
        int index = static_cast<int>(events.size());
        if (!quiet || e == "startDocument" || e == "endDocument") events.push_back(e);
        return index == failAt ? failure : S_OK;
    }
};

// Fixture with one reader wired to one recording handler. A test that swaps in a local handler has
// to put handler or nullptr back before that local goes out of scope, since the reader outlives
// it.
class SaxTest : public ApartmentTest {
protected:
    ComPtr<ISAXXMLReader> reader;
    Recorder handler;

    void SetUp() override {
        ApartmentTest::SetUp();
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_SAXXMLReader60, nullptr, CLSCTX_ALL, uuidof<ISAXXMLReader>(),
                                         reinterpret_cast<void**>(&reader)));
        ASSERT_EQ(S_OK, reader->putContentHandler(&handler));
    }
    void TearDown() override {
        // The reader goes first, while handler still exists and before the base class tears down.
        // Left to member destruction, handler would be destroyed before the reader, because it is
        // declared after it.
        reader = nullptr;
        ApartmentTest::TearDown();
    }
    // Wraps the bytes in a stream and returns the result of parse unchanged. Tests pass a chunk of
    // 1, 3, 5 or 7 so that tags, names and multi-byte characters fall across read boundaries.
    HRESULT ParseBytes(const std::string& bytes, size_t chunk = 65536) {
        auto* s = new ChunkedStream(bytes, chunk);
        ComVariant v(static_cast<IUnknown*>(s));
        // Gives up the reference that came with new; the variant's own reference keeps the stream
        // alive through the parse and drops it on return.
        s->Release();
        return reader->parse(v);
    }
};

// Pins the exact callback order. Mappings come before the start tag that declares them and are
// undone in reverse order after its end tag, and declarations also show up among the attributes at
// their place in the markup.
TEST_F(SaxTest, ReportsNamesPrefixMappingsAndAttributesInDocumentOrder) {
    const std::string page =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
        "<FixedPage Width=\"816\" xmlns=\"http://schemas.microsoft.com/xps/2005/06\" xml:lang=\"en\" "
        "xmlns:x=\"urn:x\" Height='1056' x:Key=\"k&amp;&lt;&#65;\">"
        "<?app data?><Path Data=\"M 0,0\"/>text<x:Tag/></FixedPage>";
    // With 5-byte chunks the declaration, names and character references are all cut by reads. The
    // value k&amp;&lt;&#65; must still arrive whole, as k&<A.
    ASSERT_EQ(S_OK, ParseBytes(page, 5)) << XmlLastErrorText();
    const std::vector<std::string> expected = {
        "locator",
        "startDocument",
        "map =http://schemas.microsoft.com/xps/2005/06",
        "map x=urn:x",
        "start FixedPage {http://schemas.microsoft.com/xps/2005/06}FixedPage [Width=816 "
        "xmlns=http://schemas.microsoft.com/xps/2005/06 xml:lang=en xmlns:x=urn:x Height=1056 x:Key=k&<A]",
        "pi app data",
        "start Path {http://schemas.microsoft.com/xps/2005/06}Path [Data=M 0,0]",
        "end Path",
        "start x:Tag {urn:x}Tag []",
        "end x:Tag",
        "end FixedPage",
        "unmap x",
        "unmap ",
        "endDocument",
    };
    EXPECT_EQ(expected, handler.events);
    EXPECT_EQ("text", handler.text);
}

// A handler on the test's stack that looks only at the attributes of each start tag.
struct AttributesProbe : ISAXContentHandler {
    // The one method a probe must supply. Its result is returned from startElement as it is, so a
    // failure code here is what the reader sees as the handler's answer.
    virtual HRESULT OnStart(ISAXAttributes* attributes) = 0;
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    // Constant counts: the probe's lifetime is that of the local variable, and no reference the
    // reader takes or drops can change it.
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT putDocumentLocator(ISAXLocator*) override { return S_OK; }
    HRESULT startDocument() override { return S_OK; }
    HRESULT endDocument() override { return S_OK; }
    HRESULT startPrefixMapping(const WCHAR*, int, const WCHAR*, int) override { return S_OK; }
    HRESULT endPrefixMapping(const WCHAR*, int) override { return S_OK; }
    HRESULT startElement(const WCHAR*, int, const WCHAR*, int, const WCHAR*, int, ISAXAttributes* a) override {
        return OnStart(a);
    }
    HRESULT endElement(const WCHAR*, int, const WCHAR*, int, const WCHAR*, int) override { return S_OK; }
    HRESULT characters(const WCHAR*, int) override { return S_OK; }
    HRESULT ignorableWhitespace(const WCHAR*, int) override { return S_OK; }
    HRESULT processingInstruction(const WCHAR*, int, const WCHAR*, int) override { return S_OK; }
    HRESULT skippedEntity(const WCHAR*, int) override { return S_OK; }
};

TEST_F(SaxTest, AttributeLookupsByIndexAndName) {
    struct Probe final : AttributesProbe {
        std::vector<std::string> seen;
        HRESULT OnStart(ISAXAttributes* a) override {
            // The tag has three attributes, with the declaration taking an index too: xmlns:p is
            // 0, p:b is 1 and c is 2. That is why the lookup of c must answer 2.
            const WCHAR* v;
            int vl, index = -1;
            seen.push_back(SUCCEEDED(a->getValueFromQName(u"p:b", 3, &v, &vl)) ? Narrow(v, vl) : "none");
            // Looks up the same attribute as the line before, but by namespace and local name, so
            // both must give B. Every name is passed with an explicit length.
            seen.push_back(SUCCEEDED(a->getValueFromName(u"urn:p", 5, u"b", 1, &v, &vl)) ? Narrow(v, vl) : "none");
            seen.push_back(SUCCEEDED(a->getIndexFromQName(u"c", 1, &index)) ? std::to_string(index) : "none");
            // Index 99 lies far beyond the three attributes. An index out of range and an unknown
            // name must both answer E_INVALIDARG and not a success with empty text.
            seen.push_back(a->getValue(99, &v, &vl) == E_INVALIDARG ? "range" : "?");
            seen.push_back(a->getValueFromQName(u"zz", 2, &v, &vl) == E_INVALIDARG ? "absent" : "?");
            return S_OK;
        }
    } probe;
    ASSERT_EQ(S_OK, reader->putContentHandler(&probe));
    // A string variant is parsed as the markup itself, with no stream in between.
    ASSERT_EQ(S_OK, reader->parse(ComVariant(u"<r xmlns:p='urn:p' p:b='B' c='C'/>")));
    EXPECT_EQ((std::vector<std::string>{"B", "B", "2", "range", "absent"}), probe.seen);
    ComPtr<ISAXContentHandler> current;
    ASSERT_EQ(S_OK, reader->getContentHandler(&current));
    EXPECT_EQ(static_cast<ISAXContentHandler*>(&probe), current.Get());
    current = nullptr;
    ASSERT_EQ(S_OK, reader->putContentHandler(nullptr));  // probe goes out of scope
}

TEST_F(SaxTest, AHandlerFailureStopsTheParse) {
    const std::string xml = "<a><b/><c/><d/></a>";
    handler.failAt = 3;  // locator, startDocument, start a, start b
    // Differs from the default E_ABORT, which shows that parse hands back the handler's own code
    // and not a fixed one.
    handler.failure = MakeHr(0x80070070u);
    EXPECT_EQ(MakeHr(0x80070070u), ParseBytes(xml));
    // Locator, startDocument, start a and start b. Had the parse gone on after the refusal, end b
    // and the elements c and d would have added more lines.
    EXPECT_EQ(4u, handler.events.size());
    EXPECT_EQ("start b {}b []", handler.events.back());

    Recorder second;
    // Stops even earlier, before any element is seen, and leaves failure at its default, so parse
    // has to return E_ABORT after two events.
    second.failAt = 1;  // startDocument
    ASSERT_EQ(S_OK, reader->putContentHandler(&second));
    EXPECT_EQ(E_ABORT, ParseBytes(xml));
    EXPECT_EQ(2u, second.events.size());
    ASSERT_EQ(S_OK, reader->putContentHandler(&handler));  // second goes out of scope
}

TEST_F(SaxTest, MalformedInputFailsWithAReason) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"blank", "  "},
        {"truncated", "<FixedPage><Path Data=\"M 0"},
        {"unclosed", "<a><b></a>"},
        {"text after root", "<a/>x"},
        {"bad character", std::string("<a>\x01</a>")},
        {"undefined entity", "<a>&unknown;</a>"},
    };
    // Events before the fault are allowed, since the reader reports as it goes; for "<a><b></a>"
    // the start tags may already be out. What must not appear is endDocument, which would tell a
    // handler that the document was complete.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        handler.events.clear();
        // The handler is reused, so its events are cleared first. Chunks of 3 bytes make the fault
        // show up in the middle of a parse under way, not in one single buffer.
        HRESULT hr = ParseBytes(c.second, 3);
        EXPECT_EQ(XML_E_PARSE_FAILED, hr);
        EXPECT_STRNE("", XmlLastErrorText());
        EXPECT_EQ(handler.events.end(), std::find(handler.events.begin(), handler.events.end(), "endDocument"));
    }
    // A read failure of the stream ends the parse with the stream's own result.
    struct Failing final : ISequentialStream {
        int reads = 0;
        HRESULT QueryInterface(REFIID riid, void** ppv) override {
            *ppv = riid == IID_ISequentialStream || riid == IID_IUnknown ? this : nullptr;
            return *ppv ? S_OK : E_NOINTERFACE;
        }
        ULONG AddRef() override { return 2; }
        ULONG Release() override { return 1; }
        HRESULT Read(void* pv, ULONG cb, ULONG* got) override {
            // The first read delivers 18 good bytes and the second one fails, so the error arrives
            // in the middle of an open element. It must not be reported as truncated markup.
            if (++reads > 1) return STG_E_READFAULT;
            const char head[] = "<FixedPage><Path/>";
            // sizeof counts the terminating zero, hence the minus one; a zero byte in the data
            // would be a markup error of its own and hide the read failure.
            size_t n = std::min<size_t>(cb, sizeof head - 1);
            std::memcpy(pv, head, n);
            *got = static_cast<ULONG>(n);
            return S_OK;
        }
        HRESULT Write(const void*, ULONG, ULONG*) override { return E_NOTIMPL; }
    } failing;
    // A plain VARIANT holding a bare pointer: no reference is added and VariantClear is not
    // called, which fits an object that lives on the stack.
    VARIANT fv;
    VariantInit(&fv);
    fv.vt = VT_UNKNOWN;
    fv.punkVal = &failing;
    EXPECT_EQ(STG_E_READFAULT, reader->parse(fv));
    EXPECT_STRNE("", XmlLastErrorText());
    // Input of the wrong kind.
    VARIANT v;
    VariantInit(&v);
    // An integer is neither markup text nor a stream, so parse must reject the argument itself and
    // not report a parse error.
    v.vt = VT_I4;
    EXPECT_EQ(E_INVALIDARG, reader->parse(v));
}

// Watches a file for any open or read.
class FileWatch {
public:
    explicit FileWatch(const std::string& path) {
        // Non-blocking, because Touched reads the queue when it is expected to be empty; a
        // blocking descriptor would hang there.
        fd_ = inotify_init1(IN_NONBLOCK);
        if (fd_ >= 0) wd_ = inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_ACCESS);
    }
    ~FileWatch() {
        if (fd_ >= 0) close(fd_);
    }
    // Lets a test insist on a working watch first. Without that check a failed inotify call would
    // look the same as a file nobody opened.
    bool Active() const { return fd_ >= 0 && wd_ >= 0; }
    // True when at least one event is queued. The read also takes the events it gets off the
    // queue, so a later call reports on what is left or has happened since.
    bool Touched() {
        char buf[4096];
        return read(fd_, buf, sizeof buf) > 0;
    }

private:
    int fd_ = -1;
    int wd_ = -1;
};

TEST_F(SaxTest, DoctypesAreRefusedBeforeAnythingExternalIsRead) {
    char path[] = "/tmp/xml_tests_entity_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char marker[] = "SECRET-ENTITY-TEXT";
    ASSERT_EQ(static_cast<ssize_t>(sizeof marker - 1), write(fd, marker, sizeof marker - 1));
    close(fd);
    const std::string uri = std::string("file://") + path;
    // Covers an external general entity, a parameter entity, an external subset, purely internal
    // entities that multiply, and an entity used in an attribute. The fourth names no file at all:
    // the DTD itself is refused, not just external access.
    const std::vector<std::string> documents = {
        "<!DOCTYPE a [<!ENTITY e SYSTEM \"" + uri + "\">]><a>&e;</a>",
        "<!DOCTYPE a [<!ENTITY % p SYSTEM \"" + uri + "\"> %p;]><a/>",
        "<!DOCTYPE a SYSTEM \"" + uri + "\"><a/>",
        "<!DOCTYPE a [<!ENTITY e \"x\"><!ENTITY f \"&e;&e;&e;&e;\">]><a>&f;</a>",
        std::string("<?xml version=\"1.0\"?>\n<!DOCTYPE a [<!ENTITY e SYSTEM \"") + path + "\">]><a attr=\"&e;\"/>",
    };
    // Set up after the marker has been written and the descriptor closed, so the test's own access
    // is not counted.
    FileWatch watch(path);
    ASSERT_TRUE(watch.Active());
    for (const std::string& d : documents) {
        SCOPED_TRACE(d);
        handler.events.clear();
        handler.text.clear();
        EXPECT_EQ(XML_E_DTD_PROHIBITED, ParseBytes(d));
        EXPECT_NE(std::string::npos, std::string(XmlLastErrorText()).find("DTD"));
        // Refusal has to come before the root element is reported, not when the entity is first
        // used inside it.
        for (const std::string& e : handler.events) EXPECT_EQ(std::string::npos, e.find("start a"));
        EXPECT_EQ(std::string::npos, handler.text.find(marker));
        EXPECT_FALSE(watch.Touched());
        // The DOM follows the same rule.
        ComPtr<IXMLDOMDocument2> doc;
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_ALL, uuidof<IXMLDOMDocument2>(),
                                         reinterpret_cast<void**>(&doc)));
        // Starts as true so that the check below proves load has written VARIANT_FALSE.
        VARIANT_BOOL ok = VARIANT_TRUE;
        // The temporary MemoryStream lives until the end of this full expression, which covers the
        // whole load call. A refusal shows here as S_FALSE plus a false flag, where the reader
        // returns the error code itself.
        EXPECT_EQ(S_FALSE, doc->load(ComVariant(static_cast<IUnknown*>(MemoryStream(d).Get())), &ok));
        EXPECT_EQ(VARIANT_FALSE, ok);
        EXPECT_FALSE(watch.Touched());
    }
    unlink(path);
}

std::string Utf16Bytes(const std::u16string& w, bool bigEndian) {
    std::string out;
    // Works on code units, so a surrogate pair simply becomes two units in order. U+4E2D gives the
    // bytes 4E 2D in big-endian and 2D 4E in little-endian order; a leading U+FEFF becomes the
    // byte order mark the same way.
    for (char16_t c : w) {
        char hi = static_cast<char>(c >> 8), lo = static_cast<char>(c & 0xFF);
        if (bigEndian) out += hi, out += lo;
        else out += lo, out += hi;
    }
    return out;
}

TEST_F(SaxTest, DetectsUtf8AndUtf16Encodings) {
    // Chosen for their lengths: the characters take two, three and four bytes in UTF-8, and the
    // last one is a surrogate pair in UTF-16.
    const std::u16string body = u"<r a=\"\u00E9\u4E2D\">t\U0001D11E</r>";
    const std::u16string declared = u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + body;
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        {"utf-16le bom", Utf16Bytes(u"\xFEFF" + body, false)},
        {"utf-16be bom", Utf16Bytes(u"\xFEFF" + body, true)},
        {"utf-16le bom, declared", Utf16Bytes(u"\xFEFF" + declared, false)},
        {"utf-16be bom, declared", Utf16Bytes(u"\xFEFF" + declared, true)},
        {"utf-8 bom", "\xEF\xBB\xBF<r a=\"\xC3\xA9\xE4\xB8\xAD\">t\xF0\x9D\x84\x9E</r>"},
        {"utf-8", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><r a=\"\xC3\xA9\xE4\xB8\xAD\">t\xF0\x9D\x84\x9E</r>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        handler.events.clear();
        handler.text.clear();
        // One byte per chunk splits the byte order mark and every multi-byte character, so
        // detection cannot depend on seeing several bytes at once.
        ASSERT_EQ(S_OK, ParseBytes(c.bytes, 1)) << XmlLastErrorText();
        ASSERT_GE(handler.events.size(), 3u);
        // Index 2 follows the locator and startDocument; the markup declares no namespaces, so no
        // mapping lines come between.
        EXPECT_EQ("start r {}r [a=\xC3\xA9\xE4\xB8\xAD]", handler.events[2]);
        EXPECT_EQ("t\xF0\x9D\x84\x9E", handler.text.substr(0, 1) + handler.text.substr(1));
    }
    // Text handed over as a BSTR is taken as it stands, whatever its declaration says.
    handler.events.clear();
    // The declaration still says UTF-16 and the text has no byte order mark, yet the result must
    // equal that of the byte streams.
    ASSERT_EQ(S_OK, reader->parse(ComVariant(declared.c_str()))) << XmlLastErrorText();
    EXPECT_EQ("start r {}r [a=\xC3\xA9\xE4\xB8\xAD]", handler.events[2]);
}

// Generates a page of `glyphs` Glyphs elements on demand.
class PageGenerator final : public ComObject<ISequentialStream> {
public:
    explicit PageGenerator(size_t glyphs) : remaining_(glyphs) {
        // The prolog and the root's start tag are the first block to hand out; Refill supplies the
        // rest only once this has been consumed.
        pending_ = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" "
                   "Width=\"816\" Height=\"1056\" xml:lang=\"en-US\">\n";
    }
    HRESULT Read(void* pv, ULONG cb, ULONG* got) override {
        size_t done = 0;
        auto* out = static_cast<char*>(pv);
        while (done < cb) {
            // Loops until the caller's buffer is full or the page ends, so one read may join the
            // tail of one block with the start of the next.
            if (offset_ == pending_.size()) {
                if (!Refill()) break;
            }
            size_t n = std::min<size_t>(cb - done, pending_.size() - offset_);
            std::memcpy(out + done, pending_.data() + offset_, n);
            offset_ += n;
            done += n;
        }
        total_ += done;
        *got = static_cast<ULONG>(done);
        // A short count occurs only when Refill has nothing left, so S_FALSE marks the end of the
        // page. Later reads then give zero bytes and S_FALSE.
        return done < cb ? S_FALSE : S_OK;
    }
    HRESULT Write(const void*, ULONG, ULONG*) override { return E_NOTIMPL; }
    // Bytes handed out so far. To read it after a parse, the caller must keep its own reference to
    // the generator.
    size_t total_ = 0;

private:
    size_t remaining_;
    size_t line_ = 0;
    bool closed_ = false;
    std::string pending_;
    size_t offset_ = 0;

    // Called only when pending_ is used up, so replacing it loses nothing. It makes blocks of up
    // to 64 elements, then the closing tag once, then answers false. At most one block is in
    // memory, whatever the size of the page.
    bool Refill() {
        pending_.clear();
        offset_ = 0;
        if (remaining_ == 0) {
            if (closed_) return false;
            closed_ = true;
            pending_ = "</FixedPage>\n";
            return true;
        }
        // A formatted line is under 200 characters here, well inside the buffer, so the length
        // snprintf returns is the number of characters actually written.
        char buf[512];
        for (int k = 0; k < 64 && remaining_ > 0; ++k, --remaining_, ++line_) {
            int n = std::snprintf(buf, sizeof buf,
                                  "<Glyphs Fill=\"#FF000000\" FontUri=\"/Resources/F0.odttf\" FontRenderingEmSize=\"12\" "
                                  "OriginX=\"96\" OriginY=\"%zu\" Indices=\"43;72;79;79;82\" "
                                  "UnicodeString=\"Line %zu of a very long generated page\" />\n",
                                  line_ % 1000, line_);
            pending_.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
};

long PeakRssKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    // VmHWM is the peak resident size in kB. The six skipped characters are the label itself; stol
    // passes over the blanks after it and stops before the unit. Without such a line the result is
    // -1, which the caller checks for.
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

TEST_F(SaxTest, StreamsALargePageWithFlatMemory) {
    const size_t glyphs = 220000;  // about 42 MB of markup
    // Not released until total_ has been read after the parse, unlike in ParseBytes, where the
    // variant alone keeps the stream.
    auto* page = new PageGenerator(glyphs);
    // Storing a line for each of the 220,000 elements would itself raise the peak that is being
    // measured.
    handler.quiet = true;
    long before = PeakRssKb();
    ASSERT_GT(before, 0);
    ComVariant v(static_cast<IUnknown*>(page));
    ASSERT_EQ(S_OK, reader->parse(v)) << XmlLastErrorText();
    long after = PeakRssKb();
    size_t bytes = page->total_;
    page->Release();
    // Confirms that the page was really read to a size where buffering it whole would break the
    // limit below.
    EXPECT_GT(bytes, 38u * 1024 * 1024);
    EXPECT_EQ(glyphs + 1, handler.elements);
    // Each Glyphs element carries seven attributes and the root four, with its xmlns declaration
    // counted among them.
    EXPECT_EQ(glyphs * 7 + 4, handler.attributesSeen);
    EXPECT_EQ((std::vector<std::string>{"startDocument", "endDocument"}), handler.events);
    // The peak grows by far less than the input.
    EXPECT_LT(after - before, 12 * 1024) << "peak RSS grew by " << (after - before) << " KiB for " << bytes / 1024
                                         << " KiB of input";
}

TEST(XmlThreads, ParsesAndLoadsOnSeveralThreadsAtOnce) {
    std::vector<std::thread> threads;
    // One slot per thread, written by that thread alone and read after the joins, so no lock is
    // needed. The threads count failures here and leave the assertion to the main thread.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, &failures] {
            if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
                ++failures[t];
                return;
            }
            for (int round = 0; round < 50; ++round) {
                Recorder handler;  // outlives the reader, which holds it
                ComPtr<ISAXXMLReader> reader;
                handler.quiet = true;
                if (FAILED(CoCreateInstance(CLSID_SAXXMLReader60, nullptr, CLSCTX_ALL, uuidof<ISAXXMLReader>(),
                                            reinterpret_cast<void**>(&reader))))
                    ++failures[t];
                reader->putContentHandler(&handler);
                auto* page = new PageGenerator(200);
                ComVariant v(static_cast<IUnknown*>(page));
                page->Release();
                // 200 Glyphs elements plus the root. A count that is off would show that parses on
                // different threads disturb each other.
                if (reader->parse(v) != S_OK || handler.elements != 201) ++failures[t];
                // A failing parse on this thread leaves its own error text.
                if (reader->parse(ComVariant(u"<broken")) != XML_E_PARSE_FAILED || !*XmlLastErrorText()) ++failures[t];
                ComPtr<IXMLDOMDocument2> doc;
                CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_ALL, uuidof<IXMLDOMDocument2>(),
                                 reinterpret_cast<void**>(&doc));
                VARIANT_BOOL ok = VARIANT_FALSE;
                // The value differs for every thread and round, for example 3007 for thread 3 in
                // round 7, so a document mixed up with another thread's is noticed when the
                // attribute is read back.
                std::string xml = "<r><n v='" + std::to_string(t * 1000 + round) + "'/></r>";
                if (!doc || doc->loadXML(Bstr(xml), &ok) != S_OK) ++failures[t];
                ComPtr<IXMLDOMNode> n;
                if (!doc || doc->selectSingleNode(Bstr("/r/n/@v"), &n) != S_OK) {
                    ++failures[t];
                } else {
                    BSTR text = nullptr;
                    n->get_text(&text);
                    if (Take(text) != std::to_string(t * 1000 + round)) ++failures[t];
                }
            }
            // The COM pointers are local to the loop body, so each round has released its reader
            // and document before the apartment is closed.
            CoUninitialize();
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ((std::vector<int>{0, 0, 0, 0}), failures);
}

// Fixed-page markup of a package, pieces joined.
std::map<std::string, std::string> PageParts(const std::string& file) {
    std::map<std::string, std::string> parts;
    int error = 0;
    zip_t* z = zip_open(file.c_str(), ZIP_RDONLY, &error);
    // A package that cannot be opened yields an empty map, so it adds no pages and raises no error
    // here.
    if (!z) return parts;
    zip_int64_t n = zip_get_num_entries(z, 0);
    std::vector<std::pair<std::string, zip_uint64_t>> names;
    // The index is stored beside the name because the sort below gives up the archive's order, and
    // the entries are read by index.
    for (zip_int64_t i = 0; i < n; ++i) names.emplace_back(zip_get_name(z, static_cast<zip_uint64_t>(i), 0), i);
    std::sort(names.begin(), names.end());
    for (const auto& [name, index] : names) {
        // Lower case serves the matching only; the key keeps the spelling of the entry's name.
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string key;
        size_t piece = lower.find(".fpage/[");
        // The match starts at the dot, and ".fpage" has six characters, so a/1.fpage/[0].piece
        // gets the key a/1.fpage. All pieces of a page thus share one key.
        if (piece != std::string::npos) key = name.substr(0, piece + 6);
        else if (lower.size() > 6 && lower.compare(lower.size() - 6, 6, ".fpage") == 0) key = name;
        else continue;
        zip_stat_t st;
        zip_stat_index(z, index, 0, &st);
        zip_file_t* f = zip_fopen_index(z, index, 0);
        if (!f) continue;
        std::string data(static_cast<size_t>(st.size), '\0');
        zip_fread(f, data.data(), st.size);
        zip_fclose(f);
        // The first piece creates an empty entry and later ones append to it; a page stored whole
        // is appended just once.
        parts[key] += data;
    }
    zip_close(z);
    return parts;
}

TEST_F(SaxTest, ParsesThePagesOfRealDocuments) {
    const std::string dir = std::string(XML_CORPUS_DIR) + "/xps";
    DIR* d = opendir(dir.c_str());
    // A missing corpus skips the test instead of failing it, so it can run where no documents are
    // installed.
    if (!d) GTEST_SKIP() << "no corpus at " << dir;
    std::vector<std::string> files;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        // More than four characters means at least five, so neither subtraction can wrap below
        // zero.
        if (n.size() > 4 && (n.compare(n.size() - 4, 4, ".xps") == 0 || n.compare(n.size() - 5, 5, ".oxps") == 0))
            files.push_back(dir + "/" + n);
    }
    closedir(d);
    if (files.empty()) GTEST_SKIP() << "no documents in " << dir;
    size_t pages = 0, utf16 = 0;
    handler.quiet = true;
    for (const std::string& f : files) {
        for (const auto& [name, markup] : PageParts(f)) {
            SCOPED_TRACE(f + " " + name);
            // The handler is shared by all pages; without the reset, one good page would satisfy
            // the check for every page after it.
            handler.elements = 0;
            ASSERT_EQ(S_OK, ParseBytes(markup)) << XmlLastErrorText();
            EXPECT_GT(handler.elements, 0u);
            ++pages;
            if (markup.size() >= 2 && ((markup[0] == '\xFF' && markup[1] == '\xFE') || (markup[0] == '\xFE' && markup[1] == '\xFF')))
                ++utf16;
        }
    }
    // Fails when documents were found but not a single page came out of them, in which case the
    // loop above would have checked nothing.
    EXPECT_GT(pages, 0u);
    RecordProperty("pages", static_cast<int>(pages));
    RecordProperty("utf16_pages", static_cast<int>(utf16));
}

}  // namespace

namespace {

// One start tag with `count` attributes, every 1000th one a namespace declaration.
std::string WideElement(size_t count) {
    // The default namespace comes first, so the attribute made for i sits at index i + 1 and the
    // element has count + 1 in all.
    std::string xml = "<Path xmlns=\"http://schemas.microsoft.com/xps/2005/06\"";
    for (size_t i = 0; i < count; ++i) {
        // Hits i = 2, 1002, 2002 and so on, which mixes 100 prefix declarations into 100,000
        // attributes.
        if (i % 1000 == 2) xml += " xmlns:n" + std::to_string(i) + "=\"urn:n" + std::to_string(i) + "\"";
        else xml += " a" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
    }
    return xml + "/>";
}

// Looks every attribute up by index, by qualified name and by namespace and local name.
struct WideProbe final : AttributesProbe {
    int length = 0;
    size_t mismatches = 0;
    HRESULT OnStart(ISAXAttributes* a) override {
        if (FAILED(a->getLength(&length))) return E_FAIL;
        for (int i = 0; i < length; ++i) {
            const WCHAR *u, *l, *q;
            int ul, ll, ql, byQName = -1, byName = -1;
            if (FAILED(a->getName(i, &u, &ul, &l, &ll, &q, &ql))) return E_FAIL;
            // Undoes the shift by one in WideElement: index 3 was made from i = 2 and must be
            // xmlns:n2, while index 4 must be a3.
            std::string expected = i == 0 ? "xmlns" : (i % 1000 == 3 ? "xmlns:n" : "a") + std::to_string(i - 1);
            if (Narrow(q, ql) != expected) ++mismatches;
            if (FAILED(a->getIndexFromQName(q, ql, &byQName)) || byQName != i) ++mismatches;
            // Feeds back the names getName has just returned, so declarations, too, must be found
            // again at their own index under the namespace reported for them.
            if (FAILED(a->getIndexFromName(u, ul, l, ll, &byName)) || byName != i) ++mismatches;
        }
        return S_OK;
    }
};

// Processor seconds of the whole process so far.
double ProcessSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

TEST_F(SaxTest, AnElementWithAHundredThousandAttributesTakesLinearTime) {
    const size_t count = 100000;
    const std::string xml = WideElement(count);
    // One more than count, because the xmlns declaration comes on top of the generated attributes.
    AttributeLimit wide(count + 1);
    // libxml2's own start-tag checks are the baseline: the same parse without a handler. Both
    // in processor time, which a loaded machine does not stretch as it does the clock.
    ASSERT_EQ(S_OK, reader->putContentHandler(nullptr));
    double start = ProcessSeconds();
    ASSERT_EQ(S_OK, ParseBytes(xml)) << XmlLastErrorText();
    double baseline = ProcessSeconds() - start;
    WideProbe probe;
    ASSERT_EQ(S_OK, reader->putContentHandler(&probe));
    start = ProcessSeconds();
    ASSERT_EQ(S_OK, ParseBytes(xml)) << XmlLastErrorText();
    double seconds = ProcessSeconds() - start;
    // The probe is about to go out of scope while the reader lives on until TearDown.
    ASSERT_EQ(S_OK, reader->putContentHandler(&handler));
    EXPECT_EQ(static_cast<int>(count + 1), probe.length);
    EXPECT_EQ(0u, probe.mismatches);
    // Reporting and looking up every attribute once costs about nothing beside the parse; a
    // quadratic walk takes a minute here.
    EXPECT_LT(seconds, 10 * baseline + 1.0) << count << " attributes took " << seconds << " s, " << baseline
                                        << " s of it in the parser";
}

// Namespace names are converted once per name, not once per element that uses them; and an
// element still gets its own name when sibling declarations come and go.
TEST_F(SaxTest, NamespaceNamesAreReportedPerElementAndConvertedOnce) {
    std::string xml = "<r>";
    // Each sibling declares its own default namespace and its own p, so a converted name wrongly
    // kept from the previous sibling would show up in the next start line.
    for (int i = 0; i < 300; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "urn:%04d", i);
        xml += std::string("<e xmlns=\"") + name + "\" xmlns:p=\"" + name + "p\" p:a=\"1\"/>";
    }
    xml += "</r>";
    ASSERT_EQ(S_OK, ParseBytes(xml, 7)) << XmlLastErrorText();
    std::vector<std::string> starts;
    for (const std::string& e : handler.events)
        if (e.rfind("start e ", 0) == 0) starts.push_back(e);
    ASSERT_EQ(300u, starts.size());
    for (int i = 0; i < 300; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "urn:%04d", i);
        // The closing brace right after the name matters: it keeps urn:0007 from matching
        // urn:0007p, the name bound to the prefix.
        EXPECT_NE(starts[i].find(std::string("{") + name + "}e "), std::string::npos) << starts[i];
        EXPECT_NE(starts[i].find(std::string("p:a=1")), std::string::npos) << starts[i];
    }

    // A 1 MB name used by 900 nested elements and 2,000 prefixed attributes: once per use it
    // would be gigabytes of conversion.
    const std::string longName = "urn:" + std::string(1 << 20, 'n');
    // The default namespace and q are bound to the same long name, so elements and prefixed
    // attributes both draw on it.
    std::string deep = "<a xmlns=\"" + longName + "\" xmlns:q=\"" + longName + "\"";
    for (int i = 0; i < 1900; ++i) deep += " q:b" + std::to_string(i) + "=\"v\"";
    deep += ">";
    for (int i = 0; i < 900; ++i) deep += "<a>";
    // One more than the opening loop, for the outer element that carries the attributes.
    for (int i = 0; i < 901; ++i) deep += "</a>";
    ASSERT_EQ(S_OK, reader->putContentHandler(nullptr));
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(S_OK, ParseBytes(deep)) << XmlLastErrorText();
    double baseline = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    struct Quiet : AttributesProbe {
        HRESULT OnStart(ISAXAttributes*) override { return S_OK; }
    } quiet;
    ASSERT_EQ(S_OK, reader->putContentHandler(&quiet));
    start = std::chrono::steady_clock::now();
    ASSERT_EQ(S_OK, ParseBytes(deep)) << XmlLastErrorText();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(S_OK, reader->putContentHandler(&handler));
    // The limit is relative to the run without a handler, so a slow machine raises both sides; the
    // extra second absorbs jitter when the baseline is tiny.
    EXPECT_LT(seconds, 2 * baseline + 1.0) << seconds << " s, " << baseline << " s of it in the parser";
}

}  // namespace

namespace {

// Collects what is written to stderr while alive.
class StderrCapture {
public:
    StderrCapture() {
        // Sends text that is already buffered to the real stderr, so it does not end up in the
        // capture.
        std::fflush(stderr);
        file_ = std::tmpfile();
        saved_ = dup(2);
        // Redirects descriptor 2 itself, so output is caught whichever way it reaches the
        // descriptor, not just through this stream object.
        if (file_ && saved_ >= 0) dup2(fileno(file_), 2);
    }
    // Puts stderr back before reading the file. Both members are reset on the way, so a second
    // call changes nothing and returns an empty string; the destructor relies on that.
    std::string Take() {
        std::fflush(stderr);
        if (saved_ >= 0) dup2(saved_, 2), close(saved_), saved_ = -1;
        std::string out;
        if (!file_) return out;
        // The duplicated descriptor shares the file position, which stands at the end of what was
        // written; reading has to start from the beginning.
        std::rewind(file_);
        char buf[512];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
        std::fclose(file_);
        file_ = nullptr;
        return out;
    }
    // Restores stderr when a failed assertion leaves the test before Take has been called.
    ~StderrCapture() { Take(); }

private:
    std::FILE* file_ = nullptr;
    int saved_ = -1;
};

TEST_F(SaxTest, InvalidUtf16IsReportedInTheMessageNotOnStderr) {
    // A high surrogate followed by a letter: no valid UTF-16.
    std::string page = Utf16Bytes(u"\xFEFF<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\"><Path ", false);
    // The explicit length is needed because the literal starts with a zero byte. The bytes 00 D8
    // are the unit D800 in little-endian order, and the D of Data follows where a low surrogate
    // would have to be.
    page += std::string("\x00\xD8", 2) + Utf16Bytes(u"Data=\"M 0,0\"/></FixedPage>", false);
    StderrCapture capture;
    HRESULT sax = ParseBytes(page);
    // Copied at once, because the load below sets an error text of its own.
    std::string saxText = XmlLastErrorText();
    ComPtr<IXMLDOMDocument2> doc;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_ALL, uuidof<IXMLDOMDocument2>(),
                                     reinterpret_cast<void**>(&doc)));
    VARIANT_BOOL ok = VARIANT_TRUE;
    HRESULT dom = doc->load(ComVariant(static_cast<IUnknown*>(MemoryStream(page).Get())), &ok);
    std::string domText = XmlLastErrorText();
    // Ends the capture before the checks, so nothing they print can count as output of the parser.
    std::string printed = capture.Take();
    EXPECT_EQ("", printed);
    EXPECT_EQ(XML_E_PARSE_FAILED, sax);
    EXPECT_EQ(S_FALSE, dom);
    for (const std::string& text : {saxText, domText}) {
        EXPECT_NE(std::string::npos, text.find("not valid UTF-16")) << text;
        EXPECT_NE(std::string::npos, text.find("0x00 0xD8")) << text;
        EXPECT_NE(std::string::npos, text.find("byte")) << text;
    }
}

}  // namespace

namespace {

std::string Nested(size_t levels) {
    std::string xml = "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\">";
    // Starts at 1 because the root is a level itself: Nested(1) has no Canvas at all, and
    // Nested(51) has 50 of them.
    for (size_t i = 1; i < levels; ++i) xml += "<Canvas>";
    for (size_t i = 1; i < levels; ++i) xml += "</Canvas>";
    return xml + "</FixedPage>";
}

TEST_F(SaxTest, NestingDeeperThanTheLimitIsRefusedWithDepthAndLimit) {
    handler.quiet = true;
    struct Case {
        unsigned limit;  // 0: the default
        size_t levels;
        bool accepted;
    } cases[] = {
        {0, 30, true}, {0, kXmlDefaultMaxDepth, true}, {0, kXmlDefaultMaxDepth + 1, false}, {0, 100000, false},
        {50, 50, true}, {50, 51, false}, {5000, 5000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.limit) + " " + std::to_string(c.levels));
        XmlSetMaxDepth(c.limit);
        handler.elements = 0;
        HRESULT hr = ParseBytes(Nested(c.levels), 4096);
        // The text and the limit in force are read before the limit is reset, and the reset comes
        // before the checks, so no case affects the next one or another test.
        std::string text = XmlLastErrorText();
        unsigned limit = XmlMaxDepth();
        XmlSetMaxDepth(0);
        // A limit of 0 must read back as the default, not as zero.
        EXPECT_EQ(c.limit ? c.limit : kXmlDefaultMaxDepth, limit);
        if (c.accepted) {
            EXPECT_EQ(S_OK, hr) << text;
            EXPECT_EQ(c.levels, handler.elements);
            continue;
        }
        EXPECT_EQ(XML_E_PARSE_FAILED, hr);
        // With a limit of 50 and 51 levels, 50 start tags arrive and the 51st is refused. The
        // message names limit + 1 even for 100,000 levels, since the parse ends at the first
        // element that is too deep.
        EXPECT_EQ(limit, handler.elements) << "nothing below the limit is reported";
        EXPECT_NE(std::string::npos,
                  text.find("nested " + std::to_string(limit + 1) + " levels deep, deeper than the limit of " +
                            std::to_string(limit)))
            << text;
    }
}

}  // namespace
