// The package pass end to end: a CPackageFilter-derived filter whose page hook records the
// pages it sees, run over fixture packages with the fake pipeline objects; and the processor
// with a ticket manager that records the tickets each scope receives.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipeline/package/package.h"
#include "platform/pipeline/runtime.h"
#include "platform/win32/win32.h"
#include "tests/package_pass/PassFixtures.h"
#include "tests/support/FakePipeline.h"
#include "xpsfilter/filters/pjlfilt/PackageFilter.h"
#include "xpsfilter/filters/pjlfilt/PackageProcessor.h"
#include "xpsfilter/framework/FilterLibrary.h"
#include "xpsfilter/framework/XDException.h"

using namespace passtest;
using namespace testsupport;

namespace {

const HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
const HRESULT kInvalidName = HRESULT_FROM_WIN32(ERROR_INVALID_NAME);

// TicketWithMarker edits this text by searching for "psk:Landscape" and "<psf:Feature", so both
// must stay in it.
const std::string kBaseTicket =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<psf:PrintTicket xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\" "
    "xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "version=\"1\"><psf:Feature name=\"psk:PageOrientation\"><psf:Option name=\"psk:Landscape\"/></psf:Feature>"
    "</psf:PrintTicket>";

// A ticket whose orientation is `orientation`, marked with a comment.
std::string TicketWithMarker(const std::string& marker, const std::string& orientation = "Landscape") {
    std::string t = kBaseTicket;
    // 13 is the length of "psk:Landscape", so exactly the option's name is replaced.
    t.replace(t.find("psk:Landscape"), 13, "psk:" + orientation);
    // The comment goes in front of the feature, where MarkerOf finds it again. Being a comment, it
    // identifies the ticket without changing a setting.
    t.insert(t.find("<psf:Feature"), "<!-- " + marker + " -->");
    return t;
}

// Reads until a read succeeds with no bytes. *result tells a clean end from a failure, and bytes
// read before a failure are still returned.
std::string ReadAllOf(ISequentialStream* input, HRESULT* result) {
    std::string bytes;
    char buffer[8192];
    ULONG n = 0;
    while (SUCCEEDED(*result = input->Read(buffer, sizeof buffer, &n)) && n > 0) bytes.append(buffer, n);
    return bytes;
}

// The ticket as text, or "" for a null ticket or one that cannot be serialised.
std::string TicketXml(IXMLDOMDocument2* ticket) {
    ComBstr xml;
    if (!ticket || FAILED(ticket->get_xml(&xml))) return {};
    return Narrow(xml);
}

// The marker comment of a fixture ticket ("page 1 of document 2"), "" when none.
std::string MarkerOf(const std::string& xml) {
    size_t open = xml.find("<!-- ");
    // When no comment opens, this search starts at npos and finds nothing, so both positions can
    // be checked together afterwards.
    size_t close = xml.find(" -->", open);
    if (open == std::string::npos || close == std::string::npos) return {};
    // 5 is the length of "<!-- ". In "<!-- job -->" the comment opens at 0 and the end mark is
    // found at 8, so 8 - 0 - 5 = 3 characters from position 5 give "job".
    return xml.substr(open + 5, close - open - 5);
}

// A filter whose page hook behaves as the mode says. Decline reads the page and leaves it as
// stored, Rewrite reads it and writes short markup in its place, and Base hands the call to the
// base class without recording anything.
class RecordingFilter : public CPackageFilter {
public:
    enum class Mode { Decline, Rewrite, Base };

    HRESULT ProcessPage(IXMLDOMDocument2* ticket, ISequentialStream* input, ISequentialStream* output) override {
        if (mode == Mode::Base) return CPackageFilter::ProcessPage(ticket, input, output);
        HRESULT hr = S_OK;
        std::string bytes = ReadAllOf(input, &hr);
        // A page that cannot be read is not recorded, so the lists hold only pages that were read
        // to their end.
        if (FAILED(hr)) return hr;
        pages.push_back(bytes);
        tickets.push_back(TicketXml(ticket));
        // This code tells the pass to copy the stored page; nothing is written to the output here.
        if (mode == Mode::Decline) return kPageHookDeclined;
        // The number counts hook calls over the whole pass, this one included, so a test can tell
        // which call produced a page.
        std::string markup = "<FixedPage rewritten=\"" + std::to_string(pages.size()) + "\"/>";
        ULONG written = 0;
        return output->Write(markup.data(), static_cast<ULONG>(markup.size()), &written);
    }

