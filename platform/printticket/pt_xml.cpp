// XML helpers of the print-ticket provider: safe parsing, stream I/O, names and text.
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlsave.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/printticket/pt_internal.h"
#include "platform/xml/msxml.h"
#include "platform/xml/xml_error_route.h"
#include "platform/xml/xml_nswarning.h"

namespace pt {

// Control does not come back from here, so callers use it as a guard and go on without an else
// branch or a return.
void Fail(HRESULT hr, std::string text) { throw Error{hr, std::move(text)}; }

// The environment value is taken whole or ignored: one character outside letters, digits, '.', '-'
// and ':' or a length over 253 leaves the default host in place. As '/' is refused, the variable
// can change the host part but not the path. It is read again on every call.
std::string PrivateNamespaceUri() {
    std::string host = "schemas.example.com";
    if (const char* env = std::getenv("XPSFILTER_PRIVATE_NAMESPACE_HOST")) {
        std::string h = env;
        bool ok = !h.empty() && h.size() <= 253;
        for (char c : h)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':')) ok = false;
        if (ok) host = h;
    }
    return "http://" + host + "/oru/printing/2006/11/printschemakeywords";
}

// ---- parsing -------------------------------------------------------------------------------
namespace {

// One parse's record, shared by the handlers below through the parser context's _private. It lives
// on ParseXml's stack, so the handlers may use it only while that call runs.
struct ParseState {
    bool doctype = false;
    std::string firstError;
    bool nsError = false;   // a namespace fault that leaves names unresolved
    bool nsWarned = false;  // a namespace name libxml2 only warns about
    size_t maxNodes = 0;    // 0: no limit
    size_t nodes = 0;       // elements, attributes, namespace declarations, texts, comments, PIs
    bool inText = false;    // the last event added to a text node
    bool tooManyNodes = false;
    // The handlers libxml2 had installed, saved by CountNodes; they build the tree, and the
    // counting handlers forward to them.
    startElementNsSAX2Func startElement = nullptr;
    charactersSAXFunc characters = nullptr;
    cdataBlockSAXFunc cdataBlock = nullptr;
    commentSAXFunc comment = nullptr;
    processingInstructionSAXFunc processingInstruction = nullptr;
    endElementNsSAX2Func endElement = nullptr;
};

// Relies on the SAX user data being the parser context itself, which is libxml2's default.
ParseState* StateOf(void* ctx) {
    auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    return ctxt ? static_cast<ParseState*>(ctxt->_private) : nullptr;
}

void OnInternalSubset(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
    if (ParseState* s = StateOf(ctx)) s->doctype = true;
    // The event arrives at the start of the DOCTYPE, so stopping here keeps the declarations
    // inside it from being processed.
    xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
}

void OnStructuredError(void* ctx, xmlErrorPtr err) {
    ParseState* s = StateOf(ctx);
    if (!s || !err) return;
    if (XmlNamespaceWarningOnly(err)) {
        s->nsWarned = true;
        return;
    }
    // Set before the firstError test, because a namespace error must count even when an earlier
    // message has already been kept.
    if (err->domain == XML_FROM_NAMESPACE && err->level >= XML_ERR_ERROR) s->nsError = true;
    // The first error wins, since later ones are often consequences of it. Warnings never become
    // the reason.
    if (!s->firstError.empty() || err->level < XML_ERR_ERROR) return;
    std::string msg = err->message ? err->message : "malformed XML";
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.pop_back();
    for (char& c : msg)
        if (c == '\n' || c == '\r') c = ' ';
    if (err->line > 0) msg = "line " + std::to_string(err->line) + ": " + msg;
    s->firstError = msg;
}

// An error raised without a parser context (the input's conversion failed) and the plain texts
// libxml2 prints beside it: the first of them is the parse's reason, and nothing reaches stderr.
void OnContextlessError(void* data, xmlErrorPtr err) {
    auto* s = static_cast<ParseState*>(data);
    if (!s || !err || err->level < XML_ERR_ERROR || !s->firstError.empty()) return;
    std::string msg = err->message ? err->message : "the input could not be read";
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    s->firstError = msg;
}

void OnGenericText(void* data, const char* format, ...) {
    auto* s = static_cast<ParseState*>(data);
    if (!s || !s->firstError.empty()) return;
    char text[256];
    va_list args;
    va_start(args, format);
    // Longer text is cut to 255 characters plus the terminator.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::string msg = text;
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    // A piece holding only newlines or spaces is trimmed to nothing, which leaves firstError
    // empty, so the next piece can still supply the reason.
    s->firstError = msg;
}


// Counts what the tree will hold and stops the parse once it passes the limit, before the
// tree grows further.
bool AddNodes(void* ctx, size_t count, bool text) {
    ParseState* s = StateOf(ctx);
    if (!s || s->tooManyNodes) return false;
    // The parser may deliver one run of text in several calls. Only the first is counted; any
    // other counted event, or an end tag, ends the run.
    if (text && s->inText) return true;  // the same text node grows
    s->inText = text;
    s->nodes += count;
    if (s->maxNodes == 0 || s->nodes <= s->maxNodes) return true;
    s->tooManyNodes = true;
    xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
    return false;
}

void OnStartElement(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri,
                    int nbNamespaces, const xmlChar** namespaces, int nbAttributes, int nbDefaulted,
                    const xmlChar** attributes) {
    // An element with 2 namespace declarations and 3 attributes counts as 6, so a single tag with
    // a huge attribute list is also held to the limit.
    size_t count = 1 + static_cast<size_t>(std::max(0, nbNamespaces)) + static_cast<size_t>(std::max(0, nbAttributes));
    if (!AddNodes(ctx, count, false)) return;
    StateOf(ctx)->startElement(ctx, localname, prefix, uri, nbNamespaces, namespaces, nbAttributes, nbDefaulted,
                               attributes);
}

void OnEndElement(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* uri) {
    ParseState* s = StateOf(ctx);
    // Once the limit is passed, a start event may have been withheld, and forwarding its end would
    // close a node that was never opened.
    if (s->tooManyNodes) return;
    // Text after the end tag belongs to the parent and forms a new node, so it must be counted
    // anew.
    s->inText = false;
    s->endElement(ctx, localname, prefix, uri);
}

void OnCharacters(void* ctx, const xmlChar* text, int length) {
    if (AddNodes(ctx, 1, true)) StateOf(ctx)->characters(ctx, text, length);
}

void OnCdataBlock(void* ctx, const xmlChar* text, int length) {
    if (AddNodes(ctx, 1, false)) StateOf(ctx)->cdataBlock(ctx, text, length);
}

void OnComment(void* ctx, const xmlChar* text) {
    if (AddNodes(ctx, 1, false)) StateOf(ctx)->comment(ctx, text);
}

void OnProcessingInstruction(void* ctx, const xmlChar* target, const xmlChar* data) {
    if (AddNodes(ctx, 1, false)) StateOf(ctx)->processingInstruction(ctx, target, data);
}

// Routes the tree-building events through the counters above.
void CountNodes(xmlParserCtxt* ctxt, ParseState* state) {
    xmlSAXHandler* sax = ctxt->sax;
    state->startElement = sax->startElementNs;
    state->endElement = sax->endElementNs;
    state->characters = sax->characters;
    state->cdataBlock = sax->cdataBlock;
    state->comment = sax->comment;
    state->processingInstruction = sax->processingInstruction;
    if (state->startElement) sax->startElementNs = OnStartElement;
    if (state->endElement) sax->endElementNs = OnEndElement;
    if (state->characters) sax->characters = OnCharacters;
    if (state->cdataBlock) sax->cdataBlock = OnCdataBlock;
    if (state->comment) sax->comment = OnComment;
    if (state->processingInstruction) sax->processingInstruction = OnProcessingInstruction;
}

struct CtxtDeleter {
    void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};

}  // namespace

