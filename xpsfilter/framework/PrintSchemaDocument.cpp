// The Print Schema document's construction, namespace prefixes and node selection.
#include "xpsfilter/framework/PrintSchemaDocument.h"

#include "xpsfilter/framework/PrintSchemaInternal.h"
#include "xpsfilter/framework/PrintSchemaSettings.h"

using namespace printschema_detail;

namespace {

// Builds a Print Schema document over a caller's DOM and answers XPath queries on it. Construction
// first binds a provisional "psf" selection prefix, uses it to learn the prefixes the root really
// declares, then rebinds selection to the document's own framework prefix. The stored prefixes
// keep their colon, so later queries are made by putting psfPrefix directly before an element
// name. Namespace lookups go through DeclareNamespaceWith, which finds the root, scans its
// attributes and adds a declaration if asked. SelectNode and SelectNodes hand finished queries to
// the DOM.
constexpr const WCHAR* kDeclarationPrefix = u"xmlns:";
// Must stay equal to the length of kDeclarationPrefix, because it is the offset at which the
// declared prefix starts: "xmlns:psk" + 6 is "psk".
constexpr size_t kDeclarationPrefixLength = 6;

bool StartsWith(const WCHAR* text, const WCHAR* prefix) {
    if (!text || !prefix) return false;
    // A text shorter than the prefix stops here too, since its terminator differs from the prefix
    // character, so nothing past its end is read.
    for (; *prefix; ++prefix, ++text)
        if (*text != *prefix) return false;
    return true;
}

}  // namespace

CPrintSchemaDocument::CPrintSchemaDocument(const WCHAR* rootNameText, const WCHAR* privateUri,
                                           bool addMissing, IXMLDOMDocument2* dom) {
    try {
        Construct(rootNameText, privateUri, addMissing, dom);
    } catch (const CXDException&) {
        // Rethrown as it is, so the failure code chosen in Construct reaches the caller; the
        // handler below turns other exceptions into the same type.
        throw;
    } catch (...) {
        throw CXDException(HresultFromCaughtException());
    }
}

void CPrintSchemaDocument::Construct(const WCHAR* rootNameText, const WCHAR* privateUri,
                                     bool addMissing, IXMLDOMDocument2* dom) {
    if (!dom) throw CXDException(E_PENDING);
    document = dom;
    // Set before any namespace lookup, because SelectRoot builds its query from rootName.
    rootName.Attach(AllocBstrOrThrow(OrEmpty(rootNameText)));
    privateNamespace.Attach(AllocBstrOrThrow(OrEmpty(privateUri)));

    isCapabilities = BstrEquals(rootName, u"PrintCapabilities") ? 1 : 0;

    ComBstr language(u"SelectionLanguage");
    ComVariant xpath(u"XPath");
    ThrowIfFailed(document->setProperty(language, xpath));
    // XPath resolves prefixes through this property and not through the document's own
    // declarations, so "psf" finds the root even when the document calls the framework namespace
    // something else.
    ThrowIfFailed(SetSelectionNamespaces(u"psf"));

    // While the real prefixes are being found, queries use the selection prefix "psf".
    ThrowIfFailed(DeclareNamespaceWith(u"psf", kPrintSchemaFrameworkUri, &psfPrefix, addMissing, u"psf"));
    ThrowIfFailed(DeclareNamespaceWith(u"psf", kPrintSchemaKeywordsUri, &pskPrefix, addMissing, u"psk"));
    ThrowIfFailed(DeclareNamespaceWith(u"psf", kXmlSchemaInstanceUri, &xsiPrefix, addMissing, u"xsi"));
    ThrowIfFailed(DeclareNamespaceWith(u"psf", kXmlSchemaUri, &xsdPrefix, addMissing, u"xsd"));
    // With no preferred prefix, a missing private namespace gets a generated one. S_FALSE is no
    // failure here: it leaves privatePrefix null and privateDeclared 0.
    HRESULT hr = ThrowIfFailed(
        DeclareNamespaceWith(u"psf", privateNamespace, &privatePrefix, addMissing, nullptr));
    privateDeclared = hr == S_OK ? 1 : 0;

    // The framework prefix without its colon becomes the selection prefix of every query.
    CHeapStringW bare(psfPrefix ? static_cast<const WCHAR*>(psfPrefix) : u"");
    int colon = bare.Find(u":", 0);
    // psfPrefix is still null when the root was not found or, without addMissing, does not declare
    // the framework namespace; both returned S_FALSE above and become a failure here.
    if (colon < 0) throw CXDException(E_FAIL);
    bare.Delete(colon, 1);
    if (bare.GetLength() == 0) throw CXDException(E_FAIL);
    // Replaces the provisional binding. A root with xmlns:a for the framework gives psfPrefix "a:"
    // and the binding "a", after which "a:Value" resolves and "psf:Value" no longer does.
    ThrowIfFailed(SetSelectionNamespaces(bare.GetText()));
}

