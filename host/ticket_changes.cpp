// Compares a job ticket with its merged ticket, setting by setting, for the settings the filters act on.
#include "host/ticket_changes.h"

#include <cstring>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <memory>
#include <optional>

#include "platform/printticket/printticket.h"

namespace xpspipe {
namespace {

constexpr const char* kPsf = PT_PRINT_SCHEMA_FRAMEWORK_URI;
constexpr const char* kPsk = PT_PRINT_SCHEMA_KEYWORDS_URI;

// Decides where Read looks and how the two sides are compared. OptionNumber and Parameter go
// through Number, where equal counts match however they are written; the other two go through
// OptionValue, which compares qualified option names.
enum class Where {
    Option,         // the name of the feature's option
    PaperOption,    // the same, with the media size its option gives
    OptionNumber,   // an integer scored property of the feature's option
    Parameter,      // the value of a parameter initialiser
};

// `isPrivate` makes Read look the name up in the caller's private namespace instead of the
// keywords namespace.
struct Setting {
    const char* words;
    Where where;
    bool isPrivate;
    const char* name;      // the feature or parameter
    const char* property;  // the scored property of OptionNumber
};

// The row order is the order of the reported changes. An OptionNumber row must give a property,
// because ScoredValue builds a std::string from it; the other kinds never read that field and
// leave it null.
constexpr Setting kSettings[] = {
    {"pages per sheet", Where::OptionNumber, false, "JobNUpAllDocumentsContiguously", "PagesPerSheet"},
    {"poster", Where::Option, true, "PageKsPoster", nullptr},
    {"copies", Where::Parameter, false, "JobCopiesAllDocuments", nullptr},
    {"collation", Where::Option, false, "DocumentCollate", nullptr},
    {"duplex", Where::Option, false, "JobDuplexAllDocumentsContiguously", nullptr},
    {"orientation", Where::Option, false, "PageOrientation", nullptr},
    {"paper size", Where::PaperOption, false, "PageMediaSize", nullptr},
};

// Frees the whole tree. The node pointers passed around below point into it, so they are valid
// only while the Doc lives.
struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

// Equality is by namespace URI and local name, so two tickets that bind different prefixes to one
// URI still match.
struct QName {
    std::string uri, local;
    bool operator==(const QName&) const = default;
};

// The type test skips the text nodes between elements, and an element without a namespace never
// matches.
bool Is(const xmlNode* n, const char* uri, const char* local) {
    return n->type == XML_ELEMENT_NODE && n->ns && std::strcmp(reinterpret_cast<const char*>(n->ns->href), uri) == 0 &&
           std::strcmp(reinterpret_cast<const char*>(n->name), local) == 0;
}

// xmlGetNoNsProp returns an allocated copy, which is freed here once copied. An absent attribute
// gives nullopt, an empty one an empty string.
std::optional<std::string> Attribute(const xmlNode* n, const char* name) {
    xmlChar* v = xmlGetNoNsProp(n, reinterpret_cast<const xmlChar*>(name));
    if (!v) return std::nullopt;
    std::string s = reinterpret_cast<const char*>(v);
    xmlFree(v);
    return s;
}

// The qualified name in attribute `name` of `n`, its prefix resolved where `n` stands.
std::optional<QName> NameOf(const xmlNode* n) {
    std::optional<std::string> text = Attribute(n, "name");
    if (!text) return std::nullopt;
    size_t colon = text->find(':');
    std::string prefix = colon == std::string::npos ? "" : text->substr(0, colon);
    // The search climbs from `n` through its ancestors. A null prefix asks for the default
    // namespace, so an unprefixed name takes that one; an undeclared prefix leaves the URI empty.
    xmlNs* ns = xmlSearchNs(n->doc, const_cast<xmlNode*>(n), prefix.empty() ? nullptr : reinterpret_cast<const xmlChar*>(prefix.c_str()));
    QName q{ns ? reinterpret_cast<const char*>(ns->href) : "", colon == std::string::npos ? *text : text->substr(colon + 1)};
    return q;
}

// Looks at direct children only and returns the first match in document order. When `name` is
// given, a child without a name attribute is passed over.
const xmlNode* Child(const xmlNode* n, const char* uri, const char* local, const QName* name = nullptr) {
    for (const xmlNode* c = n->children; c; c = c->next) {
        if (!Is(c, uri, local)) continue;
        if (!name) return c;
        std::optional<QName> q = NameOf(c);
        if (q && *q == *name) return c;
    }
    return nullptr;
}

std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
    // Blank text must be caught first, since substr would throw on npos. For " 2\n" both ends are
    // 1, which leaves "2".
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// No Value child gives nullopt, but an empty Value gives an empty string. ScoredValue relies on
// the difference: an empty direct value still counts as given and stops the search.
std::optional<std::string> ValueText(const xmlNode* holder) {
    const xmlNode* value = Child(holder, kPsf, "Value");
    if (!value) return std::nullopt;
    xmlChar* text = xmlNodeGetContent(value);
    std::string s = text ? reinterpret_cast<const char*>(text) : "";
    xmlFree(text);
    return Trim(s);
}

// A scored property's value, given directly or through a parameter initialiser of the ticket.
std::optional<std::string> ScoredValue(const xmlNode* root, const xmlNode* option, const char* uri, const char* local) {
    QName name{uri, local};
    const xmlNode* sp = Child(option, kPsf, "ScoredProperty", &name);
    if (!sp) return std::nullopt;
    if (std::optional<std::string> v = ValueText(sp)) return v;
    // Without a direct value, the property refers by name to a ParameterInit directly under the
    // ticket's root. A broken link at any step gives nullopt.
    const xmlNode* ref = Child(sp, kPsf, "ParameterRef");
    std::optional<QName> param = ref ? NameOf(ref) : std::nullopt;
    const xmlNode* init = param ? Child(root, kPsf, "ParameterInit", &*param) : nullptr;
    return init ? ValueText(init) : std::nullopt;
}

// The size test rejects "" and a lone sign. Length is not limited, because the digits are compared
// as text and never converted to an integer.
bool IsNumber(const std::string& s) {
    size_t start = !s.empty() && (s[0] == '-' || s[0] == '+') ? 1 : 0;
    return s.size() > start && s.find_first_not_of("0123456789", start) == std::string::npos;
}

// Equal numbers written alike once signs and leading zeros are set aside.
std::string Canonical(const std::string& s) {
    if (!IsNumber(s)) return s;
    bool negative = s[0] == '-';
    size_t start = s[0] == '-' || s[0] == '+' ? 1 : 0;
    // For "+007" the search starts at 1 and stops at 3, giving "7". For "-000" it finds nothing,
    // so the digits become "0" and the sign is dropped.
    size_t first = s.find_first_not_of('0', start);
    std::string digits = first == std::string::npos ? "0" : s.substr(first);
    return (negative && digits != "0" ? "-" : "") + digits;
}

// A setting's value, and what it is compared by.
struct Value {
    std::string key;
    SettingValue shown;
};

// Only a feature without an Option gives nullopt. A nameless option still yields a value, with an
// empty name in its key. The key carries the namespace, while the shown text is the local name
// alone.
std::optional<Value> OptionValue(const xmlNode* root, const xmlNode* feature, bool paper) {
    const xmlNode* option = Child(feature, kPsf, "Option");
    if (!option) return std::nullopt;
    std::optional<QName> name = NameOf(option);
    Value v;
    v.key = name ? "{" + name->uri + "}" + name->local : "";
    v.shown.text = name ? name->local : "";
    v.shown.named = name.has_value();
    if (paper) {
        std::optional<std::string> w = ScoredValue(root, option, kPsk, "MediaSizeWidth");
        std::optional<std::string> h = ScoredValue(root, option, kPsk, "MediaSizeHeight");
        // The size counts only when both sides are whole numbers. It then joins the key, as in
        // "{uri}Name 210000x297000", so the same option name with another size is a change.
        if (w && h && IsNumber(*w) && IsNumber(*h)) {
            v.shown.width = Canonical(*w);
            v.shown.height = Canonical(*h);
            v.key += " " + v.shown.width + "x" + v.shown.height;
        }
    }
    return v;
}

// Text that is not a number is kept and compared literally, while "+2" and "02" both get the key
// "2".
std::optional<Value> Number(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    Value v;
    v.key = Canonical(*text);
    v.shown.number = IsNumber(*text);
    v.shown.text = v.shown.number ? v.key : *text;
    return v;
}

// A nullopt result means the ticket does not give the setting, and TicketChanges then skips it.
std::optional<Value> Read(const xmlNode* root, const Setting& s, const std::string& privateUri) {
    QName name{s.isPrivate ? privateUri : kPsk, s.name};
    if (s.where == Where::Parameter) {
        const xmlNode* init = Child(root, kPsf, "ParameterInit", &name);
        return init ? Number(ValueText(init)) : std::nullopt;
    }
    const xmlNode* feature = Child(root, kPsf, "Feature", &name);
    if (!feature) return std::nullopt;
    if (s.where != Where::OptionNumber) return OptionValue(root, feature, s.where == Where::PaperOption);
    const xmlNode* option = Child(feature, kPsf, "Option");
    return option ? Number(ScoredValue(root, option, kPsk, s.property)) : std::nullopt;
}

void IgnoreError(void*, xmlErrorPtr) {}
void IgnoreText(void*, const char*, ...) {}

// Both tickets were checked and merged before; whatever libxml2 might still say of them stays
// off stderr (it prints some encoding errors in spite of XML_PARSE_NOERROR).
Doc Parse(const std::string& bytes) {
    // The handlers are libxml2 state outside this function, so both pairs of function and context
    // are saved before being replaced and put back after the read.
    xmlStructuredErrorFunc structured = xmlStructuredError;
    void* structuredContext = xmlStructuredErrorContext;
    xmlGenericErrorFunc generic = xmlGenericError;
    void* genericContext = xmlGenericErrorContext;
    xmlSetStructuredErrorFunc(nullptr, IgnoreError);
    xmlSetGenericErrorFunc(nullptr, IgnoreText);
    // A ticket that cannot be parsed gives a null Doc, which Root accepts. XML_PARSE_NONET keeps
    // the parser from fetching anything over the network.
    Doc doc(xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr,
                          XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    xmlSetStructuredErrorFunc(structuredContext, structured);
    xmlSetGenericErrorFunc(genericContext, generic);
    return doc;
}

// Null stands both for a failed parse and for a document whose root is not a PrintTicket.
const xmlNode* Root(const Doc& doc) {
    const xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
    return root && Is(root, kPsf, "PrintTicket") ? root : nullptr;
}

}  // namespace

std::vector<SettingChange> TicketChanges(const std::string& asked, const std::string& merged,
                                         const std::string& privateUri) {
    std::vector<SettingChange> changes;
    // Both documents must outlive the loop, since the roots and all nodes read from them are
    // borrowed.
    Doc askedDoc = Parse(asked), mergedDoc = Parse(merged);
    const xmlNode* askedRoot = Root(askedDoc);
    const xmlNode* mergedRoot = Root(mergedDoc);
    if (!askedRoot || !mergedRoot) return changes;
    for (const Setting& s : kSettings) {
        std::optional<Value> a = Read(askedRoot, s, privateUri), m = Read(mergedRoot, s, privateUri);
        // A setting missing from either ticket is skipped, so one that the merged ticket lacks is
        // not reported.
        if (!a || !m || a->key == m->key) continue;
        SettingChange c;
        c.setting = s.words;
        c.numeric = s.where == Where::Parameter || s.where == Where::OptionNumber;
        c.asked = a->shown;
        c.printing = m->shown;
        // The keys differ here, yet both sides would show the same words. Counts need no such
        // check, because their text differs whenever their keys do.
        if (!c.numeric && a->shown.text == m->shown.text && a->shown.width == m->shown.width &&
            a->shown.height == m->shown.height) {  // the same local name in another namespace
            c.asked.text = a->key;
            c.printing.text = m->key;
        }
        changes.push_back(std::move(c));
    }
    return changes;
}

}  // namespace xpspipe
