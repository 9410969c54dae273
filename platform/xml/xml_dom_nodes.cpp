// The DOM's node wrapper: navigation, edits of children, names, text and values, copies.
#include <optional>

#include "platform/xml/xml_dom_internal.h"

namespace xmldom {

// Presents libxml2 nodes as COM DOM objects: navigation, child edits, names, values and cloning. A
// wrapper is either of kind Tree, over a real node_, or of kind NsDecl, holding just a prefix and
// a URI, so methods settle kind_ before reading node_. Wrappers other than the document's own node
// hold a reference on the Document, through which new wrappers, attaching and detaching go.
// Editing calls begin with Own(), since the tree may still be shared with the parse cache, and
// later loads can leave wrappers on a tree that is no longer the current one.
Node::Node(Document* doc, xmlNodePtr n, bool documentNode) : doc_(doc), node_(n), documentNode_(documentNode) {
    if (!documentNode_) doc_->AddRef();
}

// A namespace declaration is an xmlNs in libxml2, not a node, so this wrapper keeps copies of its
// two strings and has no node_ to work with.
Node::Node(Document* doc, const std::string& prefix, const std::string& uri)
    : doc_(doc), kind_(Kind::NsDecl), nsPrefix_(prefix), nsUri_(uri) {
    doc_->AddRef();
}

// The document's own node lives as long as the document and counts on it.
ULONG Node::AddRef() {
    if (documentNode_) return doc_->AddRef();
    return ++refs_;
}

ULONG Node::Release() {
    if (documentNode_) return doc_->Release();
    ULONG r = --refs_;
    if (r == 0) {
        // The document is copied to a local because this is gone after the delete. Its reference
        // is dropped last: NodeGone still needs the document, and this may be the reference that
        // keeps it alive.
        Document* d = doc_;
        if (kind_ == Kind::Tree) d->NodeGone(this);
        delete this;
        d->Release();
    }
    return r;
}

HRESULT Node::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // Internal way back from an interface pointer to the Node. No reference is added, so the
    // result must not be released and is good only while the caller keeps the object alive by
    // other means. It is answered before the document branch, which would pass the request on.
    if (riid == kImplIid) {
        *ppv = this;
        return S_OK;
    }
    if (documentNode_) return doc_->QueryInterface(riid, ppv);
    // The interfaces offered depend on the kind of node: a comment answers to IXMLDOMComment but
    // not to IXMLDOMText. Each cast is needed because, with several base interfaces, the pointers
    // differ. IUnknown is answered with the same AsNode() pointer each time, which COM identity
    // comparison relies on.
    DOMNodeType t = Type();
    void* p = nullptr;
    if (riid == IID_IUnknown || riid == IID_IXMLDOMNode)
        p = AsNode();
    else if (riid == IID_IXMLDOMElement && t == NODE_ELEMENT)
        p = static_cast<IXMLDOMElement*>(this);
    else if (riid == IID_IXMLDOMAttribute && t == NODE_ATTRIBUTE)
        p = static_cast<IXMLDOMAttribute*>(this);
    else if ((riid == IID_IXMLDOMCharacterData || riid == IID_IXMLDOMText) && (t == NODE_TEXT || t == NODE_CDATA_SECTION))
        p = static_cast<IXMLDOMCDATASection*>(this);
    else if (riid == IID_IXMLDOMCDATASection && t == NODE_CDATA_SECTION)
        p = static_cast<IXMLDOMCDATASection*>(this);
    else if ((riid == IID_IXMLDOMComment || riid == IID_IXMLDOMCharacterData) && t == NODE_COMMENT)
        p = static_cast<IXMLDOMComment*>(this);
    else if (riid == IID_IXMLDOMProcessingInstruction && t == NODE_PROCESSING_INSTRUCTION)
        p = static_cast<IXMLDOMProcessingInstruction*>(this);
    else if (riid == IID_IXMLDOMDocumentFragment && t == NODE_DOCUMENT_FRAGMENT)
        p = static_cast<IXMLDOMDocumentFragment*>(this);
    if (!p) return E_NOINTERFACE;
    AddRef();
    *ppv = p;
    return S_OK;
}

