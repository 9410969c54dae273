// Removal and creation of Print Schema elements.
#include "xpsfilter/framework/PrintSchemaDocument.h"
#include "xpsfilter/framework/PrintSchemaInternal.h"
#include "xpsfilter/framework/PrintSchemaSettings.h"
#include "xpsfilter/framework/XPathQuery.h"

using namespace printschema_detail;

namespace {

// The decimal text of a number.
CHeapStringW IntText(INT value) {
    CHeapStringW text;
    text.Format(u"%i", value);
    return text;
}

// The DOM moves a child that already has a parent instead of copying it. The node handed back by
// appendChild is just another reference and is released here.
HRESULT AppendTo(IXMLDOMNode* parent, IXMLDOMNode* child) {
    ComPtr<IXMLDOMNode> added;
    return parent->appendChild(child, &added);
}

}  // namespace

// Detaches the node from its parent; the caller's own reference stays valid. S_FALSE means it had
// no parent, so there was nothing to detach, and callers such as DeleteFeature treat that
// differently from success.
HRESULT CPrintSchemaDocument::DeleteNode(IXMLDOMNode* node) {
    if (!node) return E_POINTER;
    ComPtr<IXMLDOMNode> parent;
    HRESULT hr = node->get_parentNode(&parent);
    if (FAILED(hr)) return hr;
    if (!parent) return S_FALSE;
    ComPtr<IXMLDOMNode> removed;
    hr = parent->removeChild(node, &removed);
    if (FAILED(hr)) return hr;
    return removed ? S_OK : E_FAIL;
}

HRESULT CPrintSchemaDocument::DeleteFeature(const WCHAR* featureName) {
    if (IsEmpty(featureName)) return E_INVALIDARG;
    return ComBoundary([&]() -> HRESULT {
        ComBstr query;
        HRESULT hr = BuildFeatureQuery(psfPrefix, pskPrefix, featureName, query);
        if (FAILED(hr)) return hr;
        ComBstr initQuery = Concat(u"//", psfPrefix);
        initQuery = Concat(initQuery, u"ParameterInit");
        ComBstr refQuery = Concat(query, u"//");
        refQuery = Concat(refQuery, psfPrefix);
        refQuery = Concat(refQuery, u"ParameterRef");

        for (;;) {
            ComPtr<IXMLDOMNode> feature;
            hr = SelectNode(query, &feature);
            if (hr != S_OK) return hr;

            ComPtr<IXMLDOMNodeList> initialisers;
            hr = SelectNodes(initQuery, &initialisers);
            if (FAILED(hr)) return hr;
            ComPtr<IXMLDOMNodeList> references;
            hr = SelectNodes(refQuery, &references);
            if (FAILED(hr)) return hr;
            hr = DeleteReferencedParameterInits(references, initialisers);
            if (FAILED(hr)) return hr;

            hr = DeleteNode(feature);
            if (FAILED(hr)) return hr;
            // A node that cannot be removed would be found again for ever.
            if (hr == S_FALSE) return E_FAIL;
        }
    });
}

// Compares each named initialiser with the named references and detaches it on the first equal
// name. With 3 initialisers and 2 references that is at most 6 comparisons. Both lists have their
// cursors moved, so a caller that reads them afterwards must reset them.
HRESULT CPrintSchemaDocument::DeleteReferencedParameterInits(IXMLDOMNodeList* references,
                                                             IXMLDOMNodeList* initialisers) {
    if (!references || !initialisers) return E_POINTER;
    return ComBoundary([&]() -> HRESULT {
        LONG count = 0;
        HRESULT hr = references->get_length(&count);
        // A zero count returns the successful code of get_length: having nothing to match is not
        // an error.
        if (FAILED(hr) || count == 0) return hr;
        hr = initialisers->get_length(&count);
        if (FAILED(hr) || count == 0) return hr;

        hr = initialisers->reset();
        if (FAILED(hr)) return hr;
        for (;;) {
            ComPtr<IXMLDOMNode> initialiser;
            ComBstr initName;
            hr = NextNamedNode(initialisers, &initialiser, &initName);
            if (FAILED(hr)) return hr;
            if (hr == S_FALSE) return S_OK;

            // The inner walk leaves the cursor at the end or just past a match. Without this
            // reset, the next initialiser would be compared with only the remaining references, or
            // with none.
            hr = references->reset();
            if (FAILED(hr)) return hr;
            for (;;) {
                ComPtr<IXMLDOMNode> reference;
                ComBstr refName;
                hr = NextNamedNode(references, &reference, &refName);
                if (FAILED(hr)) return hr;
                if (hr == S_FALSE) break;
                // Prefixes take part in the comparison, so equal local names under different
                // prefixes do not match.
                if (VarBstrCmp(initName, refName, LOCALE_USER_DEFAULT, 0) == VARCMP_EQ) {
                    hr = DeleteNode(initialiser);
                    if (FAILED(hr)) return hr;
                    // One match is enough: the initialiser is already detached, and further
                    // references to the same name would have nothing left to remove.
                    break;
                }
            }
        }
    });
}