// Cheap checks on the raw bytes come first, then the parse with its handlers, then the verdicts
// from the most specific to the most general. Each refusal throws hrOnFail with the text led by
// what; only a failed context allocation reports E_OUTOFMEMORY. The caller owns the returned tree,
// and a maxNodes of 0 means no limit.
XmlDoc ParseXml(const std::string& bytes, const char* what, HRESULT hrOnFail, size_t maxNodes) {
    // A local static is initialised once even when several threads arrive together, so libxml2's
    // global setup is done before any of them parses.
    static const bool initialised = [] {
        xmlInitParser();
        return true;
    }();
    (void)initialised;
    if (Trim(bytes).empty()) Fail(hrOnFail, std::string(what) + ": the document is empty");
    if (bytes.size() > kMaxDocumentBytes)
        Fail(hrOnFail, std::string(what) + ": the document is larger than 16 MiB");
    // An empty string means the markup was accepted; otherwise it is the reason. This runs before
    // libxml2 sees the bytes.
    if (std::string refusal = XmlMarkupGate::Check(bytes.data(), bytes.size()); !refusal.empty())
        Fail(hrOnFail, std::string(what) + ": " + refusal);
    // The parser takes the length as an int; the size check above keeps the cast from overflowing.
    std::unique_ptr<xmlParserCtxt, CtxtDeleter> ctxt(
        xmlCreateMemoryParserCtxt(bytes.data(), static_cast<int>(bytes.size())));
    if (!ctxt) Fail(E_OUTOFMEMORY, std::string(what) + ": out of memory");
    ParseState state;
    // Dropping blank nodes spares the tree the indentation between elements, and merging CDATA
    // into text lets readers deal with one kind of text node.
    xmlCtxtUseOptions(ctxt.get(), XML_PARSE_NONET | XML_PARSE_NOBLANKS | XML_PARSE_NOCDATA);
    ctxt->_private = &state;
    ctxt->sax->internalSubset = OnInternalSubset;
    ctxt->sax->externalSubset = nullptr;
    ctxt->sax->serror = OnStructuredError;
    ctxt->sax->warning = nullptr;
    ctxt->vctxt.error = nullptr;
    ctxt->vctxt.warning = nullptr;
    state.maxNodes = maxNodes;
    CountNodes(ctxt.get(), &state);
    {
        // The route is confined to this block, so it covers the parse alone.
        XmlErrorRoute route(&state, OnContextlessError, OnGenericText);
        xmlParseDocument(ctxt.get());
    }
    // Freeing a parser context does not free its tree. Ownership moves to doc at once, so each
    // Fail below releases the tree, and the context keeps no second pointer to it.
    XmlDoc doc(ctxt->myDoc);
    ctxt->myDoc = nullptr;
    // This and the DOCTYPE check precede the well-formedness check because a handler stopped the
    // parse in both cases; the caller should get that reason rather than a general syntax message.
    if (state.tooManyNodes)
        Fail(hrOnFail, std::string(what) + ": more than " + std::to_string(maxNodes) +
                           " elements, attributes and other nodes, the limit of a print ticket");
    if (state.doctype || (doc && (doc->intSubset || doc->extSubset)))
        Fail(hrOnFail, std::string(what) + ": document type declarations (DOCTYPE) are not allowed");
    if (!ctxt->wellFormed || !doc) {
        std::string msg = state.firstError.empty() ? "not well-formed XML" : state.firstError;
        Fail(hrOnFail, std::string(what) + ": not well-formed XML: " + msg);
    }
    // An undeclared prefix (xsi:type without its xmlns:xsi) leaves names the merge cannot
    // resolve: the ticket would pass here and fail later as someone else's fault.
    if (state.nsError || (!ctxt->nsWellFormed && !state.nsWarned)) {
        std::string msg = state.firstError.empty() ? "a namespace prefix is not declared" : state.firstError;
        Fail(hrOnFail, std::string(what) + ": not namespace-well-formed XML: " + msg);
    }
    if (!xmlDocGetRootElement(doc.get())) Fail(hrOnFail, std::string(what) + ": no root element");
    return doc;
}