    Mode mode = Mode::Decline;
    std::vector<std::string> pages;
    std::vector<std::string> tickets;
};

// What a pass left behind, copied out of the fake objects before they go away.
struct PassResult {
    // Stays E_FAIL when InitializeFilter fails, because RunPass then returns before anything is
    // filled in.
    HRESULT hr = E_FAIL;
    std::string output;
    int closeCount = 0;
    std::vector<HRESULT> shutdowns;
    int finished = 0;
    std::vector<std::string> pages;
    size_t readCalls = 0;
};

PassResult RunPass(const std::string& input, RecordingFilter::Mode mode, ComPtr<FakeReadStream> in = nullptr,
                   IPrintReadStream* source = nullptr) {
    ComPtr<RecordingFilter> filter;
    // new already gives one reference; Attach takes it over without adding another.
    filter.Attach(new RecordingFilter);
    filter->mode = mode;
    // A test passes its own `in` to plan read faults; otherwise one is made from the input. When
    // `source` is given, the filter reads that and neither `input` nor `in` is used.
    if (!in) in = MakeFake<FakeReadStream>(input);
    auto out = MakeFake<FakeWriteStream>();
    auto communicator = MakeFake<FakeCommunicator>(source ? source : static_cast<IPrintReadStream*>(in.Get()),
                                                   static_cast<IPrintWriteStream*>(out.Get()));
    auto bag = MakeFake<FakePropertyBag>();
    // The ticket and the printer name go into the bag before the filter is initialised with it.
    bag->SetTicket(kBaseTicket);
    bag->SetPrinterName(u"default");
    auto control = MakeFake<FakeManagerControl>();
    PassResult r;
    if (FAILED(filter->InitializeFilter(communicator, bag, control))) return r;
    r.hr = filter->StartOperation();
    // The pass is over when StartOperation returns, so the results can be read without waiting.
    r.output = out->data;
    r.closeCount = out->closeCount;
    r.shutdowns = control->ShutdownReasons();
    r.finished = control->FilterFinishedCount();
    r.pages = filter->pages;
    r.readCalls = in->readSizes.size();
    return r;
}

std::string Xps(const std::string& arguments) {
    std::string why;
    std::string bytes = MakeXps(arguments, &why);
    // A function that returns a value cannot use ASSERT, so the failure is only recorded here.
    // Callers check for an empty package before going on.
    EXPECT_FALSE(bytes.empty()) << why;
    return bytes;
}

size_t IndexOf(const std::vector<std::string>& names, const std::string& name) {
    // A missing name gives names.size(), which is larger than any position. "A before B" therefore
    // also holds when B is missing, so the presence of B has to be checked separately.
    return static_cast<size_t>(std::find(names.begin(), names.end(), name) - names.begin());
}

TEST(PackagePass, DeclinedPagesCopyEveryPartOfTheStructureOnceAndUnchanged) {
    std::string package = Xps("--doc letter,a4 --doc a4 --tickets --thumbnail");
    ASSERT_FALSE(package.empty());
    PassResult r = RunPass(package, RecordingFilter::Mode::Decline);
    ASSERT_EQ(r.hr, S_OK);
    EXPECT_TRUE(r.shutdowns.empty());
    EXPECT_EQ(r.finished, 1);
    EXPECT_EQ(r.closeCount, 1);
    // Two pages in the first document and one in the second.
    EXPECT_EQ(r.pages.size(), 3u);

    ZipContents input = ReadZip(package), output = ReadZip(r.output);
    ASSERT_TRUE(output.ok) << output.error;
    // Every stored part is reached from the structure here: the same entries, byte for byte.
    EXPECT_EQ(std::set<std::string>(output.names.begin(), output.names.end()),
              std::set<std::string>(input.names.begin(), input.names.end()));
    // The sets above hide repeated names; equal counts show that no entry was written twice.
    EXPECT_EQ(output.names.size(), input.names.size());  // each once
    EXPECT_EQ(output.data, input.data);

    // The order of the walk.
    const auto& n = output.names;
    EXPECT_EQ(n[0], "[Content_Types].xml");
    EXPECT_EQ(n[1], "_rels/.rels");
    EXPECT_EQ(n[2], "Metadata/thumbnail.jpg");
    // The job's ticket is written ahead of the sequence it applies to.
    EXPECT_LT(IndexOf(n, "Metadata/Job_PT.xml"), IndexOf(n, "FixedDocumentSequence.fdseq"));
    EXPECT_LT(IndexOf(n, "FixedDocumentSequence.fdseq"), IndexOf(n, "Documents/1/_rels/FixedDocument.fdoc.rels"));
    EXPECT_LT(IndexOf(n, "Documents/1/FixedDocument.fdoc"), IndexOf(n, "Documents/1/Pages/_rels/1.fpage.rels"));
    // A page comes after its relationships part and the resources named there, so a reader going
    // from front to back has met them when the page arrives.
    EXPECT_LT(IndexOf(n, "Documents/1/Pages/_rels/1.fpage.rels"), IndexOf(n, "Documents/1/Pages/1.fpage"));
    EXPECT_LT(IndexOf(n, "Resources/Images/image.png"), IndexOf(n, "Documents/1/Pages/1.fpage"));
    // The first document is finished with all its pages before the second begins.
    EXPECT_LT(IndexOf(n, "Documents/1/Pages/2.fpage"), IndexOf(n, "Documents/2/FixedDocument.fdoc"));
    // The hook saw each page as stored, in document order.
    EXPECT_EQ(r.pages[0], input.data["Documents/1/Pages/1.fpage"]);
    // Index 2 is the third page of the job, the only page of the second document.
    EXPECT_EQ(r.pages[2], input.data["Documents/2/Pages/1.fpage"]);
}

TEST(PackagePass, APackageArrivingThroughABytePipeIsWalked) {
    std::string package = Xps("--doc letter,a4,letter --image-per-page");
    ASSERT_FALSE(package.empty());
    pipeline::BytePipeEnds pipe = pipeline::NewBytePipe(4096);  // far smaller than the package
    // Writing must happen on its own thread: the full pipe blocks the writer until the pass reads
    // from the other end.
    std::thread writer([&] {
        for (size_t at = 0; at < package.size(); at += 1000)
            pipeline::WriteAll(pipe.writer, package.data() + at, std::min<size_t>(1000, package.size() - at));
        // Closing the writer marks the end of the input; without it the pass would wait for more
        // bytes.
        pipe.writer->Close();
    });
    PassResult r = RunPass("", RecordingFilter::Mode::Rewrite, nullptr, pipe.reader);
    // Joined before the first ASSERT, which may leave the test: destroying a thread that is still
    // joinable ends the program.
    writer.join();
    ASSERT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.pages.size(), 3u);
    ZipContents output = ReadZip(r.output), input = ReadZip(package);
    ASSERT_TRUE(output.ok) << output.error;
    EXPECT_EQ(output.names.size(), input.names.size());
    // Rewriting a page does not touch its resources; the image is still copied from the input.
    EXPECT_EQ(output.data["Resources/Images/d1p3.png"], input.data["Resources/Images/d1p3.png"]);
    EXPECT_EQ(output.data["Documents/1/Pages/3.fpage"], "<FixedPage rewritten=\"3\"/>");
}

