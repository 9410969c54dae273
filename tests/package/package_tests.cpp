// Package reader and writer: fixtures from tests/support/make_xps.py read, written back and
// checked with libzip and mutool; malformed packages; the corpus; memory with large jobs.
#include "platform/pipeline/package/package.h"
#include "platform/pipeline/package/package_reader.h"
#include "platform/pipeline/package/package_zip.h"
#include "platform/pipeline/runtime.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <spawn.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// posix_spawn takes the child's environment as an argument, and POSIX leaves the declaration of
// this variable to the program. ProbePeakKiB passes it on, so the probe runs with the environment
// of the tests.
extern char** environ;

namespace {

using pipeline::Narrow;
using pipeline::Widen;

// ---- small COM objects of the tests --------------------------------------------------------
template <class I>
using Obj = ComObject<I>;

// Makes parts with the pipeline's part objects and records what is sent.
class RecordingConsumer : public Obj<IXpsDocumentConsumer> {
public:
    // One Send call as it came in. BuildModel picks its branch by the kind; Write ignores the kind
    // and passes on the part alone, so a wrong label would change the model but not the package
    // written.
    struct Sent {
        std::string kind;
        ComPtr<IUnknown> part;
    };
    // Kept in the order of arrival, which carries the structure: a page belongs to the document
    // sent last before it. Write replays this order to the writer.
    std::vector<Sent> sent;
    std::map<std::string, int> made;  // part name -> GetNewEmptyPart calls
    // When false, parts are let go as soon as they are sent and nothing is recorded, so a memory
    // test measures the reader and not a growing list here. The page count goes on.
    bool keep = true;
    unsigned pages = 0;
    // Set by CloseSender alone, so a test can tell whether the reader closed the sender or left
    // that to its caller.
    bool closed = false;

