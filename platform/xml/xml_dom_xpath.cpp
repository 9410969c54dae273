// The DOM's XPath selection: the selection properties, evaluation, and the nodes a query selects.
#include <cctype>

#include "platform/xml/xml_dom_internal.h"

namespace xmldom {

// SelectionNamespaces: "xmlns:a='uri' xmlns:b=\"uri\" ...".
bool ParseSelectionNamespaces(const std::string& text, std::vector<std::pair<std::string, std::string>>& out) {
    out.clear();
    size_t i = 0;
    auto space = [&] {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
    };
    // Each round reads one declaration. For xmlns:a='u1' the colon is at 5, the prefix is a, the
    // quotes are at 8 and 11, and substr(9, 2) gives u1. Running out of text between declarations
    // is the only successful end, so empty text gives an empty list.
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
        // The value ends at the kind of quote that opened it, so the other kind may stand inside;
        // entities are not decoded.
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
        // Parsed into a local first, so a malformed list leaves the earlier namespaces and their
        // text in force.
        std::vector<std::pair<std::string, std::string>> parsed;
        if (!ParseSelectionNamespaces(v, parsed)) {
            SetErrorText("SelectionNamespaces: not a list of xmlns declarations: " + v);
            return XML_E_BAD_PROPERTY;
        }
        selectionNs_ = std::move(parsed);
        selectionNsText_ = v;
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

// Keeps the first message and ignores later ones; data is the string that Evaluate puts in
// userData.
void XPathError(void* data, xmlErrorPtr error) {
    auto* text = static_cast<std::string*>(data);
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
        // Without this cleanup, prefixes absent from the new list would still resolve.
        // Declarations without a prefix are not registered, because XPath 1.0 takes an unprefixed
        // name as being in no namespace.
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
    // The context outlives this call but message does not, so userData is cleared again after
    // evaluation. It is set ahead of CompiledQuery, which receives the context too.
    ctx->userData = &message;
    ctx->doc = context->doc ? context->doc : doc;
    ctx->node = context;
    ctx->contextSize = -1;
    ctx->proximityPosition = -1;
    xmlXPathCompExprPtr compiled = CompiledQuery(q, ctx);
    xmlXPathObjectPtr result = compiled ? xmlXPathCompiledEval(compiled, ctx) : nullptr;
    ctx->userData = nullptr;
    ctx->node = nullptr;
    HRESULT hr = S_OK;
    if (!result) {
        while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
        SetErrorText("XPath: cannot evaluate \"" + q + "\"" + (message.empty() ? "" : ": " + message));
        hr = XML_E_XPATH_INVALID;
    } else if (result->type != XPATH_NODESET) {
        // A query such as count(//a) yields a number and ends here, whereas a path that matches
        // nothing succeeds with no nodes added.
        SetErrorText("XPath: \"" + q + "\" does not select nodes");
        hr = XML_E_XPATH_NOT_NODESET;
    } else if (result->nodesetval) {
        // Select with firstOnly and SelectFirst take the front entry as the first match, so they
        // depend on this sort.
        xmlXPathNodeSetSort(result->nodesetval);
        for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
            xmlNodePtr n = result->nodesetval->nodeTab[i];
            // In libxml2 a namespace entry is an xmlNs, not an xmlNode, and goes away with the
            // result freed below; the other entries point into the tree and outlive it.
            if (n && n->type != XML_NAMESPACE_DECL) nodes.push_back(n);
        }
    }
    if (result) xmlXPathFreeObject(result);
    return hr;
}

// Leaves the matches in found_, which the next call overwrites, so Select and SelectFirst read
// them straight after calling.
HRESULT Document::Find(xmlNodePtr context, BSTR query) {
    ClearErrorText();
    Utf16ToUtf8(query, SysStringLen(query), &query_);
    if (query_.empty()) {
        SetErrorText("XPath: empty expression");
        return E_INVALIDARG;
    }
    found_.clear();
    // Recall is tried only while origin_ is set and the two versions agree. S_FALSE, from Recall
    // or from this test, leads to a real evaluation; another result, failures included, is
    // returned as it stands.
    HRESULT hr = origin_ && originVersion_ == version_ ? Recall(context, query_, found_) : S_FALSE;
    if (hr == S_FALSE) {
        found_.clear();
        xmlXPathContextPtr ctx = XPathContext();
        if (!ctx) return E_OUTOFMEMORY;
        hr = Evaluate(ctx, doc_, context, query_, found_);
    }
    return hr;
}

// No match is a success with nothing added to out. If a wrapper cannot be made, out is emptied, so
// no partial selection remains.
HRESULT Document::Select(xmlNodePtr context, BSTR query, std::vector<ComPtr<IXMLDOMNode>>& out, bool firstOnly) {
    HRESULT hr = Find(context, query);
    if (FAILED(hr)) return hr;
    for (xmlNodePtr n : found_) {
        ComPtr<IXMLDOMNode> w = WrapPtr(n);
        if (!w) {
            out.clear();
            return E_OUTOFMEMORY;
        }
        out.push_back(std::move(w));
        if (firstOnly) break;
    }
    return S_OK;
}

// Unlike Select, answers S_FALSE when nothing matches; *node is written only once there is a
// match.
HRESULT Document::SelectFirst(xmlNodePtr context, BSTR query, IXMLDOMNode** node) {
    HRESULT hr = Find(context, query);
    if (FAILED(hr)) return hr;
    if (found_.empty()) return S_FALSE;
    *node = Wrap(found_.front());
    return *node ? S_OK : E_OUTOFMEMORY;
}

}  // namespace xmldom