TEST(PackagePass, OnlyPartsReachedFromTheStructureAreWritten) {
    PassResult r = RunPass(MakeZip(SmallPackage(3)), RecordingFilter::Mode::Decline);
    ASSERT_EQ(r.hr, S_OK);
    ZipContents output = ReadZip(r.output);
    ASSERT_TRUE(output.ok) << output.error;
    // The shared image stands before page 1, whose relationships reach it first. Pages 2 and 3
    // name it too but add no second entry, which leaves eleven.
    EXPECT_EQ(output.names, (std::vector<std::string>{
                                "[Content_Types].xml", "_rels/.rels", "FixedDocumentSequence.fdseq",
                                "Documents/1/FixedDocument.fdoc", "Documents/1/Pages/_rels/1.fpage.rels",
                                "Resources/image.png", "Documents/1/Pages/1.fpage",
                                "Documents/1/Pages/_rels/2.fpage.rels", "Documents/1/Pages/2.fpage",
                                "Documents/1/Pages/_rels/3.fpage.rels", "Documents/1/Pages/3.fpage"}));
}

TEST(PackagePass, TypesAreComparedWithoutRegardToAsciiCase) {
    std::vector<ZipItem> items = SmallPackage(1);
    auto upper = [](std::string s) {
        // toupper needs a value in the range of unsigned char, hence the parameter type.
        std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
        return s;
    };
    // Items 0 and 1 must be the content types and the package relationships, since they are
    // replaced by position. No type is given for "png" here, and the image is still copied, as the
    // last check shows.
    items[0].data = ContentTypesXml({{"rels", upper(kTypeRelationships)}, {"fdseq", upper(kTypeSequence)},
                                     {"fdoc", upper(kTypeDocument)}, {"FPAGE", upper(kTypePage)}});
    items[1].data = RelsXml({{upper(kRelFixedRepresentation), "/FixedDocumentSequence.fdseq"}});
    for (ZipItem& item : items)
        if (item.name == "Documents/1/Pages/_rels/1.fpage.rels")
            item.data = RelsXml({{upper(kRelRequiredResource), "../../../Resources/image.png"}});
    PassResult r = RunPass(MakeZip(items), RecordingFilter::Mode::Decline);
    EXPECT_EQ(r.hr, S_OK);
    // One recorded page shows that every link matched in upper case: start part, sequence,
    // document and page type.
    EXPECT_EQ(r.pages.size(), 1u);
    EXPECT_TRUE(ReadZip(r.output).data.count("Resources/image.png"));
}

TEST(PackagePass, RewrittenPagesReplaceTheStoredOnesAlsoWhenInterleaved) {
    std::string package = Xps("--doc letter,a4 --interleave");
    ASSERT_FALSE(package.empty());
    ZipContents input = ReadZip(package);
    // Makes sure that the package really is interleaved, as the checks below would otherwise prove
    // nothing.
    ASSERT_TRUE(input.data.count("Documents/1/Pages/1.fpage/[0].piece"));

    PassResult declined = RunPass(package, RecordingFilter::Mode::Decline);
    ASSERT_EQ(declined.hr, S_OK);
    ZipContents copied = ReadZip(declined.output);
    ASSERT_TRUE(copied.ok) << copied.error;
    EXPECT_EQ(copied.data, input.data);  // piece by piece
    std::string whole;
    for (const auto& name : input.names)
        if (name.rfind("Documents/1/Pages/1.fpage/", 0) == 0) whole += input.data[name];
    // The pieces were joined in stored order above, so this holds for a package that stores them
    // in the order of their numbers.
    EXPECT_EQ(declined.pages[0], whole);  // the hook read the pieces as one page

    PassResult rewritten = RunPass(package, RecordingFilter::Mode::Rewrite);
    ASSERT_EQ(rewritten.hr, S_OK);
    ZipContents output = ReadZip(rewritten.output);
    ASSERT_TRUE(output.ok) << output.error;
    // The new page is one entry under the part's own name, whatever pieces the stored page had.
    EXPECT_EQ(output.data["Documents/1/Pages/1.fpage"], "<FixedPage rewritten=\"1\"/>");
    EXPECT_EQ(output.data["Documents/1/Pages/2.fpage"], "<FixedPage rewritten=\"2\"/>");
    // No old piece may remain beside a rewritten page, or the output would hold the same part
    // twice.
    for (const auto& name : output.names) EXPECT_EQ(name.find(".fpage/["), std::string::npos) << name;
    // The font stays in its pieces.
    EXPECT_TRUE(std::any_of(output.names.begin(), output.names.end(),
                            [](const std::string& s) { return s.find(".odttf/[0].piece") != std::string::npos; }));
}

