// The DOM's node lists and attribute maps.
#include "platform/xml/xml_dom_internal.h"

namespace xmldom {

// Answers index, count and name queries over a node's children and an element's attributes. A
// NodeList that has a doc_ is live and walks the parent's child chain on demand, while one without
// serves a fixed vector of wrappers. An AttributeMap presents attributes and namespace
// declarations as one sequence, and the ns or attr pointer of an entry decides which kind of
// wrapper is made. Cursor, count and attribute vector are cached with the TreeEdits() value they
// were built at and are rebuilt once it has moved. The calls that change the tree need Own() to
// succeed first.
xmlNodePtr NodeList::ParentNode() const { return parentImpl_->node_; }

HRESULT NodeList::get_item(LONG index, IXMLDOMNode** item) {
    HRESULT hr = NullOut(item);
    if (FAILED(hr)) return hr;
    if (index < 0) return S_FALSE;
    // Without doc_ the list is a snapshot, so its bounds come from items_ and not from any tree.
    if (!doc_) {
        if (static_cast<size_t>(index) >= items_.size()) return S_FALSE;
        return items_[static_cast<size_t>(index)].CopyTo(item);
    }
    xmlNodePtr c = Child(index);
    if (!c) return S_FALSE;
    *item = doc_->Wrap(c);
    return *item ? S_OK : E_OUTOFMEMORY;
}

// Resumes from the last node found, so a loop over rising indexes takes one step per call. After
// item 3, item 5 follows two next links, but item 2 starts again at the first child. The edit
// count must match before cursor_ is touched, because an edit may have moved or freed that node.
// Running off the end leaves a null cursor and index -1, which also forces a restart.
xmlNodePtr NodeList::Child(LONG index) {
    LONG i = 0;
    xmlNodePtr c = ParentNode()->children;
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
    // The count is taken once per state of the tree; a negative length_ forces it even when the
    // edit counts agree.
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

// The returned reference is to the cached vector, so it holds good only until a later call finds a
// newer edit count and refills it.
const std::vector<AttrItem>& AttributeMap::Items() {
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
    // The attribute that was displaced is received here only to be released on return; nameItem
    // reports newItem, with a reference of its own.
    ComPtr<IXMLDOMAttribute> replaced;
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
    // The wrapper is made while f still describes something attached to the element. Holding it in
    // n across RemoveFrom gives the caller a usable object, or drops it on return when namedItem
    // is null.
    n.Attach(f.ns ? e->doc_->WrapNsDecl(f.ns) : e->doc_->Wrap(reinterpret_cast<xmlNodePtr>(f.attr)));
    RemoveFrom(e->doc_, e->node_, f);
    if (namedItem) *namedItem = n.Detach();
    return S_OK;
}

// Matches by local name and namespace URI, never by the prefix of an attribute, and the first
// match in AttrItems order wins. With p and q bound to the same URI, p:id and q:id are the same
// name here.
Found FindQualified(xmlNodePtr e, const std::string& local, const std::string& uri) {
    for (const AttrItem& it : AttrItems(e)) {
        if (it.ns && uri == kXmlnsUri) {
            // A declaration's local name is the prefix it declares: xmlns:a is found as "a", and
            // the default declaration as "xmlns".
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

}  // namespace xmldom
