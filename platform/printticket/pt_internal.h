// Internal pieces of the print-ticket provider: XML helpers, ticket checks, merge,
// capabilities and printer descriptions.
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/printticket/printticket.h"
#include "platform/printticket/pt_cache.h"

namespace pt {

// ---- namespaces ----------------------------------------------------------------------------
inline constexpr const char* kPsfUri = PT_PRINT_SCHEMA_FRAMEWORK_URI;
inline constexpr const char* kPskUri = PT_PRINT_SCHEMA_KEYWORDS_URI;
inline constexpr const char* kXsiUri = "http://www.w3.org/2001/XMLSchema-instance";
inline constexpr const char* kXsdUri = "http://www.w3.org/2001/XMLSchema";
// The private keywords namespace as printer description files spell it.
inline constexpr const char* kDefaultPrivateUri = PT_DEFAULT_PRIVATE_KEYWORDS_URI;

// The private keywords namespace in force (host from XPSFILTER_PRIVATE_NAMESPACE_HOST).
std::string PrivateNamespaceUri();

// ---- errors --------------------------------------------------------------------------------
// Raised inside the provider and turned into an HRESULT and an error text at the API.
struct Error {
    HRESULT hr;
    std::string text;
};
[[noreturn]] void Fail(HRESULT hr, std::string text);

// ---- XML documents -------------------------------------------------------------------------
struct XmlDocDeleter {
    void operator()(xmlDoc* d) const {
        if (d) xmlFreeDoc(d);
    }
};
using XmlDoc = std::unique_ptr<xmlDoc, XmlDocDeleter>;

// Largest ticket, capabilities or description file accepted.
inline constexpr size_t kMaxDocumentBytes = 16u << 20;

// Parses `bytes` without network access, DTDs or entity substitution; a DOCTYPE is refused.
// Blank text nodes are dropped. With `maxNodes`, a document of more nodes (elements, attributes,
// namespace declarations, texts, comments, PIs) is refused as soon as the parse passes it.
// Raises Error(hrOnFail, "<what>: ...") on failure.
XmlDoc ParseXml(const std::string& bytes, const char* what, HRESULT hrOnFail, size_t maxNodes = 0);

// Reads a stream from its current position to its end (at most kMaxDocumentBytes).
std::string ReadStream(IStream* stream, const char* what, HRESULT hrOnFail);
void WriteStream(IStream* stream, const std::string& bytes);
// The document as UTF-8 XML text with a declaration.
std::string Serialize(xmlDoc* doc);

// ---- names ---------------------------------------------------------------------------------
struct QName {
    std::string ns;
    std::string local;
    bool operator==(const QName& o) const { return ns == o.ns && local == o.local; }
};

bool IsElement(const xmlNode* n);
// An element of the Print Schema framework namespace with that local name.
bool IsPsf(const xmlNode* n, const char* local);
bool InNamespace(const xmlNode* n, const char* uri);
// Attribute without namespace; empty when absent.
bool GetAttr(const xmlNode* n, const char* name, std::string* value);
std::string Attr(const xmlNode* n, const char* name);
// The value of the attribute `local` in namespace `uri`.
bool GetNsAttr(const xmlNode* n, const char* uri, const char* local, std::string* value);
std::string Text(const xmlNode* n);
std::string Trim(const std::string& s);
// Resolves "prefix:local" (or "local", against the default namespace) in the scope of `context`.
// False when the text is not a QName or its prefix is not declared.
bool ResolveQName(const xmlNode* context, const std::string& text, QName* out);
// The resolved "name" attribute; false when missing or unresolvable.
bool NameOf(const xmlNode* n, QName* out);
std::string Describe(const QName& q);  // "{ns}local" shortened for the known namespaces
// Element description for error texts: "psf:Feature psk:PageMediaSize (line 12)".
std::string Where(const xmlNode* n);

xmlNode* FirstChildElement(const xmlNode* n);
xmlNode* NextElement(const xmlNode* n);
// First child element in the framework namespace with that local name.
xmlNode* FindPsfChild(const xmlNode* parent, const char* local);
// First child element in the framework namespace with that local name and resolved name.
xmlNode* FindNamedPsfChild(const xmlNode* parent, const char* local, const QName& name);

// Base-10 integer of any length with optional sign and surrounding blanks; false for anything
// else. A value beyond the 64-bit range gives the nearest bound and sets *outOfRange.
bool ParseInt(const std::string& text, int64_t* value, bool* outOfRange = nullptr);

// ---- ticket checks and merge ---------------------------------------------------------------
enum class DocKind { Ticket, Capabilities };
// Checks the shape of a print ticket or capabilities document; raises Error(hrOnFail, ...)
// naming the first problem.
void CheckDocument(xmlDoc* doc, DocKind kind, const char* what, HRESULT hrOnFail);

struct Printer;
// Merges `delta` onto `base` for `scope` and validates the result against the printer.
// `conflicts` is set when validation changed a setting.
XmlDoc MergeTickets(const Printer& printer, xmlDoc* base, xmlDoc* delta, EPrintTicketScope scope,
                    bool* conflicts);

// ---- capabilities --------------------------------------------------------------------------
struct ImageableArea {
    int64_t sizeWidth, sizeHeight, originWidth, originHeight, extentWidth, extentHeight;
};
struct MediaSelection {
    std::string optionName;  // local name of the selected (or default) media option
    int64_t width = 0;       // portrait width and height of the media, microns
    int64_t height = 0;
    int orientation = 1;     // Landscape 0, Portrait 1, ReverseLandscape 2, ReversePortrait 3
};
MediaSelection SelectMedia(const Printer& printer, xmlDoc* ticket);
ImageableArea ComputeImageableArea(const Printer& printer, const MediaSelection& media);
XmlDoc CapabilitiesFor(const Printer& printer, xmlDoc* ticket);

// ---- printers ------------------------------------------------------------------------------
struct Printer {
    std::string name;
    std::string folder;  // empty for the built-in printer
    int64_t marginLeft = 0, marginTop = 0, marginRight = 0, marginBottom = 0;
    std::string defaultMediaName;
    int64_t defaultMediaWidth = 0, defaultMediaHeight = 0;
    XmlDoc capabilities;
    XmlDoc defaultTicket;
    // The description files as loaded: equal text, equal answers (the answer cache's key).
    std::shared_ptr<const PrinterIdentity> identity;
};

// Opens a printer by name (built-in, absolute folder, or a folder below the search path).
std::unique_ptr<Printer> OpenPrinter(const std::string& name);
void SetSearchPath(const char* folder);

// ---- text ----------------------------------------------------------------------------------
// A new BSTR of UTF-8 text (each byte that begins no well-formed sequence becomes U+FFFD).
BSTR Utf8ToBstr(const std::string& text);

}  // namespace pt
