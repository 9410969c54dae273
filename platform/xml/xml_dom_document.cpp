// The DOM document: its tree and node wrappers, node creation, saving, and its own stream.
#include <algorithm>
#include <new>
#include <optional>

#include "platform/xml/xml_dom_internal.h"

namespace xmldom {

// ---- document stream -----------------------------------------------------------------------
// Reads the document's persisted XML; what is written replaces the document's content once
// the stream is rewound, committed or released. The XML is taken from the document only when
// it is read or measured.
class DocStream final : public IStream {
public:
    explicit DocStream(Document* doc) : doc_(doc) {}
    // The last Release also loads pending writes into the document. A destructor cannot report a
    // failed parse, so a caller that needs the result calls Commit or Seek first.
    ~DocStream() { Apply(); }

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == IID_IStream || riid == IID_ISequentialStream) {
            *ppv = static_cast<IStream*>(this);
            AddRef();
            return S_OK;
        }
        // Anything that is not a stream interface is asked of the document, so a holder of the
        // stream can get from it to the DOM interfaces.
        return doc_->QueryInterface(riid, ppv);
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        ULONG r = --refs_;
        if (!r) delete this;
        return r;
    }
    HRESULT Read(void* pv, ULONG cb, ULONG* pcbRead) override {
        if (pcbRead) *pcbRead = 0;
        if (!pv && cb) return STG_E_INVALIDPOINTER;
        Fetch();
        // A position past the end gives 0 here, which keeps the unsigned subtraction from
        // wrapping. With 10 bytes of data, position 8 and cb 5, n is 2; the next read gives 0
        // bytes and still S_OK.
        size_t n = pos_ < data_.size() ? std::min<size_t>(cb, data_.size() - pos_) : 0;
        if (n) std::memcpy(pv, data_.data() + pos_, n);
        pos_ += n;
        if (pcbRead) *pcbRead = static_cast<ULONG>(n);
        return S_OK;  // as a memory stream: the end shows as a short or empty read
    }
    HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
        if (pcbWritten) *pcbWritten = 0;
        if (!pv && cb) return STG_E_INVALIDPOINTER;
        // Only the first write of a round clears the text and goes back to position 0, so seeking
        // to the end and then writing replaces the content and does not append. After SetSize,
        // writing_ is already set, and both text and position are kept.
        if (!writing_) {
            // A writer replaces the whole content.
            writing_ = true;
            stale_ = clamp_ = false;
            data_.clear();
            pos_ = 0;
        }
        // SetSize can leave the position beyond the text; the gap is filled with zero bytes before
        // the new data goes in.
        if (pos_ > data_.size()) data_.resize(pos_, '\0');
        // The part over existing bytes is overwritten and the rest appended. With 10 bytes,
        // position 8 and cb 5, 2 bytes are overwritten and 3 appended, giving 13 bytes and
        // position 13.
        size_t overlap = std::min<size_t>(cb, data_.size() - pos_);
        std::memcpy(data_.data() + pos_, pv, overlap);
        data_.append(static_cast<const char*>(pv) + overlap, cb - overlap);
        pos_ += cb;
        if (pcbWritten) *pcbWritten = cb;
        return S_OK;
    }
    HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override {
        // Pending writes are parsed before the position moves, so a seek can fail with a parse
        // error and then leaves the position as it was.
        HRESULT hr = Apply();
        if (FAILED(hr)) return hr;
        // Only the current and end origins need the text, for the clamped position or the length.
        // A rewind to the start does not serialize the document.
        if (origin != STREAM_SEEK_SET) Fetch();
        LONGLONG base = origin == STREAM_SEEK_SET ? 0
                        : origin == STREAM_SEEK_CUR ? static_cast<LONGLONG>(pos_)
                        : origin == STREAM_SEEK_END ? static_cast<LONGLONG>(data_.size())
                                                    : -1;
        if (base < 0) return STG_E_INVALIDFUNCTION;
        LONGLONG target = base + move.QuadPart;
        if (target < 0) return STG_E_INVALIDFUNCTION;
        pos_ = static_cast<size_t>(target);
        // A position chosen by the caller is kept as given, even past the end; only one left over
        // from writing is clamped.
        clamp_ = false;
        if (newPosition) newPosition->QuadPart = static_cast<ULONGLONG>(target);
        return S_OK;
    }
    HRESULT SetSize(ULARGE_INTEGER newSize) override {
        if (!writing_) {
            // The present text must be loaded before writing_ is set, because Fetch would
            // otherwise have nothing to resize and the next Write would not start from the
            // document's content.
            Fetch();
            writing_ = true;  // the content is being rewritten
        }
        data_.resize(static_cast<size_t>(newSize.QuadPart), '\0');
        return S_OK;
    }
    HRESULT CopyTo(IStream* target, ULARGE_INTEGER cb, ULARGE_INTEGER* read, ULARGE_INTEGER* written) override {
        if (!target) return STG_E_INVALIDPOINTER;
        Fetch();
        size_t n = pos_ < data_.size() ? std::min<ULONGLONG>(cb.QuadPart, data_.size() - pos_) : 0;
        ULONG done = 0;
        HRESULT hr = n ? target->Write(data_.data() + pos_, static_cast<ULONG>(n), &done) : S_OK;
        pos_ += n;
        if (read) read->QuadPart = n;
        if (written) written->QuadPart = done;
        return hr;
    }
    HRESULT Commit(DWORD) override { return Apply(); }
    HRESULT Revert() override {
        // Clearing writing_ drops the pending text unparsed, and stale_ makes the next read take
        // the document's content again. Without pending writes the position stays where it is.
        if (writing_) {
            writing_ = false;
            stale_ = true;
            pos_ = 0;
        }
        return S_OK;
    }
    HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    HRESULT Stat(STATSTG* stat, DWORD) override {
        if (!stat) return STG_E_INVALIDPOINTER;
        // The size is that of the serialized XML, so measuring a stream not yet read serializes
        // the document. During a round of writing it is the size of the pending text.
        Fetch();
        std::memset(stat, 0, sizeof *stat);
        stat->type = STGTY_STREAM;
        stat->cbSize.QuadPart = data_.size();
        return S_OK;
    }
    HRESULT Clone(IStream** clone) override {
        if (!clone) return STG_E_INVALIDPOINTER;
        *clone = nullptr;
        // The clone shares the document but not the buffer, so pending writes must reach the
        // document first. Fetch then settles a position still to be clamped before it is copied.
        HRESULT hr = Apply();
        if (FAILED(hr)) return hr;
        Fetch();
        auto* c = new (std::nothrow) DocStream(doc_.Get());
        if (!c) return E_OUTOFMEMORY;
        c->pos_ = pos_;
        *clone = c;
        return S_OK;
    }