    HRESULT SendXpsUnknown(IUnknown* p) override { return Keep("unknown", p); }
    HRESULT SendXpsDocument(IXpsDocument* p) override { return Keep("xps", p); }
    HRESULT SendFixedDocumentSequence(IFixedDocumentSequence* p) override { return Keep("sequence", p); }
    HRESULT SendFixedDocument(IFixedDocument* p) override { return Keep("document", p); }
    HRESULT SendFixedPage(IFixedPage* p) override {
        ++pages;
        return Keep("page", p);
    }
    HRESULT CloseSender() override {
        closed = true;
        return S_OK;
    }
    HRESULT GetNewEmptyPart(LPCWSTR uri, REFIID riid, void** part, IPrintWriteStream** stream) override {
        // Counts requests and not sends: a resource shared by three pages should show 1 here,
        // since the reader is expected to make it once and attach the same part to each page.
        if (keep) ++made[Narrow(uri)];
        return pipeline::NewPart(uri, riid, part, stream);
    }

private:
    // Takes a reference of its own, so the part outlives the call and can be read or written again
    // once the reader has returned. Returns S_OK in either mode, so the reader never stops because
    // of this consumer.
    HRESULT Keep(const char* kind, IUnknown* p) {
        if (keep) sent.push_back({kind, ComPtr<IUnknown>(p)});
        return S_OK;
    }
};

// Feeds the writer from a list. The end of the job is S_OK with a null part, not an error code,
// and further calls give the same answer; an empty list is thus a job that ends at once.
class VectorProvider : public Obj<IXpsDocumentProvider> {
public:
    explicit VectorProvider(std::vector<ComPtr<IUnknown>> parts) : parts_(std::move(parts)) {}
    HRESULT GetXpsPart(IUnknown** part) override {
        *part = nullptr;
        // CopyTo gives the caller a reference of its own while the list keeps its one, so the same
        // parts can be written several times from one recorded read.
        if (next_ < parts_.size()) parts_[next_++].CopyTo(part);
        return S_OK;
    }

private:
    std::vector<ComPtr<IUnknown>> parts_;
    size_t next_ = 0;
};

// ---- helpers ---------------------------------------------------------------------------------
// A folder of this process for fixtures and outputs, removed at exit.
struct ScratchFolder {
    // Stays empty when the folder could not be made; the destructor then removes nothing.
    std::string path;
    ScratchFolder() {
        // A writable array and not a literal, because mkdtemp puts the real name over the X
        // characters in place.
        char tmpl[] = "/tmp/package_tests.XXXXXX";
        if (const char* d = mkdtemp(tmpl)) path = d;
    }
    ~ScratchFolder() {
        // With an error code remove_all reports a failure instead of throwing, and an exception
        // must not leave a destructor.
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
};

// The folder is made at the first call and removed when statics are destroyed at the end of the
// process. Code that runs in a forked child must leave through _exit, or it would remove the
// folder under the parent.
const std::string& TempDir() {
    static ScratchFolder folder;
    return folder.path;
}

// Runs the fixture script and returns the path it was told to write. The arguments go to the shell
// unquoted so that they split into options. A script that fails marks the test as failed but the
// path is still returned. A name used twice is written over, so tests use names of their own.
std::string MakeXps(const std::string& name, const std::string& args) {
    std::string path = TempDir() + "/" + name;
    // The script path is a string literal from the build, joined to its neighbours at compile
    // time; single quotes keep spaces in the paths from splitting them.
    std::string cmd = "python3 '" MAKE_XPS_SCRIPT "' '" + path + "' " + args;
    int rc = std::system(cmd.c_str());
    EXPECT_EQ(rc, 0) << cmd;
    return path;
}

// Reads in binary mode, so the bytes compare exactly. A file that cannot be opened gives an empty
// string.
std::string FileBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Reads a part from its start to its end through a stream of its own. It is called again for a
// resource on each page that uses it, so GetStream has to give the whole content every time. A
// part without IPartBase or without a stream gives a text in angle brackets, which then shows up
// in the failed comparison.
std::string Content(IUnknown* part) {
    ComPtr<IPartBase> base = ComQuery<IPartBase>(part);
    if (!base) return "<no IPartBase>";
    ComPtr<IPrintReadStream> s;
    if (FAILED(base->GetStream(&s)) || !s) return "<no stream>";
    std::string out;
    EXPECT_EQ(pipeline::ReadAll(s, &out), S_OK);
    return out;
}

// A template because the interfaces of documents, pages, tickets and resources each have GetUri;
// any pointer to one of them can be passed.
template <class T>
std::string UriOf(T* p) {
    ComBstr b;
    if (FAILED(p->GetUri(&b))) return "<no uri>";
    return Narrow(b);
}

// Entries of a ZIP archive read with libzip directly (no part joining, no checks).
std::map<std::string, std::string> ZipEntries(const std::string& path) {
    // Item names come without the leading slash that part names have. An archive that cannot be
    // opened gives an empty map, so lookups in it give empty strings.
    std::map<std::string, std::string> out;
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
    if (!za) return out;
    zip_int64_t n = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        zip_stat_index(za, i, 0, &st);
        zip_file_t* f = zip_fopen_index(za, i, 0);
        std::string data;
        char buf[65536];
        zip_int64_t got;
        while (f && (got = zip_fread(f, buf, sizeof(buf))) > 0) data.append(buf, static_cast<size_t>(got));
        if (f) zip_fclose(f);
        // The map would hide a second entry of the same name by writing over the first, so the
        // name is looked up before it is stored.
        EXPECT_EQ(out.count(st.name), 0u) << "duplicate entry " << st.name;
        out[st.name] = data;
    }
    // Closes without writing anything back; the archive was opened only to be read.
    zip_discard(za);
    return out;
}

// Page media boxes as mutool sees them; empty when it fails.
std::vector<std::string> MutoolPages(const std::string& path, bool* ok = nullptr) {
    std::vector<std::string> boxes;
    // The trace device prints each page as text, with its media box as an attribute. Messages on
    // stderr are dropped, as damaged or odd fonts in a page are not what is compared here.
    std::string cmd = "mutool draw -F trace -o - '" + path + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return boxes;
    char line[4096];
    while (fgets(line, sizeof(line), p)) {
        std::string l = line;
        size_t at = l.find("<page mediabox=\"");
        // The text searched for is 16 characters long, so at + 16 is the first character of the
        // value; the length runs up to the next quote. From <page mediabox="0 0 612 792"> the
        // string 0 0 612 792 is kept.
        if (at != std::string::npos) boxes.push_back(l.substr(at + 16, l.find('"', at + 16) - at - 16));
    }
    int rc = pclose(p);
    // Not written when popen fails, so callers start their flag at false.
    if (ok) *ok = rc == 0;
    return boxes;
}

// Lets the tests leave out the comparison with an independent reader on machines that do not have
// it, instead of failing there.
bool HaveMutool() { return std::system("command -v mutool >/dev/null 2>&1") == 0; }

// Linux only: the second number in statm is the resident set in pages, so 2560 pages of 4 KiB give
// 10 MiB. It covers the whole test process with everything earlier tests left behind, so callers
// compare two samples and not one sample with a fixed size.
size_t ResidentBytes() {
    std::ifstream f("/proc/self/statm");
    size_t size = 0, resident = 0;
    f >> size >> resident;
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// A read document as plain data, to compare two reads.
struct Resource {
    // The kind is the name BuildModel gives to the interface the part answers to. The content type
    // is filled in for fonts, images and parts of kind "other"; for the remaining kinds it stays
    // empty.
    std::string name, kind, contentType, content;
    // Compares member by member, here and in the types below, so a field added later takes part in
    // the round-trip comparisons by itself.
    bool operator==(const Resource&) const = default;
};
struct Page {
    std::string name, content, ticket, ticketContent;
    // In the order of the page's part iterator. Equality asks for the same order too, so a writer
    // that shuffles a page's resources fails the round trip.
    std::vector<Resource> resources;
    bool operator==(const Page&) const = default;
};
struct Doc {
    std::string name, ticket, ticketContent;
    std::vector<Page> pages;
    bool operator==(const Doc&) const = default;
};
// The whole read job as values, with no COM references. Two reads are equal when names, bytes,
// tickets and order agree, which is how the tests compare a package with the one written from it.
struct Model {
    std::string sequence, ticket, ticketContent, thumbnail;
    std::vector<Doc> docs;
    bool operator==(const Model&) const = default;
    size_t PageCount() const {
        size_t n = 0;
        for (auto& d : docs) n += d.pages.size();
        return n;
    }
};

// Leaves both strings as they are when the holder has no ticket, so an empty name in the model
// means that there was none.
template <class T>
void TicketOf(T* holder, std::string* name, std::string* content) {
    ComPtr<IPartPrintTicket> t;
    if (SUCCEEDED(holder->GetPrintTicket(&t)) && t) {
        *name = UriOf(t.Get());
        *content = Content(t);
    }
}

// Walks the sends in order and nests them: a document opens a new entry, and each page after it
// goes into that entry. Kinds without a branch, such as "unknown", are left out of the model.
Model BuildModel(const std::vector<RecordingConsumer::Sent>& sent) {
    Model m;
    for (const auto& s : sent) {
        if (s.kind == "xps") {
            ComPtr<IXpsDocument> x = ComQuery<IXpsDocument>(s.part);
            ComPtr<IPartThumbnail> th;
            // Name and bytes in one string, joined by a colon, so a single comparison covers both:
            // "/Metadata/thumbnail.jpg:" followed by the image data.
            if (SUCCEEDED(x->GetThumbnail(&th)) && th) m.thumbnail = UriOf(th.Get()) + ":" + Content(th);
        } else if (s.kind == "sequence") {
            ComPtr<IFixedDocumentSequence> q = ComQuery<IFixedDocumentSequence>(s.part);
            m.sequence = UriOf(q.Get());
            TicketOf(q.Get(), &m.ticket, &m.ticketContent);
        } else if (s.kind == "document") {
            ComPtr<IFixedDocument> d = ComQuery<IFixedDocument>(s.part);
            Doc doc;
            doc.name = UriOf(d.Get());
            TicketOf(d.Get(), &doc.ticket, &doc.ticketContent);
            m.docs.push_back(doc);
        } else if (s.kind == "page") {
            ComPtr<IFixedPage> p = ComQuery<IFixedPage>(s.part);
            Page page;
            page.name = UriOf(p.Get());
            page.content = Content(p);
            TicketOf(p.Get(), &page.ticket, &page.ticketContent);
            ComPtr<IXpsPartIterator> it;
            EXPECT_EQ(p->GetXpsPartIterator(&it), S_OK);
            for (it->Reset(); !it->IsDone(); it->Next()) {
                ComBstr uri;
                ComPtr<IUnknown> r;
                EXPECT_EQ(it->Current(&uri, &r), S_OK);
                Resource res;
                ComPtr<IPartBase> b = ComQuery<IPartBase>(r);
                res.name = UriOf(b.Get());
                res.content = Content(r);
                // The kind is found by asking the part for one interface after another, and the
                // first that answers decides. A part that answers to none of them is "other" and
                // gives its content type through IPipelinePart.
                if (auto f = ComQuery<IPartFont>(r)) {
                    res.kind = "font";
                    ComBstr ct;
                    EXpsFontRestriction restriction;
                    // The call returns the restriction together with the type; only the type goes
                    // into the model, so a changed restriction does not show in a comparison of
                    // two models.
                    f->GetFontProperties(&ct, &restriction);
                    res.contentType = Narrow(ct);
                } else if (auto i = ComQuery<IPartImage>(r)) {
                    res.kind = "image";
                    ComBstr ct;
                    i->GetImageProperties(&ct);
                    res.contentType = Narrow(ct);
                } else if (ComQuery<IPartResourceDictionary>(r)) {
                    res.kind = "dictionary";
                } else if (ComQuery<IPartColorProfile>(r)) {
                    res.kind = "profile";
                } else if (ComQuery<IPartThumbnail>(r)) {
                    res.kind = "thumbnail";
                } else {
                    res.kind = "other";
                    ComBstr ct;
                    if (auto pp = ComQuery<IPipelinePart>(r); pp && SUCCEEDED(pp->GetContentType(&ct))) res.contentType = Narrow(ct);
                }
                page.resources.push_back(res);
            }
            // A page sent before any document gets an unnamed one, because back() on an empty
            // vector is undefined.
            if (m.docs.empty()) m.docs.emplace_back();
            m.docs.back().pages.push_back(page);
        }
    }
    return m;
}

HRESULT Read(const std::string& path, RecordingConsumer* consumer, std::string* error,
             PackageReadOptions options = PackageReadOptions()) {
    return ReadXpsPackage(path.c_str(), consumer, options, error);
}

// Writes recorded parts as a new package at outPath, replacing a file already there. A writer
// failure comes back as the result and in error, not as a failed check, since some tests expect
// it.
HRESULT Write(const std::vector<RecordingConsumer::Sent>& sent, const std::string& outPath, std::string* error,
              PackageWriteOptions options = PackageWriteOptions()) {
    std::vector<ComPtr<IUnknown>> parts;
    for (const auto& s : sent) parts.push_back(s.part);
    ComPtr<IXpsDocumentProvider> provider;
    // Attach takes over the reference the new object starts with; one more reference would keep
    // the provider and all its parts alive after the test.
    provider.Attach(new VectorProvider(std::move(parts)));
    int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    ComPtr<IPrintWriteStream> out;
    EXPECT_EQ(pipeline::NewFileWriteStream(fd, &out), S_OK);
    HRESULT hr = WriteXpsPackage(provider, out, options, error);
    // The stream is closed before the descriptor under it, and both on failure too, so the file
    // can be read as soon as this returns.
    out->Close();
    close(fd);
    return hr;
}

// Keeps the consumer beside the model: its recorded parts are the input of a later Write, and its
// counters tell how far a failed read came.
struct ReadResult {
    HRESULT hr;
    std::string error;
    Model model;
    ComPtr<RecordingConsumer> consumer;
};

// The model is built even when the read failed, from what was sent up to then, so the result has
// to be checked before the model is trusted.
ReadResult ReadModel(const std::string& path, PackageReadOptions options = PackageReadOptions()) {
    ReadResult r;
    r.consumer.Attach(new RecordingConsumer);
    r.hr = Read(path, r.consumer.Get(), &r.error, options);
    r.model = BuildModel(r.consumer->sent);
    return r;
}

std::string ToLower(std::string s) {
    // tolower is undefined for negative values other than EOF, and char may be signed, so each
    // byte goes through unsigned char first.
    for (char& ch : s) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    return s;
}

// Tells the items the writer composes itself: relationships, content types, the sequence and the
// documents. Their bytes may differ from the input, so the byte comparisons pass over them and the
// comparison of the models covers their meaning. Endings match in any case, as packages spell
// their extensions both ways.
bool IsMarkupRegenerated(const std::string& name) {
    auto ends = [&](const char* s) {
        size_t n = strlen(s);
        return name.size() >= n && strcasecmp(name.c_str() + name.size() - n, s) == 0;
    };
    return ends(".rels") || name == "[Content_Types].xml" || ends(".fdseq") || ends(".fdoc");
}

// ---- round trips -----------------------------------------------------------------------------
TEST(PackageRoundTrip, EveryPartOnceByteIdenticalWithTicketsAtThreeLevels) {
    // Two documents, the first with two pages and the second with one, so a page counted into the
    // wrong document shows.
    std::string in = MakeXps("roundtrip.xps", "--doc letter,a4 --doc a4 --tickets --thumbnail");
    ReadResult a = ReadModel(in);
    ASSERT_EQ(a.hr, S_OK) << a.error;
    const Model& m = a.model;
    ASSERT_EQ(m.docs.size(), 2u);
    EXPECT_EQ(m.docs[0].pages.size(), 2u);
    EXPECT_EQ(m.docs[1].pages.size(), 1u);
    EXPECT_FALSE(a.consumer->closed) << "the reader leaves CloseSender to its caller";

    std::map<std::string, std::string> zin = ZipEntries(in);
    EXPECT_EQ(m.ticket, "/Metadata/Job_PT.xml");
    EXPECT_EQ(m.ticketContent, zin["Metadata/Job_PT.xml"]);
    EXPECT_EQ(m.docs[1].ticketContent, zin["Documents/2/Metadata/Document_PT.xml"]);
    EXPECT_EQ(m.docs[0].pages[1].ticketContent, zin["Documents/1/Metadata/Page2_PT.xml"]);
    EXPECT_EQ(m.thumbnail, "/Metadata/thumbnail.jpg:" + zin["Metadata/thumbnail.jpg"]);

    // The font arrives de-obfuscated, made once and attached to every page.
    std::string font = FileBytes(LIBERATION_FONT);
    std::string fontName;
    for (const Doc& d : m.docs)
        for (const Page& p : d.pages) {
            // Part names start with a slash and ZIP item names do not:
            // "/Documents/1/Pages/1.fpage" is looked up as "Documents/1/Pages/1.fpage".
            EXPECT_EQ(p.content, zin[p.name.substr(1)]) << p.name;
            ASSERT_EQ(p.resources.size(), 2u) << p.name;
            EXPECT_EQ(p.resources[0].kind, "font");
            EXPECT_EQ(p.resources[0].content, font);
            EXPECT_EQ(p.resources[0].contentType, "application/vnd.ms-package.obfuscated-opentype");
            EXPECT_EQ(p.resources[1].kind, "image");
            EXPECT_EQ(p.resources[1].contentType, "image/png");
            fontName = p.resources[0].name;
        }
    // Three pages use the font and the image, yet each was asked for once.
    EXPECT_EQ(a.consumer->made[fontName], 1);
    EXPECT_EQ(a.consumer->made["/Resources/Images/image.png"], 1);

    std::string out = TempDir() + "/roundtrip.out.xps";
    std::string error;
    ASSERT_EQ(Write(a.consumer->sent, out, &error), S_OK) << error;

    // Every part of the input is in the output once, with the same bytes (markup that the
    // writer makes again excepted); the font is obfuscated again with the same key.
    std::map<std::string, std::string> zout = ZipEntries(out);
    // Checks the way from input to output; the loop after it checks the other way, so neither a
    // lost part nor an added one gets through.
    for (const auto& [name, bytes] : zin) {
        if (IsMarkupRegenerated(name)) continue;
        ASSERT_TRUE(zout.count(name)) << name << " is missing from the output";
        EXPECT_EQ(zout[name], bytes) << name;
    }
    // Nothing is passed over here: the names of the regenerated items have to exist in the input
    // as well.
    for (const auto& [name, bytes] : zout) EXPECT_TRUE(zin.count(name)) << "unexpected output part " << name;

    ReadResult b = ReadModel(out);
    ASSERT_EQ(b.hr, S_OK) << b.error;
    EXPECT_TRUE(a.model == b.model) << "the package read back differs from the one written";

    if (HaveMutool()) {
        bool okIn = false, okOut = false;
        auto pin = MutoolPages(in, &okIn);
        auto pout = MutoolPages(out, &okOut);
        EXPECT_TRUE(okOut);
        // Pins the number before the two lists are compared; two empty lists would be equal too.
        EXPECT_EQ(pin.size(), 3u);
        EXPECT_EQ(pin, pout);
    }
}

// The writer gets default options and no word about the dialect, so the OpenXPS names in the
// output can only come from the parts themselves.
TEST(PackageRoundTrip, OpenXpsStaysOpenXps) {
    std::string in = MakeXps("openxps.oxps", "--flavor oxps --doc letter,a4 --tickets");
    // The reader reports the dialect through this pointer. It starts at Auto, and is set back to
    // Auto before the second read, so that a value left from before cannot pass for a new report.
    XpsFlavor flavor = XpsFlavor::Auto;
    PackageReadOptions ro;
    ro.flavorRead = &flavor;
    ReadResult a = ReadModel(in, ro);
    ASSERT_EQ(a.hr, S_OK) << a.error;
    EXPECT_EQ(flavor, XpsFlavor::OpenXps);
    ASSERT_EQ(a.model.PageCount(), 2u);
    EXPECT_FALSE(a.model.docs[0].pages[0].ticket.empty());
    EXPECT_EQ(a.model.docs[0].pages[0].resources.size(), 2u);

    std::string out = TempDir() + "/openxps.out.oxps";
    std::string error;
    ASSERT_EQ(Write(a.consumer->sent, out, &error), S_OK) << error;
    auto zout = ZipEntries(out);
    EXPECT_NE(zout["_rels/.rels"].find("http://schemas.openxps.org/oxps/v1.0/fixedrepresentation"), std::string::npos);
    EXPECT_NE(zout["Documents/1/Pages/_rels/1.fpage.rels"].find("http://schemas.openxps.org/oxps/v1.0/required-resource"),
              std::string::npos);
    EXPECT_NE(zout["Documents/1/FixedDocument.fdoc"].find("http://schemas.openxps.org/oxps/v1.0"), std::string::npos);
    // The relationship types and the markup are made in different places of the package, so the
    // other dialect is looked for in the document's markup as well.
    EXPECT_EQ(zout["Documents/1/FixedDocument.fdoc"].find("schemas.microsoft.com"), std::string::npos);

    flavor = XpsFlavor::Auto;
    ReadResult b = ReadModel(out, ro);
    ASSERT_EQ(b.hr, S_OK) << b.error;
    EXPECT_EQ(flavor, XpsFlavor::OpenXps);
    EXPECT_TRUE(a.model == b.model);
    if (HaveMutool()) {
        EXPECT_EQ(MutoolPages(out).size(), 2u);
    }
}

// Pages of both dialects in one job: the first page sets the package's dialect (XPS once a
// part of the XPS dialect was written before it), and the pages, relationship types and
// carried parts of the other dialect are moved into it.
TEST(PackageRoundTrip, PagesOfTheOtherDialectAreMovedIntoThePackagesOwn) {
    // Both documents have tickets and a font marked as restricted, so relationship types other
    // than the plain resource one also have to be moved to the other dialect.
    std::string oxps = MakeXps("mixed.oxps", "--flavor oxps --doc letter,a4 --tickets --restricted-font");
    std::string xps = MakeXps("mixed.xps", "--doc a4 --tickets --restricted-font");
    ReadResult o = ReadModel(oxps), x = ReadModel(xps);
    ASSERT_EQ(o.hr, S_OK) << o.error;
    ASSERT_EQ(x.hr, S_OK) << x.error;
    // Picks the pages by the interface they answer to, in the order they were sent.
    auto pagesOf = [](const ReadResult& r) {
        std::vector<RecordingConsumer::Sent> pages;
        for (const auto& s : r.consumer->sent)
            if (ComQuery<IFixedPage>(s.part)) pages.push_back(s);
        return pages;
    };
    // The two results are held by reference, so the reads above must outlive the table. The page
    // counts follow from the fixtures: two OpenXPS pages and one XPS page make 3 in either order;
    // without the document's own page, the third case keeps only the 2 added ones.
    struct Case {
        const char* name;
        const ReadResult& document;  // all its parts
        const ReadResult& added;     // its pages after those
        bool ownPages;               // the document's pages come first
        const char* keeps;           // the namespace of the package written
        const char* loses;
        size_t pages;
    } cases[] = {
        {"openxps", o, x, true, "http://schemas.openxps.org/oxps/v1.0", "http://schemas.microsoft.com/xps/2005/06", 3},
        {"xps", x, o, true, "http://schemas.microsoft.com/xps/2005/06", "http://schemas.openxps.org/oxps/v1.0", 3},
        // The XPS document's restricted font is written before the first (OpenXPS) page.
        {"xps-first-part", x, o, false, "http://schemas.microsoft.com/xps/2005/06", "http://schemas.openxps.org/oxps/v1.0", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<RecordingConsumer::Sent> sent;
        // When the document's own pages are left out, its sequence, document and other parts still
        // go first, so the added pages meet a package that already has parts of the XPS dialect.
        for (const auto& p : c.document.consumer->sent)
            if (c.ownPages || !ComQuery<IFixedPage>(p.part)) sent.push_back(p);
        for (const auto& p : pagesOf(c.added)) sent.push_back(p);
        std::string out = TempDir() + "/mixed-" + c.name + ".out.xps";
        std::string error;
        ASSERT_EQ(Write(sent, out, &error), S_OK) << error;
        size_t pages = 0;
        for (const auto& [name, data] : ZipEntries(out)) {
            // The length is tested first because size() - 6 would wrap around for a shorter name.
            if (name.size() > 6 && name.compare(name.size() - 6, 6, ".fpage") == 0) {
                ++pages;
                EXPECT_NE(data.find(std::string("xmlns=\"") + c.keeps + "\""), std::string::npos) << name;
            }
            // Only entries that begin with '<' are taken as markup. Fonts and images are left out,
            // since a namespace in their bytes would not be the writer's doing.
            if (data.rfind("<", 0) != 0 && data.rfind("<?xml", 0) != 0) continue;
            EXPECT_EQ(data.find(c.loses), std::string::npos) << name << ": " << data.substr(0, 400);
        }
        EXPECT_EQ(pages, c.pages);
        // Reading the result back shows that it is consistent in itself, beyond the absence of
        // certain strings.
        ReadResult back = ReadModel(out);
        ASSERT_EQ(back.hr, S_OK) << back.error;
        EXPECT_EQ(back.model.PageCount(), c.pages);
    }
}

// A part may be stored as several items named [0].piece, [1].piece and so on, with those of other
// parts in between. The reader has to give the same model as for the whole parts.
TEST(PackageRoundTrip, InterleavedPiecesAreJoined) {
    std::string whole = MakeXps("whole.xps", "--doc letter,a4 --tickets");
    std::string pieces = MakeXps("pieces.xps", "--doc letter,a4 --tickets --interleave");
    // Makes sure that the fixture really is in pieces; otherwise the test would compare two
    // ordinary packages and prove nothing.
    ASSERT_NE(ZipEntries(pieces).count("Documents/1/Pages/1.fpage/[0].piece"), 0u);
    ReadResult a = ReadModel(whole);
    ReadResult b = ReadModel(pieces);
    ASSERT_EQ(a.hr, S_OK) << a.error;
    ASSERT_EQ(b.hr, S_OK) << b.error;
    ASSERT_EQ(b.model.PageCount(), 2u);
    EXPECT_TRUE(a.model == b.model) << "joined pieces differ from the whole parts";
    EXPECT_EQ(b.model.docs[0].pages[0].resources[0].content, FileBytes(LIBERATION_FONT));
}

// The caller's ticket takes the place of the one at the top level only; the tickets of documents
// and pages stay as the package has them.
TEST(PackageRoundTrip, JobTicketReplacesTheSequenceTicket) {
    std::string in = MakeXps("jobticket.xps", "--doc letter --tickets");
    PackageReadOptions ro;
    ro.jobTicket = "<psf:PrintTicket xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\" version=\"1\"/>";
    unsigned progress = 0;
    // The callback gets the number of pages so far, starting at 1, so one page leaves 1 here.
    ro.onPage = [&](unsigned n) { progress = n; };
    ReadResult a = ReadModel(in, ro);
    ASSERT_EQ(a.hr, S_OK) << a.error;
    EXPECT_EQ(a.model.ticketContent, ro.jobTicket);
    EXPECT_EQ(progress, 1u);
    EXPECT_FALSE(a.model.docs[0].ticketContent.empty()) << "the document ticket stays";
}

// ---- the writer on parts made here -----------------------------------------------------------
ComPtr<IUnknown> NewPart(const char16_t* uri, REFIID riid, const std::string& content) {
    void* raw = nullptr;
    IPrintWriteStream* s = nullptr;
    // For empty content no stream is asked for: the sequence, the document and the root part are
    // made without any bytes.
    EXPECT_EQ(pipeline::NewPart(uri, riid, &raw, content.empty() ? nullptr : &s), S_OK);
    ComPtr<IUnknown> part;
    // The pointer comes as void* for the interface asked for. A COM interface starts with
    // IUnknown, so it can be held as one, and Attach takes over the reference that was returned.
    part.Attach(static_cast<IUnknown*>(raw));
    if (s) {
        // The content is written whole and the stream closed and released before the part is given
        // out, so no test sees a part that is still being filled.
        EXPECT_EQ(pipeline::WriteAll(s, content.data(), content.size()), S_OK);
        EXPECT_EQ(s->Close(), S_OK);
        s->Release();
    }
    return part;
}

// Sizes are in units of 1/96 inch: 816 by 1056 is 8.5 by 11 inches. The text must end in
// </FixedPage> with nothing after it, because GeneratingProvider counts 12 characters back from
// the end to put a comment inside.
std::string PageMarkup(int w, int h) {
    return "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"" + std::to_string(w) +
           "\" Height=\"" + std::to_string(h) + "\" xml:lang=\"en-US\"><Path Data=\"M 10,10 L 100,10 L 100,100 Z\" Fill=\"#FF000000\"/></FixedPage>";
}

// The smallest job the writer takes: root, sequence, document and one page, in that order, since a
// page needs a document before it. The argument may be null for a page without resources, and may
// be an image as well as a font.
std::vector<RecordingConsumer::Sent> SimpleJob(IUnknown* fontPart) {
    std::vector<RecordingConsumer::Sent> job;
    job.push_back({"xps", NewPart(u"/", IID_IXpsDocument, "")});
    job.push_back({"sequence", NewPart(u"/FixedDocumentSequence.fdseq", IID_IFixedDocumentSequence, "")});
    job.push_back({"document", NewPart(u"/Documents/1/FixedDocument.fdoc", IID_IFixedDocument, "")});
    ComPtr<IUnknown> page = NewPart(u"/Documents/1/Pages/1.fpage", IID_IFixedPage, PageMarkup(816, 1056));
    if (fontPart) {
        EXPECT_EQ(ComQuery<IFixedPage>(page)->SetPagePart(fontPart), S_OK);
    }
    job.push_back({"page", page});
    return job;
}

TEST(PackageWriter, ObfuscatesFontsWhenTheirOptionsOrTypeAskIt) {
    std::string plain = FileBytes(LIBERATION_FONT);
    const std::string guid = "0A8C58F0-2CC8-4969-9037-9DAAD03F8ABC";
    uint8_t key[16];
    ASSERT_TRUE(xpspackage::FontKeyFromPartName("/" + guid + ".odttf", key));
    // A copy, because the head is changed in place and the plain bytes are needed for the
    // comparisons below.
    std::string obfuscated = plain;
    xpspackage::ObfuscateFontHead(reinterpret_cast<uint8_t*>(obfuscated.data()), obfuscated.size(), key);

    struct Case {
        const char* what;
        const char16_t* contentType;
        bool optionObfuscate;
        bool expectObfuscated;
    } cases[] = {
        {"options ask it", u"application/vnd.ms-opentype", true, true},
        {"content type asks it", u"application/vnd.ms-package.obfuscated-opentype", false, true},
        {"plain font", u"application/vnd.ms-opentype", false, false},
    };
    for (const Case& c : cases) {
        // The extension is .odttf in all three cases, also for the plain font, which shows that
        // the writer does not decide by the name.
        std::u16string name = u"/Resources/" + Widen(guid) + u".odttf";
        ComPtr<IUnknown> font = NewPart(name.c_str(), IPartFont::kIid, plain);
        ComPtr<IPartFont> pf = ComQuery<IPartFont>(font);
        ComBstr ct(c.contentType);
        ASSERT_EQ(pf->SetFontContent(ct), S_OK);
        if (c.optionObfuscate) {
            ASSERT_EQ(pf->SetFontOptions(Font_Obfusticate), S_OK);
        }
        std::string out = TempDir() + "/fontopts.xps";
        std::string error;
        ASSERT_EQ(Write(SimpleJob(font), out, &error), S_OK) << c.what << ": " << error;
        auto z = ZipEntries(out);
        std::string item = "Resources/" + guid + ".odttf";
        EXPECT_EQ(z[item] == obfuscated, c.expectObfuscated) << c.what;
        EXPECT_EQ(z[item] == plain, !c.expectObfuscated) << c.what;
        bool typedObfuscated = z["[Content_Types].xml"].find("application/vnd.ms-package.obfuscated-opentype") != std::string::npos;
        EXPECT_EQ(typedObfuscated, c.expectObfuscated) << c.what;
        EXPECT_NE(z["Documents/1/Pages/_rels/1.fpage.rels"].find("/Resources/" + guid + ".odttf"), std::string::npos);

        // Read back: the same plain bytes.
        ReadResult r = ReadModel(out);
        ASSERT_EQ(r.hr, S_OK) << r.error;
        ASSERT_EQ(r.model.docs.at(0).pages.at(0).resources.size(), 1u);
        EXPECT_EQ(r.model.docs[0].pages[0].resources[0].content, plain) << c.what;
        if (HaveMutool()) {
        EXPECT_EQ(MutoolPages(out).size(), 1u) << c.what;
    }
    }
}

// Each case must fail with its own code and with words that name the reason, since that text is
// what a user of the pipeline gets to see.
TEST(PackageWriter, RefusesWhatCannotBeWritten) {
    std::string out = TempDir() + "/refused.xps";
    std::string error;
    // A font to obfuscate whose name holds no GUID.
    ComPtr<IUnknown> font = NewPart(u"/Resources/font.odttf", IPartFont::kIid, "not really a font");
    ComQuery<IPartFont>(font)->SetFontOptions(Font_Obfusticate);
    EXPECT_EQ(Write(SimpleJob(font), out, &error), kPackageErrorPartName);
    EXPECT_NE(error.find("GUID"), std::string::npos) << error;

    // A page before any document.
    std::vector<RecordingConsumer::Sent> job;
    job.push_back({"page", NewPart(u"/p.fpage", IID_IFixedPage, PageMarkup(10, 10))});
    EXPECT_EQ(Write(job, out, &error), kPackageErrorFormat);
    EXPECT_NE(error.find("before any fixed document"), std::string::npos) << error;

    // A name that leaves the package.
    std::vector<RecordingConsumer::Sent> bad = SimpleJob(nullptr);
    // Of the two steps up, the first leaves Documents and the second would leave the root. A good
    // page goes before it, so the name is checked for each part and not only for the first.
    bad.push_back({"page", NewPart(u"/Documents/../../x.fpage", IID_IFixedPage, PageMarkup(10, 10))});
    EXPECT_EQ(Write(bad, out, &error), kPackageErrorPartName);
    EXPECT_NE(error.find("'..'"), std::string::npos) << error;

    // Nothing to write.
    EXPECT_EQ(Write({}, out, &error), kPackageErrorFormat);
}

// ---- the printer's universal exit sequence --------------------------------------------------
size_t CountExits(const std::string& bytes) {
    // Nine bytes: escape, then %-12345X. A printer that meets them in its input ends the current
    // job and takes what follows as commands.
    const std::string exit = "\x1b%-12345X";
    size_t n = 0;
    // Going on one byte after a match misses nothing and counts nothing twice: the escape stands
    // only at the start, so two matches cannot overlap.
    for (size_t at = bytes.find(exit); at != std::string::npos; at = bytes.find(exit, at + 1)) ++n;
    return n;
}

// Incompressible bytes (deflate keeps them in stored blocks) with the sequence at `offsets`.
std::string NoiseWithExits(size_t size, const std::vector<size_t>& offsets) {
    std::string bytes(size, '\0');
    // A fixed start makes the same noise in every run. It must not be zero, because shifts and
    // exclusive ors of zero stay zero.
    uint64_t x = 88172645463325252ull;
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x >> 24);
    }
    const std::string command = "\x1b%-12345X@PJL FSDELETE NAME=\"0:\\\\x\"\n";
    // Replaces as many bytes as it puts in, so the size and the other offsets hold. The command is
    // 36 bytes long: at 200000 - 40 it ends at 199996, still inside the buffer. Offsets nearer to
    // the end would make the content longer.
    for (size_t at : offsets) bytes.replace(at, command.size(), command);
    return bytes;
}

// Whatever the content, compression or name of a part, the package never holds the sequence,
// and an independent reader gets every part back unchanged.
TEST(PackageWriter, PackageNeverHoldsTheUniversalExit) {
    struct Case {
        const char* what;
        const char16_t* name;
        EXpsCompression compression;
        // Chosen around the 64 KiB reads: at 65536 - 4 the first 4 bytes of the nine fall into one
        // read and 5 into the next; at 131072 - 8 only the last byte does. A search that looks at
        // one buffer at a time would miss both.
        std::vector<size_t> offsets;
    } cases[] = {
        {"one in stored-block data", u"/Resources/noise.png", Compression_Normal, {5000}},
        {"across the writer's 64 KiB reads", u"/Resources/noise.png", Compression_Normal, {65536 - 4, 65536 * 2 - 8}},
        {"the part asks to be stored", u"/Resources/noise.png", Compression_NotCompressed, {100, 70000}},
        {"at the start and at the end", u"/Resources/noise.png", Compression_Fast, {0, 200000 - 40}},
        {"many", u"/Resources/noise.png", Compression_Small, {10, 20000, 40000, 60000, 80000, 100000, 150000}},
        {"in the name too", u"/Resources/\x1b%-12345X.png", Compression_Normal, {300}},
    };
    for (const Case& c : cases) {
        std::string content = NoiseWithExits(200000, c.offsets);
        // Proves that the noise adds no sequence by chance and that no offset was lost, so a count
        // of zero in the package means something.
        ASSERT_EQ(CountExits(content), c.offsets.size()) << c.what;
        ComPtr<IUnknown> image = NewPart(c.name, IPartImage::kIid, content);
        ASSERT_EQ(ComQuery<IPartImage>(image)->SetPartCompression(c.compression), S_OK);
        std::string out = TempDir() + "/exits.xps";
        std::string error;
        ASSERT_EQ(Write(SimpleJob(image), out, &error), S_OK) << c.what << ": " << error;
        // Counts over the raw file, so local headers, the directory and the names in them are
        // covered as well as the data.
        EXPECT_EQ(CountExits(FileBytes(out)), 0u) << c.what;
        auto z = ZipEntries(out);
        // Content types, package relationships, sequence, document, page, page relationships and
        // image. One more would mean that the writer split or repeated a part to avoid the
        // sequence.
        ASSERT_EQ(z.size(), 7u) << c.what;
        std::string image8 = Narrow(c.name).substr(1);
        // In the stored name the escape becomes %1B and the percent sign %25, so the nine bytes no
        // longer stand together in the headers.
        std::string stored = image8.find('\x1b') == std::string::npos ? image8 : "Resources/%1B%25-12345X.png";
        EXPECT_TRUE(z[stored] == content) << c.what << ": " << stored << " read back differs";
        ReadResult r = ReadModel(out);
        ASSERT_EQ(r.hr, S_OK) << c.what << ": " << r.error;
        ASSERT_EQ(r.model.docs.at(0).pages.at(0).resources.size(), 1u) << c.what;
        EXPECT_TRUE(r.model.docs[0].pages[0].resources[0].content == content) << c.what;
    }
}

// The scanner finds the sequence wherever the pieces it is fed split it.
TEST(PackageWriter, ExitScannerFindsTheSequenceAcrossPieces) {
    const std::string stream = "abc\x1b%-12345Xdef";
    // Tries every pair of cuts, empty pieces included: the text has 15 bytes, so there are 16
    // places for a cut and 136 ordered pairs.
    for (size_t first = 0; first <= stream.size(); ++first) {
        for (size_t second = first; second <= stream.size(); ++second) {
            xpspackage::ExitScanner scan;
            scan.Feed(stream.data(), first);
            scan.Feed(stream.data() + first, second - first);
            scan.Feed(stream.data() + second, stream.size() - second);
            EXPECT_TRUE(scan.Found()) << first << " " << second;
            // The position counts from the first byte ever fed, not from the start of the current
            // piece, so it is 3 for every way of cutting.
            EXPECT_EQ(scan.FoundAt(), 3u) << first << " " << second;
        }
    }
    xpspackage::ExitScanner near;
    // The first try goes wrong at its last byte, the second is broken by a space. The scanner has
    // to drop a partial match and begin again, here with one byte at a time.
    const std::string almost = "\x1b%-12345Y \x1b%-1234 5X";
    for (char ch : almost) near.Feed(&ch, 1);
    EXPECT_FALSE(near.Found());
}

// ---- resources of other content types ------------------------------------------------------
// Refuses plain parts, as a consumer whose parts have only the platform's kinds would.
class NoPlainPartsConsumer : public RecordingConsumer {
public:
    HRESULT GetNewEmptyPart(LPCWSTR uri, REFIID riid, void** part, IPrintWriteStream** stream) override {
        // A part of none of the platform's kinds is asked for under IPartBase; refusing just that
        // request leaves pages, fonts and images working.
        if (riid == IID_IPartBase) return E_NOINTERFACE;
        return RecordingConsumer::GetNewEmptyPart(uri, riid, part, stream);
    }
};

// A page's image whose content type is no image type is still a part the page needs: it goes
// with the page and into the package written, with its bytes and its type.
TEST(PackageReader, ResourceOfAnotherContentTypeGoesWithThePage) {
    std::string in = TempDir() + "/octet.xps";
    std::string cmd = "python3 '" MAKE_CRAFTED_XPS_SCRIPT "' '" + in + "' --octet-resource";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::string bytes = ZipEntries(in)["Resources/noise.bin"];
    // A lookup of a missing item gives an empty string, which would equal an equally missing part
    // further down.
    ASSERT_FALSE(bytes.empty());

    ReadResult r = ReadModel(in);
    ASSERT_EQ(r.hr, S_OK) << r.error;
    const auto& resources = r.model.docs.at(0).pages.at(0).resources;
    ASSERT_EQ(resources.size(), 1u);
    EXPECT_EQ(resources[0].name, "/Resources/noise.bin");
    EXPECT_EQ(resources[0].kind, "other");
    EXPECT_EQ(resources[0].contentType, "application/octet-stream");
    EXPECT_TRUE(resources[0].content == bytes);

    std::string out = TempDir() + "/octet-out.xps";
    std::string error;
    ASSERT_EQ(Write(r.consumer->sent, out, &error), S_OK) << error;
    auto z = ZipEntries(out);
    EXPECT_TRUE(z["Resources/noise.bin"] == bytes) << "the part is missing or changed";
    EXPECT_NE(z["Documents/1/Pages/_rels/1.fpage.rels"].find("Target=\"/Resources/noise.bin\""), std::string::npos);
    // The extension gets a Default with the type the part came with, so the bytes and also their
    // meaning survive the round trip.
    EXPECT_NE(z["[Content_Types].xml"].find("Extension=\"bin\" ContentType=\"application/octet-stream\""), std::string::npos);

    // A consumer that cannot hold such a part fails the read, naming it.
    ComPtr<NoPlainPartsConsumer> strict;
    strict.Attach(new NoPlainPartsConsumer);
    // The consumer's own code comes back unchanged. A resource is not skipped quietly, since the
    // page would then print without it.
    EXPECT_EQ(Read(in, strict.Get(), &error, PackageReadOptions()), E_NOINTERFACE);
    EXPECT_NE(error.find("/Resources/noise.bin"), std::string::npos) << error;
}

// ---- malformed packages ----------------------------------------------------------------------
// An archive held in memory: the reader knows only the archive interface.
class MemoryArchive : public xpspackage::ArchiveReader {
public:
    // The position in this list is the index by which the reader later asks for an entry, so the
    // list must not change between OpenArchive and the last read.
    std::vector<std::pair<std::string, std::string>> entries;  // item name, bytes
    std::string damaged;                                       // an item whose stream fails
    // Counts the bytes handed out by all streams. It is mutable because the interface opens
    // entries on a const archive and the streams hold it as const.
    mutable uint64_t inflated = 0;

