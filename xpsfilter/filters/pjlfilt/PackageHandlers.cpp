// The SAX handlers that collect a package's content types, relationships and references.
#include "xpsfilter/filters/pjlfilt/PackageHandlers.h"

#include <string>
#include <string_view>

#include "platform/pipeline/package/part_reference.h"
#include "platform/win32/win32.h"
#include "xpsfilter/framework/XDException.h"

// Collects, while package markup is parsed, what the package says about its parts: their content
// types, their relationships and the sources named by one kind of element. Each handler reads an
// element's attributes through VisitAttributes, turns the values into UTF-8 names and keeps the
// result for later questions. Relationship targets and sources are resolved to part names without
// a leading slash, against a base that has to be set before the parse. Content and relationship
// types are kept as positions in the two tables here, so the order of the entries is part of their
// meaning.
const char* const kPackageContentTypes[kContentTypeCount] = {
    "application/vnd.ms-package.xps-fixeddocumentsequence+xml",
    "application/vnd.ms-package.xps-fixeddocument+xml",
    "application/vnd.ms-package.xps-fixedpage+xml",
    "application/vnd.ms-package.xps-discard-control+xml",
    "application/vnd.ms-package.xps-documentstructure+xml",
    "application/vnd.ms-opentype",
    "application/vnd.ms-color.iccprofile",
    "application/vnd.ms-package.obfuscated-opentype",
    "application/vnd.ms-printing.printticket+xml",
    "application/vnd.ms-package.xps-resourcedictionary+xml",
    "application/vnd.ms-package.xps-storyfragments+xml",
    "image/jpeg",
    "image/png",
    "image/tiff",
    "image/vnd.ms-photo",
    "application/vnd.openxmlformats-package.core-properties+xml",
    "application/vnd.openxmlformats-package.digital-signature-certificate",
    "application/vnd.openxmlformats-package.digital-signature-origin",
    "application/vnd.openxmlformats-package.digital-signature-xmlsignature+xml",
    "application/vnd.openxmlformats-package.relationships+xml",
};

// FindRelationshipType hands out positions in this table, so moving an entry changes what every
// stored index means. The count must match the list: a larger one would leave null entries, which
// the comparison would read through.
const char* const kPackageRelationshipTypes[kRelationshipTypeCount] = {
    "http://schemas.microsoft.com/xps/2005/06/annotations",
    "http://schemas.microsoft.com/xps/2005/06/signature-definitions",
    "http://schemas.microsoft.com/xps/2005/06/discard-control",
    "http://schemas.microsoft.com/xps/2005/06/documentstructure",
    "http://schemas.microsoft.com/xps/2005/06/printticket",
    "http://schemas.microsoft.com/xps/2005/06/required-resource",
    "http://schemas.microsoft.com/xps/2005/06/restricted-font",
    "http://schemas.microsoft.com/xps/2005/06/fixedrepresentation",
    "http://schemas.microsoft.com/xps/2005/06/storyfragments",
    "http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties",
    "http://schemas.openxmlformats.org/package/2006/relationships/digital-signature/signature",
    "http://schemas.openxmlformats.org/package/2006/relationships/digital-signature/certificate",
    "http://schemas.openxmlformats.org/package/2006/relationships/digital-signature/origin",
    "http://schemas.openxmlformats.org/package/2006/relationships/metadata/thumbnail",
};

namespace {

// Folds only A to Z and ignores the locale; all other bytes, such as those of UTF-8 sequences,
// stay as they are.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringAsciiCase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (LowerAscii(*a) != LowerAscii(*b)) return false;
    // The loop stops at the end of the shorter text, so the two are equal only when both have
    // ended. "image/pn" against "image/png" stops with a terminator against 'g' and fails.
    return *a == *b;
}

// On a failure with a valid index pointer, *index holds count, one past the last entry, which
// callers can keep as "not in the table". Null or empty text gives E_INVALIDARG, and text that is
// not listed gives E_FAIL.
HRESULT FindInTable(const char* text, int* index, const char* const* table, int count) {
    if (!index) return E_POINTER;
    *index = count;
    if (!text || !*text) return E_INVALIDARG;
    for (int i = 0; i < count; ++i) {
        if (EqualsIgnoringAsciiCase(text, table[i])) {
            *index = i;
            return S_OK;
        }
    }
    return E_FAIL;
}

