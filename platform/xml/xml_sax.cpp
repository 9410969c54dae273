// SAXXMLReader60: streams its input through libxml2's push parser and calls the content
// handler with wide texts.
#include <libxml/SAX2.h>
#include <libxml/parserInternals.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "platform/xml/xml_internal.h"

using namespace xmlimpl;

namespace {

// Carries one parse from the caller's input to its content handler. SaxReader::parse sets up a
// Run, and FeedInput pushes blocks through SaxFeed, which shows them to the markup gate before
// libxml2. libxml2 calls the On functions, which find the Run through the parser context, convert
// UTF-8 to UTF-16 and call the handler. Failures are recorded in the Run, where Active, Stopped
// and parse read them to silence callbacks, end feeding and choose the result. Element names and
// character texts are passed in buffers that later callbacks reuse.
constexpr char16_t kXmlnsUri[] = u"http://www.w3.org/2000/xmlns/";
constexpr char16_t kCdata[] = u"CDATA";

struct Attribute {
    std::u16string qname, local, value;
    std::u16string_view uri;  // held by the parse's namespace names (or a constant)
};

// Attributes of the element being reported; reused from element to element.
class SaxAttributes final : public ComObject<ISAXAttributes> {
public:
    // Only grows. The first count entries belong to the current element; the others keep their
    // string buffers for wider elements to come.
    std::vector<Attribute> items;
    size_t count = 0;

    // Starts the attributes of the next element.
    void Reset() {
        count = 0;
        // The keys of both indexes are views into items, so they must go before the strings are
        // rewritten.
        byQName_.clear();
        byName_.clear();
    }
    Attribute& Next() {
        // Growing can move the entries, so a reference from an earlier Next must not be used after
        // this.
        if (count == items.size()) items.emplace_back();
        Attribute& a = items[count++];
        a.qname.clear(), a.local.clear(), a.value.clear();
        a.uri = {};
        return a;
    }

