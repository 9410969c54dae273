// The DOM's loading: the tree built from bytes, streams and text, kept trees reused.
#include <libxml/SAX2.h>

#include <algorithm>

#include "platform/xml/xml_dom_internal.h"

namespace xmldom {

// Turns input bytes into a libxml2 tree and installs it in a Document, together with the error
// details when that fails. Blocks pass through a FeedSink: DomFeed checks each one at the gate,
// pushes it to the parser and gives up the tree through Take() only after Finish(). The guard it
// owns is shared by the SAX callbacks and the error route, and it carries the reason for a
// refusal. Load() holds smaller streams back so that LoadBytes() can look them up among the kept
// trees, while larger streams and text go straight to the parser.
struct DomGuard : ParseGuard {
    std::vector<int> order;
};

// Lets libxml2 build the element as usual, then records the written order of its declarations and
// attributes where the tree cannot show it, since libxml2 keeps the two in separate lists.
void DomStartElement(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* URI,
                     int nbNamespaces, const xmlChar** namespaces, int nbAttributes, int nbDefaulted,
                     const xmlChar** attributes) {
    auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    // The cast holds because DomFeed attaches its own DomGuard to the context; another kind of
    // guard must not be used with this callback.
    auto* guard = static_cast<DomGuard*>(GuardOf(ctx));
    if (guard) StartTagOrder(ctxt, localname, prefix, nbNamespaces, namespaces, nbAttributes, attributes, guard->order);
    xmlSAX2StartElementNs(ctx, localname, prefix, URI, nbNamespaces, namespaces, nbAttributes, nbDefaulted, attributes);
    xmlNodePtr e = ctxt->node;
    if (!guard || !e || e->type != XML_ELEMENT_NODE || guard->order.empty()) return;
    // Only an interleaved order needs recording: declarations first is the default.
    bool interleaved = false;
    bool sawAttr = false;
    // Entries of zero or more number declarations, negative ones attributes. The order {0, 1, -1}
    // has its declarations first and needs no record; {0, -1, 1} has a declaration after an
    // attribute and does.
    for (int k : guard->order) {
        if (k < 0) sawAttr = true;
        else if (sawAttr) interleaved = true;
    }
    if (!interleaved) return;
    std::vector<void*> nsList, attrList;
    for (xmlNsPtr ns = e->nsDef; ns; ns = ns->next) nsList.push_back(ns);
    for (xmlAttrPtr a = e->properties; a; a = a->next) attrList.push_back(a);
    // The order indexes into both lists, so if the tree holds a different number of entries than
    // the tag reported, the positions would not line up and nothing is recorded.
    if (static_cast<int>(nsList.size()) != nbNamespaces || static_cast<int>(attrList.size()) != nbAttributes) return;
    auto* x = new Extra;
    // Attribute k is stored as -1 - k, so -1 is attribute 0 and -2 is attribute 1. The result
    // holds pointers into this element's own lists, not indexes.
    for (int k : guard->order) x->order.push_back(k >= 0 ? nsList[static_cast<size_t>(k)] : attrList[static_cast<size_t>(-1 - k)]);
    e->_private = x;
}

class DomFeed final : public FeedSink {
public:
    explicit DomFeed(const XmlParseSettings& settings)
        : keepBlanks_(settings.preserveWhiteSpace != 0), gate_(settings.maxAttributes) {}
    // xmlFreeParserCtxt does not free myDoc, so a tree nobody took is freed here. Its extras go
    // first, while the nodes whose _private fields lead to them still exist.
    ~DomFeed() override {
        if (ctxt_) {
            if (ctxt_->myDoc) {
                FreeExtras(reinterpret_cast<xmlNodePtr>(ctxt_->myDoc));
                xmlFreeDoc(ctxt_->myDoc);
            }
            ctxt_->myDoc = nullptr;
            ctxt_->_private = nullptr;
            xmlFreeParserCtxt(ctxt_);
        }
    }
    // Takes one block and returns false once no more input is wanted. The first call must have
    // first set, since that is what creates ctxt_ for the calls after it.
    bool Feed(const char* data, size_t length, bool first, bool ignoreEncoding) override {
        if (!PassGate(gate_, guard_, data, length, first, ignoreEncoding)) return false;
        if (first) {
            xmlSAXHandler sax;
            std::memset(&sax, 0, sizeof sax);
            xmlSAXVersion(&sax, 2);
            InstallPolicy(sax);
            sax.startElementNs = DomStartElement;
            // The parser is created with at most four bytes, enough for libxml2 to detect the
            // encoding, so that guard and options are in place before the bulk is parsed. Of a
            // first block of 10 bytes, 4 go in here and 6 through xmlParseChunk below.
            size_t head = std::min<size_t>(length, 4);
            ctxt_ = xmlCreatePushParserCtxt(&sax, nullptr, data, static_cast<int>(head), nullptr);
            if (!ctxt_) {
                outOfMemory_ = true;
                return false;
            }
            AttachGuard(ctxt_, &guard_);
            xmlCtxtUseOptions(ctxt_, kParseOptions | (keepBlanks_ ? 0 : XML_PARSE_NOBLANKS) |
                                         (ignoreEncoding ? XML_PARSE_IGNORE_ENC : 0));
            data += head;
            length -= head;
        }
        if (length > 0) xmlParseChunk(ctxt_, data, static_cast<int>(length), 0);
        return !Stopped();
    }
    void Finish() override {
        if (ctxt_ && !Stopped()) xmlParseChunk(ctxt_, nullptr, 0, 1);
        finished_ = true;
    }
    // The finished tree, or null when the input was not acceptable.
    xmlDocPtr Take() {
        if (!ctxt_ || !finished_ || Stopped() || !ctxt_->myDoc || !xmlDocGetRootElement(ctxt_->myDoc)) return nullptr;
        xmlDocPtr d = ctxt_->myDoc;
        // Ownership passes to the caller; clearing myDoc keeps the destructor from freeing the
        // tree as well.
        ctxt_->myDoc = nullptr;
        return d;
    }
    bool OutOfMemory() const { return outOfMemory_; }
    const DomGuard& Guard() const { return guard_; }

private:
    bool keepBlanks_;
    xmlParserCtxtPtr ctxt_ = nullptr;
    DomGuard guard_;
    // Declared after guard_, whose address it takes, so that it is built later and destroyed
    // earlier.
    ErrorRoute route_{&guard_};
    XmlMarkupGate gate_;
    bool finished_ = false;
    bool outOfMemory_ = false;
    // Needs a context, so callers test ctxt_ first. Reaching the EOF state before Finish() means
    // that the parser was halted early; after Finish() the same state is the normal end.
    bool Stopped() const {
        return guard_.dtdSeen || guard_.hasError || !ctxt_->wellFormed ||
               (ctxt_->instate == XML_PARSER_EOF && !finished_);
    }
};

// Empty input still produces one Feed call, because first is true on entry. A refusal returns S_OK
// without calling Finish(); the caller learns of it because Take() then yields null.
HRESULT FeedBytes(const char* data, size_t size, FeedSink& sink) {
    size_t done = 0;
    bool first = true;
    while (first || done < size) {
        size_t n = std::min(kReadBlock, size - done);
        if (!sink.Feed(data + done, n, first, false)) return S_OK;
        first = false;
        done += n;
    }
    sink.Finish();
    return S_OK;
}
HRESULT Document::LoadBytes(const char* data, size_t size) {
    EnsureLibxml();
    const XmlParseSettings settings = XmlParseSettings::Current(preserveWhiteSpace_);
    std::shared_ptr<ParsedTree> origin = FindParsed(std::string_view(data, size), settings);
    // A kept tree is borrowed only on the thread recorded with it; on another thread the bytes are
    // parsed again.
    if (origin && origin->thread == std::this_thread::get_id()) {
        ReplaceTree(origin->tree);
        origin_ = std::move(origin);
        // Read after ReplaceTree, so that it records the version belonging to the tree now
        // installed.
        originVersion_ = version_;
        borrowed_ = true;
        error_ = ErrorInfo{};
        return S_OK;
    }
    DomFeed feed(settings);
    FeedBytes(data, size, feed);
    xmlDocPtr fresh = feed.Take();
    if (!fresh) {
        // A failed load leaves an empty document behind, not the previous tree, and returns
        // S_FALSE, which is a success code: callers must compare with S_OK.
        ReplaceTree(xmlNewDoc(BAD_CAST "1.0"));
        error_.code = feed.Guard().dtdSeen ? XML_E_DTD_PROHIBITED : XML_E_PARSE_FAILED;
        error_.reason = DescribeFailure(feed.Guard(), "XML load failed");
        if (size == 0) error_.reason = "XML load failed: the input is empty";
        error_.line = feed.Guard().line;
        error_.column = feed.Guard().column;
        SetErrorText(error_.reason);
        return S_FALSE;
    }
    // Kept for the same bytes again, the tree is shared with the cache until its first change.
    origin = KeepParsed(std::string_view(data, size), settings, fresh);
    ReplaceTree(fresh);
    origin_ = std::move(origin);
    originVersion_ = version_;
    // If KeepParsed returned nothing, the tree is this document's alone and is not marked as
    // borrowed.
    borrowed_ = origin_ != nullptr;
    error_ = ErrorInfo{};
    return S_OK;
}

HRESULT Document::Load(const VARIANT& input, VARIANT_BOOL* ok) {
    EnsureLibxml();
    ClearErrorText();
    if (ok) *ok = VARIANT_FALSE;
    DomFeed feed(XmlParseSettings::Current(preserveWhiteSpace_));
    size_t fed = 0;
    constexpr size_t kMaxCollected = kMaxParsedBytes;
    // A small stream (a print ticket) is read whole first, so that the same bytes loaded
    // again reuse the kept tree; a larger one is parsed as it comes.
    struct Collecting final : FeedSink {
        FeedSink& inner;
        size_t& count;
        bool collect;
        std::string bytes;
        Collecting(FeedSink& i, size_t& c, bool whole) : inner(i), count(c), collect(whole) {}
        bool Feed(const char* d, size_t n, bool first, bool ignore) override {
            count += n;
            if (collect) {
                // While the total stays within the limit, blocks are only stored and the parser
                // sees nothing.
                if (bytes.size() + n <= kMaxCollected) {
                    bytes.append(d, n);
                    return true;
                }
                collect = false;
                if (!bytes.empty()) {
                    // On overflow the stored bytes are replayed as the first block, and the
                    // current block then follows as a continuation. If nothing was stored, because
                    // the very first block is too large, first keeps its value and that block
                    // opens the parse.
                    bool more = inner.Feed(bytes.data(), bytes.size(), true, ignore);
                    std::string().swap(bytes);
                    if (!more) return false;
                    first = false;
                }
            }
            return inner.Feed(d, n, first, ignore);
        }
        void Finish() override {
            // When everything was collected, the inner feed never received a block; LoadBytes does
            // the parsing afterwards.
            if (!collect) inner.Finish();
        }
    } collecting(feed, fed, input.vt == VT_UNKNOWN || input.vt == VT_DISPATCH);
    HRESULT hr = FeedInput(input, collecting);
    if (SUCCEEDED(hr) && collecting.collect) {
        hr = LoadBytes(collecting.bytes.data(), collecting.bytes.size());
        if (hr == S_OK && ok) *ok = VARIANT_TRUE;
        return hr;
    }
    // Tested before anything is replaced, so running out of memory while creating the parser
    // leaves the current tree in place on this path.
    if (feed.OutOfMemory()) return E_OUTOFMEMORY;
    if (FAILED(hr)) {
        // The input's own failure text is copied before the tree is replaced, then stored in
        // error_ and set again as the current text.
        std::string why = ErrorText();
        ReplaceTree(xmlNewDoc(BAD_CAST "1.0"));
        error_.code = hr;
        error_.reason = why;
        SetErrorText(why);
        return hr;
    }
    xmlDocPtr fresh = feed.Take();
    if (!fresh) {
        ReplaceTree(xmlNewDoc(BAD_CAST "1.0"));
        const DomGuard& g = feed.Guard();
        error_.code = g.dtdSeen ? XML_E_DTD_PROHIBITED : XML_E_PARSE_FAILED;
        error_.reason = fed == 0 ? std::string("XML load failed: the input is empty") : DescribeFailure(g, "XML load failed");
        error_.line = g.line;
        error_.column = g.column;
        SetErrorText(error_.reason);
        return S_FALSE;
    }
    // A tree that was parsed as it arrived is not offered to KeepParsed, so loading the same large
    // input again parses it again.
    ReplaceTree(fresh);
    error_ = ErrorInfo{};
    if (ok) *ok = VARIANT_TRUE;
    return S_OK;
}

HRESULT Document::load(VARIANT xmlSource, VARIANT_BOOL* isSuccessful) {
    if (isSuccessful) *isSuccessful = VARIANT_FALSE;
    // A string passed here would name a file or URL; XML text comes in through loadXML, which
    // calls Load directly and so does not meet this refusal.
    if (xmlSource.vt == VT_BSTR) {
        SetErrorText("XML load: loading from a file name or URL is not supported; pass a stream");
        return E_INVALIDARG;
    }
    if ((xmlSource.vt == VT_UNKNOWN || xmlSource.vt == VT_DISPATCH) && xmlSource.punkVal) {
        Node* other = ImplOf(xmlSource.punkVal);
        // Another document of this implementation is copied by parsing its serialized form, so the
        // two do not share nodes. A wrapper of some other node falls through to Load.
        if (other && other->documentNode_) {
            const std::string& xml = other->doc_->Persisted();
            HRESULT hr = LoadBytes(xml.data(), xml.size());
            if (hr == S_OK && isSuccessful) *isSuccessful = VARIANT_TRUE;
            return hr;
        }
    }
    return Load(xmlSource, isSuccessful);
}

HRESULT Document::loadXML(BSTR bstrXML, VARIANT_BOOL* isSuccessful) {
    // Owns the substitute string for a null argument until Load returns. The VARIANT only borrows
    // whichever string it holds and is therefore not cleared.
    ComBstr empty;
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = bstrXML;
    if (!bstrXML) {
        empty.Attach(SysAllocString(u""));
        if (!empty) return E_OUTOFMEMORY;
        v.bstrVal = empty;
    }
    return Load(v, isSuccessful);
}

}  // namespace xmldom
