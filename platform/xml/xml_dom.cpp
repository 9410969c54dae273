// DOMDocument60: a DOM over a libxml2 tree, with XPath selection, editing, its own
// serialiser (attributes and namespace declarations in document order) and its IStream.
#include <libxml/SAX2.h>
#include <libxml/parserInternals.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <algorithm>
#include <list>
#include <atomic>
#include <cctype>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/xml/xml_internal.h"

using namespace xmlimpl;

namespace {

// Private interface id: answers the implementation object behind an interface pointer.
constexpr GUID kImplIid = {0x6B1D2F70, 0x3C4E, 0x4A15, {0x9E, 0x21, 0x5D, 0x77, 0x0C, 0x3A, 0x91, 0x42}};
// Declarations shown as attributes report this namespace: get_namespaceURI answers it and
// FindQualified looks declarations up under it.
constexpr char kXmlnsUri[] = "http://www.w3.org/2000/xmlns/";

// Counts edits of child, attribute and declaration lists in any document; a list object's
// cached walk stays valid while the count is unchanged.
std::atomic<uint64_t> gTreeEdits{0};
// Relaxed order is enough because the count is only compared for equality and no other data is
// published through it. The counter is shared by the documents, so an edit in one also makes lists
// of another walk again, which costs time but stays correct.
void NoteTreeEdit() { gTreeEdits.fetch_add(1, std::memory_order_relaxed); }
uint64_t TreeEdits() { return gTreeEdits.load(std::memory_order_relaxed); }

class Document;
class Node;

// ---- attribute order -----------------------------------------------------------------------
// Namespace declarations and attributes of an element in document order. libxml2 keeps the
// two in separate lists; when the start tag interleaved them, node->_private holds the order.
struct Extra {
    // Used as a hint: the pointers are compared and looked up but not followed, so an entry whose
    // target has gone does no harm in AttrItems. The element owns this object through _private,
    // and libxml2 does not know of it, so FreeExtras must run before the tree is freed.
    std::vector<void*> order;  // xmlNs* or xmlAttr*
};

struct AttrItem {
    xmlNsPtr ns = nullptr;      // a namespace declaration
    xmlAttrPtr attr = nullptr;  // or an attribute
};

// The type test matters because _private is read as an Extra on elements alone.
Extra* ExtraOf(xmlNodePtr n) { return n && n->type == XML_ELEMENT_NODE ? static_cast<Extra*>(n->_private) : nullptr; }

// Lists what the recorded order names first, then the declarations and the attributes it does not
// name. With the order {a, n1}, declarations n1, n2 and attributes a, b the result is a, n1, n2,
// b. With no record, declarations come before attributes.
std::vector<AttrItem> AttrItems(xmlNodePtr e) {
    std::vector<AttrItem> out;
    if (!e || e->type != XML_ELEMENT_NODE) return out;
    size_t count = 0;
    for (xmlNsPtr ns = e->nsDef; ns; ns = ns->next) ++count;
    for (xmlAttrPtr a = e->properties; a; a = a->next) ++count;
    out.reserve(count);
    std::unordered_set<void*> placed;
    if (Extra* x = ExtraOf(e)) {
        std::unordered_map<void*, AttrItem> present;
        for (xmlNsPtr ns = e->nsDef; ns; ns = ns->next) present.emplace(ns, AttrItem{ns, nullptr});
        for (xmlAttrPtr a = e->properties; a; a = a->next) present.emplace(a, AttrItem{nullptr, a});
        for (void* p : x->order) {
            auto it = present.find(p);
            // Entries that are no longer on the element are passed over, and the insert into
            // placed keeps one named twice from being listed twice.
            if (it != present.end() && placed.insert(p).second) out.push_back(it->second);
        }
    }
    for (xmlNsPtr ns = e->nsDef; ns; ns = ns->next)
        if (!placed.count(ns)) out.push_back({ns, nullptr});
    for (xmlAttrPtr a = e->properties; a; a = a->next)
        if (!placed.count(a)) out.push_back({nullptr, a});
    return out;
}

// Before a namespace declaration `ns` (already in nsDef) is reported last.
void NoteAppendedNs(xmlNodePtr e, xmlNsPtr ns) {
    NoteTreeEdit();
    // With no attributes and no record the default order already reports the new declaration last,
    // so nothing has to be stored.
    if (!e->properties && !ExtraOf(e)) return;
    Extra* x = ExtraOf(e);
    if (!x) {
        x = new Extra;
        // The order as it was before is written down without the new declaration. AttrItems finds
        // no record yet, because _private is set only after this loop, and so gives the default
        // order.
        for (const AttrItem& it : AttrItems(e))
            if (it.ns != ns) x->order.push_back(it.ns ? static_cast<void*>(it.ns) : static_cast<void*>(it.attr));
        e->_private = x;
    }
    // Removing the pointer before appending it keeps it in the list once, even if an old entry
    // happens to hold the same address.
    x->order.erase(std::remove(x->order.begin(), x->order.end(), static_cast<void*>(ns)), x->order.end());
    x->order.push_back(ns);
}

void NoteAppendedAttr(xmlNodePtr e, xmlAttrPtr a) {
    NoteTreeEdit();
    // Without a record nothing is needed: a new attribute stands at the end of the properties
    // list, and the default order reports that list last.
    if (Extra* x = ExtraOf(e)) {
        x->order.erase(std::remove(x->order.begin(), x->order.end(), static_cast<void*>(a)), x->order.end());
        x->order.push_back(a);
    }
}

void NoteRemoved(xmlNodePtr e, void* p) {
    NoteTreeEdit();
    // The pointer has to leave the record before its memory is freed. The allocator may give the
    // same address to a later attribute, which would then appear at the old one's place.
    if (Extra* x = ExtraOf(e)) x->order.erase(std::remove(x->order.begin(), x->order.end(), p), x->order.end());
}

// Walks the subtree through the child, next and parent links instead of recursing, so depth costs
// no stack. Siblings of the starting node are left alone. The children of an entity reference
// belong to the entity, so they are not entered.
void FreeExtras(xmlNodePtr n) {
    for (xmlNodePtr c = n; c;) {
        if (c->type == XML_ELEMENT_NODE && c->_private) {
            delete static_cast<Extra*>(c->_private);
            c->_private = nullptr;
        }
        if (c->type != XML_ATTRIBUTE_NODE && c->type != XML_ENTITY_REF_NODE && c->children) {
            c = c->children;
            continue;
        }
        while (c && c != n && !c->next) c = c->parent;
        if (!c || c == n) break;
        c = c->next;
    }
}

// Pairs the two elements' lists by position, relying on the copy holding declarations and
// attributes in the order of the original. Declarations the copier added at the end of the copy
// have no partner and are left out of the new record.
void CopyExtras(xmlNodePtr from, xmlNodePtr to, bool deep) {
    if (!from || !to || from->type != XML_ELEMENT_NODE || to->type != XML_ELEMENT_NODE) return;
    if (Extra* x = ExtraOf(from)) {
        std::vector<void*> fromList, toList;
        for (xmlNsPtr a = from->nsDef, b = to->nsDef; a && b; a = a->next, b = b->next) fromList.push_back(a), toList.push_back(b);
        for (xmlAttrPtr a = from->properties, b = to->properties; a && b; a = a->next, b = b->next)
            fromList.push_back(a), toList.push_back(b);
        auto* y = new Extra;
        for (void* p : x->order) {
            auto it = std::find(fromList.begin(), fromList.end(), p);
            if (it != fromList.end()) y->order.push_back(toList[static_cast<size_t>(it - fromList.begin())]);
        }
        to->_private = y;
    }
    if (!deep) return;
    for (xmlNodePtr a = from->children, b = to->children; a && b; a = a->next, b = b->next) CopyExtras(a, b, true);
}

// ---- small helpers -------------------------------------------------------------------------
std::string Content(xmlNodePtr n) {
    // libxml2 returns an allocated string that has to be freed with xmlFree. For an element it is
    // the joined text of its descendants.
    xmlChar* c = xmlNodeGetContent(n);
    std::string s = c ? C(c) : "";
    if (c) xmlFree(c);
    return s;
}

std::string QName(const xmlChar* prefix, const xmlChar* local) {
    std::string s;
    if (prefix && *prefix) s += C(prefix), s += ':';
    if (local) s += C(local);
    return s;
}

std::string NsDeclName(xmlNsPtr ns) { return ns->prefix ? std::string("xmlns:") + C(ns->prefix) : std::string("xmlns"); }

std::string AttrQName(xmlAttrPtr a) { return QName(a->ns ? a->ns->prefix : nullptr, a->name); }

// Sets an attribute's value as plain text (no entity references are interpreted).
void SetAttrValue(xmlAttrPtr a, const std::string& value) {
    // Builds one text node by hand, so the value "a&b" is stored as those three characters and
    // escaped later by the Writer. Callers must have passed Own first, as this changes the tree in
    // place. If the text node cannot be made the attribute is left empty.
    NoteTreeEdit();
    if (a->children) xmlFreeNodeList(a->children);
    a->children = a->last = nullptr;
    xmlNodePtr t = xmlNewDocText(a->doc, X(value));
    if (t) {
        t->parent = reinterpret_cast<xmlNodePtr>(a);
        a->children = a->last = t;
    }
}

HRESULT VariantText(const VARIANT& v, std::string& out) {
    if (v.vt == VT_BSTR) {
        out = Utf8(v.bstrVal);
        return S_OK;
    }
    // Other types are turned into text by the automation rules, so a VT_I4 of 5 gives "5". The
    // temporary variant owns its string and is cleared after the conversion.
    VARIANT t;
    VariantInit(&t);
    HRESULT hr = VariantChangeType(&t, &v, 0, VT_BSTR);
    if (FAILED(hr)) return hr;
    out = Utf8(t.bstrVal);
    VariantClear(&t);
    return S_OK;
}

HRESULT SetVariantText(VARIANT* v, const std::string& s) {
    // The variant is set to empty first and gets its type only after the string exists, so after a
    // failure the caller holds an empty variant that can be cleared.
    VariantInit(v);
    BSTR b = nullptr;
    HRESULT hr = MakeBstr(s, &b);
    if (FAILED(hr)) return hr;
    v->vt = VT_BSTR;
    v->bstrVal = b;
    return S_OK;
}

template <class T>
HRESULT NullOut(T** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    return S_OK;
}

// xmlValidateQName answers 0 for a valid name; its second argument of 0 also refuses blanks around
// the name.
bool ValidQName(const std::string& name) { return !name.empty() && xmlValidateQName(X(name), 0) == 0; }

void SplitQName(const std::string& q, std::string& prefix, std::string& local) {
    size_t c = q.find(':');
    if (c == std::string::npos) {
        prefix.clear();
        local = q;
    } else {
        prefix = q.substr(0, c);
        local = q.substr(c + 1);
    }
}

// Matches "xmlns" and names that begin with "xmlns:", but not "xmlnsx", which is an ordinary name.
bool IsXmlnsName(const std::string& q) { return q == "xmlns" || q.rfind("xmlns:", 0) == 0; }

// ---- serialiser ----------------------------------------------------------------------------
struct Binding {
    // An empty prefix stands for the default namespace, and an empty URI for no namespace.
    std::string prefix, uri;
};

// Keeps the bindings in scope as a stack with the innermost last. An element remembers the stack
// size on entry, pushes what it declares and cuts back to that size on leaving, so its siblings do
// not see its declarations.
class Writer {
public:
    std::string out;

    // Namespace bindings in scope above the node written first.
    void SeedScope(xmlNodePtr n) {
        // The walk goes from the parent outward, so the list is reversed when pushed and the
        // nearest ancestor ends up on top, where Lookup finds it first. As a result the text of an
        // inner element does not repeat declarations that its ancestors already make.
        std::vector<Binding> found;
        for (xmlNodePtr p = n ? n->parent : nullptr; p && p->type == XML_ELEMENT_NODE; p = p->parent)
            for (xmlNsPtr ns = p->nsDef; ns; ns = ns->next) found.push_back({ns->prefix ? C(ns->prefix) : "", ns->href ? C(ns->href) : ""});
        for (auto it = found.rbegin(); it != found.rend(); ++it) scope_.push_back(*it);
    }

    void Write(xmlNodePtr n) {
        switch (n->type) {
        case XML_ELEMENT_NODE:
            Element(n);
            break;
        case XML_TEXT_NODE:
            Escape(n->content ? C(n->content) : "", false);
            break;
        case XML_CDATA_SECTION_NODE:
            out += "<![CDATA[";
            out += n->content ? C(n->content) : "";
            out += "]]>";
            break;
        case XML_COMMENT_NODE:
            out += "<!--";
            out += n->content ? C(n->content) : "";
            out += "-->";
            break;
        case XML_PI_NODE:
            out += "<?";
            out += C(n->name);
            if (n->content && *n->content) out += ' ', out += C(n->content);
            out += "?>";
            break;
        case XML_ENTITY_REF_NODE:
            out += '&', out += C(n->name), out += ';';
            break;
        case XML_ATTRIBUTE_NODE: {
            auto* a = reinterpret_cast<xmlAttrPtr>(n);
            out += AttrQName(a) + "=\"";
            Escape(Content(n), true);
            out += '"';
            break;
        }
        case XML_DOCUMENT_NODE:
        case XML_DOCUMENT_FRAG_NODE:
            // The children are written one after another with nothing between them; the XML
            // declaration in front of a saved document is added by Persisted.
            for (xmlNodePtr c = n->children; c; c = c->next) Write(c);
            break;
        default:
            break;
        }
    }

private:
    std::vector<Binding> scope_;