DOMNodeType Node::Type() const {
    // Declarations appear as attributes throughout the DOM, and this test must come first because
    // they have no node_ to switch on.
    if (kind_ == Kind::NsDecl) return NODE_ATTRIBUTE;
    switch (node_->type) {
    case XML_ELEMENT_NODE: return NODE_ELEMENT;
    case XML_ATTRIBUTE_NODE: return NODE_ATTRIBUTE;
    case XML_TEXT_NODE: return NODE_TEXT;
    case XML_CDATA_SECTION_NODE: return NODE_CDATA_SECTION;
    case XML_ENTITY_REF_NODE: return NODE_ENTITY_REFERENCE;
    case XML_PI_NODE: return NODE_PROCESSING_INSTRUCTION;
    case XML_COMMENT_NODE: return NODE_COMMENT;
    case XML_DOCUMENT_NODE: return NODE_DOCUMENT;
    case XML_DOCUMENT_FRAG_NODE: return NODE_DOCUMENT_FRAGMENT;
    default: return NODE_INVALID;
    }
}

HRESULT Node::get_nodeName(BSTR* name) {
    if (!name) return E_POINTER;
    // For the prefix "a" the name is "xmlns:a"; the default declaration is plain "xmlns".
    if (kind_ == Kind::NsDecl) return MakeBstr(nsPrefix_.empty() ? "xmlns" : "xmlns:" + nsPrefix_, name);
    switch (node_->type) {
    case XML_ELEMENT_NODE:
    case XML_ATTRIBUTE_NODE: return MakeBstr(QName(node_->ns ? node_->ns->prefix : nullptr, node_->name), name);
    case XML_TEXT_NODE: return MakeBstr("#text", name);
    case XML_CDATA_SECTION_NODE: return MakeBstr("#cdata-section", name);
    case XML_COMMENT_NODE: return MakeBstr("#comment", name);
    case XML_DOCUMENT_NODE: return MakeBstr("#document", name);
    case XML_DOCUMENT_FRAG_NODE: return MakeBstr("#document-fragment", name);
    // Reached by processing instructions, among others, whose DOM name is their target.
    default: return MakeBstr(node_->name, name);
    }
}

HRESULT Node::get_nodeValue(VARIANT* value) {
    if (!value) return E_POINTER;
    VariantInit(value);
    if (kind_ == Kind::NsDecl) return SetVariantText(value, nsUri_);
    switch (node_->type) {
    case XML_ATTRIBUTE_NODE:
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE: return SetVariantText(value, Content(node_));
    // Elements, documents and fragments have no value of their own: the result is VT_NULL with
    // S_FALSE, while get_text still returns their content.
    default: value->vt = VT_NULL; return S_FALSE;
    }
}

HRESULT Node::put_nodeValue(VARIANT value) {
    if (!doc_->Own()) return E_OUTOFMEMORY;
    std::string text;
    // The value is converted before anything is touched, so an unusable VARIANT leaves the node as
    // it was.
    HRESULT hr = VariantText(value, text);
    if (FAILED(hr)) return hr;
    if (kind_ == Kind::NsDecl) {
        ClearErrorText();
        SetErrorText("a namespace declaration cannot be changed");
        return XML_E_BAD_EDIT;
    }
    switch (node_->type) {
    case XML_ATTRIBUTE_NODE: SetAttrValue(reinterpret_cast<xmlAttrPtr>(node_), text); return S_OK;
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    // For these kinds libxml2 stores the string as given. On an element or attribute
    // xmlNodeSetContent would parse entity references in it, which is why those are not sent here.
    case XML_PI_NODE: xmlNodeSetContent(node_, X(text)); return S_OK;
    default: SetErrorText("this kind of node has no value"); return E_FAIL;
    }
}

HRESULT Node::get_nodeType(DOMNodeType* type) {
    if (!type) return E_POINTER;
    *type = Type();
    return S_OK;
}