private:
    // Starts at one for the creator, which is why the stream is handed out without a further
    // AddRef.
    std::atomic<ULONG> refs_{1};
    ComPtr<Document> doc_;
    std::string data_;
    size_t pos_ = 0;
    // While this is set, data_ holds text the document has not seen and stale_ is false, so reads
    // return the written text. Apply and Revert end this state.
    bool writing_ = false;
    bool stale_ = true;  // data_ is still to be taken from the document
    bool clamp_ = false;  // the position is to be kept within the content taken next

    // The text taken is a snapshot: later edits of the document do not show in it until a round of
    // writing has been applied or reverted.
    void Fetch() {
        if (!stale_) return;
        stale_ = false;
        data_ = doc_->Persisted();
        // The document may serialize to a shorter text than was written. After writing 500 bytes
        // that save as 450, the position goes from 500 to 450.
        if (clamp_ && pos_ > data_.size()) pos_ = data_.size();
        clamp_ = false;
    }
    HRESULT Apply() {
        if (!writing_) return S_OK;
        // Cleared before loading, so text that fails to parse is given up and not loaded again by
        // a later Seek, Commit or the destructor.
        writing_ = false;
        HRESULT hr = doc_->LoadBytes(data_.data(), data_.size());
        stale_ = clamp_ = true;
        // S_FALSE would pass a FAILED() test, so a text that did not load is turned into a real
        // error code.
        if (hr == S_FALSE) return XML_E_PARSE_FAILED;
        return hr;
    }
};
// ---- Document implementation ---------------------------------------------------------------
Document::Document() {
    doc_ = xmlNewDoc(BAD_CAST "1.0");
    // The node object for the document itself is made here and not entered in wrappers_, so an
    // empty wrappers_ means that no other tree node has a registered object.
    self_ = new Node(this, reinterpret_cast<xmlNodePtr>(doc_), true);
}