TEST(PackagePass, TheBaseHookWritesNothingAndThePassFailsAtTheFirstPage) {
    PassResult r = RunPass(MakeZip(SmallPackage(2)), RecordingFilter::Mode::Base);
    EXPECT_EQ(r.hr, E_INVALIDARG);
    // The failure code of the pass is also the reason given for the shutdown, and the filter still
    // reports once that it finished.
    EXPECT_EQ(r.shutdowns, std::vector<HRESULT>{E_INVALIDARG});
    EXPECT_EQ(r.finished, 1);
    EXPECT_FALSE(ReadZip(r.output).ok);  // not completed

    CPackageFilter filter;
    // Null arguments are answered with E_POINTER, a different code from the one the pass gives
    // above.
    EXPECT_EQ(filter.ProcessPage(nullptr, nullptr, nullptr), E_POINTER);
}

TEST(PackagePass, MalformedPackagesFailClearly) {
    struct Case {
        const char* malform;
        HRESULT expected;
    };
    // Each kind of fault keeps its own code up to the filter's result. In the "cycle" case the
    // type check is what stops the walk: the document has a known type, but not that of a page.
    const Case cases[] = {
        {"not-zip", HRESULT_FROM_WIN32(ERROR_BAD_FORMAT)},
        {"no-content-types", kNotFound},
        {"no-start-part", kNotFound},  // the package relationships name nothing
        {"rel-leaves-package", kInvalidName},
        {"source-leaves-package", kInvalidName},
        {"source-absolute", kInvalidName},
        {"cycle", E_FAIL},  // a document listed as its own page has no page type
        {"missing-page", kNotFound},
        {"missing-resource", kNotFound},
        {"truncated-entry", HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT)},
        {"bomb", HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.malform);
        std::string package = Xps(std::string("--no-font --malform ") + c.malform);
        // Xps has already recorded why the package could not be made, so only this case is
        // skipped.
        if (package.empty()) continue;
        PassResult r = RunPass(package, RecordingFilter::Mode::Decline);
        EXPECT_EQ(r.hr, c.expected) << std::hex << r.hr;
        EXPECT_EQ(r.shutdowns, std::vector<HRESULT>{c.expected});
        EXPECT_EQ(r.finished, 1);
        // The output is closed at most once on a failing pass, however early the failure comes.
        EXPECT_LE(r.closeCount, 1);
        EXPECT_FALSE(ReadZip(r.output).ok);
    }
}

TEST(PackagePass, APageListedTwiceIsWrittenOnce) {
    std::string package = Xps("--no-font --malform page-twice");
    ASSERT_FALSE(package.empty());
    PassResult r = RunPass(package, RecordingFilter::Mode::Rewrite);
    ASSERT_EQ(r.hr, S_OK);
    ZipContents output = ReadZip(r.output);
    ASSERT_TRUE(output.ok);
    // The document lists the page twice, but the output holds a single entry for it.
    EXPECT_EQ(std::count(output.names.begin(), output.names.end(), "Documents/1/Pages/1.fpage"), 1);
    // The markup comes from the first hook call: whatever is written for the page a second time is
    // not used.
    EXPECT_EQ(output.data["Documents/1/Pages/1.fpage"], "<FixedPage rewritten=\"1\"/>");
}

class RawCopyTest : public ::testing::Test {
protected:
    // The filter library's folder is where its module lies: a system folder has no archive library.
    void SetUp() override {
        original = FilterModuleHandle();
        FilterDllMain(ModuleFromAddress(reinterpret_cast<const void*>(&std::strlen)), DLL_PROCESS_ATTACH, nullptr);
    }
    // Runs after a failed test too, so that later tests find the archive library again.
    void TearDown() override { FilterDllMain(original, DLL_PROCESS_ATTACH, nullptr); }
    HMODULE original = nullptr;
};