// Reads until a call yields zero bytes, so short reads are fine. A failed read keeps the stream's
// own HRESULT, whereas an oversized document gets hrOnFail.
std::string ReadStream(IStream* stream, const char* what, HRESULT hrOnFail) {
    std::string out;
    constexpr ULONG kChunk = 65536;
    std::unique_ptr<char[]> buffer(new char[kChunk]);  // not cleared: only what was read is used
    for (;;) {
        ULONG got = 0;
        HRESULT hr = stream->Read(buffer.get(), kChunk, &got);
        if (FAILED(hr)) Fail(hr, std::string("cannot read the ") + what);
        if (got == 0) break;
        // Without this test a wrong count would make the append below read past the buffer.
        if (got > kChunk) Fail(E_UNEXPECTED, std::string("the stream of the ") + what + " misreported a read");
        // Tested before appending, so the string never grows beyond the limit.
        if (out.size() + got > kMaxDocumentBytes)
            Fail(hrOnFail, std::string(what) + ": the document is larger than 16 MiB");
        out.append(buffer.get(), got);
    }
    return out;
}

void WriteStream(IStream* stream, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // Offers at most 1 MiB at a time: 2.5 MiB goes out as 1, 1 and 0.5 if the stream takes
        // everything. The position advances by what was written, so a partial write is resumed
        // from there.
        ULONG chunk = static_cast<ULONG>(std::min<size_t>(bytes.size() - done, 1u << 20));
        ULONG written = 0;
        HRESULT hr = stream->Write(bytes.data() + done, chunk, &written);
        if (FAILED(hr)) Fail(hr, "cannot write the result stream");
        // Success with no progress would otherwise loop forever.
        if (written == 0) Fail(STG_E_WRITEFAULT, "the result stream took no bytes");
        done += written;
    }
}

