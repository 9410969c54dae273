// Print ticket checks, merge and validation.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/printticket/pt_internal.h"

namespace pt {

// ---- shape checks --------------------------------------------------------------------------
namespace {

// Checks the shape of tickets and capabilities, and merges a delta ticket into a base.
// CheckDocument walks a document and raises an Error at the first problem. MergeTickets builds a
// new document: StartTicket declares the namespaces on its root, an Importer copies the chosen
// settings and rewrites their names to that root's prefixes, and Validate then replaces or clamps
// what the capabilities do not support. Base and delta are only read. The merge relies on the
// uniqueness of names that CheckDocument enforces.
constexpr size_t kMaxNamespaceDeclarations = 1024;

// The element kind is part of the key, so a Feature and a Property that share a qualified name do
// not replace each other or count as duplicates.
std::string SettingKey(const char* element, const QName& name) {
    return std::string(element) + '\n' + name.ns + '\n' + name.local;
}

// Carries the running total through the recursion and stops descending once it passes the limit. A
// result above the limit therefore means "too many", not an exact count.
size_t CountNamespaceDeclarations(const xmlNode* n, size_t count) {
    for (const xmlNs* ns = n->nsDef; ns; ns = ns->next) ++count;
    for (const xmlNode* c = FirstChildElement(n); c && count <= kMaxNamespaceDeclarations; c = NextElement(c))
        count = CountNamespaceDeclarations(c, count);
    return count;
}

// Holds what the error texts need while the recursion runs. Since Bad does not return, code after
// a failed check can rely on the condition it tested.
struct Checker {
    DocKind kind;
    std::string what;
    HRESULT hr;

    [[noreturn]] void Bad(const std::string& text) const { Fail(hr, what + ": " + text); }

    // Option is left out on purpose: an option may be unnamed and is then recognised by its scored
    // properties (see ScoredPropertiesMatch).
    static bool NeedsName(const char* local) {
        static const char* const kNamed[] = {"Feature", "Property", "ScoredProperty", "ParameterInit",
                                             "ParameterRef", "ParameterDef"};
        for (const char* n : kNamed)
            if (std::strcmp(local, n) == 0) return true;
        return false;
    }

    // Answers for framework elements only. A parent without a row, such as ParameterRef, may hold
    // no framework children at all.
    bool Allowed(const char* parent, const char* child) const {
        struct Rule {
            const char* parent;
            const char* children[5];
        };
        static const Rule kTicket[] = {
            {"PrintTicket", {"Feature", "ParameterInit", "Property"}},
            {"Feature", {"Feature", "Option", "Property"}},
            {"Option", {"Feature", "ScoredProperty", "Property"}},
            {"ScoredProperty", {"Value", "ParameterRef", "ScoredProperty", "Property"}},
            {"Property", {"Value", "Property"}},
            {"ParameterInit", {"Value"}},
        };
        static const Rule kCapabilities[] = {
            {"PrintCapabilities", {"Feature", "ParameterDef", "Property"}},
            {"Feature", {"Feature", "Option", "Property"}},
            {"Option", {"Feature", "ScoredProperty", "Property"}},
            {"ScoredProperty", {"Value", "ParameterRef", "ScoredProperty", "Property"}},
            {"Property", {"Value", "Property"}},
            {"ParameterDef", {"Property"}},
        };
        const Rule* rules = kind == DocKind::Ticket ? kTicket : kCapabilities;
        size_t count = kind == DocKind::Ticket ? std::size(kTicket) : std::size(kCapabilities);
        for (size_t i = 0; i < count; ++i) {
            if (std::strcmp(rules[i].parent, parent) != 0) continue;
            // Rows with fewer than five children are filled up with null pointers, which strcmp
            // must not receive.
            for (const char* c : rules[i].children)
                if (c && std::strcmp(c, child) == 0) return true;
            return false;
        }
        return false;
    }