TEST_F(RawCopyTest, WithoutTheArchiveLibraryTheInputPassesUnchanged) {
    std::string package = MakeZip(SmallPackage(2));
    // 200000 extra bytes are more than one block of the copy, which takes 65536 at a time, so this
    // input needs several reads.
    std::string big = package + std::string(200000, '\x5A');
    for (const std::string* input : {&package, &big}) {
        PassResult r = RunPass(*input, RecordingFilter::Mode::Rewrite);
        EXPECT_EQ(r.hr, S_OK);
        EXPECT_EQ(r.output, *input);
        EXPECT_EQ(r.closeCount, 1);
        // A raw copy never reaches the page hook, even in Rewrite mode.
        EXPECT_TRUE(r.pages.empty());
        EXPECT_EQ(r.finished, 1);
    }
    PassResult empty = RunPass("", RecordingFilter::Mode::Decline);
    // An empty input is no error here, as nothing tries to read it as an archive. The output is
    // still closed, with nothing in it.
    EXPECT_EQ(empty.hr, S_OK);
    EXPECT_EQ(empty.output, "");
    EXPECT_EQ(empty.closeCount, 1);
}

// Gives all its bytes in one read together with the end-of-file flag; reading on is a fault.
class OneShotStream : public FakeUnknown<IPrintReadStream> {
public:
    explicit OneShotStream(std::string bytes) : data(std::move(bytes)) {}
    // The raw copy has to work on a stream that cannot seek.
    HRESULT Seek(LONGLONG, DWORD, ULONGLONG*) override { return E_NOTIMPL; }
    HRESULT ReadBytes(void* buffer, ULONG cb, ULONG* read, BOOL* eof) override {
        // The first call gives everything, so a second one means that the end-of-file flag was
        // ignored.
        if (reads++ > 0) {
            ADD_FAILURE() << "read after the end of the input";
            return E_FAIL;
        }
        // All bytes are copied below whatever cb says, so the data must be no longer than the
        // caller's buffer. This check only records a failure; it does not stop the copy.
        EXPECT_GE(cb, data.size());
        std::memcpy(buffer, data.data(), data.size());
        *read = static_cast<ULONG>(data.size());
        *eof = TRUE;
        return S_OK;
    }
    std::string data;
    int reads = 0;
};

TEST_F(RawCopyTest, BytesThatComeWithTheEndOfFileAreWrittenThenTheCopyStops) {
    auto source = MakeFake<OneShotStream>("the last bytes");
    PassResult r = RunPass("", RecordingFilter::Mode::Decline, nullptr, source);
    EXPECT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.output, "the last bytes");
    // One read is enough: the flag ends the copy, with no further read to find an empty result.
    EXPECT_EQ(source->reads, 1);
}

TEST_F(RawCopyTest, AFailingReadEndsTheCopyAndIsReported) {
    auto in = MakeFake<FakeReadStream>(std::string(200000, 'a'));
    // Reads are counted from 0, so the first one succeeds and the second fails.
    in->failReadAt = 1;
    in->failHr = STG_E_READFAULT;
    PassResult r = RunPass("", RecordingFilter::Mode::Decline, in);
    EXPECT_EQ(r.hr, STG_E_READFAULT);
    EXPECT_EQ(r.shutdowns, std::vector<HRESULT>{STG_E_READFAULT});
    // The block from the first read was passed on before the failure and stays in the output:
    // 65536 of the 200000 bytes.
    EXPECT_EQ(r.output.size(), 65536u);
    // The output is closed after a failed copy as well.
    EXPECT_EQ(r.closeCount, 1);
}

// ---- the processor and the ticket scopes ----------------------------------------------------

class RecordingTicketManager : public PTManager {
public:
    HRESULT SetScopeTicket(int scope, IXMLDOMDocument2* delta) override {
        // Noted before the base class sees the ticket, so one that it refuses would be listed too.
        // The scope numbers in the tests are 2 for the job, 1 for a document and 0 for a page.
        updates.push_back(std::to_string(scope) + ":" + MarkerOf(TicketXml(delta)));
        return PTManager::SetScopeTicket(scope, delta);
    }
    std::vector<std::string> updates;
};

// A hook that declines every page but notes the tickets in force at the time of the call.
class RecordingHook : public CPageHook {
public:
    explicit RecordingHook(PTManager& m) : manager(m) {}
    HRESULT ProcessPage(IXMLDOMDocument2* ticket, ISequentialStream* input, ISequentialStream*) override {
        HRESULT hr = S_OK;
        ReadAllOf(input, &hr);
        // The tickets are kept as text because the manager goes on to other scopes after this
        // page. The comparison by pointer tells whether the hook was given the manager's own page
        // ticket and not a copy.
        seen.push_back({ticket == manager.pageTicket.Get(), TicketXml(ticket), TicketXml(manager.documentTicket)});
        // Passes a read failure on, unlike IgnoringHook below.
        return FAILED(hr) ? hr : kPageHookDeclined;
    }
    struct Seen {
        bool isPageScopeTicket;
        std::string ticket;
        std::string documentTicket;
    };
    // Held by reference, so the manager must outlive the hook; here it is a member of the fixture
    // and the hooks are locals.
    PTManager& manager;
    std::vector<Seen> seen;
};