Document::~Document() {
    // No node object is alive here: each holds a reference on the document.
    if (xpath_) xmlXPathFreeContext(xpath_);
    // Detached nodes go before the trees: libxml2 consults the owning document's dictionary when
    // it frees a node, and their namespaces may sit in that document's list.
    for (xmlNodePtr o : orphans_) FreeSubtree(o);
    orphans_.clear();
    // A borrowed tree is shared with others and is not this document's to free.
    if (!borrowed_) {
        FreeExtras(reinterpret_cast<xmlNodePtr>(doc_));
        xmlFreeDoc(doc_);
    }
    for (xmlDocPtr d : retired_) {
        FreeExtras(reinterpret_cast<xmlNodePtr>(d));
        xmlFreeDoc(d);
    }
    delete self_;
}

HRESULT Document::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // This internal query returns a plain pointer without AddRef. It is valid only while the
    // document lives and must not be released.
    if (riid == kImplIid) {
        *ppv = self_;
        return S_OK;
    }
    if (riid == IID_IUnknown || riid == IID_IXMLDOMNode || riid == IID_IXMLDOMDocument || riid == IID_IXMLDOMDocument2) {
        *ppv = static_cast<IXMLDOMDocument2*>(this);
        AddRef();
        return S_OK;
    }
    if (riid == IID_IStream || riid == IID_ISequentialStream) {
        // Each query makes a separate stream with its own position and buffer, already holding the
        // caller's reference.
        auto* s = new (std::nothrow) DocStream(this);
        if (!s) return E_OUTOFMEMORY;
        *ppv = static_cast<IStream*>(s);
        return S_OK;
    }
    return E_NOINTERFACE;
}

// A tree node has at most one registered object, so asking twice for the same node gives the same
// object with one more reference. The document node is represented by the document itself.
IXMLDOMNode* Document::Wrap(xmlNodePtr n) {
    if (!n) return nullptr;
    if (n->type == XML_DOCUMENT_NODE) {
        if (n != reinterpret_cast<xmlNodePtr>(doc_)) return nullptr;  // a replaced tree
        AddRef();
        return static_cast<IXMLDOMDocument2*>(this);
    }
    auto it = wrappers_.find(n);
    if (it != wrappers_.end()) {
        it->second->AddRef();
        return it->second->AsNode();
    }
    auto* w = new (std::nothrow) Node(this, n, false);
    if (!w) return nullptr;
    wrappers_[n] = w;
    return w->AsNode();
}

// libxml2 keeps namespace declarations apart from attributes, so the object gets copies of prefix
// and URI and no tree node. It is not registered: two calls for one declaration give two objects.
// The default namespace has the prefix "".
IXMLDOMNode* Document::WrapNsDecl(xmlNsPtr ns) {
    auto* w = new (std::nothrow) Node(this, ns->prefix ? C(ns->prefix) : "", ns->href ? C(ns->href) : "");
    return w ? w->AsNode() : nullptr;
}

xmlNodePtr TopOf(xmlNodePtr n) {
    while (n->parent) n = n->parent;
    return n;
}

void Document::NodeGone(Node* node) {
    auto it = wrappers_.find(node->node_);
    // The entry is removed only if it is this object's own. It must go before MaybeFreeOrphan
    // runs, or the departing object would itself keep the detached tree alive.
    if (it != wrappers_.end() && it->second == node) wrappers_.erase(it);
    MaybeFreeOrphan(node->node_);
}

// A detached tree lives as long as any node in it has an object. If <a><b/></a> is detached and a
// caller holds only b, the whole tree stays until b is let go. The search goes through all
// registered objects.
void Document::MaybeFreeOrphan(xmlNodePtr n) {
    xmlNodePtr root = TopOf(n);
    if (root->type == XML_DOCUMENT_NODE || !orphans_.count(root)) return;
    for (const auto& w : wrappers_)
        if (TopOf(w.first) == root) return;
    orphans_.erase(root);
    FreeSubtree(root);
}

void Document::FreeSubtree(xmlNodePtr root) {
    if (root->type == XML_ATTRIBUTE_NODE) {
        xmlFreeProp(reinterpret_cast<xmlAttrPtr>(root));
        return;
    }
    // Has to run while the nodes still exist, since it is given the subtree itself.
    FreeExtras(root);
    xmlFreeNode(root);
}

