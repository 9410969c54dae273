// SAX content handlers that collect the structure of an XPS package: content types,
// relationships, document references and page contents. They write no markup.
#pragma once

#include <map>
#include <vector>

#include "xpsfilter/framework/HeapString.h"
#include "xpsfilter/framework/SaxMarkupWriter.h"

// Content types the package pass knows, in index order.
constexpr int kContentTypeFixedDocumentSequence = 0;
constexpr int kContentTypeFixedDocument = 1;
constexpr int kContentTypeFixedPage = 2;
constexpr int kContentTypeRelationships = 19;
constexpr int kContentTypeCount = 20;
extern const char* const kPackageContentTypes[kContentTypeCount];

// Relationship types the package pass knows, in index order.
enum ERelationshipType {
    RelAnnotations = 0,
    RelSignatureDefinitions = 1,
    RelDiscardControl = 2,
    RelDocumentStructure = 3,
    RelPrintTicket = 4,
    RelRequiredResource = 5,
    RelRestrictedFont = 6,
    RelFixedRepresentation = 7,
    RelStoryFragments = 8,
    RelCoreProperties = 9,
    RelDigitalSignature = 10,
    RelDigitalSignatureCertificate = 11,
    RelDigitalSignatureOrigin = 12,
    RelThumbnail = 13,
};
constexpr int kRelationshipTypeCount = 14;
extern const char* const kPackageRelationshipTypes[kRelationshipTypeCount];

// Part names are narrow (UTF-8) texts in the archive's form: no leading '/'.
using PartName = CHeapStringA;

// UTF-8 copy of count wide characters; E_FAIL (raised) for text that is not valid UTF-16.
PartName NarrowName(const WCHAR* text, int count);

// The part a reference names, relative to the part `base` ("" for the package root): one
// leading '/' makes it absolute, otherwise it is resolved against base's folder; "." and ".."
// segments are removed and a fragment is dropped. HRESULT_FROM_WIN32(ERROR_INVALID_NAME) for a
// reference that is empty, has a scheme or authority, a backslash or an empty segment, or climbs
// above the package root.
HRESULT ResolvePartReference(const char* base, const char* reference, PartName* out);

// Index of a content type or relationship type, compared without regard to ASCII case.
// E_POINTER (null out), E_INVALIDARG (empty text), E_FAIL (unknown); the index is preset to
// the table's size.
HRESULT FindContentType(const char* text, int* index);
HRESULT FindRelationshipType(const char* text, int* index);

class CContentTypesHandler : public CSaxMarkupWriter {
public:
    CContentTypesHandler();
    ~CContentTypesHandler() override;

    // "Override" (PartName) and "Default" (Extension) elements; an empty content type ends the
    // parse with E_FAIL; a type outside the table is kept as kContentTypeCount ("other").
    HRESULT startElement(const WCHAR* namespaceUri, int namespaceUriLength, const WCHAR* localName,
                         int localNameLength, const WCHAR* qName, int qNameLength,
                         ISAXAttributes* attributes) override;

    // S_OK when the part's type (its Override, else the Default of its extension) is the
    // expected index; E_FAIL for another type; HRESULT_FROM_WIN32(ERROR_NOT_FOUND) when the
    // part has no type. E_POINTER (null), E_INVALIDARG (empty name).
    HRESULT CheckContentType(const char* partName, int expected);

private:
    std::map<PartName, int> types;       // by part name
    std::map<PartName, int> extensions;  // by extension, lower case
};

class CRelationshipsHandler : public CSaxMarkupWriter {
public:
    struct Relationship {
        PartName target;  // resolved against the source part
        int type;
    };
    using List = std::vector<Relationship>;

    CRelationshipsHandler();
    ~CRelationshipsHandler() override;

    // "Relationship" elements with Target and Type; a relationship without Target or with an
    // external target is ignored; an unknown or empty Type, or a target that leaves the
    // package, ends the parse.
    HRESULT startElement(const WCHAR* namespaceUri, int namespaceUriLength, const WCHAR* localName,
                         int localNameLength, const WCHAR* qName, int qNameLength,
                         ISAXAttributes* attributes) override;

    // The source part ("" for the package) whose relationships the next parse reads.
    HRESULT SetSource(const char* name);
    // The source's relationships in document order (owned by the handler, valid until it is
    // destroyed); HRESULT_FROM_WIN32(ERROR_NOT_FOUND) when none was read for it.
    HRESULT GetRelationships(const char* source, const List** out);

private:
    std::map<PartName, List> relationshipsBySource;
    PartName currentSource;
};

// Collects the "Source" attribute of one element name, resolved against the part parsed.
class CSourceListHandler : public CSaxMarkupWriter {
public:
    explicit CSourceListHandler(const WCHAR* elementName);
    ~CSourceListHandler() override;

    HRESULT startElement(const WCHAR* namespaceUri, int namespaceUriLength, const WCHAR* localName,
                         int localNameLength, const WCHAR* qName, int qNameLength,
                         ISAXAttributes* attributes) override;

    // The part being parsed: relative sources are resolved against it ("" for the root).
    HRESULT SetBase(const char* name);
    HRESULT ResetSources();
    HRESULT GetSources(std::vector<PartName>* out);

private:
    const WCHAR* element;
    PartName base;
    std::vector<PartName> sources;
};

// "DocumentReference" elements of a fixed document sequence.
class CDocumentSequenceHandler : public CSourceListHandler {
public:
    CDocumentSequenceHandler() : CSourceListHandler(u"DocumentReference") {}
};

// "PageContent" elements of a fixed document.
class CFixedDocumentHandler : public CSourceListHandler {
public:
    CFixedDocumentHandler() : CSourceListHandler(u"PageContent") {}
};