class ProcessorTest : public ::testing::Test {
protected:
    // COM comes first because the tickets are XML documents created through it. The manager then
    // starts from the base ticket, which each run adds to.
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        ComPtr<IPrintReadStream> base;
        ASSERT_EQ(pipeline::NewMemoryReadStream(kBaseTicket.data(), kBaseTicket.size(), &base), S_OK);
        ComBstr printer(u"default");
        ASSERT_EQ(manager.Initialize(base, printer), S_OK);
    }
    void TearDown() override { CoUninitialize(); }

    HRESULT Run(const std::string& package, CPageHook& hook) {
        auto in = MakeFake<FakeReadStream>(package);
        // Each run gets a new output, so a test may run several packages and look at the last
        // one's bytes.
        out = MakeFake<FakeWriteStream>();
        // The name is set only after Run returns. If the processor's constructor throws, this
        // keeps the part of an earlier run from being taken for this one's.
        failedPart.clear();
        return ComBoundary([&] {
            CPackageProcessor processor(in.Get(), out.Get(), &hook, nullptr, &manager);
            HRESULT hr = processor.Run();
            // Read inside the lambda, as the processor ends with it.
            failedPart = processor.GetFailedPart();
            failureReason = processor.GetFailureReason();
            return hr;
        });
    }

    std::string failedPart;
    std::string failureReason;

    RecordingTicketManager manager;
    ComPtr<FakeWriteStream> out;
};

TEST_F(ProcessorTest, EachScopesTicketIsMergedBeforeItsPagesAreHandled) {
    std::string package = Xps("--doc letter,a4 --doc letter --tickets --no-font --no-image");
    ASSERT_FALSE(package.empty());
    RecordingHook hook(manager);
    ASSERT_EQ(Run(package, hook), S_OK);
    // Each scope is merged before anything inside it: the job, then a document, then its pages one
    // by one. The second document's ticket comes only after the first document's last page.
    EXPECT_EQ(manager.updates, (std::vector<std::string>{"2:job", "1:document 1", "0:page 1 of document 1",
                                                         "0:page 2 of document 1", "1:document 2",
                                                         "0:page 1 of document 2"}));
    ASSERT_EQ(hook.seen.size(), 3u);
    // The hook receives the manager's page ticket itself, the object into which the page's changes
    // were merged.
    for (const auto& s : hook.seen) EXPECT_TRUE(s.isPageScopeTicket);
}

TEST_F(ProcessorTest, APageWithoutATicketGetsItsDocumentsTicket) {
    std::vector<ZipItem> items = SmallPackage(2);
    // The types are written anew to add "xml", so that the ticket parts below have the print
    // ticket type.
    items[0].data = ContentTypesXml({{"rels", kTypeRelationships}, {"fdseq", kTypeSequence}, {"fdoc", kTypeDocument},
                                     {"fpage", kTypePage}, {"png", kTypePng}, {"xml", kTypeTicket}});
    // A relative target: the source lies in Documents/1, so this names
    // Documents/1/Document_PT.xml.
    items.push_back({"Documents/1/_rels/FixedDocument.fdoc.rels", RelsXml({{kRelPrintTicket, "Document_PT.xml"}})});
    items.push_back({"Documents/1/Document_PT.xml", TicketWithMarker("document")});
    items.push_back({"Documents/1/Page1_PT.xml", TicketWithMarker("page one", "Portrait")});
    // Only page 1 gets a ticket. Page 2 keeps the relationships of the small package, which name
    // no ticket.
    for (ZipItem& item : items)
        if (item.name == "Documents/1/Pages/_rels/1.fpage.rels")
            item.data = RelsXml({{kRelPrintTicket, "/Documents/1/Page1_PT.xml"}});
    RecordingHook hook(manager);
    ASSERT_EQ(Run(MakeZip(items), hook), S_OK);
    // There is no entry for page 2, since no ticket of its own was merged.
    EXPECT_EQ(manager.updates, (std::vector<std::string>{"1:document", "0:page one"}));
    ASSERT_EQ(hook.seen.size(), 2u);
    // Page 1 asks for Portrait and the document for Landscape, so the two texts must differ.
    EXPECT_NE(hook.seen[0].ticket, hook.seen[0].documentTicket);
    // Nothing of page 1's Portrait may remain when page 2 is handled.
    EXPECT_EQ(hook.seen[1].ticket, hook.seen[1].documentTicket);  // derived afresh from its document
    ZipContents output = ReadZip(out->data);
    EXPECT_TRUE(output.data.count("Documents/1/Page1_PT.xml"));
    EXPECT_TRUE(output.data.count("Documents/1/Document_PT.xml"));
}

TEST_F(ProcessorTest, AStartPartBelowThePackageIsRefused) {
    std::vector<ZipItem> items = SmallPackage(1);
    // Only the package itself may name the start part. Following this link from a document would
    // lead back to the sequence that lists the document.
    items.push_back({"Documents/1/_rels/FixedDocument.fdoc.rels",
                     RelsXml({{kRelFixedRepresentation, "/FixedDocumentSequence.fdseq"}})});
    RecordingHook hook(manager);
    EXPECT_EQ(Run(MakeZip(items), hook), E_FAIL);
    // The failure names the target of the refused relationship, not the relationships part that
    // holds it.
    EXPECT_EQ(failedPart, "FixedDocumentSequence.fdseq");
    EXPECT_TRUE(hook.seen.empty());
}

