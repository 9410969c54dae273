// The DOM's element and attribute methods: attributes and declarations by name, and character data.
#include "platform/xml/xml_dom_internal.h"

namespace xmldom {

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
    if (!prefix.empty() && (xmlValidateNCName(X(prefix), 0) != 0 || uri.empty())) {
        SetErrorText("invalid namespace declaration " + qname);
        return XML_E_BAD_NAME;
    }
    for (xmlNsPtr ns = e->nsDef; ns; ns = ns->next) {
        bool same = prefix.empty() ? ns->prefix == nullptr : ns->prefix && prefix == C(ns->prefix);
        if (!same) continue;
        if (uri == (ns->href ? C(ns->href) : "")) return S_OK;
        SetErrorText("the namespace declaration " + qname + " is already present with another value");
        return XML_E_BAD_EDIT;
    }
    xmlNsPtr ns = xmlNewNs(e, X(uri), prefix.empty() ? nullptr : X(prefix));
    if (!ns) return E_OUTOFMEMORY;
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
    if (IsXmlnsName(q)) return DeclareOn(node_, q, v);
    if (Found f = FindAttr(node_, q); f.attr) {
        SetAttrValue(f.attr, v);
        return S_OK;
    }
    std::string prefix, local;
    SplitQName(q, prefix, local);
    xmlNsPtr ns = nullptr;
    if (!prefix.empty()) {
        ns = xmlSearchNs(doc_->Doc(), node_, X(prefix));
        if (!ns) {
            SetErrorText("the prefix of attribute " + q + " is not declared");
            return XML_E_BAD_NAME;
        }
    }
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
    if (attr->parent == node_) {
        if (attributeNode) *attributeNode = nullptr;
        return S_OK;
    }
    if (attr->parent) {
        SetErrorText("the attribute already belongs to another element");
        return XML_E_BAD_EDIT;
    }
    std::string q = AttrQName(attr);
    if (!attr->ns && IsXmlnsName(q)) return DeclareOn(node_, q, Content(a->node_));
    ComPtr<IXMLDOMNode> old;
    if (Found f = FindAttr(node_, q); f.attr) {
        old = doc_->WrapPtr(reinterpret_cast<xmlNodePtr>(f.attr));
        RemoveFrom(doc_, node_, f);
    }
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
    std::vector<xmlNodePtr> stack{node_};
    while (!stack.empty()) {
        xmlNodePtr e = stack.back();
        stack.pop_back();
        for (xmlNodePtr c = e->children; c;) {
            xmlNodePtr next = c->next;
            if (c->type == XML_ELEMENT_NODE) stack.push_back(c);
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
    std::string s = kind_ == Kind::Tree ? Content(node_) : nsUri_;
    *dataLength = static_cast<LONG>(Utf16(s.data(), s.size()).size());
    return S_OK;
}
HRESULT Node::appendData(BSTR data) {
    if (!doc_->Own()) return E_OUTOFMEMORY;
    if (kind_ != Kind::Tree || !(node_->type == XML_TEXT_NODE || node_->type == XML_CDATA_SECTION_NODE || node_->type == XML_COMMENT_NODE))
        return E_FAIL;
    xmlNodeAddContent(node_, X(Utf8(data)));
    return S_OK;
}
HRESULT Node::get_target(BSTR* name) { return get_nodeName(name); }

}  // namespace xmldom
