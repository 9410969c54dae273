// XML DOM document and SAX reader of the platform, over libxml2.
//
// Interfaces derive from IUnknown only. Properties are get_xxx / put_xxx methods; texts are
// BSTRs (DOM) or counted wide strings (SAX). Every method returns an HRESULT.
//
// Classes (registered for CoCreateInstance when the library is loaded):
//   CLSID_DOMDocument60    answers IXMLDOMDocument2, IXMLDOMDocument, IXMLDOMNode, IStream
//   CLSID_SAXXMLReader60   answers ISAXXMLReader
//
// Security policy of every parse (DOM and SAX): a document type declaration is refused (no DTD,
// no external entity is ever read), the network is never used, entities are not substituted,
// and libxml2's limits on depth and entity expansion stay in force.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "platform/com/com.h"

// ---- result codes --------------------------------------------------------------------------
// Input is not well-formed XML (also: empty or truncated input).
constexpr HRESULT XML_E_PARSE_FAILED = MakeHr(0xC00CE501u);
// Input carries a document type declaration; refused before anything external is touched.
constexpr HRESULT XML_E_DTD_PROHIBITED = MakeHr(0xC00CE502u);
// Reading the input stream failed (the stream's own failure is kept when it gives one).
constexpr HRESULT XML_E_READ_FAILED = MakeHr(0xC00CE503u);
// An XPath expression that does not compile, or uses an undeclared prefix.
constexpr HRESULT XML_E_XPATH_INVALID = MakeHr(0xC00CE504u);
// An XPath expression whose result is not a node set.
constexpr HRESULT XML_E_XPATH_NOT_NODESET = MakeHr(0xC00CE505u);
// A SelectionNamespaces value that is not a list of xmlns declarations, or an unknown property.
constexpr HRESULT XML_E_BAD_PROPERTY = MakeHr(0xC00CE506u);
// A tree edit that the DOM does not allow (wrong node kind, cycle, node of another document).
constexpr HRESULT XML_E_BAD_EDIT = MakeHr(0xC00CE507u);
// A name that is not a valid XML (qualified) name.
constexpr HRESULT XML_E_BAD_NAME = MakeHr(0xC00CE508u);

// Text of the last parse or query failure on the calling thread (UTF-8, never null; empty when
// none). Valid until the next DOM or SAX call on the same thread.
const char* XmlLastErrorText();

// Deepest nesting of elements that a SAX parse accepts (the root is level 1); a deeper document
// fails with XML_E_PARSE_FAILED and a text naming the depth and the limit. Process-wide, default
// kXmlDefaultMaxDepth; 0 is taken as the default.
constexpr unsigned kXmlDefaultMaxDepth = 1000;
void XmlSetMaxDepth(unsigned levels);
unsigned XmlMaxDepth();

// Most attributes, namespace declarations included, that one start tag may carry; a start tag
// with more fails with XML_E_PARSE_FAILED and a text naming the limit and the line, before the
// parser reads the tag. Process-wide, default kXmlDefaultMaxAttributes; 0 is taken as the default.
constexpr unsigned kXmlDefaultMaxAttributes = 2000;
void XmlSetMaxAttributes(unsigned count);
unsigned XmlMaxAttributes();

// Every setting that can change what a parse answers for the same bytes, read once for a parse.
// A cache of parse results keys on the whole record (compared whole, or its bytes within a
// larger key), so that a setting added here becomes part of every key.
struct __attribute__((visibility("default"))) XmlParseSettings {
    uint32_t maxAttributes = kXmlDefaultMaxAttributes;
    uint32_t maxDepth = kXmlDefaultMaxDepth;
    uint32_t preserveWhiteSpace = 0;  // the DOM keeps text of white space only
    // The process-wide limits in force now, with the DOM's white-space setting.
    static XmlParseSettings Current(bool preserveWhiteSpace = false);
    bool operator==(const XmlParseSettings&) const = default;
};
static_assert(std::has_unique_object_representations_v<XmlParseSettings>, "its bytes hold every field and no padding");