    // An untyped value passes with whatever text it holds. Of the typed ones only xsd:integer has
    // its content checked: "12.5" is refused, while an integer too long for 64 bits passes here
    // and is clamped later by ValidateParameter.
    void CheckValue(const xmlNode* value) const {
        if (FirstChildElement(value)) Bad(Where(value) + " holds elements; a value holds text only");
        std::string type;
        if (!GetNsAttr(value, kXsiUri, "type", &type)) return;
        QName t;
        if (!ResolveQName(value, type, &t))
            Bad(Where(value) + " has the type \"" + type + "\", which is not a qualified name with a declared prefix");
        int64_t v = 0;
        if (t.ns == kXsdUri && t.local == "integer" && !ParseInt(Text(value), &v))
            Bad(Where(value) + " below " + Where(value->parent) + " is typed xsd:integer but holds \"" +
                Trim(Text(value)) + "\"");
    }

    // Expects n to be in the framework namespace; CheckDocument ensures this for the root and the
    // loop below for the children it descends into.
    void CheckElement(const xmlNode* n) const {
        const char* local = reinterpret_cast<const char*>(n->name);
        std::string name;
        bool hasName = GetAttr(n, "name", &name);
        QName q;
        if (NeedsName(local) && !hasName) Bad(Where(n) + " has no name attribute");
        if (hasName && !ResolveQName(n, name, &q))
            Bad(Where(n) + ": the name \"" + name + "\" is not a qualified name with a declared prefix");
        if (std::strcmp(local, "Value") == 0) {
            CheckValue(n);
            return;
        }
        // One set per parent: the same name may recur under different parents, but not twice under
        // one.
        std::unordered_set<std::string> seen;
        for (const xmlNode* c = n->children; c; c = c->next) {
            if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
                if (!Trim(Text(c)).empty()) Bad(Where(n) + " holds text \"" + Trim(Text(c)).substr(0, 40) + "\"");
                continue;
            }
            if (!IsElement(c)) continue;
            // Must come before the namespace test below, which would otherwise take an element
            // without a namespace for an extension and skip it silently.
            if (!c->ns || !c->ns->href)
                Bad("element " + std::string(reinterpret_cast<const char*>(c->name)) + " (line " +
                    std::to_string(xmlGetLineNo(c)) + ") is in no namespace; Print Schema elements belong to the framework namespace");
            if (!InNamespace(c, kPsfUri)) continue;  // extension elements are carried along unchecked
            const char* childLocal = reinterpret_cast<const char*>(c->name);
            if (!Allowed(local, childLocal))
                Bad(Where(c) + " is not allowed inside " + Where(n));
            CheckElement(c);
            QName cq;
            // Options are exempt from the duplicate check. CheckElement has already verified the
            // child's name, so NameOf fails here only for an element without one, such as a Value.
            if (std::strcmp(childLocal, "Option") != 0 && NameOf(c, &cq) &&
                !seen.insert(SettingKey(childLocal, cq)).second)
                Bad(Where(c) + " repeats a psf:" + childLocal + " of the same name inside " + Where(n));
        }
        if (std::strcmp(local, "ParameterInit") == 0 && !FindPsfChild(n, "Value")) Bad(Where(n) + " has no psf:Value");
    }
};

}  // namespace