HRESULT Node::get_parentNode(IXMLDOMNode** parent) {
    HRESULT hr = NullOut(parent);
    if (FAILED(hr)) return hr;
    // In libxml2 an attribute's parent is its element, but in the DOM an attribute has no parent,
    // so that link is hidden.
    if (kind_ == Kind::NsDecl || node_->type == XML_ATTRIBUTE_NODE || !node_->parent) return S_FALSE;
    if (node_->parent->type == XML_DOCUMENT_NODE && node_->parent != reinterpret_cast<xmlNodePtr>(doc_->Doc()))
        return S_FALSE;  // the tree was replaced by a later load
    *parent = doc_->Wrap(node_->parent);
    return *parent ? S_OK : E_OUTOFMEMORY;
}

HRESULT Node::get_childNodes(IXMLDOMNodeList** childList) {
    HRESULT hr = NullOut(childList);
    if (FAILED(hr)) return hr;
    ComPtr<IXMLDOMNode> self(AsNode());
    // libxml2 stores an attribute's value as child nodes. Those are not exposed; attributes and
    // declarations get a fixed empty list instead of a live one.
    bool hasChildren = kind_ == Kind::Tree && node_->type != XML_ATTRIBUTE_NODE;
    *childList = hasChildren ? new (std::nothrow) NodeList(doc_, self, this)
                             : new (std::nothrow) NodeList(std::vector<ComPtr<IXMLDOMNode>>{});
    return *childList ? S_OK : E_OUTOFMEMORY;
}

// Shared tail of the four navigation getters: they choose the neighbour, and null here means there
// is none, reported as S_FALSE.
HRESULT Node::Children(xmlNodePtr first, bool, IXMLDOMNode** out) {
    HRESULT hr = NullOut(out);
    if (FAILED(hr)) return hr;
    if (!first) return S_FALSE;
    *out = doc_->Wrap(first);
    return *out ? S_OK : E_OUTOFMEMORY;
}

// The kinds whose children the DOM shows. An entity reference is left out because its children
// pointer leads to the entity's declaration, not to nodes it owns.
bool IsContainer(xmlNodePtr n) {
    return n->type == XML_ELEMENT_NODE || n->type == XML_DOCUMENT_NODE || n->type == XML_DOCUMENT_FRAG_NODE;
}

HRESULT Node::get_firstChild(IXMLDOMNode** out) {
    return Children(kind_ == Kind::Tree && IsContainer(node_) ? node_->children : nullptr, true, out);
}
HRESULT Node::get_lastChild(IXMLDOMNode** out) {
    return Children(kind_ == Kind::Tree && IsContainer(node_) ? node_->last : nullptr, false, out);
}
HRESULT Node::get_previousSibling(IXMLDOMNode** out) {
    // An attribute's prev and next lead to the other attributes of its element, which are not
    // siblings in the DOM.
    return Children(kind_ == Kind::Tree && node_->type != XML_ATTRIBUTE_NODE ? node_->prev : nullptr, false, out);
}
HRESULT Node::get_nextSibling(IXMLDOMNode** out) {
    return Children(kind_ == Kind::Tree && node_->type != XML_ATTRIBUTE_NODE ? node_->next : nullptr, true, out);
}

HRESULT Node::get_attributes(IXMLDOMNamedNodeMap** attributeMap) {
    HRESULT hr = NullOut(attributeMap);
    if (FAILED(hr)) return hr;
    if (!IsElement()) return S_FALSE;
    *attributeMap = new (std::nothrow) AttributeMap(this);
    return *attributeMap ? S_OK : E_OUTOFMEMORY;
}

// Climbs from n to the top and also accepts n itself. It guards insertBefore against cycles:
// putting a into its own grandchild climbs from the grandchild and meets a.
bool IsAncestorOrSelf(xmlNodePtr candidate, xmlNodePtr n) {
    for (xmlNodePtr p = n; p; p = p->parent)
        if (p == candidate) return true;
    return false;
}