    // Null means the prefix is bound nowhere, which differs from a binding to an empty URI;
    // Element needs that difference.
    const std::string* Lookup(const std::string& prefix) const {
        for (auto it = scope_.rbegin(); it != scope_.rend(); ++it)
            if (it->prefix == prefix) return &it->uri;
        return nullptr;
    }

    void Declare(const std::string& prefix, const std::string& uri) {
        out += prefix.empty() ? " xmlns=\"" : " xmlns:" + prefix + "=\"";
        Escape(uri, true);
        out += '"';
        // Pushed as well as written, so the element's children find the binding and do not declare
        // it again.
        scope_.push_back({prefix, uri});
    }

    void Element(xmlNodePtr e) {
        size_t mark = scope_.size();
        std::string name = QName(e->ns ? e->ns->prefix : nullptr, e->name);
        out += '<';
        out += name;
        std::vector<AttrItem> items = AttrItems(e);
        for (const AttrItem& it : items)
            if (it.ns) scope_.push_back({it.ns->prefix ? C(it.ns->prefix) : "", it.ns->href ? C(it.ns->href) : ""});
        // The scope stack serves for a moment to collect the element's own declarations and is
        // then cut back, because Declare pushes them again when they are written.
        std::vector<Binding> own(scope_.begin() + static_cast<long>(mark), scope_.end());
        scope_.resize(mark);
        // Declarations the element's own names need but nothing in scope gives.
        std::vector<Binding> needed;
        // Adds a declaration only where a reader would otherwise bind the name differently. An
        // element without a namespace below xmlns="u" finds "u" bound to the empty prefix and gets
        // xmlns="". The same element at the top finds nothing bound and an empty URI, and gets
        // nothing.
        auto need = [&](const std::string& prefix, const std::string& uri) {
            for (const Binding& b : own)
                if (b.prefix == prefix) return;
            for (const Binding& b : needed)
                if (b.prefix == prefix) return;
            const std::string* bound = Lookup(prefix);
            if (bound ? *bound != uri : !uri.empty()) needed.push_back({prefix, uri});
        };
        if (e->ns)
            need(e->ns->prefix ? C(e->ns->prefix) : "", e->ns->href ? C(e->ns->href) : "");
        else
            need("", "");
        // Attributes without a prefix have no namespace whatever the default is, and the prefix
        // xml is bound by the XML standard, so neither needs a declaration.
        for (xmlAttrPtr a = e->properties; a; a = a->next)
            if (a->ns && a->ns->prefix && std::strcmp(C(a->ns->prefix), "xml") != 0)
                need(C(a->ns->prefix), a->ns->href ? C(a->ns->href) : "");
        for (const Binding& b : needed) Declare(b.prefix, b.uri);
        for (const AttrItem& it : items) {
            if (it.ns) {
                Declare(it.ns->prefix ? C(it.ns->prefix) : "", it.ns->href ? C(it.ns->href) : "");
            } else {
                out += ' ';
                out += AttrQName(it.attr);
                out += "=\"";
                Escape(Content(reinterpret_cast<xmlNodePtr>(it.attr)), true);
                out += '"';
            }
        }
        if (!e->children) {
            out += "/>";
        } else {
            out += '>';
            for (xmlNodePtr c = e->children; c; c = c->next) Write(c);
            out += "</";
            out += name;
            out += '>';
        }
        scope_.resize(mark);
    }

    // A carriage return is written as a character reference because a parser would otherwise turn
    // it into a line feed. Inside attributes line feeds and tabs are treated the same way, since
    // attribute value normalisation would make spaces of them. Quotes need escaping only in
    // attributes, which are written in double quotes.
    void Escape(const std::string& s, bool attribute) {
        for (char ch : s) {
            switch (ch) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': attribute ? out += "&quot;" : out += ch; break;
            case '\r': out += "&#13;"; break;
            case '\n': attribute ? out += "&#10;" : out += ch; break;
            case '\t': attribute ? out += "&#9;" : out += ch; break;
            default: out += ch;
            }
        }
    }
};

std::string Serialize(xmlNodePtr n) {
    Writer w;
    // An attribute is written without declarations, so the scope above it is not needed. For other
    // nodes the bindings must be seeded before Write, or declarations inherited from the ancestors
    // would be added again.
    w.SeedScope(n->type == XML_ATTRIBUTE_NODE ? nullptr : n);
    w.Write(n);
    return std::move(w.out);
}

// ---- parse error ---------------------------------------------------------------------------
struct ErrorInfo {
    // Zero means that no error occurred. A line and a column of 0 mean that the position is not
    // known.
    LONG code = 0;
    std::string reason;
    LONG line = 0;
    LONG column = 0;
};

// Holds its own copy of the error, so an object handed out earlier keeps describing its load after
// the document has loaded something else.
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
        // Success is told by S_FALSE and a null string, so a caller has to test the string before
        // using it.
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

// The node methods once for the Node class; the argument is put after each declaration. Document
// does not use this list but repeats the methods as forwarders, so a method added here needs a
// forwarder there as well.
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

// One class implements the interfaces of all node kinds, and QueryInterface hands out those that
// fit the node's type. Several bases contain IXMLDOMNode, which is why conversions name the path
// to take. The members are public because the lists, the maps and the document work on them
// directly.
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

    // A plain pointer. The constructor takes a reference by hand, and Release gives it back after
    // the object itself is gone.
    Document* doc_;
    // Not fixed for life: Own points it into the document's new copy of a shared tree, and
    // ReplaceTree moves the document node's to the new tree. A value read before one of those
    // calls must not be used after it.
    xmlNodePtr node_ = nullptr;
    Kind kind_ = Kind::Tree;
    // Copies taken when the wrapper is made, so they stay readable after the declaration has left
    // its element.
    std::string nsPrefix_, nsUri_;  // NsDecl
    bool documentNode_ = false;

    // The cast through IXMLDOMElement chooses one of the several IXMLDOMNode bases. QueryInterface
    // uses the same path for IUnknown and IXMLDOMNode, so both give the same pointer each time.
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
    // Starts at 1, which is the reference of whoever created the object; Wrap passes it on to its
    // caller.
    std::atomic<ULONG> refs_{1};
    HRESULT Children(xmlNodePtr first, bool forward, IXMLDOMNode** out);
};

// Gets from an interface pointer to the implementation by asking for the private id, which objects
// of other implementations do not know, so for those the result is null. The pointer stays good
// only while the caller holds the interface. A document answers with its own document node.
Node* ImplOf(IUnknown* p) {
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
        // The position moves only when an item was given. At the end repeated calls go on
        // answering S_FALSE, and a live list gives a child that is appended later.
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
    // The cursor is a bare tree pointer and may point at a freed node after an edit. It is
    // therefore used only while this count equals TreeEdits.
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
    // Keeps the element's node object alive, and with it the document, for as long as the map is
    // in use.
    ComPtr<IXMLDOMElement> element_;
    LONG pos_ = 0;
    std::vector<AttrItem> items_;  // as of itemsEdits_
    uint64_t itemsEdits_ = 0;
    bool itemsValid_ = false;
    // The cast is valid because the constructor accepts nothing but a Node.
    Node* Element() const { return static_cast<Node*>(element_.Get()); }
    const std::vector<AttrItem>& Items();
};

// ---- parsed trees kept for reloading ---------------------------------------------------------
// Every node of a tree in document order, attributes (and their text) after their element.
void ListNodes(xmlNodePtr n, std::vector<xmlNodePtr>& out) {
    // The place of a node in this list depends on the shape of the tree alone, so node number 12
    // of a tree corresponds to node number 12 of its copy. Own and Recall rest on that to
    // translate between the two, and compare the list lengths before they do.
    out.push_back(n);
    if (n->type == XML_ELEMENT_NODE)
        for (xmlAttrPtr a = n->properties; a; a = a->next) {
            out.push_back(reinterpret_cast<xmlNodePtr>(a));
            for (xmlNodePtr t = a->children; t; t = t->next) out.push_back(t);
        }
    if (n->type == XML_ENTITY_REF_NODE) return;
    for (xmlNodePtr c = n->children; c; c = c->next) ListNodes(c, out);
}

// A tree parsed once and never edited, with the answers of the selections asked of its copies.
struct ParsedTree {
    xmlDocPtr tree = nullptr;
    std::vector<xmlNodePtr> order;
    // The inverse of order: it gives a node's position in that list.
    std::unordered_map<xmlNodePtr, int> index;
    xmlXPathContextPtr xpath = nullptr;
    std::string xpathNs;  // the selection namespaces registered in xpath
    // Answers are stored as positions rather than pointers, so they can be translated to the
    // matching nodes of a document that owns a copy of the tree.
    std::unordered_map<std::string, std::vector<int>> answers;  // by namespaces, context and query
    std::string persisted;  // its saved XML, once asked for
    // The thread that made the tree. LoadBytes and Recall compare it with the current one and do
    // not use the kept tree elsewhere, since its XPath context and answers change without a lock.
    std::thread::id thread = std::this_thread::get_id();

    // Takes over the tree, which the destructor frees. The lists are built once and stay right
    // because the kept tree is not edited.
    explicit ParsedTree(xmlDocPtr t) : tree(t) {
        ListNodes(reinterpret_cast<xmlNodePtr>(tree), order);
        for (size_t i = 0; i < order.size(); ++i) index.emplace(order[i], static_cast<int>(i));
    }
    ~ParsedTree();
    ParsedTree(const ParsedTree&) = delete;
    ParsedTree& operator=(const ParsedTree&) = delete;
};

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

// The document is itself a node, so its node methods pass to self_, the Node that wraps the
// document node of the tree.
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
        // The value is stored and given back. Loads run to their end before they return whichever
        // value is set.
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
        // Takes effect at the next load. It is also part of the key under which parsed trees are
        // kept, since the same bytes give different trees with and without blank text.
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
        // Wrap returns a pointer that already carries a reference; Attach takes that one over
        // without adding another.
        p.Attach(Wrap(n));
        return p;
    }
    IXMLDOMNode* WrapNsDecl(xmlNsPtr ns);
    void NodeGone(Node* node);
    // Entered before the node is wrapped, so that releasing the last node object frees the
    // subtree.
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
    // At most one node object for a tree node, so the same node gives the same pointer while
    // someone holds it. The map does not own the objects; each takes itself out through NodeGone.
    std::unordered_map<xmlNodePtr, Node*> wrappers_;
    // The top nodes of subtrees that hang in no tree. The document owns them and frees them when
    // the last node object into them goes, or at the latest in its destructor.
    std::unordered_set<xmlNodePtr> orphans_;
    // Trees replaced by a load while node objects still pointed into them; they are freed with the
    // document.
    std::vector<xmlDocPtr> retired_;
    std::vector<std::pair<std::string, std::string>> selectionNs_;
    std::string selectionNsText_;
    xmlXPathContextPtr xpath_ = nullptr;
    bool xpathNsStale_ = true;
    uint64_t version_ = 0;
    // The kept tree this one is an unedited copy of, while version_ == originVersion_.
    std::shared_ptr<ParsedTree> origin_;
    // The value of version_ just after the load. When the two differ the tree has been changed,
    // and neither the kept answers nor the kept saved text may be used.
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
    // Limits the stored answers of one kept tree. Once the limit is reached, new queries are
    // evaluated on the document's own tree while the stored answers go on being used.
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