// The common opening of every startElement.
HRESULT CheckElementArguments(const WCHAR* qName, int qNameLength, ISAXAttributes* attributes) {
    if (!qName || !attributes) return E_POINTER;
    if (qNameLength <= 0) return E_INVALIDARG;
    return S_OK;
}

// Calls visit(name, nameLength, value, valueLength) for each attribute until one fails to be
// read.
template <class Visit>
void VisitAttributes(ISAXAttributes* attributes, Visit&& visit) {
    ForEachAttribute(attributes, UnreadableValue::Fail,
                     [&](const WCHAR* qName, int qNameLength, const WCHAR* value, int valueLength) -> HRESULT {
                         if (!qName || qNameLength < 0 || valueLength < 0) return E_FAIL;
                         // A null value is passed on as an empty text of length 0, so visitors
                         // need no null test of their own.
                         visit(qName, qNameLength, value ? value : u"", value ? valueLength : 0);
                         return S_OK;
                     });
}

// "Docs/A.XML" gives "xml", and a name without an extension gives an empty key. The folding must
// match the one used when Default elements are stored, or the lookup in CheckContentType would
// miss.
std::string ExtensionKey(const char* name) {
    const char* ext = PathFindExtensionA(name);
    std::string key = (ext && *ext == '.') ? ext + 1 : "";
    for (char& c : key) c = LowerAscii(c);
    return key;
}

}  // namespace

// The text is taken by its count and need not be terminated; null or an empty count gives an empty
// name. Text that is not valid UTF-16, such as a lone surrogate, raises CXDException(E_FAIL)
// instead of being replaced, so calls belong inside a ComBoundary.
PartName NarrowName(const WCHAR* text, int count) {
    PartName out;
    out.EnsureBuffer();
    if (!text || count <= 0) return out;
    // This first call only measures. As the count is given explicitly, the size holds no
    // terminator.
    int bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, count, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) throw CXDException(E_FAIL);
    std::string utf8(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, count, utf8.data(), bytes, nullptr, nullptr);
    // A zero character inside the text would cut the name short wherever it is read as a C string,
    // so two different names could pass for one.
    if (utf8.find('\0') != std::string::npos) throw CXDException(E_FAIL);
    out.Assign(utf8.c_str(), bytes);
    return out;
}

// With the base "Docs/1/FixedDoc.fdoc", the reference "Pages/1.fpage" gives
// "Docs/1/Pages/1.fpage". An empty base stands for the package root, as the slash put before it
// makes it "/". On failure *out keeps its old value.
HRESULT ResolvePartReference(const char* base, const char* reference, PartName* out) {
    if (!base || !reference || !out) return E_POINTER;
    const HRESULT invalid = HRESULT_FROM_WIN32(ERROR_INVALID_NAME);
    return ComBoundary([&]() -> HRESULT {
        std::string_view ref(reference);
        // The fragment goes first, so a '?' or "//" behind the '#' does not make the reference
        // invalid. Without a '#', find gives npos and the whole text is kept.
        ref = ref.substr(0, ref.find('#'));
        // A query, an authority or an empty segment.
        if (ref.find('?') != std::string_view::npos || ref.find("//") != std::string_view::npos) return invalid;
        std::string name;
        if (!xpspackage::ResolveReference<char>("/" + std::string(base), ref, &name, nullptr)) return invalid;
        if (name.back() == '/') return invalid;  // a folder, not a part
        // Drops the leading slash, the form in which part names are kept and compared here.
        PartName result(name.c_str() + 1);
        out->Swap(result);
        return S_OK;
    });
}

HRESULT FindContentType(const char* text, int* index) {
    return FindInTable(text, index, kPackageContentTypes, kContentTypeCount);
}

HRESULT FindRelationshipType(const char* text, int* index) {
    return FindInTable(text, index, kPackageRelationshipTypes, kRelationshipTypeCount);
}

// ---- CContentTypesHandler ---------------------------------------------------------------------

CContentTypesHandler::CContentTypesHandler() : CSaxMarkupWriter(nullptr) {}
CContentTypesHandler::~CContentTypesHandler() = default;