TEST_F(ProcessorTest, AFailureNamesThePartItWasMetAt) {
    struct Case {
        const char* arguments;
        HRESULT expected;
        const char* part;
    };
    // Where a reference names a missing part, or one of the wrong type, the part it points to is
    // reported. Where the reference itself cannot be resolved, the part holding it is reported,
    // since there is no valid target name. Without a start part it is the package's relationships
    // part.
    const Case cases[] = {
        {"--no-font --malform missing-page", kNotFound, "Documents/1/Pages/99.fpage"},
        {"--no-font --malform missing-resource", kNotFound, "Resources/Fonts/missing.odttf"},
        {"--no-font --malform no-start-part", kNotFound, "_rels/.rels"},
        {"--no-font --malform cycle", E_FAIL, "Documents/1/FixedDocument.fdoc"},
        {"--no-font --malform rel-leaves-package", kInvalidName, "Documents/1/Pages/_rels/1.fpage.rels"},
        {"--no-font --malform source-absolute", kInvalidName, "FixedDocumentSequence.fdseq"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        std::string package = Xps(c.arguments);
        if (package.empty()) continue;
        RecordingHook hook(manager);
        EXPECT_EQ(Run(package, hook), c.expected);
        EXPECT_EQ(failedPart, c.part);
    }
}

std::string Fixture(const char* name) { return ReadFile(std::string(PASS_FIXTURES "/") + name); }

// Reads the page and declines whatever the read answered.
class IgnoringHook : public CPageHook {
public:
    HRESULT ProcessPage(IXMLDOMDocument2*, ISequentialStream* input, ISequentialStream*) override {
        HRESULT hr = S_OK;
        ReadAllOf(input, &hr);
        // The read's failure is dropped here, so only the processor itself can notice it.
        return kPageHookDeclined;
    }
};

TEST_F(ProcessorTest, APageThatCannotBeReadFailsThePassNamingIt) {
    // The page is stored with method 12: the archive holds it intact, the pass cannot read it.
    std::string package = Fixture("page-method-12.xps");
    ASSERT_FALSE(package.empty());
    RecordingHook passesTheFailureOn(manager);
    IgnoringHook ignoresTheFailure;
    // The list's type is spelled out because the two addresses have different types, from which no
    // common element type can be deduced.
    for (CPageHook* hook : std::initializer_list<CPageHook*>{&passesTheFailureOn, &ignoresTheFailure}) {
        EXPECT_EQ(Run(package, *hook), HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED));
        EXPECT_EQ(failedPart, "Documents/1/Pages/1.fpage");
        // Even when the hook declined, the pass must not go on and complete an output without the
        // page.
        EXPECT_FALSE(ReadZip(out->data).ok);
    }
    // The same package through the whole filter: the code reaches the caller and is the reason for
    // the shutdown.
    PassResult r = RunPass(package, RecordingFilter::Mode::Decline);
    EXPECT_EQ(r.hr, HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED));
    EXPECT_EQ(r.shutdowns, std::vector<HRESULT>{HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED)});
    EXPECT_FALSE(ReadZip(r.output).ok);
}

TEST_F(ProcessorTest, DamagedResourcesAreRefusedWhenCopied) {
    // One fixture has a wrong checksum, the other data that does not inflate; both are reported as
    // a corrupt file.
    for (const char* fixture : {"resource-bad-crc.xps", "resource-bad-deflate.xps"}) {
        SCOPED_TRACE(fixture);
        std::string package = Fixture(fixture);
        ASSERT_FALSE(package.empty());
        RecordingHook hook(manager);
        EXPECT_EQ(Run(package, hook), HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT));
        // The hook never reads the image, so the damage is found by the copy, which names the
        // resource and not the page that uses it.
        EXPECT_EQ(failedPart, "Resources/image.png");
        EXPECT_FALSE(ReadZip(out->data).ok);
    }
}

TEST_F(ProcessorTest, APageWithoutAContentTypeGoesToTheHookWithoutRelationships) {
    std::string package = Fixture("page-without-type.xps");
    ASSERT_FALSE(package.empty());
    RecordingHook hook(manager);
    // A part with no type at all is let through as a page, while one with another type fails, as
    // in the "cycle" case.
    ASSERT_EQ(Run(package, hook), S_OK) << failedPart;
    ASSERT_EQ(hook.seen.size(), 1u);
    // The page's relationships are not followed, so it has no ticket of its own and gets the
    // document's.
    EXPECT_EQ(hook.seen[0].ticket, hook.seen[0].documentTicket);
    ZipContents output = ReadZip(out->data);
    ASSERT_TRUE(output.ok) << output.error;
    EXPECT_TRUE(output.data.count("Documents/1/Pages/1.fpage"));
    EXPECT_FALSE(output.data.count("Documents/1/Pages/_rels/1.fpage.rels"));
    // The image was reachable only through the page's relationships, so it is left out with them.
    EXPECT_FALSE(output.data.count("Resources/image.png"));
}