    HRESULT getLength(int* length) override {
        if (!length) return E_POINTER;
        *length = static_cast<int>(count);
        return S_OK;
    }
    HRESULT getURI(int index, const WCHAR** uri, int* uriLength) override {
        const Attribute* a = At(index);
        if (!a) return E_INVALIDARG;
        return Out(a->uri, uri, uriLength);
    }
    HRESULT getLocalName(int index, const WCHAR** localName, int* localNameLength) override {
        const Attribute* a = At(index);
        if (!a) return E_INVALIDARG;
        return Out(a->local, localName, localNameLength);
    }
    HRESULT getQName(int index, const WCHAR** qName, int* qNameLength) override {
        const Attribute* a = At(index);
        if (!a) return E_INVALIDARG;
        return Out(a->qname, qName, qNameLength);
    }
    HRESULT getName(int index, const WCHAR** uri, int* uriLength, const WCHAR** localName,
                    int* localNameLength, const WCHAR** qName, int* qNameLength) override {
        const Attribute* a = At(index);
        if (!a) return E_INVALIDARG;
        // All six pointers are checked before the first write, so a failing call changes nothing
        // and the results of the first two Out calls need no check.
        if (!uri || !uriLength || !localName || !localNameLength || !qName || !qNameLength) return E_POINTER;
        Out(a->uri, uri, uriLength);
        Out(a->local, localName, localNameLength);
        return Out(a->qname, qName, qNameLength);
    }
    HRESULT getIndexFromName(const WCHAR* uri, int uriLength, const WCHAR* localName, int localNameLength,
                             int* index) override {
        if (!index) return E_POINTER;
        *index = -1;
        // A null uri is accepted with length 0 and means an attribute in no namespace.
        if (!localName || uriLength < 0 || localNameLength < 0 || (uriLength > 0 && !uri)) return E_INVALIDARG;
        std::u16string_view u(uri ? uri : u"", static_cast<size_t>(uriLength));
        std::u16string_view l(localName, static_cast<size_t>(localNameLength));
        *index = Find(NameKey{u, l}, byName_, [](const Attribute& a) { return NameKey{a.uri, a.local}; });
        // A missing name is reported as E_INVALIDARG, with the index left at -1.
        return *index >= 0 ? S_OK : E_INVALIDARG;
    }
    HRESULT getIndexFromQName(const WCHAR* qName, int qNameLength, int* index) override {
        if (!index) return E_POINTER;
        *index = -1;
        if (!qName || qNameLength < 0) return E_INVALIDARG;
        std::u16string_view q(qName, static_cast<size_t>(qNameLength));
        *index = Find(q, byQName_, [](const Attribute& a) { return std::u16string_view(a.qname); });
        return *index >= 0 ? S_OK : E_INVALIDARG;
    }
    HRESULT getType(int index, const WCHAR** type, int* typeLength) override {
        // Document type declarations are refused, so no attribute can have a declared type and
        // CDATA is the answer for each valid index.
        if (!At(index)) return E_INVALIDARG;
        return Cdata(type, typeLength);
    }
    HRESULT getTypeFromName(const WCHAR* uri, int uriLength, const WCHAR* localName, int localNameLength,
                            const WCHAR** type, int* typeLength) override {
        int i = -1;
        HRESULT hr = getIndexFromName(uri, uriLength, localName, localNameLength, &i);
        if (FAILED(hr)) return hr;
        return Cdata(type, typeLength);
    }
    HRESULT getTypeFromQName(const WCHAR* qName, int qNameLength, const WCHAR** type, int* typeLength) override {
        int i = -1;
        HRESULT hr = getIndexFromQName(qName, qNameLength, &i);
        if (FAILED(hr)) return hr;
        return Cdata(type, typeLength);
    }
    HRESULT getValue(int index, const WCHAR** value, int* valueLength) override {
        const Attribute* a = At(index);
        if (!a) return E_INVALIDARG;
        return Out(a->value, value, valueLength);
    }
    HRESULT getValueFromName(const WCHAR* uri, int uriLength, const WCHAR* localName, int localNameLength,
                             const WCHAR** value, int* valueLength) override {
        int i = -1;
        HRESULT hr = getIndexFromName(uri, uriLength, localName, localNameLength, &i);
        if (FAILED(hr)) return hr;
        return getValue(i, value, valueLength);
    }
    HRESULT getValueFromQName(const WCHAR* qName, int qNameLength, const WCHAR** value, int* valueLength) override {
        int i = -1;
        HRESULT hr = getIndexFromQName(qName, qNameLength, &i);
        if (FAILED(hr)) return hr;
        return getValue(i, value, valueLength);
    }

private:
    struct NameKey {
        std::u16string_view uri, local;
        bool operator==(const NameKey&) const = default;
    };
    struct NameHash {
        size_t operator()(const NameKey& k) const {
            std::hash<std::u16string_view> h;
            // The factor makes the order count, so swapping the two texts normally gives another
            // hash.
            return h(k.uri) * 31 + h(k.local);
        }
    };
    // Name lookups of a wide element go through an index made on the first lookup.
    static constexpr size_t kIndexFrom = 16;
    // Keys point at the text in items and at the namespace names; they hold until Reset.
    std::unordered_map<std::u16string_view, int> byQName_;
    std::unordered_map<NameKey, int, NameHash> byName_;

    template <class Key, class Index, class KeyOf>
    int Find(const Key& key, Index& index, KeyOf keyOf) {
        // With few attributes a plain scan is enough and no index is built.
        if (count < kIndexFrom) {
            for (size_t i = 0; i < count; ++i)
                if (keyOf(items[i]) == key) return static_cast<int>(i);
            return -1;
        }
        // Empty means not built yet for this element: with at least 16 attributes, a built index
        // has entries.
        if (index.empty()) {
            index.reserve(count);
            // emplace keeps the entry already there, so equal keys yield the lowest index, as the
            // scan above does.
            for (size_t i = 0; i < count; ++i) index.emplace(keyOf(items[i]), static_cast<int>(i));
        }
        auto found = index.find(key);
        return found == index.end() ? -1 : found->second;
    }

