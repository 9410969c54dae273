// Part names, font obfuscation keys, text helpers and the XML scanner.
#include "platform/pipeline/package/package_internal.h"
#include "platform/pipeline/package/part_reference.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/SAX2.h>

#include <cstring>
#include <unordered_map>

#include "platform/xml/msxml.h"
#include "platform/xml/xml_error_route.h"
#include "platform/xml/xml_nswarning.h"

namespace xpspackage {

// ---- text ------------------------------------------------------------------------------------
std::string ToLowerAscii(std::string_view s) {
    std::string out(s);
    // Only A to Z change, whatever the locale, so the bytes of multi-byte UTF-8 characters stay as
    // they are.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string Utf8FromWide(const WCHAR* s) { return Utf16ToUtf8(s); }

std::u16string WideFromUtf8(std::string_view s) { return Utf8ToUtf16(s.data(), s.size(), Utf8Invalid::EachByte); }

std::string EscapeXmlAttr(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // One pass over the input, so the '&' of an entity just written is not escaped again. Both
    // kinds of quote are replaced, and the result fits an attribute quoted either way.
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string HrText(HRESULT hr) { return HresultToText(hr); }

// ---- work buffers ----------------------------------------------------------------------------
namespace {
// Holds up to two returned buffers for each thread, so at most 128 KiB lies idle there. Being
// thread_local, it needs no lock.
struct SpareBuffers {
    static constexpr size_t kKept = 2;
    std::unique_ptr<char[]> kept[kKept];
    size_t count = 0;
};
thread_local SpareBuffers tSpares;
}  // namespace

// A reused buffer still holds the bytes of its last user, so read only what has been written to it
// since.
WorkBuffer::WorkBuffer() {
    SpareBuffers& s = tSpares;
    bytes_ = s.count ? std::move(s.kept[--s.count]) : std::unique_ptr<char[]>(new char[size()]);
}

WorkBuffer::~WorkBuffer() {
    SpareBuffers& s = tSpares;
    // When two spares are already kept, the buffer is not moved and its unique_ptr frees it.
    if (bytes_ && s.count < SpareBuffers::kKept) s.kept[s.count++] = std::move(bytes_);
}

// ---- part names ------------------------------------------------------------------------------
namespace {
// Gives -1 for a character that is no hex digit, and callers test for that before they combine two
// values.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsUriPathChar(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // strchr also finds the terminating zero of its string, so a zero byte has to be excluded
    // separately.
    return std::strchr("-._~!$&'()*+,;=:@", c) != nullptr && c != 0;
}

// Checks one segment of a resolved name.
bool CheckSegment(std::string_view seg, std::string* why) {
    if (seg.empty()) {
        *why = "has an empty segment";
        return false;
    }
    // This refuses "." and ".." too, so callers deal with those segments before they come here.
    if (seg.back() == '.') {
        *why = "has a segment ending with '.'";
        return false;
    }
    for (size_t i = 0; i < seg.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(seg[i]);
        if (c == '%') {
            // Both digits must lie inside the segment: in "a%2" the '%' is at 1 and 1 + 2 reaches
            // the size of 3, so the escape is broken.
            if (i + 2 >= seg.size()) {
                *why = "has a broken percent escape";
                return false;
            }
            int h = HexValue(seg[i + 1]), l = HexValue(seg[i + 2]);
            if (h < 0 || l < 0) {
                *why = "has a broken percent escape";
                return false;
            }
            int v = h * 16 + l;
            // PartKey decodes escapes, so an escaped slash would turn into a separator there:
            // "/a%2Fb" would get the key of "/a/b".
            if (v == '/' || v == '\\') {
                *why = "has an escaped '/' or '\\'";
                return false;
            }
            i += 2;
        } else if (c == '\\') {
            *why = "contains '\\'";
            return false;
        } else if (c < 0x20 || c == 0x7F) {
            *why = "contains a control character";
            return false;
        }
    }
    return true;
}
}  // namespace

namespace {
// Calls `put` with each character of the comparison key of `name`; stops when it returns false.
template <class Put>
bool ForEachKeyChar(std::string_view name, Put put) {
    // Escapes are decoded first and the result is lowercased, so "/%41b" and "/ab" give the same
    // key. Decoding happens once: "%2541" becomes "%41" and stays so. A '%' without two hex digits
    // is kept as it is.
    for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c == '%' && i + 2 < name.size()) {
            int h = HexValue(name[i + 1]), l = HexValue(name[i + 2]);
            if (h >= 0 && l >= 0) {
                c = static_cast<char>(h * 16 + l);
                i += 2;
            }
        }
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (!put(c)) return false;
    }
    return true;
}
}  // namespace