HRESULT CPrintSchemaDocument::DeleteParameterInit(const WCHAR* parameterName) {
    if (IsEmpty(parameterName)) return E_INVALIDARG;
    return ComBoundary([&]() -> HRESULT {
        ComBstr query;
        HRESULT hr = BuildQuery(psfPrefix, query, [&](CXPathQuery& builder) {
            return builder.AppendParameterInitStep(pskPrefix, parameterName);
        });
        if (FAILED(hr)) return hr;
        ComPtr<IXMLDOMNode> initialiser;
        hr = SelectNode(query, &initialiser);
        if (hr != S_OK) return hr;
        return DeleteNode(initialiser);
    });
}

// Makes an element that belongs to the document but is not yet placed in its tree; the caller has
// to append it. E_PENDING means there is no document to create nodes from. A null element pointer
// is accepted, and the new node is then simply released.
HRESULT CPrintSchemaDocument::CreateElement(const WCHAR* qualifiedName, const WCHAR* namespaceUri,
                                            IXMLDOMElement** element) {
    if (!qualifiedName || !namespaceUri) return E_INVALIDARG;
    if (!document) return E_PENDING;
    // Runs after the argument checks, so a rejected call leaves the caller's old element in place,
    // while later failures leave null.
    ClearOut(element);
    return ComBoundary([&]() -> HRESULT {
        ComVariant type(static_cast<LONG>(NODE_ELEMENT));
        ComBstr name(qualifiedName), uri(namespaceUri);
        ComPtr<IXMLDOMNode> node;
        // createNode is used because it takes a namespace URI; the DOM's createElement has no
        // parameter for one.
        HRESULT hr = document->createNode(type, name, uri, &node);
        if (FAILED(hr)) return hr;
        if (!node) return E_FAIL;
        if (element) {
            // createNode hands back the general node interface, so the element interface has to be
            // queried from it.
            ComPtr<IXMLDOMElement> made = ComQuery<IXMLDOMElement>(node.Get());
            if (!made) return E_NOINTERFACE;
            *element = made.Detach();
        }
        return hr;
    });
}

// Sets one attribute, with namespaceUri null for plain ones such as name. An empty value is
// allowed; a null value is not.
HRESULT CPrintSchemaDocument::AddAttribute(IXMLDOMElement* element, const WCHAR* attributeName,
                                           const WCHAR* namespaceUri, const WCHAR* value) {
    if (!element || !attributeName || !value) return E_INVALIDARG;
    if (!document) return E_PENDING;
    return ComBoundary([&]() -> HRESULT {
        ComVariant type(static_cast<LONG>(NODE_ATTRIBUTE));
        ComBstr name(attributeName);
        ComBstr uri(namespaceUri);
        ComPtr<IXMLDOMNode> node;
        HRESULT hr = document->createNode(type, name, uri, &node);
        if (FAILED(hr)) return hr;
        ComPtr<IXMLDOMAttribute> attribute = ComQuery<IXMLDOMAttribute>(node.Get());
        if (!attribute) return E_FAIL;
        // The variant takes over this copy, so the VariantClear after put_value frees it on
        // success and on failure alike; a separate SysFreeString would free it twice.
        BSTR copy = SysAllocString(value);
        if (!copy) return E_OUTOFMEMORY;
        VARIANT text;
        VariantInit(&text);
        text.vt = VT_BSTR;
        text.bstrVal = copy;
        hr = attribute->put_value(text);
        VariantClear(&text);
        if (FAILED(hr)) return hr;
        ComPtr<IXMLDOMAttribute> replaced;
        // If the element already has an attribute of this name, the DOM swaps it out and returns
        // the old one, which the local holder releases.
        return element->setAttributeNode(attribute, &replaced);
    });
}

HRESULT CPrintSchemaDocument::CreateFeature(BOOL isPrivate, const WCHAR* featureName,
                                            IXMLDOMElement** feature, IXMLDOMElement** option) {
    if (!feature || !option) return E_POINTER;
    if (IsEmpty(featureName)) return E_INVALIDARG;
    ClearOut(feature);
    ClearOut(option);
    return ComBoundary([&]() -> HRESULT {
        HRESULT hr = CreateElement(Concat(psfPrefix, u"Feature"), kPrintSchemaFrameworkUri, feature);
        if (FAILED(hr)) return hr;
        hr = CreateElement(Concat(psfPrefix, u"Option"), kPrintSchemaFrameworkUri, option);
        if (FAILED(hr)) return hr;
        hr = AddAttribute(*feature, u"name", nullptr,
                          Concat(isPrivate ? privatePrefix.Get() : pskPrefix.Get(), featureName));
        if (FAILED(hr)) return hr;
        return AppendTo(*feature, *option);
    });
}

