// The DOM's classes (node wrapper, lists and maps, parse error, kept tree, document) and cross-file calls.
#pragma once

#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/xml/xml_dom_helpers.h"

namespace xmldom {

// The text of a node as saved: attributes and namespace declarations in document order.
std::string Serialize(xmlNodePtr n);

// ---- parse error ---------------------------------------------------------------------------
struct ErrorInfo {
    LONG code = 0;
    std::string reason;
    LONG line = 0;
    LONG column = 0;
};

class ParseError final : public ComObject<IXMLDOMParseError> {
public:
    explicit ParseError(ErrorInfo info) : info_(std::move(info)) {}
    HRESULT get_errorCode(LONG* v) override { return Put(v, info_.code); }
    HRESULT get_url(BSTR* s) override {
        if (!s) return E_POINTER;
        *s = nullptr;
        return S_FALSE;
    }
    HRESULT get_reason(BSTR* s) override {
        if (!s) return E_POINTER;
        *s = nullptr;
        if (info_.code == 0) return S_FALSE;
        return MakeBstr(info_.reason, s);
    }
    HRESULT get_srcText(BSTR* s) override {
        if (!s) return E_POINTER;
        *s = nullptr;
        return S_FALSE;
    }
    HRESULT get_line(LONG* v) override { return Put(v, info_.line); }
    HRESULT get_linepos(LONG* v) override { return Put(v, info_.column); }
    HRESULT get_filepos(LONG* v) override { return Put(v, 0); }

private:
    ErrorInfo info_;
    static HRESULT Put(LONG* v, LONG x) {
        if (!v) return E_POINTER;
        *v = x;
        return S_OK;
    }
};

// ---- node wrapper --------------------------------------------------------------------------
enum class Kind { Tree, NsDecl };

#define XML_NODE_METHODS(OVR)                                                                   \
    HRESULT get_nodeName(BSTR* name) OVR;                                                       \
    HRESULT get_nodeValue(VARIANT* value) OVR;                                                  \
    HRESULT put_nodeValue(VARIANT value) OVR;                                                   \
    HRESULT get_nodeType(DOMNodeType* type) OVR;                                                \
    HRESULT get_parentNode(IXMLDOMNode** parent) OVR;                                           \
    HRESULT get_childNodes(IXMLDOMNodeList** childList) OVR;                                    \
    HRESULT get_firstChild(IXMLDOMNode** firstChild) OVR;                                       \
    HRESULT get_lastChild(IXMLDOMNode** lastChild) OVR;                                         \
    HRESULT get_previousSibling(IXMLDOMNode** previousSibling) OVR;                             \
    HRESULT get_nextSibling(IXMLDOMNode** nextSibling) OVR;                                     \
    HRESULT get_attributes(IXMLDOMNamedNodeMap** attributeMap) OVR;                             \
    HRESULT insertBefore(IXMLDOMNode* newChild, VARIANT refChild, IXMLDOMNode** outNewChild) OVR; \
    HRESULT replaceChild(IXMLDOMNode* newChild, IXMLDOMNode* oldChild, IXMLDOMNode** outOldChild) OVR; \
    HRESULT removeChild(IXMLDOMNode* childNode, IXMLDOMNode** oldChild) OVR;                    \
    HRESULT appendChild(IXMLDOMNode* newChild, IXMLDOMNode** outNewChild) OVR;                  \
    HRESULT hasChildNodes(VARIANT_BOOL* hasChild) OVR;                                          \
    HRESULT get_ownerDocument(IXMLDOMDocument** document) OVR;                                  \
    HRESULT cloneNode(VARIANT_BOOL deep, IXMLDOMNode** cloneRoot) OVR;                          \
    HRESULT get_nodeTypeString(BSTR* nodeType) OVR;                                             \
    HRESULT get_text(BSTR* text) OVR;                                                           \
    HRESULT put_text(BSTR text) OVR;                                                            \
    HRESULT get_specified(VARIANT_BOOL* isSpecified) OVR;                                       \
    HRESULT get_nodeTypedValue(VARIANT* typedValue) OVR;                                        \
    HRESULT put_nodeTypedValue(VARIANT typedValue) OVR;                                         \
    HRESULT get_dataType(VARIANT* dataTypeName) OVR;                                            \
    HRESULT put_dataType(BSTR dataTypeName) OVR;                                                \
    HRESULT get_xml(BSTR* xmlString) OVR;                                                       \
    HRESULT selectNodes(BSTR queryString, IXMLDOMNodeList** resultList) OVR;                    \
    HRESULT selectSingleNode(BSTR queryString, IXMLDOMNode** resultNode) OVR;                   \
    HRESULT get_parsed(VARIANT_BOOL* isParsed) OVR;                                             \
    HRESULT get_namespaceURI(BSTR* namespaceURI) OVR;                                           \
    HRESULT get_prefix(BSTR* prefixString) OVR;                                                 \
    HRESULT get_baseName(BSTR* nameString) OVR;

class Node final : public IXMLDOMElement,
                   public IXMLDOMAttribute,
                   public IXMLDOMCDATASection,
                   public IXMLDOMComment,
                   public IXMLDOMProcessingInstruction,
                   public IXMLDOMDocumentFragment {
public:
    // A wrapper of a tree node; holds a reference on the document unless it is the
    // document's own node.
    Node(Document* doc, xmlNodePtr n, bool documentNode);
    // A namespace declaration shown as an attribute.
    Node(Document* doc, const std::string& prefix, const std::string& uri);

    Document* doc_;
    xmlNodePtr node_ = nullptr;
    Kind kind_ = Kind::Tree;
    std::string nsPrefix_, nsUri_;  // NsDecl
    bool documentNode_ = false;

    IXMLDOMNode* AsNode() { return static_cast<IXMLDOMElement*>(this); }

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override;
    ULONG Release() override;

    XML_NODE_METHODS(override)

    // IXMLDOMElement
    HRESULT get_tagName(BSTR* tagName) override;
    HRESULT getAttribute(BSTR name, VARIANT* value) override;
    HRESULT setAttribute(BSTR name, VARIANT value) override;
    HRESULT removeAttribute(BSTR name) override;
    HRESULT getAttributeNode(BSTR name, IXMLDOMAttribute** attributeNode) override;
    HRESULT setAttributeNode(IXMLDOMAttribute* domAttribute, IXMLDOMAttribute** attributeNode) override;
    HRESULT removeAttributeNode(IXMLDOMAttribute* domAttribute, IXMLDOMAttribute** attributeNode) override;
    HRESULT getElementsByTagName(BSTR tagName, IXMLDOMNodeList** resultList) override;
    HRESULT normalize() override;
    // IXMLDOMAttribute
    HRESULT get_name(BSTR* attributeName) override;
    HRESULT get_value(VARIANT* attributeValue) override;
    HRESULT put_value(VARIANT attributeValue) override;
    // IXMLDOMCharacterData and IXMLDOMProcessingInstruction
    HRESULT get_data(BSTR* data) override;
    HRESULT put_data(BSTR data) override;
    HRESULT get_length(LONG* dataLength) override;
    HRESULT appendData(BSTR data) override;
    HRESULT get_target(BSTR* name) override;

    DOMNodeType Type() const;
    bool IsElement() const { return kind_ == Kind::Tree && node_->type == XML_ELEMENT_NODE; }

private:
    std::atomic<ULONG> refs_{1};
    HRESULT Children(xmlNodePtr first, bool forward, IXMLDOMNode** out);
};

inline Node* ImplOf(IUnknown* p) {
    if (!p) return nullptr;
    void* impl = nullptr;
    if (FAILED(p->QueryInterface(kImplIid, &impl))) return nullptr;
    return static_cast<Node*>(impl);  // no reference added
}

// ---- node lists ----------------------------------------------------------------------------
class NodeList final : public ComObject<IXMLDOMNodeList> {
public:
    // A fixed list.
    explicit NodeList(std::vector<ComPtr<IXMLDOMNode>> items) : items_(std::move(items)) {}
    // The live list of a node's children.
    NodeList(Document* doc, ComPtr<IXMLDOMNode> parent, Node* parentImpl)
        : doc_(doc), parent_(std::move(parent)), parentImpl_(parentImpl) {}