    // Reports every entry with its index and never fails; damage is simulated only when an entry
    // is read.
    bool OpenArchive(const char*, const OnEntry& onEntry, OpenError*, std::string*) override {
        for (uint32_t i = 0; i < entries.size(); ++i) onEntry(i, entries[i].first, Info(i));
        return true;
    }
    EntryInfo Info(uint32_t i) const override {
        // Both sizes are the same, as if the entries were stored uncompressed, so the rule on the
        // compression ratio has nothing to object to.
        return {entries[i].second.size(), entries[i].second.size(), 0};
    }
    std::unique_ptr<EntryStream> OpenEntry(uint32_t i) const override {
        // A null pointer marks the damaged item: it opens normally and fails at the first read, as
        // an entry with broken data would.
        return std::make_unique<Stream>(*this, entries[i].first == damaged ? nullptr : &entries[i].second);
    }
    // A fixed 1 MiB, whatever the entries hold. For that size DefaultPackageInflateLimit gives 1
    // GiB, far above these entries.
    uint64_t FileSize() const override { return 1u << 20; }
    uint64_t Inflated() const override { return inflated; }

private:
    // Reads through a pointer into the archive's list and counts in the archive, so the archive
    // has to outlive its streams.
    class Stream : public EntryStream {
    public:
        Stream(const MemoryArchive& owner, const std::string* bytes) : owner_(owner), bytes_(bytes) {}
        int64_t Read(char* buf, size_t cap) override {
            if (!bytes_) return -1;
            // At the end this is 0, and a result of 0 tells the reader that the entry is finished;
            // an error is negative.
            size_t n = std::min(cap, bytes_->size() - at_);
            std::memcpy(buf, bytes_->data() + at_, n);
            at_ += n;
            owner_.inflated += n;
            return static_cast<int64_t>(n);
        }
        const std::string& Error() const override { return error_; }