// Scans markup on its way to the parser, in the pieces it is fed, and refuses it once a start
// tag has more than XmlMaxAttributes attributes (the parser's own check of them costs the square
// of their number). Counts the '=' of each start tag outside quoted values; comments, CDATA
// sections, processing instructions and declarations are skipped. UTF-16 input (told by its
// byte order mark or its first characters) is scanned in code units. Also refused, as the scan
// could not follow them: UCS-4 input (by its first characters or its byte order mark), EBCDIC
// input, an XML declaration naming an encoding whose markup characters are not those of ASCII
// (or not the code units the input began in), refused as soon as the name is read, and an XML
// declaration too long to follow.
class __attribute__((visibility("default"))) XmlMarkupGate {
public:
    XmlMarkupGate();
    explicit XmlMarkupGate(unsigned limit);
    // The bytes are UTF-8 whatever the declaration says (the declared encoding is not checked).
    void IgnoreDeclaredEncoding() { ignoreEncoding_ = true; }
    // Scans the next bytes; false once the input is refused (and for every later call).
    bool Scan(const char* data, size_t length);
    // Why the input was refused, without and with its place ("... (line L)").
    const std::string& Reason() const { return reason_; }
    std::string Error() const;
    // A whole document scanned at once: "" when it passes, else Error().
    static std::string Check(const char* data, size_t length);
    // Line and column (in code units) of the refused markup's '<'.
    uint64_t Line() const { return tagLine_; }
    uint64_t Column() const { return tagColumn_; }

private:
    enum class State : uint8_t { Text, Open, Bang, Comment, CData, Pi, Skip, Tag, Quoted };
    bool Decide();
    void Units(const unsigned char* p, const unsigned char* end);
    void Step(uint32_t c);
    void Refuse(const std::string& reason);
    void FollowDeclaration(uint32_t c);

    unsigned limit_;
    bool ignoreEncoding_ = false;
    int unitSize_ = 0;  // 0 until the first four bytes are seen
    bool bigEndian_ = false;
    unsigned char head_[4] = {};
    size_t headLength_ = 0;
    size_t skip_ = 0;  // bytes of a byte order mark still to pass
    int oddByte_ = -1;
    State state_ = State::Text;
    const char* expect_ = nullptr;  // rest of "<!--" or "<![CDATA[" still to match
    State opens_ = State::Text;
    unsigned count_ = 0;
    unsigned run_ = 0;  // closing characters seen in a row
    uint32_t quote_ = 0;
    bool atStart_ = true;
    bool declaration_ = false;
    bool declarationDone_ = false;  // its encoding checked, or no XML declaration
    std::string declarationText_;
    bool afterCr_ = false;
    uint64_t line_ = 1, column_ = 0, tagLine_ = 0, tagColumn_ = 0;
    std::string reason_;
};

// Registers DOMDocument60 and SAXXMLReader60 with CoRegisterClass. The library's constructor
// calls it; calling it again does nothing more. Every translation unit that includes this header
// calls it at start-up, so a program that only uses the ids still loads the library.
void XmlEnsureRegistered();
namespace platform_xml_detail {
inline const bool kRegistered = (XmlEnsureRegistered(), true);
}

// ---- node types ----------------------------------------------------------------------------
enum DOMNodeType : int32_t {
    NODE_INVALID = 0,
    NODE_ELEMENT = 1,
    NODE_ATTRIBUTE = 2,
    NODE_TEXT = 3,
    NODE_CDATA_SECTION = 4,
    NODE_ENTITY_REFERENCE = 5,
    NODE_ENTITY = 6,
    NODE_PROCESSING_INSTRUCTION = 7,
    NODE_COMMENT = 8,
    NODE_DOCUMENT = 9,
    NODE_DOCUMENT_TYPE = 10,
    NODE_DOCUMENT_FRAGMENT = 11,
    NODE_NOTATION = 12,
};

