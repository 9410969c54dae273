// Print-ticket provider: printer lookup, merge and validation, capabilities.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "platform/printticket/printticket.h"
#include "platform/printticket/pt_cache.h"
#include "platform/xml/msxml.h"

namespace fs = std::filesystem;

namespace {

// Drives the print-ticket provider through its public functions on in-memory streams. The text
// builders below make tickets, Merge and Capabilities run one call and gather its result, output
// and error text in an Outcome, and Doc parses the output so that settings are looked up by
// resolved "{uri}local" names instead of prefixes. TempPrinters adds a printer folder on disk,
// PrintTicketMerge a ready provider and base ticket. The printer search path, the environment, the
// parse limits and the answer cache are shared by the whole process, so tests that change a
// setting put it back, and tests that count cache entries or hits clear the cache first.
const std::string kPsf = PT_PRINT_SCHEMA_FRAMEWORK_URI;
const std::string kPsk = PT_PRINT_SCHEMA_KEYWORDS_URI;
const std::string kPriv = PT_DEFAULT_PRIVATE_KEYWORDS_URI;

// ---- streams and providers -----------------------------------------------------------------
ComPtr<IStream> MemStream(const std::string& bytes = "") {
    // TRUE hands the memory block to the stream, which frees it on its last release, so the ComPtr
    // is the one owner a test needs.
    ComPtr<IStream> s;
    EXPECT_EQ(S_OK, CreateStreamOnHGlobal(nullptr, TRUE, &s));
    // An empty string gives a stream of length zero, which serves both as an empty input and as
    // the target for an output.
    if (!bytes.empty()) {
        ULONG written = 0;
        EXPECT_EQ(S_OK, s->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written));
    }
    // Write leaves the position after the last byte, and the provider reads from the current
    // position on. Without this rewind a filled stream would look empty to it.
    LARGE_INTEGER zero{};
    s->Seek(zero, STREAM_SEEK_SET, nullptr);
    return s;
}

// Reads the whole stream from its start, wherever the last call left the position, and leaves the
// position at the end. A later call that reads the same stream has to seek first.
std::string StreamText(IStream* s) {
    LARGE_INTEGER zero{};
    s->Seek(zero, STREAM_SEEK_SET, nullptr);
    std::string out;
    char buf[4096];
    for (;;) {
        ULONG got = 0;
        // The end of a stream is reported by a success code with fewer bytes than asked, so a
        // count of zero ends the loop and a failure code alone would not. A short read is kept,
        // since just the bytes received are appended.
        if (FAILED(s->Read(buf, sizeof buf, &got)) || got == 0) break;
        out.append(buf, got);
    }
    return out;
}

// SysStringLen gives 0 for a null BSTR, so a call that reported no error turns into "". Each
// UTF-16 unit outside ASCII becomes one '?', which keeps the text searchable for the ASCII phrases
// that the tests look for.
std::string Narrow(BSTR s) {
    std::string out;
    for (UINT i = 0; i < SysStringLen(s); ++i) out += s[i] < 0x80 ? static_cast<char>(s[i]) : '?';
    return out;
}

// Widens unit by unit without decoding UTF-8, so it is meant for ASCII printer names and paths.
std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Holds one provider handle for the length of a scope. The result of the open is kept beside the
// handle, not asserted here, because several tests open printers that must be refused and then
// look at both hr() and get().
class Provider {
public:
    explicit Provider(const std::string& name) { hr_ = PTOpenProvider(Wide(name).c_str(), 1, &h_); }
    // A refused open leaves the handle null, and then there is nothing to close.
    ~Provider() {
        if (h_) PTCloseProvider(h_);
    }
    HPTPROVIDER get() const { return h_; }
    HRESULT hr() const { return hr_; }

private:
    HPTPROVIDER h_ = nullptr;
    HRESULT hr_;
};

// What one provider call gave back. S_PT_CONFLICT_RESOLVED is a success code, so hr may differ
// from S_OK while xml holds a full answer. A refused ticket leaves xml empty and puts the reason
// in error.
struct Outcome {
    HRESULT hr;
    std::string xml;
    std::string error;
};

// Base comes before delta, as in the call itself; swapping them changes which ticket gets the
// blame in the error code. Each call makes new streams, so repeated merges of the same strings
// give the provider the same bytes from the start.
Outcome Merge(HPTPROVIDER p, const std::string& base, const std::string& delta, EPrintTicketScope scope) {
    auto b = MemStream(base), d = MemStream(delta), r = MemStream();
    // Starts as null because the provider leaves it null on success, and Narrow and SysFreeString
    // both run whatever the result was.
    BSTR err = nullptr;
    Outcome o;
    o.hr = PTMergeAndValidatePrintTicket(p, b, d, scope, r, &err);
    o.xml = StreamText(r);
    // Copies the text out before the BSTR is freed on the next line.
    o.error = Narrow(err);
    SysFreeString(err);
    return o;
}

// An empty ticket string is passed as a null stream, which asks for the capabilities without a
// ticket. A stream that exists but holds nothing is a different question and cannot be asked
// through this helper.
Outcome Capabilities(HPTPROVIDER p, const std::string& ticket) {
    auto t = MemStream(ticket), c = MemStream();
    BSTR err = nullptr;
    Outcome o;
    o.hr = PTGetPrintCapabilities(p, ticket.empty() ? nullptr : t.Get(), c, &err);
    o.xml = StreamText(c);
    o.error = Narrow(err);
    SysFreeString(err);
    return o;
}

// A failure is recorded by EXPECT but does not stop the caller, which then goes on with whatever
// text was written.
std::string DefaultTicket(HPTPROVIDER p) {
    auto s = MemStream();
    EXPECT_EQ(S_OK, PTGetDefaultPrintTicket(p, s));
    return StreamText(s);
}

// ---- reading results -----------------------------------------------------------------------
struct Doc {
    // XML_PARSE_NOBLANKS drops white space between elements, so walking the children meets
    // elements only in a ticket without other text. Empty or malformed text leaves d null instead
    // of failing here.
    explicit Doc(const std::string& xml)
        : d(xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, XML_PARSE_NONET | XML_PARSE_NOBLANKS)) {}
    // The tree belongs to this object. The node pointers that Children and Named return are good
    // only while the Doc lives, so a test that keeps nodes needs a named Doc and not a temporary;
    // xmlFreeDoc accepts null.
    ~Doc() { xmlFreeDoc(d); }
    // Null for an unparsed document. Children takes a null parent as having no children, so
    // lookups in an empty result end as "not found" and not as a crash.
    xmlNode* root() const { return d ? xmlDocGetRootElement(d) : nullptr; }
    xmlDoc* d;
};

// Turns a null libxml2 string into "", so absent prefixes, names and contents can be compared
// without a check at each use. The bytes are copied, and the caller still has to free the
// original.
std::string S(const xmlChar* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

// Compares the namespace URI and the local name, never the prefix, because the merge tests write
// the same framework elements with the prefixes psf and f and with a default namespace.
bool Is(const xmlNode* n, const char* local) {
    return n && n->type == XML_ELEMENT_NODE && n->ns && S(n->ns->href) == kPsf && S(n->name) == local;
}

// "{uri}local" of a QName-valued attribute, resolved against the ROOT's declarations only
// (the filters read prefixes from the root).
std::string Resolved(const xmlNode* n, const char* attr = "name") {
    // xmlGetProp returns a new string that must be released with xmlFree, hence the copy to text
    // before anything else is done with it. A missing attribute ends as "".
    xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(attr));
    if (!v) return "";
    std::string text = S(v);
    xmlFree(v);
    size_t colon = text.find(':');
    if (colon == std::string::npos) return text;
    std::string prefix = text.substr(0, colon);
    // With xmlns:psk on the root, "psk:Landscape" becomes the keywords URI in braces followed by
    // "Landscape". A declaration on an inner element is not seen, so a merge that left one there
    // would fail the comparison.
    for (xmlNs* ns = xmlDocGetRootElement(n->doc)->nsDef; ns; ns = ns->next)
        if (S(ns->prefix) == prefix) return "{" + S(ns->href) + "}" + text.substr(colon + 1);
    // This marker can't equal a "{uri}local" name, and it puts the missing prefix into the failure
    // message.
    return "<undeclared " + prefix + ">";
}

// Looks at direct children only and keeps document order, so an Option nested deeper is not
// mistaken for one of this feature.
std::vector<xmlNode*> Children(const xmlNode* n, const char* local) {
    std::vector<xmlNode*> out;
    for (xmlNode* c = n ? n->children : nullptr; c; c = c->next)
        if (Is(c, local)) out.push_back(c);
    return out;
}

// Returns the full list and not the first match, so callers can tell a missing setting from one
// that a merge wrote twice.
std::vector<xmlNode*> Named(const xmlNode* parent, const char* local, const std::string& name) {
    std::vector<xmlNode*> out;
    for (xmlNode* c : Children(parent, local))
        if (Resolved(c) == name) out.push_back(c);
    return out;
}

// K and P spell an expected name the way Resolved returns it. P uses the default private
// namespace, so the test that changes the namespace host has to build its names itself.
std::string K(const std::string& local) { return "{" + kPsk + "}" + local; }
std::string P(const std::string& local) { return "{" + kPriv + "}" + local; }

// The resolved option name of a root feature; "" when absent, "<n features>" when repeated.
std::string OptionOf(const Doc& doc, const std::string& feature) {
    // A feature that is absent gives "<0 features>" and one without options "<no option>". An
    // empty string means that the option is there but has no name attribute, as in the tickets
    // that NUp builds.
    auto f = Named(doc.root(), "Feature", feature);
    if (f.size() != 1) return "<" + std::to_string(f.size()) + " features>";
    // When a feature holds several options the first one decides the answer.
    auto o = Children(f[0], "Option");
    return o.empty() ? "<no option>" : Resolved(o[0]);
}

// Returns the text of the first Value exactly as it stands, with signs, leading zeros and white
// space, so the number tests can see whether a merge rewrote the value or left it alone. Missing
// pieces give markers in angle brackets.
std::string ParameterOf(const Doc& doc, const std::string& name) {
    auto p = Named(doc.root(), "ParameterInit", name);
    if (p.size() != 1) return "<" + std::to_string(p.size()) + " parameters>";
    auto v = Children(p[0], "Value");
    if (v.empty()) return "<no value>";
    xmlChar* text = xmlNodeGetContent(v[0]);
    std::string value = S(text);
    xmlFree(text);
    return value;
}

// Gives size width and height, origin width and height, then extent width and height. The length
// shows how far the lookup came: 0 without exactly one PageImageableSize, 2 without exactly one
// ImageableArea in it, 6 when complete. Callers that index the result check for 6 first.
std::vector<long> ImageableArea(const std::string& capabilities) {
    Doc doc(capabilities);
    std::vector<long> out;
    auto size = Named(doc.root(), "Property", K("PageImageableSize"));
    if (size.size() != 1) return out;
    // Each number sits in a Property inside the parent Property. One that is missing, repeated or
    // without a Value comes out as -1, which none of the expected areas contains.
    auto value = [&](const xmlNode* parent, const char* local) {
        auto p = Named(parent, "Property", K(local));
        auto v = p.size() == 1 ? Children(p[0], "Value") : std::vector<xmlNode*>{};
        xmlChar* t = v.empty() ? nullptr : xmlNodeGetContent(v[0]);
        long n = t ? std::strtol(reinterpret_cast<const char*>(t), nullptr, 10) : -1;
        xmlFree(t);
        return n;
    };
    out.push_back(value(size[0], "ImageableSizeWidth"));
    out.push_back(value(size[0], "ImageableSizeHeight"));
    auto area = Named(size[0], "Property", K("ImageableArea"));
    if (area.size() != 1) return out;
    for (const char* n : {"OriginWidth", "OriginHeight", "ExtentWidth", "ExtentHeight"}) out.push_back(value(area[0], n));
    return out;
}

