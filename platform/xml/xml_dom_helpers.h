// The DOM's shared small pieces: attribute-order records, tree-edit counting, names, values, variants.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "platform/xml/xml_internal.h"

namespace xmldom {
using namespace xmlimpl;

// Private interface id: answers the implementation object behind an interface pointer.
constexpr GUID kImplIid = {0x6B1D2F70, 0x3C4E, 0x4A15, {0x9E, 0x21, 0x5D, 0x77, 0x0C, 0x3A, 0x91, 0x42}};
constexpr char kXmlnsUri[] = "http://www.w3.org/2000/xmlns/";

// Counts edits of child, attribute and declaration lists in any document; a list object's
// cached walk stays valid while the count is unchanged.
inline std::atomic<uint64_t> gTreeEdits{0};
inline void NoteTreeEdit() { gTreeEdits.fetch_add(1, std::memory_order_relaxed); }
inline uint64_t TreeEdits() { return gTreeEdits.load(std::memory_order_relaxed); }

class Document;
class Node;
// ---- attribute order -----------------------------------------------------------------------
// Namespace declarations and attributes of an element in document order. libxml2 keeps the
// two in separate lists; when the start tag interleaved them, node->_private holds the order.
struct Extra {
    std::vector<void*> order;  // xmlNs* or xmlAttr*
};

struct AttrItem {
    xmlNsPtr ns = nullptr;      // a namespace declaration
    xmlAttrPtr attr = nullptr;  // or an attribute
};

inline Extra* ExtraOf(xmlNodePtr n) { return n && n->type == XML_ELEMENT_NODE ? static_cast<Extra*>(n->_private) : nullptr; }

inline std::vector<AttrItem> AttrItems(xmlNodePtr e) {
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
inline void NoteAppendedNs(xmlNodePtr e, xmlNsPtr ns) {
    NoteTreeEdit();
    if (!e->properties && !ExtraOf(e)) return;
    Extra* x = ExtraOf(e);
    if (!x) {
        x = new Extra;
        for (const AttrItem& it : AttrItems(e))
            if (it.ns != ns) x->order.push_back(it.ns ? static_cast<void*>(it.ns) : static_cast<void*>(it.attr));
        e->_private = x;
    }
    x->order.erase(std::remove(x->order.begin(), x->order.end(), static_cast<void*>(ns)), x->order.end());
    x->order.push_back(ns);
}

inline void NoteAppendedAttr(xmlNodePtr e, xmlAttrPtr a) {
    NoteTreeEdit();
    if (Extra* x = ExtraOf(e)) {
        x->order.erase(std::remove(x->order.begin(), x->order.end(), static_cast<void*>(a)), x->order.end());
        x->order.push_back(a);
    }
}

inline void NoteRemoved(xmlNodePtr e, void* p) {
    NoteTreeEdit();
    if (Extra* x = ExtraOf(e)) x->order.erase(std::remove(x->order.begin(), x->order.end(), p), x->order.end());
}

inline void FreeExtras(xmlNodePtr n) {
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

inline void CopyExtras(xmlNodePtr from, xmlNodePtr to, bool deep) {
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
inline std::string Content(xmlNodePtr n) {
    xmlChar* c = xmlNodeGetContent(n);
    std::string s = c ? C(c) : "";
    if (c) xmlFree(c);
    return s;
}

inline std::string QName(const xmlChar* prefix, const xmlChar* local) {
    std::string s;
    if (prefix && *prefix) s += C(prefix), s += ':';
    if (local) s += C(local);
    return s;
}

inline std::string NsDeclName(xmlNsPtr ns) { return ns->prefix ? std::string("xmlns:") + C(ns->prefix) : std::string("xmlns"); }

inline std::string AttrQName(xmlAttrPtr a) { return QName(a->ns ? a->ns->prefix : nullptr, a->name); }

// Sets an attribute's value as plain text (no entity references are interpreted).
inline void SetAttrValue(xmlAttrPtr a, const std::string& value) {
    NoteTreeEdit();
    if (a->children) xmlFreeNodeList(a->children);
    a->children = a->last = nullptr;
    xmlNodePtr t = xmlNewDocText(a->doc, X(value));
    if (t) {
        t->parent = reinterpret_cast<xmlNodePtr>(a);
        a->children = a->last = t;
    }
}

inline HRESULT VariantText(const VARIANT& v, std::string& out) {
    if (v.vt == VT_BSTR) {
        out = Utf8(v.bstrVal);
        return S_OK;
    }
    VARIANT t;
    VariantInit(&t);
    HRESULT hr = VariantChangeType(&t, &v, 0, VT_BSTR);
    if (FAILED(hr)) return hr;
    out = Utf8(t.bstrVal);
    VariantClear(&t);
    return S_OK;
}

inline HRESULT SetVariantText(VARIANT* v, const std::string& s) {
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

inline bool ValidQName(const std::string& name) { return !name.empty() && xmlValidateQName(X(name), 0) == 0; }

inline void SplitQName(const std::string& q, std::string& prefix, std::string& local) {
    size_t c = q.find(':');
    if (c == std::string::npos) {
        prefix.clear();
        local = q;
    } else {
        prefix = q.substr(0, c);
        local = q.substr(c + 1);
    }
}

inline bool IsXmlnsName(const std::string& q) { return q == "xmlns" || q.rfind("xmlns:", 0) == 0; }

}  // namespace xmldom