// Links n before ref, or last when ref is null. n must already be out of its old place, as its
// former neighbours are not updated. Done by hand because xmlAddChild merges adjacent text nodes
// and frees the one passed in, which a wrapper may still point to.
void LinkBefore(xmlNodePtr parent, xmlNodePtr n, xmlNodePtr ref) {
    // Moves the edit count on, which makes child cursors, cached lengths and attribute vectors
    // rebuild before their next use.
    NoteTreeEdit();
    n->parent = parent;
    if (!ref) {
        n->prev = parent->last;
        n->next = nullptr;
        if (parent->last) parent->last->next = n;
        else parent->children = n;
        parent->last = n;
    } else {
        // With children x and y and ref = y, n gets prev x and next y, then x.next and y.prev are
        // turned to n. ref->prev must be read before it is overwritten.
        n->next = ref;
        n->prev = ref->prev;
        if (ref->prev) ref->prev->next = n;
        else parent->children = n;
        ref->prev = n;
    }
}

// Inserts or moves a node, and appends when there is no reference node. All checks come before the
// first Attach, so a refused call leaves the tree unchanged.
HRESULT Node::insertBefore(IXMLDOMNode* newChild, VARIANT refChild, IXMLDOMNode** outNewChild) {
    if (!doc_->Own()) return E_OUTOFMEMORY;
    if (outNewChild) *outNewChild = nullptr;
    ClearErrorText();
    if (!newChild) return E_INVALIDARG;
    Node* child = ImplOf(newChild);
    if (!child) return E_INVALIDARG;
    auto refuse = [](const char* why) {
        SetErrorText(why);
        return XML_E_BAD_EDIT;
    };
    if (kind_ != Kind::Tree || !IsContainer(node_)) return refuse("this node cannot have children");
    // Comparing the doc pointers also catches nodes of this same Document whose tree was replaced
    // by a later load.
    if (child->doc_ != doc_ || child->kind_ != Kind::Tree || child->node_->doc != doc_->Doc() ||
        node_->doc != doc_->Doc())
        return refuse("the node belongs to another document");
    xmlNodePtr c = child->node_;
    switch (c->type) {
    case XML_ELEMENT_NODE:
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE:
    case XML_ENTITY_REF_NODE:
    case XML_DOCUMENT_FRAG_NODE: break;
    default: return refuse("this kind of node cannot be inserted");
    }
    if (IsAncestorOrSelf(c, node_)) return refuse("a node cannot be inserted below itself");
    xmlNodePtr ref = nullptr;
    // A null object pointer, VT_EMPTY and VT_NULL all leave ref null, which means append; other
    // VARIANT types are rejected as arguments.
    if ((refChild.vt == VT_UNKNOWN || refChild.vt == VT_DISPATCH) && refChild.punkVal) {
        Node* r = ImplOf(refChild.punkVal);
        if (!r || r->kind_ != Kind::Tree || r->node_->parent != node_ || r->node_->type == XML_ATTRIBUTE_NODE)
            return refuse("the reference node is not a child of this node");
        ref = r->node_;
    } else if (refChild.vt != VT_EMPTY && refChild.vt != VT_NULL && !(refChild.vt == VT_UNKNOWN || refChild.vt == VT_DISPATCH)) {
        return E_INVALIDARG;
    }
    // Moved nodes: a fragment gives its children.
    std::vector<xmlNodePtr> moving;
    // The children are listed before any is moved, because attaching one rewrites the next link
    // this loop follows.
    if (c->type == XML_DOCUMENT_FRAG_NODE)
        for (xmlNodePtr k = c->children; k; k = k->next) moving.push_back(k);
    else
        moving.push_back(c);
    // A document takes one element and no text. The count covers all nodes of a fragment, so a
    // comment and one element pass where two elements do not.
    if (node_->type == XML_DOCUMENT_NODE) {
        int elements = 0;
        for (xmlNodePtr k : moving) {
            if (k->type == XML_ELEMENT_NODE) ++elements;
            if (k->type == XML_TEXT_NODE || k->type == XML_CDATA_SECTION_NODE || k->type == XML_ENTITY_REF_NODE)
                return refuse("text cannot be placed at the top level of a document");
        }
        xmlNodePtr root = xmlDocGetRootElement(doc_->Doc());
        // root != c lets the existing root be moved within its own document, for instance behind a
        // trailing comment.
        if (elements > 1 || (elements == 1 && root && root != c)) return refuse("a document has only one root element");
    }
    for (xmlNodePtr k : moving) {
        // Inserting a node before itself leaves it where it is; attaching it relative to its own
        // position would make no sense.
        if (k == ref) continue;
        // The same ref serves for all moved nodes, which keeps their order: a and b before r give
        // a r, then a b r.
        doc_->Attach(node_, k, ref);
    }
    if (outNewChild) {
        *outNewChild = newChild;
        newChild->AddRef();
    }
    return S_OK;
}