// ---- ticket text ---------------------------------------------------------------------------
std::string Ticket(const std::string& body, const std::string& psf = "psf", const std::string& psk = "psk",
                   const std::string& priv = "ns0000") {
    // All namespaces are declared on the root, xsi and xsd among them because typed values such as
    // xsi:type="xsd:integer" need both. By the node limit's count this frame is 7 nodes: the root,
    // its version attribute and five declarations.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + psf + ":PrintTicket xmlns:" + psf + "=\"" + kPsf +
           "\" xmlns:" + psk + "=\"" + kPsk + "\" xmlns:" + priv + "=\"" + kPriv +
           "\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
           "version=\"1\">" +
           body + "</" + psf + ":PrintTicket>";
}

// The psf argument must be the framework prefix that the surrounding Ticket declares, and name and
// option carry their own prefixes. One feature counts as 4 nodes: Feature, its name, Option and
// its name.
std::string Feature(const std::string& name, const std::string& option, const std::string& psf = "psf") {
    return "<" + psf + ":Feature name=\"" + name + "\"><" + psf + ":Option name=\"" + option + "\"/></" + psf + ":Feature>";
}

// Works only inside a root that declares xsi and xsd, as Ticket does. It counts as 5 nodes:
// ParameterInit, its name, Value, its type and the text.
std::string IntParam(const std::string& name, long value, const std::string& psf = "psf") {
    return "<" + psf + ":ParameterInit name=\"" + name + "\"><" + psf + ":Value xsi:type=\"xsd:integer\">" +
           std::to_string(value) + "</" + psf + ":Value></" + psf + ":ParameterInit>";
}

// The option has no name and is told apart only by its PagesPerSheet value, so OptionOf answers ""
// for it whether or not the printer accepted the number.
std::string NUp(long pages) {
    return "<psf:Feature name=\"psk:JobNUpAllDocumentsContiguously\"><psf:Option><psf:ScoredProperty "
           "name=\"psk:PagesPerSheet\"><psf:Value xsi:type=\"xsd:integer\">" +
           std::to_string(pages) + "</psf:Value></psf:ScoredProperty></psf:Option></psf:Feature>";
}

// Writes the sheet size as plain numbers inside the option. For a size the printer lists these
// numbers are ignored in favour of the printer's own; for one it does not list they are what makes
// the size usable.
std::string Media(const std::string& option, long w, long h, const std::string& orientation) {
    return Ticket("<psf:Feature name=\"psk:PageMediaSize\"><psf:Option name=\"" + option +
                  "\"><psf:ScoredProperty name=\"psk:MediaSizeWidth\"><psf:Value xsi:type=\"xsd:integer\">" +
                  std::to_string(w) +
                  "</psf:Value></psf:ScoredProperty><psf:ScoredProperty name=\"psk:MediaSizeHeight\"><psf:Value "
                  "xsi:type=\"xsd:integer\">" +
                  std::to_string(h) + "</psf:Value></psf:ScoredProperty></psf:Option></psf:Feature>" +
                  Feature("psk:PageOrientation", "psk:" + orientation));
}

// Here the option holds no numbers: each dimension is a ParameterRef to a ParameterInit at the
// root. Reading the size therefore means following the reference by name, and the value is then
// held to the range in the printer's ParameterDef.
std::string CustomMedia(long w, long h, const std::string& orientation) {
    return Ticket(IntParam("psk:PageMediaSizeMediaSizeWidth", w) + IntParam("psk:PageMediaSizeMediaSizeHeight", h) +
                  "<psf:Feature name=\"psk:PageMediaSize\"><psf:Option name=\"psk:CustomMediaSize\">"
                  "<psf:ScoredProperty name=\"psk:MediaSizeWidth\"><psf:ParameterRef "
                  "name=\"psk:PageMediaSizeMediaSizeWidth\"/></psf:ScoredProperty>"
                  "<psf:ScoredProperty name=\"psk:MediaSizeHeight\"><psf:ParameterRef "
                  "name=\"psk:PageMediaSizeMediaSizeHeight\"/></psf:ScoredProperty></psf:Option></psf:Feature>" +
                  Feature("psk:PageOrientation", "psk:" + orientation));
}

// XPS_SOURCE_DIR must be defined by the build as a string literal, since it becomes the string
// returned here.
std::string SourceDir() { return XPS_SOURCE_DIR; }
// The corpus lies beside the source folder and may be absent, so the tests that need it skip
// themselves.
std::string CorpusDir() { return SourceDir() + "/../shared/corpus"; }

// Replaces an existing file and writes the bytes unchanged. The stream is closed on return, so a
// provider opened next reads the finished file.
void WriteFile(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// A printer folder with uneven margins (left 1000, top 2000, right 3000, bottom 4000) so that
// each turn of the page gives a different imageable area.
class TempPrinters : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep test processes that run at the same time out of
        // each other's folders.
        root_ = fs::temp_directory_path() / ("pt-tests-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run under the same name may have left, because copy_file fails
        // when its target already exists.
        fs::remove_all(root_);
        fs::create_directories(root_ / "printers" / "uneven");
        // Capabilities and default ticket are copies of the example printer's; only printer.xml is
        // written here. Differences between this printer and the built-in one therefore come from
        // the margins and the default media.
        fs::path src = SourceDir() + "/examples/printers/default";
        fs::copy_file(src / "capabilities.xml", root_ / "printers" / "uneven" / "capabilities.xml");
        fs::copy_file(src / "default-ticket.xml", root_ / "printers" / "uneven" / "default-ticket.xml");
        WriteFile(root_ / "printers" / "uneven" / "printer.xml",
                  "<Printer name=\"Uneven\"><Margins left=\"1000\" top=\"2000\" right=\"3000\" bottom=\"4000\"/>"
                  "<DefaultMedia name=\"ISOA4\" width=\"210000\" height=\"297000\"/></Printer>");
        // The search path holds for the whole process, not for one provider, which is why TearDown
        // has to reset it.
        PTSetPrinterSearchPath((root_ / "printers").c_str());
    }
    void TearDown() override {
        PTSetPrinterSearchPath(nullptr);
        fs::remove_all(root_);
    }
    // Replaces, in the test printer's capabilities, the first text of each pair after `anchor`.
    void EditCapabilities(const std::string& anchor, std::initializer_list<std::pair<std::string, std::string>> edits) {
        // Has to run before the provider is opened, so that the open reads the edited file.
        fs::path caps = root_ / "printers" / "uneven" / "capabilities.xml";
        std::ifstream in(caps, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t from = text.find(anchor);
        // ASSERT leaves this helper only, not the test that called it; the test goes on with an
        // unedited file and is already marked as failed.
        ASSERT_NE(std::string::npos, from) << anchor;
        for (const auto& [old, replacement] : edits) {
            // Each search starts again at the anchor, not behind the previous edit, so the pairs
            // may come in any order. An edit lies at or after the anchor, which keeps the position
            // in from good. A replacement must not contain the text that a later pair looks for.
            size_t at = text.find(old, from);
            ASSERT_NE(std::string::npos, at) << old;
            text.replace(at, old.size(), replacement);
        }
        WriteFile(caps, text);
    }
    fs::path root_;
};

// ---- opening printers ----------------------------------------------------------------------
TEST(PrintTicketOpen, ArgumentsAndBuiltInNames) {
    // Starts as a value that is not null, so the check two lines below proves that a refused open
    // clears the handle.
    HPTPROVIDER h = reinterpret_cast<HPTPROVIDER>(1);
    EXPECT_EQ(E_INVALIDARG, PTOpenProvider(nullptr, 1, &h));
    EXPECT_EQ(nullptr, h);
    EXPECT_EQ(E_INVALIDARG, PTOpenProvider(u"", 1, &h));
    EXPECT_EQ(E_INVALIDARG, PTOpenProvider(u"default", 2, &h));
    EXPECT_NE(std::string(PTGetLastErrorText()).find("version 2"), std::string::npos);
    // With nowhere to put the handle the answer is E_POINTER, unlike the E_INVALIDARG for a bad
    // name or version.
    EXPECT_EQ(E_POINTER, PTOpenProvider(u"default", 1, nullptr));

    for (const WCHAR* name : {kPTDefaultPrinterName, u"default"}) {
        ASSERT_EQ(S_OK, PTOpenProvider(name, 1, &h));
        // The calls above failed and left a text, so this shows that a successful open clears the
        // last error.
        EXPECT_STREQ("", PTGetLastErrorText());
        EXPECT_EQ(S_OK, PTCloseProvider(h));
        EXPECT_EQ(E_HANDLE, PTCloseProvider(h));  // closed handles are recognised, not freed twice
    }
    EXPECT_EQ(E_HANDLE, PTCloseProvider(nullptr));
    // A closed handle is refused before it is used.
    Outcome o = Merge(h, Ticket(""), Ticket(""), kPTJobScope);
    EXPECT_EQ(E_HANDLE, o.hr);
    EXPECT_NE(std::string::npos, o.error.find("not open")) << o.error;
    // h still holds the value of the handle closed last in the loop. Capabilities must refuse it
    // in the same way as the merge above.
    EXPECT_EQ(E_HANDLE, Capabilities(h, "").hr);
}

TEST(PrintTicketOpen, DefaultPrinterNeedsNoFiles) {
    const char* saved = std::getenv("XPSFILTER_PRINTERS");
    // Copied at once, because the setenv below may overwrite or move the memory that getenv
    // pointed to.
    std::string keep = saved ? saved : "";
    setenv("XPSFILTER_PRINTERS", "/nonexistent/printers", 1);
    // Both ways to name a printer folder now lead nowhere, so what "default" answers can't have
    // come from a file.
    PTSetPrinterSearchPath("/nonexistent/either");
    {
        Provider p("default");
        ASSERT_EQ(S_OK, p.hr());
        Doc ticket(DefaultTicket(p.get()));
        EXPECT_EQ(K("NorthAmericaLetter"), OptionOf(ticket, K("PageMediaSize")));
        EXPECT_EQ(K("Portrait"), OptionOf(ticket, K("PageOrientation")));
        EXPECT_EQ(P("None"), OptionOf(ticket, P("PageKsWatermark")));
        Outcome caps = Capabilities(p.get(), "");
        ASSERT_EQ(S_OK, caps.hr) << caps.error;
        // A Letter sheet in microns with 4233 on each side: 215900 - 2 * 4233 = 207434 and 279400
        // - 2 * 4233 = 270934.
        EXPECT_EQ((std::vector<long>{215900, 279400, 4233, 4233, 207434, 270934}), ImageableArea(caps.xml));
    }
    PTSetPrinterSearchPath(nullptr);
    // A variable that was not set is removed again and not set to "", since code that asks getenv
    // can tell the two apart.
    if (saved)
        setenv("XPSFILTER_PRINTERS", keep.c_str(), 1);
    else
        unsetenv("XPSFILTER_PRINTERS");
}

TEST_F(TempPrinters, NamesThatLeaveTheFolderAreRefused) {
    fs::create_directories(root_ / "outside");
    fs::copy(root_ / "printers" / "uneven", root_ / "outside" / "copy");
    // A link inside the printer folder that leads out of it. The name "link" has nothing
    // suspicious in its text, so it can be refused only by looking at where it ends up.
    fs::create_symlink(root_ / "outside" / "copy", root_ / "printers" / "link");
    struct Case {
        const char* name;
        // A part of the error text, so that each name is shown to be refused for its own reason
        // and not by some other check.
        const char* says;
    } cases[] = {
        {"../outside/copy", "\"..\""},
        {"uneven/../../outside/copy", "\"..\""},
        {"..", "\"..\""},
        {"./uneven", "\".\""},
        {"uneven//", "empty"},
        {"uneven\\..\\x", "backslash"},
        {"link", "outside"},
        {"no-such-printer", "unknown printer \"no-such-printer\""},
    };
    for (const Case& c : cases) {
        Provider p(c.name);
        EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_PRINTER_NAME), p.hr()) << c.name;
        EXPECT_EQ(nullptr, p.get()) << c.name;
        // The last error text is read before the next open, which would replace it.
        EXPECT_NE(std::string(PTGetLastErrorText()).find(c.says), std::string::npos)
            << c.name << ": " << PTGetLastErrorText();
    }
    Provider byName("uneven");
    EXPECT_EQ(S_OK, byName.hr()) << PTGetLastErrorText();
    // The limit is on names looked up in the search folder. The very folder that was refused
    // through "link" opens when its full path is given.
    Provider byPath((root_ / "outside" / "copy").string());
    EXPECT_EQ(S_OK, byPath.hr()) << PTGetLastErrorText();
}