    HRESULT get_item(LONG index, IXMLDOMNode** item) override;
    HRESULT get_length(LONG* length) override;
    HRESULT nextNode(IXMLDOMNode** next) override {
        HRESULT hr = get_item(pos_, next);
        if (hr == S_OK) ++pos_;
        return hr;
    }
    HRESULT reset() override {
        pos_ = 0;
        return S_OK;
    }

private:
    std::vector<ComPtr<IXMLDOMNode>> items_;
    Document* doc_ = nullptr;
    ComPtr<IXMLDOMNode> parent_;
    Node* parentImpl_ = nullptr;  // kept alive by parent_
    LONG pos_ = 0;
    // The child reached by the last walk, so that walking the list in order stays linear.
    LONG cursorIndex_ = -1;
    xmlNodePtr cursor_ = nullptr;
    uint64_t cursorEdits_ = 0;
    LONG length_ = -1;
    uint64_t lengthEdits_ = 0;
    xmlNodePtr ParentNode() const;
    xmlNodePtr Child(LONG index);
};

class AttributeMap final : public ComObject<IXMLDOMNamedNodeMap> {
public:
    explicit AttributeMap(Node* element) : element_(element) {}

    HRESULT getNamedItem(BSTR name, IXMLDOMNode** item) override;
    HRESULT setNamedItem(IXMLDOMNode* newItem, IXMLDOMNode** nameItem) override;
    HRESULT removeNamedItem(BSTR name, IXMLDOMNode** namedItem) override;
    HRESULT get_item(LONG index, IXMLDOMNode** item) override;
    HRESULT get_length(LONG* length) override;
    HRESULT getQualifiedItem(BSTR baseName, BSTR namespaceURI, IXMLDOMNode** item) override;
    HRESULT removeQualifiedItem(BSTR baseName, BSTR namespaceURI, IXMLDOMNode** item) override;
    HRESULT nextNode(IXMLDOMNode** next) override {
        HRESULT hr = get_item(pos_, next);
        if (hr == S_OK) ++pos_;
        return hr;
    }
    HRESULT reset() override {
        pos_ = 0;
        return S_OK;
    }

private:
    ComPtr<IXMLDOMElement> element_;
    LONG pos_ = 0;
    std::vector<AttrItem> items_;  // as of itemsEdits_
    uint64_t itemsEdits_ = 0;
    bool itemsValid_ = false;
    Node* Element() const { return static_cast<Node*>(element_.Get()); }
    const std::vector<AttrItem>& Items();
};

// ---- element edits -------------------------------------------------------------------------
struct Found {
    xmlNsPtr ns = nullptr;
    xmlAttrPtr attr = nullptr;
    explicit operator bool() const { return ns || attr; }
};
// The attribute or declaration named `qname` of element `e`.
Found FindAttr(xmlNodePtr e, const std::string& qname);
// Takes an attribute or declaration out of its element.
void RemoveFrom(Document* doc, xmlNodePtr e, const Found& f);
// Links `n` into `parent` before `ref` (null: at the end).
void LinkBefore(xmlNodePtr parent, xmlNodePtr n, xmlNodePtr ref);

// ---- parsed trees kept for reloading ---------------------------------------------------------
// Every node of a tree in document order, attributes (and their text) after their element.
void ListNodes(xmlNodePtr n, std::vector<xmlNodePtr>& out);

// A tree parsed once and never edited, with the answers of the selections asked of its copies.
struct ParsedTree {
    xmlDocPtr tree = nullptr;
    std::vector<xmlNodePtr> order;
    std::unordered_map<xmlNodePtr, int> index;
    xmlXPathContextPtr xpath = nullptr;
    std::string xpathNs;  // the selection namespaces registered in xpath
    std::unordered_map<std::string, std::vector<int>> answers;  // by namespaces, context and query
    std::string persisted;  // its saved XML, once asked for
    std::thread::id thread = std::this_thread::get_id();

