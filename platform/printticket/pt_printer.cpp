// Printer descriptions: the built-in default printer and description folders
// (printer.xml, capabilities.xml, default-ticket.xml).
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "platform/printticket/pt_builtin.h"
#include "platform/printticket/pt_cache.h"
#include "platform/printticket/pt_internal.h"

namespace fs = std::filesystem;

namespace pt {
namespace {

// Used when a printer name cannot be resolved to a description; a description that is found but
// malformed is reported with other codes.
constexpr HRESULT kInvalidPrinter = HRESULT_FROM_WIN32(ERROR_INVALID_PRINTER_NAME);
// Both limits are inclusive and in microns: 1'000'000 is one metre of margin, 10'000'000 is ten
// metres of media.
constexpr int64_t kMaxMargin = 1'000'000;
constexpr int64_t kMaxMedia = 10'000'000;

// Guards gSearchPath, which SetSearchPath writes and SearchFolders copies. The lock is released
// before the folders are looked up on disk.
std::mutex gSearchMutex;
std::string gSearchPath;

// Raw text of the three description files. Both loaders fill it by position, so reordering the
// members would silently swap documents.
struct DescriptionFiles {
    std::string printer, capabilities, ticket;
};

// The files spell the private namespace with its default host; use the one in force.
void ApplyPrivateNamespace(std::string* text, const std::string& uri) {
    const std::string from = kDefaultPrivateUri;
    if (uri == from) return;
    // The search resumes behind the inserted text, so a uri that itself contains the default one
    // is not replaced again and the loop ends. A match at 10 with a 30-character uri continues at
    // 40.
    for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + uri.size()))
        text->replace(at, from.size(), uri);
}

// Reads a mandatory length and fails rather than clamps when it is missing, not an integer or out
// of range. Both bounds are inclusive: a margin of 0 passes with minV 0, while a media width of 0
// fails with minV 1.
int64_t LengthAttr(const xmlNode* n, const char* attr, int64_t minV, int64_t maxV, const std::string& what) {
    std::string text;
    int64_t v = 0;
    if (!GetAttr(n, attr, &text))
        Fail(HRESULT_FROM_WIN32(ERROR_INVALID_DATA), what + ": " + reinterpret_cast<const char*>(n->name) + " has no " + attr);
    if (!ParseInt(text, &v) || v < minV || v > maxV)
        Fail(HRESULT_FROM_WIN32(ERROR_INVALID_DATA), what + ": " + reinterpret_cast<const char*>(n->name) + " " + attr +
                                                         " \"" + text + "\" is not a length in microns between " +
                                                         std::to_string(minV) + " and " + std::to_string(maxV));
    return v;
}

// Matches elements without a namespace, which is how printer.xml is written. The first match wins;
// null means there is none, and the caller decides whether that is an error.
const xmlNode* Child(const xmlNode* parent, const char* local) {
    for (const xmlNode* c = FirstChildElement(parent); c; c = NextElement(c))
        if (!c->ns && std::strcmp(reinterpret_cast<const char*>(c->name), local) == 0) return c;
    return nullptr;
}