std::string PartKey(std::string_view name) {
    // An escape shrinks from three characters to one and nothing grows, so the length of the name
    // is enough room.
    std::string out(name.size(), '\0');
    size_t n = 0;
    ForEachKeyChar(name, [&](char c) {
        out[n++] = c;
        return true;
    });
    out.resize(n);
    return out;
}

bool HasPartKey(std::string_view name, std::string_view key) {
    // A key is never longer than its name, so a longer one cannot match.
    if (key.size() > name.size()) return false;
    size_t n = 0;
    // Stops at the first difference. The last test refuses a key that goes on after the name has
    // ended. `key` must come from PartKey, as its own characters are neither decoded nor
    // lowercased here.
    return ForEachKeyChar(name, [&](char c) { return n < key.size() && key[n++] == c; }) && n == key.size();
}

// Resolves the reference first, then checks the segments as they were written. `*out` is set only
// on success.
bool ResolvePartName(std::string_view base, std::string_view ref, std::string* out, std::string* why) {
    if (ref.find_first_of("?#") != std::string_view::npos) {
        *why = "has a query or fragment";
        return false;
    }
    std::string path;
    if (!ResolveReference(base, ref, &path, why)) return false;
    // Every segment written in the reference is checked, those that ".." removes too.
    for (size_t pos = 0; pos <= ref.size();) {
        size_t next = ref.find('/', pos);
        if (next == std::string_view::npos) next = ref.size();
        std::string_view seg = ref.substr(pos, next - pos);
        // An empty segment is allowed at the start, where it comes from a leading '/', and at the
        // end, where the folder test below deals with it. In "a//b" the empty one lies at 2,
        // before the end, and is refused.
        if (seg.empty() && pos != 0 && next != ref.size()) {
            *why = "has an empty segment";
            return false;
        }
        if (!seg.empty() && seg != "." && seg != ".." && !CheckSegment(seg, why)) return false;
        pos = next + 1;
    }
    if (path.back() == '/') {
        *why = "names a folder, not a part";
        return false;
    }
    *out = std::move(path);
    return true;
}

// Takes a complete name and resolves nothing, so dot segments are refused instead of being
// removed. `*zipName` is set only on success.
bool ZipNameForPart(std::string_view name, std::string* zipName, std::string* why) {
    if (name.empty() || name[0] != '/') {
        *why = "does not start with '/'";
        return false;
    }
    if (name.back() == '/') {
        *why = "names a folder, not a part";
        return false;
    }
    std::string out;
    size_t pos = 1;
    while (pos <= name.size()) {
        size_t next = name.find('/', pos);
        if (next == std::string_view::npos) next = name.size();
        std::string_view seg = name.substr(pos, next - pos);
        pos = next + 1;
        if (seg == "." || seg == "..") {
            *why = "has a '.' or '..' segment";
            return false;
        }
        std::string enc;
        for (size_t i = 0; i < seg.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(seg[i]);
            // A valid escape is kept and a lone '%' is encoded, so "/a b%20c" gives "a%20b%20c"
            // and "/100%" gives "100%25".
            if (c == '%' && i + 2 < seg.size() && HexValue(seg[i + 1]) >= 0 &&
                HexValue(seg[i + 2]) >= 0) {
                enc += seg.substr(i, 3);
                i += 2;
            } else if (IsUriPathChar(c)) {
                enc += static_cast<char>(c);
            } else {
                static const char* hex = "0123456789ABCDEF";
                enc += '%';
                enc += hex[c >> 4];
                enc += hex[c & 15];
            }
        }
        // The encoded form is checked, so a backslash arrives as "%5C" and is refused as an
        // escaped one. Empty segments are refused here as well.
        if (!CheckSegment(enc, why)) return false;
        if (!out.empty()) out += '/';
        out += enc;
    }
    // The brackets are percent-encoded by now. PartKey decodes and lowercases them, so any
    // spelling of the name is caught.
    if (PartKey(out) == "[content_types].xml") {
        *why = "is the content types stream";
        return false;
    }
    *zipName = std::move(out);
    return true;
}