// Override elements fill the table by part name and Default elements the one by extension; other
// elements are passed over with S_OK.
HRESULT CContentTypesHandler::startElement(const WCHAR*, int, const WCHAR*, int, const WCHAR* qName,
                                           int qNameLength, ISAXAttributes* attributes) {
    HRESULT hr = CheckElementArguments(qName, qNameLength, attributes);
    if (FAILED(hr)) return hr;
    bool isOverride = NameIs(qName, qNameLength, u"Override");
    if (!isOverride && !NameIs(qName, qNameLength, u"Default")) return S_OK;
    return ComBoundary([&]() -> HRESULT {
        PartName key, type;
        bool keyIsExtension = false;
        key.EnsureBuffer();
        type.EnsureBuffer();
        VisitAttributes(attributes, [&](const WCHAR* name, int nameLength, const WCHAR* value, int valueLength) {
            if (NameIs(name, nameLength, u"PartName")) {
                // The attribute read last decides whether the key is a part name or an extension.
                key = NarrowName(value, valueLength);
                keyIsExtension = false;
            } else if (NameIs(name, nameLength, u"Extension")) {
                key = NarrowName(value, valueLength);
                keyIsExtension = true;
            } else if (NameIs(name, nameLength, u"ContentType")) {
                type = NarrowName(value, valueLength);
            }
        });
        // An element that names neither part nor extension is ignored, but one that does must also
        // give a type.
        if (key.GetLength() == 0) return S_OK;
        if (type.GetLength() == 0) return E_FAIL;
        // A type outside the table is kept as "other": the pass never expects it.
        int index = kContentTypeCount;
        // The result needs no check, because a failed search leaves kContentTypeCount in index.
        FindContentType(type.GetText(), &index);
        if (keyIsExtension) {
            std::string lower = key.GetText();
            for (char& c : lower) c = LowerAscii(c);
            // Assigned and not inserted, so a later Default for the same extension replaces the
            // earlier one. Overrides below work the same way.
            extensions[PartName(lower.c_str())] = index;
        } else {
            const char* text = key.GetText();
            // "/Docs/1.fpage" is stored as "Docs/1.fpage", which matches the names that
            // ResolvePartReference gives. CheckContentType must therefore be asked without the
            // leading slash.
            if (*text == '/') ++text;
            types[PartName(text)] = index;
        }
        return S_OK;
    });
}

// An Override decides alone: when its type differs from the expected one, the result is E_FAIL
// even if the Default for the extension would match. ERROR_NOT_FOUND means that neither table
// knows the part.
HRESULT CContentTypesHandler::CheckContentType(const char* partName, int expected) {
    if (!partName) return E_POINTER;
    if (!*partName) return E_INVALIDARG;
    return ComBoundary([&]() -> HRESULT {
        const int* found = nullptr;
        auto it = types.find(PartName(partName));
        if (it != types.end()) {
            found = &it->second;
        } else {
            auto ext = extensions.find(PartName(ExtensionKey(partName).c_str()));
            if (ext != extensions.end()) found = &ext->second;
        }
        if (!found) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        return *found == expected ? S_OK : E_FAIL;
    });
}

// ---- CRelationshipsHandler --------------------------------------------------------------------

CRelationshipsHandler::CRelationshipsHandler() : CSaxMarkupWriter(nullptr) { currentSource.EnsureBuffer(); }
CRelationshipsHandler::~CRelationshipsHandler() = default;

// Relationships are filed under the source that SetSource named last, and their targets are
// resolved against it, so SetSource must come before each parse.
HRESULT CRelationshipsHandler::startElement(const WCHAR*, int, const WCHAR*, int, const WCHAR* qName,
                                            int qNameLength, ISAXAttributes* attributes) {
    HRESULT hr = CheckElementArguments(qName, qNameLength, attributes);
    if (FAILED(hr)) return hr;
    if (!NameIs(qName, qNameLength, u"Relationship")) return S_OK;
    return ComBoundary([&]() -> HRESULT {
        PartName target, type;
        bool external = false;
        target.EnsureBuffer();
        type.EnsureBuffer();
        VisitAttributes(attributes, [&](const WCHAR* name, int nameLength, const WCHAR* value, int valueLength) {
            if (NameIs(name, nameLength, u"Target"))
                target = NarrowName(value, valueLength);
            else if (NameIs(name, nameLength, u"Type"))
                type = NarrowName(value, valueLength);
            else if (NameIs(name, nameLength, u"TargetMode"))
                external = NameIs(value, valueLength, u"External");
        });
        // Tested before the type, so an external target with a type outside the table does not
        // fail the parse.
        if (target.GetLength() == 0 || external) return S_OK;
        if (type.GetLength() == 0) return E_FAIL;
        int index = kRelationshipTypeCount;
        // Stricter than for content types: a relationship type that is not in the table fails the
        // element.
        if (FAILED(FindRelationshipType(type.GetText(), &index))) return E_FAIL;
        Relationship relationship{PartName(), index};
        HRESULT resolved = ResolvePartReference(currentSource.GetText(), target.GetText(), &relationship.target);
        if (FAILED(resolved)) return resolved;
        // Appended in document order with duplicates kept. Parsing the same source twice would
        // list its relationships twice.
        relationshipsBySource[currentSource].push_back(std::move(relationship));
        return S_OK;
    });
}