// ---- document stream -----------------------------------------------------------------------
// Reads the document's persisted XML; what is written replaces the document's content once
// the stream is rewound, committed or released. The XML is taken from the document only when
// it is read or measured.
class DocStream final : public IStream {
public:
    explicit DocStream(Document* doc) : doc_(doc) {}
    // The last point at which written content can be taken over. A failure cannot be reported from
    // here, so a writer that needs the result calls Commit or Seek first.
    ~DocStream() { Apply(); }

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == IID_IStream || riid == IID_ISequentialStream) {
            *ppv = static_cast<IStream*>(this);
            AddRef();
            return S_OK;
        }
        // Other ids go to the document, so a caller that holds only the stream can reach the DOM
        // interfaces. This includes the private id: ImplOf on such a stream gives the document's
        // own node.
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
        // The position may lie behind the end after a Seek, in which case 0 bytes are read. With
        // 10 bytes of content, position 8 and a request for 5 the result is 2.
        size_t n = pos_ < data_.size() ? std::min<size_t>(cb, data_.size() - pos_) : 0;
        if (n) std::memcpy(pv, data_.data() + pos_, n);
        pos_ += n;
        if (pcbRead) *pcbRead = static_cast<ULONG>(n);
        return S_OK;  // as a memory stream: the end shows as a short or empty read
    }
    HRESULT Write(const void* pv, ULONG cb, ULONG* pcbWritten) override {
        if (pcbWritten) *pcbWritten = 0;
        if (!pv && cb) return STG_E_INVALIDPOINTER;
        if (!writing_) {
            // A writer replaces the whole content.
            writing_ = true;
            // With stale_ cleared, a Read between two writes sees what was written so far and does
            // not fetch the document's text over it.
            stale_ = clamp_ = false;
            data_.clear();
            pos_ = 0;
        }
        // The position can lie beyond the content after SetSize has shortened it; the gap is
        // filled with zero bytes.
        if (pos_ > data_.size()) data_.resize(pos_, '\0');
        // The part inside the present content is overwritten and the rest is appended. With 10
        // bytes, position 8 and 5 new bytes, 2 are replaced and 3 are added, which gives 13.
        size_t overlap = std::min<size_t>(cb, data_.size() - pos_);
        std::memcpy(data_.data() + pos_, pv, overlap);
        data_.append(static_cast<const char*>(pv) + overlap, cb - overlap);
        pos_ += cb;
        if (pcbWritten) *pcbWritten = cb;
        return S_OK;
    }
    HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override {
        // Rewinding after writing is what loads the new content, so text that is not well-formed
        // shows up as an error of Seek, before the position is moved.
        HRESULT hr = Apply();
        if (FAILED(hr)) return hr;
        // A seek from the start needs no length, so the document is not serialised for it. The
        // other origins need the content, and the current position may first have to be clamped to
        // it.
        if (origin != STREAM_SEEK_SET) Fetch();
        LONGLONG base = origin == STREAM_SEEK_SET ? 0
                        : origin == STREAM_SEEK_CUR ? static_cast<LONGLONG>(pos_)
                        : origin == STREAM_SEEK_END ? static_cast<LONGLONG>(data_.size())
                                                    : -1;
        if (base < 0) return STG_E_INVALIDFUNCTION;
        LONGLONG target = base + move.QuadPart;
        if (target < 0) return STG_E_INVALIDFUNCTION;
        pos_ = static_cast<size_t>(target);
        // A position set on purpose is kept as it is, even behind the end; clamping is meant for
        // one left over from writing.
        clamp_ = false;
        if (newPosition) newPosition->QuadPart = static_cast<ULONGLONG>(target);
        return S_OK;
    }
    HRESULT SetSize(ULARGE_INTEGER newSize) override {
        if (!writing_) {
            Fetch();
            // Marking the stream as being written here keeps the first Write after SetSize from
            // clearing the content that was just resized.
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
        if (writing_) {
            writing_ = false;
            // What was written is dropped and the next read takes the document's text anew. The
            // document itself has not been touched, since writes reach it only through Apply.
            stale_ = true;
            pos_ = 0;
        }
        return S_OK;
    }
    HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
    HRESULT Stat(STATSTG* stat, DWORD) override {
        if (!stat) return STG_E_INVALIDPOINTER;
        Fetch();
        std::memset(stat, 0, sizeof *stat);
        stat->type = STGTY_STREAM;
        stat->cbSize.QuadPart = data_.size();
        return S_OK;
    }
    HRESULT Clone(IStream** clone) override {
        if (!clone) return STG_E_INVALIDPOINTER;
        *clone = nullptr;
        // The clone shares the document but not the buffer, so pending writes must be in the
        // document first. Fetch then settles the clamped position before it is copied; the clone
        // takes its own text at its first read.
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
    std::atomic<ULONG> refs_{1};
    ComPtr<Document> doc_;
    std::string data_;
    size_t pos_ = 0;
    bool writing_ = false;
    bool stale_ = true;  // data_ is still to be taken from the document
    bool clamp_ = false;  // the position is to be kept within the content taken next

    void Fetch() {
        if (!stale_) return;
        // Set before the text is taken, and the content stays fixed from then on: later edits of
        // the document do not show in a stream that has already been read.
        stale_ = false;
        data_ = doc_->Persisted();
        if (clamp_ && pos_ > data_.size()) pos_ = data_.size();
        clamp_ = false;
    }
    HRESULT Apply() {
        if (!writing_) return S_OK;
        // Cleared before the load, so a second Apply, for instance from the destructor, does not
        // load the same bytes again.
        writing_ = false;
        HRESULT hr = doc_->LoadBytes(data_.data(), data_.size());
        // Set after a failed load too, because the document has then been emptied and the written
        // bytes are no longer its content. The position may exceed the new text, which is
        // serialised afresh and can be shorter, hence clamp_.
        stale_ = clamp_ = true;
        // S_FALSE counts as success in COM, so a stream user testing with FAILED would miss it; it
        // is turned into a real failure.
        if (hr == S_FALSE) return XML_E_PARSE_FAILED;
        return hr;
    }
};

// ---- DOM building --------------------------------------------------------------------------
struct DomGuard : ParseGuard {
    // Filled anew at each start tag; it lives here so that its memory is used again from one tag
    // to the next.
    std::vector<int> order;
};

void DomStartElement(void* ctx, const xmlChar* localname, const xmlChar* prefix, const xmlChar* URI,
                     int nbNamespaces, const xmlChar** namespaces, int nbAttributes, int nbDefaulted,
                     const xmlChar** attributes) {
    auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    auto* guard = static_cast<DomGuard*>(GuardOf(ctx));
    // Reads the order from the input text first and then lets libxml2 build the element. The order
    // is attached afterwards, when the element's declarations and attributes exist as objects.
    if (guard) StartTagOrder(ctxt, localname, prefix, nbNamespaces, namespaces, nbAttributes, attributes, guard->order);
    xmlSAX2StartElementNs(ctx, localname, prefix, URI, nbNamespaces, namespaces, nbAttributes, nbDefaulted, attributes);
    xmlNodePtr e = ctxt->node;
    if (!guard || !e || e->type != XML_ELEMENT_NODE || guard->order.empty()) return;
    // Only an interleaved order needs recording: declarations first is the default.
    bool interleaved = false;
    bool sawAttr = false;
    // An attribute sets sawAttr, and a declaration after it makes the order interleaved: {0, -1}
    // is the default order and needs no record, while {-1, 0} needs one.
    for (int k : guard->order) {
        if (k < 0) sawAttr = true;
        else if (sawAttr) interleaved = true;
    }
    if (!interleaved) return;
    std::vector<void*> nsList, attrList;
    for (xmlNsPtr ns = e->nsDef; ns; ns = ns->next) nsList.push_back(ns);
    for (xmlAttrPtr a = e->properties; a; a = a->next) attrList.push_back(a);
    // The entries are used as indexes into these two lists. If libxml2 built fewer or more items
    // than it reported, the indexes would name the wrong ones, so no order is recorded.
    if (static_cast<int>(nsList.size()) != nbNamespaces || static_cast<int>(attrList.size()) != nbAttributes) return;
    auto* x = new Extra;
    // Turns the entries into pointers: 1 is the second declaration, and -2 is attribute -1 - (-2)
    // = 1, the second attribute.
    for (int k : guard->order) x->order.push_back(k >= 0 ? nsList[static_cast<size_t>(k)] : attrList[static_cast<size_t>(-1 - k)]);
    e->_private = x;
}

class DomFeed final : public FeedSink {
public:
    explicit DomFeed(const XmlParseSettings& settings)
        : keepBlanks_(settings.preserveWhiteSpace != 0), gate_(settings.maxAttributes) {}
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
    bool Feed(const char* data, size_t length, bool first, bool ignoreEncoding) override {
        if (!PassGate(gate_, guard_, data, length, first, ignoreEncoding)) return false;
        if (first) {
            xmlSAXHandler sax;
            std::memset(&sax, 0, sizeof sax);
            xmlSAXVersion(&sax, 2);
            InstallPolicy(sax);
            sax.startElementNs = DomStartElement;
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
        ctxt_->myDoc = nullptr;
        return d;
    }
    bool OutOfMemory() const { return outOfMemory_; }
    const DomGuard& Guard() const { return guard_; }

private:
    bool keepBlanks_;
    xmlParserCtxtPtr ctxt_ = nullptr;
    DomGuard guard_;
    // Declared after guard_, so it is made later and destroyed earlier, and the handlers do not
    // refer to a guard that is gone. While a feed lives, libxml2 errors raised without a parser
    // context go to it.
    ErrorRoute route_{&guard_};
    XmlMarkupGate gate_;
    bool finished_ = false;
    bool outOfMemory_ = false;
    // Needs an existing context, which its callers make sure of. The end state of the parser means
    // a forced stop before Finish but is the normal state after it, hence the test of finished_.
    bool Stopped() const {
        return guard_.dtdSeen || guard_.hasError || !ctxt_->wellFormed ||
               (ctxt_->instate == XML_PARSER_EOF && !finished_);
    }
};

// Feeds a block of memory as FeedInput feeds text, but as raw bytes, so the encoding in the XML
// declaration counts. Empty input still gives one call with length 0.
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

// ---- Node implementation -------------------------------------------------------------------
Node::Node(Document* doc, xmlNodePtr n, bool documentNode) : doc_(doc), node_(n), documentNode_(documentNode) {
    // The document's own node takes no reference, since the document owns it and a reference back
    // would keep both alive for ever.
    if (!documentNode_) doc_->AddRef();
}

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
        // The document is remembered because the object is deleted before the last step. NodeGone
        // runs while the node is still intact, and the document is released last, since that may
        // destroy the document and its trees.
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
    if (riid == kImplIid) {
        *ppv = this;
        // Given without a reference, which is what ImplOf relies on; a caller must not release
        // this pointer.
        return S_OK;
    }
    if (documentNode_) return doc_->QueryInterface(riid, ppv);
    // The class has all the interfaces, but a node admits only those of its kind, so a caller can
    // tell an element from a comment by asking.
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
    // A declaration appears as an attribute. This test must come first because such an object has
    // no tree node to look at.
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
    if (kind_ == Kind::NsDecl) return MakeBstr(nsPrefix_.empty() ? "xmlns" : "xmlns:" + nsPrefix_, name);
    switch (node_->type) {
    case XML_ELEMENT_NODE:
    case XML_ATTRIBUTE_NODE: return MakeBstr(QName(node_->ns ? node_->ns->prefix : nullptr, node_->name), name);
    case XML_TEXT_NODE: return MakeBstr("#text", name);
    case XML_CDATA_SECTION_NODE: return MakeBstr("#cdata-section", name);
    case XML_COMMENT_NODE: return MakeBstr("#comment", name);
    case XML_DOCUMENT_NODE: return MakeBstr("#document", name);
    case XML_DOCUMENT_FRAG_NODE: return MakeBstr("#document-fragment", name);
    // Processing instructions and entity references report the name libxml2 stores, which is the
    // target or the entity's name.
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
    // Elements, documents and fragments have no value of their own: the variant holds VT_NULL and
    // the result is S_FALSE. Their text is available through get_text.
    default: value->vt = VT_NULL; return S_FALSE;
    }
}

HRESULT Node::put_nodeValue(VARIANT value) {
    // Own comes before node_ is read, here and in the other editing methods, because it may
    // replace a shared tree by a copy and point node_ at the matching node there. It also advances
    // the version, so saved text and kept answers are no longer used.
    if (!doc_->Own()) return E_OUTOFMEMORY;
    std::string text;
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
    // For these node types libxml2 stores the string as it is, so an ampersand in the text is not
    // read as the start of an entity.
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
    // The tree links an attribute to its element through parent, but the DOM gives an attribute no
    // parent, so S_FALSE is answered.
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
    // Attributes have text nodes below them in the tree which are not shown, so they and
    // declarations get an empty fixed list. Other nodes get a live list that holds a reference on
    // this node.
    bool hasChildren = kind_ == Kind::Tree && node_->type != XML_ATTRIBUTE_NODE;
    *childList = hasChildren ? new (std::nothrow) NodeList(doc_, self, this)
                             : new (std::nothrow) NodeList(std::vector<ComPtr<IXMLDOMNode>>{});
    return *childList ? S_OK : E_OUTOFMEMORY;
}

HRESULT Node::Children(xmlNodePtr first, bool, IXMLDOMNode** out) {
    HRESULT hr = NullOut(out);
    if (FAILED(hr)) return hr;
    // The shared end of the four navigation methods: no node gives S_FALSE and a null pointer,
    // otherwise the node is wrapped with a reference for the caller.
    if (!first) return S_FALSE;
    *out = doc_->Wrap(first);
    return *out ? S_OK : E_OUTOFMEMORY;
}

// libxml2 also hangs children on attributes and entity references. They are not containers here,
// so navigation and insertion do not reach those nodes.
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
    // Attributes are chained through prev and next in the tree too, but in the DOM they have no
    // siblings; get_nextSibling tests the same.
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

// Climbs from n to the top. Inserting a node below itself would close a circle of parent links,
// and the loops that climb those links would not end.
bool IsAncestorOrSelf(xmlNodePtr candidate, xmlNodePtr n) {
    for (xmlNodePtr p = n; p; p = p->parent)
        if (p == candidate) return true;
    return false;
}

void LinkBefore(xmlNodePtr parent, xmlNodePtr n, xmlNodePtr ref) {
    // Links by hand because xmlAddChild merges neighbouring text nodes and frees the one added,
    // which would leave its node object pointing at freed memory. The node must already be
    // unlinked; a null ref appends.
    NoteTreeEdit();
    n->parent = parent;
    if (!ref) {
        n->prev = parent->last;
        n->next = nullptr;
        if (parent->last) parent->last->next = n;
        else parent->children = n;
        parent->last = n;
    } else {
        n->next = ref;
        n->prev = ref->prev;
        if (ref->prev) ref->prev->next = n;
        else parent->children = n;
        ref->prev = n;
    }
}

HRESULT Node::insertBefore(IXMLDOMNode* newChild, VARIANT refChild, IXMLDOMNode** outNewChild) {
    // The checks are all made before the first node is moved, so a refused insertion leaves the
    // children as they were.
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
    // The two tree pointers are compared as well as the documents. A node kept from before a later
    // load still names this document but sits in a replaced tree, and mixing the two would tangle
    // their ownership.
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
    if ((refChild.vt == VT_UNKNOWN || refChild.vt == VT_DISPATCH) && refChild.punkVal) {
        Node* r = ImplOf(refChild.punkVal);
        // The reference node must be a direct child. An attribute is excluded although its parent
        // is this element, because it stands in another list.
        if (!r || r->kind_ != Kind::Tree || r->node_->parent != node_ || r->node_->type == XML_ATTRIBUTE_NODE)
            return refuse("the reference node is not a child of this node");
        ref = r->node_;
    } else if (refChild.vt != VT_EMPTY && refChild.vt != VT_NULL && !(refChild.vt == VT_UNKNOWN || refChild.vt == VT_DISPATCH)) {
        return E_INVALIDARG;
    }
    // Moved nodes: a fragment gives its children.
    std::vector<xmlNodePtr> moving;
    // The children of a fragment are listed first, since moving one changes the next pointer the
    // loop would follow. The fragment is left empty.
    if (c->type == XML_DOCUMENT_FRAG_NODE)
        for (xmlNodePtr k = c->children; k; k = k->next) moving.push_back(k);
    else
        moving.push_back(c);
    if (node_->type == XML_DOCUMENT_NODE) {
        int elements = 0;
        for (xmlNodePtr k : moving) {
            if (k->type == XML_ELEMENT_NODE) ++elements;
            if (k->type == XML_TEXT_NODE || k->type == XML_CDATA_SECTION_NODE || k->type == XML_ENTITY_REF_NODE)
                return refuse("text cannot be placed at the top level of a document");
        }
        xmlNodePtr root = xmlDocGetRootElement(doc_->Doc());
        // Moving the present root within its document is allowed, which the comparison with c
        // provides for; a second element beside the root is refused.
        if (elements > 1 || (elements == 1 && root && root != c)) return refuse("a document has only one root element");
    }
    for (xmlNodePtr k : moving) {
        // A node to be placed before itself stays where it is. Unlinking it first would leave no
        // place to insert it at.
        if (k == ref) continue;
        doc_->Attach(node_, k, ref);
    }
    if (outNewChild) {
        *outNewChild = newChild;
        newChild->AddRef();
    }
    return S_OK;
}

HRESULT Node::appendChild(IXMLDOMNode* newChild, IXMLDOMNode** outNewChild) {
    // An empty variant as the reference means "at the end" to insertBefore.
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
    // Detach frees a subtree at once when no node object refers into it. This reference keeps the
    // child's object alive through the call and is then handed to the caller, if wanted.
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
    // Replacing a node by itself changes nothing. Going on would detach it, since it is also the
    // old node.
    if (newChild == oldChild || ImplOf(newChild) == old) {
        if (outOldChild) *outOldChild = oldChild, oldChild->AddRef();
        return S_OK;
    }
    ComPtr<IXMLDOMNode> keep(oldChild);
    // The root of a document is replaced: take it out first so that the new one fits.
    ComVariant ref(static_cast<IUnknown*>(oldChild));
    // insertBefore refuses a second root, so the old one leaves first and the sibling after it
    // marks the place. If the new node is refused, the old root returns to that place, so the
    // document is not left without one.
    if (node_->type == XML_DOCUMENT_NODE && old->node_->type == XML_ELEMENT_NODE) {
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
            doc_->Attach(node_, old->node_, next);  // put the old root back
            return hr;
        }
    } else {
        // Elsewhere the new node goes in before the old one and the old one leaves afterwards, so
        // a refused insertion has changed nothing.
        HRESULT hr = insertBefore(newChild, ref, nullptr);
        if (FAILED(hr)) return hr;
        doc_->Detach(old->node_);
    }
    if (outOldChild) *outOldChild = keep.Detach();
    return S_OK;
}