void Document::Detach(xmlNodePtr n) {
    NoteTreeEdit();
    Edited();
    if (n->parent) {
        xmlNodePtr parent = n->parent;
        if (n->type == XML_ATTRIBUTE_NODE) NoteRemoved(parent, n);
        // Namespace references into the old ancestors move to the document's own list.
        if (xmlDOMWrapRemoveNode(nullptr, n->doc, n, 0) != 0) xmlUnlinkNode(n);
        n->parent = nullptr;
        n->next = n->prev = nullptr;
        orphans_.insert(n);
        // If no object refers into the detached subtree, n is freed right here. A caller that goes
        // on using n must hold a node object for it or for one of its descendants.
        MaybeFreeOrphan(n);
    } else {
        orphans_.erase(n);
    }
}

void Document::Attach(xmlNodePtr parent, xmlNodePtr n, xmlNodePtr ref) {
    NoteTreeEdit();
    Edited();
    if (n->parent) {
        if (xmlDOMWrapRemoveNode(nullptr, n->doc, n, 0) != 0) xmlUnlinkNode(n);
        n->parent = nullptr;
        n->next = n->prev = nullptr;
    } else {
        // From here on the tree owns the node; left in orphans_, it would be freed a second time.
        orphans_.erase(n);
    }
    LinkBefore(parent, n, ref);
}

void Document::ReplaceTree(xmlDocPtr fresh) {
    NoteTreeEdit();
    Edited();
    // Node objects of a shared tree move onto a copy of their own, which retires as usual.
    if (borrowed_ && !wrappers_.empty() && !Own()) retiredOrigins_.push_back(origin_);
    // Read after Own(), which can turn the shared tree into an owned one. An owned tree is freed
    // or retired below, while one still borrowed is left alone.
    bool wasBorrowed = borrowed_;
    borrowed_ = false;
    origin_.reset();
    copyOrder_.clear();
    copyIndex_.clear();
    xmlDocPtr old = doc_;
    doc_ = fresh;
    // The document's own node object outlives the change of tree and is pointed at the new one.
    self_->node_ = reinterpret_cast<xmlNodePtr>(doc_);
    if (wasBorrowed) {
        for (xmlNodePtr o : orphans_) FreeSubtree(o);
        orphans_.clear();
    } else if (wrappers_.empty()) {
        // With no node objects left, nobody can reach the old tree or its detached nodes, so both
        // are freed at once, the detached nodes first.
        for (xmlNodePtr o : orphans_) FreeSubtree(o);
        orphans_.clear();
        FreeExtras(reinterpret_cast<xmlNodePtr>(old));
        xmlFreeDoc(old);
    } else {
        // Node objects of the old tree stay valid until the document goes.
        retired_.push_back(old);
    }
}
// The text is cached until version_ changes. The result refers to the member itself, so it holds
// only until the text is next rebuilt.
const std::string& Document::Persisted() {
    if (persisted_.empty() || persistedVersion_ != version_) {
        // An unedited copy of a kept tree saves as the kept tree does; the kept tree's text is
        // read and written only on the thread whose cache keeps it, as its answers are.
        bool unedited = origin_ && originVersion_ == version_ && origin_->thread == std::this_thread::get_id();
        if (unedited && !origin_->persisted.empty()) {
            persisted_ = origin_->persisted;
        } else {
            persisted_ = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
            persisted_ += Serialize(reinterpret_cast<xmlNodePtr>(doc_));
            if (unedited) origin_->persisted = persisted_;
        }
        persistedVersion_ = version_;
    }
    return persisted_;
}

HRESULT Document::save(VARIANT destination) {
    // Only object pointers are accepted; a file name passed as a string is refused.
    if ((destination.vt != VT_UNKNOWN && destination.vt != VT_DISPATCH) || !destination.punkVal) {
        SetErrorText("XML save: the destination must be a stream or a document");
        return E_INVALIDARG;
    }
    const std::string& xml = Persisted();
    Node* other = ImplOf(destination.punkVal);
    // Tried before the stream interfaces because a document also answers to IStream. Loading
    // directly returns the parse result, which would be lost if the stream loaded its text on
    // release.
    if (other && other->documentNode_) {
        HRESULT hr = other->doc_->LoadBytes(xml.data(), xml.size());
        return hr == S_OK ? S_OK : E_FAIL;
    }
    ComPtr<ISequentialStream> s = ComQuery<ISequentialStream>(destination.punkVal);
    // For objects that answer to IStream but not to its base interface.
    if (!s) s = ComQuery<IStream>(destination.punkVal).Get();
    if (!s) {
        SetErrorText("XML save: the destination is not a stream");
        return E_INVALIDARG;
    }
    size_t done = 0;
    while (done < xml.size()) {
        ULONG n = static_cast<ULONG>(std::min<size_t>(xml.size() - done, kReadBlock));
        ULONG written = 0;
        HRESULT hr = s->Write(xml.data() + done, n, &written);
        if (FAILED(hr)) return hr;
        // A target may take fewer bytes than offered, and the loop goes on from there: if 60 of
        // 100 are taken, the next write starts at 60. A success with 0 bytes would repeat forever,
        // so it ends the save.
        if (written == 0) return STG_E_MEDIUMFULL;
        done += written;
    }
    return S_OK;
}