    const Attribute* At(int index) const {
        // The sign is tested before the cast, which would turn -1 into a huge index. Entries from
        // count on are left over from earlier elements and must not be seen.
        if (index < 0 || static_cast<size_t>(index) >= count) return nullptr;
        return &items[static_cast<size_t>(index)];
    }
    // Every text handed out ends in a NUL: the strings and the namespace names alike.
    static HRESULT Out(std::u16string_view s, const WCHAR** text, int* length) {
        if (!text || !length) return E_POINTER;
        *text = s.data();
        *length = static_cast<int>(s.size());
        return S_OK;
    }
    // The length 5 leaves out the terminating NUL, as Out does for the other texts.
    static HRESULT Cdata(const WCHAR** type, int* typeLength) {
        if (!type || !typeLength) return E_POINTER;
        *type = kCdata;
        *typeLength = 5;
        return S_OK;
    }
};

class SaxLocator final : public ComObject<ISAXLocator> {
public:
    // Set by SaxFeed once the context exists and cleared by parse after it is freed. A handler
    // that keeps the locator longer gets 0 for line and column.
    xmlParserCtxtPtr ctxt = nullptr;

    HRESULT getColumnNumber(int* column) override {
        if (!column) return E_POINTER;
        *column = ctxt ? xmlSAX2GetColumnNumber(ctxt) : 0;
        return S_OK;
    }
    HRESULT getLineNumber(int* line) override {
        if (!line) return E_POINTER;
        *line = ctxt ? xmlSAX2GetLineNumber(ctxt) : 0;
        return S_OK;
    }
    HRESULT getPublicId(const WCHAR** publicId) override {
        if (!publicId) return E_POINTER;
        *publicId = u"";
        return S_OK;
    }
    HRESULT getSystemId(const WCHAR** systemId) override {
        if (!systemId) return E_POINTER;
        *systemId = u"";
        return S_OK;
    }
};

// State of one parse; the parser context's _private points here.
struct Run : ParseGuard {
    ISAXContentHandler* handler = nullptr;
    HRESULT failure = S_OK;  // first failing callback
    SaxAttributes* attributes = nullptr;
    SaxLocator* locator = nullptr;
    std::vector<std::u16string> prefixStack;  // prefixes declared, per open element
    // One count per open element: a root with two declarations and a child with none give {2, 0}.
    // It tells OnEndElement how many prefixes to take off prefixStack.
    std::vector<size_t> prefixCounts;
    std::vector<int> order;
    size_t depth = 0;
    // Read once, so changing the limit during a parse does not affect it.
    size_t maxDepth = XmlMaxDepth();
    std::u16string local, qname, text, text2;
    // Namespace names in UTF-16, by the parser's own pointer: libxml2 interns them in the parse's
    // dictionary, so one pointer is one name, converted once however many elements use it.
    std::unordered_map<const xmlChar*, std::u16string> uris;
    bool started = false;
    bool sawRoot = false;