HRESULT Node::hasChildNodes(VARIANT_BOOL* hasChild) {
    if (!hasChild) return E_POINTER;
    bool has = kind_ == Kind::Tree && IsContainer(node_) && node_->children;
    *hasChild = has ? VARIANT_TRUE : VARIANT_FALSE;
    // The answer is given twice, in the variable and in the result: no children means
    // VARIANT_FALSE and S_FALSE.
    return has ? S_OK : S_FALSE;
}

HRESULT Node::get_ownerDocument(IXMLDOMDocument** document) {
    HRESULT hr = NullOut(document);
    if (FAILED(hr)) return hr;
    if (documentNode_) return S_FALSE;
    *document = doc_;
    doc_->AddRef();
    return S_OK;
}

HRESULT Node::cloneNode(VARIANT_BOOL deep, IXMLDOMNode** cloneRoot) {
    if (!doc_->Own()) return E_OUTOFMEMORY;
    HRESULT hr = NullOut(cloneRoot);
    if (FAILED(hr)) return hr;
    if (kind_ == Kind::NsDecl) {
        // A declaration is cloned as a free copy of its prefix and URI, tied to no element.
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
        // A document is cloned through its saved text, which the copy parses, so the two share no
        // nodes. A shallow clone is an empty document.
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
            // The clone hangs on no element, so its namespace must not belong to one; FreeNs gives
            // an equal one owned by the document. The value is set as plain text, so characters
            // such as & stay as they are.
            if (a->ns) na->ns = doc_->FreeNs(a->ns->prefix ? C(a->ns->prefix) : "", a->ns->href ? C(a->ns->href) : "");
            SetAttrValue(na, Content(node_));
        }
        c = reinterpret_cast<xmlNodePtr>(na);
    } else {
        // For libxml2, 1 copies the whole subtree, while 2 copies the node with its attributes and
        // declarations but without children. That is what a shallow DOM clone needs.
        c = xmlDocCopyNode(node_, d, deep != VARIANT_FALSE ? 1 : 2);
        if (c) {
            // The order is carried over while the copy's lists still begin like the original's.
            // After that, declarations the copier brought in from outside are taken off the copy.
            CopyExtras(node_, c, deep != VARIANT_FALSE);
            if (c->type == XML_ELEMENT_NODE) doc_->DropCopiedDeclarations(node_, c);
        }
    }
    if (!c) return E_OUTOFMEMORY;
    doc_->AddOrphan(c);
    *cloneRoot = doc_->Wrap(c);
    return *cloneRoot ? S_OK : E_OUTOFMEMORY;
}