TEST_F(TempPrinters, BrokenDescriptionsAreReported) {
    fs::create_directories(root_ / "printers" / "nocaps");
    // This folder gets two of the three files, so the error has to name capabilities.xml as the
    // missing one. The same folder is used again below with a file that is present but unclosed.
    fs::copy_file(root_ / "printers" / "uneven" / "printer.xml", root_ / "printers" / "nocaps" / "printer.xml");
    fs::copy_file(root_ / "printers" / "uneven" / "default-ticket.xml", root_ / "printers" / "nocaps" / "default-ticket.xml");
    Provider missing("nocaps");
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), missing.hr());
    EXPECT_NE(std::string(PTGetLastErrorText()).find("capabilities.xml"), std::string::npos) << PTGetLastErrorText();

    WriteFile(root_ / "printers" / "nocaps" / "capabilities.xml", "<psf:PrintCapabilities xmlns:psf=\"" + kPsf + "\">");
    Provider broken("nocaps");
    EXPECT_EQ(E_PRINTCAPABILITIES_FORMAT, broken.hr());
    EXPECT_NE(std::string(PTGetLastErrorText()).find("not well-formed"), std::string::npos) << PTGetLastErrorText();

    // Only the left margin is out of range here, so the error must name it and not just the file.
    WriteFile(root_ / "printers" / "uneven" / "printer.xml",
              "<Printer name=\"Uneven\"><Margins left=\"-5\" top=\"0\" right=\"0\" bottom=\"0\"/>"
              "<DefaultMedia name=\"ISOA4\" width=\"210000\" height=\"297000\"/></Printer>");
    Provider badMargin("uneven");
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_DATA), badMargin.hr());
    EXPECT_NE(std::string(PTGetLastErrorText()).find("left"), std::string::npos) << PTGetLastErrorText();
}

// The example folder is the source of the built-in printer: both must answer alike.
TEST(PrintTicketOpen, ExampleFolderMatchesBuiltIn) {
    Provider builtIn("default");
    Provider folder(SourceDir() + "/examples/printers/default");
    ASSERT_EQ(S_OK, builtIn.hr());
    ASSERT_EQ(S_OK, folder.hr()) << PTGetLastErrorText();
    EXPECT_EQ(DefaultTicket(builtIn.get()), DefaultTicket(folder.get()));
    // The empty string asks without a ticket; the others cover a listed size and a custom one,
    // each with a turned page. The answers are compared as raw text, so a difference in order or
    // white space counts too.
    for (const std::string& ticket : {std::string(), Media("psk:ISOA4", 210000, 297000, "Landscape"),
                                      CustomMedia(100000, 150000, "ReversePortrait")}) {
        Outcome a = Capabilities(builtIn.get(), ticket), b = Capabilities(folder.get(), ticket);
        EXPECT_EQ(S_OK, a.hr);
        EXPECT_EQ(a.xml, b.xml);
    }
    std::string base = DefaultTicket(builtIn.get());
    // The orientation is accepted and 3 pages per sheet is not, so both printers also have to fall
    // back in the same way.
    std::string delta = Ticket(Feature("psk:PageOrientation", "psk:Landscape") + NUp(3));
    Outcome a = Merge(builtIn.get(), base, delta, kPTJobScope), b = Merge(folder.get(), base, delta, kPTJobScope);
    EXPECT_EQ(a.hr, b.hr);
    EXPECT_EQ(a.xml, b.xml);
}

// ---- merging -------------------------------------------------------------------------------
class PrintTicketMerge : public ::testing::Test {
protected:
    Provider provider_{"default"};
    // The order of these settings is what the merge order test expects back. The values 1 and
    // Uncollated are what the scope test must still find when a delta setting is dropped, and
    // Letter is what a refused paper size falls back to.
    std::string base_ = Ticket(Feature("psk:PageMediaSize", "psk:NorthAmericaLetter") +
                               Feature("psk:PageOrientation", "psk:Portrait") +
                               Feature("psk:DocumentCollate", "psk:Uncollated") +
                               IntParam("psk:JobCopiesAllDocuments", 1) + Feature("ns0000:PageKsPoster", "ns0000:Normal") +
                               "<psf:Feature name=\"psk:PageResolution\"><psf:Option name=\"ns0000:Fine\"/></psf:Feature>");
};

TEST_F(PrintTicketMerge, ReplacesSameNamedSettingsAcrossPrefixesAndKeepsTheRest) {
    // The delta spells every namespace with other prefixes than the base.
    std::string delta = Ticket(Feature("k:PageOrientation", "k:Landscape", "f") + Feature("x:PageKsPoster", "x:Poster2x2", "f") +
                                   IntParam("k:JobCopiesAllDocuments", 3, "f") + Feature("k:JobDuplexAllDocumentsContiguously", "k:TwoSidedLongEdge", "f"),
                               "f", "k", "x");
    Outcome o = Merge(provider_.get(), base_, delta, kPTJobScope);
    ASSERT_EQ(S_OK, o.hr) << o.error;
    Doc doc(o.xml);
    ASSERT_NE(nullptr, doc.root());
    // The next four checks cover a keyword feature, a private feature, a parameter and a setting
    // the base does not have. Had the merge compared prefixes instead of URIs, the first three
    // would appear twice and give a count marker.
    EXPECT_EQ(K("Landscape"), OptionOf(doc, K("PageOrientation")));
    EXPECT_EQ(P("Poster2x2"), OptionOf(doc, P("PageKsPoster")));
    EXPECT_EQ("3", ParameterOf(doc, K("JobCopiesAllDocuments")));
    EXPECT_EQ(K("TwoSidedLongEdge"), OptionOf(doc, K("JobDuplexAllDocumentsContiguously")));
    EXPECT_EQ(K("NorthAmericaLetter"), OptionOf(doc, K("PageMediaSize")));
    EXPECT_EQ(K("Uncollated"), OptionOf(doc, K("DocumentCollate")));
    EXPECT_EQ(P("Fine"), OptionOf(doc, K("PageResolution")));  // unknown to the printer: kept as given
    // Replacements stay where the base had them; new settings follow.
    std::vector<std::string> order;
    // Takes in all children of the root, so a stray text or comment in the output would also break
    // the comparison. A copy added at the end instead of in place would show up as a wrong order.
    for (xmlNode* c = doc.root()->children; c; c = c->next) order.push_back(Resolved(c));
    EXPECT_EQ((std::vector<std::string>{K("PageMediaSize"), K("PageOrientation"), K("DocumentCollate"),
                                        K("JobCopiesAllDocuments"), P("PageKsPoster"), K("PageResolution"),
                                        K("JobDuplexAllDocumentsContiguously")}),
              order);
    // The framework prefix stays the base's.
    EXPECT_EQ("psf", S(doc.root()->ns->prefix));
}

TEST_F(PrintTicketMerge, DeltaNamespacesAreDeclaredOnTheRoot) {
    // Namespaces declared only on inner elements and a default-namespace framework element.
    std::string delta = std::string("<PrintTicket xmlns=\"") + kPsf + "\" version=\"1\">" + "<Feature xmlns:q=\"" + kPriv +
                        "\" name=\"q:PageKsWatermark\"><Option name=\"q:DRAFT\"/></Feature>" +
                        "<Feature xmlns:o=\"urn:other\" name=\"o:PageOther\"><Option name=\"o:Thing\"/></Feature></PrintTicket>";
    Outcome o = Merge(provider_.get(), base_, delta, kPTPageScope);
    ASSERT_EQ(S_OK, o.hr) << o.error;
    Doc doc(o.xml);
    // Resolved reads the root's declarations only, so this passes only if the merge carried q and
    // o up from the inner elements. Left where they were, the prefixes would give an "<undeclared
    // ...>" marker.
    EXPECT_EQ(P("DRAFT"), OptionOf(doc, P("PageKsWatermark")));
    EXPECT_EQ("{urn:other}Thing", OptionOf(doc, "{urn:other}PageOther"));
}

TEST_F(PrintTicketMerge, ScopeDropsSettingsOfWiderScopes) {
    std::string delta = Ticket(IntParam("psk:JobCopiesAllDocuments", 7) + Feature("psk:DocumentCollate", "psk:Collated") +
                               Feature("psk:PageOrientation", "psk:Landscape") + Feature("ns0000:PageKsPoster", "ns0000:Poster3x3"));
    // The first word of the setting's name decides: Job settings count only in a job merge,
    // Document settings in a document or job merge, Page settings in all three. A dropped setting
    // leaves the base value and still gives S_OK, not S_PT_CONFLICT_RESOLVED.
    struct Case {
        EPrintTicketScope scope;
        const char* copies;
        std::string collate;
    } cases[] = {
        {kPTPageScope, "1", K("Uncollated")},
        {kPTDocumentScope, "1", K("Collated")},
        {kPTJobScope, "7", K("Collated")},
    };
    for (const Case& c : cases) {
        Outcome o = Merge(provider_.get(), base_, delta, c.scope);
        ASSERT_EQ(S_OK, o.hr) << o.error;
        Doc doc(o.xml);
        EXPECT_EQ(c.copies, ParameterOf(doc, K("JobCopiesAllDocuments"))) << "scope " << c.scope;
        EXPECT_EQ(c.collate, OptionOf(doc, K("DocumentCollate"))) << "scope " << c.scope;
        EXPECT_EQ(K("Landscape"), OptionOf(doc, K("PageOrientation"))) << "scope " << c.scope;
        EXPECT_EQ(P("Poster3x3"), OptionOf(doc, P("PageKsPoster"))) << "scope " << c.scope;
    }
    // 3 is none of the three scopes used above and must be refused, not taken as the widest.
    EXPECT_EQ(E_INVALIDARG, Merge(provider_.get(), base_, delta, static_cast<EPrintTicketScope>(3)).hr);
}

