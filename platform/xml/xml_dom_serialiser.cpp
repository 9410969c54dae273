// The DOM's serialiser: a node as XML text, attributes and namespace declarations in document order.
#include "platform/xml/xml_dom_internal.h"

namespace xmldom {

// Turns a node and everything below it into XML text by a recursive walk that appends to one
// output string. A stack of namespace bindings runs beside the walk: it starts with what the
// ancestors declare, grows as an element writes its declarations and is cut back when that element
// ends. An element checks the names it uses against the stack and writes the declarations still
// missing. SeedScope must run before Write, because lookups take the latest entry as the
// innermost.
struct Binding {
    std::string prefix, uri;
};

class Writer {
public:
    std::string out;

    // Namespace bindings in scope above the node written first.
    void SeedScope(xmlNodePtr n) {
        // The climb meets the nearest ancestor first, so the list goes onto the stack in reverse.
        // With p bound to u1 on the root and to u2 on the parent, u2 ends on top and Lookup gives
        // u2.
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
            for (xmlNodePtr c = n->children; c; c = c->next) Write(c);
            break;
        default:
            break;
        }
    }

private:
    std::vector<Binding> scope_;

    // Searches from the top, so an inner binding hides an outer one. The pointer refers into the
    // stack and holds only until the stack changes.
    const std::string* Lookup(const std::string& prefix) const {
        for (auto it = scope_.rbegin(); it != scope_.rend(); ++it)
            if (it->prefix == prefix) return &it->uri;
        return nullptr;
    }

    void Declare(const std::string& prefix, const std::string& uri) {
        out += prefix.empty() ? " xmlns=\"" : " xmlns:" + prefix + "=\"";
        Escape(uri, true);
        out += '"';
        scope_.push_back({prefix, uri});
    }

    void Element(xmlNodePtr e) {
        size_t mark = scope_.size();
        std::string name = QName(e->ns ? e->ns->prefix : nullptr, e->name);
        out += '<';
        out += name;
        std::vector<AttrItem> items = AttrItems(e);
        // These bindings go on the stack only to be copied into own and taken off again: need has
        // to compare with the outer scope alone, and Declare pushes them again when they are
        // written.
        for (const AttrItem& it : items)
            if (it.ns) scope_.push_back({it.ns->prefix ? C(it.ns->prefix) : "", it.ns->href ? C(it.ns->href) : ""});
        std::vector<Binding> own(scope_.begin() + static_cast<long>(mark), scope_.end());
        scope_.resize(mark);
        // Declarations the element's own names need but nothing in scope gives.
        std::vector<Binding> needed;
        auto need = [&](const std::string& prefix, const std::string& uri) {
            for (const Binding& b : own)
                if (b.prefix == prefix) return;
            for (const Binding& b : needed)
                if (b.prefix == prefix) return;
            const std::string* bound = Lookup(prefix);
            // An unbound prefix with an empty URI needs nothing. Where the default namespace in
            // scope is u1, an element in no namespace finds u1 instead of "" and gets xmlns="",
            // which keeps it out of u1.
            if (bound ? *bound != uri : !uri.empty()) needed.push_back({prefix, uri});
        };
        if (e->ns)
            need(e->ns->prefix ? C(e->ns->prefix) : "", e->ns->href ? C(e->ns->href) : "");
        else
            need("", "");
        // Attributes without a prefix are passed over, since a default namespace does not apply to
        // them; the xml prefix is bound by the standard itself.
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
        // The children rely on these bindings, so they are dropped only now, before a following
        // sibling could see them.
        scope_.resize(mark);
    }

    // On reading, a parser turns a raw carriage return into a line feed, and raw tabs and line
    // feeds in attribute values into spaces; character references keep them. The value a"b becomes
    // a&quot;b in an attribute and stays as it is in text.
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
    // An attribute written by itself emits no declarations, so it needs no scope.
    w.SeedScope(n->type == XML_ATTRIBUTE_NODE ? nullptr : n);
    w.Write(n);
    return std::move(w.out);
}

}  // namespace xmldom