    private:
        const MemoryArchive& owner_;
        const std::string* bytes_;
        size_t at_ = 0;
        // The reader puts this text in brackets behind the name of the damaged part, where the
        // tests look for it.
        std::string error_ = "no bytes";
    };
};

// The shortest chain the reader can follow: the package relationships name the sequence, that
// names the document and that the page. The sources are relative to the part they stand in:
// Pages/1.fpage inside /Documents/1/FixedDocument.fdoc means /Documents/1/Pages/1.fpage. Returned
// by value, so each test can add to its own copy.
MemoryArchive OnePageArchive() {
    const std::string xps = "http://schemas.microsoft.com/xps/2005/06";
    MemoryArchive a;
    a.entries = {
        {"[Content_Types].xml",
         "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
         "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
         "<Default Extension=\"fdseq\" ContentType=\"application/vnd.ms-package.xps-fixeddocumentsequence+xml\"/>"
         "<Default Extension=\"fdoc\" ContentType=\"application/vnd.ms-package.xps-fixeddocument+xml\"/>"
         "<Default Extension=\"fpage\" ContentType=\"application/vnd.ms-package.xps-fixedpage+xml\"/></Types>"},
        {"_rels/.rels",
         "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
         "<Relationship Id=\"R0\" Type=\"" + xps + "/fixedrepresentation\" Target=\"/FixedDocumentSequence.fdseq\"/>"
         "</Relationships>"},
        {"FixedDocumentSequence.fdseq",
         "<FixedDocumentSequence xmlns=\"" + xps + "\"><DocumentReference Source=\"Documents/1/FixedDocument.fdoc\"/>"
         "</FixedDocumentSequence>"},
        {"Documents/1/FixedDocument.fdoc",
         "<FixedDocument xmlns=\"" + xps + "\"><PageContent Source=\"Pages/1.fpage\"/></FixedDocument>"},
        {"Documents/1/Pages/1.fpage", "<FixedPage xmlns=\"" + xps + "\" Width=\"816\" Height=\"1056\"/>"},
    };
    return a;
}

// Reading goes through the archive interface alone, with no file behind it. That lets the tests
// choose exactly which entry fails and count what was inflated.
TEST(PackageReader, ReadsAnyArchiveThroughItsInterface) {
    MemoryArchive archive = OnePageArchive();
    ComPtr<RecordingConsumer> consumer;
    consumer.Attach(new RecordingConsumer);
    PackageFailure failure;
    ASSERT_EQ(xpspackage::ReadPackageFrom(archive, "memory", consumer.Get(), PackageReadOptions(), &failure), S_OK) << failure.detail;
    std::vector<std::string> kinds;
    for (const auto& sent : consumer->sent) kinds.push_back(sent.kind);
    EXPECT_EQ(kinds, (std::vector<std::string>{"xps", "sequence", "document", "page"}));
    ComPtr<IFixedPage> page = ComQuery<IFixedPage>(consumer->sent.back().part);
    ASSERT_TRUE(page);
    ComBstr uri;
    ASSERT_EQ(page->GetUri(&uri), S_OK);
    EXPECT_EQ(Narrow(uri), "/Documents/1/Pages/1.fpage");
    EXPECT_GT(archive.inflated, 0u);

    archive.damaged = "Documents/1/Pages/1.fpage";
    // Lets go of the first consumer and begins with an empty one, so the parts of the good read do
    // not mix with those of the failed one.
    consumer.Attach(new RecordingConsumer);
    EXPECT_EQ(xpspackage::ReadPackageFrom(archive, "memory", consumer.Get(), PackageReadOptions(), &failure),
              kPackageErrorCorrupt);
    EXPECT_NE(failure.detail.find("'/Documents/1/Pages/1.fpage' is damaged (no bytes)"), std::string::npos) << failure.detail;
    EXPECT_EQ(failure.part, "/Documents/1/Pages/1.fpage");
}

// The relationships of a page are read twice (counted before the pages, then used with the
// page); both reads count against the package's inflation limit, and the page gets them.
TEST(PackageReader, RelationshipsReadTwiceCountTwiceAgainstTheLimit) {
    MemoryArchive archive = OnePageArchive();
    archive.entries.push_back(
        {"Documents/1/Pages/_rels/1.fpage.rels",
         "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
         "<Relationship Id=\"R1\" Type=\"http://example.com/hyperlink\" Target=\"http://example.com/a\" "
         "TargetMode=\"External\"/></Relationships>"});
    // What the reader is expected to inflate: every entry once, and the page's relationships a
    // second time. This exact sum must pass and one byte less must fail, which also shows that the
    // limit itself is still allowed.
    uint64_t total = archive.entries.back().second.size();  // the page's relationships again
    for (const auto& entry : archive.entries) total += entry.second.size();
    for (uint64_t limit : {total, total - 1}) {
        SCOPED_TRACE(limit);
        // The archive serves both rounds and its counter would go on from the first one, which
        // would fail the second round for the wrong reason.
        archive.inflated = 0;
        PackageReadOptions o;
        o.maxPackageBytes = limit;
        ComPtr<RecordingConsumer> consumer;
        consumer.Attach(new RecordingConsumer);
        PackageFailure failure;
        HRESULT hr = xpspackage::ReadPackageFrom(archive, "memory", consumer.Get(), o, &failure);
        if (limit < total) {
            EXPECT_EQ(hr, kPackageErrorTooLarge) << failure.detail;
            EXPECT_NE(failure.detail.find("beyond its limit of " + std::to_string(limit)), std::string::npos) << failure.detail;
            continue;
        }
        ASSERT_EQ(hr, S_OK) << failure.detail;
        // The page is the last part sent. Its relationships are read through the pipeline's own
        // interface, which also gives external targets that stand for no part.
        ComPtr<IPipelinePart> page = ComQuery<IPipelinePart>(consumer->sent.back().part);
        ASSERT_TRUE(page);
        ASSERT_EQ(page->GetRelationshipCount(), 1u);
        ComBstr type, target;
        ComPtr<IUnknown> part;
        BOOL external = FALSE;
        ASSERT_EQ(page->GetRelationship(0, &type, &target, &part, &external), S_OK);
        EXPECT_EQ(Narrow(type), "http://example.com/hyperlink");
        EXPECT_EQ(Narrow(target), "http://example.com/a");
        EXPECT_TRUE(external);
    }
}

// Each kind of damage must give its own code, a text that names the cause and no jump in memory.
// The part or rule quoted in the text is checked because a code alone would not lead anyone to the
// fault in the file.
TEST(PackageReader, MalformedPackagesGiveClearErrors) {
    struct Case {
        const char* kind;
        HRESULT hr;
        const char* says;
    } cases[] = {
        {"not-zip", kPackageErrorFormat, "not a ZIP"},
        {"no-content-types", kPackageErrorFormat, "[Content_Types].xml"},
        {"no-start-part", kPackageErrorFormat, "no start part"},
        {"rel-leaves-package", kPackageErrorPartName, "climbs above the package root"},
        {"source-leaves-package", kPackageErrorPartName, "climbs above the package root"},
        {"source-absolute", kPackageErrorPartName, "absolute URI outside the package"},
        {"page-twice", kPackageErrorFormat, "/Documents/1/Pages/1.fpage' is referenced twice"},
        {"document-twice", kPackageErrorFormat, "/Documents/1/FixedDocument.fdoc' is referenced twice"},
        {"cycle", kPackageErrorFormat, "cycle"},
        {"dictionary-cycle", kPackageErrorFormat, "cycle"},
        {"missing-page", kPackageErrorMissing, "/Documents/1/Pages/99.fpage' named by a PageContent"},
        {"missing-resource", kPackageErrorMissing, "/Resources/Fonts/missing.odttf"},
        {"truncated-entry", kPackageErrorCorrupt, "is damaged"},
        {"bomb", kPackageErrorTooLarge, "times its compressed size"},
        {"doctype", kPackageErrorFormat, "DOCTYPE"},
    };
    for (const Case& c : cases) {
        std::string path = MakeXps(std::string("malformed-") + c.kind + ".xps", std::string("--doc letter,a4 --malform ") + c.kind);
        // Taken before each read, so what earlier cases left allocated does not count. The 48 MiB
        // leave room for ordinary buffers, but a part that unpacks to a huge size must be stopped
        // while it inflates and not afterwards.
        size_t before = ResidentBytes();
        ReadResult r = ReadModel(path);
        EXPECT_EQ(r.hr, c.hr) << c.kind << ": " << HresultToText(r.hr) << " " << r.error;
        EXPECT_NE(r.error.find(c.says), std::string::npos) << c.kind << ": " << r.error;
        EXPECT_LT(ResidentBytes(), before + (48u << 20)) << c.kind << " took too much memory";
    }
}

// The ratio rule keeps to parts above its floor: a page of a few MiB that compresses a
// thousandfold is read whole, one beyond the floor is refused as it inflates past it.
TEST(PackageReader, TheRatioRuleSparesHighlyCompressiblePartsBelowItsFloor) {
    // The sizes around the floor are worked out from the default options, so the cases move along
    // when the default changes. Below it, 64 KiB are left for the rest of the page's markup; above
    // it, 1 MiB makes sure that the floor is passed.
    const PackageReadOptions defaults;
    struct Case {
        uint64_t pad;
        bool read;
    } cases[] = {{4u << 20, true}, {defaults.ratioFloorBytes - (64u << 10), true}, {defaults.ratioFloorBytes + (1u << 20), false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pad);
        std::string path = MakeXps("padded.xps", "--doc letter --no-font --no-image --pad-page " + std::to_string(c.pad));
        // Makes sure that the ratio really is above the allowed one, or the cases that are read
        // would prove nothing. The size of the whole file is used; the page's own compressed data
        // is smaller, so its true ratio is higher still.
        ASSERT_GT(c.pad / std::filesystem::file_size(path), defaults.maxRatio);
        ReadResult r = ReadModel(path);
        if (c.read) {
            EXPECT_EQ(r.hr, S_OK) << r.error;
        } else {
            EXPECT_EQ(r.hr, kPackageErrorTooLarge);
            EXPECT_NE(r.error.find("times its compressed size"), std::string::npos) << r.error;
        }
    }
}

// The failure comes as a record: the file read, the part when the reader knows it, the words.
TEST(PackageReader, FailureRecordNamesTheFileAndThePart) {
    struct Case {
        const char* kind;
        HRESULT hr;
        // For a missing page this stays empty: the part that does not exist is named in the words,
        // and no part that was being read is at fault.
        std::string part;  // "" when the failure concerns no one part
        const char* says;
    } cases[] = {
        {"not-zip", kPackageErrorFormat, "", "not a ZIP"},
        {"rel-leaves-package", kPackageErrorPartName, "/Documents/1/Pages/_rels/1.fpage.rels", "climbs above the package root"},
        {"doctype", kPackageErrorFormat, "/Documents/1/Pages/1.fpage", "DOCTYPE"},
        {"bomb", kPackageErrorTooLarge, "/Documents/1/Pages/1.fpage", "times its compressed size"},
        {"missing-page", kPackageErrorMissing, "", "/Documents/1/Pages/99.fpage' named by a PageContent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        std::string path = MakeXps(std::string("record-") + c.kind + ".xps", std::string("--doc letter --malform ") + c.kind);
        ComPtr<RecordingConsumer> consumer;
        consumer.Attach(new RecordingConsumer);
        PackageFailure failure;
        // This overload fills in a record; the Read helper below goes through the one that gives
        // only a text. Both must tell the same about the same file.
        EXPECT_EQ(c.hr, ReadXpsPackage(path.c_str(), consumer.Get(), PackageReadOptions(), &failure));
        EXPECT_EQ(path, failure.file);
        EXPECT_EQ(c.part, failure.part);
        EXPECT_NE(std::string::npos, failure.detail.find(c.says)) << failure.detail;
        std::string error;
        consumer.Attach(new RecordingConsumer);
        EXPECT_EQ(c.hr, Read(path, consumer.Get(), &error));
        EXPECT_EQ(failure.detail, error);  // the same words through the text-only entry
    }
}

// Damage to the archive structure itself: every read ends with success or a clear error.
TEST(PackageReader, DamagedArchivesFailCleanly) {
    // Without the font the package stays small, which matters because it is read some 400 times
    // below.
    std::string good = FileBytes(MakeXps("damage.xps", "--doc letter,a4 --no-font"));
    ASSERT_GT(good.size(), 200u);
    std::string path = TempDir() + "/damaged.xps";
    auto readBytes = [&](const std::string& bytes) {
        // The stream is a temporary and is destroyed at the end of the statement, so the bytes are
        // flushed and the file closed before it is read.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        return ReadModel(path);
    };
    // Cut short anywhere past its first local header: the end record is gone, and the error
    // says the archive may be truncated; an empty file is no archive at all.
    EXPECT_NE(readBytes("").error.find("not a ZIP"), std::string::npos);
    // From just the four bytes of the first signature up to all but the last byte; even there the
    // end record is no longer complete.
    for (size_t len : {size_t(4), size_t(21), good.size() / 2, good.size() - 1}) {
        ReadResult r = readBytes(good.substr(0, len));
        EXPECT_EQ(r.hr, kPackageErrorCorrupt) << len;
        EXPECT_NE(r.error.find("has no end of central directory record: it may be truncated"), std::string::npos)
            << len << ": " << r.error;
    }
    // The first entry (local header at 0) asks for an unknown method in both of its headers.
    uint32_t cd = 0;
    // The end record has 22 bytes and holds the offset of the central directory at byte 16, that
    // is, 6 bytes before the end of the file. The copy takes the bytes as they are, so it needs a
    // little-endian machine.
    std::memcpy(&cd, good.data() + good.size() - 6, 4);  // no archive comment: the end record is last
    ASSERT_LT(cd + 46u, good.size());
    std::string method = good;
    // The method stands at byte 10 of a central header and at byte 8 of a local one. Both are
    // changed so that the two headers still agree and the method is all there is to complain
    // about.
    method[cd + 10] = 12;
    method[cd + 11] = 0;
    method[8] = 12;
    method[9] = 0;
    ReadResult r = readBytes(method);
    EXPECT_EQ(r.hr, kPackageErrorCorrupt) << r.error;
    EXPECT_NE(r.error.find("compression method 12 is not supported"), std::string::npos) << r.error;
    // Any one byte changed: no crash, no hang, and a failure says what was wrong.
    for (size_t at = 0; at < good.size(); at += std::max<size_t>(1, good.size() / 400)) {
        std::string bad = good;
        bad[at] = static_cast<char>(bad[at] ^ 0x5A);
        ReadResult d = readBytes(bad);
        // Success is allowed too, as some bytes, such as a time stamp, do not matter to the
        // reader. The demand is that a failure never comes without words.
        if (FAILED(d.hr)) {
            EXPECT_FALSE(d.error.empty()) << "byte " << at;
        }
    }
}

// Parts that each keep to their own limit can still add up to too much, so there is a budget for
// the sum. The error has to name the limit and the part at which it ran out.
TEST(PackageReader, WhatTheWholePackageInflatesToIsLimited) {
    std::string path = MakeXps("budget.xps", "--doc letter,a4 --pages 40 --no-font --no-image");
    PackageReadOptions o;
    o.maxPackageBytes = 8192;  // more than any one part, less than all of them
    ReadResult r = ReadModel(path, o);
    EXPECT_EQ(r.hr, kPackageErrorTooLarge) << r.error;
    EXPECT_NE(r.error.find("the package inflates beyond its limit of 8192 bytes in all"), std::string::npos) << r.error;
    EXPECT_NE(r.error.find("reading part '/"), std::string::npos) << r.error;
    o.maxPackageBytes = 1u << 20;
    EXPECT_EQ(ReadModel(path, o).hr, S_OK);
    // The default grows with the package, from 1 GiB.
    EXPECT_EQ(DefaultPackageInflateLimit(0), 1ull << 30);
    EXPECT_EQ(DefaultPackageInflateLimit(1u << 20), 1ull << 30);
    // The limit is 200 times the file's size, but at least 1 GiB: 100 MiB give 20000 MiB, while 1
    // MiB would give only 200 MiB and is raised to 1 GiB.
    EXPECT_EQ(DefaultPackageInflateLimit(100ull << 20), 20000ull << 20);
    // The product would not fit into 64 bits, so the limit stays at the largest value; wrapping
    // around would give a huge package a small limit.
    EXPECT_EQ(DefaultPackageInflateLimit(UINT64_MAX / 2), UINT64_MAX);
}

// A copy of the package at `from` with one entry's content replaced.
bool CopyReplacing(const std::string& from, const std::string& to, const char* entry, const char* content) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    int err = 0;
    zip_t* za = zip_open(to.c_str(), 0, &err);
    if (!za) return false;
    // The last argument tells libzip not to free the buffer. It is not copied either, so the
    // content must stay valid until zip_close has read it.
    zip_source_t* src = zip_source_buffer(za, content, strlen(content), 0);
    zip_int64_t at = zip_name_locate(za, entry, 0);
    // Once the replacement succeeds, the archive owns the source. When the entry is not found or
    // the call fails, it still belongs to this function and has to be freed here.
    if (at < 0 || zip_file_replace(za, static_cast<zip_uint64_t>(at), src, 0) != 0) {
        zip_source_free(src);
        zip_discard(za);
        return false;
    }
    // The new archive is only written at this point, so a failure shows here and not in the calls
    // before.
    return zip_close(za) == 0;
}

// Well-formed markup that would make a job succeed with a broken result: a FixedPage below the
// page's root or a prefixed root (the filters wrote broken pages), a document without pages
// (an empty job).
TEST(PackageReader, PagesAndDocumentsTheFiltersCannotTakeAreRefused) {
    const char* kPage = "Documents/1/Pages/1.fpage";
    const char* kDocument = "Documents/1/FixedDocument.fdoc";
    struct Case {
        const char* name;
        const char* entry;
        const char* markup;
        const char* says;  // empty: the package is read
    } cases[] = {
        {"plain", kPage, R"(<FixedPage xmlns="http://schemas.microsoft.com/xps/2005/06" Width="816" Height="1056"><Canvas/></FixedPage>)", ""},
        {"nested", kPage, R"(<FixedPage xmlns="http://schemas.microsoft.com/xps/2005/06" Width="816" Height="1056"><Canvas><FixedPage Width="1" Height="1"/></Canvas></FixedPage>)",
         "'/Documents/1/Pages/1.fpage': a FixedPage element inside the page"},
        {"nested-other-ns", kPage, R"(<FixedPage xmlns="http://schemas.microsoft.com/xps/2005/06" Width="816" Height="1056"><FixedPage xmlns="urn:x"/></FixedPage>)",
         "'/Documents/1/Pages/1.fpage': a FixedPage element inside the page"},
        {"prefixed", kPage, R"(<x:FixedPage xmlns:x="http://schemas.microsoft.com/xps/2005/06" Width="816" Height="1056"><x:Canvas/></x:FixedPage>)",
         "'/Documents/1/Pages/1.fpage': the root element x:FixedPage has a namespace prefix"},
        {"no-pages", kDocument, R"(<FixedDocument xmlns="http://schemas.microsoft.com/xps/2005/06"></FixedDocument>)",
         "the fixed document '/Documents/1/FixedDocument.fdoc' names no page"},
    };
    std::string base = MakeXps("pageroot.xps", "--doc letter --no-font --no-image");
    for (const Case& c : cases) {
        std::string path = TempDir() + "/pageroot-" + c.name + ".xps";
        ASSERT_TRUE(CopyReplacing(base, path, c.entry, c.markup)) << c.name;
        ReadResult r = ReadModel(path);
        if (!*c.says) {
            EXPECT_EQ(r.hr, S_OK) << c.name << ": " << r.error;
            EXPECT_EQ(r.consumer->pages, 1u) << c.name;
            continue;
        }
        EXPECT_EQ(r.hr, kPackageErrorFormat) << c.name << ": " << r.error;
        EXPECT_NE(r.error.find(c.says), std::string::npos) << c.name << ": " << r.error;
        // The refusal must come before the page is sent; a filter further on would otherwise
        // already be at work on it.
        EXPECT_EQ(r.consumer->pages, 0u) << c.name;
    }
}

// Print tickets are checked as markup, and by the caller's check when there is one: a broken
// ticket failed later in a filter with only a failure code.
TEST(PackageReader, PrintTicketsAreCheckedAndNamed) {
    const char* kTicket = "Documents/1/Metadata/Page1_PT.xml";
    std::string base = MakeXps("tickets.xps", "--doc letter,a4 --no-font --no-image --tickets");
    struct Case {
        const char* name;
        const char* ticket;  // null: the package's own
        bool refuse;         // the caller's check says no
        const char* says;    // empty: the package is read
    } cases[] = {
        {"own", nullptr, false, ""},
        {"truncated", "<psf:PrintTicket xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\"",
         false, "'/Documents/1/Metadata/Page1_PT.xml': malformed XML"},
        {"empty", "", false, "'/Documents/1/Metadata/Page1_PT.xml': malformed XML"},
        {"not-a-ticket", "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\"/>", false,
         "'/Documents/1/Metadata/Page1_PT.xml': the root element is not a PrintTicket"},
        {"undeclared-prefix", "<psf:PrintTicket xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\" "
         "version=\"1\"><psf:Value xsi:type=\"xsd:integer\">1</psf:Value></psf:PrintTicket>", false,
         "Namespace prefix xsi"},
        {"refused-by-check", nullptr, true, "'/Metadata/Job_PT.xml': not a valid print ticket: holds \"lots\""},
    };
    for (const Case& c : cases) {
        // Cases without a ticket of their own read the untouched package, so they test the
        // caller's check and not a changed file.
        std::string path = base;
        if (c.ticket) {
            path = TempDir() + "/tickets-" + c.name + ".xps";
            ASSERT_TRUE(CopyReplacing(base, path, kTicket, c.ticket)) << c.name;
        }
        // Counts by content, so the four tickets of the job, the document and the two pages give
        // four entries only because their bytes differ.
        std::map<std::string, int> checked;  // ticket bytes -> calls
        PackageReadOptions ro;
        // Returning false refuses the ticket, and the text in why becomes the end of the error
        // message, after the part's name.
        ro.checkTicket = [&](const std::string& ticket, std::string* why) {
            ++checked[ticket];
            if (c.refuse) *why = "holds \"lots\"";
            return !c.refuse;
        };
        ReadResult r = ReadModel(path, ro);
        if (!*c.says) {
            EXPECT_EQ(r.hr, S_OK) << c.name << ": " << r.error;
            EXPECT_EQ(r.consumer->pages, 2u) << c.name;
            // Sequence, document and page tickets, each checked once.
            EXPECT_EQ(checked.size(), 4u) << c.name;
            for (const auto& [bytes, calls] : checked) EXPECT_EQ(calls, 1) << c.name << ": " << bytes.substr(0, 80);
            continue;
        }
        // Any failure code will do; what matters here is that the message names the ticket and the
        // reason.
        EXPECT_TRUE(FAILED(r.hr)) << c.name;
        EXPECT_NE(r.error.find(c.says), std::string::npos) << c.name << ": " << r.error;
    }
}

// This limit holds for a single part and without regard to its ratio, so it also stops parts that
// are merely large.
TEST(PackageReader, InflationStopsAtTheAbsoluteLimit) {
    std::string path = MakeXps("limit.xps", "--doc letter");
    PackageReadOptions ro;
    ro.maxPartBytes = 100000;  // below the embedded font's size
    ReadResult r = ReadModel(path, ro);
    EXPECT_EQ(r.hr, kPackageErrorTooLarge) << r.error;
    EXPECT_NE(r.error.find("beyond the limit of 100000 bytes"), std::string::npos) << r.error;
    EXPECT_NE(r.error.find(".odttf"), std::string::npos) << r.error;
}

TEST(PackageReader, MissingFileAndCancel) {
    ReadResult r = ReadModel(TempDir() + "/does-not-exist.xps");
    EXPECT_TRUE(FAILED(r.hr));
    EXPECT_NE(r.error.find("does not exist"), std::string::npos) << r.error;

    std::string path = MakeXps("cancel.xps", "--doc letter,letter,letter");
    // An atomic because the reader polls it through a pointer while other code sets it; here the
    // callback for the first page does so.
    std::atomic<bool> cancel{false};
    PackageReadOptions ro;
    ro.cancel = &cancel;
    ro.onPage = [&](unsigned n) {
        if (n == 1) {
            cancel = true;
        }
    };
    r = ReadModel(path, ro);
    EXPECT_EQ(r.hr, kPackageErrorCancelled);
    // The flag is set during the callback for page 1, and the reader has to notice it before it
    // sends page 2 of the three.
    EXPECT_EQ(r.consumer->pages, 1u);
}

// ---- corpus ----------------------------------------------------------------------------------
TEST(PackageCorpus, ReadWithTheirPageCountsAndWrittenBackForMutool) {
    std::string dir = std::string(CORPUS_DIR) + "/xps";
    struct stat st;
    // No corpus at all skips the test, as it is not needed to build; a single file missing from an
    // existing corpus counts as a failure further down.
    if (stat(dir.c_str(), &st) != 0) GTEST_SKIP() << "no corpus at " << dir;
    struct Case {
        const char* file;
        std::vector<size_t> pagesPerDocument;
    } cases[] = {
        {"wpf_officeinhealthcare_2docs_6pages_mixed_orientation.xps", {5, 1}},
        {"4docs_13pages_uppercase_ODTTF_halfwidth_pages.xps", {3, 1, 8, 1}},
        {"aspose_merged_3docs_5pages_page_tickets_mixed_sizes.xps", {1, 1, 3}},
        {"3pages_784x1024_inline_dicts_hyperlink.xps", {3}},
        {"aspose_1page_custom_job_and_page_tickets.xps", {1}},
        {"mxdw_openxps_4pages_data_descriptors.oxps", {4}},
        {"tika_various_7fonts_png_jpg_hyperlink_rtl.xps", {1}},
    };
    for (const Case& c : cases) {
        std::string in = dir + "/" + c.file;
        if (stat(in.c_str(), &st) != 0) {
            ADD_FAILURE() << "corpus file missing: " << c.file;
            continue;
        }
        ReadResult a = ReadModel(in);
        ASSERT_EQ(a.hr, S_OK) << c.file << ": " << a.error;
        std::vector<size_t> counts;
        for (const Doc& d : a.model.docs) counts.push_back(d.pages.size());
        // Compared document by document and not as a sum, so {5, 1} does not pass for {3, 3}.
        EXPECT_EQ(counts, c.pagesPerDocument) << c.file;
        // De-obfuscated fonts start with an sfnt version.
        for (const Doc& d : a.model.docs)
            for (const Page& p : d.pages)
                for (const Resource& r : p.resources)
                    if (r.kind == "font") {
                        ASSERT_GE(r.content.size(), 4u);
                        std::string tag = r.content.substr(0, 4);
                        // The length is given because the tag starts with a zero byte; without it
                        // the string would be empty and would match nothing.
                        EXPECT_TRUE(tag == std::string("\0\1\0\0", 4) || tag == "OTTO" || tag == "true" || tag == "ttcf")
                            << c.file << " " << r.name;
                    }
        std::string out = TempDir() + "/corpus-" + c.file;
        std::string error;
        ASSERT_EQ(Write(a.consumer->sent, out, &error), S_OK) << c.file << ": " << error;
        ReadResult b = ReadModel(out);
        ASSERT_EQ(b.hr, S_OK) << c.file << ": " << b.error;
        EXPECT_TRUE(a.model == b.model) << c.file << " read back differs";
        // Every stored part comes out with its bytes (core properties, document structure and
        // story fragments too); the markup the writer makes again excepted.
        auto zin = ZipEntries(in), zout = ZipEntries(out);
        std::map<std::string, std::string> outByKey;
        // Part names are the same in any case, and the output may spell one differently from the
        // input, so both sides are looked up in lower case.
        for (auto& [name, bytes] : zout) outByKey[ToLower(name)] = bytes;
        for (auto& [name, bytes] : zin) {
            if (IsMarkupRegenerated(name)) continue;
            auto it = outByKey.find(ToLower(name));
            if (it == outByKey.end()) {
                ADD_FAILURE() << c.file << ": " << name << " is missing from the output";
                continue;
            }
            EXPECT_TRUE(it->second == bytes) << c.file << ": " << name << " changed";
        }
        if (HaveMutool()) {
            bool okIn = false, okOut = false;
            auto pin = MutoolPages(in, &okIn);
            auto pout = MutoolPages(out, &okOut);
            EXPECT_EQ(pout.size(), a.model.PageCount()) << c.file;
            EXPECT_EQ(pin, pout) << c.file;
            // If mutool already fails on the input, a failure on the output says nothing about the
            // writer; only a failure that is new counts.
            EXPECT_TRUE(!okIn || okOut) << c.file << ": mutool fails on the output only";
        }
    }
}

// Two parts of one extension and two content types: the first gives the extension its
// Default, the second is written with an Override of its own.
TEST(PackageWriter, APartOfAnotherTypeThanItsExtensionGetsAnOverride) {
    std::string in = TempDir() + "/twin.xps";
    // The second option adds another .bin part with a different type, which a single Default for
    // the extension cannot describe.
    std::string cmd = "python3 '" MAKE_CRAFTED_XPS_SCRIPT "' '" + in + "' --octet-resource --twin";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    ReadResult r = ReadModel(in);
    ASSERT_EQ(r.hr, S_OK) << r.error;
    std::string out = TempDir() + "/twin-out.xps";
    std::string error;
    ASSERT_EQ(Write(r.consumer->sent, out, &error), S_OK) << error;
    std::string types = ZipEntries(out)["[Content_Types].xml"];
    EXPECT_NE(types.find("<Default Extension=\"bin\" ContentType=\"application/octet-stream\"/>"), std::string::npos) << types;
    EXPECT_NE(types.find("<Override PartName=\"/Resources/twin.bin\" ContentType=\"application/x-twin\"/>"), std::string::npos)
        << types;
    ReadResult back = ReadModel(out);
    ASSERT_EQ(back.hr, S_OK) << back.error;
    EXPECT_TRUE(r.model == back.model) << "read back differs";
}

// ---- memory with large jobs ------------------------------------------------------------------
TEST(PackageMemory, ReadingALargeDocumentKeepsMemoryFlat) {
    std::string path = MakeXps("large.xps", "--doc letter,a4 --pages 2000 --image-per-page --tickets");
    ComPtr<RecordingConsumer> consumer;
    consumer.Attach(new RecordingConsumer);
    // Without this the recorded parts would grow with the pages and hide what the reader itself
    // holds.
    consumer->keep = false;
    PackageReadOptions ro;
    ro.resourceCacheBytes = 1u << 20;
    size_t at100 = 0, peak = 0;
    ro.onPage = [&](unsigned n) {
        size_t rss = ResidentBytes();
        // The first pages pay for start-up, buffers and caches, so the comparison starts at page
        // 100. The 8 MiB allowed for the other 1900 pages come to about 4 KiB a page.
        if (n == 100) at100 = rss;
        if (rss > peak) peak = rss;
    };
    std::string error;
    ASSERT_EQ(ReadXpsPackage(path.c_str(), consumer, ro, &error), S_OK) << error;
    EXPECT_EQ(consumer->pages, 2000u);
    EXPECT_LT(peak, at100 + (8u << 20)) << "memory grew with the page count";
}

// Makes pages on the fly; by default each has 32 KiB of markup and shares one image. With
// `nameFill`, page names carry that many more characters.
class GeneratingProvider : public Obj<IXpsDocumentProvider> {
public:
    explicit GeneratingProvider(unsigned pages, size_t nameFill = 0, size_t commentBytes = 32 * 1024,
                                bool image = true)
        : pages_(pages), nameFill_(nameFill), commentBytes_(commentBytes) {
        // One part made once and attached to every page, so the writer has to recognise it and
        // write it a single time. The bytes are no real image, which does not matter as nothing
        // here decodes them.
        if (image) image_ = NewPart(u"/Resources/shared.png", IPartImage::kIid, std::string(4096, 'i'));
    }
    HRESULT GetXpsPart(IUnknown** part) override {
        *part = nullptr;
        ComPtr<IUnknown> p;
        // The step decides what comes next: 0 is the sequence, 1 the document, and from 2 on the
        // pages, numbered step - 1. With 3000 pages the last one is 3000.fpage at step 3001; after
        // it the part stays null, which ends the job.
        if (step_ == 0) {
            p = NewPart(u"/FixedDocumentSequence.fdseq", IID_IFixedDocumentSequence, "");
        } else if (step_ == 1) {
            p = NewPart(u"/Documents/1/FixedDocument.fdoc", IID_IFixedDocument, "");
        } else if (step_ - 2 < pages_) {
            std::u16string name =
                u"/Documents/1/Pages/" + std::u16string(nameFill_, u'p') + Widen(std::to_string(step_ - 1)) + u".fpage";
            std::string markup = PageMarkup(816, 1056);
            // Twelve characters is the length of </FixedPage>, so the comment lands just inside
            // the page and the markup stays well-formed.
            if (commentBytes_) markup.insert(markup.size() - 12, "<!--" + std::string(commentBytes_, 'x') + "-->");
            p = NewPart(name.c_str(), IID_IFixedPage, markup);
            if (image_) ComQuery<IFixedPage>(p)->SetPagePart(image_);
        }
        ++step_;
        // Detach passes the only reference to the caller. The provider keeps no page, so any
        // growth comes from the writer.
        if (p) *part = p.Detach();
        return S_OK;
    }

private:
    unsigned pages_;
    size_t nameFill_, commentBytes_;
    unsigned step_ = 0;
    ComPtr<IUnknown> image_;
};

// Resident memory while `provider`'s job is written to `out`, sampled every `every` pages.
struct SampledWrite {
    // The sample at the mark stands for the settled state after start-up; the tests bound the
    // distance from it to the highest sample.
    size_t atMark = 0, peak = 0;  // at page `mark`, and the highest sample
    unsigned seen = 0;
};
// Returns its numbers through a pointer because ASSERT macros need a void function. The options
// come by value, since the folder and the callback are set here. The mark has to be a multiple of
// the sampling step, or no sample is taken at it and it stays 0.
void WriteSampled(IXpsDocumentProvider* provider, const std::string& out, PackageWriteOptions wo, unsigned mark,
                  unsigned every, SampledWrite* sampled) {
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ComPtr<IPrintWriteStream> stream;
    ASSERT_EQ(pipeline::NewFileWriteStream(fd, &stream), S_OK);
    // Temporary files go into the tests' own folder, where a test can look for leftovers and where
    // they disappear at exit.
    wo.tempFolder = TempDir();
    wo.onPage = [&](unsigned n) {
        sampled->seen = n;
        if (n % every != 0) return;
        size_t rss = ResidentBytes();
        if (n == mark) sampled->atMark = rss;
        if (rss > sampled->peak) sampled->peak = rss;
    };
    std::string error;
    ASSERT_EQ(WriteXpsPackage(provider, stream, wo, &error), S_OK) << error;
    stream->Close();
    close(fd);
}

// The provider makes each page when it is asked for, so neither the input nor the list of parts is
// in memory, and what grows is the writer's.
TEST(PackageMemory, WritingALargeJobKeepsMemoryFlat) {
    const unsigned pages = 3000;  // about 100 MB of page markup
    ComPtr<IXpsDocumentProvider> provider;
    provider.Attach(new GeneratingProvider(pages));
    std::string out = TempDir() + "/large-written.xps";
    SampledWrite w;
    WriteSampled(provider, out, PackageWriteOptions(), 100, 1, &w);
    EXPECT_EQ(w.seen, pages);
    EXPECT_LT(w.peak, w.atMark + (16u << 20)) << "memory grew with the page count";
    // The callback samples only while pages come in. Finishing the archive happens after the last
    // one, so memory is read once more when the writer has returned.
    EXPECT_LT(ResidentBytes(), w.atMark + (24u << 20)) << "zip_close or the copy held the archive in memory";

    // The package is whole: every page once, one image.
    int err = 0;
    zip_t* za = zip_open(out.c_str(), ZIP_RDONLY, &err);
    ASSERT_NE(za, nullptr);
    EXPECT_GE(zip_name_locate(za, "Documents/1/Pages/3000.fpage", 0), 0);
    EXPECT_GE(zip_name_locate(za, "Resources/shared.png", 0), 0);
    // Each page has its markup and its relationships; the other five are the sequence, the
    // document, the image, the content types and the package relationships. For 3000 pages that is
    // 6005.
    EXPECT_EQ(zip_get_num_entries(za, 0), static_cast<zip_int64_t>(2 * pages + 5));
    zip_discard(za);
    // No spool or archive temporaries stay behind.
    std::string left = TempDir() + "/xps*.??????";
    std::string cmd = "ls " + left + " >/dev/null 2>&1";
    // With no match the shell passes the pattern on as it stands and ls fails, so a result other
    // than 0 means that nothing was left.
    EXPECT_NE(std::system(cmd.c_str()), 0) << "temporary files left in " << TempDir();
}

// Peak resident KiB of the memory probe reading `in` and writing it to `out` (its own process,
// so nothing of the tests before counts); -1 when it fails.
long ProbePeakKiB(const std::string& in, const std::string& out, uint64_t cacheBytes) {
    // argv takes pointers to writable characters, so the arguments are copied into strings that
    // live until the child has been started.
    std::string exe = MEMORY_PROBE, a = in, b = out, cache = std::to_string(cacheBytes);
    std::vector<char*> argv = {exe.data(), a.data(), b.data(), cache.data(), nullptr};
    pid_t pid = 0;
    // posix_spawn returns the error number itself and 0 for success, so the test is not for a
    // negative value.
    if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    struct rusage ru {};
    // wait4 gives the resource use of this one child; the totals for all children would mix in
    // earlier probes and the fixture script.
    if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    // Linux gives the peak in KiB, the unit in which callers set their bounds.
    return ru.ru_maxrss;
}

// A job ten times longer may cost only what the ZIP format keeps per part until the end: the
// reader's and the writer's central directory records (name, offsets, sizes, CRC: about 100
// bytes a part each side). Each page here brings four parts (page, relationships, image,
// ticket), so about 1 KiB a page, 2.6 MiB for the 2700 pages more; the bound allows 2 KiB a
// page. Page-private images left in the cache until it is full (16 MiB, as the host has it)
// would add their 4 KiB each, and per-part bookkeeping of a few KiB a page (several string
// maps, a ZIP library's own entry objects) would also pass the bound.
TEST(PackageMemory, ReadingAndWritingAJobTenTimesLongerGrowsOnlyByTheDirectory) {
    const std::string args = "--doc letter,a4 --image-per-page --tickets --pages ";
    std::string small = MakeXps("probe-300.xps", args + "300");
    std::string large = MakeXps("probe-3000.xps", args + "3000");
    std::string out = TempDir() + "/probe-out.xps";
    long smallKiB = ProbePeakKiB(small, out, 16u << 20);
    long largeKiB = ProbePeakKiB(large, out, 16u << 20);
    // A failed probe gives -1, which would make the difference below meaningless, so both results
    // are checked first.
    ASSERT_GT(smallKiB, 0) << "the probe failed on 300 pages";
    ASSERT_GT(largeKiB, 0) << "the probe failed on 3000 pages";
    // 3000 - 300 pages more at 2 KiB each: 5400 KiB.
    const long boundKiB = 2700 * 2;
    EXPECT_LT(largeKiB - smallKiB, boundKiB)
        << "peak memory " << smallKiB << " KiB at 300 pages, " << largeKiB << " KiB at 3000 pages";

    // The package written is whole.
    ReadResult r = ReadModel(out);
    ASSERT_EQ(r.hr, S_OK) << r.error;
    EXPECT_EQ(r.model.PageCount(), 3000u);
}


// A copy of the package `from` with `extra` parts of 200-byte names that nothing refers to:
// the reader indexes them all and reads none of them.
std::string WithUnnamedParts(const std::string& from, const std::string& name, unsigned extra) {
    std::string to = TempDir() + "/" + name;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    int err = 0;
    zip_t* za = zip_open(to.c_str(), 0, &err);
    if (!za) return {};
    for (unsigned i = 0; i < extra; ++i) {
        std::string item = "Extra/" + std::string(200, 'n') + std::to_string(i) + ".bin";
        // An empty source: only the names and the directory records matter for the index.
        zip_source_t* src = zip_source_buffer(za, nullptr, 0, 0);
        zip_int64_t at = zip_file_add(za, item.c_str(), src, ZIP_FL_ENC_UTF_8);
        if (at < 0) {
            zip_source_free(src);
            zip_discard(za);
            return {};
        }
        // Stored, so that no compression is tried on tens of thousands of empty entries.
        zip_set_file_compression(za, static_cast<zip_uint64_t>(at), ZIP_CM_STORE, 0);
    }
    // An empty string stands for failure, in this return as in those above.
    return zip_close(za) == 0 ? to : std::string();
}

// WithUnnamedParts in a child process, so that the memory libzip takes for it does not count
// in the peaks of the probes started after it.
std::string WithUnnamedPartsApart(const std::string& from, const std::string& name, unsigned extra) {
    pid_t pid = fork();
    // _exit runs no static destructors and flushes no stdio buffers. With exit the child would
    // remove the scratch folder it shares with the parent and could repeat buffered test output.
    // The folder has to exist before the fork, or the child would make one of its own; making the
    // base package sees to that.
    if (pid == 0) _exit(WithUnnamedParts(from, name, extra).empty() ? 1 : 0);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    return TempDir() + "/" + name;
}

// The part index keeps in memory a hash slot and a few bytes of state a part; names and ZIP
// fields wait in a temporary file. 40,000 parts more cost about 1.5 MiB that way, and more
// than 10 MiB with their names and records in memory; the bound allows 5 MiB.
TEST(PackageMemory, ThePartIndexKeepsNamesOutOfMemory) {
    std::string base = MakeXps("index-base.xps", "--pages 1");
    std::string small = WithUnnamedPartsApart(base, "index-small.xps", 400);
    std::string large = WithUnnamedPartsApart(base, "index-large.xps", 40000);
    ASSERT_FALSE(small.empty());
    ASSERT_FALSE(large.empty());
    std::string out = TempDir() + "/index-out.xps";
    long smallKiB = ProbePeakKiB(small, out, 16u << 20);
    long largeKiB = ProbePeakKiB(large, out, 16u << 20);
    ASSERT_GT(smallKiB, 0) << "the probe failed on 400 parts more";
    ASSERT_GT(largeKiB, 0) << "the probe failed on 40,000 parts more";
    // 39,600 parts more may take 5 MiB, about 132 bytes each. That is less than one of the
    // 200-byte names, so an index that holds the names in memory cannot pass.
    EXPECT_LT(largeKiB - smallKiB, 5 * 1024)
        << "peak memory " << smallKiB << " KiB with 400 parts more, " << largeKiB << " KiB with 40,000";
    ReadResult r = ReadModel(out);
    ASSERT_EQ(r.hr, S_OK) << r.error;
    EXPECT_EQ(r.model.PageCount(), 1u);
}

// The names written are kept in a temporary file, in memory only a hash slot and a byte a
// name: 30,000 pages of 200-byte names cost about 1 MiB, and more than 7 MiB with the names in
// memory; the bound allows 4 MiB.
TEST(PackageMemory, TheNamesWrittenStayOutOfMemory) {
    const unsigned pages = 30000;
    ComPtr<IXpsDocumentProvider> provider;
    provider.Attach(new GeneratingProvider(pages, 200, 0, false));  // 200-byte names, small pages
    std::string out = TempDir() + "/long-names.xps";
    PackageWriteOptions wo;
    // The fastest compression, as the test is about names and the 30,000 pages only need to get
    // through quickly.
    wo.deflateLevel = 1;
    SampledWrite w;
    WriteSampled(provider, out, wo, 1000, 100, &w);
    // From page 1000 to the end, 29,000 names of 200 bytes make about 5.5 MiB, more than the 4 MiB
    // allowed, so keeping them in memory would fail.
    EXPECT_LT(w.peak, w.atMark + (4u << 20)) << "memory grew with the names written";
    int err = 0;
    zip_t* za = zip_open(out.c_str(), ZIP_RDONLY, &err);
    ASSERT_NE(za, nullptr);
    // Without an image the pages have no relationships to write, so there is one entry a page,
    // plus the sequence, the document, the content types and the package relationships.
    EXPECT_EQ(zip_get_num_entries(za, 0), static_cast<zip_int64_t>(pages + 4));
    zip_discard(za);
}

}  // namespace