HRESULT Document::get_documentElement(IXMLDOMElement** domElement) {
    HRESULT hr = NullOut(domElement);
    if (FAILED(hr)) return hr;
    xmlNodePtr root = xmlDocGetRootElement(doc_);
    // A document without a root element is no error: the result is null and S_FALSE, which
    // FAILED() does not catch.
    if (!root) return S_FALSE;
    ComPtr<IXMLDOMNode> n = WrapPtr(root);
    if (!n) return E_OUTOFMEMORY;
    return n->QueryInterface(IID_IXMLDOMElement, reinterpret_cast<void**>(domElement));
}

HRESULT Document::putref_documentElement(IXMLDOMElement* domElement) {
    if (!domElement) return E_INVALIDARG;
    xmlNodePtr root = xmlDocGetRootElement(doc_);
    // An empty document has no root to replace, so the element is appended.
    if (!root) return self_->appendChild(domElement, nullptr);
    ComPtr<IXMLDOMNode> old = WrapPtr(root);
    return self_->replaceChild(domElement, old, nullptr);
}

// Finds or makes a namespace that no element declares, for nodes that have no parent yet. It lives
// in the document's oldNs list, which is freed with the document, so callers must not free it.
// Asking twice for "p" and "urn:a" gives the same entry.
xmlNsPtr Document::FreeNs(const std::string& prefix, const std::string& uri) {
    for (xmlNsPtr ns = doc_->oldNs; ns; ns = ns->next) {
        std::string p = ns->prefix ? C(ns->prefix) : "";
        if (p == prefix && uri == (ns->href ? C(ns->href) : "")) return ns;
    }
    xmlNsPtr ns = xmlNewNs(nullptr, X(uri), prefix.empty() ? nullptr : X(prefix));
    if (!ns) return nullptr;
    Edited();
    xmlNsPtr* tail = &doc_->oldNs;
    while (*tail) tail = &(*tail)->next;
    *tail = ns;
    return ns;
}

// Copying a subtree can add declarations to the copy's top element for namespaces declared above
// the original. These are removed, and their users are pointed at the document's own list. The
// copy's declarations must begin with the original's own, in the same order.
void Document::DropCopiedDeclarations(xmlNodePtr original, xmlNodePtr copy) {
    NoteTreeEdit();
    Edited();
    size_t own = 0;
    for (xmlNsPtr ns = original->nsDef; ns; ns = ns->next) ++own;
    xmlNsPtr* link = &copy->nsDef;
    // Skips as many declarations as the original has. If the original has 1 and the copy 3, the
    // first stays and the other two are cut off as extras.
    for (size_t i = 0; i < own && *link; ++i) link = &(*link)->next;
    xmlNsPtr extra = *link;
    *link = nullptr;
    while (extra) {
        xmlNsPtr next = extra->next;
        xmlNsPtr replacement = FreeNs(extra->prefix ? C(extra->prefix) : "", extra->href ? C(extra->href) : "");
        // All references to the extra declaration must be moved before it is freed. The walk goes
        // through the copy in document order without recursion and ends on climbing back to the
        // top.
        for (xmlNodePtr n = copy; n;) {
            if (n->type == XML_ELEMENT_NODE) {
                if (n->ns == extra) n->ns = replacement;
                for (xmlAttrPtr a = n->properties; a; a = a->next)
                    if (a->ns == extra) a->ns = replacement;
            }
            // Only elements are entered: the children of an entity reference belong to the
            // entity's declaration, not to the copy.
            if (n->type == XML_ELEMENT_NODE && n->children) {
                n = n->children;
                continue;
            }
            while (n && n != copy && !n->next) n = n->parent;
            if (!n || n == copy) break;
            n = n->next;
        }
        NoteRemoved(copy, extra);
        extra->next = nullptr;
        xmlFreeNs(extra);
        extra = next;
    }
}