TEST_F(PrintTicketMerge, UnsupportedSettingsFallBackAndParametersAreClamped) {
    struct Case {
        std::string delta;
        HRESULT hr;
        // An expected option of "" belongs to the N-up cases, whose option has no name. It shows
        // that the feature is there exactly once; which number it holds is checked separately
        // below.
        std::string feature, option;  // feature to look at and the option expected
    } cases[] = {
        {Ticket(Feature("psk:PageOrientation", "psk:Sideways")), S_PT_CONFLICT_RESOLVED, K("PageOrientation"), K("Portrait")},
        {Ticket(Feature("psk:PageOrientation", "ns0000:Landscape")), S_PT_CONFLICT_RESOLVED, K("PageOrientation"), K("Portrait")},
        {Ticket(Feature("ns0000:PageKsWatermark", "ns0000:SECRET")), S_PT_CONFLICT_RESOLVED, P("PageKsWatermark"), P("None")},
        {Ticket(NUp(3)), S_PT_CONFLICT_RESOLVED, K("JobNUpAllDocumentsContiguously"), ""},
        {Ticket(NUp(4)), S_OK, K("JobNUpAllDocumentsContiguously"), ""},
        {Ticket(Feature("ns0000:PageKsWatermark", "ns0000:DRAFT")), S_OK, P("PageKsWatermark"), P("DRAFT")},
        // A size the printer does not list: accepted with its own dimensions, refused without.
        {Media("psk:ISOA4Rotated", 297000, 210000, "Portrait"), S_OK, K("PageMediaSize"), K("ISOA4Rotated")},
        {Ticket(Feature("psk:PageMediaSize", "psk:ISOA3")), S_PT_CONFLICT_RESOLVED, K("PageMediaSize"), K("NorthAmericaLetter")},
        // Several options (as some writers emit them): the first one counts.
        {Ticket("<psf:Feature name=\"psk:PageOrientation\"><psf:Option name=\"psk:Landscape\"/><psf:Option "
                "name=\"psk:Portrait\"/></psf:Feature>"),
         S_OK, K("PageOrientation"), K("Landscape")},
    };
    for (const Case& c : cases) {
        Outcome o = Merge(provider_.get(), base_, c.delta, kPTJobScope);
        // A setting that the printer can't do is a success with a different code, so the merged
        // ticket is written and read in both kinds of case. The option must match in namespace as
        // well as in name: ns0000:Landscape falls back just as Sideways does.
        EXPECT_EQ(c.hr, o.hr) << c.delta;
        Doc doc(o.xml);
        EXPECT_EQ(c.option, OptionOf(doc, c.feature)) << c.delta;
    }
    // The N-up option that replaced PagesPerSheet 3 is the default ticket's (1 page per sheet).
    Doc nup(Merge(provider_.get(), base_, Ticket(NUp(3)), kPTJobScope).xml);
    // Looks for ">1<" and not for a bare 1, which also occurs in other text such as namespace
    // URIs. If the feature is missing, at(0) throws and the test fails there.
    EXPECT_NE(std::string::npos, [&] {
        xmlBufferPtr b = xmlBufferCreate();
        xmlNodeDump(b, nup.d, Named(nup.root(), "Feature", K("JobNUpAllDocumentsContiguously")).at(0), 0, 0);
        // xmlBufferContent points into the buffer, so the text is copied before the buffer is
        // freed.
        std::string s = S(xmlBufferContent(b));
        xmlBufferFree(b);
        return s.find(">1<");
    }());

    // The printer takes 1 to 9999 copies: 0 is raised to 1 and 100000 lowered to 9999, both
    // reported as a resolved conflict, while 5 passes unchanged with S_OK.
    struct Copies {
        long asked;
        const char* kept;
        HRESULT hr;
    } copies[] = {{5, "5", S_OK}, {0, "1", S_PT_CONFLICT_RESOLVED}, {100000, "9999", S_PT_CONFLICT_RESOLVED}};
    for (const Copies& c : copies) {
        Outcome o = Merge(provider_.get(), base_, Ticket(IntParam("psk:JobCopiesAllDocuments", c.asked)), kPTJobScope);
        EXPECT_EQ(c.hr, o.hr) << c.asked;
        // The temporary Doc lives until the end of the full statement, and ParameterOf returns a
        // copy of the text, so nothing here points into a freed tree.
        EXPECT_EQ(c.kept, ParameterOf(Doc(o.xml), K("JobCopiesAllDocuments"))) << c.asked;
    }
}

TEST_F(PrintTicketMerge, ReadsStreamsFromTheirCurrentPosition) {
    // The four bytes of "JUNK" before the base would make it malformed, so the merge succeeds only
    // if reading starts at the position set below and not at the start of the stream.
    auto b = MemStream("JUNK" + base_), d = MemStream(Ticket(Feature("psk:PageOrientation", "psk:Landscape"))), r = MemStream();
    LARGE_INTEGER four{};
    four.QuadPart = 4;
    b->Seek(four, STREAM_SEEK_SET, nullptr);
    BSTR err = nullptr;
    ASSERT_EQ(S_OK, PTMergeAndValidatePrintTicket(provider_.get(), b, d, kPTPageScope, r, &err)) << Narrow(err);
    EXPECT_EQ(nullptr, err);
    EXPECT_EQ(K("Landscape"), OptionOf(Doc(StreamText(r)), K("PageOrientation")));
    // Read to the end already: an empty delta.
    Outcome again;
    // Neither stream was rewound, so b is at its end just as d is and both inputs read as empty.
    // The result code is the base's: when both tickets are bad, the base is the one reported.
    again.hr = PTMergeAndValidatePrintTicket(provider_.get(), b, d, kPTPageScope, r, &err);
    EXPECT_EQ(E_PRINTTICKET_FORMAT, again.hr);
    EXPECT_NE(std::string::npos, Narrow(err).find("empty"));
    SysFreeString(err);
}

TEST_F(PrintTicketMerge, MalformedDeltasAreRefusedWithTheReason) {
    // Leaves out xsi and xsd on purpose, since one case below needs a ticket that uses xsi without
    // declaring it. Cases that need typed values use Ticket instead.
    const std::string ns = "xmlns:psf=\"" + kPsf + "\" xmlns:psk=\"" + kPsk + "\"";
    struct Case {
        std::string delta;
        // The part of the message that names the fault. The result code is the same for all of
        // these cases, so this text alone shows that the intended check refused the ticket.
        const char* says;
    } cases[] = {
        {"", "empty"},
        {"this is not XML", "not well-formed"},
        {"<psf:PrintTicket " + ns + " version=\"1\">\xff\xfe</psf:PrintTicket>", "UTF-8"},
        {"<psf:PrintTicket " + ns + " version=\"1\"><psf:Feature name=\"psk:A\">", "not well-formed"},
        {"<psf:PrintCapabilities " + ns + " version=\"1\"/>", "expected psf:PrintTicket"},
        {"<PrintTicket xmlns=\"urn:elsewhere\" version=\"1\"/>", "not in the Print Schema framework namespace"},
        {"<PrintTicket version=\"1\"/>", "in no namespace"},
        {"<psf:PrintTicket " + ns + "/>", "no version attribute"},
        {"<psf:PrintTicket " + ns + " version=\"2\"/>", "version \"2\""},
        {"<psf:PrintTicket " + ns + " version=\"1\"><psf:Feature><psf:Option name=\"psk:X\"/></psf:Feature></psf:PrintTicket>",
         "has no name attribute"},
        {"<psf:PrintTicket " + ns + " version=\"1\">" + Feature("zz:PageThing", "psk:X") + "</psf:PrintTicket>",
         "\"zz:PageThing\" is not a qualified name"},
        {"<psf:PrintTicket " + ns + " version=\"1\"><psf:ParameterInit name=\"psk:JobCopiesAllDocuments\"/></psf:PrintTicket>",
         "has no psf:Value"},
        {Ticket("<psf:ParameterInit name=\"psk:JobCopiesAllDocuments\"><psf:Value xsi:type=\"xsd:integer\">two</psf:Value>"
                "</psf:ParameterInit>"),
         "typed xsd:integer but holds \"two\""},
        {Ticket(Feature("psk:PageOrientation", "psk:Portrait") + Feature("psk:PageOrientation", "psk:Landscape")),
         "repeats a psf:Feature"},
        {Ticket("<psf:Value>1</psf:Value>"), "not allowed inside"},
        {Ticket("<Feature name=\"psk:PageOrientation\"/>"), "is in no namespace"},
        {Ticket("stray text"), "holds text"},
        // An undeclared prefix: accepted, the merged ticket failed as a base at the next merge.
        {"<psf:PrintTicket " + ns + " version=\"1\"><psf:ParameterInit name=\"psk:JobCopiesAllDocuments\">"
         "<psf:Value xsi:type=\"xsd:integer\">x</psf:Value></psf:ParameterInit></psf:PrintTicket>",
         "Namespace prefix xsi for type on Value is not defined"},
        {"<psf:PrintTicket " + ns + " version=\"1\"><zz:Extra/></psf:PrintTicket>", "not namespace-well-formed"},
        {Ticket([] {
             // Makes 1100 declarations, above the limit of 1024, on elements with distinct names
             // so that the check for repeats stays out of it. With about 3 nodes per element, some
             // 3300 in all, the ticket remains below the limit of 10000 nodes, which would
             // otherwise be reported instead.
             std::string many;
             for (int i = 0; i < 1100; ++i) many += "<psf:Property xmlns:n" + std::to_string(i) + "=\"urn:n\" name=\"psk:P" + std::to_string(i) + "\"/>";
             return many;
         }()),
         "more than 1024 namespace declarations"},
    };
    for (const Case& c : cases) {
        Outcome o = Merge(provider_.get(), base_, c.delta, kPTJobScope);
        // Parser messages from libxml2 end in a newline, so this shows that they are reshaped
        // before they reach the caller.
        EXPECT_EQ(std::string::npos, o.error.find('\n')) << "one line: " << o.error;
        EXPECT_EQ(E_DELTA_PRINTTICKET_FORMAT, o.hr) << c.delta;
        EXPECT_NE(std::string::npos, o.error.find("delta print ticket")) << o.error;
        EXPECT_NE(std::string::npos, o.error.find(c.says)) << c.delta << "\n -> " << o.error;
        // Checking comes before writing: a caller that gets a failure finds its result stream
        // untouched and not half filled.
        EXPECT_EQ("", o.xml) << "nothing is written for a refused delta";
    }
    // The same faults in the base are the base's.
    Outcome bad = Merge(provider_.get(), "<psf:PrintTicket " + ns + "/>", Ticket(""), kPTJobScope);
    EXPECT_EQ(E_PRINTTICKET_FORMAT, bad.hr);
    EXPECT_NE(std::string::npos, bad.error.find("base print ticket")) << bad.error;
}

