// Shared pieces of the XML library: text conversion, error text, parser policy.
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/com_utf.h"
#include "platform/xml/msxml.h"
#include "platform/xml/xml_error_route.h"

#define XML_API __attribute__((visibility("default")))

namespace xmlimpl {

// ---- text ----------------------------------------------------------------------------------
// Invalid sequences become U+FFFD (in UTF-8, each byte that begins no well-formed sequence).
inline std::u16string Utf16(const char* text, size_t length) {
    return Utf8ToUtf16(text, length, Utf8Invalid::EachByte);
}
inline void AppendUtf8AsUtf16(std::u16string& out, const char* text, size_t length) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    if (com_utf::AsciiPrefix(bytes, length) == length) {  // widened in place
        const size_t at = out.size();
        out.resize(at + length);
        com_utf::CopyAscii(bytes, length, out.data() + at);
        return;
    }
    out += Utf16(text, length);
}
inline std::u16string Utf16(const xmlChar* text) {
    if (!text) return {};
    const char* t = reinterpret_cast<const char*>(text);
    return Utf16(t, std::char_traits<char>::length(t));
}
inline std::string Utf8(const WCHAR* text, size_t length) { return Utf16ToUtf8(text, length); }
inline std::string Utf8(const WCHAR* text) { return Utf8(text, WideLength(text)); }
inline std::string Utf8(BSTR text) { return Utf8(text, SysStringLen(text)); }
inline const xmlChar* X(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }
inline const char* C(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

// A new BSTR of UTF-8 text; E_OUTOFMEMORY when it cannot be made.
HRESULT MakeBstr(const char* text, size_t length, BSTR* out);
inline HRESULT MakeBstr(const std::string& text, BSTR* out) { return MakeBstr(text.data(), text.size(), out); }
inline HRESULT MakeBstr(const xmlChar* text, BSTR* out) {
    const char* t = text ? C(text) : "";
    return MakeBstr(t, std::char_traits<char>::length(t), out);
}

// ---- error text ----------------------------------------------------------------------------
void SetErrorText(const std::string& text);
void ClearErrorText();
const std::string& ErrorText();

// ---- parser policy -------------------------------------------------------------------------
// Options of every parse: never the network, no entity substitution, no DTD loading,
// libxml2's own limits kept.
constexpr int kParseOptions = XML_PARSE_NONET;
constexpr size_t kReadBlock = 64 * 1024;

// Collects the first error of a parse and refuses document type declarations.
struct ParseGuard {
    xmlParserCtxtPtr ctxt = nullptr;
    bool dtdSeen = false;
    bool hasError = false;
    std::string message;
    int line = 0;
    int column = 0;
    int code = 0;
};

// The order of the attributes and namespace declarations of the start tag just parsed, read
// from the raw text of the tag in the parser's input. Each entry: an index into the
// declarations (>= 0 for namespaces, coded as -1 - i for attributes). Empty when the tag text
// cannot be found; the caller then uses declarations first, attributes next.
void StartTagOrder(xmlParserCtxtPtr ctxt, const xmlChar* localname, const xmlChar* prefix,
                   int nbNamespaces, const xmlChar** namespaces, int nbAttributes,
                   const xmlChar** attributes, std::vector<int>& order);

// While alive, errors that libxml2 raises without a parser context on this thread (input
// conversion, I/O) go to `guard` instead of stderr; the thread's earlier handlers come back after.
class ErrorRoute : public XmlErrorRoute {
public:
    explicit ErrorRoute(ParseGuard* guard);
};

// Installs the refusing handlers (DTD, external entities, errors) into a SAX handler.
void InstallPolicy(xmlSAXHandler& sax);
// Callbacks receive the parser context (contexts are made with null user data); its _private
// holds the guard of the parse.
void AttachGuard(xmlParserCtxtPtr ctxt, ParseGuard* guard);
ParseGuard* GuardOf(void* ctx);

// Reads `input` (VT_UNKNOWN stream or VT_BSTR text) and feeds it block by block to `feed`.
// The first call carries at least 4 bytes when the input has them. `ignoreEncoding` tells the
// parser that the bytes are UTF-8 whatever the declaration says.
struct FeedSink {
    virtual ~FeedSink() = default;
    // Returns false to stop reading.
    virtual bool Feed(const char* data, size_t length, bool first, bool ignoreEncoding) = 0;
    virtual void Finish() = 0;
};
HRESULT FeedInput(const VARIANT& input, FeedSink& sink);

// Scans the next input bytes with `gate` before the parser gets them; false, with the gate's
// reason and place recorded in `guard`, once they are refused.
bool PassGate(XmlMarkupGate& gate, ParseGuard& guard, const char* data, size_t length, bool first, bool ignoreEncoding);

// Text of a finished parse's failure for XmlLastErrorText and the parse error object.
std::string DescribeFailure(const ParseGuard& guard, const char* what);

void EnsureLibxml();

}  // namespace xmlimpl

// Created by the class registry.
HRESULT CreateDomDocument(REFIID riid, void** ppv);
HRESULT CreateSaxReader(REFIID riid, void** ppv);