HRESULT CPrintSchemaDocument::CreateFeatureOption(BOOL featurePrivate, const WCHAR* featureName,
                                                  BOOL optionPrivate, const WCHAR* optionName,
                                                  IXMLDOMElement** feature,
                                                  IXMLDOMElement** option) {
    if (!feature || !option) return E_POINTER;
    if (IsEmpty(featureName) || IsEmpty(optionName)) return E_INVALIDARG;
    return ComBoundary([&]() -> HRESULT {
        HRESULT hr = CreateFeature(featurePrivate, featureName, feature, option);
        if (FAILED(hr)) return hr;
        ComBstr name(u"name");
        ComVariant value(static_cast<const WCHAR*>(
            Concat(optionPrivate ? privatePrefix.Get() : pskPrefix.Get(), optionName)));
        return (*option)->setAttribute(name, value);
    });
}

HRESULT CPrintSchemaDocument::CreateKeywordFeatureOption(const WCHAR* featureName,
                                                         const WCHAR* optionName,
                                                         IXMLDOMElement** feature,
                                                         IXMLDOMElement** option) {
    return CreateFeatureOption(FALSE, featureName, FALSE, optionName, feature, option);
}

// Makes a named but empty ScoredProperty; the callers below fill it with a Value or a reference.
// The element is held locally until its name is set, so a failure leaves *property null.
HRESULT CPrintSchemaDocument::CreateScoredProperty(const WCHAR* namePrefix, const WCHAR* name,
                                                   IXMLDOMElement** property) {
    if (!property) return E_POINTER;
    if (IsEmpty(name)) return E_INVALIDARG;
    ClearOut(property);
    return ComBoundary([&]() -> HRESULT {
        ComPtr<IXMLDOMElement> made;
        HRESULT hr = CreateElement(Concat(psfPrefix, u"ScoredProperty"), kPrintSchemaFrameworkUri, &made);
        if (FAILED(hr)) return hr;
        if (!made) return E_FAIL;
        hr = AddAttribute(made, u"name", nullptr, Concat(namePrefix, name));
        if (FAILED(hr)) return hr;
        *property = made.Detach();
        return hr;
    });
}

// Wraps typed text in a Value inside a new ScoredProperty. Empty text is refused here, whereas
// CreateParameterInit accepts it.
HRESULT CPrintSchemaDocument::CreateValueScoredProperty(const WCHAR* namePrefix, const WCHAR* name,
                                                        const WCHAR* type, const WCHAR* text,
                                                        IXMLDOMElement** property) {
    if (!property) return E_POINTER;
    if (IsEmpty(name) || IsEmpty(type) || IsEmpty(text)) return E_INVALIDARG;
    ClearOut(property);
    return ComBoundary([&]() -> HRESULT {
        ComPtr<IXMLDOMElement> scored;
        HRESULT hr = CreateScoredProperty(namePrefix, name, &scored);
        if (FAILED(hr)) return hr;
        ComPtr<IXMLDOMElement> value;
        hr = CreateElement(Concat(psfPrefix, u"Value"), kPrintSchemaFrameworkUri, &value);
        if (FAILED(hr)) return hr;
        // Unlike name, the type attribute belongs to a namespace, so both its prefix and its URI
        // are given. With xsdPrefix "xsd:" and the type "integer" its value reads "xsd:integer".
        hr = AddAttribute(value, Concat(xsiPrefix, u"type"), kXmlSchemaInstanceUri,
                          Concat(xsdPrefix, type));
        if (FAILED(hr)) return hr;
        ComBstr content(text);
        hr = value->put_text(content);
        if (FAILED(hr)) return hr;
        // The property is handed out only after this link succeeds, so the caller does not receive
        // one that lacks its Value.
        hr = AppendTo(scored, value);
        if (FAILED(hr)) return hr;
        *property = scored.Detach();
        return hr;
    });
}

// The number travels as decimal text, for example -5 as "-5". That text has at least one digit, so
// it passes the empty-text check of CreateValueScoredProperty.
HRESULT CPrintSchemaDocument::CreateIntegerScoredProperty(const WCHAR* namePrefix,
                                                          const WCHAR* name, INT value,
                                                          IXMLDOMElement** property) {
    if (!property) return E_POINTER;
    if (IsEmpty(name)) return E_INVALIDARG;
    return ComBoundary([&]() -> HRESULT {
        CHeapStringW text = IntText(value);
        return CreateValueScoredProperty(namePrefix, name, u"integer", text.GetText(), property);
    });
}