// An empty VARIANT as the reference node selects the append case of insertBefore.
HRESULT Node::appendChild(IXMLDOMNode* newChild, IXMLDOMNode** outNewChild) {
    VARIANT none;
    VariantInit(&none);
    return insertBefore(newChild, none, outNewChild);
}

HRESULT Node::removeChild(IXMLDOMNode* childNode, IXMLDOMNode** oldChild) {
    if (!doc_->Own()) return E_OUTOFMEMORY;
    if (oldChild) *oldChild = nullptr;
    ClearErrorText();
    Node* child = ImplOf(childNode);
    if (!child) return E_INVALIDARG;
    if (kind_ != Kind::Tree || child->kind_ != Kind::Tree || child->node_->parent != node_ ||
        child->node_->type == XML_ATTRIBUTE_NODE) {
        SetErrorText("the node is not a child of this node");
        return XML_E_BAD_EDIT;
    }
    // Holds the wrapper while its node leaves the tree. The reference then passes to oldChild, or
    // is dropped on return if the caller did not ask for the node.
    ComPtr<IXMLDOMNode> keep(childNode);
    doc_->Detach(child->node_);
    if (oldChild) *oldChild = keep.Detach();
    return S_OK;
}

HRESULT Node::replaceChild(IXMLDOMNode* newChild, IXMLDOMNode* oldChild, IXMLDOMNode** outOldChild) {
    if (!doc_->Own()) return E_OUTOFMEMORY;
    if (outOldChild) *outOldChild = nullptr;
    Node* old = ImplOf(oldChild);
    if (!old || !newChild) return E_INVALIDARG;
    if (kind_ != Kind::Tree || old->kind_ != Kind::Tree || old->node_->parent != node_) {
        SetErrorText("the node to replace is not a child of this node");
        return XML_E_BAD_EDIT;
    }
    // Replacing a node by itself must end here: the general path would leave it in place and then
    // detach it. Comparing the Node objects catches two different interface pointers to one node.
    if (newChild == oldChild || ImplOf(newChild) == old) {
        if (outOldChild) *outOldChild = oldChild, oldChild->AddRef();
        return S_OK;
    }
    // Keeps the old child's wrapper alive through the edits and supplies the reference handed back
    // at the end.
    ComPtr<IXMLDOMNode> keep(oldChild);
    // The root of a document is replaced: take it out first so that the new one fits.
    ComVariant ref(static_cast<IUnknown*>(oldChild));
    if (node_->type == XML_DOCUMENT_NODE && old->node_->type == XML_ELEMENT_NODE) {
        // Saved before Detach, since the old root's position cannot be read from its own links
        // afterwards.
        xmlNodePtr next = old->node_->next;
        doc_->Detach(old->node_);
        VARIANT at;
        VariantInit(&at);
        ComPtr<IXMLDOMNode> nextNode;
        if (next) {
            nextNode = doc_->WrapPtr(next);
            at.vt = VT_UNKNOWN;
            at.punkVal = nextNode.Get();
        }
        HRESULT hr = insertBefore(newChild, at, nullptr);
        if (FAILED(hr)) {
            // next still marks the old position, so a refused replacement restores the former
            // order; a null next puts the root last again.
            doc_->Attach(node_, old->node_, next);  // put the old root back
            return hr;
        }
    } else {
        // Away from the root, the new node goes in before the old one, which is removed only
        // afterwards, so a refusal needs no undoing.
        HRESULT hr = insertBefore(newChild, ref, nullptr);
        if (FAILED(hr)) return hr;
        doc_->Detach(old->node_);
    }
    if (outOldChild) *outOldChild = keep.Detach();
    return S_OK;
}

