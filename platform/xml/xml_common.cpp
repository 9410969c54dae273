// Text conversion, error text, input feeding and the parse policy shared by DOM and SAX.
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <cstring>

#include "platform/xml/xml_internal.h"

namespace xmlimpl {

// ---- text ----------------------------------------------------------------------------------
HRESULT MakeBstr(const char* text, size_t length, BSTR* out) {
    if (!out) return E_POINTER;
    std::u16string w = Utf16(text, length);
    *out = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

// ---- error text ----------------------------------------------------------------------------
namespace {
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

bool SameQName(const xmlChar* begin, size_t length, const xmlChar* prefix, const xmlChar* local) {
    size_t pl = prefix ? std::strlen(C(prefix)) : 0;
    size_t ll = std::strlen(C(local));
    if (prefix) {
        return length == pl + 1 + ll && std::memcmp(begin, prefix, pl) == 0 && begin[pl] == ':' &&
               std::memcmp(begin + pl + 1, local, ll) == 0;
    }
    return length == ll && std::memcmp(begin, local, ll) == 0;
}
}  // namespace

void StartTagOrder(xmlParserCtxtPtr ctxt, const xmlChar* localname, const xmlChar* prefix,
                   int nbNamespaces, const xmlChar** namespaces, int nbAttributes,
                   const xmlChar** attributes, std::vector<int>& order) {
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
    if (!SameQName(n, static_cast<size_t>(p - n), prefix, localname)) return;
    std::vector<bool> usedNs(static_cast<size_t>(nbNamespaces), false);
    std::vector<bool> usedAttr(static_cast<size_t>(nbAttributes), false);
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
        int found = 0;
        bool matched = false;
        if (nameLength >= 5 && std::memcmp(nameBegin, "xmlns", 5) == 0 &&
            (nameLength == 5 || nameBegin[5] == ':')) {
            const xmlChar* declPrefix = nameLength == 5 ? nullptr : nameBegin + 6;
            size_t declLength = nameLength == 5 ? 0 : nameLength - 6;
            for (int i = 0; i < nbNamespaces && !matched; ++i) {
                if (usedNs[i]) continue;
                const xmlChar* nsPrefix = namespaces[2 * i];
                bool same = declPrefix ? (nsPrefix && std::strlen(C(nsPrefix)) == declLength &&
                                          std::memcmp(nsPrefix, declPrefix, declLength) == 0)
                                       : nsPrefix == nullptr;
                if (same) usedNs[i] = true, found = i, matched = true;
            }
        } else {
            for (int i = 0; i < nbAttributes && !matched; ++i) {
                if (usedAttr[i]) continue;
                if (SameQName(nameBegin, nameLength, attributes[5 * i + 1], attributes[5 * i]))
                    usedAttr[i] = true, found = -1 - i, matched = true;
            }
        }
        if (!matched) return order.clear();
        order.push_back(found);
    }
    if (static_cast<int>(order.size()) != nbNamespaces + nbAttributes) order.clear();
}

// ---- policy --------------------------------------------------------------------------------
namespace {
void RecordError(ParseGuard* guard, const xmlError* error) {
    if (!guard || !error) return;
    if (error->level < XML_ERR_ERROR) return;  // warnings are not failures
    if (guard->hasError) return;
    guard->hasError = true;
    guard->message = error->message ? error->message : "";
    guard->line = error->line;
    guard->column = error->int2;
    guard->code = error->code;
}

void StructuredError(void* ctx, xmlErrorPtr error) { RecordError(GuardOf(ctx), error); }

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

// Callbacks receive the parser context, whose _private holds the guard.
ParseGuard* GuardOf(void* ctx) {
    if (!ctx) return nullptr;
    return static_cast<ParseGuard*>(static_cast<xmlParserCtxtPtr>(ctx)->_private);
}

void AttachGuard(xmlParserCtxtPtr ctxt, ParseGuard* guard) {
    ctxt->_private = guard;
    guard->ctxt = ctxt;
}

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
    sax.initialized = XML_SAX2_MAGIC;
}

// ---- input ---------------------------------------------------------------------------------
HRESULT FeedInput(const VARIANT& input, FeedSink& sink) {
    if (input.vt == VT_BSTR) {
        std::string text = Utf8(input.bstrVal);
        size_t done = 0;
        bool first = true;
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
    if (FAILED(input.punkVal->QueryInterface(IID_ISequentialStream, reinterpret_cast<void**>(&stream))) || !stream) {
        ComPtr<IStream> full;
        if (FAILED(input.punkVal->QueryInterface(IID_IStream, reinterpret_cast<void**>(&full))) || !full) {
            SetErrorText("XML input: the object is not a stream");
            return E_INVALIDARG;
        }
        stream = full.Get();
    }
    std::vector<char> block(kReadBlock);
    bool first = true;
    for (;;) {
        size_t have = 0;
        bool atEnd = false;
        // The first block carries at least four bytes so that the encoding can be detected.
        do {
            ULONG got = 0;
            HRESULT hr = stream->Read(block.data() + have, static_cast<ULONG>(block.size() - have), &got);
            if (FAILED(hr)) {
                SetErrorText(std::string("XML input: reading the stream failed with ") + HresultToText(hr));
                return hr;
            }
            if (got > block.size() - have) {
                SetErrorText("XML input: the stream reported more bytes than asked for");
                return XML_E_READ_FAILED;
            }
            if (got == 0) atEnd = true;
            have += got;
        } while (first && have < 4 && !atEnd);
        if (have > 0 || first) {
            if (!sink.Feed(block.data(), have, first, false)) return S_OK;
            first = false;
        }
        if (atEnd) break;
    }
    sink.Finish();
    return S_OK;
}

void EnsureLibxml() {
    static const bool initialised = [] {
        xmlInitParser();
        return true;
    }();
    (void)initialised;
}

}  // namespace xmlimpl