CPrintSchemaDocument::~CPrintSchemaDocument() = default;

HRESULT CPrintSchemaDocument::SetSelectionNamespaces(const WCHAR* xpathPrefix) {
    CHeapStringW text;
    text.Format(u"xmlns:%s='%s'", xpathPrefix, kPrintSchemaFrameworkUri);
    ComBstr name(u"SelectionNamespaces");
    ComVariant value(text.GetText());
    return document->setProperty(name, value);
}

// Takes the prefix without its colon, as the format adds one: "psf" and "PrintTicket" give
// "/psf:PrintTicket".
HRESULT CPrintSchemaDocument::SelectRoot(const WCHAR* xpathPrefix, IXMLDOMNode** root) {
    // The document element itself, not any element of that name further down.
    CHeapStringW query;
    query.Format(u"/%s:%s", xpathPrefix, rootName.Get());
    ComBstr text(query.GetText());
    return SelectNode(text, root);
}

HRESULT CPrintSchemaDocument::GetRootElement(IXMLDOMNode** root) {
    if (!root) return E_POINTER;
    return ComBoundary([&]() -> HRESULT {
        // After construction the selection prefix is the document's own framework prefix.
        if (IsEmpty(psfPrefix)) return E_PENDING;
        CHeapStringW query;
        // No colon in the format, because psfPrefix already ends with one.
        query.Format(u"/%s%s", psfPrefix.Get(), rootName.Get());
        ComBstr text(query.GetText());
        return SelectNode(text, root);
    });
}

// The public entry, usable once psfPrefix is known; it searches under the selection prefix that
// construction left in force.
HRESULT CPrintSchemaDocument::DeclareNamespace(const WCHAR* namespaceUri, BSTR* prefix,
                                               bool addMissing, const WCHAR* preferredPrefix) {
    return ComBoundary([&]() -> HRESULT {
        if (!prefix) return E_POINTER;
        if (IsEmpty(namespaceUri)) return E_INVALIDARG;
        if (IsEmpty(psfPrefix)) return E_PENDING;
        CHeapStringW bare(static_cast<const WCHAR*>(psfPrefix));
        // Drops the trailing colon, "psf:" to "psf", the form SelectRoot expects.
        bare.Delete(bare.GetLength() - 1, 1);
        return DeclareNamespaceWith(bare.GetText(), namespaceUri, prefix, addMissing,
                                    preferredPrefix);
    });
}