// The document must have a root element, as its name is read for the error text. Root, version and
// the number of namespace declarations are settled before the recursive walk starts.
void CheckDocument(xmlDoc* doc, DocKind kind, const char* what, HRESULT hrOnFail) {
    Checker checker{kind, what, hrOnFail};
    const char* rootName = kind == DocKind::Ticket ? "PrintTicket" : "PrintCapabilities";
    xmlNode* root = xmlDocGetRootElement(doc);
    if (!IsPsf(root, rootName)) {
        std::string found = reinterpret_cast<const char*>(root->name);
        // The right name in the wrong namespace gets its own message, since "found PrintTicket,
        // expected psf:PrintTicket" would not tell the reader what is wrong. Bad does not return,
        // so the general message below is for other names.
        if (found == rootName) {
            checker.Bad(std::string("the root element ") + rootName + " is " +
                        (root->ns && root->ns->href
                             ? "in the namespace \"" + std::string(reinterpret_cast<const char*>(root->ns->href)) + "\""
                             : std::string("in no namespace")) +
                        ", not in the Print Schema framework namespace");
        }
        checker.Bad("the root element is " + found + ", expected psf:" + rootName);
    }
    std::string version;
    if (!GetAttr(root, "version", &version)) checker.Bad(std::string("the psf:") + rootName + " root has no version attribute");
    // Surrounding blanks are tolerated, but the comparison is textual: " 1 " passes and "1.0" does
    // not.
    if (Trim(version) != "1") checker.Bad("version \"" + version + "\" is not supported (expected 1)");
    if (CountNamespaceDeclarations(root, 0) > kMaxNamespaceDeclarations)
        checker.Bad("more than " + std::to_string(kMaxNamespaceDeclarations) + " namespace declarations");
    checker.CheckElement(root);
}

// ---- import with namespace mapping ---------------------------------------------------------
namespace {

const char* S(const xmlChar* s) { return reinterpret_cast<const char*>(s); }
const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

// Copies nodes into a result document, declaring every namespace they use on its root
// (the framework reads prefixes from the root only) and rewriting the qualified names held
// in "name" and "constrained" attributes, xsi:type and xsd:QName values to the root's prefixes.
class Importer {
public:
    Importer(xmlDoc* out, xmlNode* root) : out_(out), root_(root) {}

    // The prefixes xml and xmlns are reserved by the XML namespace rules and count as taken, so
    // they are never declared on the root.
    bool PrefixUsed(const std::string& prefix) const {
        return prefixes_.count(prefix) != 0 || prefix == "xml" || prefix == "xmlns";
    }

    // Each URI gets one declaration, and the first request for it decides the prefix. If the base
    // binds "psk" to the keywords namespace and the delta calls it "k", the delta's
    // k:PageMediaSize is written as psk:PageMediaSize. If the delta uses "psk" for some other URI,
    // that URI gets a generated prefix such as ns0000.
    xmlNs* NsFor(const std::string& href, const char* preferred) {
        // The xml prefix is bound implicitly in every document, so libxml2 is asked for its
        // namespace instead of declaring it.
        if (href == S(XML_XML_NAMESPACE)) return xmlSearchNs(out_, root_, X("xml"));
        auto found = byHref_.find(href);
        if (found != byHref_.end()) return found->second;
        std::string prefix;
        if (preferred && *preferred && !PrefixUsed(preferred)) {
            prefix = preferred;
        } else {
            // The counter lives in the object, so a later call goes on from the last number tried
            // instead of starting at ns0000 again.
            for (;; ++nextGenerated_) {
                char buf[16];
                std::snprintf(buf, sizeof buf, "ns%04d", nextGenerated_);
                if (!PrefixUsed(buf)) {
                    prefix = buf;
                    break;
                }
            }
        }
        xmlNs* ns = xmlNewNs(root_, X(href.c_str()), X(prefix.c_str()));
        if (!ns) Fail(E_OUTOFMEMORY, "out of memory");
        byHref_.emplace(href, ns);
        prefixes_.insert(prefix);
        return ns;
    }

    // Text that does not resolve is returned unchanged. A name in a namespace always comes back
    // with a prefix, even if the source wrote it without one under a default namespace, because
    // the new root declares no default namespace.
    std::string MapQName(const xmlNode* context, const std::string& text) {
        QName q;
        if (!ResolveQName(context, text, &q)) return text;
        if (q.ns.empty()) return q.local;
        std::string t = Trim(text);
        size_t colon = t.find(':');
        std::string prefix = colon == std::string::npos ? "" : t.substr(0, colon);
        xmlNs* ns = NsFor(q.ns, prefix.empty() ? nullptr : prefix.c_str());
        return std::string(S(ns->prefix)) + ":" + q.local;
    }

