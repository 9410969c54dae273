// Reads of options, scored properties, properties and values.
#include <climits>

#include "xpsfilter/framework/PrintSchemaDocument.h"
#include "xpsfilter/framework/PrintSchemaInternal.h"
#include "xpsfilter/framework/XPathQuery.h"

using namespace printschema_detail;

namespace {

// Reads options, scored properties and values by building a query, selecting a node and copying
// its text out. Inside, S_FALSE means absent; the public reads turn it into kPrintSchemaNotFound,
// a failure code, while GetValue and GetAttributeText pass S_FALSE on. Values come from GetValue,
// which follows a ParameterRef to its ParameterInit when there is no Value child, and the integer
// reads pass that text through TextToInt. Output strings must be null or owned BSTRs on entry, as
// they are freed when replaced.
HRESULT MapNotFound(HRESULT hr) { return hr == S_FALSE ? kPrintSchemaNotFound : hr; }

// The text of a node's typed value (a copy); S_FALSE when it has none.
HRESULT TypedValueText(IXMLDOMNode* node, ComBstr& text) {
    ComVariant value;
    HRESULT hr = node->get_nodeTypedValue(&value);
    if (hr != S_OK) return hr;
    if (value.vt == VT_BSTR) {
        // A null bstrVal has length 0 and still yields an allocated empty string, so S_OK comes
        // with a non-null text.
        text.Attach(SysAllocStringLen(value.bstrVal, SysStringLen(value.bstrVal)));
        if (!text.Get()) return E_OUTOFMEMORY;
        return S_OK;
    }
    ComVariant converted;
    // A typed value that is not a string is converted, for example the number 600 to "600"; one
    // with no text form counts as having no value.
    if (FAILED(VariantChangeType(&converted, &value, 0, VT_BSTR))) return S_FALSE;
    text.Attach(SysAllocStringLen(converted.bstrVal, SysStringLen(converted.bstrVal)));
    return text.Get() ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

INT CPrintSchemaDocument::TextToInt(const WCHAR* text) {
    if (!text) return 0;
    while (*text == u' ' || *text == u'\t' || *text == u'\n' || *text == u'\r' ||
           *text == u'\v' || *text == u'\f')
        ++text;
    bool negative = false;
    if (*text == u'+' || *text == u'-') {
        negative = *text == u'-';
        ++text;
    }
    long long value = 0;
    // The negative limit is one larger, 2147483648, so that INT_MIN can be reached. The cast comes
    // before the minus because negating INT_MIN as an int would overflow.
    const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
    for (; *text >= u'0' && *text <= u'9'; ++text) {
        value = value * 10 + (*text - u'0');
        // Clamping at each digit keeps value * 10 far inside long long however long the number is.
        // "99999999999" passes the limit at its tenth digit, is set to 2147483647, and stays
        // there.
        if (value > limit) value = limit;  // saturate, keep reading the digits
    }
    return static_cast<INT>(negative ? -value : value);
}

// Only the result code matters; the node found is held locally and dropped.
HRESULT CPrintSchemaDocument::NodeExists(BSTR query) {
    if (IsEmpty(query)) return E_INVALIDARG;
    ComPtr<IXMLDOMNode> node;
    return MapNotFound(SelectNode(query, &node));
}

HRESULT CPrintSchemaDocument::FindFeature(const WCHAR* featureName, IXMLDOMNode** feature) {
    if (IsEmpty(featureName)) return E_INVALIDARG;
    return ComBoundary([&]() -> HRESULT {
        ComBstr query;
        HRESULT hr = BuildFeatureQuery(psfPrefix, pskPrefix, featureName, query);
        if (FAILED(hr)) return hr;
        // With an output pointer the caller receives the node; otherwise a local holder takes it
        // and the call is a plain existence test.
        if (feature) return MapNotFound(SelectNode(query, feature));
        ComPtr<IXMLDOMNode> node;
        return MapNotFound(SelectNode(query, &node));
    });
}

// Builds one query for the feature and its option, reads the name from the node found, then strips
// the prefix. When no name is found, *optionName keeps its old text; an empty name sets it to
// null.
HRESULT CPrintSchemaDocument::GetFeatureOption(const WCHAR* namePrefix, const WCHAR* featureName,
                                               BSTR* optionName, BOOL* isPrivate) {
    if (!optionName) return E_POINTER;
    if (IsEmpty(featureName)) return E_INVALIDARG;
    return ComBoundary([&]() -> HRESULT {
        ComBstr query;
        HRESULT hr = BuildQuery(psfPrefix, query, [&](CXPathQuery& builder) {
            HRESULT step = builder.AppendFeatureStep(namePrefix, featureName);
            return SUCCEEDED(step) ? builder.AppendOptionStep(pskPrefix) : step;
        });
        if (FAILED(hr)) return hr;
        ComPtr<IXMLDOMNode> node;
        hr = SelectNode(query, &node);
        if (hr != S_OK) return MapNotFound(hr);

        // An Option names itself; the Value of an OptionName scored property holds the name.
        hr = GetAttributeText(node, u"name", optionName);
        // Only a missing attribute leads to the typed value; a failure to read it is returned, and
        // an empty name attribute is handled below.
        if (hr == S_FALSE) {
            ComBstr text;
            hr = TypedValueText(node, text);
            if (hr == S_OK) {
                SysFreeString(*optionName);
                *optionName = text.Detach();
            }
        }
        if (hr != S_OK) return MapNotFound(hr);
        // An option without a name selects nothing that a reader could match.
        if (IsEmpty(*optionName)) {
            SysFreeString(*optionName);
            *optionName = nullptr;
            return kPrintSchemaNotFound;
        }
        return StripKeywordPrefix(optionName, isPrivate);
    });
}

HRESULT CPrintSchemaDocument::GetKeywordFeatureOption(const WCHAR* featureName, BSTR* optionName,
                                                      BOOL* isPrivate) {
    return GetFeatureOption(pskPrefix, featureName, optionName, isPrivate);
}

HRESULT CPrintSchemaDocument::GetPrivateFeatureOption(const WCHAR* featureName, BSTR* optionName,
                                                      BOOL* isPrivate) {
    return GetFeatureOption(privatePrefix, featureName, optionName, isPrivate);
}

// Cuts the private or the keyword prefix off *name: with pskPrefix "psk:", the 10 characters of
// "psk:Duplex" lose 4 and leave "Duplex". A name with neither prefix is left whole, still with
// S_OK. The private prefix is tried only when isPrivate is given, so without it a private name
// keeps its prefix.
HRESULT CPrintSchemaDocument::StripKeywordPrefix(BSTR* name, BOOL* isPrivate) {
    if (!name) return E_POINTER;
    if (IsEmpty(*name)) return E_INVALIDARG;
    if (isPrivate) *isPrivate = 0;
    // Only tests whether the name begins with the prefix; the cutting is done below.
    auto strip = [name](BSTR prefix) -> bool {
        UINT length = SysStringLen(prefix);
        // The prefix of an undeclared namespace is null and has length 0, which must not count as
        // a match.
        if (length == 0) return false;
        if (CHeapStringW::Find(*name, prefix, 0) != 0) return false;
        return true;
    };
    BSTR stripped = nullptr;
    if (isPrivate && strip(privatePrefix)) {
        UINT cut = SysStringLen(privatePrefix);
        if (ReplaceBstr(&stripped, *name + cut, SysStringLen(*name) - cut) != S_OK) return E_OUTOFMEMORY;
        *isPrivate = 1;
    } else if (strip(pskPrefix)) {
        UINT cut = SysStringLen(pskPrefix);
        if (ReplaceBstr(&stripped, *name + cut, SysStringLen(*name) - cut) != S_OK) return E_OUTOFMEMORY;
    } else {
        return S_OK;
    }
    // Freed only now, because the stripped copy was read from inside this string.
    SysFreeString(*name);
    *name = stripped;
    return S_OK;
}

// Clears *value before anything else can fail, so the caller gets null rather than old text on
// invalid arguments or an absent property.
HRESULT CPrintSchemaDocument::GetScoredPropertyText(const WCHAR* featureName,
                                                    const WCHAR* propertyName, BSTR* value) {
    if (!value) return E_POINTER;
    SysFreeString(*value);
    *value = nullptr;
    if (IsEmpty(featureName) || IsEmpty(propertyName)) return E_INVALIDARG;
    return ComBoundary([&]() -> HRESULT {
        ComBstr query;
        HRESULT hr = BuildQuery(psfPrefix, query, [&](CXPathQuery& builder) {
            HRESULT step = builder.AppendFeatureStep(pskPrefix, featureName);
            return SUCCEEDED(step) ? builder.AppendScoredPropertyStep(pskPrefix, propertyName) : step;
        });
        if (FAILED(hr)) return hr;
        return MapNotFound(GetValue(query, value));
    });
}

HRESULT CPrintSchemaDocument::GetScoredPropertyInt(const WCHAR* featureName,
                                                   const WCHAR* propertyName, INT* value) {
    if (!value) return E_POINTER;
    if (IsEmpty(featureName) || IsEmpty(propertyName)) return E_INVALIDARG;
    BSTR text = nullptr;
    HRESULT hr = GetScoredPropertyText(featureName, propertyName, &text);
    // An absent property arrives as a failure code, so *value is written only when text was read,
    // and a default the caller put there survives.
    if (SUCCEEDED(hr)) *value = TextToInt(text);
    SysFreeString(text);
    return hr;
}

// Moves the list's own cursor, so successive calls walk the list and the caller resets it before
// the first. *node is overwritten without a release and must be null on entry; *name is replaced
// by GetAttributeText.
HRESULT CPrintSchemaDocument::NextNamedNode(IXMLDOMNodeList* list, IXMLDOMNode** node, BSTR* name) {
    for (;;) {
        ComPtr<IXMLDOMNode> next;
        HRESULT hr = list->nextNode(&next);
        if (FAILED(hr)) return hr;
        if (hr == S_FALSE || !next) return S_FALSE;
        hr = GetAttributeText(next, u"name", name);
        if (FAILED(hr)) return hr;
        // Nodes without the attribute are skipped; an empty name still counts as a name.
        if (hr == S_FALSE) continue;
        *node = next.Detach();
        return S_OK;
    }
}

// Tells a missing attribute, S_FALSE, from an empty one, S_OK with an empty string. *value is
// replaced only after the text has been read, so earlier failures leave it alone.
HRESULT CPrintSchemaDocument::GetAttributeText(IXMLDOMNode* node, const WCHAR* attributeName,
                                               BSTR* value) {
    if (!node || !value) return E_POINTER;
    if (IsEmpty(attributeName)) return E_INVALIDARG;
    return ComBoundary([&]() -> HRESULT {
        ComPtr<IXMLDOMNamedNodeMap> attributes;
        HRESULT hr = node->get_attributes(&attributes);
        if (hr != S_OK) return hr;
        if (!attributes) return S_FALSE;
        ComBstr name(attributeName);
        ComPtr<IXMLDOMNode> attribute;
        hr = attributes->getNamedItem(name, &attribute);
        if (hr != S_OK) return hr;
        if (!attribute) return S_FALSE;
        ComBstr text;
        hr = attribute->get_text(&text);
        if (FAILED(hr)) return hr;
        SysFreeString(*value);
        *value = text.Detach();
        // A null BSTR is a valid empty string in COM; it is made a real one so that callers can
        // rely on non-null text after S_OK.
        if (!*value) *value = SysAllocString(u"");
        return *value ? S_OK : E_OUTOFMEMORY;
    });
}

HRESULT CPrintSchemaDocument::GetValue(BSTR query, BSTR* value) {
    if (!value) return E_POINTER;
    SysFreeString(*value);
    *value = nullptr;
    if (IsEmpty(query)) return E_INVALIDARG;
    return ComBoundary([&]() -> HRESULT {
        ComPtr<IXMLDOMNode> node;
        HRESULT hr = SelectNode(query, &node);
        if (hr != S_OK) return hr;

        ComBstr text;
        // A relative path such as "psf:Value", so only direct children of the selected node match.
        ComBstr valueQuery = Concat(psfPrefix, u"Value");
        ComPtr<IXMLDOMNode> child;
        hr = node->selectSingleNode(valueQuery, &child);
        if (FAILED(hr)) return hr;
        if (hr == S_OK && child) {
            hr = TypedValueText(child, text);
            // A Value child decides the result: if it has no usable value, the ParameterRef is not
            // tried.
            if (hr != S_OK) return hr;
        } else {
            // A reference to a ParameterInit anywhere in the document.
            ComBstr refQuery = Concat(psfPrefix, u"ParameterRef");
            ComPtr<IXMLDOMNode> reference;
            hr = node->selectSingleNode(refQuery, &reference);
            // With neither child the node has no value, which is S_FALSE and not an error.
            if (hr != S_OK || !reference) return FAILED(hr) ? hr : S_FALSE;
            ComBstr refName;
            hr = GetAttributeText(reference, u"name", &refName);
            if (hr != S_OK) return hr;

            ComBstr initQuery = Concat(u"//", psfPrefix);
            initQuery = Concat(initQuery, u"ParameterInit");
            ComPtr<IXMLDOMNodeList> initialisers;
            hr = SelectNodes(initQuery, &initialisers);
            if (FAILED(hr)) return hr;
            if (!initialisers) return S_FALSE;
            // NextNamedNode continues from the list's cursor, so the search has to start at the
            // first initialiser.
            hr = initialisers->reset();
            if (FAILED(hr)) return hr;
            for (;;) {
                // An unnamed initialiser names nothing.
                ComPtr<IXMLDOMNode> initialiser;
                ComBstr initName;
                hr = NextNamedNode(initialisers, &initialiser, &initName);
                // Reaching the end gives S_FALSE: the reference names a parameter that no
                // initialiser sets.
                if (hr != S_OK) return hr;
                // Both names are compared whole, prefix included, and the first match in the list
                // wins over later duplicates.
                if (VarBstrCmp(initName, refName, LOCALE_USER_DEFAULT, 0) != VARCMP_EQ) continue;
                hr = TypedValueText(initialiser, text);
                if (hr != S_OK) return hr;
                break;
            }
        }
        *value = text.Detach();
        if (!*value) *value = SysAllocString(u"");
        return *value ? S_OK : E_OUTOFMEMORY;
    });
}

// Works on a local string so that, unlike with GetValue, the caller's *value stays as it was
// unless a new text was found.
HRESULT CPrintSchemaDocument::GetValueText(BSTR query, BSTR* value) {
    if (!value) return E_POINTER;
    if (IsEmpty(query)) return E_INVALIDARG;
    BSTR text = nullptr;
    HRESULT hr = GetValue(query, &text);
    if (hr == S_OK) {
        SysFreeString(*value);
        *value = text;
        return S_OK;
    }
    SysFreeString(text);
    return MapNotFound(hr);
}

// Text without leading digits still succeeds and gives 0, so S_OK does not prove that the value
// was a number. When the value is absent or the read fails, *value is not touched.
HRESULT CPrintSchemaDocument::GetValueInt(BSTR query, INT* value) {
    if (!value) return E_POINTER;
    if (IsEmpty(query)) return E_INVALIDARG;
    BSTR text = nullptr;
    HRESULT hr = GetValueText(query, &text);
    if (hr == S_OK) *value = TextToInt(text);
    SysFreeString(text);
    return hr;
}