    // Takes the result of each handler call. The first failure is kept as the result of the parse
    // and the parser is stopped; callers return at once on false if they have more to report.
    bool Check(HRESULT hr) {
        if (FAILED(hr)) {
            if (SUCCEEDED(failure)) failure = hr;
            xmlStopParser(ctxt);
            return false;
        }
        return true;
    }
    // Tested before handler calls, so none is made after a failure or a refused document type
    // declaration.
    bool Active() const { return SUCCEEDED(failure) && !dtdSeen; }
    const std::u16string& Uri(const xmlChar* u) {
        // A null pointer is a key too and maps to the empty text. Map nodes stay in place when the
        // table grows, so returned references and the views in Attribute::uri remain valid while
        // more names are added.
        auto [it, added] = uris.try_emplace(u);
        if (added && u) AppendUtf8AsUtf16(it->second, C(u), std::strlen(C(u)));
        return it->second;
    }
    void TooDeep() {
        // An error recorded earlier is the cause to report, so it is not overwritten.
        if (hasError) return;
        hasError = true;
        message = "the elements are nested " + std::to_string(depth) + " levels deep, deeper than the limit of " +
                  std::to_string(maxDepth);
        line = xmlSAX2GetLineNumber(ctxt);
        column = xmlSAX2GetColumnNumber(ctxt);
        xmlStopParser(ctxt);
    }
};

// The downcast holds because SaxFeed attaches a Run as the guard of the contexts that use these
// callbacks.
Run* RunOf(void* ctx) { return static_cast<Run*>(GuardOf(ctx)); }

// Prefix "a" and local "b" give "a:b"; a null or empty prefix gives "b".
void SetQName(std::u16string& out, const xmlChar* prefix, const xmlChar* local) {
    out.clear();
    if (prefix && *prefix) {
        AppendUtf8AsUtf16(out, C(prefix), std::strlen(C(prefix)));
        out.push_back(u':');
    }
    if (local) AppendUtf8AsUtf16(out, C(local), std::strlen(C(local)));
}

void SetText(std::u16string& out, const xmlChar* s) {
    out.clear();
    if (s) AppendUtf8AsUtf16(out, C(s), std::strlen(C(s)));
}

// Attribute values arrive with '&' kept as "&#38;" (no entity substitution); undo that.
void SetValue(std::u16string& out, const xmlChar* begin, const xmlChar* end) {
    out.clear();
    const char* b = C(begin);
    // libxml2 gives values as a start and an end within a larger buffer, not NUL-terminated, so
    // the length comes from the pointers.
    size_t n = static_cast<size_t>(end - begin);
    const char* amp = static_cast<const char*>(std::memchr(b, '&', n));
    // Without '&' there is nothing to undo and the bytes are converted without a copy.
    if (!amp) {
        AppendUtf8AsUtf16(out, b, n);
        return;
    }
    std::string decoded;
    decoded.reserve(n);
    for (size_t i = 0; i < n;) {
        // The length test keeps memcmp within the value. Decoded text is not looked at again:
        // "&#38;lt;" becomes "&lt;" and stays so.
        if (b[i] == '&' && n - i >= 5 && std::memcmp(b + i, "&#38;", 5) == 0) {
            decoded.push_back('&');
            i += 5;
        } else {
            decoded.push_back(b[i++]);
        }
    }
    AppendUtf8AsUtf16(out, decoded.data(), decoded.size());
}

void OnStartDocument(void* ctx) {
    Run* run = RunOf(ctx);
    if (!run->Active() || !run->handler || run->started) return;
    run->started = true;
    // The locator goes first so that the handler has it from startDocument on; if it is refused,
    // startDocument is not called.
    if (!run->Check(run->handler->putDocumentLocator(run->locator))) return;
    run->Check(run->handler->startDocument());
}

void OnEndDocument(void* ctx) {
    Run* run = RunOf(ctx);
    // Reported only after a complete, well-formed document.
    if (!run->Active() || !run->handler || !run->sawRoot || !run->ctxt->wellFormed || run->hasError) return;
    run->Check(run->handler->endDocument());
}

void OnStartElement(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* URI,
                    int nbNamespaces, const xmlChar** namespaces, int nbAttributes, int nbDefaulted,
                    const xmlChar** attributes) {
    (void)nbDefaulted;
    Run* run = RunOf(ctx);
    // Set even without a handler, because parse reports failure when no root was seen.
    run->sawRoot = true;
    // Counted before the handler test, so the limit holds for parses without a handler too. With a
    // limit of 3, the fourth nested element stops the parse.
    if (++run->depth > run->maxDepth) return run->TooDeep();
    if (!run->Active() || !run->handler) return;
    ISAXContentHandler* h = run->handler;
    // Prefix mappings of this element, before its start.
    for (int i = 0; i < nbNamespaces; ++i) {
        // Declarations come as pairs of prefix and name. The default namespace has a null prefix,
        // which becomes the empty text.
        SetText(run->text, namespaces[2 * i]);
        SetText(run->text2, namespaces[2 * i + 1]);
        run->prefixStack.push_back(run->text);
        if (!run->Check(h->startPrefixMapping(run->text.c_str(), static_cast<int>(run->text.size()),
                                              run->text2.c_str(), static_cast<int>(run->text2.size()))))
            return;
    }
    // Pushed even when zero, since OnEndElement takes one count off for each element.
    run->prefixCounts.push_back(static_cast<size_t>(nbNamespaces));

    StartTagOrder(run->ctxt, localname, prefix, nbNamespaces, namespaces, nbAttributes, attributes, run->order);
    if (run->order.empty()) {
        for (int i = 0; i < nbNamespaces; ++i) run->order.push_back(i);
        // Attribute 0 is coded as -1 and attribute 2 as -3, so none collides with declaration 0.
        for (int i = 0; i < nbAttributes; ++i) run->order.push_back(-1 - i);
    }
    SaxAttributes* a = run->attributes;
    a->Reset();
    for (int k : run->order) {
        Attribute& item = a->Next();
        if (k >= 0) {
            const xmlChar* p = namespaces[2 * k];
            // Declarations are reported as attributes too: xmlns:p has the local name "p", while
            // the default one is "xmlns" in both names.
            item.qname = u"xmlns";
            if (p) {
                item.qname.push_back(u':');
                AppendUtf8AsUtf16(item.qname, C(p), std::strlen(C(p)));
                SetText(item.local, p);
            } else {
                item.local = u"xmlns";
            }
            item.uri = kXmlnsUri;
            SetText(item.value, namespaces[2 * k + 1]);
        } else {
            int i = -1 - k;
            // Each attribute takes five pointers: local name, prefix, namespace name, value start,
            // value end. Attribute 2, coded -3, thus starts at attributes[10].
            const xmlChar** at = attributes + 5 * i;
            SetQName(item.qname, at[1], at[0]);
            SetText(item.local, at[0]);
            // A view of the text owned by run->uris, shared by attributes with the same name
            // pointer.
            item.uri = run->Uri(at[2]);
            SetValue(item.value, at[3], at[4]);
        }
    }
    const std::u16string& uri = run->Uri(URI);
    SetText(run->local, localname);
    SetQName(run->qname, prefix, localname);
    run->Check(h->startElement(uri.c_str(), static_cast<int>(uri.size()), run->local.c_str(),
                               static_cast<int>(run->local.size()), run->qname.c_str(),
                               static_cast<int>(run->qname.size()), a));
}

void OnEndElement(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* URI) {
    Run* run = RunOf(ctx);
    // Runs before the Active test to mirror the increment in OnStartElement, so depth is right
    // with or without a handler.
    if (run->depth > 0) --run->depth;
    if (!run->Active() || !run->handler) return;
    ISAXContentHandler* h = run->handler;
    const std::u16string& uri = run->Uri(URI);
    SetText(run->local, localname);
    SetQName(run->qname, prefix, localname);
    if (!run->Check(h->endElement(uri.c_str(), static_cast<int>(uri.size()), run->local.c_str(),
                                  static_cast<int>(run->local.size()), run->qname.c_str(),
                                  static_cast<int>(run->qname.size()))))
        return;
    if (run->prefixCounts.empty()) return;
    size_t n = run->prefixCounts.back();
    run->prefixCounts.pop_back();
    // Mappings end after the element itself and in reverse: prefixes declared as a, b end as b, a.
    for (size_t i = 0; i < n; ++i) {
        const std::u16string& p = run->prefixStack.back();
        if (!run->Check(h->endPrefixMapping(p.c_str(), static_cast<int>(p.size())))) return;
        // Removed only after the call, because p refers to this very entry.
        run->prefixStack.pop_back();
    }
}

// Serves plain text, ignorable white space and CDATA sections alike. libxml2 may deliver one text
// in several pieces, and each goes to the handler as it comes, so a handler has to join them
// itself.
void OnCharacters(void* ctx, const xmlChar* ch, int len) {
    Run* run = RunOf(ctx);
    if (!run->Active() || !run->handler || len <= 0) return;
    run->text.clear();
    AppendUtf8AsUtf16(run->text, C(ch), static_cast<size_t>(len));
    run->Check(run->handler->characters(run->text.c_str(), static_cast<int>(run->text.size())));
}

void OnProcessingInstruction(void* ctx, const xmlChar* target, const xmlChar* data) {
    Run* run = RunOf(ctx);
    if (!run->Active() || !run->handler) return;
    // The buffers are free to reuse here; a null data pointer becomes the empty text.
    SetText(run->text, target);
    SetText(run->text2, data);
    run->Check(run->handler->processingInstruction(run->text.c_str(), static_cast<int>(run->text.size()),
                                                   run->text2.c_str(), static_cast<int>(run->text2.size())));
}

class SaxFeed final : public FeedSink {
public:
    explicit SaxFeed(Run& run) : run_(run) {}
    ~SaxFeed() override {
        // The context is owned here and the Run is not, so the link is cut before the context is
        // freed.
        if (ctxt_) {
            ctxt_->_private = nullptr;
            xmlFreeParserCtxt(ctxt_);
        }
    }