// A UTF-16BE ticket, with its byte-order mark, whose text holds a lone high surrogate.
std::string Utf16BeWithLoneSurrogate(const std::string& ascii, size_t at) {
    // The byte-order mark tells the parser to read big-endian UTF-16, so each ASCII character
    // below is written as a zero byte followed by the character.
    std::string out = "\xFE\xFF";
    for (size_t i = 0; i < ascii.size(); ++i) {
        // The unit after the high surrogate is a plain "a" and not a low surrogate, so the pair
        // can't be converted. The length 4 is given because the bytes contain a zero, at which a C
        // string would end. An index beyond the text inserts nothing.
        if (i == at) out += std::string("\xD9\x4C\x00\x61", 4);
        out += '\0';
        out += ascii[i];
    }
    return out;
}

TEST_F(PrintTicketMerge, AnUnconvertibleTicketSaysWhyAndPrintsNothing) {
    std::string text = Ticket(Feature("psk:PageOrientation", "psk:Portrait"));
    if (text.rfind("<?xml", 0) == 0) text.erase(0, text.find("?>") + 2);  // it would name UTF-8
    // Puts the bad pair between the root's start tag and its first child, so the parser has
    // already begun to build the ticket when the conversion fails.
    const std::string bad = Utf16BeWithLoneSurrogate(text, text.find("<psf:Feature"));
    // Without an error handler of its own a parse lets libxml2 print to stderr. The capture spans
    // a merge and a capabilities call, because both of them parse a caller's ticket.
    testing::internal::CaptureStderr();
    Outcome merged = Merge(provider_.get(), base_, bad, kPTJobScope);
    Outcome caps = Capabilities(provider_.get(), bad);
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ("", printed) << "libxml2's own lines reached stderr";
    EXPECT_EQ(E_DELTA_PRINTTICKET_FORMAT, merged.hr);
    for (const Outcome& o : {merged, caps}) {
        EXPECT_TRUE(FAILED(o.hr));
        EXPECT_NE(std::string::npos, o.error.find("input conversion failed")) << o.error;
        // A failed conversion also cuts the input short, so the parser may complain about a
        // premature end next. The caller has to be told the cause and not that follow-up.
        EXPECT_EQ(std::string::npos, o.error.find("Premature end")) << o.error;
    }
}

TEST_F(PrintTicketMerge, DoctypeIsRefusedBeforeAnyEntityIsRead) {
    for (const std::string& doctype :
         {std::string("<!DOCTYPE t [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"),
          std::string("<!DOCTYPE t [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]>"),
          std::string("<!DOCTYPE t SYSTEM \"file:///nonexistent/t.dtd\">")}) {
        std::string delta = Ticket(Feature("psk:PageOrientation", "psk:Landscape"));
        // The declaration goes between the XML declaration and the root, the place where XML
        // allows it. The ticket never refers to the entities, so it has to be refused for the
        // DOCTYPE itself and not for an entity's use.
        delta.insert(delta.find("<psf:PrintTicket"), doctype);
        Outcome o = Merge(provider_.get(), base_, delta, kPTJobScope);
        EXPECT_EQ(E_DELTA_PRINTTICKET_FORMAT, o.hr);
        EXPECT_NE(std::string::npos, o.error.find("DOCTYPE")) << o.error;
        // The first declaration names a local file; none of its content may turn up in the
        // message.
        EXPECT_EQ(std::string::npos, o.error.find("root:")) << o.error;
    }
}

// Print tickets of the corpus: the ticket files and the ticket parts inside the XPS documents.
std::vector<std::pair<std::string, std::string>> CorpusTickets() {
    std::vector<std::pair<std::string, std::string>> out;
    fs::path tickets = CorpusDir() + "/tickets";
    // A missing folder is passed over, so without a corpus the list is empty and the caller can
    // skip its test.
    if (fs::is_directory(tickets)) {
        for (const auto& entry : fs::directory_iterator(tickets)) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // Chosen by content and not by name, which keeps capabilities documents out of the
            // tickets.
            if (text.find("PrintCapabilities") == std::string::npos) out.emplace_back(entry.path().filename().string(), text);
        }
    }
    fs::path xps = CorpusDir() + "/xps";
    if (fs::is_directory(xps)) {
        for (const auto& entry : fs::directory_iterator(xps)) {
            int error = 0;
            zip_t* z = zip_open(entry.path().c_str(), ZIP_RDONLY, &error);
            // Files in the folder that are not ZIP archives are passed over, not reported.
            if (!z) continue;
            for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
                zip_stat_t st;
                std::string name = zip_get_name(z, i, 0) ? zip_get_name(z, i, 0) : "";
                // The size is tested first because size() - 4 would wrap around for a shorter name
                // and make compare throw.
                if (name.size() < 4 || name.compare(name.size() - 4, 4, ".xml") != 0) continue;
                // Parts above 1 MiB are left out, so the buffer allocated from the stated size
                // stays small.
                if (zip_stat_index(z, i, 0, &st) != 0 || st.size > (1u << 20)) continue;
                zip_file_t* f = zip_fopen_index(z, i, 0);
                if (!f) continue;
                std::string text(st.size, '\0');
                zip_int64_t got = zip_fread(f, text.data(), st.size);
                zip_fclose(f);
                // The buffer has the stated size, so a short read would leave zero bytes at its
                // end; such a part is dropped and not passed on as a ticket.
                if (got == static_cast<zip_int64_t>(st.size) && text.find("PrintTicket") != std::string::npos)
                    out.emplace_back(entry.path().filename().string() + ":" + name, text);
            }
            zip_close(z);
        }
    }
    return out;
}

