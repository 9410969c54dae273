// A print ticket or print capabilities document held in a DOM, with the namespace prefixes
// its root declares, and the reads and writes of Print Schema elements built on them.
#pragma once

#include "platform/com/com.h"
#include "platform/xml/msxml.h"

// What every read answers for an absent feature, option, property or value.
inline constexpr HRESULT kPrintSchemaNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

class CPrintSchemaDocument {
public:
    // Learns the prefixes the root declares and selects XPath in the framework namespace under
    // the document's own framework prefix. Throws CXDException: E_PENDING for a null document,
    // E_FAIL when the root is not the expected element or lacks a prefixed declaration of the
    // framework namespace, or the DOM's failure.
    CPrintSchemaDocument(const WCHAR* rootName, const WCHAR* privateNamespace, bool addMissing,
                         IXMLDOMDocument2* document);
    CPrintSchemaDocument(const CPrintSchemaDocument&) = delete;
    CPrintSchemaDocument& operator=(const CPrintSchemaDocument&) = delete;
    virtual ~CPrintSchemaDocument();

    // ---- document and namespaces ------------------------------------------------------------
    // S_OK and "prefix:" in *prefix (old text freed); S_FALSE when the root does not declare
    // the namespace and addMissing is false; E_FAIL when the namespace is declared on the root
    // only as the default namespace. With addMissing the declaration is added under the
    // preferred prefix, or the first free "nsNNNN" when there is none.
    HRESULT DeclareNamespace(const WCHAR* namespaceUri, BSTR* prefix, bool addMissing,
                             const WCHAR* preferredPrefix);
    // The root element; S_FALSE and null when the document has none of the expected name.
    HRESULT GetRootElement(IXMLDOMNode** root);
    // S_OK with the first match, S_FALSE with null, E_INVALIDARG for an empty query,
    // E_PENDING without a document, or the DOM's error.
    HRESULT SelectNode(BSTR query, IXMLDOMNode** node);
    // E_FAIL for an empty query.
    HRESULT SelectNodes(BSTR query, IXMLDOMNodeList** nodes);

    // ---- reads (absent: kPrintSchemaNotFound) -----------------------------------------------
    HRESULT NodeExists(BSTR query);
    HRESULT FindFeature(const WCHAR* featureName, IXMLDOMNode** feature = nullptr);
    // The selected option's name with its prefix stripped; *isPrivate (when given) tells
    // whether that prefix was the private keywords prefix.
    HRESULT GetFeatureOption(const WCHAR* namePrefix, const WCHAR* featureName, BSTR* optionName,
                             BOOL* isPrivate = nullptr);
    HRESULT GetKeywordFeatureOption(const WCHAR* featureName, BSTR* optionName,
                                    BOOL* isPrivate = nullptr);
    HRESULT GetPrivateFeatureOption(const WCHAR* featureName, BSTR* optionName,
                                    BOOL* isPrivate = nullptr);
    HRESULT StripKeywordPrefix(BSTR* name, BOOL* isPrivate = nullptr);
    HRESULT GetScoredPropertyText(const WCHAR* featureName, const WCHAR* propertyName, BSTR* value);
    HRESULT GetScoredPropertyInt(const WCHAR* featureName, const WCHAR* propertyName, INT* value);
    // S_FALSE when the node has no such attribute.
    HRESULT GetAttributeText(IXMLDOMNode* node, const WCHAR* attributeName, BSTR* value);
    // The value of the selected node: its Value child, or the ParameterInit its ParameterRef
    // child names. S_FALSE when absent (not mapped).
    HRESULT GetValue(BSTR query, BSTR* value);
    HRESULT GetValueText(BSTR query, BSTR* value);
    HRESULT GetValueInt(BSTR query, INT* value);

    // Base-10 text to a number: white space, an optional sign, digits up to the first other
    // character; 0 without digits or for null; saturates at the 32-bit limits.
    static INT TextToInt(const WCHAR* text);

    // ---- writes -----------------------------------------------------------------------------
    HRESULT DeleteNode(IXMLDOMNode* node);
    // Removes every keyword Feature of that name with the ParameterInits its ParameterRefs
    // name; S_FALSE at the normal end.
    HRESULT DeleteFeature(const WCHAR* featureName);
    HRESULT DeleteReferencedParameterInits(IXMLDOMNodeList* references,
                                           IXMLDOMNodeList* initialisers);
    // Removes the first ParameterInit named pskPrefix + name; S_FALSE when there is none.
    HRESULT DeleteParameterInit(const WCHAR* parameterName);

    HRESULT CreateElement(const WCHAR* qualifiedName, const WCHAR* namespaceUri,
                          IXMLDOMElement** element = nullptr);
    HRESULT AddAttribute(IXMLDOMElement* element, const WCHAR* attributeName,
                         const WCHAR* namespaceUri, const WCHAR* value);