HRESULT Node::hasChildNodes(VARIANT_BOOL* hasChild) {
    if (!hasChild) return E_POINTER;
    // An attribute reports no children although libxml2 hangs its value below it, in line with
    // get_firstChild and get_childNodes.
    bool has = kind_ == Kind::Tree && IsContainer(node_) && node_->children;
    *hasChild = has ? VARIANT_TRUE : VARIANT_FALSE;
    return has ? S_OK : S_FALSE;
}

HRESULT Node::get_ownerDocument(IXMLDOMDocument** document) {
    HRESULT hr = NullOut(document);
    if (FAILED(hr)) return hr;
    // The document node has no owner; the other wrappers return doc_ with a new reference.
    if (documentNode_) return S_FALSE;
    *document = doc_;
    doc_->AddRef();
    return S_OK;
}

// Copies belong to the same Document but have no parent, except that cloning a document creates a
// separate Document.
HRESULT Node::cloneNode(VARIANT_BOOL deep, IXMLDOMNode** cloneRoot) {
    if (!doc_->Own()) return E_OUTOFMEMORY;
    HRESULT hr = NullOut(cloneRoot);
    if (FAILED(hr)) return hr;
    if (kind_ == Kind::NsDecl) {
        auto* w = new (std::nothrow) Node(doc_, nsPrefix_, nsUri_);
        if (!w) return E_OUTOFMEMORY;
        *cloneRoot = w->AsNode();
        return S_OK;
    }
    xmlDocPtr d = doc_->Doc();
    if (node_->type == XML_DOCUMENT_NODE) {
        IXMLDOMDocument2* copy = nullptr;
        hr = CreateDomDocument(IID_IXMLDOMDocument2, reinterpret_cast<void**>(&copy));
        if (FAILED(hr)) return hr;
        // A deep copy goes through serialized text and a fresh parse; a shallow one stays the
        // newly created document.
        if (deep != VARIANT_FALSE) {
            std::string xml = doc_->Persisted();
            auto* target = static_cast<Document*>(copy);
            target->LoadBytes(xml.data(), xml.size());
        }
        *cloneRoot = copy;
        return S_OK;
    }
    xmlNodePtr c = nullptr;
    if (node_->type == XML_ATTRIBUTE_NODE) {
        auto* a = reinterpret_cast<xmlAttrPtr>(node_);
        xmlAttrPtr na = xmlNewDocProp(d, a->name, nullptr);
        if (na) {
            // The copy is on no element and so has no declaration in scope to refer to. Its
            // namespace is obtained from the document by prefix and URI instead of sharing a->ns,
            // which belongs to the source's surroundings.
            if (a->ns) na->ns = doc_->FreeNs(a->ns->prefix ? C(a->ns->prefix) : "", a->ns->href ? C(a->ns->href) : "");
            SetAttrValue(na, Content(node_));
        }
        c = reinterpret_cast<xmlNodePtr>(na);
    } else {
        // In xmlDocCopyNode 1 means a full recursive copy, and 2 the node with its namespaces and
        // attributes but no children. A 0 would lose the attributes, which a shallow DOM clone
        // must keep.
        c = xmlDocCopyNode(node_, d, deep != VARIANT_FALSE ? 1 : 2);
        if (c) {
            // libxml2 does not copy _private, so the recorded order of declarations and attributes
            // has to be carried over separately.
            CopyExtras(node_, c, deep != VARIANT_FALSE);
            if (c->type == XML_ELEMENT_NODE) doc_->DropCopiedDeclarations(node_, c);
        }
    }
    if (!c) return E_OUTOFMEMORY;
    // With no parent the copy is not reachable from the tree, so the document is told of it before
    // it is wrapped.
    doc_->AddOrphan(c);
    *cloneRoot = doc_->Wrap(c);
    return *cloneRoot ? S_OK : E_OUTOFMEMORY;
}