HRESULT Node::get_nodeTypeString(BSTR* nodeType) {
    // Indexed by the DOMNodeType value, so the order of the names matters. createNode has the same
    // list to go the other way.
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
    case XML_ELEMENT_NODE:
    case XML_DOCUMENT_FRAG_NODE: {
        while (node_->children) doc_->Detach(node_->children);
        // The old children were detached rather than freed, since node objects may still refer to
        // them. Empty text leaves the node without a child instead of with an empty text node.
        if (!t.empty()) {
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

HRESULT Node::get_nodeTypedValue(VARIANT* typedValue) {
    if (!typedValue) return E_POINTER;
    VariantInit(typedValue);
    if (kind_ == Kind::NsDecl) return SetVariantText(typedValue, nsUri_);
    // Answers the text of the node whatever its kind, so an element gives its joined text here,
    // while get_nodeValue gives VT_NULL for it.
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
    // Converts the value to text and lets put_text do the change, so the rules for the different
    // node kinds are in one place.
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
    // The list holds the nodes found now, each with a reference; later edits do not add to it or
    // take from it.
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
    bool named = node_->type == XML_ELEMENT_NODE || node_->type == XML_ATTRIBUTE_NODE;
    HRESULT hr = MakeBstr(named && node_->ns && node_->ns->href ? C(node_->ns->href) : "", namespaceURI);
    if (FAILED(hr)) return hr;
    // Without a namespace the result is S_FALSE with an empty string, not a null one, so the
    // caller frees it as usual.
    return named && node_->ns ? S_OK : S_FALSE;
}

HRESULT Node::get_prefix(BSTR* prefixString) {
    if (!prefixString) return E_POINTER;
    // A declaration "xmlns:p" has the prefix xmlns and the base name p, while the default
    // declaration "xmlns" has no prefix and the base name xmlns.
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
    default: {
        HRESULT hr = MakeBstr("", nameString);
        return FAILED(hr) ? hr : S_FALSE;
    }
    }
}

// ---- element -------------------------------------------------------------------------------
struct Found {
    // At most one of the two is set; with both null nothing was found and the object tests false.
    xmlNsPtr ns = nullptr;
    xmlAttrPtr attr = nullptr;
    explicit operator bool() const { return ns || attr; }
};

// Compares names as written, prefix included, so a:x and b:x differ even when both prefixes mean
// the same namespace. FindQualified compares by namespace instead.
Found FindAttr(xmlNodePtr e, const std::string& qname) {
    for (const AttrItem& it : AttrItems(e)) {
        if (it.ns && NsDeclName(it.ns) == qname) return {it.ns, nullptr};
        if (it.attr && AttrQName(it.attr) == qname) return {nullptr, it.attr};
    }
    return {};
}

HRESULT Node::get_tagName(BSTR* tagName) { return get_nodeName(tagName); }

HRESULT Node::getAttribute(BSTR name, VARIANT* value) {
    if (!value) return E_POINTER;
    VariantInit(value);
    // Set before the checks, so an absent attribute is reported as VT_NULL with S_FALSE and an
    // empty one as an empty string with S_OK.
    value->vt = VT_NULL;
    if (!name) return E_INVALIDARG;
    if (!IsElement()) return E_FAIL;
    Found f = FindAttr(node_, Utf8(name));
    if (f.ns) return SetVariantText(value, f.ns->href ? C(f.ns->href) : "");
    if (f.attr) return SetVariantText(value, Content(reinterpret_cast<xmlNodePtr>(f.attr)));
    return S_FALSE;
}

// Adds or changes a namespace declaration of an element.
HRESULT DeclareOn(xmlNodePtr e, const std::string& qname, const std::string& uri) {
    std::string prefix = qname == "xmlns" ? "" : qname.substr(6);
    // An empty URI for a prefix is refused, as XML namespaces 1.0 allow only the default namespace
    // to be undeclared.
    if (!prefix.empty() && (xmlValidateNCName(X(prefix), 0) != 0 || uri.empty())) {
        SetErrorText("invalid namespace declaration " + qname);
        return XML_E_BAD_NAME;
    }
    // Setting the same value again is accepted without a change. Another value is refused, because
    // elements and attributes point at the xmlNs itself and would silently move to the new
    // namespace.
    for (xmlNsPtr ns = e->nsDef; ns; ns = ns->next) {
        bool same = prefix.empty() ? ns->prefix == nullptr : ns->prefix && prefix == C(ns->prefix);
        if (!same) continue;
        if (uri == (ns->href ? C(ns->href) : "")) return S_OK;
        SetErrorText("the namespace declaration " + qname + " is already present with another value");
        return XML_E_BAD_EDIT;
    }
    xmlNsPtr ns = xmlNewNs(e, X(uri), prefix.empty() ? nullptr : X(prefix));
    if (!ns) return E_OUTOFMEMORY;
    // xmlNewNs has put the declaration at the end of nsDef; this also places it last in the
    // element's recorded order.
    NoteAppendedNs(e, ns);
    return S_OK;
}

HRESULT Node::setAttribute(BSTR name, VARIANT value) {
    if (!doc_->Own()) return E_OUTOFMEMORY;
    ClearErrorText();
    if (!name || !*name) return E_INVALIDARG;
    if (!IsElement()) return E_FAIL;
    std::string q = Utf8(name);
    std::string v;
    HRESULT hr = VariantText(value, v);
    if (FAILED(hr)) return hr;
    if (!ValidQName(q)) {
        SetErrorText("invalid attribute name " + q);
        return XML_E_BAD_NAME;
    }
    // Declarations take their own way, since libxml2 keeps them apart from attributes; stored as
    // an attribute, "xmlns:p" would bind nothing.
    if (IsXmlnsName(q)) return DeclareOn(node_, q, v);
    if (Found f = FindAttr(node_, q); f.attr) {
        SetAttrValue(f.attr, v);
        return S_OK;
    }
    std::string prefix, local;
    SplitQName(q, prefix, local);
    xmlNsPtr ns = nullptr;
    if (!prefix.empty()) {
        // Looks for the prefix on the element and then up through its ancestors. An unknown prefix
        // is refused, since the attribute could not be given a namespace.
        ns = xmlSearchNs(doc_->Doc(), node_, X(prefix));
        if (!ns) {
            SetErrorText("the prefix of attribute " + q + " is not declared");
            return XML_E_BAD_NAME;
        }
    }
    // Made without a value, which SetAttrValue then sets as plain text; a value passed here could
    // be read for entity references.
    xmlAttrPtr a = xmlNewNsProp(node_, ns, X(local), nullptr);
    if (!a) return E_OUTOFMEMORY;
    SetAttrValue(a, v);
    NoteAppendedAttr(node_, a);
    return S_OK;
}

// Takes an attribute or declaration out of its element.
void RemoveFrom(Document* doc, xmlNodePtr e, const Found& f) {
    NoteTreeEdit();
    doc->Edited();
    if (f.ns) {
        // Follows the links themselves rather than the nodes, so the first declaration is taken
        // out in the same way as a later one.
        xmlNsPtr* link = &e->nsDef;
        while (*link && *link != f.ns) link = &(*link)->next;
        if (*link) *link = f.ns->next;
        f.ns->next = nullptr;
        NoteRemoved(e, f.ns);
        // Nodes may still refer to it: it lives on with the document.
        xmlDocPtr d = doc->Doc();
        xmlNsPtr* tail = &d->oldNs;
        while (*tail) tail = &(*tail)->next;
        *tail = f.ns;
    } else if (f.attr) {
        // The detached attribute is freed at once if no node object refers to it. Callers that
        // hand it back therefore wrap it before they come here.
        NoteRemoved(e, f.attr);
        doc->Detach(reinterpret_cast<xmlNodePtr>(f.attr));
    }
}

HRESULT Node::removeAttribute(BSTR name) {
    if (!doc_->Own()) return E_OUTOFMEMORY;
    if (!name) return E_INVALIDARG;
    if (!IsElement()) return E_FAIL;
    Found f = FindAttr(node_, Utf8(name));
    if (!f) return S_FALSE;
    RemoveFrom(doc_, node_, f);
    return S_OK;
}

HRESULT Node::getAttributeNode(BSTR name, IXMLDOMAttribute** attributeNode) {
    HRESULT hr = NullOut(attributeNode);
    if (FAILED(hr)) return hr;
    if (!name) return E_INVALIDARG;
    if (!IsElement()) return E_FAIL;
    Found f = FindAttr(node_, Utf8(name));
    if (!f) return S_FALSE;
    ComPtr<IXMLDOMNode> n;
    // An attribute gives the one node object of its tree node. A declaration gives a new object at
    // each call, as there is no tree node to tie it to.
    n.Attach(f.ns ? doc_->WrapNsDecl(f.ns) : doc_->Wrap(reinterpret_cast<xmlNodePtr>(f.attr)));
    if (!n) return E_OUTOFMEMORY;
    return n->QueryInterface(IID_IXMLDOMAttribute, reinterpret_cast<void**>(attributeNode));
}

HRESULT Node::setAttributeNode(IXMLDOMAttribute* domAttribute, IXMLDOMAttribute** attributeNode) {
    if (!doc_->Own()) return E_OUTOFMEMORY;
    if (attributeNode) *attributeNode = nullptr;
    ClearErrorText();
    Node* a = ImplOf(domAttribute);
    if (!a || a->Type() != NODE_ATTRIBUTE) return E_INVALIDARG;
    if (!IsElement()) return E_FAIL;
    if (a->doc_ != doc_) {
        SetErrorText("the attribute belongs to another document");
        return XML_E_BAD_EDIT;
    }
    if (a->kind_ == Kind::NsDecl)
        return DeclareOn(node_, a->nsPrefix_.empty() ? "xmlns" : "xmlns:" + a->nsPrefix_, a->nsUri_);
    auto* attr = reinterpret_cast<xmlAttrPtr>(a->node_);
    // An attribute that is already on this element stays where it is. One that is on another
    // element must be removed there first.
    if (attr->parent == node_) {
        if (attributeNode) *attributeNode = nullptr;
        return S_OK;
    }
    if (attr->parent) {
        SetErrorText("the attribute already belongs to another element");
        return XML_E_BAD_EDIT;
    }
    std::string q = AttrQName(attr);
    // createNode makes "xmlns" names as plain attributes without a namespace. Placed on an
    // element, such a node becomes a real declaration.
    if (!attr->ns && IsXmlnsName(q)) return DeclareOn(node_, q, Content(a->node_));
    ComPtr<IXMLDOMNode> old;
    if (Found f = FindAttr(node_, q); f.attr) {
        // Wrapped before the removal: without a node object the old attribute would be freed on
        // being detached and could not be returned.
        old = doc_->WrapPtr(reinterpret_cast<xmlNodePtr>(f.attr));
        RemoveFrom(doc_, node_, f);
    }
    // The attribute has no parent here, so this call only takes it off the orphan list. Left
    // there, it would be freed as an orphan and again with its new element.
    doc_->Detach(a->node_);  // no longer free-standing
    attr->parent = node_;
    attr->next = nullptr;
    attr->prev = nullptr;
    if (!node_->properties) {
        node_->properties = attr;
    } else {
        xmlAttrPtr last = node_->properties;
        while (last->next) last = last->next;
        last->next = attr;
        attr->prev = last;
    }
    // Puts the attribute last in the recorded order, matching its place at the end of the
    // properties list.
    NoteAppendedAttr(node_, attr);
    if (old && attributeNode) return old->QueryInterface(IID_IXMLDOMAttribute, reinterpret_cast<void**>(attributeNode));
    return S_OK;
}

HRESULT Node::removeAttributeNode(IXMLDOMAttribute* domAttribute, IXMLDOMAttribute** attributeNode) {
    if (!doc_->Own()) return E_OUTOFMEMORY;
    if (attributeNode) *attributeNode = nullptr;
    Node* a = ImplOf(domAttribute);
    if (!a || a->Type() != NODE_ATTRIBUTE) return E_INVALIDARG;
    if (!IsElement()) return E_FAIL;
    Found f;
    if (a->kind_ == Kind::NsDecl)
        f = FindAttr(node_, a->nsPrefix_.empty() ? "xmlns" : "xmlns:" + a->nsPrefix_);
    else if (a->node_->parent == node_)
        f.attr = reinterpret_cast<xmlAttrPtr>(a->node_);
    if (!f) {
        SetErrorText("the attribute does not belong to this element");
        return XML_E_BAD_EDIT;
    }
    RemoveFrom(doc_, node_, f);
    if (attributeNode) {
        *attributeNode = domAttribute;
        domAttribute->AddRef();
    }
    return S_OK;
}

void CollectByTag(Document* doc, xmlNodePtr from, const std::string& name, std::vector<ComPtr<IXMLDOMNode>>& out) {
    // Adds a match before going down into it, which gives document order. The starting node is not
    // tested itself. Names are compared with their prefix, and "*" accepts every element.
    for (xmlNodePtr c = from->children; c; c = c->next) {
        if (c->type != XML_ELEMENT_NODE) continue;
        if (name == "*" || QName(c->ns ? c->ns->prefix : nullptr, c->name) == name) out.push_back(doc->WrapPtr(c));
        CollectByTag(doc, c, name, out);
    }
}

HRESULT Node::getElementsByTagName(BSTR tagName, IXMLDOMNodeList** resultList) {
    HRESULT hr = NullOut(resultList);
    if (FAILED(hr)) return hr;
    if (!tagName) return E_INVALIDARG;
    std::vector<ComPtr<IXMLDOMNode>> found;
    if (kind_ == Kind::Tree) CollectByTag(doc_, node_, Utf8(tagName), found);
    *resultList = new (std::nothrow) NodeList(std::move(found));
    return *resultList ? S_OK : E_OUTOFMEMORY;
}

HRESULT Node::normalize() {
    if (!doc_->Own()) return E_OUTOFMEMORY;
    if (!IsElement()) return E_FAIL;
    // A stack of elements still to be done replaces recursion, so depth is no concern.
    std::vector<xmlNodePtr> stack{node_};
    while (!stack.empty()) {
        xmlNodePtr e = stack.back();
        stack.pop_back();
        for (xmlNodePtr c = e->children; c;) {
            xmlNodePtr next = c->next;
            if (c->type == XML_ELEMENT_NODE) stack.push_back(c);
            // Takes the next text into this one and looks again without moving on: "a", "b", "c"
            // become "ab", "c" and then "abc". The content is used before Detach, which may free
            // the node. CDATA sections are left apart.
            if (c->type == XML_TEXT_NODE && next && next->type == XML_TEXT_NODE) {
                xmlNodeAddContent(c, next->content);
                doc_->Detach(next);
                continue;  // look at the new next
            }
            c = next;
        }
    }
    return S_OK;
}

// ---- attribute and character data ----------------------------------------------------------
HRESULT Node::get_name(BSTR* attributeName) { return get_nodeName(attributeName); }
HRESULT Node::get_value(VARIANT* attributeValue) { return get_nodeValue(attributeValue); }
HRESULT Node::put_value(VARIANT attributeValue) { return put_nodeValue(attributeValue); }

HRESULT Node::get_data(BSTR* data) {
    if (!data) return E_POINTER;
    return MakeBstr(kind_ == Kind::Tree ? Content(node_) : nsUri_, data);
}
HRESULT Node::put_data(BSTR data) { return put_text(data); }
HRESULT Node::get_length(LONG* dataLength) {
    if (!dataLength) return E_POINTER;
    // The length is counted in UTF-16 units, not in bytes: é counts 1, and a character beyond
    // U+FFFF counts 2.
    std::string s = kind_ == Kind::Tree ? Content(node_) : nsUri_;
    *dataLength = static_cast<LONG>(Utf16(s.data(), s.size()).size());
    return S_OK;
}
HRESULT Node::appendData(BSTR data) {
    if (!doc_->Own()) return E_OUTOFMEMORY;
    if (kind_ != Kind::Tree || !(node_->type == XML_TEXT_NODE || node_->type == XML_CDATA_SECTION_NODE || node_->type == XML_COMMENT_NODE))
        return E_FAIL;
    // For these node types the text is appended literally.
    xmlNodeAddContent(node_, X(Utf8(data)));
    return S_OK;
}
HRESULT Node::get_target(BSTR* name) { return get_nodeName(name); }

// ---- lists and maps ------------------------------------------------------------------------
xmlNodePtr NodeList::ParentNode() const { return parentImpl_->node_; }

HRESULT NodeList::get_item(LONG index, IXMLDOMNode** item) {
    HRESULT hr = NullOut(item);
    if (FAILED(hr)) return hr;
    if (index < 0) return S_FALSE;
    // A fixed list answers from its held nodes and a live one walks the tree. An index outside the
    // list gives S_FALSE and null in both.
    if (!doc_) {
        if (static_cast<size_t>(index) >= items_.size()) return S_FALSE;
        return items_[static_cast<size_t>(index)].CopyTo(item);
    }
    xmlNodePtr c = Child(index);
    if (!c) return S_FALSE;
    *item = doc_->Wrap(c);
    return *item ? S_OK : E_OUTOFMEMORY;
}

xmlNodePtr NodeList::Child(LONG index) {
    LONG i = 0;
    xmlNodePtr c = ParentNode()->children;
    // The walk goes on from the last child reached if nothing was edited since and the index is
    // not before it. Asking for 0, 1 and 2 thus takes at most one step each; going back, or asking
    // again after running past the end, starts at the first child.
    if (cursor_ && cursorEdits_ == TreeEdits() && cursorIndex_ <= index) i = cursorIndex_, c = cursor_;
    for (; c && i < index; ++i) c = c->next;
    cursor_ = c;
    cursorIndex_ = c ? index : -1;
    cursorEdits_ = TreeEdits();
    return c;
}

HRESULT NodeList::get_length(LONG* length) {
    if (!length) return E_POINTER;
    if (!doc_) {
        *length = static_cast<LONG>(items_.size());
        return S_OK;
    }
    // Counted once for each state of the trees; a loop that asks for the length at every turn does
    // not count the children again.
    if (lengthEdits_ != TreeEdits() || length_ < 0) {
        length_ = 0;
        for (xmlNodePtr c = ParentNode()->children; c; c = c->next) ++length_;
        lengthEdits_ = TreeEdits();
    }
    *length = length_;
    return S_OK;
}

HRESULT AttributeMap::get_item(LONG index, IXMLDOMNode** item) {
    HRESULT hr = NullOut(item);
    if (FAILED(hr)) return hr;
    const std::vector<AttrItem>& items = Items();
    if (index < 0 || static_cast<size_t>(index) >= items.size()) return S_FALSE;
    const AttrItem& it = items[static_cast<size_t>(index)];
    *item = it.ns ? Element()->doc_->WrapNsDecl(it.ns) : Element()->doc_->Wrap(reinterpret_cast<xmlNodePtr>(it.attr));
    return *item ? S_OK : E_OUTOFMEMORY;
}

HRESULT AttributeMap::get_length(LONG* length) {
    if (!length) return E_POINTER;
    *length = static_cast<LONG>(Items().size());
    return S_OK;
}

const std::vector<AttrItem>& AttributeMap::Items() {
    // The list is rebuilt after an edit in any document. The reference returned is good until the
    // next call, since a rebuild replaces the items.
    if (!itemsValid_ || itemsEdits_ != TreeEdits()) {
        items_ = AttrItems(Element()->node_);
        itemsEdits_ = TreeEdits();
        itemsValid_ = true;
    }
    return items_;
}

HRESULT AttributeMap::getNamedItem(BSTR name, IXMLDOMNode** item) {
    HRESULT hr = NullOut(item);
    if (FAILED(hr)) return hr;
    if (!name) return E_INVALIDARG;
    Found f = FindAttr(Element()->node_, Utf8(name));
    if (!f) return S_FALSE;
    *item = f.ns ? Element()->doc_->WrapNsDecl(f.ns) : Element()->doc_->Wrap(reinterpret_cast<xmlNodePtr>(f.attr));
    return *item ? S_OK : E_OUTOFMEMORY;
}

HRESULT AttributeMap::setNamedItem(IXMLDOMNode* newItem, IXMLDOMNode** nameItem) {
    if (!Element()->doc_->Own()) return E_OUTOFMEMORY;
    HRESULT hr = NullOut(nameItem);
    if (FAILED(hr)) return hr;
    ComPtr<IXMLDOMAttribute> a = ComQuery<IXMLDOMAttribute>(newItem);
    if (!a) return E_INVALIDARG;
    ComPtr<IXMLDOMAttribute> replaced;
    // The replaced attribute is received only so that it can be released; the caller gets back the
    // new item.
    hr = Element()->setAttributeNode(a, &replaced);
    if (FAILED(hr)) return hr;
    if (nameItem) {
        *nameItem = newItem;
        newItem->AddRef();
    }
    return S_OK;
}

HRESULT AttributeMap::removeNamedItem(BSTR name, IXMLDOMNode** namedItem) {
    if (!Element()->doc_->Own()) return E_OUTOFMEMORY;
    HRESULT hr = NullOut(namedItem);
    if (FAILED(hr)) return hr;
    if (!name) return E_INVALIDARG;
    Node* e = Element();
    Found f = FindAttr(e->node_, Utf8(name));
    if (!f) return S_FALSE;
    ComPtr<IXMLDOMNode> n;
    // Wrapped before the removal, so the attribute has a node object and outlives it. For a
    // declaration the wrapper has copied prefix and URI.
    n.Attach(f.ns ? e->doc_->WrapNsDecl(f.ns) : e->doc_->Wrap(reinterpret_cast<xmlNodePtr>(f.attr)));
    RemoveFrom(e->doc_, e->node_, f);
    if (namedItem) *namedItem = n.Detach();
    return S_OK;
}

Found FindQualified(xmlNodePtr e, const std::string& local, const std::string& uri) {
    for (const AttrItem& it : AttrItems(e)) {
        // Under the xmlns namespace the local name of a declaration is its prefix, or "xmlns" for
        // the default: "p" finds xmlns:p. Attributes match by local name and URI whatever their
        // prefix, and one without a namespace matches an empty URI.
        if (it.ns && uri == kXmlnsUri) {
            std::string l = it.ns->prefix ? C(it.ns->prefix) : "xmlns";
            if (l == local) return {it.ns, nullptr};
        }
        if (it.attr && local == C(it.attr->name)) {
            std::string u = it.attr->ns && it.attr->ns->href ? C(it.attr->ns->href) : "";
            if (u == uri) return {nullptr, it.attr};
        }
    }
    return {};
}

HRESULT AttributeMap::getQualifiedItem(BSTR baseName, BSTR namespaceURI, IXMLDOMNode** item) {
    HRESULT hr = NullOut(item);
    if (FAILED(hr)) return hr;
    if (!baseName) return E_INVALIDARG;
    Found f = FindQualified(Element()->node_, Utf8(baseName), Utf8(namespaceURI));
    if (!f) return S_FALSE;
    *item = f.ns ? Element()->doc_->WrapNsDecl(f.ns) : Element()->doc_->Wrap(reinterpret_cast<xmlNodePtr>(f.attr));
    return *item ? S_OK : E_OUTOFMEMORY;
}

HRESULT AttributeMap::removeQualifiedItem(BSTR baseName, BSTR namespaceURI, IXMLDOMNode** item) {
    if (!Element()->doc_->Own()) return E_OUTOFMEMORY;
    HRESULT hr = NullOut(item);
    if (FAILED(hr)) return hr;
    if (!baseName) return E_INVALIDARG;
    Node* e = Element();
    Found f = FindQualified(e->node_, Utf8(baseName), Utf8(namespaceURI));
    if (!f) return S_FALSE;
    ComPtr<IXMLDOMNode> n;
    n.Attach(f.ns ? e->doc_->WrapNsDecl(f.ns) : e->doc_->Wrap(reinterpret_cast<xmlNodePtr>(f.attr)));
    RemoveFrom(e->doc_, e->node_, f);
    if (item) *item = n.Detach();
    return S_OK;
}

// ---- Document implementation ---------------------------------------------------------------
Document::Document() {
    // The tree must exist before self_ wraps it. A document is thus never without a tree: a failed
    // load puts an empty one in place too.
    doc_ = xmlNewDoc(BAD_CAST "1.0");
    self_ = new Node(this, reinterpret_cast<xmlNodePtr>(doc_), true);
}

Document::~Document() {
    // No node object is alive here: each holds a reference on the document.
    if (xpath_) xmlXPathFreeContext(xpath_);
    // Detached subtrees are freed before the tree, because their nodes still point at it and may
    // use namespaces it owns.
    for (xmlNodePtr o : orphans_) FreeSubtree(o);
    orphans_.clear();
    // A borrowed tree belongs to origin_ and goes with its last holder; freeing it here would take
    // it from other documents and from the cache.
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
        // Each request makes a new stream with its own position. It starts with one reference,
        // which passes to the caller, and itself holds the document.
        auto* s = new (std::nothrow) DocStream(this);
        if (!s) return E_OUTOFMEMORY;
        *ppv = static_cast<IStream*>(s);
        return S_OK;
    }
    return E_NOINTERFACE;
}

IXMLDOMNode* Document::Wrap(xmlNodePtr n) {
    if (!n) return nullptr;
    if (n->type == XML_DOCUMENT_NODE) {
        // The document object stands for the present tree only, so the document node of a replaced
        // tree gives null.
        if (n != reinterpret_cast<xmlNodePtr>(doc_)) return nullptr;  // a replaced tree
        AddRef();
        return static_cast<IXMLDOMDocument2*>(this);
    }
    // An existing object is reused, so comparing two pointers tells whether they mean the same
    // node.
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

IXMLDOMNode* Document::WrapNsDecl(xmlNsPtr ns) {
    // Not entered in wrappers_, as there is no tree node to use as the key; two requests for the
    // same declaration give two objects.
    auto* w = new (std::nothrow) Node(this, ns->prefix ? C(ns->prefix) : "", ns->href ? C(ns->href) : "");
    return w ? w->AsNode() : nullptr;
}

xmlNodePtr TopOf(xmlNodePtr n) {
    while (n->parent) n = n->parent;
    return n;
}

void Document::NodeGone(Node* node) {
    auto it = wrappers_.find(node->node_);
    // The entry is erased only if it is this object's, so a different object registered under the
    // same node would stay.
    if (it != wrappers_.end() && it->second == node) wrappers_.erase(it);
    MaybeFreeOrphan(node->node_);
}

// A detached subtree lives while a node object points anywhere into it. If an element was removed
// and the caller keeps only its grandchild, the whole subtree stays until that object goes. The
// search runs over the document's node objects, so its cost grows with their number.
void Document::MaybeFreeOrphan(xmlNodePtr n) {
    xmlNodePtr root = TopOf(n);
    if (root->type == XML_DOCUMENT_NODE || !orphans_.count(root)) return;
    for (const auto& w : wrappers_)
        if (TopOf(w.first) == root) return;
    orphans_.erase(root);
    FreeSubtree(root);
}

void Document::FreeSubtree(xmlNodePtr root) {
    // Attributes have their own structure and must go to xmlFreeProp; xmlFreeNode is for the other
    // nodes. The recorded orders are freed first.
    if (root->type == XML_ATTRIBUTE_NODE) {
        xmlFreeProp(reinterpret_cast<xmlAttrPtr>(root));
        return;
    }
    FreeExtras(root);
    xmlFreeNode(root);
}

void Document::Detach(xmlNodePtr n) {
    NoteTreeEdit();
    Edited();
    // A linked node leaves its tree and becomes an orphan, freed at once if no object refers to
    // it, so the caller may not use n afterwards unless it holds a node object. A node without a
    // parent is only taken off the orphan list, which makes the caller its owner.
    if (n->parent) {
        xmlNodePtr parent = n->parent;
        if (n->type == XML_ATTRIBUTE_NODE) NoteRemoved(parent, n);
        // Namespace references into the old ancestors move to the document's own list.
        if (xmlDOMWrapRemoveNode(nullptr, n->doc, n, 0) != 0) xmlUnlinkNode(n);
        n->parent = nullptr;
        n->next = n->prev = nullptr;
        orphans_.insert(n);
        MaybeFreeOrphan(n);
    } else {
        orphans_.erase(n);
    }
}

void Document::Attach(xmlNodePtr parent, xmlNodePtr n, xmlNodePtr ref) {
    NoteTreeEdit();
    Edited();
    // A linked node is unlinked first and does not become an orphan on the way, so it cannot be
    // freed between its two places. A free-standing one leaves the orphan list, as the tree owns
    // it from now on.
    if (n->parent) {
        if (xmlDOMWrapRemoveNode(nullptr, n->doc, n, 0) != 0) xmlUnlinkNode(n);
        n->parent = nullptr;
        n->next = n->prev = nullptr;
    } else {
        orphans_.erase(n);
    }
    LinkBefore(parent, n, ref);
}

void Document::ReplaceTree(xmlDocPtr fresh) {
    NoteTreeEdit();
    Edited();
    // Node objects of a shared tree move onto a copy of their own, which retires as usual.
    if (borrowed_ && !wrappers_.empty() && !Own()) retiredOrigins_.push_back(origin_);
    // Read after the line above, because a successful Own ends the borrowing and the old tree is
    // then the document's to retire or free.
    bool wasBorrowed = borrowed_;
    borrowed_ = false;
    origin_.reset();
    copyOrder_.clear();
    copyIndex_.clear();
    xmlDocPtr old = doc_;
    doc_ = fresh;
    self_->node_ = reinterpret_cast<xmlNodePtr>(doc_);
    // A tree that was borrowed is not freed here, since the kept tree owns it. Without node
    // objects the old tree is freed at once; with them it must wait.
    if (wasBorrowed) {
        for (xmlNodePtr o : orphans_) FreeSubtree(o);
        orphans_.clear();
    } else if (wrappers_.empty()) {
        for (xmlNodePtr o : orphans_) FreeSubtree(o);
        orphans_.clear();
        FreeExtras(reinterpret_cast<xmlNodePtr>(old));
        xmlFreeDoc(old);
    } else {
        // Node objects of the old tree stay valid until the document goes.
        retired_.push_back(old);
    }
}

xmlDocPtr CopyTree(xmlDocPtr from) {
    // xmlCopyDoc does not know what _private holds, so the recorded attribute orders are copied in
    // a second pass over both trees.
    xmlDocPtr to = xmlCopyDoc(from, 1);
    if (!to) return nullptr;
    for (xmlNodePtr a = from->children, b = to->children; a && b; a = a->next, b = b->next) CopyExtras(a, b, true);
    return to;
}

// Trees parsed lately on this thread, by the exact bytes and the whole record of settings they
// were parsed under: loading the same bytes again copies the tree instead of parsing them.
// Bounded; the oldest leaves first.
class ParsedCache {
public:
    static constexpr size_t kMaxBytes = 1 << 20;
    // The kept tree parsed from these bytes under these settings, or null.
    std::shared_ptr<ParsedTree> Find(std::string_view bytes, const XmlParseSettings& settings) {
        for (Entry& e : entries_)
            if (e.settings == settings && e.bytes == bytes) return e.tree;
        return nullptr;
    }
    // Keeps `tree`, parsed from `bytes` under `settings`, and answers it as kept; null (the tree
    // still the caller's) when it is not kept.
    std::shared_ptr<ParsedTree> Keep(std::string_view bytes, const XmlParseSettings& settings, xmlDocPtr tree) {
        if (bytes.size() > kMaxBytes) return nullptr;
        if (entries_.size() >= kMaxEntries) entries_.pop_front();
        auto parsed = std::make_shared<ParsedTree>(tree);
        entries_.push_back(Entry{std::string(bytes), settings, parsed});
        return parsed;
    }

private:
    struct Entry {
        std::string bytes;
        XmlParseSettings settings;
        std::shared_ptr<ParsedTree> tree;
    };
    static constexpr size_t kMaxEntries = 4;
    std::list<Entry> entries_;

};
// One for each thread, so it needs no lock and a tree found in it is meant for the same thread.
thread_local ParsedCache tParsed;

ParsedTree::~ParsedTree() {
    // The XPath context refers to the tree, so it is freed before it.
    if (xpath) xmlXPathFreeContext(xpath);
    FreeExtras(reinterpret_cast<xmlNodePtr>(tree));
    xmlFreeDoc(tree);
}

bool Document::Own() {
    if (!borrowed_) {
        // Even without a copy the version moves on, because the callers are about to change the
        // tree or to add nodes to it.
        Edited();
        return true;
    }
    // The tree is shared with the cache and perhaps with other documents, so it is copied before
    // the first change. On failure nothing has been altered and the caller reports lack of memory.
    xmlDocPtr copy = CopyTree(doc_);
    if (!copy) return false;
    std::vector<xmlNodePtr> mine;
    ListNodes(reinterpret_cast<xmlNodePtr>(copy), mine);
    if (mine.size() != origin_->order.size()) {
        FreeExtras(reinterpret_cast<xmlNodePtr>(copy));
        xmlFreeDoc(copy);
        return false;
    }
    std::unordered_map<xmlNodePtr, Node*> moved;
    // Each node object is moved to the node at the same position: an object on node 12 of the
    // shared tree then points at node 12 of the copy. An object on a node outside that tree, such
    // as one from an earlier load, keeps its node.
    for (const auto& w : wrappers_) {
        auto at = origin_->index.find(w.first);
        xmlNodePtr n = at == origin_->index.end() ? w.first : mine[static_cast<size_t>(at->second)];
        w.second->node_ = n;
        moved.emplace(n, w.second);
    }
    wrappers_ = std::move(moved);
    doc_ = copy;
    self_->node_ = reinterpret_cast<xmlNodePtr>(doc_);
    borrowed_ = false;
    copyOrder_ = std::move(mine);
    copyIndex_.clear();
    for (size_t i = 0; i < copyOrder_.size(); ++i) copyIndex_.emplace(copyOrder_[i], static_cast<int>(i));
    // Cursors and attribute lists still hold nodes of the shared tree; the new edit count makes
    // them walk again.
    NoteTreeEdit();
    Edited();
    return true;
}

HRESULT Document::LoadBytes(const char* data, size_t size) {
    EnsureLibxml();
    const XmlParseSettings settings = XmlParseSettings::Current(preserveWhiteSpace_);
    std::shared_ptr<ParsedTree> origin = tParsed.Find(std::string_view(data, size), settings);
    if (origin && origin->thread == std::this_thread::get_id()) {
        ReplaceTree(origin->tree);
        origin_ = std::move(origin);
        originVersion_ = version_;
        borrowed_ = true;
        error_ = ErrorInfo{};
        return S_OK;
    }
    DomFeed feed(settings);
    FeedBytes(data, size, feed);
    xmlDocPtr fresh = feed.Take();
    if (!fresh) {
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
    origin = tParsed.Keep(std::string_view(data, size), settings, fresh);
    ReplaceTree(fresh);
    origin_ = std::move(origin);
    originVersion_ = version_;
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
    constexpr size_t kMaxCollected = ParsedCache::kMaxBytes;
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
                if (bytes.size() + n <= kMaxCollected) {
                    bytes.append(d, n);
                    return true;
                }
                collect = false;
                if (!bytes.empty()) {
                    bool more = inner.Feed(bytes.data(), bytes.size(), true, ignore);
                    std::string().swap(bytes);
                    if (!more) return false;
                    first = false;
                }
            }
            return inner.Feed(d, n, first, ignore);
        }
        void Finish() override {
            if (!collect) inner.Finish();
        }
    } collecting(feed, fed, input.vt == VT_UNKNOWN || input.vt == VT_DISPATCH);
    HRESULT hr = FeedInput(input, collecting);
    if (SUCCEEDED(hr) && collecting.collect) {
        hr = LoadBytes(collecting.bytes.data(), collecting.bytes.size());
        if (hr == S_OK && ok) *ok = VARIANT_TRUE;
        return hr;
    }
    if (feed.OutOfMemory()) return E_OUTOFMEMORY;
    if (FAILED(hr)) {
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
    ReplaceTree(fresh);
    error_ = ErrorInfo{};
    if (ok) *ok = VARIANT_TRUE;
    return S_OK;
}

HRESULT Document::load(VARIANT xmlSource, VARIANT_BOOL* isSuccessful) {
    if (isSuccessful) *isSuccessful = VARIANT_FALSE;
    if (xmlSource.vt == VT_BSTR) {
        SetErrorText("XML load: loading from a file name or URL is not supported; pass a stream");
        return E_INVALIDARG;
    }
    if ((xmlSource.vt == VT_UNKNOWN || xmlSource.vt == VT_DISPATCH) && xmlSource.punkVal) {
        Node* other = ImplOf(xmlSource.punkVal);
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
    ComBstr empty;
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = bstrXML;
    // A null string is treated as an empty one, so the call fails as a load of empty input with a
    // parse error and not as a bad argument.
    if (!bstrXML) {
        empty.Attach(SysAllocString(u""));
        if (!empty) return E_OUTOFMEMORY;
        v.bstrVal = empty;
    }
    return Load(v, isSuccessful);
}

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
    if ((destination.vt != VT_UNKNOWN && destination.vt != VT_DISPATCH) || !destination.punkVal) {
        SetErrorText("XML save: the destination must be a stream or a document");
        return E_INVALIDARG;
    }
    const std::string& xml = Persisted();
    Node* other = ImplOf(destination.punkVal);
    if (other && other->documentNode_) {
        HRESULT hr = other->doc_->LoadBytes(xml.data(), xml.size());
        return hr == S_OK ? S_OK : E_FAIL;
    }
    ComPtr<ISequentialStream> s = ComQuery<ISequentialStream>(destination.punkVal);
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
        if (written == 0) return STG_E_MEDIUMFULL;
        done += written;
    }
    return S_OK;
}