    // Returns a node that belongs to the new document but is not yet attached; the caller has to
    // link it in. Comments and processing instructions are left behind, and CDATA sections become
    // ordinary text.
    xmlNode* Import(const xmlNode* src) {
        xmlNs* ns = src->ns && src->ns->href ? NsFor(S(src->ns->href), S(src->ns->prefix)) : nullptr;
        xmlNode* node = xmlNewDocNode(out_, ns, src->name, nullptr);
        if (!node) Fail(E_OUTOFMEMORY, "out of memory");
        bool psf = InNamespace(src, kPsfUri);
        for (const xmlAttr* a = src->properties; a; a = a->next) {
            // libxml2 returns a newly allocated string, or null for an empty attribute, so the
            // value is copied before the buffer is freed.
            xmlChar* raw = xmlNodeListGetString(src->doc, a->children, 1);
            std::string value = raw ? S(raw) : "";
            xmlFree(raw);
            xmlNs* ans = nullptr;
            // An xsi:type is rewritten on any element, but "name" and "constrained" only on
            // framework elements: in an extension element those attributes may hold plain text.
            if (a->ns && a->ns->href) {
                ans = NsFor(S(a->ns->href), S(a->ns->prefix));
                if (std::strcmp(S(a->ns->href), kXsiUri) == 0 && std::strcmp(S(a->name), "type") == 0)
                    value = MapQName(src, value);
            } else if (psf && (std::strcmp(S(a->name), "name") == 0 || std::strcmp(S(a->name), "constrained") == 0)) {
                value = MapQName(src, value);
            }
            xmlNewNsProp(node, ans, a->name, X(value.c_str()));
        }
        // The type decides whether the content is itself a qualified name. It is resolved in the
        // source's scope, where its prefix is declared.
        bool qnameValue = false;
        std::string type;
        if (psf && IsPsf(src, "Value") && GetNsAttr(src, kXsiUri, "type", &type)) {
            QName t;
            qnameValue = ResolveQName(src, type, &t) && t.ns == kXsdUri && t.local == "QName";
        }
        for (const xmlNode* c = src->children; c; c = c->next) {
            if (IsElement(c)) {
                xmlAddChild(node, Import(c));
            } else if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) {
                std::string text = c->content ? S(c->content) : "";
                if (qnameValue) text = MapQName(src, text);
                // This call takes the text literally and the serializer escapes it, so characters
                // such as & need no treatment here.
                xmlAddChild(node, xmlNewDocTextLen(out_, X(text.data()), static_cast<int>(text.size())));
            }
        }
        return node;
    }

private:
    // Neither pointer is owned. The namespaces in byHref_ belong to the root element too, so the
    // document must outlive every use of this object.
    xmlDoc* out_;
    xmlNode* root_;
    std::unordered_map<std::string, xmlNs*> byHref_;
    std::unordered_set<std::string> prefixes_;
    int nextGenerated_ = 0;
};

// Scope of a setting by the keyword's prefix: 0 page, 1 document, 2 job. Names outside the
// convention count as job settings.
int ScopeOfKeyword(const std::string& local) {
    // Searching backwards from position 0 makes rfind a starts-with test. PageMediaSize gives 0
    // and DocumentNUp gives 1, while a private name without either prefix gives 2 and so survives
    // only a job merge.
    if (local.rfind("Page", 0) == 0) return kPTPageScope;
    if (local.rfind("Document", 0) == 0) return kPTDocumentScope;
    return kPTJobScope;
}

// Other children of a root, such as extension elements, are copied from the base and ignored in
// the delta.
bool IsSetting(const xmlNode* n) {
    return IsPsf(n, "Feature") || IsPsf(n, "ParameterInit") || IsPsf(n, "Property");
}