// For "/" the text after the last slash is empty, so the package itself needs no special case.
std::string RelsNameFor(std::string_view partName) {
    size_t last = partName.rfind('/');
    if (last == std::string_view::npos) return "/_rels/.rels";
    std::string out(partName.substr(0, last + 1));
    out += "_rels/";
    out += partName.substr(last + 1);
    out += ".rels";
    return out;
}

std::string ExtensionOf(std::string_view name) {
    size_t last = name.rfind('/');
    // Only the last segment counts: "/a.b/c" has no extension and "/a/b.tar.gz" has "gz". The case
    // is kept as written.
    std::string_view seg = last == std::string_view::npos ? name : name.substr(last + 1);
    size_t dot = seg.rfind('.');
    if (dot == std::string_view::npos) return {};
    return std::string(seg.substr(dot + 1));
}

// ---- fonts -----------------------------------------------------------------------------------
bool FontKeyFromPartName(const std::string& partName, uint8_t key[16]) {
    // The key is read from the last segment, without its extension and without braces around it.
    // What remains must be 32 hex digits, or 36 characters with hyphens at the GUID positions.
    size_t last = partName.rfind('/');
    std::string seg = last == std::string::npos ? partName : partName.substr(last + 1);
    size_t dot = seg.rfind('.');
    if (dot != std::string::npos) seg.resize(dot);
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') seg = seg.substr(1, seg.size() - 2);
    std::string digits;
    if (seg.size() == 36) {
        for (size_t i = 0; i < seg.size(); ++i) {
            bool hyphenAt = i == 8 || i == 13 || i == 18 || i == 23;
            // Refuses both a missing hyphen at one of the four places and a hyphen anywhere else.
            if (hyphenAt != (seg[i] == '-')) return false;
            if (!hyphenAt) digits += seg[i];
        }
    } else if (seg.size() == 32) {
        digits = seg;
    } else {
        return false;
    }
    // Bytes are taken in the order the digits are written, with no swapping of GUID fields. A bad
    // digit can leave `key` partly filled, so use it only after true.
    for (int i = 0; i < 16; ++i) {
        int h = HexValue(digits[2 * i]), l = HexValue(digits[2 * i + 1]);
        if (h < 0 || l < 0) return false;
        key[i] = static_cast<uint8_t>(h * 16 + l);
    }
    return true;
}

void ObfuscateFontHead(uint8_t* data, size_t size, const uint8_t key[16]) {
    // Runs through the key backwards, twice: byte 0 uses key[15], byte 15 key[0] and byte 16
    // key[15] again. XOR undoes itself, so the same call hides and restores the head. Shorter data
    // is changed only as far as it goes.
    for (size_t i = 0; i < size && i < 32; ++i) data[i] ^= key[15 - (i % 16)];
}

// ---- XML scanner -----------------------------------------------------------------------------
struct XmlScanner::Impl {
    xmlSAXHandler sax{};
    xmlParserCtxtPtr ctxt = nullptr;
    XmlMarkupGate gate;

    // Namespace names by the parser's pointer: libxml2 interns them in the parse's dictionary, so
    // a long name is measured once, not once for every element or attribute that uses it.
    std::unordered_map<const xmlChar*, size_t> nameLengths;
    std::vector<XmlAttr> attrs;  // of the element started, kept for the next one