HRESULT Document::get_documentElement(IXMLDOMElement** domElement) {
    HRESULT hr = NullOut(domElement);
    if (FAILED(hr)) return hr;
    xmlNodePtr root = xmlDocGetRootElement(doc_);
    if (!root) return S_FALSE;
    ComPtr<IXMLDOMNode> n = WrapPtr(root);
    if (!n) return E_OUTOFMEMORY;
    return n->QueryInterface(IID_IXMLDOMElement, reinterpret_cast<void**>(domElement));
}

HRESULT Document::putref_documentElement(IXMLDOMElement* domElement) {
    if (!domElement) return E_INVALIDARG;
    xmlNodePtr root = xmlDocGetRootElement(doc_);
    // Without a root the element is simply added. With one, replaceChild takes the old root out
    // first, since a document holds a single root.
    if (!root) return self_->appendChild(domElement, nullptr);
    ComPtr<IXMLDOMNode> old = WrapPtr(root);
    return self_->replaceChild(domElement, old, nullptr);
}

// Gives a namespace owned by the document, for nodes that have no ancestor to declare it. An equal
// one on the list is used again, so the list grows only with new pairs of prefix and URI. It is
// freed with the tree.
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

void Document::DropCopiedDeclarations(xmlNodePtr original, xmlNodePtr copy) {
    NoteTreeEdit();
    Edited();
    // The copy's list begins with as many declarations as the original has; what follows was added
    // by the copier. With 1 on the original and 2 on the copy, the second is taken off.
    size_t own = 0;
    for (xmlNsPtr ns = original->nsDef; ns; ns = ns->next) ++own;
    xmlNsPtr* link = &copy->nsDef;
    for (size_t i = 0; i < own && *link; ++i) link = &(*link)->next;
    xmlNsPtr extra = *link;
    *link = nullptr;
    while (extra) {
        xmlNsPtr next = extra->next;
        xmlNsPtr replacement = FreeNs(extra->prefix ? C(extra->prefix) : "", extra->href ? C(extra->href) : "");
        // Elements and attributes throughout the copy may point at the declaration that is to go,
        // so they are turned to the replacement before it is freed.
        for (xmlNodePtr n = copy; n;) {
            if (n->type == XML_ELEMENT_NODE) {
                if (n->ns == extra) n->ns = replacement;
                for (xmlAttrPtr a = n->properties; a; a = a->next)
                    if (a->ns == extra) a->ns = replacement;
            }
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
    // Nodes are made for a particular tree, so a shared one must become the document's own first;
    // otherwise the new node would belong to the kept tree.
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
        // An attribute called "xmlns" or "xmlns:p" keeps its full name and no namespace at this
        // stage; setAttributeNode recognises it by that and makes a declaration of it.
        bool xmlnsAttr = type == NODE_ATTRIBUTE && IsXmlnsName(name);
        // Nothing is in scope for a node that stands free, so the prefix cannot be looked up and
        // the caller has to give the URI.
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
        if (name.empty() || xmlValidateNCName(X(name), 0) != 0) return badName();
        n = xmlNewDocPI(doc_, X(name), nullptr);
        break;
    case NODE_DOCUMENT_FRAGMENT: n = xmlNewDocFragment(doc_); break;
    default: SetErrorText("this kind of node cannot be created"); return E_INVALIDARG;
    }
    if (!n) return E_OUTOFMEMORY;
    // The node belongs to the document from here on, so it is freed even if wrapping it fails or
    // it is never inserted.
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
    // The node kinds created with content take it literally, so markup characters in it stay
    // characters and are escaped on writing where needed.
    if (content) xmlNodeSetContent(n, X(*content));
    ComPtr<IXMLDOMNode> w = doc->WrapPtr(n);
    if (!w) return E_OUTOFMEMORY;
    // The query adds the caller's reference, and w gives up its own on return. If the interface
    // does not fit, that release frees the new node again.
    return w->QueryInterface(uuidof<T>(), reinterpret_cast<void**>(out));
}

HRESULT Document::createNode(VARIANT type, BSTR name, BSTR namespaceURI, IXMLDOMNode** node) {
    HRESULT hr = NullOut(node);
    if (FAILED(hr)) return hr;
    int kind = 0;
    if (type.vt == VT_BSTR) {
        static const char* const kNames[] = {"", "element", "attribute", "text", "cdatasection", "entityreference",
                                             "entity", "processinginstruction", "comment", "document", "documenttype",
                                             "documentfragment", "notation"};
        std::string t = Utf8(type.bstrVal);
        // The position in the list is the node type. An unknown name leaves kind at 0, which
        // NewNode refuses.
        for (int i = 1; i <= 12; ++i)
            if (t == kNames[i]) kind = i;
    } else {
        VARIANT v;
        VariantInit(&v);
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
    if (!IsXmlnsName(q)) return CreateNode(this, attribute, NODE_ATTRIBUTE, q);
    // A namespace declaration to be set on an element.
    HRESULT hr = NullOut(attribute);
    if (FAILED(hr)) return hr;
    if (!ValidQName(q)) return XML_E_BAD_NAME;
    std::string prefix, local;
    SplitQName(q, prefix, local);
    // The prefix is what follows the colon: "xmlns:p" splits into "xmlns" and "p" and gives p,
    // while "xmlns" alone gives the empty prefix. The object has no tree node, only these two
    // strings.
    auto* w = new (std::nothrow) Node(this, prefix.empty() ? "" : local, "");
    if (!w) return E_OUTOFMEMORY;
    *attribute = static_cast<IXMLDOMAttribute*>(w);
    return S_OK;
}

HRESULT Document::getElementsByTagName(BSTR tagName, IXMLDOMNodeList** resultList) {
    return self_->getElementsByTagName(tagName, resultList);
}

// SelectionNamespaces: "xmlns:a='uri' xmlns:b=\"uri\" ...".
bool ParseSelectionNamespaces(const std::string& text, std::vector<std::pair<std::string, std::string>>& out) {
    // Reads the list in one pass and gives false at the first thing that does not fit; out may
    // then hold the entries read so far. For xmlns:a='u' the prefix read is a and the text between
    // the quotes is u.
    out.clear();
    size_t i = 0;
    auto space = [&] {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
    };
    for (;;) {
        space();
        if (i >= text.size()) return true;
        if (text.compare(i, 5, "xmlns") != 0) return false;
        i += 5;
        std::string prefix;
        if (i < text.size() && text[i] == ':') {
            ++i;
            size_t b = i;
            while (i < text.size() && text[i] != '=' && text[i] != ' ' && text[i] != '\t') ++i;
            prefix = text.substr(b, i - b);
            if (prefix.empty() || xmlValidateNCName(X(prefix), 0) != 0) return false;
        }
        space();
        if (i >= text.size() || text[i] != '=') return false;
        ++i;
        space();
        if (i >= text.size() || (text[i] != '\'' && text[i] != '"')) return false;
        char q = text[i++];
        // The value ends at the next quote of the same kind, so the other kind may appear inside
        // it. Entity references are not interpreted.
        size_t e = text.find(q, i);
        if (e == std::string::npos) return false;
        out.emplace_back(prefix, text.substr(i, e - i));
        i = e + 1;
    }
}

HRESULT Document::setProperty(BSTR name, VARIANT value) {
    ClearErrorText();
    std::string n = Utf8(name);
    std::string v;
    if (value.vt != VT_BSTR) return E_INVALIDARG;
    v = Utf8(value.bstrVal);
    if (n == "SelectionLanguage") {
        if (v == "XPath") return S_OK;
        SetErrorText("SelectionLanguage: only XPath is supported");
        return XML_E_BAD_PROPERTY;
    }
    if (n == "SelectionNamespaces") {
        if (v == selectionNsText_ && !v.empty()) return S_OK;  // as set before
        // Parsed into a separate list, so a faulty value leaves the namespaces that were in force
        // untouched.
        std::vector<std::pair<std::string, std::string>> parsed;
        if (!ParseSelectionNamespaces(v, parsed)) {
            SetErrorText("SelectionNamespaces: not a list of xmlns declarations: " + v);
            return XML_E_BAD_PROPERTY;
        }
        selectionNs_ = std::move(parsed);
        selectionNsText_ = v;
        // The XPath context is updated at the next selection. Stored answers need no clearing,
        // since the namespace text is part of their key.
        xpathNsStale_ = true;
        return S_OK;
    }
    SetErrorText("unknown DOM property " + n);
    return XML_E_BAD_PROPERTY;
}

HRESULT Document::getProperty(BSTR name, VARIANT* value) {
    if (!value) return E_POINTER;
    VariantInit(value);
    std::string n = Utf8(name);
    if (n == "SelectionLanguage") return SetVariantText(value, "XPath");
    if (n == "SelectionNamespaces") return SetVariantText(value, selectionNsText_);
    SetErrorText("unknown DOM property " + n);
    return XML_E_BAD_PROPERTY;
}

// Accepts ASCII only. A name with other letters is not recognised by the rewriting below and its
// step stays as written, which is slower but selects the same.
bool NameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'; }

// Length of a name test (prefix:local or local) at `i`, 0 when there is none.
size_t NameTestAt(const std::string& q, size_t i) {
    size_t j = i;
    while (j < q.size() && NameChar(q[j])) ++j;
    // A name cannot begin with a digit, a hyphen or a dot, so such text is not taken for one.
    if (j == i || std::isdigit(static_cast<unsigned char>(q[i])) || q[i] == '-' || q[i] == '.') return 0;
    // One colon joins prefix and local name: "a:b" has length 3. Two colons end the name before
    // them, so "child::b" gives 5, and since no predicate follows directly the step is not
    // rewritten. "a:*" gives 0.
    if (j < q.size() && q[j] == ':' && j + 1 < q.size() && q[j + 1] != ':') {
        size_t k = ++j;
        while (j < q.size() && NameChar(q[j])) ++j;
        if (j == k) return 0;
    }
    return j - i;
}

// Length of predicates at `i` that each compare an attribute with a literal ([@a = "v"]),
// 0 when there is none or another kind follows.
size_t AttributePredicatesAt(const std::string& q, size_t i) {
    size_t j = i;
    // Accepts predicates one after another; a single other kind makes the whole result 0.
    // [@a="v"][@b='w'] is taken, while [@a="v"][2] is not, because its position would count
    // differently in the rewritten step.
    while (j < q.size() && q[j] == '[') {
        size_t k = j + 1;
        if (k >= q.size() || q[k] != '@') return 0;
        size_t name = NameTestAt(q, k + 1);
        if (!name) return 0;
        k += 1 + name;
        while (k < q.size() && q[k] == ' ') ++k;
        if (k >= q.size() || q[k] != '=') return 0;
        ++k;
        while (k < q.size() && q[k] == ' ') ++k;
        if (k >= q.size() || (q[k] != '"' && q[k] != '\'')) return 0;
        size_t close = q.find(q[k], k + 1);
        if (close == std::string::npos || close + 1 >= q.size() || q[close + 1] != ']') return 0;
        j = close + 2;
    }
    return j - i;
}

// "//name[@a = 'v']" selects what "/descendant::name[@a = 'v']" does when no predicate
// depends on position; the second form is evaluated without a set of every node.
std::string DescendantSteps(const std::string& q) {
    std::string out;
    out.reserve(q.size() + 32);
    for (size_t i = 0; i < q.size();) {
        char c = q[i];
        // Literals are copied whole, so a // inside quotes is not taken for a step. With a quote
        // left open the query goes back as it was, for libxml2 to judge.
        if (c == '"' || c == '\'') {
            size_t close = q.find(c, i + 1);
            if (close == std::string::npos) return q;
            out.append(q, i, close + 1 - i);
            i = close + 1;
            continue;
        }
        if (c == '/' && i + 1 < q.size() && q[i + 1] == '/') {
            size_t name = NameTestAt(q, i + 2);
            size_t preds = name ? AttributePredicatesAt(q, i + 2 + name) : 0;
            if (preds) {
                // "//b[@id='1']" becomes "/descendant::b[@id='1']", and "x//b[@id='1']" becomes
                // "x/descendant::b[@id='1']". Steps without such predicates are copied unchanged.
                out += "/descendant::";
                out.append(q, i + 2, name + preds);
                i += 2 + name + preds;
                continue;
            }
            out += "//";
            i += 2;
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

// Compiled expressions of this thread by their text: each is compiled once. Bounded; the
// oldest leaves first. Failures are not kept, so that their message comes again.
class CompiledCache {
public:
    ~CompiledCache() {
        for (auto& entry : order_) xmlXPathFreeCompExpr(entry.second);
    }
    xmlXPathCompExprPtr Get(const std::string& text, xmlXPathContextPtr ctx) {
        auto found = index_.find(text);
        if (found != index_.end()) return found->second->second;
        std::string fast = DescendantSteps(text);
        // The rewritten form is tried only if it differs. Should it not compile, the text as given
        // is compiled instead, so the rewriting cannot make a valid query fail.
        xmlXPathCompExprPtr compiled = fast != text ? xmlXPathCtxtCompile(ctx, X(fast)) : nullptr;
        if (!compiled) compiled = xmlXPathCtxtCompile(ctx, X(text));
        if (!compiled) return nullptr;
        // Room is made only after the new expression has compiled, so a faulty query pushes
        // nothing out. The index entry goes first, because its key is read from the list entry
        // that is removed next.
        if (order_.size() >= kMaxEntries) {
            index_.erase(order_.front().first);
            xmlXPathFreeCompExpr(order_.front().second);
            order_.pop_front();
        }
        order_.emplace_back(text, compiled);
        // Iterators of a std::list stay valid while other entries come and go, so the index can
        // point into the list.
        index_.emplace(text, std::prev(order_.end()));
        return compiled;
    }

private:
    static constexpr size_t kMaxEntries = 256;
    std::list<std::pair<std::string, xmlXPathCompExprPtr>> order_;
    std::unordered_map<std::string, std::list<std::pair<std::string, xmlXPathCompExprPtr>>::iterator> index_;
};
thread_local CompiledCache tCompiled;

void XPathError(void* data, xmlErrorPtr error) {
    auto* text = static_cast<std::string*>(data);
    // Keeps the first message, which names the cause; later ones may only follow from it.
    if (text->empty() && error && error->message) *text = error->message;
}

// One context per document, with the selection namespaces registered again after they change.
xmlXPathContextPtr Document::XPathContext() {
    if (!xpath_) {
        xpath_ = xmlXPathNewContext(doc_);
        if (!xpath_) return nullptr;
        xpath_->error = XPathError;
        xpathNsStale_ = true;
    }
    if (xpathNsStale_) {
        // The old prefixes are removed first, so one that is missing from the new list no longer
        // resolves.
        xmlXPathRegisteredNsCleanup(xpath_);
        for (const auto& ns : selectionNs_)
            if (!ns.first.empty()) xmlXPathRegisterNs(xpath_, X(ns.first), X(ns.second));
        xpathNsStale_ = false;
    }
    return xpath_;
}

// The nodes `query` selects from `context`, in document order, namespace nodes left out.
HRESULT Evaluate(xmlXPathContextPtr ctx, xmlDocPtr doc, xmlNodePtr context, const std::string& q,
                 std::vector<xmlNodePtr>& nodes) {
    std::string message;
    // The error handler writes into this local string. The pointer is taken out again right after
    // the evaluation, so the context, which lives longer, does not keep the address of a variable
    // that is gone.
    ctx->userData = &message;
    // Set for each evaluation because the context outlives the trees: a load replaces the
    // document's tree, and the node may sit in an earlier one.
    ctx->doc = context->doc ? context->doc : doc;
    ctx->node = context;
    ctx->contextSize = -1;
    ctx->proximityPosition = -1;
    xmlXPathCompExprPtr compiled = tCompiled.Get(q, ctx);
    xmlXPathObjectPtr result = compiled ? xmlXPathCompiledEval(compiled, ctx) : nullptr;
    ctx->userData = nullptr;
    ctx->node = nullptr;
    HRESULT hr = S_OK;
    if (!result) {
        while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
        SetErrorText("XPath: cannot evaluate \"" + q + "\"" + (message.empty() ? "" : ": " + message));
        hr = XML_E_XPATH_INVALID;
    } else if (result->type != XPATH_NODESET) {
        SetErrorText("XPath: \"" + q + "\" does not select nodes");
        hr = XML_E_XPATH_NOT_NODESET;
    } else if (result->nodesetval) {
        // libxml2 may give the node set in another order, and SelectFirst relies on the first
        // entry being the first in the document.
        xmlXPathNodeSetSort(result->nodesetval);
        for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
            xmlNodePtr n = result->nodesetval->nodeTab[i];
            // Namespace nodes are left out because libxml2 makes them for the result and frees
            // them with it; kept pointers would dangle.
            if (n && n->type != XML_NAMESPACE_DECL) nodes.push_back(n);
        }
    }
    if (result) xmlXPathFreeObject(result);
    return hr;
}

// Answers a selection on an unedited copy of a kept tree from the kept tree's answers, found
// once. S_FALSE when it cannot (the caller evaluates on its own tree).
HRESULT Document::Recall(xmlNodePtr context, const std::string& query, std::vector<xmlNodePtr>& nodes) {
    ParsedTree& kept = *origin_;
    // The kept tree's context and answers change here without a lock, so another thread evaluates
    // on its own tree.
    if (kept.thread != std::this_thread::get_id()) return S_FALSE;
    // A shared tree is listed as the kept one; a copy is listed once.
    if (!borrowed_ && copyOrder_.empty()) {
        ListNodes(reinterpret_cast<xmlNodePtr>(doc_), copyOrder_);
        // The positions carry over only between trees that list the same number of nodes.
        if (copyOrder_.size() != kept.order.size()) return S_FALSE;
        for (size_t i = 0; i < copyOrder_.size(); ++i) copyIndex_.emplace(copyOrder_[i], static_cast<int>(i));
    }
    const std::vector<xmlNodePtr>& order = borrowed_ ? kept.order : copyOrder_;
    const std::unordered_map<xmlNodePtr, int>& index = borrowed_ ? kept.index : copyIndex_;
    auto at = index.find(context);
    // The context may lie outside the listed tree, for instance in a tree from an earlier load;
    // the query is then evaluated in the ordinary way.
    if (at == index.end() || order.size() != kept.order.size()) return S_FALSE;
    std::string& key = answerKey_;
    key.clear();
    // The key joins namespaces, context position and query with line feeds, for example
    // "xmlns:a='u'", 12 and "a:b". Changing one of the three makes it a different question.
    key.append(selectionNsText_).append(1, '\n').append(std::to_string(at->second)).append(1, '\n').append(query);
    auto known = kept.answers.find(key);
    if (known == kept.answers.end()) {
        if (!kept.xpath) {
            kept.xpath = xmlXPathNewContext(kept.tree);
            if (!kept.xpath) return S_FALSE;
            kept.xpath->error = XPathError;
            kept.xpathNs = "\n";  // none registered yet
        }
        // Documents with different selection namespaces share this context, so the prefixes are
        // registered again when the last query used another list.
        if (kept.xpathNs != selectionNsText_) {
            xmlXPathRegisteredNsCleanup(kept.xpath);
            for (const auto& ns : selectionNs_)
                if (!ns.first.empty()) xmlXPathRegisterNs(kept.xpath, X(ns.first), X(ns.second));
            kept.xpathNs = selectionNsText_;
        }
        std::vector<xmlNodePtr> found;
        // Evaluated on the kept tree, from the node at the same position as the caller's context.
        // An error is returned at once, since the query would fail on the document's tree as well.
        HRESULT hr = Evaluate(kept.xpath, kept.tree, kept.order[static_cast<size_t>(at->second)], query, found);
        if (FAILED(hr)) return hr;
        std::vector<int> answer;
        for (xmlNodePtr n : found) {
            auto k = kept.index.find(n);
            if (k == kept.index.end()) return S_FALSE;
            answer.push_back(k->second);
        }
        if (kept.answers.size() >= kMaxAnswers) return S_FALSE;
        known = kept.answers.emplace(key, std::move(answer)).first;
    }
    // The stored positions are turned into nodes of the tree this document uses, which is the kept
    // one or its copy.
    for (int i : known->second) nodes.push_back(order[static_cast<size_t>(i)]);
    return S_OK;
}

HRESULT Document::Find(xmlNodePtr context, BSTR query) {
    ClearErrorText();
    Utf16ToUtf8(query, SysStringLen(query), &query_);
    if (query_.empty()) {
        SetErrorText("XPath: empty expression");
        return E_INVALIDARG;
    }
    found_.clear();
    // The kept answers serve only while the tree is as loaded. After the first edit the versions
    // differ and queries run on the document's own tree.
    HRESULT hr = origin_ && originVersion_ == version_ ? Recall(context, query_, found_) : S_FALSE;
    if (hr == S_FALSE) {
        // S_FALSE means that no answer was given, so the list is cleared before the evaluation on
        // the document's own tree fills it.
        found_.clear();
        xmlXPathContextPtr ctx = XPathContext();
        if (!ctx) return E_OUTOFMEMORY;
        hr = Evaluate(ctx, doc_, context, query_, found_);
    }
    return hr;
}

HRESULT Document::Select(xmlNodePtr context, BSTR query, std::vector<ComPtr<IXMLDOMNode>>& out, bool firstOnly) {
    HRESULT hr = Find(context, query);
    if (FAILED(hr)) return hr;
    for (xmlNodePtr n : found_) {
        ComPtr<IXMLDOMNode> w = WrapPtr(n);
        if (!w) {
            // The nodes wrapped so far are released, so the caller gets a full result or none.
            // found_ itself holds bare pointers and is overwritten by the next query.
            out.clear();
            return E_OUTOFMEMORY;
        }
        out.push_back(std::move(w));
        if (firstOnly) break;
    }
    return S_OK;
}

HRESULT Document::SelectFirst(xmlNodePtr context, BSTR query, IXMLDOMNode** node) {
    HRESULT hr = Find(context, query);
    if (FAILED(hr)) return hr;
    // Wraps the first node alone, however many were found, so a query with many results makes one
    // node object.
    if (found_.empty()) return S_FALSE;
    *node = Wrap(found_.front());
    return *node ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

HRESULT CreateDomDocument(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    EnsureLibxml();
    auto* d = new (std::nothrow) Document;
    if (!d) return E_OUTOFMEMORY;
    // The document starts with one reference, the query adds the caller's, and the release drops
    // the first. If the interface is not known, that release destroys the document and nothing is
    // left behind.
    HRESULT hr = d->QueryInterface(riid, ppv);
    d->Release();
    return hr;
}