// The root and the importer point into the document. Moving this struct keeps them valid, because
// the document itself stays where it is on the heap.
struct NewTicket {
    XmlDoc doc;
    xmlNode* root;
    std::unique_ptr<Importer> importer;
};

// Creates an empty ticket whose root declares the base's prefixes first and the four standard
// namespaces after them. Because the first request for a URI wins, a base that writes "p" for the
// framework namespace yields a p:PrintTicket root.
NewTicket StartTicket(xmlDoc* base) {
    NewTicket t;
    t.doc.reset(xmlNewDoc(X("1.0")));
    if (!t.doc) Fail(E_OUTOFMEMORY, "out of memory");
    // The root starts without a namespace, since the importer needs an existing element to declare
    // namespaces on; xmlSetNs supplies it afterwards.
    t.root = xmlNewDocNode(t.doc.get(), nullptr, X("PrintTicket"), nullptr);
    xmlDocSetRootElement(t.doc.get(), t.root);
    t.importer = std::make_unique<Importer>(t.doc.get(), t.root);
    // Keep the base's own prefixes.
    for (xmlNs* ns = xmlDocGetRootElement(base)->nsDef; ns; ns = ns->next)
        if (ns->prefix && ns->href && !t.importer->PrefixUsed(S(ns->prefix))) t.importer->NsFor(S(ns->href), S(ns->prefix));
    xmlSetNs(t.root, t.importer->NsFor(kPsfUri, "psf"));
    t.importer->NsFor(kPskUri, "psk");
    t.importer->NsFor(kXsiUri, "xsi");
    t.importer->NsFor(kXsdUri, "xsd");
    xmlNewProp(t.root, X("version"), X("1"));
    return t;
}

// ---- validation against the capabilities ---------------------------------------------------
bool SameNumberOrText(const std::string& a, const std::string& b) {
    int64_t x = 0, y = 0;
    bool xOver = false, yOver = false;
    // "007" and "7" match as numbers. Values beyond 64 bits are compared as text, because two
    // different ones would both be read as the same bound.
    if (ParseInt(a, &x, &xOver) && ParseInt(b, &y, &yOver) && !xOver && !yOver) return x == y;
    return Trim(a) == Trim(b);
}

// An unnamed option is identified by the values of its scored properties.
bool ScoredPropertiesMatch(const xmlNode* option, const xmlNode* capOption) {
    // The comparison runs one way: extra scored properties of the printer's option are not looked
    // at. Those of the ticket without a direct Value are skipped, so an option with none to
    // compare matches any unnamed option.
    for (xmlNode* sp = FirstChildElement(option); sp; sp = NextElement(sp)) {
        QName q;
        if (!IsPsf(sp, "ScoredProperty") || !NameOf(sp, &q)) continue;
        const xmlNode* value = FindPsfChild(sp, "Value");
        if (!value) continue;
        const xmlNode* capSp = FindNamedPsfChild(capOption, "ScoredProperty", q);
        const xmlNode* capValue = capSp ? FindPsfChild(capSp, "Value") : nullptr;
        if (!capValue || !SameNumberOrText(Text(value), Text(capValue))) return false;
    }
    return true;
}

// Only values given directly count. A size that refers to parameters returns false and must then
// be listed by the printer to be supported.
bool HasMediaDimensions(const xmlNode* option) {
    for (const char* local : {"MediaSizeWidth", "MediaSizeHeight"}) {
        const xmlNode* sp = FindNamedPsfChild(option, "ScoredProperty", QName{kPskUri, local});
        const xmlNode* v = sp ? FindPsfChild(sp, "Value") : nullptr;
        int64_t x = 0;
        if (!v || !ParseInt(Text(v), &x) || x <= 0) return false;
    }
    return true;
}