HRESULT Node::get_nodeTypeString(BSTR* nodeType) {
    // Indexed directly by the DOMNodeType value, so the order must not change: NODE_ELEMENT is 1
    // and gives "element", NODE_COMMENT is 8 and gives "comment".
    static const char* const kNames[] = {"", "element", "attribute", "text", "cdatasection", "entityreference",
                                         "entity", "processinginstruction", "comment", "document", "documenttype",
                                         "documentfragment", "notation"};
    if (!nodeType) return E_POINTER;
    return MakeBstr(kNames[Type()], nodeType);
}

HRESULT Node::get_text(BSTR* text) {
    if (!text) return E_POINTER;
    if (kind_ == Kind::NsDecl) return MakeBstr(nsUri_, text);
    return MakeBstr(Content(node_), text);
}

HRESULT Node::put_text(BSTR text) {
    if (!doc_->Own()) return E_OUTOFMEMORY;
    std::string t = Utf8(text);
    if (kind_ == Kind::NsDecl) {
        SetErrorText("a namespace declaration cannot be changed");
        return XML_E_BAD_EDIT;
    }
    switch (node_->type) {
    case XML_ATTRIBUTE_NODE: SetAttrValue(reinterpret_cast<xmlAttrPtr>(node_), t); return S_OK;
    // Children are detached one at a time from the front, not freed, because wrappers may still
    // refer to them. The new content is a single text node, or no node at all for empty text.
    case XML_ELEMENT_NODE:
    case XML_DOCUMENT_FRAG_NODE: {
        while (node_->children) doc_->Detach(node_->children);
        if (!t.empty()) {
            // xmlNewDocText takes the string literally, so "a & b" stays as written; setting the
            // content on the element itself would have the ampersand parsed.
            xmlNodePtr n = xmlNewDocText(doc_->Doc(), X(t));
            if (!n) return E_OUTOFMEMORY;
            doc_->Attach(node_, n, nullptr);
        }
        return S_OK;
    }
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE: xmlNodeSetContent(node_, X(t)); return S_OK;
    default: SetErrorText("the text of this node cannot be set"); return E_FAIL;
    }
}

HRESULT Node::get_specified(VARIANT_BOOL* isSpecified) {
    if (!isSpecified) return E_POINTER;
    *isSpecified = VARIANT_TRUE;
    return S_OK;
}

// Data types are not supported, so the typed value is always the text. Unlike get_nodeValue, this
// gives an element's content too.
HRESULT Node::get_nodeTypedValue(VARIANT* typedValue) {
    if (!typedValue) return E_POINTER;
    VariantInit(typedValue);
    if (kind_ == Kind::NsDecl) return SetVariantText(typedValue, nsUri_);
    return SetVariantText(typedValue, Content(node_));
}

HRESULT Node::put_nodeTypedValue(VARIANT typedValue) {
    if (!doc_->Own()) return E_OUTOFMEMORY;
    std::string t;
    HRESULT hr = VariantText(typedValue, t);
    if (FAILED(hr)) return hr;
    ComBstr b;
    hr = MakeBstr(t, &b);
    if (FAILED(hr)) return hr;
    // Converted to a BSTR so that put_text applies its rules by kind; on an element this replaces
    // the children.
    return put_text(b);
}

HRESULT Node::get_dataType(VARIANT* dataTypeName) {
    if (!dataTypeName) return E_POINTER;
    VariantInit(dataTypeName);
    dataTypeName->vt = VT_NULL;
    return S_FALSE;
}

HRESULT Node::put_dataType(BSTR) {
    if (!doc_->Own()) return E_OUTOFMEMORY;
    SetErrorText("data types are not supported");
    return E_NOTIMPL;
}

