// Text conversion, error text, input feeding and the parse policy shared by DOM and SAX.
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <climits>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "platform/com/com_utf.h"
#include "platform/xml/xml_internal.h"
#include "platform/xml/xml_nswarning.h"

namespace xmlimpl {

// ---- text ----------------------------------------------------------------------------------
HRESULT MakeBstr(const char* text, size_t length, BSTR* out) {
    if (!out) return E_POINTER;
    // Names and values are mostly ASCII: widened straight into the string.
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    // The length is bounded before it is cast to UINT. When the ASCII prefix covers the whole
    // text, one byte becomes one UTF-16 unit, so the string is allocated at its final size and
    // filled in place: "item" takes 4 units and no temporary.
    if (length <= 0x7FFFFFFFu && com_utf::AsciiPrefix(bytes, length) == length) {
        *out = SysAllocStringLen(nullptr, static_cast<UINT>(length));
        if (!*out) return E_OUTOFMEMORY;
        com_utf::CopyAscii(bytes, length, *out);
        return S_OK;
    }
    // A single byte outside ASCII sends the whole text through a temporary, because the unit count
    // then differs from the byte count: é is two bytes in UTF-8 but one unit in UTF-16.
    std::u16string w = Utf16(text, length);
    *out = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

// ---- error text ----------------------------------------------------------------------------
namespace {
// Held by thread, so a failure on one thread does not overwrite the text another is about to
// report. ErrorText hands out a reference to this string, so a caller that needs the text beyond
// the next SetErrorText or ClearErrorText must copy it.
thread_local std::string tError;
}
void SetErrorText(const std::string& text) { tError = text; }
void ClearErrorText() { tError.clear(); }
const std::string& ErrorText() { return tError; }

std::string DescribeFailure(const ParseGuard& guard, const char* what) {
    std::string text = what;
    if (guard.dtdSeen) {
        text += ": a document type declaration (DTD) is not allowed";
    } else if (guard.hasError) {
        text += ": ";
        std::string m = guard.message;
        while (!m.empty() && (m.back() == '\n' || m.back() == '\r' || m.back() == ' ')) m.pop_back();
        text += m.empty() ? "not well-formed XML" : m;
        if (guard.line > 0) text += " (line " + std::to_string(guard.line) + ", column " + std::to_string(guard.column) + ")";
    } else {
        text += ": not well-formed XML";
    }
    return text;
}

// ---- start-tag order -----------------------------------------------------------------------
namespace {
bool IsSpace(xmlChar c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Compares the raw bytes of the tag with a split name without building a string. For "p:id" the
// length must be 1 + 1 + 2 = 4 and the colon must sit at index 1. The length test comes first and
// keeps the comparisons inside the name.
bool SameQName(const xmlChar* begin, size_t length, const xmlChar* prefix, const xmlChar* local) {
    size_t pl = prefix ? std::strlen(C(prefix)) : 0;
    size_t ll = std::strlen(C(local));
    if (prefix) {
        return length == pl + 1 + ll && std::memcmp(begin, prefix, pl) == 0 && begin[pl] == ':' &&
               std::memcmp(begin + pl + 1, local, ll) == 0;
    }
    return length == ll && std::memcmp(begin, local, ll) == 0;
}

// Declarations and attributes arrive in the order of the tag, so each name is first tried
// against the next one not yet taken; after a miss, names go through an index of all of them.
constexpr int kNoMatch = INT32_MIN;

// Both kinds of entry share one int: declaration i is i itself and attribute i is -1 - i, so
// attribute 0 is -1 and attribute 2 is -3. libxml2 passes two pointers a declaration (prefix, URI)
// and five an attribute (local name, prefix, URI, value begin, value end), hence the factors 2 and
// 5.
class TagMatch {
public:
    TagMatch(int nbNamespaces, const xmlChar** namespaces, int nbAttributes, const xmlChar** attributes)
        : nbNs_(nbNamespaces), ns_(namespaces), nbAttr_(nbAttributes), attr_(attributes) {}

    // The order entry of the declaration or attribute named [name, name + length); kNoMatch
    // when there is none left of that name.
    int Take(const xmlChar* name, size_t length) {
        // The sixth character decides: "xmlns" and "xmlns:p" are declarations, while "xmlnsp" is
        // an ordinary attribute.
        bool declaration = length >= 5 && std::memcmp(name, "xmlns", 5) == 0 && (length == 5 || name[5] == ':');
        std::string_view declared = declaration && length > 5 ? std::string_view(C(name) + 6, length - 6) : std::string_view();
        if (declaration) {
            Skip(nextNs_, 0);
            if (nextNs_ < nbNs_ && NsKey(nextNs_) == declared && (length == 5) == !ns_[2 * nextNs_]) return Mark(nextNs_++, 0);
        } else {
            Skip(nextAttr_, nbNs_);
            if (nextAttr_ < nbAttr_ && SameQName(name, length, attr_[5 * nextAttr_ + 1], attr_[5 * nextAttr_]))
                return -1 - Mark(nextAttr_++, nbNs_);
        }
        if (index_.empty()) BuildIndex();
        std::string key = declaration ? (length == 5 ? std::string("xmlns") : "xmlns:" + std::string(declared))
                                      : std::string(C(name), length);
        auto found = index_.find(key);
        // An entry is handed out once. A second use of the same name finds it marked and gives
        // kNoMatch, which makes StartTagOrder drop the whole order.
        if (found == index_.end() || used_[static_cast<size_t>(found->second)]) return kNoMatch;
        used_[static_cast<size_t>(found->second)] = true;
        return found->second < nbNs_ ? found->second : -1 - (found->second - nbNs_);
    }

private:
    int nbNs_;
    const xmlChar** ns_;
    int nbAttr_;
    const xmlChar** attr_;
    int nextNs_ = 0;
    int nextAttr_ = 0;
    // Stays empty until BuildIndex runs. Until then Mark and Skip have nothing to do, because
    // everything before the two cursors is taken and everything after them is free.
    std::vector<bool> used_;                    // namespaces first, then attributes
    std::unordered_map<std::string, int> index_;  // by the name as written in the tag

    std::string_view NsKey(int i) const { return ns_[2 * i] ? std::string_view(C(ns_[2 * i])) : std::string_view(); }
    int Mark(int i, int offset) {
        if (!used_.empty()) used_[static_cast<size_t>(i + offset)] = true;
        return i;
    }
    void Skip(int& next, int offset) const {
        if (used_.empty()) return;
        int end = offset == 0 ? nbNs_ : nbAttr_;
        while (next < end && used_[static_cast<size_t>(next + offset)]) ++next;
    }
    // The entries already taken in sequence have to be marked here, since Mark recorded nothing
    // while used_ was empty. Without that, an attribute taken before the index existed could be
    // handed out again.
    void BuildIndex() {
        used_.assign(static_cast<size_t>(nbNs_ + nbAttr_), false);
        for (int i = 0; i < nextNs_; ++i) used_[static_cast<size_t>(i)] = true;
        for (int i = 0; i < nextAttr_; ++i) used_[static_cast<size_t>(nbNs_ + i)] = true;
        index_.reserve(used_.size());
        for (int i = 0; i < nbNs_; ++i)
            index_.emplace(ns_[2 * i] ? "xmlns:" + std::string(NsKey(i)) : std::string("xmlns"), i);
        for (int i = 0; i < nbAttr_; ++i) {
            const xmlChar* prefix = attr_[5 * i + 1];
            std::string qname = prefix ? std::string(C(prefix)) + ":" + C(attr_[5 * i]) : std::string(C(attr_[5 * i]));
            index_.emplace(std::move(qname), nbNs_ + i);
        }
    }
};
}  // namespace

void StartTagOrder(xmlParserCtxtPtr ctxt, const xmlChar* localname, const xmlChar* prefix,
                   int nbNamespaces, const xmlChar** namespaces, int nbAttributes,
                   const xmlChar** attributes, std::vector<int>& order) {
    // Reads the tag again from the parser's input buffer, because the SAX callback gives
    // declarations and attributes in two separate arrays. For <e a="1" xmlns:p="u" b="2"> the
    // order becomes -1, 0, -2. When the tag cannot be matched the order is left empty, which
    // callers take as "not known".
    order.clear();
    if (!ctxt || !ctxt->input || !ctxt->input->base || !ctxt->input->cur) return;
    const xmlChar* base = ctxt->input->base;
    const xmlChar* end = ctxt->input->cur;
    const xmlChar* p = end;
    while (p > base && p[-1] != '<') --p;
    if (p == base) return;
    // Element name.
    const xmlChar* n = p;
    while (p < end && !IsSpace(*p) && *p != '>' && *p != '/') ++p;
    // The nearest '<' before the read position must open this very element. If another name stands
    // there, the text is not the tag being reported and nothing is concluded from it.
    if (!SameQName(n, static_cast<size_t>(p - n), prefix, localname)) return;
    TagMatch match(nbNamespaces, namespaces, nbAttributes, attributes);
    for (;;) {
        while (p < end && IsSpace(*p)) ++p;
        if (p >= end || *p == '>' || *p == '/') break;
        const xmlChar* nameBegin = p;
        while (p < end && !IsSpace(*p) && *p != '=') ++p;
        size_t nameLength = static_cast<size_t>(p - nameBegin);
        while (p < end && IsSpace(*p)) ++p;
        if (p >= end || *p != '=') return order.clear();
        ++p;
        while (p < end && IsSpace(*p)) ++p;
        if (p >= end || (*p != '"' && *p != '\'')) return order.clear();
        xmlChar quote = *p++;
        while (p < end && *p != quote) ++p;
        if (p >= end) return order.clear();
        ++p;
        int found = match.Take(nameBegin, nameLength);
        if (found == kNoMatch) return order.clear();
        order.push_back(found);
    }
    // A partial order is of no use to a caller that maps entries to nodes by index, so the count
    // must equal declarations plus attributes.
    if (static_cast<int>(order.size()) != nbNamespaces + nbAttributes) order.clear();
}

// ---- policy --------------------------------------------------------------------------------
namespace {
void RecordError(ParseGuard* guard, const xmlError* error) {
    if (!guard || !error) return;
    if (error->level < XML_ERR_ERROR) return;  // warnings are not failures
    if (XmlNamespaceWarningOnly(error)) return;
    // The first error is kept, as later ones are often its consequences. For parser errors libxml2
    // puts the column in int2.
    if (guard->hasError) return;
    guard->hasError = true;
    guard->message = error->message ? error->message : "";
    guard->line = error->line;
    guard->column = error->int2;
    guard->code = error->code;
}

void StructuredError(void* ctx, xmlErrorPtr error) { RecordError(GuardOf(ctx), error); }

// An error without a parser context: the input conversion failed. Says in which encoding and
// where in the input bytes, as its line is not known.
void RoutedError(void* ctx, xmlErrorPtr error) {
    auto* guard = static_cast<ParseGuard*>(ctx);
    // hasError is tested here as well as in RecordError, since otherwise the encoding and byte
    // position below would be added to the message of an earlier error.
    if (!guard || !error || error->level < XML_ERR_ERROR || guard->hasError) return;
    RecordError(guard, error);
    xmlParserCtxtPtr ctxt = guard->ctxt;
    if (!ctxt || !ctxt->input || !ctxt->input->buf) return;
    xmlParserInputBufferPtr buf = ctxt->input->buf;
    std::string what = error->domain == XML_FROM_I18N && buf->encoder && buf->encoder->name
                           ? std::string("the input is not valid ") + buf->encoder->name + ": "
                           : std::string();
    std::string m = guard->message;
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    guard->message = what + m + " (after byte " + std::to_string(buf->rawconsumed) + " of the input)";
}

// Plain texts libxml2 prints beside such errors ("xmlParseChunk: encoder error").
void RoutedText(void* ctx, const char* format, ...) {
    auto* guard = static_cast<ParseGuard*>(ctx);
    if (!guard || guard->hasError) return;
    char text[256];
    va_list args;
    va_start(args, format);
    // Output longer than the buffer is cut and still terminated. This text counts only when no
    // error has been recorded before it.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    guard->hasError = true;
    guard->message = text;
}

// Serves as both subset callbacks. Setting dtdSeen makes the feed and DescribeFailure treat the
// input as refused, and stopping the parser here keeps it from going on to the declarations.
void RefuseDoctype(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
    ParseGuard* guard = GuardOf(ctx);
    if (!guard) return;
    guard->dtdSeen = true;
    if (guard->ctxt) xmlStopParser(guard->ctxt);
}

xmlParserInputPtr RefuseEntity(void* ctx, const xmlChar*, const xmlChar*) {
    ParseGuard* guard = GuardOf(ctx);
    if (guard && guard->ctxt) {
        guard->dtdSeen = true;
        xmlStopParser(guard->ctxt);
    }
    return nullptr;
}

xmlEntityPtr PredefinedOnly(void*, const xmlChar* name) { return xmlGetPredefinedEntity(name); }
}  // namespace

ErrorRoute::ErrorRoute(ParseGuard* guard) : XmlErrorRoute(guard, RoutedError, RoutedText) {}

// Callbacks receive the parser context, whose _private holds the guard.
ParseGuard* GuardOf(void* ctx) {
    // The result is null until AttachGuard has run, for instance while the parser context is still
    // being created, so the callbacks test it.
    if (!ctx) return nullptr;
    return static_cast<ParseGuard*>(static_cast<xmlParserCtxtPtr>(ctx)->_private);
}

void AttachGuard(xmlParserCtxtPtr ctxt, ParseGuard* guard) {
    ctxt->_private = guard;
    guard->ctxt = ctxt;
}

// Expects a handler already filled with the SAX2 defaults and replaces the parts that deal with
// DTDs, entities and errors. libxml2 skips callbacks that are null, so declarations and entity
// references leave nothing in the tree.
void InstallPolicy(xmlSAXHandler& sax) {
    sax.internalSubset = RefuseDoctype;
    sax.externalSubset = RefuseDoctype;
    sax.resolveEntity = RefuseEntity;
    sax.getEntity = PredefinedOnly;
    sax.getParameterEntity = nullptr;
    sax.entityDecl = nullptr;
    sax.notationDecl = nullptr;
    sax.attributeDecl = nullptr;
    sax.elementDecl = nullptr;
    sax.unparsedEntityDecl = nullptr;
    sax.reference = nullptr;
    sax.serror = StructuredError;
    sax.error = nullptr;
    sax.warning = nullptr;
    sax.fatalError = nullptr;
    // libxml2 calls serror only for a handler that carries this mark; without it errors would not
    // reach the guard.
    sax.initialized = XML_SAX2_MAGIC;
}

// ---- input ---------------------------------------------------------------------------------
HRESULT FeedInput(const VARIANT& input, FeedSink& sink) {
    if (input.vt == VT_BSTR) {
        std::string text = Utf8(input.bstrVal);
        size_t done = 0;
        bool first = true;
        // The test of first makes empty text feed one block of length 0, so the sink still gets
        // its opening call. The text has become UTF-8 by now, so the sink is told to ignore an
        // encoding named in the XML declaration.
        while (first || done < text.size()) {
            size_t n = std::min(kReadBlock, text.size() - done);
            if (!sink.Feed(text.data() + done, n, first, true)) return S_OK;
            first = false;
            done += n;
        }
        sink.Finish();
        return S_OK;
    }
    if ((input.vt != VT_UNKNOWN && input.vt != VT_DISPATCH) || !input.punkVal) {
        SetErrorText("XML input: expected a stream (VT_UNKNOWN) or XML text (VT_BSTR)");
        return E_INVALIDARG;
    }
    ComPtr<ISequentialStream> stream;
    // S_OK from this function means the input could be read, not that it was good XML: a sink that
    // refuses a block ends the loop with S_OK and keeps the reason itself. The second query serves
    // objects that answer only to IStream, which derives from ISequentialStream.
    if (FAILED(input.punkVal->QueryInterface(IID_ISequentialStream, reinterpret_cast<void**>(&stream))) || !stream) {
        ComPtr<IStream> full;
        if (FAILED(input.punkVal->QueryInterface(IID_IStream, reinterpret_cast<void**>(&full))) || !full) {
            SetErrorText("XML input: the object is not a stream");
            return E_INVALIDARG;
        }
        stream = full.Get();
    }
    // Not cleared: only the bytes the stream reports are read.
    std::unique_ptr<char[]> storage(new (std::nothrow) char[kReadBlock]);
    if (!storage) return E_OUTOFMEMORY;
    char* block = storage.get();
    bool first = true;
    for (;;) {
        size_t have = 0;
        bool atEnd = false;
        // The first block carries at least four bytes so that the encoding can be detected.
        do {
            ULONG got = 0;
            HRESULT hr = stream->Read(block + have, static_cast<ULONG>(kReadBlock - have), &got);
            if (FAILED(hr)) {
                SetErrorText(std::string("XML input: reading the stream failed with ") + HresultToText(hr));
                return hr;
            }
            // Checked before have grows, since a count that is too large would place the next read
            // outside the block.
            if (got > kReadBlock - have) {
                SetErrorText("XML input: the stream reported more bytes than asked for");
                return XML_E_READ_FAILED;
            }
            if (got == 0) atEnd = true;
            have += got;
        } while (first && have < 4 && !atEnd);
        // A three-byte stream is read as 3 and then 0 bytes: it is fed once with 3 bytes and
        // finished. An empty stream is still fed once, with length 0. A read of 0 after full
        // blocks adds no empty block.
        if (have > 0 || first) {
            if (!sink.Feed(block, have, first, false)) return S_OK;
            first = false;
        }
        if (atEnd) break;
    }
    sink.Finish();
    return S_OK;
}

// A block goes through the gate before the parser sees it, and the encoding choice must reach the
// gate before its first scan. On the first block there may be no parser yet, hence the test before
// stopping it.
bool PassGate(XmlMarkupGate& gate, ParseGuard& guard, const char* data, size_t length, bool first, bool ignoreEncoding) {
    if (first && ignoreEncoding) gate.IgnoreDeclaredEncoding();
    if (gate.Scan(data, length)) return true;
    if (!guard.hasError) {
        guard.hasError = true;
        guard.message = gate.Reason();
        guard.line = static_cast<int>(gate.Line());
        guard.column = static_cast<int>(gate.Column());
    }
    if (guard.ctxt) xmlStopParser(guard.ctxt);
    return false;
}

void EnsureLibxml() {
    // The initialiser of a function-local static runs once even when several threads arrive
    // together; the others wait for it.
    static const bool initialised = [] {
        xmlInitParser();
        return true;
    }();
    (void)initialised;
}

}  // namespace xmlimpl