// The first option of a feature is the one selected (as the ticket readers see it).
bool FeatureSupported(const xmlNode* feature, const xmlNode* capFeature) {
    const xmlNode* option = FindPsfChild(feature, "Option");
    // A feature without an option selects nothing that could be unsupported.
    if (!option) return true;
    std::string name;
    QName oq;
    // An option whose name is missing or does not resolve is treated as unnamed. Named and unnamed
    // options never match each other below.
    bool named = GetAttr(option, "name", &name) && ResolveQName(option, name, &oq);
    // A media size the printer does not list but that gives its own dimensions is printed as a
    // custom size.
    QName fq;
    if (NameOf(feature, &fq) && fq == QName{kPskUri, "PageMediaSize"} && HasMediaDimensions(option)) return true;
    for (xmlNode* cap = FirstChildElement(capFeature); cap; cap = NextElement(cap)) {
        if (!IsPsf(cap, "Option")) continue;
        QName cq;
        bool capNamed = NameOf(cap, &cq);
        if (named) {
            if (capNamed && cq == oq) return true;
        } else if (!capNamed && ScoredPropertiesMatch(option, cap)) {
            return true;
        }
    }
    return false;
}

// Leaves *text alone when the property or its value is absent, so the result has to be tested
// before the text is used.
bool ParameterProperty(const xmlNode* def, const char* local, std::string* text) {
    const xmlNode* p = FindNamedPsfChild(def, "Property", QName{kPsfUri, local});
    const xmlNode* v = p ? FindPsfChild(p, "Value") : nullptr;
    if (!v) return false;
    *text = Text(v);
    return true;
}

void ValidateParameter(xmlNode* init, const xmlNode* def, bool* conflicts) {
    std::string type;
    QName tq;
    const xmlNode* typeProp = FindNamedPsfChild(def, "Property", QName{kPsfUri, "DataType"});
    const xmlNode* typeValue = typeProp ? FindPsfChild(typeProp, "Value") : nullptr;
    // Only definitions typed xsd:integer are enforced; parameters of any other type pass through
    // unchanged. The type name is resolved at the definition's own element, as its prefix belongs
    // to the capabilities document.
    if (!typeValue || !ResolveQName(typeValue, Text(typeValue), &tq) || !(tq == QName{kXsdUri, "integer"})) return;
    xmlNode* value = FindPsfChild(init, "Value");
    if (!value) return;
    std::string text;
    int64_t minV = INT64_MIN, maxV = INT64_MAX, def64 = 0, v = 0;
    if (ParameterProperty(def, "MinValue", &text)) ParseInt(text, &minV);
    if (ParameterProperty(def, "MaxValue", &text)) ParseInt(text, &maxV);
    bool hasDefault = ParameterProperty(def, "DefaultValue", &text) && ParseInt(text, &def64);
    int64_t fixed;
    bool outOfRange = false;
    if (!ParseInt(Text(value), &v, &outOfRange)) {
        // Text that is no integer can only be replaced by the printer's default. Without one it
        // stays as it is and no conflict is reported.
        if (!hasDefault) return;
        fixed = def64;
    } else {
        // A value beyond 64 bits is out of range like any other: it becomes the nearest bound.
        fixed = v < minV ? minV : v > maxV ? maxV : v;
        // With a range of 1 to 999, 1500 becomes 999 and 20 returns here unchanged. A value too
        // long for 64 bits may be read as exactly the maximum; outOfRange then forces the rewrite
        // although the numbers are equal.
        if (fixed == v && !outOfRange) return;
    }
    std::string digits = std::to_string(fixed);
    xmlNodeSetContent(value, X(digits.c_str()));
    *conflicts = true;
}