HRESULT Node::get_xml(BSTR* xmlString) {
    if (!xmlString) return E_POINTER;
    if (kind_ == Kind::NsDecl) {
        // Written out from the stored strings: the prefix a with the URI urn:x gives
        // xmlns:a="urn:x".
        std::string s = (nsPrefix_.empty() ? std::string("xmlns") : "xmlns:" + nsPrefix_) + "=\"" + nsUri_ + "\"";
        return MakeBstr(s, xmlString);
    }
    return MakeBstr(Serialize(node_), xmlString);
}

HRESULT Node::selectNodes(BSTR queryString, IXMLDOMNodeList** resultList) {
    HRESULT hr = NullOut(resultList);
    if (FAILED(hr)) return hr;
    if (kind_ != Kind::Tree) return E_FAIL;
    std::vector<ComPtr<IXMLDOMNode>> found;
    hr = doc_->Select(node_, queryString, found, false);
    if (FAILED(hr)) return hr;
    *resultList = new (std::nothrow) NodeList(std::move(found));
    return *resultList ? S_OK : E_OUTOFMEMORY;
}

HRESULT Node::selectSingleNode(BSTR queryString, IXMLDOMNode** resultNode) {
    HRESULT hr = NullOut(resultNode);
    if (FAILED(hr)) return hr;
    if (kind_ != Kind::Tree) return E_FAIL;
    return doc_->SelectFirst(node_, queryString, resultNode);
}

HRESULT Node::get_parsed(VARIANT_BOOL* isParsed) {
    if (!isParsed) return E_POINTER;
    *isParsed = VARIANT_TRUE;
    return S_OK;
}

HRESULT Node::get_namespaceURI(BSTR* namespaceURI) {
    if (!namespaceURI) return E_POINTER;
    if (kind_ == Kind::NsDecl) return MakeBstr(kXmlnsUri, namespaceURI);
    // Only elements and attributes may have ns read; for other kinds the field is not a namespace
    // of the node.
    bool named = node_->type == XML_ELEMENT_NODE || node_->type == XML_ATTRIBUTE_NODE;
    HRESULT hr = MakeBstr(named && node_->ns && node_->ns->href ? C(node_->ns->href) : "", namespaceURI);
    if (FAILED(hr)) return hr;
    // The string is produced in either case, and the return code tells whether there is a
    // namespace: S_FALSE means none.
    return named && node_->ns ? S_OK : S_FALSE;
}

HRESULT Node::get_prefix(BSTR* prefixString) {
    if (!prefixString) return E_POINTER;
    // The declaration xmlns:a has the prefix "xmlns" and the base name "a". The default
    // declaration has no prefix, hence S_FALSE, and its base name is "xmlns".
    if (kind_ == Kind::NsDecl) return nsPrefix_.empty() ? (MakeBstr("", prefixString), S_FALSE) : MakeBstr("xmlns", prefixString);
    bool named = node_->type == XML_ELEMENT_NODE || node_->type == XML_ATTRIBUTE_NODE;
    const char* p = named && node_->ns && node_->ns->prefix ? C(node_->ns->prefix) : "";
    HRESULT hr = MakeBstr(p, prefixString);
    if (FAILED(hr)) return hr;
    return *p ? S_OK : S_FALSE;
}

HRESULT Node::get_baseName(BSTR* nameString) {
    if (!nameString) return E_POINTER;
    if (kind_ == Kind::NsDecl) return MakeBstr(nsPrefix_.empty() ? "xmlns" : nsPrefix_, nameString);
    switch (node_->type) {
    case XML_ELEMENT_NODE:
    case XML_ATTRIBUTE_NODE:
    case XML_PI_NODE: return MakeBstr(node_->name, nameString);
    // Text, comments and the like have no base name. The caller still gets a string to free, and
    // S_FALSE unless allocating it failed.
    default: {
        HRESULT hr = MakeBstr("", nameString);
        return FAILED(hr) ? hr : S_FALSE;
    }
    }
}

}  // namespace xmldom