HRESULT Document::NewNode(int type, const std::string& name, const std::string& uri, xmlNodePtr* out) {
    *out = nullptr;
    // A tree shared with others must become this document's own before a node is made for it; doc_
    // may be a different tree afterwards.
    if (!Own()) return E_OUTOFMEMORY;
    ClearErrorText();
    xmlNodePtr n = nullptr;
    auto badName = [&] {
        SetErrorText("invalid node name \"" + name + "\"");
        return XML_E_BAD_NAME;
    };
    switch (type) {
    case NODE_ELEMENT:
    case NODE_ATTRIBUTE: {
        if (!ValidQName(name)) return badName();
        std::string prefix, local;
        SplitQName(name, prefix, local);
        bool xmlnsAttr = type == NODE_ATTRIBUTE && IsXmlnsName(name);
        // Without a URI, "p:x" is refused, while "xml:lang" passes, as does "xmlns:p" for an
        // attribute. An element named "xmlns:p" is refused.
        if (!prefix.empty() && uri.empty() && !xmlnsAttr && prefix != "xml") {
            SetErrorText("the prefixed name \"" + name + "\" needs a namespace URI");
            return XML_E_BAD_NAME;
        }
        xmlNsPtr ns = nullptr;
        if (!uri.empty() && !xmlnsAttr) {
            ns = FreeNs(prefix, uri);
            if (!ns) return E_OUTOFMEMORY;
        } else if (prefix == "xml") {
            ns = FreeNs("xml", "http://www.w3.org/XML/1998/namespace");
        }
        if (type == NODE_ELEMENT) {
            n = xmlNewDocNode(doc_, ns, X(local), nullptr);
        } else {
            // A declaration keeps its full name and gets no namespace, so "xmlns:p" stays
            // "xmlns:p". Otherwise "p:x" is stored as "x" and the prefix comes from ns.
            xmlAttrPtr a = xmlNewDocProp(doc_, X(xmlnsAttr ? name : local), nullptr);
            if (a) a->ns = ns;
            n = reinterpret_cast<xmlNodePtr>(a);
        }
        break;
    }
    case NODE_TEXT: n = xmlNewDocText(doc_, BAD_CAST ""); break;
    case NODE_CDATA_SECTION: n = xmlNewCDataBlock(doc_, BAD_CAST "", 0); break;
    case NODE_COMMENT: n = xmlNewDocComment(doc_, BAD_CAST ""); break;
    case NODE_PROCESSING_INSTRUCTION:
        // The target must be a name without a colon.
        if (name.empty() || xmlValidateNCName(X(name), 0) != 0) return badName();
        n = xmlNewDocPI(doc_, X(name), nullptr);
        break;
    case NODE_DOCUMENT_FRAGMENT: n = xmlNewDocFragment(doc_); break;
    default: SetErrorText("this kind of node cannot be created"); return E_INVALIDARG;
    }
    if (!n) return E_OUTOFMEMORY;
    // Until it is attached, the node is owned through orphans_, so it is freed even if no object
    // can be made for it.
    orphans_.insert(n);
    *out = n;
    return S_OK;
}

// A new free-standing node of `kind` as interface T; `content`, when given, becomes its data.
template <class T>
HRESULT CreateNode(Document* doc, T** out, int kind, const std::string& name = "",
                   const std::optional<std::string>& content = std::nullopt) {
    HRESULT hr = NullOut(out);
    if (FAILED(hr)) return hr;
    xmlNodePtr n = nullptr;
    hr = doc->NewNode(kind, name, "", &n);
    if (FAILED(hr)) return hr;
    // For text, comment, CDATA and processing instruction nodes libxml2 stores the string as it
    // is, so "a & b" needs no escaping.
    if (content) xmlNodeSetContent(n, X(*content));
    ComPtr<IXMLDOMNode> w = doc->WrapPtr(n);
    if (!w) return E_OUTOFMEMORY;
    // The caller gets a reference of its own, and w drops the first one on return.
    return w->QueryInterface(uuidof<T>(), reinterpret_cast<void**>(out));
}