// The output is UTF-8 whatever encoding the source had, and is indented where libxml2 can do so.
// The buffer belongs to libxml2 and must go back through xmlFree.
std::string Serialize(xmlDoc* doc) {
    xmlChar* mem = nullptr;
    int size = 0;
    xmlDocDumpFormatMemoryEnc(doc, &mem, &size, "UTF-8", 1);
    if (!mem) Fail(E_OUTOFMEMORY, "cannot serialise the document");
    std::string out(reinterpret_cast<const char*>(mem), static_cast<size_t>(size));
    xmlFree(mem);
    return out;
}

// ---- names ---------------------------------------------------------------------------------
bool IsElement(const xmlNode* n) { return n && n->type == XML_ELEMENT_NODE; }

// Compares the URI, not the prefix, so documents may bind any prefix they like.
bool InNamespace(const xmlNode* n, const char* uri) {
    return n && n->ns && n->ns->href && std::strcmp(reinterpret_cast<const char*>(n->ns->href), uri) == 0;
}

bool IsPsf(const xmlNode* n, const char* local) {
    return IsElement(n) && InNamespace(n, kPsfUri) && std::strcmp(reinterpret_cast<const char*>(n->name), local) == 0;
}

// Finds only attributes without a namespace: a prefixed x:name does not match "name". An empty
// attribute gives true and "", an absent one gives false and leaves *value untouched.
bool GetAttr(const xmlNode* n, const char* name, std::string* value) {
    if (!IsElement(n)) return false;
    for (const xmlAttr* a = n->properties; a; a = a->next) {
        if (a->ns) continue;
        if (std::strcmp(reinterpret_cast<const char*>(a->name), name) != 0) continue;
        xmlChar* v = xmlNodeListGetString(n->doc, a->children, 1);
        *value = v ? reinterpret_cast<const char*>(v) : "";
        xmlFree(v);
        return true;
    }
    return false;
}

// Absent and empty attributes look the same here; use GetAttr where the difference matters.
std::string Attr(const xmlNode* n, const char* name) {
    std::string v;
    GetAttr(n, name, &v);
    return v;
}

bool GetNsAttr(const xmlNode* n, const char* uri, const char* local, std::string* value) {
    if (!IsElement(n)) return false;
    for (const xmlAttr* a = n->properties; a; a = a->next) {
        if (!a->ns || !a->ns->href || std::strcmp(reinterpret_cast<const char*>(a->ns->href), uri) != 0) continue;
        if (std::strcmp(reinterpret_cast<const char*>(a->name), local) != 0) continue;
        xmlChar* v = xmlNodeListGetString(n->doc, a->children, 1);
        *value = v ? reinterpret_cast<const char*>(v) : "";
        xmlFree(v);
        return true;
    }
    return false;
}

// For an element this joins the text of all its descendants, not just its direct text.
std::string Text(const xmlNode* n) {
    xmlChar* v = xmlNodeGetContent(n);
    std::string s = v ? reinterpret_cast<const char*>(v) : "";
    xmlFree(v);
    return s;
}

std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

namespace {
// Bytes from 0x80 up pass without being decoded, so names in non-ASCII UTF-8 are accepted. A colon
// is refused, which ResolveQName relies on.
bool IsNcName(const std::string& s) {
    if (s.empty()) return false;
    unsigned char c0 = static_cast<unsigned char>(s[0]);
    if (!(std::isalpha(c0) || c0 == '_' || c0 >= 0x80)) return false;
    for (unsigned char c : s)
        if (!(std::isalnum(c) || c == '_' || c == '-' || c == '.' || c >= 0x80)) return false;
    return true;
}
}  // namespace