    explicit ParsedTree(xmlDocPtr t) : tree(t) {
        ListNodes(reinterpret_cast<xmlNodePtr>(tree), order);
        for (size_t i = 0; i < order.size(); ++i) index.emplace(order[i], static_cast<int>(i));
    }
    ~ParsedTree();
    ParsedTree(const ParsedTree&) = delete;
    ParsedTree& operator=(const ParsedTree&) = delete;
};
// A copy of a tree with its records of attribute order.
xmlDocPtr CopyTree(xmlDocPtr from);
// Largest input whose tree is kept.
constexpr size_t kMaxParsedBytes = 1 << 20;
// The tree kept on this thread for these bytes parsed under these settings, or null.
std::shared_ptr<ParsedTree> FindParsed(std::string_view bytes, const XmlParseSettings& settings);
// Keeps `tree`, parsed from `bytes` under `settings`, and answers it as kept; null (the tree
// still the caller's) when it is not kept.
std::shared_ptr<ParsedTree> KeepParsed(std::string_view bytes, const XmlParseSettings& settings, xmlDocPtr tree);

// ---- document ------------------------------------------------------------------------------
class Document final : public IXMLDOMDocument2 {
public:
    Document();
    ~Document();

    HRESULT QueryInterface(REFIID riid, void** ppv) override;
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        ULONG r = --refs_;
        if (!r) delete this;
        return r;
    }

#define XML_FORWARD(name, params, args) \
    HRESULT name params override { return self_->name args; }
    XML_FORWARD(get_nodeName, (BSTR * a), (a))
    XML_FORWARD(get_nodeValue, (VARIANT * a), (a))
    XML_FORWARD(put_nodeValue, (VARIANT a), (a))
    XML_FORWARD(get_nodeType, (DOMNodeType * a), (a))
    XML_FORWARD(get_parentNode, (IXMLDOMNode * *a), (a))
    XML_FORWARD(get_childNodes, (IXMLDOMNodeList * *a), (a))
    XML_FORWARD(get_firstChild, (IXMLDOMNode * *a), (a))
    XML_FORWARD(get_lastChild, (IXMLDOMNode * *a), (a))
    XML_FORWARD(get_previousSibling, (IXMLDOMNode * *a), (a))
    XML_FORWARD(get_nextSibling, (IXMLDOMNode * *a), (a))
    XML_FORWARD(get_attributes, (IXMLDOMNamedNodeMap * *a), (a))
    XML_FORWARD(insertBefore, (IXMLDOMNode * a, VARIANT b, IXMLDOMNode** c), (a, b, c))
    XML_FORWARD(replaceChild, (IXMLDOMNode * a, IXMLDOMNode* b, IXMLDOMNode** c), (a, b, c))
    XML_FORWARD(removeChild, (IXMLDOMNode * a, IXMLDOMNode** b), (a, b))
    XML_FORWARD(appendChild, (IXMLDOMNode * a, IXMLDOMNode** b), (a, b))
    XML_FORWARD(hasChildNodes, (VARIANT_BOOL * a), (a))
    XML_FORWARD(get_ownerDocument, (IXMLDOMDocument * *a), (a))
    XML_FORWARD(cloneNode, (VARIANT_BOOL a, IXMLDOMNode** b), (a, b))
    XML_FORWARD(get_nodeTypeString, (BSTR * a), (a))
    XML_FORWARD(get_text, (BSTR * a), (a))
    XML_FORWARD(put_text, (BSTR a), (a))
    XML_FORWARD(get_specified, (VARIANT_BOOL * a), (a))
    XML_FORWARD(get_nodeTypedValue, (VARIANT * a), (a))
    XML_FORWARD(put_nodeTypedValue, (VARIANT a), (a))
    XML_FORWARD(get_dataType, (VARIANT * a), (a))
    XML_FORWARD(put_dataType, (BSTR a), (a))
    XML_FORWARD(get_xml, (BSTR * a), (a))
    XML_FORWARD(selectNodes, (BSTR a, IXMLDOMNodeList** b), (a, b))
    XML_FORWARD(selectSingleNode, (BSTR a, IXMLDOMNode** b), (a, b))
    XML_FORWARD(get_parsed, (VARIANT_BOOL * a), (a))
    XML_FORWARD(get_namespaceURI, (BSTR * a), (a))
    XML_FORWARD(get_prefix, (BSTR * a), (a))
    XML_FORWARD(get_baseName, (BSTR * a), (a))
#undef XML_FORWARD