HRESULT Document::createNode(VARIANT type, BSTR name, BSTR namespaceURI, IXMLDOMNode** node) {
    HRESULT hr = NullOut(node);
    if (FAILED(hr)) return hr;
    int kind = 0;
    if (type.vt == VT_BSTR) {
        // The index of a name is its DOM node type number: "comment" is at 8, which is
        // NODE_COMMENT. The match is case-sensitive, and an unknown name leaves kind at 0, which
        // NewNode refuses.
        static const char* const kNames[] = {"", "element", "attribute", "text", "cdatasection", "entityreference",
                                             "entity", "processinginstruction", "comment", "document", "documenttype",
                                             "documentfragment", "notation"};
        std::string t = Utf8(type.bstrVal);
        for (int i = 1; i <= 12; ++i)
            if (t == kNames[i]) kind = i;
    } else {
        VARIANT v;
        VariantInit(&v);
        // Other types, such as a 16-bit integer or a numeric VARIANT, are converted to a 32-bit
        // number first.
        if (FAILED(VariantChangeType(&v, &type, 0, VT_I4))) return E_INVALIDARG;
        kind = v.lVal;
    }
    xmlNodePtr n = nullptr;
    hr = NewNode(kind, Utf8(name), Utf8(namespaceURI), &n);
    if (FAILED(hr)) return hr;
    if (kind == NODE_PROCESSING_INSTRUCTION || kind == NODE_TEXT || kind == NODE_COMMENT || kind == NODE_CDATA_SECTION) {
        // Nothing more to set: their data is set afterwards.
    }
    *node = Wrap(n);
    return *node ? S_OK : E_OUTOFMEMORY;
}

HRESULT Document::createElement(BSTR tagName, IXMLDOMElement** element) {
    return CreateNode(this, element, NODE_ELEMENT, Utf8(tagName));
}

HRESULT Document::createDocumentFragment(IXMLDOMDocumentFragment** docFrag) {
    return CreateNode(this, docFrag, NODE_DOCUMENT_FRAGMENT);
}

HRESULT Document::createTextNode(BSTR data, IXMLDOMText** text) {
    return CreateNode(this, text, NODE_TEXT, "", Utf8(data));
}

HRESULT Document::createComment(BSTR data, IXMLDOMComment** comment) {
    return CreateNode(this, comment, NODE_COMMENT, "", Utf8(data));
}

HRESULT Document::createCDATASection(BSTR data, IXMLDOMCDATASection** cdata) {
    return CreateNode(this, cdata, NODE_CDATA_SECTION, "", Utf8(data));
}

HRESULT Document::createProcessingInstruction(BSTR target, BSTR data, IXMLDOMProcessingInstruction** pi) {
    return CreateNode(this, pi, NODE_PROCESSING_INSTRUCTION, Utf8(target), Utf8(data));
}

HRESULT Document::createAttribute(BSTR name, IXMLDOMAttribute** attribute) {
    std::string q = Utf8(name);
    // Ordinary attributes are made without a URI, so a prefixed name other than an "xml:" one is
    // refused by NewNode. createNode is the way to pass a URI.
    if (!IsXmlnsName(q)) return CreateNode(this, attribute, NODE_ATTRIBUTE, q);
    // A namespace declaration to be set on an element.
    HRESULT hr = NullOut(attribute);
    if (FAILED(hr)) return hr;
    if (!ValidQName(q)) return XML_E_BAD_NAME;
    std::string prefix, local;
    SplitQName(q, prefix, local);
    // "xmlns:p" splits into "xmlns" and "p" and declares the prefix "p"; plain "xmlns" has no
    // prefix and declares the default namespace. The URI starts empty, and no libxml2 node is
    // made.
    auto* w = new (std::nothrow) Node(this, prefix.empty() ? "" : local, "");
    if (!w) return E_OUTOFMEMORY;
    *attribute = static_cast<IXMLDOMAttribute*>(w);
    return S_OK;
}

HRESULT Document::getElementsByTagName(BSTR tagName, IXMLDOMNodeList** resultList) {
    return self_->getElementsByTagName(tagName, resultList);
}

}  // namespace xmldom

HRESULT CreateDomDocument(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // Must come first, as the Document constructor already calls libxml2.
    xmlimpl::EnsureLibxml();
    auto* d = new (std::nothrow) xmldom::Document;
    if (!d) return E_OUTOFMEMORY;
    HRESULT hr = d->QueryInterface(riid, ppv);
    // Gives up the creation reference. After a successful query the caller's interface keeps the
    // document alive; after a failed one, this destroys it.
    d->Release();
    return hr;
}