    static XmlScanner* Self(void* ctx) { return static_cast<XmlScanner*>(ctx); }
    // No URI means no namespace and gives an empty view. The length is measured only when the
    // pointer is new to the map.
    std::string_view Namespace(const xmlChar* uri) {
        if (!uri) return {};
        auto [it, added] = nameLengths.try_emplace(uri, 0);
        if (added) it->second = std::strlen(reinterpret_cast<const char*>(uri));
        return std::string_view(reinterpret_cast<const char*>(uri), it->second);
    }

    // Turns libxml2's raw arrays into the attribute list and calls the scanner's callback. The
    // views point into parser memory or into a list reused for the next element, so the callback
    // must copy what it wants to keep.
    static void OnStart(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri, int,
                        const xmlChar**, int nbAttributes, int, const xmlChar** attributes) {
        XmlScanner* self = Self(ctx);
        if (self->failed_ || self->stopped_) return;
        std::vector<XmlAttr>& attrs = self->impl_->attrs;
        attrs.clear();
        for (int i = 0; i < nbAttributes; ++i) {
            // libxml2 passes five pointers for each attribute: local name, prefix, namespace,
            // start of value and end of value. The value has no terminating zero, so its length is
            // the distance between the last two.
            const xmlChar** a = attributes + 5 * i;
            XmlAttr at;
            at.local = reinterpret_cast<const char*>(a[0]);
            at.ns = self->impl_->Namespace(a[2]);
            at.value = std::string_view(reinterpret_cast<const char*>(a[3]), static_cast<size_t>(a[4] - a[3]));
            attrs.push_back(at);
        }
        // The old value is passed on, so the root gets 0 and its children 1. OnEnd takes the step
        // back.
        int depth = self->depth_++;
        if (depth == 0) self->sawRoot_ = true;
        self->prefix_ = prefix ? std::string_view(reinterpret_cast<const char*>(prefix)) : std::string_view();
        if (self->onStart_)
            self->onStart_(reinterpret_cast<const char*>(localname),
                           self->impl_->Namespace(uri), attrs,
                           depth);
        // The prefix points at parser memory, so it is dropped as soon as the callback returns.
        self->prefix_ = {};
    }
    static void OnEnd(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) { --Self(ctx)->depth_; }
    static void OnInternalSubset(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
        Self(ctx)->Fail("a DOCTYPE declaration is not allowed");
    }
    static void OnEntityDecl(void* ctx, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
        Self(ctx)->Fail("an entity declaration is not allowed");
    }
    // Knows only the predefined entities such as `amp` and `lt`; for other names it returns null.
    static xmlEntityPtr OnGetEntity(void*, const xmlChar* name) { return xmlGetPredefinedEntity(name); }
    static void OnError(void* ctx, xmlErrorPtr err) {
        if (!err || err->level == XML_ERR_WARNING) return;
        if (XmlNamespaceWarningOnly(err)) return;
        XmlScanner* self = Self(ctx);
        // The first failure keeps its message, and later errors that follow from it are ignored.
        if (self->failed_) return;
        std::string msg = err->message ? err->message : "malformed XML";
        while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
        // Inner line breaks become spaces, which keeps the message on one line.
        for (char& c : msg)
            if (c == '\n' || c == '\r') c = ' ';
        if (err->line > 0) msg += " (line " + std::to_string(err->line) + ")";
        self->failed_ = true;
        self->error_ = "malformed XML: " + msg;
    }
};

namespace {
// Errors libxml2 raises without a parser context (input conversion) name the scan's failure
// instead of going to stderr, while a chunk is parsed.
class ScanErrorRoute {
public:
    // Writes straight into the scanner's error text but does not mark the scan as failed. Feed
    // does that from the parser's result.
    explicit ScanErrorRoute(std::string* error) : route_(error, OnError, OnText) {}

private:
    XmlErrorRoute route_;
    static void OnError(void* ctx, xmlErrorPtr err) {
        auto* error = static_cast<std::string*>(ctx);
        if (!err || err->level < XML_ERR_ERROR || !error->empty()) return;
        std::string msg = err->message ? err->message : "the input cannot be decoded";
        while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
        *error = "malformed XML: " + msg;
    }
    static void OnText(void*, const char*, ...) {}
};
}  // namespace