HRESULT CPrintSchemaDocument::CreateKeywordIntegerScoredProperty(const WCHAR* name, INT value,
                                                                 IXMLDOMElement** property) {
    return CreateIntegerScoredProperty(pskPrefix, name, value, property);
}

// Puts an existing element, such as the ParameterRef from CreateParameterInit, inside a new
// ScoredProperty. The element's kind is not checked.
HRESULT CPrintSchemaDocument::CreateRefScoredProperty(const WCHAR* namePrefix, const WCHAR* name,
                                                      IXMLDOMElement* reference,
                                                      IXMLDOMElement** property) {
    if (!reference || !property) return E_POINTER;
    if (IsEmpty(name)) return E_INVALIDARG;
    ClearOut(property);
    return ComBoundary([&]() -> HRESULT {
        ComPtr<IXMLDOMElement> scored;
        HRESULT hr = CreateScoredProperty(namePrefix, name, &scored);
        if (FAILED(hr)) return hr;
        // Appending moves the reference out of any earlier parent, so one element cannot serve two
        // properties; each needs its own. The caller still owns its pointer and must release it.
        hr = AppendTo(scored, reference);
        if (FAILED(hr)) return hr;
        *property = scored.Detach();
        return hr;
    });
}

HRESULT CPrintSchemaDocument::CreateKeywordRefScoredProperty(const WCHAR* name,
                                                             IXMLDOMElement* reference,
                                                             IXMLDOMElement** property) {
    return CreateRefScoredProperty(pskPrefix, name, reference, property);
}

// Makes a matching pair: a ParameterRef that carries only the name, and a ParameterInit that
// carries the name and the typed Value. Neither is placed in the tree. The caller must insert the
// initialiser into the document, since GetValue searches there when it resolves the reference.
HRESULT CPrintSchemaDocument::CreateParameterInit(const WCHAR* namePrefix, const WCHAR* name,
                                                  const WCHAR* type, const WCHAR* text,
                                                  IXMLDOMElement** reference,
                                                  IXMLDOMElement** initialiser) {
    if (!initialiser) return E_POINTER;
    if (IsEmpty(name) || IsEmpty(type)) return E_INVALIDARG;
    ClearOut(initialiser);
    // The reference is optional, and ClearOut tolerates a null pointer.
    ClearOut(reference);
    return ComBoundary([&]() -> HRESULT {
        // One text serves both elements, because GetValue and DeleteReferencedParameterInits pair
        // them by comparing these names in full.
        ComBstr nameText = Concat(namePrefix, name);
        ComPtr<IXMLDOMElement> ref;
        HRESULT hr = CreateElement(Concat(psfPrefix, u"ParameterRef"), kPrintSchemaFrameworkUri, &ref);
        if (FAILED(hr)) return hr;
        hr = AddAttribute(ref, u"name", nullptr, nameText);
        if (FAILED(hr)) return hr;
        ComPtr<IXMLDOMElement> init;
        hr = CreateElement(Concat(psfPrefix, u"ParameterInit"), kPrintSchemaFrameworkUri, &init);
        if (FAILED(hr)) return hr;
        hr = AddAttribute(init, u"name", nullptr, nameText);
        if (FAILED(hr)) return hr;
        ComPtr<IXMLDOMElement> value;
        hr = CreateElement(Concat(psfPrefix, u"Value"), kPrintSchemaFrameworkUri, &value);
        if (FAILED(hr)) return hr;
        hr = AddAttribute(value, Concat(xsiPrefix, u"type"), kXmlSchemaInstanceUri,
                          Concat(xsdPrefix, type));
        if (FAILED(hr)) return hr;
        // Null text becomes an empty Value, so an initialiser can exist before it has content.
        ComBstr content(OrEmpty(text));
        hr = value->put_text(content);
        if (FAILED(hr)) return hr;
        hr = AppendTo(init, value);
        if (FAILED(hr)) return hr;
        // Both outputs are set after the last step that can fail, so the caller gets the complete
        // pair or nothing.
        if (reference) *reference = ref.Detach();
        *initialiser = init.Detach();
        return hr;
    });
}

// Fixes the prefix to pskPrefix and the type to "integer"; a value of 100 is stored as the text
// "100", which GetValueInt turns back into 100 through the reference.
HRESULT CPrintSchemaDocument::CreateIntegerParameterInit(const WCHAR* name, INT value,
                                                         IXMLDOMElement** reference,
                                                         IXMLDOMElement** initialiser) {
    if (!initialiser) return E_POINTER;
    if (IsEmpty(name)) return E_INVALIDARG;
    return ComBoundary([&]() -> HRESULT {
        CHeapStringW text = IntText(value);
        return CreateParameterInit(pskPrefix, name, u"integer", text.GetText(), reference,
                                   initialiser);
    });
}