    bool Feed(const char* data, size_t length, bool first, bool ignoreEncoding) override {
        // The gate must see the bytes first: a refused block never reaches the parser. On a
        // refused first block ctxt_ stays null, which Finish and Context allow for.
        if (!PassGate(gate_, run_, data, length, first, ignoreEncoding)) return false;
        if (first) {
            xmlSAXHandler sax;
            // Callbacks set neither below nor by InstallPolicy stay null. libxml2 copies the
            // structure, so a local one is enough.
            std::memset(&sax, 0, sizeof sax);
            InstallPolicy(sax);
            sax.startDocument = OnStartDocument;
            sax.endDocument = OnEndDocument;
            sax.startElementNs = OnStartElement;
            sax.endElementNs = OnEndElement;
            sax.characters = OnCharacters;
            sax.ignorableWhitespace = OnCharacters;
            sax.cdataBlock = OnCharacters;
            sax.processingInstruction = OnProcessingInstruction;
            // Only the first four bytes go into creating the context, enough to detect the
            // encoding. Guard, locator and options are then in place before the rest is parsed: a
            // block of 65536 bytes is split into 4 and 65532.
            size_t head = std::min<size_t>(length, 4);
            ctxt_ = xmlCreatePushParserCtxt(&sax, nullptr, data, static_cast<int>(head), nullptr);
            if (!ctxt_) {
                // Recorded as the failure so that parse returns it ahead of other results.
                run_.failure = E_OUTOFMEMORY;
                return false;
            }
            AttachGuard(ctxt_, &run_);
            run_.locator->ctxt = ctxt_;
            xmlCtxtUseOptions(ctxt_, kParseOptions | (ignoreEncoding ? XML_PARSE_IGNORE_ENC : 0));
            data += head;
            length -= head;
        }
        // Nothing is left when the first block had at most four bytes.
        if (length > 0) xmlParseChunk(ctxt_, data, static_cast<int>(length), 0);
        return !Stopped();
    }