    HRESULT CreateFeature(BOOL isPrivate, const WCHAR* featureName, IXMLDOMElement** feature,
                          IXMLDOMElement** option);
    HRESULT CreateFeatureOption(BOOL featurePrivate, const WCHAR* featureName, BOOL optionPrivate,
                                const WCHAR* optionName, IXMLDOMElement** feature,
                                IXMLDOMElement** option);
    HRESULT CreateKeywordFeatureOption(const WCHAR* featureName, const WCHAR* optionName,
                                       IXMLDOMElement** feature, IXMLDOMElement** option);

    HRESULT CreateScoredProperty(const WCHAR* namePrefix, const WCHAR* name,
                                 IXMLDOMElement** property);
    HRESULT CreateValueScoredProperty(const WCHAR* namePrefix, const WCHAR* name,
                                      const WCHAR* type, const WCHAR* text,
                                      IXMLDOMElement** property);
    HRESULT CreateIntegerScoredProperty(const WCHAR* namePrefix, const WCHAR* name, INT value,
                                        IXMLDOMElement** property);
    HRESULT CreateKeywordIntegerScoredProperty(const WCHAR* name, INT value,
                                               IXMLDOMElement** property);
    HRESULT CreateRefScoredProperty(const WCHAR* namePrefix, const WCHAR* name,
                                    IXMLDOMElement* reference, IXMLDOMElement** property);
    HRESULT CreateKeywordRefScoredProperty(const WCHAR* name, IXMLDOMElement* reference,
                                           IXMLDOMElement** property);

    // Neither element is attached; `reference` may be null when it is not wanted.
    HRESULT CreateParameterInit(const WCHAR* namePrefix, const WCHAR* name, const WCHAR* type,
                                const WCHAR* text, IXMLDOMElement** reference,
                                IXMLDOMElement** initialiser);
    HRESULT CreateIntegerParameterInit(const WCHAR* name, INT value, IXMLDOMElement** reference,
                                       IXMLDOMElement** initialiser);

    // ---- accessors --------------------------------------------------------------------------
    IXMLDOMDocument2* GetDocument() const { return document.Get(); }
    BSTR GetRootName() const { return rootName; }
    bool IsCapabilities() const { return isCapabilities != 0; }
    // Prefixes with their colon, null while the root does not declare the namespace.
    BSTR GetXsdPrefix() const { return xsdPrefix; }
    BSTR GetXsiPrefix() const { return xsiPrefix; }
    BSTR GetPsfPrefix() const { return psfPrefix; }
    BSTR GetPskPrefix() const { return pskPrefix; }
    BSTR GetPrivatePrefix() const { return privatePrefix; }
    BSTR GetPrivateNamespace() const { return privateNamespace; }
    bool IsPrivateDeclared() const { return privateDeclared != 0; }

protected:
    ComPtr<IXMLDOMDocument2> document;
    ComBstr rootName;
    INT isCapabilities = 0;
    ComBstr xsdPrefix;
    ComBstr xsiPrefix;
    ComBstr psfPrefix;
    ComBstr pskPrefix;
    ComBstr privatePrefix;
    ComBstr privateNamespace;
    INT privateDeclared = 0;

private:
    // The list's next node that has a "name" attribute, with that name: S_OK; S_FALSE (and
    // null) at the end of the list; failures of the list or the attribute as they are.
    HRESULT NextNamedNode(IXMLDOMNodeList* list, IXMLDOMNode** node, BSTR* name);
    void Construct(const WCHAR* rootNameText, const WCHAR* privateUri, bool addMissing,
                   IXMLDOMDocument2* dom);
    HRESULT SetSelectionNamespaces(const WCHAR* xpathPrefix);
    // `xpathPrefix`: the selection prefix (no colon) of the framework namespace in force.
    HRESULT DeclareNamespaceWith(const WCHAR* xpathPrefix, const WCHAR* namespaceUri,
                                 BSTR* prefix, bool addMissing, const WCHAR* preferredPrefix);
    HRESULT SelectRoot(const WCHAR* xpathPrefix, IXMLDOMNode** root);
};

class CPrintTicketDocument : public CPrintSchemaDocument {
public:
    CPrintTicketDocument(const WCHAR* privateNamespace, bool addMissing,
                         IXMLDOMDocument2* document);
    ~CPrintTicketDocument() override;
};

class CPrintCapabilitiesDocument : public CPrintSchemaDocument {
public:
    CPrintCapabilitiesDocument(const WCHAR* privateNamespace, bool addMissing,
                               IXMLDOMDocument2* document);
    ~CPrintCapabilitiesDocument() override;
};