// An empty name is allowed and stands for the package itself. The copy is made before the swap, so
// a failure leaves the old source in place. Relationships collected for other sources are kept.
HRESULT CRelationshipsHandler::SetSource(const char* name) {
    if (!name) return E_POINTER;
    return ComBoundary([&] {
        PartName copy(name);
        copy.EnsureBuffer();
        currentSource.Swap(copy);
        return S_OK;
    });
}

// *out points to a list that the handler owns, so it must not be freed or used after the handler
// is gone. A source without any kept relationship gives ERROR_NOT_FOUND and not an empty list.
HRESULT CRelationshipsHandler::GetRelationships(const char* source, const List** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!source) return E_POINTER;
    return ComBoundary([&]() -> HRESULT {
        auto it = relationshipsBySource.find(PartName(source));
        if (it == relationshipsBySource.end()) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        *out = &it->second;
        return S_OK;
    });
}

// ---- CSourceListHandler -----------------------------------------------------------------------

CSourceListHandler::CSourceListHandler(const WCHAR* elementName) : CSaxMarkupWriter(nullptr), element(elementName) {
    base.EnsureBuffer();
}
CSourceListHandler::~CSourceListHandler() = default;

// Only elements with the name given to the constructor count. Their sources are resolved against
// the base and kept in document order, duplicates included. A source that cannot be resolved fails
// the element and is not added.
HRESULT CSourceListHandler::startElement(const WCHAR*, int, const WCHAR*, int, const WCHAR* qName,
                                         int qNameLength, ISAXAttributes* attributes) {
    HRESULT hr = CheckElementArguments(qName, qNameLength, attributes);
    if (FAILED(hr)) return hr;
    if (!NameIs(qName, qNameLength, element)) return S_OK;
    return ComBoundary([&]() -> HRESULT {
        PartName source;
        bool present = false;
        VisitAttributes(attributes, [&](const WCHAR* name, int nameLength, const WCHAR* value, int valueLength) {
            if (NameIs(name, nameLength, u"Source")) {
                source = NarrowName(value, valueLength);
                // Kept apart from the text, since an attribute can be there and still be empty;
                // both cases are refused below.
                present = true;
            }
        });
        // An element without a source names no part.
        if (!present || source.GetLength() == 0) return E_FAIL;
        PartName resolved;
        HRESULT r = ResolvePartReference(base.GetText(), source.GetText(), &resolved);
        if (FAILED(r)) return r;
        sources.push_back(std::move(resolved));
        return S_OK;
    });
}

// To be called before the parse whose sources are relative to this part. It does not empty the
// list; without ResetSources, the sources of the next parse are added to those of the last.
HRESULT CSourceListHandler::SetBase(const char* name) {
    if (!name) return E_POINTER;
    return ComBoundary([&] {
        PartName copy(name);
        copy.EnsureBuffer();
        base.Swap(copy);
        return S_OK;
    });
}

// Only the list is emptied; the base stays set.
HRESULT CSourceListHandler::ResetSources() {
    sources.clear();
    return S_OK;
}

// The caller gets copies, which stay valid after ResetSources or a further parse. Whatever *out
// held before is dropped.
HRESULT CSourceListHandler::GetSources(std::vector<PartName>* out) {
    if (!out) return E_POINTER;
    return ComBoundary([&] {
        out->clear();
        for (const PartName& s : sources) out->push_back(s);
        return S_OK;
    });
}