// Turns the three texts into a Printer, whichever loader supplied them. The texts are taken by
// value because two of them are rewritten here. `where` prefixes the document names in error
// messages, and `folder` is stored in the Printer.
std::unique_ptr<Printer> Load(DescriptionFiles files, const std::string& where, const std::string& folder) {
    const std::string uri = PrivateNamespaceUri();
    ApplyPrivateNamespace(&files.capabilities, uri);
    ApplyPrivateNamespace(&files.ticket, uri);
    auto p = std::make_unique<Printer>();
    p->folder = folder;
    {
        // Built from the file contents after the namespace rewrite, so the same folder loaded
        // under another private namespace gets a different identity. The location is not part of
        // it.
        std::string identity;
        AppendKeyField(&identity, files.printer);
        AppendKeyField(&identity, files.capabilities);
        AppendKeyField(&identity, files.ticket);
        p->identity = std::make_shared<const PrinterIdentity>(std::move(identity));
    }

    const std::string printerWhat = where + "printer.xml";
    XmlDoc description = ParseXml(files.printer, printerWhat.c_str(), HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    const xmlNode* root = xmlDocGetRootElement(description.get());
    // Child looks up elements without a namespace, so a root that has one is refused here too.
    if (root->ns || std::strcmp(reinterpret_cast<const char*>(root->name), "Printer") != 0)
        Fail(HRESULT_FROM_WIN32(ERROR_INVALID_DATA), printerWhat + ": the root element is not Printer");
    p->name = Trim(Attr(root, "name"));
    if (p->name.empty()) Fail(HRESULT_FROM_WIN32(ERROR_INVALID_DATA), printerWhat + ": the printer has no name");
    const xmlNode* margins = Child(root, "Margins");
    if (!margins) Fail(HRESULT_FROM_WIN32(ERROR_INVALID_DATA), printerWhat + ": no Margins element");
    p->marginLeft = LengthAttr(margins, "left", 0, kMaxMargin, printerWhat);
    p->marginTop = LengthAttr(margins, "top", 0, kMaxMargin, printerWhat);
    p->marginRight = LengthAttr(margins, "right", 0, kMaxMargin, printerWhat);
    p->marginBottom = LengthAttr(margins, "bottom", 0, kMaxMargin, printerWhat);
    const xmlNode* media = Child(root, "DefaultMedia");
    if (!media) Fail(HRESULT_FROM_WIN32(ERROR_INVALID_DATA), printerWhat + ": no DefaultMedia element");
    p->defaultMediaName = Trim(Attr(media, "name"));
    if (p->defaultMediaName.empty())
        Fail(HRESULT_FROM_WIN32(ERROR_INVALID_DATA), printerWhat + ": DefaultMedia has no name");
    // Media needs at least 1 micron per side, whereas margins may be 0.
    p->defaultMediaWidth = LengthAttr(media, "width", 1, kMaxMedia, printerWhat);
    p->defaultMediaHeight = LengthAttr(media, "height", 1, kMaxMedia, printerWhat);

    const std::string capsWhat = where + "capabilities.xml";
    // Errors from here on carry the format code of the document concerned, so a caller can tell
    // bad capabilities from a bad default ticket. CheckDocument also establishes the unique
    // setting names that the ticket merge depends on.
    p->capabilities = ParseXml(files.capabilities, capsWhat.c_str(), E_PRINTCAPABILITIES_FORMAT);
    CheckDocument(p->capabilities.get(), DocKind::Capabilities, capsWhat.c_str(), E_PRINTCAPABILITIES_FORMAT);
    const std::string ticketWhat = where + "default-ticket.xml";
    p->defaultTicket = ParseXml(files.ticket, ticketWhat.c_str(), E_PRINTTICKET_FORMAT);
    CheckDocument(p->defaultTicket.get(), DocKind::Ticket, ticketWhat.c_str(), E_PRINTTICKET_FORMAT);
    return p;
}

// The embedded bytes pass through the same parsing and checks as a folder. Sizes are given
// explicitly, so the arrays need no terminating zero. The empty folder tells this printer from one
// loaded from disk.
std::unique_ptr<Printer> LoadBuiltIn() {
    auto bytes = [](const unsigned char* data, size_t size) { return std::string(reinterpret_cast<const char*>(data), size); };
    return Load({bytes(builtin::kPrinterXml, builtin::kPrinterXmlSize),
                 bytes(builtin::kCapabilitiesXml, builtin::kCapabilitiesXmlSize),
                 bytes(builtin::kDefaultTicketXml, builtin::kDefaultTicketXmlSize)},
                "built-in printer: ", "");
}

std::string ReadFileText(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        Fail(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "the printer description has no " + path.filename().string() +
                                                           " (" + path.string() + ")");
    // The size is tested before the buffer is allocated, so an oversized file costs no memory.
    auto size = fs::file_size(path, ec);
    if (ec || size > kMaxDocumentBytes)
        Fail(HRESULT_FROM_WIN32(ERROR_INVALID_DATA), path.string() + ": cannot be read or is larger than 16 MiB");
    std::ifstream in(path, std::ios::binary);
    std::string text(static_cast<size_t>(size), '\0');
    // A read that delivers fewer than `size` bytes sets the stream's fail state, so a file that
    // could not be opened or has shrunk since the size query ends here, not as zero-padded text.
    if (!in.read(text.data(), static_cast<std::streamsize>(size)))
        Fail(HRESULT_FROM_WIN32(ERROR_INVALID_DATA), path.string() + ": cannot be read");
    return text;
}

std::unique_ptr<Printer> LoadFolder(const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        Fail(kInvalidPrinter, "\"" + folder.string() + "\" is not a printer description folder");
    // Braced initialisers are evaluated left to right, so when several files are missing, the
    // error names the first in this order.
    return Load({ReadFileText(folder / "printer.xml"), ReadFileText(folder / "capabilities.xml"),
                 ReadFileText(folder / "default-ticket.xml")},
                folder.string() + "/", folder.string());
}

// A relative printer name is a path of plain segments below a search folder.
void CheckRelativeName(const std::string& name) {
    if (name.size() > 1024) Fail(kInvalidPrinter, "the printer name is too long");
    // Bytes of 0x80 and above pass, which lets UTF-8 names through.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F || c == '\\')
            Fail(kInvalidPrinter, "the printer name \"" + name + "\" contains a control character or a backslash");
    size_t start = 0;
    // For "office/a4" the first pass checks "office" and moves start to 7, the second checks "a4"
    // and stops. A doubled or trailing slash yields an empty segment and is refused.
    for (;;) {
        size_t slash = name.find('/', start);
        std::string segment = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (segment.empty() || segment == "." || segment == "..")
            Fail(kInvalidPrinter, "the printer name \"" + name +
                                      "\" is refused: a relative name may not contain empty, \".\" or \"..\" segments");
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
}

// The order is the search priority: the folder from SetSearchPath first, then the entries of
// XPSFILTER_PRINTERS from left to right.
std::vector<std::string> SearchFolders() {
    std::vector<std::string> folders;
    {
        std::lock_guard<std::mutex> lock(gSearchMutex);
        if (!gSearchPath.empty()) folders.push_back(gSearchPath);
    }
    if (const char* env = std::getenv("XPSFILTER_PRINTERS")) {
        std::string list = env;
        size_t start = 0;
        // Empty entries are skipped, so "/a::/b" gives "/a" and "/b".
        for (;;) {
            size_t colon = list.find(':', start);
            std::string f = list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
            if (!f.empty()) folders.push_back(f);
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
    }
    return folders;
}

}  // namespace

// Null or an empty string clears the folder, leaving the environment variable as the source.
void SetSearchPath(const char* folder) {
    std::lock_guard<std::mutex> lock(gSearchMutex);
    gSearchPath = folder ? folder : "";
}

// Tries the built-in names, then an absolute path, then the search folders. The first folder that
// holds the name decides: if its description fails to load, later folders are not tried.
std::unique_ptr<Printer> OpenPrinter(const std::string& name) {
    if (name.empty()) Fail(E_INVALIDARG, "the printer name is empty");
    if (name == Utf16ToUtf8(kPTDefaultPrinterName) || name == "default") return LoadBuiltIn();
    if (name[0] == '/') return LoadFolder(fs::path(name));
    CheckRelativeName(name);
    std::vector<std::string> folders = SearchFolders();
    std::string searched;
    for (const std::string& folder : folders) {
        std::error_code ec;
        fs::path base = fs::canonical(folder, ec);
        // A folder that cannot be resolved is passed over and left out of the "searched" list in
        // the final error.
        if (ec) continue;
        searched += (searched.empty() ? "" : ", ") + folder;
        fs::path candidate = base / name;
        if (!fs::exists(candidate, ec)) continue;
        fs::path real = fs::canonical(candidate, ec);
        if (ec) continue;
        // Symbolic links may not lead out of the search folder either.
        std::string b = base.string(), r = real.string();
        // The length test comes first so that r[b.size()] is in range. The slash test stops a
        // sibling from passing as a child: with base "/p", "/pq/x" shares the prefix but has 'q'
        // where '/' is required. The root folder is exempt because "/" already ends in the
        // separator.
        if (r.size() <= b.size() || r.compare(0, b.size(), b) != 0 || (b != "/" && r[b.size()] != '/'))
            Fail(kInvalidPrinter, "the printer \"" + name + "\" leads outside the printer folder " + folder);
        return LoadFolder(real);
    }
    Fail(kInvalidPrinter, "unknown printer \"" + name + "\": it is not the built-in printer and no printer folder " +
                              (searched.empty() ? std::string("is set (PTSetPrinterSearchPath, XPSFILTER_PRINTERS)")
                                                : "holds it (searched " + searched + ")"));
}

}  // namespace pt