    void Finish() override {
        // The last argument tells libxml2 that the input is complete, which brings out errors such
        // as unclosed elements and leads to OnEndDocument. ctxt_ is tested first because Stopped
        // reads through it.
        if (ctxt_ && !Stopped()) xmlParseChunk(ctxt_, nullptr, 0, 1);
        finished_ = true;
    }

    bool Finished() const { return finished_; }
    xmlParserCtxtPtr Context() const { return ctxt_; }

private:
    Run& run_;
    // Members are destroyed after the destructor's body, so errors are still routed to the Run
    // while the context is freed.
    ErrorRoute route_{&run_};
    XmlMarkupGate gate_;
    xmlParserCtxtPtr ctxt_ = nullptr;
    bool finished_ = false;

    // Needs a context: callers make sure ctxt_ is not null.
    bool Stopped() const {
        return FAILED(run_.failure) || run_.dtdSeen || run_.hasError || !ctxt_->wellFormed ||
               ctxt_->instate == XML_PARSER_EOF;
    }
};

// The reason of a refused parse as the thread's error object, for the caller's caller.
void LeaveErrorInfo(const std::string& text) {
    ComPtr<ICreateErrorInfo> info;
    // Best effort: if the error object cannot be made, the caller still has the result code and
    // XmlLastErrorText.
    if (FAILED(CreateErrorInfo(&info))) return;
    std::u16string description = Utf16(text.data(), text.size());
    ComPtr<IErrorInfo> error = ComQuery<IErrorInfo>(info.Get());
    if (error && SUCCEEDED(info->SetDescription(description.data()))) SetErrorInfo(0, error);
}

// The text of a refused parse, kept for XmlLastErrorText and the error object.
HRESULT Refuse(HRESULT hr, const std::string& text) {
    SetErrorText(text);
    LeaveErrorInfo(text);
    return hr;
}

class SaxReader final : public ComObject<ISAXXMLReader> {
public:

    HRESULT getContentHandler(ISAXContentHandler** handler) override {
        if (!handler) return E_POINTER;
        return handler_.CopyTo(handler);
    }
    HRESULT putContentHandler(ISAXContentHandler* handler) override {
        handler_ = handler;
        return S_OK;
    }

    HRESULT parse(VARIANT input) override {
        EnsureLibxml();
        ClearErrorText();
        SetErrorInfo(0, nullptr);
        // A handler that calls parse on the reader now running it is turned away here.
        if (parsing_) return E_UNEXPECTED;
        parsing_ = true;
        ComPtr<ISAXContentHandler> handler = handler_;  // kept for the whole parse
        Run run;
        run.handler = handler.Get();
        // Both objects are counted: parse gives up its own reference below, and one the handler
        // has kept stays alive.
        run.attributes = new SaxAttributes;
        run.locator = new SaxLocator;
        HRESULT hr;
        bool finished = false;
        bool wellFormed = false;
        {
            // The inner scope frees the context and restores the error handlers before the result
            // is chosen, so what is needed from feed is copied out first.
            SaxFeed feed(run);
            hr = FeedInput(input, feed);
            finished = feed.Finished();
            wellFormed = feed.Context() && feed.Context()->wellFormed;
        }
        // The context is gone by now, and a handler may still hold the locator.
        run.locator->ctxt = nullptr;
        run.attributes->Release();
        run.locator->Release();
        parsing_ = false;

        // Comes first because stopping the parser also leaves the document incomplete. A handler
        // that returned E_ABORT makes parse return E_ABORT, not a parse error.
        if (FAILED(run.failure)) {
            if (ErrorText().empty())
                SetErrorText(std::string("XML parse stopped by the content handler with ") + HresultToText(run.failure));
            return run.failure;
        }
        if (FAILED(hr)) return hr;
        // Tested before the general errors so that the caller gets the more specific code.
        if (run.dtdSeen) return Refuse(XML_E_DTD_PROHIBITED, DescribeFailure(run, "XML parse refused"));
        // An input without any element fails here through sawRoot, even if no error was recorded.
        if (run.hasError || !wellFormed || !run.sawRoot)
            return Refuse(XML_E_PARSE_FAILED, DescribeFailure(run, "XML parse failed"));
        if (!finished) return Refuse(XML_E_PARSE_FAILED, "XML parse failed: the input ended early");
        return S_OK;
    }

private:
    ComPtr<ISAXContentHandler> handler_;
    bool parsing_ = false;
};

}  // namespace

HRESULT CreateSaxReader(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    SaxReader* reader = new (std::nothrow) SaxReader;
    if (!reader) return E_OUTOFMEMORY;
    HRESULT hr = reader->QueryInterface(riid, ppv);
    // Drops the creator's reference: on success the caller's from QueryInterface remains, on
    // failure the reader is destroyed.
    reader->Release();
    return hr;
}