// The package reader of the pipeline over the same bytes: its result and error text.
HRESULT ReadWithThePipelineReader(const std::string& package, std::string* error) {
    std::string folder = MakeScratchFolder();
    std::string path = folder + "/package.xps";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the reader opens it.
    std::ofstream(path, std::ios::binary) << package;
    // The queue holds a limited number of parts, so the reader runs on its own thread while this
    // one takes the parts out.
    pipeline::PartQueueEnds queue = pipeline::NewPartQueue(8);
    HRESULT hr = E_FAIL;
    std::thread reader([&] {
        hr = ReadXpsPackage(path.c_str(), queue.consumer, PackageReadOptions(), error);
        // Closing the sender ends the loop below, also when the package was refused halfway.
        queue.consumer->CloseSender();
    });
    for (;;) {
        ComPtr<IUnknown> part;
        // A failure or a null part marks the end of the queue; the parts themselves are dropped.
        if (FAILED(queue.provider->GetXpsPart(&part)) || !part) break;
    }
    // The thread writes hr and *error, so they may be read only after the join. The folder is
    // removed afterwards as well, when the reader no longer needs the file.
    reader.join();
    RemoveTree(folder);
    return hr;
}

TEST_F(ProcessorTest, BothReadersRefuseTheSameEntriesNamingOnePart) {
    struct Case {
        std::vector<std::string> added;  // to a package that holds the page and Resources/image.png
        bool refused;
    };
    // Two names are the same part when they agree after decoding percent signs once and ignoring
    // ASCII case: "%69" is "i", so "Resources/%69mage.png" meets the stored image. Pieces count
    // under the name of their part, so they clash with a whole part of that name and with pieces
    // that spell it in another case.
    const Case cases[] = {
        {{"documents/1/pages/1.FPAGE"}, true},
        {{"Resources/%69mage.png"}, true},
        {{"Extra/%41.bin", "extra/a.BIN"}, true},
        {{"Resources/image.png/[0].last.piece"}, true},
        {{"Extra/p.bin/[0].piece", "EXTRA/P.bin/[0].last.piece"}, true},
        {{"Extra/a.bin", "Extra/b.bin"}, false},
        {{"Extra/%41.bin", "Extra/%42.bin"}, false},
        {{"Extra/a%2520.bin", "Extra/a%20.bin"}, false},  // decoded once: "a%20" and "a "
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.added.back());
        std::vector<ZipItem> items = SmallPackage(1);
        for (const std::string& name : c.added) items.push_back({name, "extra"});
        std::string package = MakeZip(items);
        ASSERT_FALSE(package.empty());

        std::string readerError;
        HRESULT readerHr = ReadWithThePipelineReader(package, &readerError);
        RecordingHook hook(manager);
        HRESULT passHr = Run(package, hook);
        if (!c.refused) {
            // Names that only look alike must pass both readers, so the rule may not be made
            // stricter on one side alone.
            EXPECT_EQ(readerHr, S_OK) << readerError;
            EXPECT_EQ(passHr, S_OK) << failedPart << ": " << failureReason;
            continue;
        }
        EXPECT_TRUE(FAILED(readerHr));
        EXPECT_FALSE(readerError.empty());
        EXPECT_EQ(passHr, kInvalidName);
        // The entry stored later, the one that repeats a name already present, is reported.
        EXPECT_EQ(failedPart, c.added.back());
        EXPECT_NE(failureReason.find("'" + c.added.back() + "'"), std::string::npos) << failureReason;
        // The clash is found before any page is handled, so no hook sees a page of such a package.
        EXPECT_TRUE(hook.seen.empty());
    }
}

TEST_F(ProcessorTest, CorpusDocumentsAreWalkedCompletely) {
    std::string folder = CORPUS_DIR "/xps";
    DIR* dir = opendir(folder.c_str());
    // The corpus is optional: without its folder the test is skipped, not failed.
    if (!dir) GTEST_SKIP() << "no corpus at " << folder;
    std::vector<std::string> files;
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        // Longer than four characters, so a file named just ".xps" is left out and the substr
        // position is valid.
        if (name.size() > 4 && name.substr(name.size() - 4) == ".xps") files.push_back(name);
    }
    closedir(dir);
    // readdir gives names in no fixed order; sorting makes each run go through the files in the
    // same sequence.
    std::sort(files.begin(), files.end());
    for (const auto& name : files) {
        SCOPED_TRACE(name);
        std::string package = ReadFile(folder + "/" + name);
        RecordingHook hook(manager);
        HRESULT hr = Run(package, hook);
        EXPECT_EQ(hr, S_OK) << std::hex << hr;
        if (FAILED(hr)) continue;
        EXPECT_FALSE(hook.seen.empty());
        ZipContents output = ReadZip(out->data);
        ASSERT_TRUE(output.ok) << output.error;
        // The input is read without comparing local and central headers, which is asked only of
        // the archive written here.
        ZipContents input = ReadZip(package, false);
        ASSERT_TRUE(input.ok) << input.error;
        // Checks that what was written equals the input. Input parts that the walk did not reach
        // are not reported. Comparing inside EXPECT_TRUE keeps whole binary parts out of the
        // failure message.
        for (const auto& [part, data] : output.data) EXPECT_TRUE(data == input.data[part]) << part;
    }
}

}  // namespace