    HRESULT get_documentElement(IXMLDOMElement** domElement) override;
    HRESULT putref_documentElement(IXMLDOMElement* domElement) override;
    HRESULT createElement(BSTR tagName, IXMLDOMElement** element) override;
    HRESULT createDocumentFragment(IXMLDOMDocumentFragment** docFrag) override;
    HRESULT createTextNode(BSTR data, IXMLDOMText** text) override;
    HRESULT createComment(BSTR data, IXMLDOMComment** comment) override;
    HRESULT createCDATASection(BSTR data, IXMLDOMCDATASection** cdata) override;
    HRESULT createProcessingInstruction(BSTR target, BSTR data, IXMLDOMProcessingInstruction** pi) override;
    HRESULT createAttribute(BSTR name, IXMLDOMAttribute** attribute) override;
    HRESULT getElementsByTagName(BSTR tagName, IXMLDOMNodeList** resultList) override;
    HRESULT createNode(VARIANT type, BSTR name, BSTR namespaceURI, IXMLDOMNode** node) override;
    HRESULT load(VARIANT xmlSource, VARIANT_BOOL* isSuccessful) override;
    HRESULT get_readyState(LONG* value) override {
        if (!value) return E_POINTER;
        *value = 4;
        return S_OK;
    }
    HRESULT get_parseError(IXMLDOMParseError** errorObj) override {
        if (!errorObj) return E_POINTER;
        *errorObj = new (std::nothrow) ParseError(error_);
        return *errorObj ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT get_async(VARIANT_BOOL* isAsync) override { return PutBool(isAsync, async_); }
    HRESULT put_async(VARIANT_BOOL isAsync) override {
        async_ = isAsync != VARIANT_FALSE;
        return S_OK;
    }
    HRESULT loadXML(BSTR bstrXML, VARIANT_BOOL* isSuccessful) override;
    HRESULT save(VARIANT destination) override;
    HRESULT get_validateOnParse(VARIANT_BOOL* v) override { return PutBool(v, false); }
    HRESULT put_validateOnParse(VARIANT_BOOL v) override { return v == VARIANT_FALSE ? S_OK : E_INVALIDARG; }
    HRESULT get_resolveExternals(VARIANT_BOOL* v) override { return PutBool(v, false); }
    HRESULT put_resolveExternals(VARIANT_BOOL v) override { return v == VARIANT_FALSE ? S_OK : E_INVALIDARG; }
    HRESULT get_preserveWhiteSpace(VARIANT_BOOL* v) override { return PutBool(v, preserveWhiteSpace_); }
    HRESULT put_preserveWhiteSpace(VARIANT_BOOL v) override {
        preserveWhiteSpace_ = v != VARIANT_FALSE;
        return S_OK;
    }
    HRESULT setProperty(BSTR name, VARIANT value) override;
    HRESULT getProperty(BSTR name, VARIANT* value) override;

    // ---- used by nodes, lists and the stream ----
    xmlDocPtr Doc() const { return doc_; }
    Node* Self() const { return self_; }
    // The interface of a tree node (the document itself for the document node), with a reference.
    IXMLDOMNode* Wrap(xmlNodePtr n);
    ComPtr<IXMLDOMNode> WrapPtr(xmlNodePtr n) {
        ComPtr<IXMLDOMNode> p;
        p.Attach(Wrap(n));
        return p;
    }
    IXMLDOMNode* WrapNsDecl(xmlNsPtr ns);
    void NodeGone(Node* node);
    void AddOrphan(xmlNodePtr n) { orphans_.insert(n); }
    void MaybeFreeOrphan(xmlNodePtr n);
    // Unlinks a node from wherever it is; it becomes a free-standing subtree of the document
    // (freed at once when no node object refers into it).
    void Detach(xmlNodePtr n);
    // Moves a node (free-standing or linked) to `parent`, before `ref` (null: at the end).
    void Attach(xmlNodePtr parent, xmlNodePtr n, xmlNodePtr ref);
    HRESULT Select(xmlNodePtr context, BSTR query, std::vector<ComPtr<IXMLDOMNode>>& out, bool firstOnly);
    // The first node `query` selects from `context`, with a reference; S_FALSE for none.
    HRESULT SelectFirst(xmlNodePtr context, BSTR query, IXMLDOMNode** node);
    HRESULT NewNode(int type, const std::string& name, const std::string& uri, xmlNodePtr* out);
    xmlNsPtr FreeNs(const std::string& prefix, const std::string& uri);
    // The copier declares namespaces from outside the copied subtree on the copy itself;
    // those are not attributes of the copy, so they become the document's own.
    void DropCopiedDeclarations(xmlNodePtr original, xmlNodePtr copy);
    // The persisted XML, serialised again only after an edit.
    const std::string& Persisted();
    // Every change of the tree passes here; it makes the persisted copy stale.
    void Edited() { ++version_; }
    // Before a change, or before nodes are made: a tree shared with the kept one becomes the
    // document's own copy, its node objects moved onto it; false when memory runs out.
    bool Own();
    // Replaces the content from bytes (encoding detected); S_FALSE when they are not acceptable XML.
    HRESULT LoadBytes(const char* data, size_t size);

private:
    std::atomic<ULONG> refs_{1};
    xmlDocPtr doc_ = nullptr;
    Node* self_ = nullptr;
    std::unordered_map<xmlNodePtr, Node*> wrappers_;
    std::unordered_set<xmlNodePtr> orphans_;
    std::vector<xmlDocPtr> retired_;
    std::vector<std::pair<std::string, std::string>> selectionNs_;
    std::string selectionNsText_;
    xmlXPathContextPtr xpath_ = nullptr;
    bool xpathNsStale_ = true;
    uint64_t version_ = 0;
    // The kept tree this one is an unedited copy of, while version_ == originVersion_.
    std::shared_ptr<ParsedTree> origin_;
    uint64_t originVersion_ = 0;
    bool borrowed_ = false;  // doc_ is origin_'s own tree, shared until the first change
    std::vector<std::shared_ptr<ParsedTree>> retiredOrigins_;  // shared trees node objects still see
    std::vector<xmlNodePtr> copyOrder_;  // this tree's nodes, listed as origin_'s
    std::unordered_map<xmlNodePtr, int> copyIndex_;
    HRESULT Recall(xmlNodePtr context, const std::string& query, std::vector<xmlNodePtr>& nodes);
    // The nodes a query selects, into found_; the query's and answer key's text are kept too, so
    // that a selection allocates nothing once they have grown.
    HRESULT Find(xmlNodePtr context, BSTR query);
    std::string query_, answerKey_;
    std::vector<xmlNodePtr> found_;
    static constexpr size_t kMaxAnswers = 1024;
    uint64_t persistedVersion_ = 0;
    std::string persisted_;  // valid while persistedVersion_ == version_ and not empty
    xmlXPathContextPtr XPathContext();
    bool preserveWhiteSpace_ = false;
    bool async_ = false;
    ErrorInfo error_;

    static HRESULT PutBool(VARIANT_BOOL* out, bool v) {
        if (!out) return E_POINTER;
        *out = v ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    void FreeSubtree(xmlNodePtr root);
    void ReplaceTree(xmlDocPtr fresh);
    HRESULT Load(const VARIANT& input, VARIANT_BOOL* ok);
    friend class DomFeed;
};

// ---- XPath ---------------------------------------------------------------------------------
// Keeps the first message of an XPath failure in the std::string at `data`.
void XPathError(void* data, xmlErrorPtr error);
// The nodes `query` selects from `context`, in document order, namespace nodes left out.
HRESULT Evaluate(xmlXPathContextPtr ctx, xmlDocPtr doc, xmlNodePtr context, const std::string& q,
                 std::vector<xmlNodePtr>& nodes);
// The compiled form of `text`, compiled once on this thread; null when it does not compile.
xmlXPathCompExprPtr CompiledQuery(const std::string& text, xmlXPathContextPtr ctx);

}  // namespace xmldom