TEST_F(PrintTicketMerge, CorpusTicketsAreAcceptedAsDeltas) {
    auto tickets = CorpusTickets();
    if (tickets.empty()) GTEST_SKIP() << "no corpus at " << CorpusDir();
    for (const auto& [label, text] : tickets) {
        Outcome o = Merge(provider_.get(), DefaultTicket(provider_.get()), text, kPTJobScope);
        ASSERT_TRUE(SUCCEEDED(o.hr)) << label << ": " << o.error;
        Doc delta(text), merged(o.xml);
        // Every setting of the delta is in the result under its name.
        for (xmlNode* c = delta.root()->children; c; c = c->next) {
            if (c->type != XML_ELEMENT_NODE) continue;
            xmlChar* name = xmlGetProp(c, reinterpret_cast<const xmlChar*>("name"));
            std::string qname = S(name);
            xmlFree(name);
            // Starts at the element itself and climbs, so a prefix declared on the setting counts
            // as well. Resolved would not do here: it reads the root only, which holds for merged
            // tickets but not for tickets from other writers.
            xmlNs* ns = xmlSearchNs(delta.d, c, reinterpret_cast<const xmlChar*>(qname.substr(0, qname.find(':')).c_str()));
            ASSERT_NE(nullptr, ns) << label;
            std::string resolved = "{" + S(ns->href) + "}" + qname.substr(qname.find(':') + 1);
            // Exactly one: zero would mean that the merge lost the setting, two that it failed to
            // see the base's setting under another prefix. Only names are compared, since the
            // value may have been replaced by one the printer supports.
            EXPECT_EQ(1u, Named(merged.root(), reinterpret_cast<const char*>(c->name), resolved).size())
                << label << ": " << resolved;
        }
        // The merged ticket gives the media of the delta.
        Outcome caps = Capabilities(provider_.get(), o.xml);
        ASSERT_EQ(S_OK, caps.hr) << label << ": " << caps.error;
        std::vector<long> area = ImageableArea(caps.xml);
        ASSERT_EQ(6u, area.size()) << label;
        if (label == "aspose_page_printticket_custom_media_size.xml") {
            // Only the size is compared, the first two of the six numbers. The page is landscape,
            // so the width and height of the custom sheet appear exchanged.
            EXPECT_EQ((std::vector<long>{190499, 253999}), std::vector<long>(area.begin(), area.begin() + 2))
                << "landscape custom size 253999 x 190499";
        } else if (label == "mxdw_xps_job_printticket_untyped_value.xml") {
            EXPECT_EQ((std::vector<long>{210000, 297000}), std::vector<long>(area.begin(), area.begin() + 2));
        } else if (text.find("psk:ISOA4Rotated") != std::string::npos) {
            EXPECT_EQ((std::vector<long>{297000, 210000}), std::vector<long>(area.begin(), area.begin() + 2)) << label;
        }
    }
    // The capabilities example is no ticket.
    std::ifstream in(CorpusDir() + "/tickets/msdocs_win32_printcapabilities_example.xml", std::ios::binary);
    std::string caps((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A missing file reads as an empty string, and then this check is left out.
    if (!caps.empty()) {
        EXPECT_EQ(E_DELTA_PRINTTICKET_FORMAT, Merge(provider_.get(), base_, caps, kPTJobScope).hr);
    }
}

// ---- capabilities --------------------------------------------------------------------------
TEST_F(TempPrinters, RealCapabilitiesDocumentServesAsAPrinter) {
    fs::path example = CorpusDir() + "/tickets/msdocs_win32_printcapabilities_example.xml";
    if (!fs::exists(example)) GTEST_SKIP() << "no corpus at " << example;
    // SetUp has already put a capabilities.xml here, and without overwrite_existing the copy would
    // fail.
    fs::copy_file(example, root_ / "printers" / "uneven" / "capabilities.xml", fs::copy_options::overwrite_existing);
    Provider p("uneven");
    ASSERT_EQ(S_OK, p.hr()) << PTGetLastErrorText();
    // Its own PageImageableSize (for Letter) gives way to the one of the ticket's media.
    Outcome o = Capabilities(p.get(), Media("psk:ISOA4", 210000, 297000, "Landscape"));
    ASSERT_EQ(S_OK, o.hr) << o.error;
    // Landscape exchanges the A4 sides, and the origin becomes the bottom and left margins, 4000
    // and 1000. The extents are 297000 - 2000 - 4000 = 291000 and 210000 - 1000 - 3000 = 206000.
    EXPECT_EQ((std::vector<long>{297000, 210000, 4000, 1000, 291000, 206000}), ImageableArea(o.xml));
    EXPECT_EQ(11u, Children(Doc(o.xml).root(), "Feature").size());  // the root features, kept
}

TEST_F(TempPrinters, ImageableAreaFollowsMediaAndOrientation) {
    Provider p("uneven");
    ASSERT_EQ(S_OK, p.hr()) << PTGetLastErrorText();
    // The four margins differ, so each turn has its own origin: left and top, bottom and left, top
    // and right, right and bottom. Legal is asked for as 1 x 1 and still comes out as 215900 x
    // 355600, because a listed size uses the printer's numbers. The last two tickets give no
    // usable size, so DefaultMedia from printer.xml, A4, applies.
    struct Case {
        std::string ticket;
        std::vector<long> area;  // size w, h, origin w, h, extent w, h
    } cases[] = {
        {Media("psk:ISOA4", 210000, 297000, "Portrait"), {210000, 297000, 1000, 2000, 206000, 291000}},
        {Media("psk:ISOA4", 210000, 297000, "Landscape"), {297000, 210000, 4000, 1000, 291000, 206000}},
        {Media("psk:ISOA4", 210000, 297000, "ReverseLandscape"), {297000, 210000, 2000, 3000, 291000, 206000}},
        {Media("psk:ISOA4", 210000, 297000, "ReversePortrait"), {210000, 297000, 3000, 4000, 206000, 291000}},
        {Media("psk:NorthAmericaLegal", 1, 1, "Portrait"), {215900, 355600, 1000, 2000, 211900, 349600}},
        {Media("ns0000:Ks3x5", 76200, 127000, "Portrait"), {76200, 127000, 1000, 2000, 72200, 121000}},
        {CustomMedia(100000, 150000, "Portrait"), {100000, 150000, 1000, 2000, 96000, 144000}},
        {CustomMedia(100000, 150000, "Landscape"), {150000, 100000, 4000, 1000, 144000, 96000}},
        {CustomMedia(10, 99999999, "Portrait"), {76200, 558800, 1000, 2000, 72200, 552800}},  // clamped to the printer's range
        {Ticket(Feature("psk:PageOrientation", "psk:Portrait")), {210000, 297000, 1000, 2000, 206000, 291000}},
        {Ticket(Feature("psk:PageMediaSize", "psk:ISOA3")), {210000, 297000, 1000, 2000, 206000, 291000}},
    };
    for (const Case& c : cases) {
        Outcome o = Capabilities(p.get(), c.ticket);
        ASSERT_EQ(S_OK, o.hr) << o.error;
        EXPECT_EQ(c.area, ImageableArea(o.xml)) << c.ticket;
        // The new property has to replace one that the printer's document may already hold and not
        // stand beside it, as a reader could then pick the wrong one.
        EXPECT_EQ(1u, Named(Doc(o.xml).root(), "Property", K("PageImageableSize")).size());
    }
    Outcome bad = Capabilities(p.get(), "<nope/>");
    EXPECT_EQ(E_PRINTTICKET_FORMAT, bad.hr);
    EXPECT_NE(std::string::npos, bad.error.find("expected psf:PrintTicket")) << bad.error;
}

TEST(PrintTicketCapabilities, ListsThePaperTableAndTheFeaturesTheFiltersRead) {
    Provider p("default");
    Outcome o = Capabilities(p.get(), "");
    ASSERT_EQ(S_OK, o.hr) << o.error;
    Doc caps(o.xml);
    auto media = Named(caps.root(), "Feature", K("PageMediaSize"));
    ASSERT_EQ(1u, media.size());
    std::vector<std::string> names;
    for (xmlNode* opt : Children(media[0], "Option")) {
        names.push_back(Resolved(opt));
        // Each paper must state its width exactly once, which includes the custom size, where the
        // width is a reference to a parameter.
        EXPECT_EQ(1u, Named(opt, "ScoredProperty", K("MediaSizeWidth")).size()) << Resolved(opt);
    }
    for (const char* n : {"NorthAmericaLetter", "NorthAmericaLegal", "NorthAmericaExecutive", "ISOA4", "ISOA5", "JISB5",
                          "OtherMetricFolio", "NorthAmericaNumber10Envelope", "ISODLEnvelope", "ISOC5Envelope",
                          "ISOB5Envelope", "NorthAmericaMonarchEnvelope", "JapanHagakiPostcard", "ISOA6",
                          "JapanChou3Envelope", "JISB6", "JapanYou4Envelope", "CustomMediaSize"})
        EXPECT_NE(std::find(names.begin(), names.end(), K(n)), names.end()) << n;
    // This paper's name is in the private namespace, so it is looked up apart from the list above.
    EXPECT_NE(std::find(names.begin(), names.end(), P("Ks3x5")), names.end());
    for (const std::string& f : {K("PageOrientation"), K("DocumentCollate"), K("JobDuplexAllDocumentsContiguously"),
                                 K("JobNUpAllDocumentsContiguously"), K("PageMirrorImage"), P("PageShortGrainPaper"),
                                 P("PageReverseImage"), P("PageKsPoster"), P("PageKsWatermark"), P("JobPresentationDirection")})
        EXPECT_EQ(1u, Named(caps.root(), "Feature", f).size()) << f;
    EXPECT_EQ(1u, Named(caps.root(), "ParameterDef", K("JobCopiesAllDocuments")).size());
}

TEST(PrintTicketCapabilities, PrivateNamespaceHostComesFromTheEnvironment) {
    setenv("XPSFILTER_PRIVATE_NAMESPACE_HOST", "print.example.org", 1);
    std::string uri = PTPrivateNamespaceUri();
    Provider p("default");
    // Removed before the first ASSERT, which would leave the test early and let the variable reach
    // later tests.
    unsetenv("XPSFILTER_PRIVATE_NAMESPACE_HOST");
    ASSERT_EQ(S_OK, p.hr());
    EXPECT_EQ("http://print.example.org/oru/printing/2006/11/printschemakeywords", uri);
    Doc ticket(DefaultTicket(p.get()));
    // The ticket is fetched after the variable is gone and still names the changed host, so a
    // provider keeps the namespace that was in force when it was opened.
    EXPECT_EQ("{" + uri + "}None", OptionOf(ticket, "{" + uri + "}PageKsWatermark"));
    EXPECT_EQ(kPriv, PTPrivateNamespaceUri());
}

// ---- the answer cache ----------------------------------------------------------------------
// Answers come again from the cache for the same inputs, the same bytes and result each time,
// and never from another printer's answers or another scope's merges.
TEST_F(TempPrinters, RepeatedQuestionsGetTheSameAnswerAndKeepToTheirPrinterAndScope) {
    // Clearing also sets the counters back, so the hit count below covers this test alone: the
    // first question misses and its repeat is the one hit.
    pt::ClearCache();
    Provider plain("default"), uneven("uneven");
    ASSERT_EQ(S_OK, uneven.hr()) << PTGetLastErrorText();
    const std::string ticket = Media("psk:ISOA4", 210000, 297000, "Landscape");
    const Outcome first = Capabilities(plain.get(), ticket);
    const Outcome again = Capabilities(plain.get(), ticket);
    EXPECT_EQ(S_OK, again.hr);
    EXPECT_EQ(first.xml, again.xml);
    EXPECT_EQ(1u, pt::GetCacheStatistics().hits);
    // The same ticket bytes go to another printer. A cache that looked at the ticket alone would
    // return the default printer's margins here.
    const Outcome other = Capabilities(uneven.get(), ticket);
    EXPECT_EQ((std::vector<long>{297000, 210000, 4000, 1000, 291000, 206000}), ImageableArea(other.xml));
    EXPECT_NE(ImageableArea(first.xml), ImageableArea(other.xml));

    const std::string base = DefaultTicket(plain.get());
    // Sideways forces a fallback, so the result is S_PT_CONFLICT_RESOLVED. A repeated merge must
    // return that code again and not a plain S_OK along with the kept text.
    const std::string delta = Ticket(Feature("psk:PageOrientation", "psk:Sideways") +
                                     Feature("psk:DocumentCollate", "psk:Collated"));
    for (EPrintTicketScope scope : {kPTPageScope, kPTDocumentScope}) {
        const Outcome merged = Merge(plain.get(), base, delta, scope);
        const Outcome remerged = Merge(plain.get(), base, delta, scope);
        EXPECT_EQ(S_PT_CONFLICT_RESOLVED, remerged.hr);
        EXPECT_EQ(merged.xml, remerged.xml);
    }
    // DocumentCollate is dropped in a page merge and kept in a document merge, so equal texts
    // would mean that one scope was given the other's answer.
    EXPECT_NE(Merge(plain.get(), base, delta, kPTPageScope).xml, Merge(plain.get(), base, delta, kPTDocumentScope).xml);
}

// Failures are not kept, and many different questions leave the cache within its limits.
TEST(PrintTicketCache, FailuresAreNotKeptAndTheCacheStaysBounded) {
    pt::ClearCache();
    Provider p("default");
    // Asked twice so that the second refusal is compared too: it must bring the full error text
    // again, although nothing was kept from the first.
    for (int i = 0; i < 2; ++i) {
        const Outcome bad = Capabilities(p.get(), "<nope/>");
        EXPECT_EQ(E_PRINTTICKET_FORMAT, bad.hr);
        EXPECT_NE(std::string::npos, bad.error.find("expected psf:PrintTicket")) << bad.error;
    }
    EXPECT_EQ(0u, pt::GetCacheStatistics().entries);
    // Three times as many different questions as the cache has room for; each number of copies
    // makes a different ticket text. Old answers have to give way for the count to end at the
    // limit.
    for (long copies = 1; copies <= 3 * static_cast<long>(pt::kCacheMaxEntries); ++copies) {
        const Outcome o = Capabilities(p.get(), Ticket(IntParam("psk:JobCopiesAllDocuments", copies)));
        ASSERT_EQ(S_OK, o.hr) << o.error;
    }
    const pt::CacheStatistics stats = pt::GetCacheStatistics();
    EXPECT_EQ(pt::kCacheMaxEntries, stats.entries);
    EXPECT_LE(stats.bytes, pt::kCacheMaxBytes);
    // No successful question was asked twice, and the one that was repeated failed both times, so
    // a hit would mean that a ticket was given another's answer.
    EXPECT_EQ(0u, stats.hits);
}

// An answer kept under one parse limit is not given under a lower one: the same ticket is
// refused as if never seen, and answered again once the limit is back.
TEST(PrintTicketCache, AnswersKeepToTheParseLimitsTheyWereMadeUnder) {
    pt::ClearCache();
    Provider p("default");
    const std::string ticket = Ticket(IntParam("psk:JobCopiesAllDocuments", 2));  // 7 on the root
    const std::string base = Ticket("");
    ASSERT_EQ(S_OK, Capabilities(p.get(), ticket).hr);
    ASSERT_EQ(S_OK, Merge(p.get(), base, ticket, kPTJobScope).hr);
    // The root alone carries the version attribute and five declarations, more than 3, so both
    // tickets are over this limit.
    XmlSetMaxAttributes(3);
    const Outcome caps = Capabilities(p.get(), ticket);
    const Outcome merged = Merge(p.get(), base, ticket, kPTJobScope);
    // 0 brings back the default. It is set before the checks, so the lowered limit does not
    // outlive the two calls that need it.
    XmlSetMaxAttributes(0);
    EXPECT_EQ(E_PRINTTICKET_FORMAT, caps.hr);
    EXPECT_NE(std::string::npos, caps.error.find("more than 3 attributes")) << caps.error;
    // The base has the same root as the delta and is over the limit too, so the code is the base's
    // and not E_DELTA_PRINTTICKET_FORMAT.
    EXPECT_EQ(E_PRINTTICKET_FORMAT, merged.hr);
    EXPECT_NE(std::string::npos, merged.error.find("more than 3 attributes")) << merged.error;
    EXPECT_EQ(S_OK, Capabilities(p.get(), ticket).hr);
    // One capabilities answer and one merge. The refused calls added nothing, and asking again
    // under the old limit did not make a second entry.
    EXPECT_EQ(2u, pt::GetCacheStatistics().entries);
    // The ticket has 12 nodes, 7 for the frame and 5 for the parameter. This limit belongs to the
    // provider and not to the XML layer, and the kept answer has to respect it as well.
    PTSetMaxTicketNodes(5);
    const Outcome small = Capabilities(p.get(), ticket);
    PTSetMaxTicketNodes(0);
    EXPECT_EQ(E_PRINTTICKET_FORMAT, small.hr);
    EXPECT_NE(std::string::npos, small.error.find("5")) << small.error;
    EXPECT_EQ(S_OK, Capabilities(p.get(), ticket).hr);
}

// Filters ask from their own threads with their own handles; every answer is the one asked for.
TEST_F(TempPrinters, ThreadsWithTheirOwnHandlesGetTheirOwnAnswers) {
    pt::ClearCache();
    const std::string tickets[] = {Media("psk:ISOA4", 210000, 297000, "Portrait"),
                                   Media("psk:ISOA4", 210000, 297000, "Landscape")};
    // Filled printer by printer, then ticket by ticket: index 0 and 1 are the default printer in
    // portrait and landscape, 2 and 3 the uneven one. These four calls also fill the cache before
    // the threads start.
    std::vector<std::string> expected;
    for (const char* printer : {"default", "uneven"})
        for (const std::string& t : tickets) {
            Provider p(printer);
            expected.push_back(Capabilities(p.get(), t).xml);
        }
    // One counter for each thread, so no two threads write the same element and no lock is needed.
    // The threads only count, and the comparison is made on the main thread.
    std::vector<int> wrong(4, 0);
    std::vector<std::thread> threads;
    for (int n = 0; n < 4; ++n)
        threads.emplace_back([&, n] {
            Provider p(n < 2 ? "default" : "uneven");
            for (int i = 0; i < 50; ++i)
                if (Capabilities(p.get(), tickets[(n + i) % 2]).xml != expected[(n / 2) * 2 + (n + i) % 2]) ++wrong[n];
        });
    // The threads refer to local variables by reference and write to wrong, so they must have
    // ended before it is read and before the function returns.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ((std::vector<int>{0, 0, 0, 0}), wrong);
    // The threads ask 4 * 50 = 200 times for answers that are already kept. The bound of 190
    // leaves room for a few misses.
    EXPECT_GE(pt::GetCacheStatistics().hits, 190u);
}

// ---- numbers -------------------------------------------------------------------------------
std::string CopiesValue(const std::string& text) {
    // Takes text and not a number, so a test can write values that no long can hold and values
    // that are not integers. The text goes in as it is, without escaping.
    return Ticket("<psf:ParameterInit name=\"psk:JobCopiesAllDocuments\"><psf:Value xsi:type=\"xsd:integer\">" + text +
                  "</psf:Value></psf:ParameterInit>");
}

// Any integer is an integer: beyond 64 bits it is out of the printer's range like any other.
TEST_F(PrintTicketMerge, CopiesOfAnyLengthAreHeldToThePrintersRange) {
    // The values lie at the edges of 32 and 64 bits: 18446744073709551616 is 2 to the power 64 and
    // would wrap to 0 in a 64-bit sum, which would wrongly give the lower bound 1. -0 is an
    // integer but lies below 1. Values in range keep their own spelling, sign, zeros and white
    // space included.
    struct Case {
        const char* asked;
        const char* kept;  // the value text of the merged ticket
        HRESULT hr;
    } cases[] = {
        {"2147483648", "9999", S_PT_CONFLICT_RESOLVED},
        {"9223372036854775807", "9999", S_PT_CONFLICT_RESOLVED},
        {"9223372036854775808", "9999", S_PT_CONFLICT_RESOLVED},
        {"9999999999999999999", "9999", S_PT_CONFLICT_RESOLVED},
        {"18446744073709551616", "9999", S_PT_CONFLICT_RESOLVED},
        {"+99999999999999999999999999999999999999", "9999", S_PT_CONFLICT_RESOLVED},
        {"-9223372036854775808", "1", S_PT_CONFLICT_RESOLVED},
        {"-9223372036854775809", "1", S_PT_CONFLICT_RESOLVED},
        {"-99999999999999999999", "1", S_PT_CONFLICT_RESOLVED},
        {"-0", "1", S_PT_CONFLICT_RESOLVED},
        {"+7", "+7", S_OK},
        {"\n 7\t", "\n 7\t", S_OK},
        {"000000000000000000000000000042", "000000000000000000000000000042", S_OK},
    };
    for (const Case& c : cases) {
        Outcome o = Merge(provider_.get(), base_, CopiesValue(c.asked), kPTJobScope);
        EXPECT_EQ(c.hr, o.hr) << c.asked << ": " << o.error;
        EXPECT_EQ(c.kept, ParameterOf(Doc(o.xml), K("JobCopiesAllDocuments"))) << c.asked;
    }
    // None of these is an integer in the XML Schema sense: no digits at all, two signs, a space
    // inside, an exponent, a hexadecimal form, digits from outside ASCII. They make the ticket
    // malformed and are not clamped like a number out of range.
    for (const char* bad : {"", " ", "+", "-", "--1", "1 2", "1e3", "0x10", "١٢"}) {
        Outcome o = Merge(provider_.get(), base_, CopiesValue(bad), kPTJobScope);
        EXPECT_EQ(E_DELTA_PRINTTICKET_FORMAT, o.hr) << "\"" << bad << "\"";
        EXPECT_NE(std::string::npos, o.error.find("is typed xsd:integer but holds")) << o.error;
    }
}

// A printer without a copies range still gets a number it can hold back.
TEST_F(TempPrinters, ValuesBeyondSixtyFourBitsBecomeTheNearestBoundWithoutARange) {
    // Renames the limits in the parameter's definition, so the file stays well-formed but the
    // printer no longer states a range for copies.
    EditCapabilities("<psf:ParameterDef name=\"psk:JobCopiesAllDocuments\">",
                     {{"psf:MinValue", "psf:NoMinValue"}, {"psf:MaxValue", "psf:NoMaxValue"}});
    Provider p("uneven");
    ASSERT_EQ(S_OK, p.hr()) << PTGetLastErrorText();
    std::string base = DefaultTicket(p.get());
    // Without a range the number is still held to 64 signed bits: one too large becomes 2 to the
    // power 63 minus 1, one too small its negative counterpart. The third value fits and comes
    // back unchanged.
    for (auto [asked, kept] : {std::pair{"99999999999999999999", "9223372036854775807"},
                               std::pair{"-99999999999999999999", "-9223372036854775808"},
                               std::pair{"123456789012345678", "123456789012345678"}}) {
        Outcome o = Merge(p.get(), base, CopiesValue(asked), kPTJobScope);
        // Accepts S_OK and S_PT_CONFLICT_RESOLVED alike; the test is about the number that is
        // kept, not about how the change is reported.
        ASSERT_TRUE(SUCCEEDED(o.hr)) << o.error;
        EXPECT_EQ(kept, ParameterOf(Doc(o.xml), K("JobCopiesAllDocuments"))) << asked;
    }
}

// A custom size range whose minimum lies above its maximum holds nothing: the size keeps to
// 1 micron .. 10 m only.
TEST_F(TempPrinters, AnEmptyCustomSizeRangeIsNoRange) {
    // The width's range becomes 300000 to 100000. Only the width is edited, so the height of
    // 150000 below passes under its ordinary range.
    EditCapabilities("<psf:ParameterDef name=\"psk:PageMediaSizeMediaSizeWidth\">",
                     {{">76200<", ">300000<"}, {">355600<", ">100000<"}});
    Provider p("uneven");
    ASSERT_EQ(S_OK, p.hr()) << PTGetLastErrorText();
    // 200000 lies between the two swapped bounds, so clamping to either would change it; it must
    // come back as it is. 20000000 microns is 20 m and is cut to 10000000, the general limit of 10
    // m.
    for (auto [width, kept] : {std::pair{200000L, 200000L}, std::pair{20000000L, 10000000L}}) {
        Outcome o = Capabilities(p.get(), CustomMedia(width, 150000, "Portrait"));
        ASSERT_EQ(S_OK, o.hr) << o.error;
        std::vector<long> area = ImageableArea(o.xml);
        ASSERT_EQ(6u, area.size());
        EXPECT_EQ(kept, area[0]) << width;
        EXPECT_EQ(150000, area[1]);
    }
}

// The printer's own sizes are held to 10 m too, so the area the filters read is a length they
// can add up.
TEST_F(TempPrinters, APrintersOwnSizeBeyondTenMetresIsHeldToIt) {
    // The width becomes the largest signed 64-bit number and the height a number beyond 64 bits,
    // so both a value that can be read and one that overflows are covered.
    EditCapabilities("<psf:Option name=\"psk:ISOA4\"",
                     {{">210000<", ">9223372036854775807<"}, {">297000<", ">99999999999999999999<"}});
    Provider p("uneven");
    ASSERT_EQ(S_OK, p.hr()) << PTGetLastErrorText();
    Outcome o = Capabilities(p.get(), Media("psk:ISOA4", 210000, 297000, "Portrait"));
    ASSERT_EQ(S_OK, o.hr) << o.error;
    // The ticket's own 210000 x 297000 does not help, as a listed size uses the printer's numbers.
    // Both sides are cut to 10000000, and the margins leave 10000000 - 4000 = 9996000 and 10000000
    // - 6000 = 9994000.
    EXPECT_EQ((std::vector<long>{10000000, 10000000, 1000, 2000, 9996000, 9994000}), ImageableArea(o.xml));
}

// ---- ticket size ---------------------------------------------------------------------------
std::string Repeat(const std::string& piece, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += piece;
    return out;
}

// The names are numbered because a ticket that repeats a feature is refused for that reason. The
// ticket has 4 * count + 7 nodes.
std::string ManyFeatures(int count) {
    std::string body;
    for (int i = 0; i < count; ++i) body += Feature("psk:JobF" + std::to_string(i), "psk:O");
    return Ticket(body);
}

TEST_F(PrintTicketMerge, TicketsOfMoreNodesThanTheLimitAreRefusedNamingIt) {
    ASSERT_EQ(10000u, PTMaxTicketNodes());
    const std::string says = "more than 10000 elements, attributes and other nodes, the limit of a print ticket";
    // 4 * 18000 + 7 = 72007 nodes, far above the limit of 10000.
    const std::string huge = ManyFeatures(18000);
    // The calls run while this table is being filled, so the outcomes are complete before the loop
    // looks at them. The repeated pieces go just over the limit: 10001 comments or instructions,
    // or 5001 pairs, which make 10002 nodes.
    struct Case {
        const char* label;
        Outcome outcome;
        HRESULT hr;
        const char* which;
    } cases[] = {
        {"delta", Merge(provider_.get(), base_, huge, kPTJobScope), E_DELTA_PRINTTICKET_FORMAT, "delta print ticket: "},
        {"base", Merge(provider_.get(), huge, base_, kPTJobScope), E_PRINTTICKET_FORMAT, "base print ticket: "},
        {"capabilities", Capabilities(provider_.get(), huge), E_PRINTTICKET_FORMAT, "print ticket: "},
        // Nodes of every kind count: comments, processing instructions, namespace declarations,
        // texts between elements.
        {"comments", Merge(provider_.get(), base_, Ticket(Repeat("<!---->", 10001)), kPTJobScope),
         E_DELTA_PRINTTICKET_FORMAT, "delta print ticket: "},
        {"instructions", Merge(provider_.get(), base_, Ticket(Repeat("<?p?>", 10001)), kPTJobScope),
         E_DELTA_PRINTTICKET_FORMAT, "delta print ticket: "},
        {"declarations", Merge(provider_.get(), base_, Ticket(Repeat("<psf:e xmlns:a=\"urn:a\"/>", 5001)), kPTJobScope),
         E_DELTA_PRINTTICKET_FORMAT, "delta print ticket: "},
        {"texts", Merge(provider_.get(), base_, Ticket(Repeat("<psf:e/>t", 5001)), kPTJobScope),
         E_DELTA_PRINTTICKET_FORMAT, "delta print ticket: "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.hr, c.outcome.hr) << c.label;
        // The whole beginning of the message is compared, so the error has to name the right
        // ticket as well as the limit.
        EXPECT_NE(std::string::npos, c.outcome.error.find(c.which + says)) << c.label << ": " << c.outcome.error;
        EXPECT_EQ("", c.outcome.xml) << c.label;
    }
    // One text node of any length is one node; real tickets are far below the limit.
    EXPECT_EQ(S_OK, Merge(provider_.get(), base_,
                          Ticket("<psf:Property name=\"psk:JobName\"><psf:Value xsi:type=\"xsd:string\">" +
                                 std::string(1 << 20, 'a') + "&amp;" + std::string(1 << 20, 'b') +
                                 "</psf:Value></psf:Property>"),
                          kPTJobScope)
                        .hr);
    // 4 * 2400 + 7 = 9607 nodes, close below the limit.
    EXPECT_TRUE(SUCCEEDED(Merge(provider_.get(), base_, ManyFeatures(2400), kPTJobScope).hr));
}

TEST_F(PrintTicketMerge, TheNodeLimitIsASetting) {
    const std::string ticket = ManyFeatures(10);  // 47 nodes with the root, its attribute and declarations
    ASSERT_EQ(S_OK, Merge(provider_.get(), base_, ticket, kPTJobScope).hr);
    // 40 lies between the two tickets: the base has 32 nodes, 7 for the frame, 5 features of 4 and
    // a parameter of 5, and the delta has 47. So the delta is the one refused, which the result
    // code below confirms.
    PTSetMaxTicketNodes(40);
    EXPECT_EQ(40u, PTMaxTicketNodes());
    Outcome refused = Merge(provider_.get(), base_, ticket, kPTJobScope);  // the answer kept before is not used
    EXPECT_EQ(E_DELTA_PRINTTICKET_FORMAT, refused.hr);
    EXPECT_NE(std::string::npos, refused.error.find("more than 40 elements")) << refused.error;
    // Raised above the 72007 nodes of this ticket, which the default limit refuses.
    PTSetMaxTicketNodes(100000);
    EXPECT_EQ(S_OK, Merge(provider_.get(), base_, ManyFeatures(18000), kPTJobScope).hr);
    // Puts the default back for the tests that follow; 0 stands for the default and not for a
    // limit of none.
    PTSetMaxTicketNodes(0);
    EXPECT_EQ(kPTDefaultMaxTicketNodes, PTMaxTicketNodes());
}

// ---- result codes --------------------------------------------------------------------------
// Every code the project defines has a name in the one table that words them.
TEST(ResultCodes, EveryCodeOfTheProjectHasAName) {
    const struct {
        HRESULT hr;
        const char* name;
    } codes[] = {
        {S_OK, "S_OK"}, {S_FALSE, "S_FALSE"}, {E_NOTIMPL, "E_NOTIMPL"}, {E_NOINTERFACE, "E_NOINTERFACE"},
        {E_POINTER, "E_POINTER"}, {E_ABORT, "E_ABORT"}, {E_FAIL, "E_FAIL"}, {E_UNEXPECTED, "E_UNEXPECTED"},
        {E_PENDING, "E_PENDING"}, {E_ACCESSDENIED, "E_ACCESSDENIED"}, {E_HANDLE, "E_HANDLE"},
        {E_OUTOFMEMORY, "E_OUTOFMEMORY"}, {E_INVALIDARG, "E_INVALIDARG"},
        {CLASS_E_CLASSNOTAVAILABLE, "CLASS_E_CLASSNOTAVAILABLE"}, {CLASS_E_NOAGGREGATION, "CLASS_E_NOAGGREGATION"},
        {REGDB_E_CLASSNOTREG, "REGDB_E_CLASSNOTREG"}, {CO_E_NOTINITIALIZED, "CO_E_NOTINITIALIZED"},
        {RPC_E_CHANGED_MODE, "RPC_E_CHANGED_MODE"}, {STRSAFE_E_INSUFFICIENT_BUFFER, "STRSAFE_E_INSUFFICIENT_BUFFER"},
        {STG_E_INVALIDFUNCTION, "STG_E_INVALIDFUNCTION"}, {STG_E_INVALIDPOINTER, "STG_E_INVALIDPOINTER"},
        {STG_E_MEDIUMFULL, "STG_E_MEDIUMFULL"}, {STG_E_READFAULT, "STG_E_READFAULT"},
        {STG_E_WRITEFAULT, "STG_E_WRITEFAULT"}, {DISP_E_TYPEMISMATCH, "DISP_E_TYPEMISMATCH"},
        {DISP_E_OVERFLOW, "DISP_E_OVERFLOW"},
        {E_PRINTTICKET_FORMAT, "E_PRINTTICKET_FORMAT"}, {E_PRINTCAPABILITIES_FORMAT, "E_PRINTCAPABILITIES_FORMAT"},
        {E_DELTA_PRINTTICKET_FORMAT, "E_DELTA_PRINTTICKET_FORMAT"}, {S_PT_CONFLICT_RESOLVED, "S_PT_CONFLICT_RESOLVED"},
        {XML_E_PARSE_FAILED, "XML_E_PARSE_FAILED"}, {XML_E_DTD_PROHIBITED, "XML_E_DTD_PROHIBITED"},
        {XML_E_READ_FAILED, "XML_E_READ_FAILED"}, {XML_E_XPATH_INVALID, "XML_E_XPATH_INVALID"},
        {XML_E_XPATH_NOT_NODESET, "XML_E_XPATH_NOT_NODESET"}, {XML_E_BAD_PROPERTY, "XML_E_BAD_PROPERTY"},
        {XML_E_BAD_EDIT, "XML_E_BAD_EDIT"}, {XML_E_BAD_NAME, "XML_E_BAD_NAME"},
    };
    for (const auto& c : codes) {
        // HresultName gives the bare name. On a mismatch the code is printed in hexadecimal, as
        // the same name is easier to find that way.
        EXPECT_STREQ(c.name, HresultName(c.hr)) << std::hex << static_cast<unsigned>(c.hr);
        // HresultToText must start with the same name, followed by the number in brackets; the 4
        // extra characters are the space, the bracket and "0x".
        EXPECT_EQ(std::string(c.name) + " (0x", std::string(HresultToText(c.hr)).substr(0, std::strlen(c.name) + 4));
    }
    // Every system error the platform defines, as any call may hand it on from GetLastError.
    // Those that equal a code above go by that code's name.
    const struct {
        DWORD code;
        const char* name;
    } errors[] = {
        {ERROR_FILE_NOT_FOUND, "ERROR_FILE_NOT_FOUND"}, {ERROR_PATH_NOT_FOUND, "ERROR_PATH_NOT_FOUND"},
        {ERROR_ACCESS_DENIED, "E_ACCESSDENIED"}, {ERROR_INVALID_HANDLE, "E_HANDLE"},
        {ERROR_NOT_ENOUGH_MEMORY, "ERROR_NOT_ENOUGH_MEMORY"}, {ERROR_INVALID_DATA, "ERROR_INVALID_DATA"},
        {ERROR_OUTOFMEMORY, "E_OUTOFMEMORY"}, {ERROR_HANDLE_EOF, "ERROR_HANDLE_EOF"},
        {ERROR_HANDLE_DISK_FULL, "ERROR_HANDLE_DISK_FULL"}, {ERROR_NOT_SUPPORTED, "ERROR_NOT_SUPPORTED"},
        {ERROR_FILE_EXISTS, "ERROR_FILE_EXISTS"}, {ERROR_INVALID_PARAMETER, "E_INVALIDARG"},
        {ERROR_DISK_FULL, "ERROR_DISK_FULL"}, {ERROR_INSUFFICIENT_BUFFER, "STRSAFE_E_INSUFFICIENT_BUFFER"},
        {ERROR_INVALID_NAME, "ERROR_INVALID_NAME"}, {ERROR_MOD_NOT_FOUND, "ERROR_MOD_NOT_FOUND"},
        {ERROR_PROC_NOT_FOUND, "ERROR_PROC_NOT_FOUND"}, {ERROR_ALREADY_EXISTS, "ERROR_ALREADY_EXISTS"},
        {ERROR_NO_MORE_ITEMS, "ERROR_NO_MORE_ITEMS"}, {ERROR_INVALID_ADDRESS, "ERROR_INVALID_ADDRESS"},
        {ERROR_ARITHMETIC_OVERFLOW, "ERROR_ARITHMETIC_OVERFLOW"}, {ERROR_CANCELLED, "ERROR_CANCELLED"},
        {ERROR_NOT_FOUND, "ERROR_NOT_FOUND"}, {ERROR_FILE_CORRUPT, "ERROR_FILE_CORRUPT"},
        {ERROR_BAD_FORMAT, "ERROR_BAD_FORMAT"}, {ERROR_NO_UNICODE_TRANSLATION, "ERROR_NO_UNICODE_TRANSLATION"},
        {ERROR_TOO_MANY_OPEN_FILES, "ERROR_TOO_MANY_OPEN_FILES"}, {ERROR_WRITE_FAULT, "ERROR_WRITE_FAULT"},
        {ERROR_READ_FAULT, "ERROR_READ_FAULT"}, {ERROR_GEN_FAILURE, "ERROR_GEN_FAILURE"},
        {ERROR_BUFFER_OVERFLOW, "ERROR_BUFFER_OVERFLOW"}, {ERROR_NEGATIVE_SEEK, "ERROR_NEGATIVE_SEEK"},
        {ERROR_FILENAME_EXCED_RANGE, "ERROR_FILENAME_EXCED_RANGE"}, {223, "ERROR_FILE_TOO_LARGE"},
        {ERROR_INVALID_PRINTER_NAME, "ERROR_INVALID_PRINTER_NAME"},
    };
    for (const auto& e : errors) {
        // HRESULT_FROM_WIN32 puts the error number into the low bits of 0x80070000, so 5 becomes
        // 0x80070005, the same value as E_ACCESSDENIED. Such a pair can have only one name in the
        // table.
        const char* name = HresultName(HRESULT_FROM_WIN32(e.code));
        // Stops here on a null name, because comparing a string with a null pointer below would be
        // undefined.
        ASSERT_NE(nullptr, name) << e.name;
        // Names that begin with ERROR_ are expected inside HRESULT_FROM_WIN32(...), so that a
        // reader sees a converted system error. The others, such as E_HANDLE for
        // ERROR_INVALID_HANDLE, are expected as they stand.
        const std::string expected =
            std::strncmp(e.name, "ERROR_", 6) == 0 ? "HRESULT_FROM_WIN32(" + std::string(e.name) + ")" : e.name;
        EXPECT_EQ(expected, name);
    }
}

}  // namespace