XmlScanner::XmlScanner(StartFn onStart) : impl_(std::make_unique<Impl>()), onStart_(std::move(onStart)) {
    xmlInitParser();
    xmlSAXHandler& sax = impl_->sax;
    // Handlers left null are not called, so text and comments are passed over and no tree is built
    // from the elements.
    std::memset(&sax, 0, sizeof(sax));
    // libxml2 uses the namespace-aware and structured error handlers only when this mark is set.
    sax.initialized = XML_SAX2_MAGIC;
    sax.startElementNs = &Impl::OnStart;
    sax.endElementNs = &Impl::OnEnd;
    sax.internalSubset = &Impl::OnInternalSubset;
    sax.externalSubset = &Impl::OnInternalSubset;
    sax.entityDecl = &Impl::OnEntityDecl;
    sax.getEntity = &Impl::OnGetEntity;
    sax.serror = &Impl::OnError;
    // `this` becomes the context of the SAX callbacks, which is what Self casts back.
    impl_->ctxt = xmlCreatePushParserCtxt(&sax, this, nullptr, 0, nullptr);
    // The constructor does not throw here. The scanner starts out failed, so the first Feed
    // returns false with this reason.
    if (!impl_->ctxt) {
        failed_ = true;
        error_ = "out of memory for the XML parser";
        return;
    }
    xmlCtxtUseOptions(impl_->ctxt, XML_PARSE_NONET | XML_PARSE_NOWARNING | XML_PARSE_NOERROR);
    impl_->ctxt->replaceEntities = 0;
    impl_->ctxt->loadsubset = 0;
    impl_->ctxt->validate = 0;
}

int XmlScanner::Line() const { return impl_->ctxt ? xmlSAX2GetLineNumber(impl_->ctxt) : 0; }

XmlScanner::~XmlScanner() {
    if (impl_ && impl_->ctxt) {
        // xmlFreeParserCtxt does not free the document, so that is released first, while the
        // context can still be read.
        if (impl_->ctxt->myDoc) xmlFreeDoc(impl_->ctxt->myDoc);
        xmlFreeParserCtxt(impl_->ctxt);
    }
}

void XmlScanner::Fail(const std::string& why) {
    if (failed_) return;
    // The flag is set before the parser is stopped, so OnError cannot replace the caller's reason.
    failed_ = true;
    error_ = why;
    if (impl_->ctxt) xmlStopParser(impl_->ctxt);
}

void XmlScanner::Stop() {
    if (stopped_ || failed_) return;
    stopped_ = true;
    if (impl_->ctxt) xmlStopParser(impl_->ctxt);
}

// A failed scan keeps returning false, and a stopped one returns true and ignores further bytes.
bool XmlScanner::Feed(const char* data, size_t size, bool last) {
    if (failed_) return false;
    if (stopped_) return true;
    if (!impl_->gate.Scan(data, size)) {
        Fail(impl_->gate.Error());
        return false;
    }
    // With `last` set the loop runs even for an empty block, because libxml2 needs a closing call
    // to notice unfinished markup.
    while (size > 0 || last) {
        // xmlParseChunk takes an int, so large input goes in slices of 1 MiB. A final block of 2.5
        // MiB makes three calls, and only the third has `end` set.
        int n = size > (1 << 20) ? (1 << 20) : static_cast<int>(size);
        bool end = last && static_cast<size_t>(n) == size;
        int rc;
        {
            ScanErrorRoute route(&error_);
            rc = xmlParseChunk(impl_->ctxt, data, n, end ? 1 : 0);
        }
        if (failed_) return false;
        // Stopping makes libxml2 return an error code too, so this has to be tested before `rc`.
        if (stopped_) return true;
        if (rc != 0 || !impl_->ctxt->wellFormed) {
            failed_ = true;
            // A message left by a handler or by the error route is more exact and is kept.
            if (error_.empty()) error_ = "malformed XML";
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
        // After the closing call `last` is still true, so without this the loop would not end.
        if (end) break;
    }
    if (last && !sawRoot_) {
        failed_ = true;
        error_ = "no root element";
        return false;
    }
    return true;
}

}  // namespace xpspackage