// Prefixes are looked up from context upwards through its ancestors, so context must be the node
// where the text stands. Without a prefix the default namespace applies, or none if there is none.
// On false, *out is unchanged.
bool ResolveQName(const xmlNode* context, const std::string& raw, QName* out) {
    std::string text = Trim(raw);
    size_t colon = text.find(':');
    std::string prefix = colon == std::string::npos ? "" : text.substr(0, colon);
    std::string local = colon == std::string::npos ? text : text.substr(colon + 1);
    // Splitting at the first colon leaves "b:c" as the local part of "a:b:c", which is refused.
    // The colon test also refuses ":x", whose empty prefix would otherwise pass for no prefix at
    // all.
    if (!IsNcName(local) || (colon != std::string::npos && !IsNcName(prefix))) return false;
    xmlNs* ns = xmlSearchNs(context->doc, const_cast<xmlNode*>(context),
                            prefix.empty() ? nullptr : reinterpret_cast<const xmlChar*>(prefix.c_str()));
    if (!prefix.empty() && (!ns || !ns->href)) return false;
    out->ns = ns && ns->href ? reinterpret_cast<const char*>(ns->href) : "";
    out->local = local;
    return true;
}

// False covers both a missing name attribute and one that does not resolve.
bool NameOf(const xmlNode* n, QName* out) {
    std::string v;
    return GetAttr(n, "name", &v) && ResolveQName(n, v, out);
}

// Known namespaces get a fixed prefix, whatever the document itself uses; others are written out
// as {uri}local.
std::string Describe(const QName& q) {
    if (q.ns == kPskUri) return "psk:" + q.local;
    if (q.ns == kPsfUri) return "psf:" + q.local;
    if (q.ns.empty()) return q.local;
    return "{" + q.ns + "}" + q.local;
}

std::string Where(const xmlNode* n) {
    std::string s = "psf:";
    s += reinterpret_cast<const char*>(n->name);
    std::string name;
    if (GetAttr(n, "name", &name)) s += " \"" + name + "\"";
    long line = xmlGetLineNo(n);
    if (line > 0) s += " (line " + std::to_string(line) + ")";
    return s;
}

// Together with NextElement this walks the child elements, passing over text and comments. Both
// accept null and return null at the end.
xmlNode* FirstChildElement(const xmlNode* n) {
    for (xmlNode* c = n ? n->children : nullptr; c; c = c->next)
        if (IsElement(c)) return c;
    return nullptr;
}

xmlNode* NextElement(const xmlNode* n) {
    for (xmlNode* c = n ? n->next : nullptr; c; c = c->next)
        if (IsElement(c)) return c;
    return nullptr;
}

xmlNode* FindPsfChild(const xmlNode* parent, const char* local) {
    for (xmlNode* c = FirstChildElement(parent); c; c = NextElement(c))
        if (IsPsf(c, local)) return c;
    return nullptr;
}

// Compares resolved names, so the same name under different prefixes matches. Children whose name
// is missing or unresolvable are skipped, and the first of several duplicates wins.
xmlNode* FindNamedPsfChild(const xmlNode* parent, const char* local, const QName& name) {
    for (xmlNode* c = FirstChildElement(parent); c; c = NextElement(c)) {
        QName q;
        if (IsPsf(c, local) && NameOf(c, &q) && q == name) return c;
    }
    return nullptr;
}

// False means the text is not an integer, and *value stays untouched. A number too large for
// int64_t still returns true, clamped to the nearest bound, and only outOfRange tells, so callers
// that care must pass it.
bool ParseInt(const std::string& raw, int64_t* value, bool* outOfRange) {
    std::string t = Trim(raw);
    size_t i = 0;
    bool neg = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        neg = t[0] == '-';
        i = 1;
    }
    if (i == t.size()) return false;
    // The negative side reaches one further, so "-9223372036854775808" is in range while the same
    // digits without the sign are not.
    const uint64_t limit = neg ? uint64_t{1} << 63 : static_cast<uint64_t>(INT64_MAX);
    uint64_t v = 0;
    bool over = false;
    for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(t[i] - '0');
        // Tests v * 10 + digit > limit without computing it, as the product could wrap. For
        // 9223372036854775808 the last step has v = 922337203685477580 and digit 8; (limit - 8) /
        // 10 is 922337203685477579, so it is over.
        if (over || v > (limit - digit) / 10) {
            over = true;  // the digits are still checked
            continue;
        }
        v = v * 10 + digit;
    }
    if (over) v = limit;
    if (!neg)
        *value = static_cast<int64_t>(v);
    else
        *value = v == limit ? INT64_MIN : -static_cast<int64_t>(v);
    if (outOfRange) *outOfRange = over;
    return true;
}

// ---- text ----------------------------------------------------------------------------------
BSTR Utf8ToBstr(const std::string& text) {
    std::u16string w = Utf8ToUtf16(text.data(), text.size(), Utf8Invalid::EachByte);
    return SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
}

}  // namespace pt