// Looks at the direct children of the merged root only; features nested inside others are not
// compared with the capabilities. Both fallbacks come from documents other than the merged one and
// are therefore imported, not moved.
void Validate(const Printer& printer, NewTicket& t, xmlDoc* base, bool* conflicts) {
    const xmlNode* capsRoot = xmlDocGetRootElement(printer.capabilities.get());
    const xmlNode* baseRoot = xmlDocGetRootElement(base);
    const xmlNode* defaultRoot = xmlDocGetRootElement(printer.defaultTicket.get());
    for (xmlNode* n = FirstChildElement(t.root), *next = nullptr; n; n = next) {
        // Fetched up front because n may be freed before the loop advances.
        next = NextElement(n);
        QName q;
        if (!NameOf(n, &q)) continue;
        if (IsPsf(n, "ParameterInit")) {
            if (const xmlNode* def = FindNamedPsfChild(capsRoot, "ParameterDef", q)) ValidateParameter(n, def, conflicts);
            continue;
        }
        if (!IsPsf(n, "Feature")) continue;
        const xmlNode* capFeature = FindNamedPsfChild(capsRoot, "Feature", q);
        // A feature the printer does not mention is kept as it is, since there is no list of
        // options to judge it by.
        if (!capFeature || FeatureSupported(n, capFeature)) continue;
        // Unsupported option: the base's setting when it is supported, else the printer's default.
        for (const xmlNode* fallback : {FindNamedPsfChild(baseRoot, "Feature", q), FindNamedPsfChild(defaultRoot, "Feature", q)}) {
            // When the unsupported option came from the base itself, the first fallback fails this
            // test as well and the default ticket is used. If neither fallback is supported, the
            // setting stays and no conflict is set.
            if (!fallback || !FeatureSupported(fallback, capFeature)) continue;
            xmlNode* replacement = t.importer->Import(fallback);
            // xmlReplaceNode puts the new node in the same position and only detaches the old one,
            // which must then be freed separately.
            xmlReplaceNode(n, replacement);
            xmlFreeNode(n);
            *conflicts = true;
            break;
        }
    }
}

}  // namespace

// Accepts a null delta, which leaves just the base to copy and validate. The result keeps the
// base's order, with a delta setting taking the place of the one it replaces; settings new to the
// base follow in the delta's order.
XmlDoc MergeTickets(const Printer& printer, xmlDoc* base, xmlDoc* delta, EPrintTicketScope scope, bool* conflicts) {
    *conflicts = false;
    NewTicket t = StartTicket(base);
    struct Entry {
        const xmlNode* node;
        bool used;
    };
    std::vector<Entry> entries;
    std::unordered_map<std::string, size_t> byName;  // names are unique per kind (checked)
    if (delta) {
        for (xmlNode* n = FirstChildElement(xmlDocGetRootElement(delta)); n; n = NextElement(n)) {
            QName q;
            if (!IsSetting(n) || !NameOf(n, &q)) continue;
            // Relies on the scope values growing from page to job: a document merge (1) keeps Page
            // (0) and Document (1) settings and drops the rest (2).
            if (ScopeOfKeyword(q.local) > scope) continue;  // outside the merge scope
            byName.emplace(SettingKey(S(n->name), q), entries.size());
            entries.push_back({n, false});
        }
    }
    for (xmlNode* n = FirstChildElement(xmlDocGetRootElement(base)); n; n = NextElement(n)) {
        const xmlNode* chosen = n;
        QName q;
        if (IsSetting(n) && NameOf(n, &q)) {
            auto it = byName.find(SettingKey(S(n->name), q));
            // The flag lets each delta setting be placed once, and whatever is still unused after
            // this loop is appended.
            if (it != byName.end() && !entries[it->second].used) {
                chosen = entries[it->second].node;
                entries[it->second].used = true;
            }
        }
        xmlAddChild(t.root, t.importer->Import(chosen));
    }
    for (Entry& e : entries)
        if (!e.used) xmlAddChild(t.root, t.importer->Import(e.node));
    // Runs on the finished merge, so an unsupported setting that came from the base is corrected
    // too, not just those of the delta.
    Validate(printer, t, base, conflicts);
    // The document is a member of a local struct, which return does not move by itself, and a
    // unique_ptr cannot be copied.
    return std::move(t.doc);
}

}  // namespace pt