struct IXMLDOMNode;
struct IXMLDOMNodeList;
struct IXMLDOMNamedNodeMap;
struct IXMLDOMDocument;
struct IXMLDOMElement;
struct IXMLDOMAttribute;
struct IXMLDOMText;
struct IXMLDOMComment;
struct IXMLDOMCDATASection;
struct IXMLDOMProcessingInstruction;
struct IXMLDOMDocumentFragment;
struct IXMLDOMParseError;

// ---- DOM -----------------------------------------------------------------------------------
// Ordered list of nodes: child lists are live, selection results are fixed at selection time.
struct IXMLDOMNodeList : IUnknown {
    static constexpr GUID kIid = {0x2933BF82, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
    // Null and S_FALSE past the end.
    virtual HRESULT get_item(LONG index, IXMLDOMNode** item) = 0;
    virtual HRESULT get_length(LONG* length) = 0;
    // The next node of the walk; null and S_FALSE at the end.
    virtual HRESULT nextNode(IXMLDOMNode** next) = 0;
    virtual HRESULT reset() = 0;
};

// Attributes of an element, in document order; namespace declarations are attributes named
// "xmlns" or "xmlns:p".
struct IXMLDOMNamedNodeMap : IUnknown {
    static constexpr GUID kIid = {0x2933BF83, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
    // By qualified name; null and S_FALSE when absent.
    virtual HRESULT getNamedItem(BSTR name, IXMLDOMNode** item) = 0;
    // Adds or replaces an attribute node; answers the node now in the map.
    virtual HRESULT setNamedItem(IXMLDOMNode* newItem, IXMLDOMNode** nameItem) = 0;
    // Null and S_FALSE when absent.
    virtual HRESULT removeNamedItem(BSTR name, IXMLDOMNode** namedItem) = 0;
    virtual HRESULT get_item(LONG index, IXMLDOMNode** item) = 0;
    virtual HRESULT get_length(LONG* length) = 0;
    // By local name and namespace URI; null and S_FALSE when absent.
    virtual HRESULT getQualifiedItem(BSTR baseName, BSTR namespaceURI, IXMLDOMNode** item) = 0;
    virtual HRESULT removeQualifiedItem(BSTR baseName, BSTR namespaceURI, IXMLDOMNode** item) = 0;
    virtual HRESULT nextNode(IXMLDOMNode** next) = 0;
    virtual HRESULT reset() = 0;
};

struct IXMLDOMNode : IUnknown {
    static constexpr GUID kIid = {0x2933BF80, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
    // Qualified name for elements and attributes, "#text", "#comment", "#document", ...
    virtual HRESULT get_nodeName(BSTR* name) = 0;
    // VT_BSTR for attributes, text, comments, CDATA and processing instructions; VT_NULL else.
    virtual HRESULT get_nodeValue(VARIANT* value) = 0;
    virtual HRESULT put_nodeValue(VARIANT value) = 0;
    virtual HRESULT get_nodeType(DOMNodeType* type) = 0;
    // Null and S_FALSE when there is none (attributes have no parent).
    virtual HRESULT get_parentNode(IXMLDOMNode** parent) = 0;
    virtual HRESULT get_childNodes(IXMLDOMNodeList** childList) = 0;
    virtual HRESULT get_firstChild(IXMLDOMNode** firstChild) = 0;
    virtual HRESULT get_lastChild(IXMLDOMNode** lastChild) = 0;
    virtual HRESULT get_previousSibling(IXMLDOMNode** previousSibling) = 0;
    virtual HRESULT get_nextSibling(IXMLDOMNode** nextSibling) = 0;
    // Null and S_FALSE for nodes other than elements.
    virtual HRESULT get_attributes(IXMLDOMNamedNodeMap** attributeMap) = 0;
    // refChild: VT_UNKNOWN holding the node to insert before, or VT_EMPTY / VT_NULL to append.
    virtual HRESULT insertBefore(IXMLDOMNode* newChild, VARIANT refChild, IXMLDOMNode** outNewChild) = 0;
    virtual HRESULT replaceChild(IXMLDOMNode* newChild, IXMLDOMNode* oldChild, IXMLDOMNode** outOldChild) = 0;
    virtual HRESULT removeChild(IXMLDOMNode* childNode, IXMLDOMNode** oldChild) = 0;
    virtual HRESULT appendChild(IXMLDOMNode* newChild, IXMLDOMNode** outNewChild) = 0;
    virtual HRESULT hasChildNodes(VARIANT_BOOL* hasChild) = 0;
    virtual HRESULT get_ownerDocument(IXMLDOMDocument** document) = 0;
    virtual HRESULT cloneNode(VARIANT_BOOL deep, IXMLDOMNode** cloneRoot) = 0;
    // "element", "attribute", "text", ...
    virtual HRESULT get_nodeTypeString(BSTR* nodeType) = 0;
    // Concatenated text of the node and its descendants.
    virtual HRESULT get_text(BSTR* text) = 0;
    virtual HRESULT put_text(BSTR text) = 0;
    virtual HRESULT get_specified(VARIANT_BOOL* isSpecified) = 0;
    // The text as VT_BSTR (no data types are kept).
    virtual HRESULT get_nodeTypedValue(VARIANT* typedValue) = 0;
    virtual HRESULT put_nodeTypedValue(VARIANT typedValue) = 0;
    // VT_NULL (no data types are kept).
    virtual HRESULT get_dataType(VARIANT* dataTypeName) = 0;
    // E_NOTIMPL: data types are not supported by this DOM.
    virtual HRESULT put_dataType(BSTR dataTypeName) = 0;
    // The node serialised as XML text (a document without its XML declaration).
    virtual HRESULT get_xml(BSTR* xmlString) = 0;
    // XPath with the document's SelectionNamespaces, context this node; document order.
    virtual HRESULT selectNodes(BSTR queryString, IXMLDOMNodeList** resultList) = 0;
    // The first match in document order; null and S_FALSE when nothing matches.
    virtual HRESULT selectSingleNode(BSTR queryString, IXMLDOMNode** resultNode) = 0;
    virtual HRESULT get_parsed(VARIANT_BOOL* isParsed) = 0;
    // Empty strings (S_FALSE for prefix / URI) when the node has none.
    virtual HRESULT get_namespaceURI(BSTR* namespaceURI) = 0;
    virtual HRESULT get_prefix(BSTR* prefixString) = 0;
    virtual HRESULT get_baseName(BSTR* nameString) = 0;
};

struct IXMLDOMAttribute : IXMLDOMNode {
    static constexpr GUID kIid = {0x2933BF85, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
    virtual HRESULT get_name(BSTR* attributeName) = 0;
    virtual HRESULT get_value(VARIANT* attributeValue) = 0;
    // Any VARIANT convertible to text.
    virtual HRESULT put_value(VARIANT attributeValue) = 0;
};

struct IXMLDOMElement : IXMLDOMNode {
    static constexpr GUID kIid = {0x2933BF86, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
    virtual HRESULT get_tagName(BSTR* tagName) = 0;
    // VT_BSTR; VT_NULL and S_FALSE when absent.
    virtual HRESULT getAttribute(BSTR name, VARIANT* value) = 0;
    // Value: any VARIANT convertible to text. "xmlns" / "xmlns:p" declare namespaces.
    virtual HRESULT setAttribute(BSTR name, VARIANT value) = 0;
    // S_FALSE when absent.
    virtual HRESULT removeAttribute(BSTR name) = 0;
    virtual HRESULT getAttributeNode(BSTR name, IXMLDOMAttribute** attributeNode) = 0;
    // Adds or replaces; answers the replaced attribute (null when none).
    virtual HRESULT setAttributeNode(IXMLDOMAttribute* domAttribute, IXMLDOMAttribute** attributeNode) = 0;
    virtual HRESULT removeAttributeNode(IXMLDOMAttribute* domAttribute, IXMLDOMAttribute** attributeNode) = 0;
    // Descendant elements by qualified name ("*" for all), document order.
    virtual HRESULT getElementsByTagName(BSTR tagName, IXMLDOMNodeList** resultList) = 0;
    // Merges adjacent text nodes below the element.
    virtual HRESULT normalize() = 0;
};

struct IXMLDOMCharacterData : IXMLDOMNode {
    static constexpr GUID kIid = {0x2933BF84, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
    virtual HRESULT get_data(BSTR* data) = 0;
    virtual HRESULT put_data(BSTR data) = 0;
    // In UTF-16 code units.
    virtual HRESULT get_length(LONG* dataLength) = 0;
    virtual HRESULT appendData(BSTR data) = 0;
};

struct IXMLDOMText : IXMLDOMCharacterData {
    static constexpr GUID kIid = {0x2933BF87, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
};

struct IXMLDOMComment : IXMLDOMCharacterData {
    static constexpr GUID kIid = {0x2933BF88, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
};

struct IXMLDOMCDATASection : IXMLDOMText {
    static constexpr GUID kIid = {0x2933BF8A, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
};

struct IXMLDOMProcessingInstruction : IXMLDOMNode {
    static constexpr GUID kIid = {0x2933BF89, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
    virtual HRESULT get_target(BSTR* name) = 0;
    virtual HRESULT get_data(BSTR* value) = 0;
    virtual HRESULT put_data(BSTR value) = 0;
};

struct IXMLDOMDocumentFragment : IXMLDOMNode {
    static constexpr GUID kIid = {0x3EFAA413, 0x272F, 0x11D2, {0x83, 0x6F, 0x00, 0x00, 0xF8, 0x7A, 0x77, 0x82}};
};

// Details of the last failed load of a document; errorCode 0 after a successful load.
struct IXMLDOMParseError : IUnknown {
    static constexpr GUID kIid = {0x3EFAA426, 0x272F, 0x11D2, {0x83, 0x6F, 0x00, 0x00, 0xF8, 0x7A, 0x77, 0x82}};
    virtual HRESULT get_errorCode(LONG* errorCode) = 0;
    virtual HRESULT get_url(BSTR* urlString) = 0;
    // S_FALSE and null when there was no error.
    virtual HRESULT get_reason(BSTR* reasonString) = 0;
    virtual HRESULT get_srcText(BSTR* sourceString) = 0;
    virtual HRESULT get_line(LONG* lineNumber) = 0;
    virtual HRESULT get_linepos(LONG* linePosition) = 0;
    virtual HRESULT get_filepos(LONG* filePosition) = 0;
};

// A document also answers IStream: reading gives its persisted XML (UTF-8 with an XML
// declaration, taken when the stream is obtained; the end reads as 0 bytes with S_OK); data
// written to the stream replaces the document's whole content once the stream is rewound
// with Seek, committed or released (Seek answers XML_E_PARSE_FAILED when the written data is
// not acceptable XML, and the document is then empty). Each query gives a new stream.
struct IXMLDOMDocument : IXMLDOMNode {
    static constexpr GUID kIid = {0x2933BF81, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
    // Null and S_FALSE when the document has no root.
    virtual HRESULT get_documentElement(IXMLDOMElement** domElement) = 0;
    virtual HRESULT putref_documentElement(IXMLDOMElement* domElement) = 0;
    // New nodes belong to the document but are not in its tree until inserted.
    virtual HRESULT createElement(BSTR tagName, IXMLDOMElement** element) = 0;
    virtual HRESULT createDocumentFragment(IXMLDOMDocumentFragment** docFrag) = 0;
    virtual HRESULT createTextNode(BSTR data, IXMLDOMText** text) = 0;
    virtual HRESULT createComment(BSTR data, IXMLDOMComment** comment) = 0;
    virtual HRESULT createCDATASection(BSTR data, IXMLDOMCDATASection** cdata) = 0;
    virtual HRESULT createProcessingInstruction(BSTR target, BSTR data, IXMLDOMProcessingInstruction** pi) = 0;
    virtual HRESULT createAttribute(BSTR name, IXMLDOMAttribute** attribute) = 0;
    virtual HRESULT getElementsByTagName(BSTR tagName, IXMLDOMNodeList** resultList) = 0;
    // type: a VARIANT holding the node type number (VT_I4 and the like) or its name
    // ("element", "attribute", ...); name qualified; namespaceURI may be null or empty.
    virtual HRESULT createNode(VARIANT type, BSTR name, BSTR namespaceURI, IXMLDOMNode** node) = 0;
    // source: VT_UNKNOWN holding an IStream or ISequentialStream (read to its end), or a
    // document (copied). VARIANT_TRUE and S_OK on success; VARIANT_FALSE and S_FALSE when the
    // input is not acceptable XML (the document stays empty, get_parseError and XmlLastErrorText
    // tell why); a failure HRESULT for a bad argument. File names (VT_BSTR) are refused.
    virtual HRESULT load(VARIANT xmlSource, VARIANT_BOOL* isSuccessful) = 0;
    // 4 (completed) always: loads are synchronous.
    virtual HRESULT get_readyState(LONG* value) = 0;
    virtual HRESULT get_parseError(IXMLDOMParseError** errorObj) = 0;
    virtual HRESULT get_async(VARIANT_BOOL* isAsync) = 0;
    // Accepted and ignored: loads are synchronous.
    virtual HRESULT put_async(VARIANT_BOOL isAsync) = 0;
    // As load, from text.
    virtual HRESULT loadXML(BSTR bstrXML, VARIANT_BOOL* isSuccessful) = 0;
    // destination: VT_UNKNOWN holding an IStream / ISequentialStream, or another document.
    // Writes the persisted XML (UTF-8 with an XML declaration).
    virtual HRESULT save(VARIANT destination) = 0;
    virtual HRESULT get_validateOnParse(VARIANT_BOOL* isValidating) = 0;
    // Only VARIANT_FALSE is accepted (no DTDs are read).
    virtual HRESULT put_validateOnParse(VARIANT_BOOL isValidating) = 0;
    virtual HRESULT get_resolveExternals(VARIANT_BOOL* isResolving) = 0;
    // Only VARIANT_FALSE is accepted (nothing external is ever read).
    virtual HRESULT put_resolveExternals(VARIANT_BOOL isResolving) = 0;
    // Default VARIANT_FALSE: white-space-only text between elements is dropped on load.
    virtual HRESULT get_preserveWhiteSpace(VARIANT_BOOL* isPreserving) = 0;
    virtual HRESULT put_preserveWhiteSpace(VARIANT_BOOL isPreserving) = 0;
};

struct IXMLDOMDocument2 : IXMLDOMDocument {
    static constexpr GUID kIid = {0x2933BF95, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
    // "SelectionLanguage": only "XPath" is accepted (the default).
    // "SelectionNamespaces": space-separated declarations xmlns:p='uri' or xmlns:p="uri"
    //   (an empty text clears them); replaces the earlier value.
    // Others give XML_E_BAD_PROPERTY.
    virtual HRESULT setProperty(BSTR name, VARIANT value) = 0;
    virtual HRESULT getProperty(BSTR name, VARIANT* value) = 0;
};

// ---- SAX -----------------------------------------------------------------------------------
struct ISAXLocator : IUnknown {
    static constexpr GUID kIid = {0x9B7E472A, 0x0DE4, 0x4640, {0xBF, 0xF3, 0x84, 0xD3, 0x8A, 0x05, 0x1C, 0x31}};
    virtual HRESULT getColumnNumber(int* column) = 0;
    virtual HRESULT getLineNumber(int* line) = 0;
    virtual HRESULT getPublicId(const WCHAR** publicId) = 0;
    virtual HRESULT getSystemId(const WCHAR** systemId) = 0;
};

// The attributes of one startElement, in document order, namespace declarations among them
// (qualified name "xmlns" or "xmlns:p", URI "http://www.w3.org/2000/xmlns/"). Texts handed out
// are valid during the callback only; they are not terminated, use the lengths.
// E_INVALIDARG for an index outside 0 .. length-1; E_INVALIDARG for a name not present.
struct ISAXAttributes : IUnknown {
    static constexpr GUID kIid = {0xF078ABE1, 0x45D2, 0x4832, {0x91, 0xEA, 0x44, 0x66, 0xCE, 0x2F, 0x25, 0xC9}};
    virtual HRESULT getLength(int* length) = 0;
    virtual HRESULT getURI(int index, const WCHAR** uri, int* uriLength) = 0;
    virtual HRESULT getLocalName(int index, const WCHAR** localName, int* localNameLength) = 0;
    virtual HRESULT getQName(int index, const WCHAR** qName, int* qNameLength) = 0;
    virtual HRESULT getName(int index, const WCHAR** uri, int* uriLength, const WCHAR** localName,
                            int* localNameLength, const WCHAR** qName, int* qNameLength) = 0;
    virtual HRESULT getIndexFromName(const WCHAR* uri, int uriLength, const WCHAR* localName,
                                     int localNameLength, int* index) = 0;
    virtual HRESULT getIndexFromQName(const WCHAR* qName, int qNameLength, int* index) = 0;
    // Always "CDATA" (no DTD is read).
    virtual HRESULT getType(int index, const WCHAR** type, int* typeLength) = 0;
    virtual HRESULT getTypeFromName(const WCHAR* uri, int uriLength, const WCHAR* localName,
                                    int localNameLength, const WCHAR** type, int* typeLength) = 0;
    virtual HRESULT getTypeFromQName(const WCHAR* qName, int qNameLength, const WCHAR** type,
                                     int* typeLength) = 0;
    // The value with character and predefined entity references resolved.
    virtual HRESULT getValue(int index, const WCHAR** value, int* valueLength) = 0;
    virtual HRESULT getValueFromName(const WCHAR* uri, int uriLength, const WCHAR* localName,
                                     int localNameLength, const WCHAR** value, int* valueLength) = 0;
    virtual HRESULT getValueFromQName(const WCHAR* qName, int qNameLength, const WCHAR** value,
                                      int* valueLength) = 0;
};

// Callbacks of a parse; a failure returned by any of them stops the parse, and parse returns it.
struct ISAXContentHandler : IUnknown {
    static constexpr GUID kIid = {0x1545CDFA, 0x9E4E, 0x4497, {0xA8, 0xA4, 0x2B, 0xF7, 0xD0, 0x11, 0x2C, 0x44}};
    virtual HRESULT putDocumentLocator(ISAXLocator* locator) = 0;
    virtual HRESULT startDocument() = 0;
    virtual HRESULT endDocument() = 0;
    virtual HRESULT startPrefixMapping(const WCHAR* prefix, int prefixLength, const WCHAR* uri,
                                       int uriLength) = 0;
    virtual HRESULT endPrefixMapping(const WCHAR* prefix, int prefixLength) = 0;
    virtual HRESULT startElement(const WCHAR* namespaceUri, int namespaceUriLength,
                                 const WCHAR* localName, int localNameLength, const WCHAR* qName,
                                 int qNameLength, ISAXAttributes* attributes) = 0;
    virtual HRESULT endElement(const WCHAR* namespaceUri, int namespaceUriLength,
                               const WCHAR* localName, int localNameLength, const WCHAR* qName,
                               int qNameLength) = 0;
    virtual HRESULT characters(const WCHAR* chars, int charsLength) = 0;
    virtual HRESULT ignorableWhitespace(const WCHAR* chars, int charsLength) = 0;
    virtual HRESULT processingInstruction(const WCHAR* target, int targetLength, const WCHAR* data,
                                          int dataLength) = 0;
    virtual HRESULT skippedEntity(const WCHAR* name, int nameLength) = 0;
};

struct ISAXXMLReader : IUnknown {
    static constexpr GUID kIid = {0xA4F96ED0, 0xF829, 0x476E, {0x81, 0xC0, 0xCD, 0xC7, 0xBD, 0x2A, 0x08, 0x02}};
    // Null and S_OK when none is set.
    virtual HRESULT getContentHandler(ISAXContentHandler** handler) = 0;
    // Null clears the handler.
    virtual HRESULT putContentHandler(ISAXContentHandler* handler) = 0;
    // input: VT_UNKNOWN holding an ISequentialStream or IStream (read from where it stands, in
    // blocks, never held whole), or VT_BSTR holding the XML text itself. The encoding is taken
    // from a byte order mark or the XML declaration (UTF-8 by default; UTF-16 LE/BE).
    // S_OK after a complete parse; the first failing callback's HRESULT; XML_E_PARSE_FAILED,
    // XML_E_DTD_PROHIBITED or XML_E_READ_FAILED (XmlLastErrorText tells why, with the line and
    // column, or the byte offset for bytes that are not valid in the input's encoding; elements
    // nested deeper than XmlMaxDepth or with more attributes than XmlMaxAttributes fail as
    // XML_E_PARSE_FAILED); E_INVALIDARG for another kind
    // of input. Without a content handler the input is only checked.
    virtual HRESULT parse(VARIANT input) = 0;
};

// ---- class and interface ids ---------------------------------------------------------------
inline constexpr CLSID CLSID_DOMDocument60 = {0x88D96A05, 0xF192, 0x11D4, {0xA6, 0x5F, 0x00, 0x40, 0x96, 0x32, 0x51, 0xE5}};
inline constexpr CLSID CLSID_SAXXMLReader60 = {0x88D96A0C, 0xF192, 0x11D4, {0xA6, 0x5F, 0x00, 0x40, 0x96, 0x32, 0x51, 0xE5}};

inline constexpr const IID& IID_IXMLDOMNode = IXMLDOMNode::kIid;
inline constexpr const IID& IID_IXMLDOMNodeList = IXMLDOMNodeList::kIid;
inline constexpr const IID& IID_IXMLDOMNamedNodeMap = IXMLDOMNamedNodeMap::kIid;
inline constexpr const IID& IID_IXMLDOMDocument = IXMLDOMDocument::kIid;
inline constexpr const IID& IID_IXMLDOMDocument2 = IXMLDOMDocument2::kIid;
inline constexpr const IID& IID_IXMLDOMElement = IXMLDOMElement::kIid;
inline constexpr const IID& IID_IXMLDOMAttribute = IXMLDOMAttribute::kIid;
inline constexpr const IID& IID_IXMLDOMCharacterData = IXMLDOMCharacterData::kIid;
inline constexpr const IID& IID_IXMLDOMText = IXMLDOMText::kIid;
inline constexpr const IID& IID_IXMLDOMComment = IXMLDOMComment::kIid;
inline constexpr const IID& IID_IXMLDOMCDATASection = IXMLDOMCDATASection::kIid;
inline constexpr const IID& IID_IXMLDOMProcessingInstruction = IXMLDOMProcessingInstruction::kIid;
inline constexpr const IID& IID_IXMLDOMDocumentFragment = IXMLDOMDocumentFragment::kIid;
inline constexpr const IID& IID_IXMLDOMParseError = IXMLDOMParseError::kIid;
inline constexpr const IID& IID_ISAXXMLReader = ISAXXMLReader::kIid;
inline constexpr const IID& IID_ISAXContentHandler = ISAXContentHandler::kIid;
inline constexpr const IID& IID_ISAXAttributes = ISAXAttributes::kIid;
inline constexpr const IID& IID_ISAXLocator = ISAXLocator::kIid;