// *prefix must be null or a BSTR the caller owns, since it is freed when a new one is stored. On
// any other result it keeps its old value.
HRESULT CPrintSchemaDocument::DeclareNamespaceWith(const WCHAR* xpathPrefix,
                                                   const WCHAR* namespaceUri, BSTR* prefix,
                                                   bool addMissing,
                                                   const WCHAR* preferredPrefix) {
    return ComBoundary([&]() -> HRESULT {
        if (!prefix) return E_POINTER;
        if (IsEmpty(namespaceUri)) return E_INVALIDARG;

        ComPtr<IXMLDOMNode> root;
        HRESULT hr = SelectRoot(xpathPrefix, &root);
        // A missing root passes on as S_FALSE, the same code as an undeclared namespace.
        if (hr != S_OK) return hr;

        ComPtr<IXMLDOMNamedNodeMap> attributes;
        hr = root->get_attributes(&attributes);
        if (FAILED(hr)) return hr;
        if (!attributes) return E_FAIL;

        // Only namespace declarations count; a prefixed one is needed, the default namespace
        // cannot be named in the "name" attributes.
        bool declaredAsDefault = false;
        ComBstr uri(namespaceUri);
        // The map keeps a cursor for nextNode, so the scan has to start from the beginning.
        hr = attributes->reset();
        if (FAILED(hr)) return hr;
        for (;;) {
            ComPtr<IXMLDOMNode> attribute;
            hr = attributes->nextNode(&attribute);
            if (FAILED(hr)) return hr;
            if (hr == S_FALSE || !attribute) break;
            ComBstr name;
            hr = attribute->get_nodeName(&name);
            if (FAILED(hr)) return hr;
            bool isDefault = WideCompare(name, u"xmlns") == 0;
            if (!isDefault && !StartsWith(name, kDeclarationPrefix)) continue;
            ComVariant value;
            hr = attribute->get_nodeValue(&value);
            if (FAILED(hr)) return hr;
            if (value.vt != VT_BSTR) continue;
            if (VarBstrCmp(value.bstrVal, uri, LOCALE_USER_DEFAULT, 0) != VARCMP_EQ) continue;
            // The scan goes on after a default declaration, since a later attribute may bind the
            // same URI to a prefix, and that one wins.
            if (isDefault || name.Length() <= kDeclarationPrefixLength) {
                declaredAsDefault = true;
                continue;
            }
            ComBstr found = Concat(name.Get() + kDeclarationPrefixLength, u":");
            SysFreeString(*prefix);
            *prefix = found.Detach();
            return S_OK;
        }
        // Tested before addMissing, so a namespace declared only as the default fails even when
        // adding is allowed.
        if (declaredAsDefault) return E_FAIL;
        if (!addMissing) return S_FALSE;

        ComPtr<IXMLDOMElement> element = ComQuery<IXMLDOMElement>(root.Get());
        if (!element) return E_FAIL;
        CHeapStringW declaration;
        CHeapStringW chosen;
        if (!IsEmpty(preferredPrefix)) {
            declaration.Format(u"xmlns:%s", preferredPrefix);
            chosen.Format(u"%s", preferredPrefix);
        } else {
            // Tries ns0001, ns0002 and so on until the root has no such declaration; if
            // xmlns:ns0001 is taken, the result is "ns0002:".
            for (int k = 1;; ++k) {
                declaration.Format(u"xmlns:ns%04d", k);
                ComBstr candidate(declaration.GetText());
                ComPtr<IXMLDOMNode> existing;
                hr = attributes->getNamedItem(candidate, &existing);
                if (FAILED(hr)) return hr;
                if (!existing) {
                    chosen.Format(u"ns%04d", k);
                    break;
                }
            }
        }
        ComBstr declarationName(declaration.GetText());
        ComVariant value(namespaceUri);
        hr = element->setAttribute(declarationName, value);
        if (FAILED(hr)) return hr;
        // Built before the old prefix is freed, so a failed allocation leaves *prefix valid.
        ComBstr made = Concat(chosen.GetText(), u":");
        SysFreeString(*prefix);
        *prefix = made.Detach();
        return S_OK;
    });
}

// *node must be null or a live interface on entry, because ClearOut releases it; an uninitialised
// pointer would crash. It is cleared before the query is checked, so an empty query also leaves
// null.
HRESULT CPrintSchemaDocument::SelectNode(BSTR query, IXMLDOMNode** node) {
    if (!node) return E_POINTER;
    if (!document) return E_PENDING;
    ClearOut(node);
    if (IsEmpty(query)) return E_INVALIDARG;
    return document->selectSingleNode(query, node);
}

HRESULT CPrintSchemaDocument::SelectNodes(BSTR query, IXMLDOMNodeList** nodes) {
    if (!nodes) return E_POINTER;
    if (IsEmpty(query)) return E_FAIL;
    if (!document) return E_PENDING;
    // Unlike SelectNode, an empty query returns before this, leaving the caller's old list in
    // place.
    ClearOut(nodes);
    return document->selectNodes(query, nodes);
}

CPrintTicketDocument::CPrintTicketDocument(const WCHAR* privateUri, bool addMissing,
                                           IXMLDOMDocument2* dom)
    : CPrintSchemaDocument(u"PrintTicket", privateUri, addMissing, dom) {}

CPrintTicketDocument::~CPrintTicketDocument() = default;

// This root name is the one that makes Construct set isCapabilities.
CPrintCapabilitiesDocument::CPrintCapabilitiesDocument(const WCHAR* privateUri, bool addMissing,
                                                       IXMLDOMDocument2* dom)
    : CPrintSchemaDocument(u"PrintCapabilities", privateUri, addMissing, dom) {}

CPrintCapabilitiesDocument::~CPrintCapabilitiesDocument() = default;
