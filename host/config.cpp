// Reads the pipeline configuration with libxml2 (no network, no entity expansion, no DTD).
#include "host/config.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>
#include <memory>

#include "host/messages.h"
#include "platform/xml/msxml.h"

namespace xpspipe {
namespace {

// Turns the text of a pipeline configuration into an ordered list of filter entries, or into one
// error message. ParsePipelineConfig screens the raw text, parses it with libxml2, walks the
// root's children reading attributes through Attr, and last checks that neighbouring filters fit
// together. Entries are appended as they are read, so after a failure the list may hold the
// filters before the bad one: callers must go by the return value. LastXmlError reads state that
// libxml2 keeps between calls, so it belongs directly after the call that failed.
std::string Attr(xmlNode* node, const char* name, bool* present) {
    xmlChar* v = xmlGetNoNsProp(node, reinterpret_cast<const xmlChar*>(name));
    *present = v != nullptr;
    // An absent attribute and an empty one both give ""; only *present tells them apart.
    std::string out = v ? reinterpret_cast<const char*>(v) : "";
    // xmlGetNoNsProp returns an allocated copy that the caller owns, so it is freed once the text
    // is in `out`.
    if (v) xmlFree(v);
    return out;
}

// The match is exact, case included. On any other text *kind keeps its value.
bool ParseKind(const std::string& text, pipeline::StreamKind* kind) {
    if (text == "parts") {
        *kind = pipeline::StreamKind::Parts;
        return true;
    }
    if (text == "bytes") {
        *kind = pipeline::StreamKind::Bytes;
        return true;
    }
    return false;
}

// 38 characters are 32 hex digits, 4 hyphens and 2 braces. The size is tested first because
// front() and back() must not be called on an empty string.
bool ParseGuidStrict(const std::string& text, GUID* out) {
    // Braced form only, as the configuration writes it.
    return text.size() == 38 && text.front() == '{' && text.back() == '}' && GuidFromString(text.c_str(), out);
}

}  // namespace

std::string LastXmlError() {
    const xmlError* e = xmlGetLastError();
    if (!e) return "";
    std::string msg = e->message ? e->message : "not well-formed XML";
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    for (char& c : msg)
        if (c == '\n' || c == '\r') c = ' ';
    return "line " + std::to_string(e->line) + ": " + msg;
}

bool IsPlainFileName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) return false;
    if (name.find('\0') != std::string::npos) return false;
    // This refuses ".." anywhere in the name, so "a..b.so" fails as well.
    if (name.find("..") != std::string::npos) return false;
    return true;
}

bool ParsePipelineConfig(const std::string& xml, const std::string& source, PipelineConfig* config,
                         std::string* error) {
    config->filters.clear();
    auto fail = [&](const std::string& what) {
        *error = "pipeline configuration " + source + ": " + what;
        return false;
    };
    // Exactly 1 MiB (1048576 bytes) still passes. The limit also keeps the cast of the size to int
    // below lossless.
    if (xml.size() > (1u << 20)) return fail("too large");
    // The gate sees the raw bytes before libxml2 does; an empty string from it means no objection.
    if (std::string refusal = XmlMarkupGate::Check(xml.data(), xml.size()); !refusal.empty()) return fail(refusal);
    // The document owns every node used below, so the node pointers are good only until this
    // function returns.
    std::unique_ptr<xmlDoc, void (*)(xmlDoc*)> doc(
        xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
        xmlFreeDoc);
    if (!doc) {
        std::string msg = LastXmlError();
        return fail(msg.empty() ? "not well-formed XML" : msg);
    }
    if (doc->intSubset || doc->extSubset) return fail("a document type declaration is not allowed");
    xmlNode* root = xmlDocGetRootElement(doc.get());
    if (!root || std::strcmp(reinterpret_cast<const char*>(root->name), "pipeline") != 0 || root->ns)
        return fail("the root element must be <pipeline>");
    static const char* const known[] = {"name", "library", "clsid", "input", "output", "trace"};
    for (xmlNode* n = root->children; n; n = n->next) {
        if (n->type == XML_TEXT_NODE) {
            // Indentation between elements arrives as text nodes, so blank text is let through.
            // The loop stops at the NUL because strchr would also find its own terminator.
            for (const xmlChar* p = n->content; p && *p; ++p)
                if (!std::strchr(" \t\r\n", *p)) return fail("unexpected text in <pipeline>");
            continue;
        }
        if (n->type == XML_COMMENT_NODE) continue;
        if (n->type != XML_ELEMENT_NODE) return fail("unexpected content in <pipeline>");
        std::string line = "line " + std::to_string(xmlGetLineNo(n)) + ": ";
        if (std::strcmp(reinterpret_cast<const char*>(n->name), "filter") != 0 || n->ns)
            return fail(line + "unknown element <" + reinterpret_cast<const char*>(n->name) + ">");
        for (xmlAttr* a = n->properties; a; a = a->next) {
            bool ok = false;
            // Names are checked before any value is read, so a misspelt optional attribute is an
            // error instead of being ignored.
            for (const char* k : known) ok = ok || std::strcmp(reinterpret_cast<const char*>(a->name), k) == 0;
            if (!ok || a->ns)
                return fail(line + "unknown attribute " + Quoted(reinterpret_cast<const char*>(a->name)) + " of <filter>");
        }
        FilterEntry f;
        // Each Attr call below overwrites this flag, so it has to be tested before the next call.
        bool has = false;
        f.library = Attr(n, "library", &has);
        if (!has) return fail(line + "<filter> needs a library");
        if (!IsPlainFileName(f.library))
            return fail(line + "library " + Quoted(f.library) + " must be a plain file name (no folders, no '..')");
        f.name = Attr(n, "name", &has);
        // A missing or empty name is taken from the library up to its first dot: "colfilt.so"
        // gives "colfilt", "a.b.so" gives "a". With the dot in front, as in ".so", the whole file
        // name stays.
        if (!has || f.name.empty()) {
            f.name = f.library;
            size_t dot = f.name.find('.');
            if (dot != std::string::npos && dot > 0) f.name.resize(dot);
        }
        std::string clsid = Attr(n, "clsid", &has);
        if (!has) return fail(line + "filter " + Quoted(f.name) + " needs a clsid");
        if (!ParseGuidStrict(clsid, &f.clsid))
            return fail(line + "filter " + Quoted(f.name) + ": clsid " + Quoted(clsid) + " is not a {GUID}");
        std::string input = Attr(n, "input", &has);
        // Without the attribute the entry keeps its default, Parts; an empty value is present and
        // therefore refused.
        if (has && !ParseKind(input, &f.input))
            return fail(line + "filter " + Quoted(f.name) + ": input must be 'parts' or 'bytes'");
        std::string output = Attr(n, "output", &has);
        if (has && !ParseKind(output, &f.output))
            return fail(line + "filter " + Quoted(f.name) + ": output must be 'parts' or 'bytes'");
        std::string trace = Attr(n, "trace", &has);
        if (has) {
            GUID g;
            if (!ParseGuidStrict(trace, &g))
                return fail(line + "filter " + Quoted(f.name) + ": trace " + Quoted(trace) + " is not a {GUID}");
            f.trace = g;
        }
        config->filters.push_back(std::move(f));
    }
    // Parts can become bytes (the package writer goes between), not bytes parts.
    pipeline::StreamKind current = pipeline::StreamKind::Parts;
    // `current` is what the previous filter gives. For parts-to-bytes followed by bytes-to-bytes
    // it ends as Bytes, and a third filter taking parts would fail. An empty list passes.
    for (const FilterEntry& f : config->filters) {
        if (current == pipeline::StreamKind::Bytes && f.input == pipeline::StreamKind::Parts)
            return fail("filter " + Quoted(f.name) + " takes XPS parts, but the filter before it gives bytes");
        current = f.output;
    }
    return true;
}

}  // namespace xpspipe
