// The print-ticket manager's scopes and the two stream adapters.
#include <gtest/gtest.h>

#include "platform/printticket/printticket.h"
#include "tests/partloop/TestTickets.h"
#include "tests/partloop/UnparsableDocument.h"
#include "tests/support/FakePipeline.h"
#include "xpsfilter/framework/PTManager.h"
#include "xpsfilter/framework/StreamAdapters.h"
#include "xpsfilter/framework/XDException.h"

using namespace testsupport;
using partloop::XmlOf;

namespace {

bool Contains(const std::string& text, const char* what) { return text.find(what) != std::string::npos; }

// The manager is left uninitialised by SetUp, because some tests look at its state before
// Initialize; the others call the helper first.
class TicketManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        printer.Attach(SysAllocString(u"default"));
    }
    void TearDown() override { CoUninitialize(); }

    // Loads the base ticket for the default printer. Called again on the same manager, it starts
    // over with a new base ticket and empty scopes.
    void Initialize() {
        auto stream = MakeFake<FakeReadStream>(partloop::kBaseTicket);
        ASSERT_EQ(S_OK, manager.Initialize(stream, printer));
    }
    // Makes a fake sequence, document or page. A null `xml` gives a part without a ticket, which
    // is the case where a scope has to inherit.
    template <class T>
    ComPtr<T> WithTicket(const std::string* xml) {
        auto part = MakeFake<T>();
        if (xml) part->ticket = MakeTicketPart(*xml).Get();
        return part;
    }
    // Asking for a scope also builds it, and the scopes above it, when they are still empty, so
    // this call can change the manager. The pointer received is not released here.
    std::string ScopeXml(int scope) {
        IXMLDOMDocument2* ticket = nullptr;
        EXPECT_EQ(S_OK, manager.GetScopeTicket(scope, &ticket));
        return XmlOf(ticket);
    }

    ComBstr printer;
    PTManager manager;
};

TEST_F(TicketManagerTest, ScopesWithoutTicketsAreCopiesOfTheDefault) {
    Initialize();
    EXPECT_EQ(S_OK, manager.UpdateJobTicket(WithTicket<FakeFixedDocumentSequence>(nullptr)));
    EXPECT_EQ(S_OK, manager.UpdateDocumentTicket(WithTicket<FakeFixedDocument>(nullptr)));
    EXPECT_EQ(S_OK, manager.UpdatePageTicket(WithTicket<FakeFixedPage>(nullptr)));
    const std::string base = XmlOf(manager.baseTicket);
    // Makes sure the base text has real content, since two empty strings would also compare equal
    // below.
    ASSERT_TRUE(Contains(base, "psk:Portrait"));
    EXPECT_EQ(base, ScopeXml(kPTJobScope));
    EXPECT_EQ(base, ScopeXml(kPTDocumentScope));
    EXPECT_EQ(base, ScopeXml(kPTPageScope));
    // Copies, not the default ticket itself.
    EXPECT_NE(manager.baseTicket.Get(), manager.pageTicket.Get());
    // These flags tell whether the part brought a ticket of its own, not whether the scope holds
    // one: all three scopes are filled here and the flags are still 0.
    EXPECT_EQ(0, manager.jobHasTicket);
    EXPECT_EQ(0, manager.documentHasTicket);
    EXPECT_EQ(0, manager.pageHasTicket);
}

TEST_F(TicketManagerTest, DocumentWithoutTicketInheritsTheMergedJobTicket) {
    Initialize();
    EXPECT_EQ(S_OK, manager.UpdateJobTicket(WithTicket<FakeFixedDocumentSequence>(&partloop::kLandscapeDelta)));
    EXPECT_EQ(1, manager.jobHasTicket);
    const std::string job = ScopeXml(kPTJobScope);
    // The job's ticket is a delta merged over the base: the orientation changes from Portrait to
    // Landscape.
    EXPECT_TRUE(Contains(job, "psk:Landscape"));
    EXPECT_TRUE(Contains(job, "psk:Uncollated"));  // the rest of the default stays

    EXPECT_EQ(S_OK, manager.UpdateDocumentTicket(WithTicket<FakeFixedDocument>(nullptr)));
    // The document copies the merged job ticket and not the base, otherwise it would be back at
    // Portrait.
    EXPECT_EQ(job, ScopeXml(kPTDocumentScope));
    // The merge makes a new ticket and leaves the base as it was, so later jobs start from
    // unchanged defaults.
    EXPECT_FALSE(Contains(XmlOf(manager.baseTicket), "psk:Landscape"));
}

TEST_F(TicketManagerTest, PageWithoutTicketAfterOneWithTicket) {
    Initialize();
    EXPECT_EQ(S_OK, manager.UpdateJobTicket(WithTicket<FakeFixedDocumentSequence>(nullptr)));
    EXPECT_EQ(S_OK, manager.UpdateDocumentTicket(WithTicket<FakeFixedDocument>(&partloop::kCollatedDelta)));
    const std::string document = ScopeXml(kPTDocumentScope);
    EXPECT_TRUE(Contains(document, "psk:Collated"));

    EXPECT_EQ(S_OK, manager.UpdatePageTicket(WithTicket<FakeFixedPage>(&partloop::kLandscapeDelta)));
    EXPECT_EQ(1, manager.pageHasTicket);
    const std::string first = ScopeXml(kPTPageScope);
    EXPECT_TRUE(Contains(first, "psk:Landscape"));
    // Landscape comes from the page's own delta and Collated from the document below it, so a page
    // merges over the document scope.
    EXPECT_TRUE(Contains(first, "psk:Collated"));

    // A page without a ticket replaces the previous page's ticket with a copy of the document's,
    // so one page's Landscape does not carry over to the next.
    EXPECT_EQ(S_OK, manager.UpdatePageTicket(WithTicket<FakeFixedPage>(nullptr)));
    EXPECT_EQ(0, manager.pageHasTicket);
    EXPECT_EQ(document, ScopeXml(kPTPageScope));
}

TEST_F(TicketManagerTest, DocumentWithoutTicketDropsThePageTicket) {
    Initialize();
    EXPECT_EQ(S_OK, manager.UpdateJobTicket(WithTicket<FakeFixedDocumentSequence>(nullptr)));
    EXPECT_EQ(S_OK, manager.UpdateDocumentTicket(WithTicket<FakeFixedDocument>(nullptr)));
    EXPECT_EQ(S_OK, manager.UpdatePageTicket(WithTicket<FakeFixedPage>(&partloop::kLandscapeDelta)));
    ASSERT_TRUE(manager.pageTicket);

    EXPECT_EQ(S_OK, manager.UpdateDocumentTicket(WithTicket<FakeFixedDocument>(&partloop::kCollatedDelta)));
    EXPECT_TRUE(manager.pageTicket);  // a document with a ticket leaves the page scope alone
    // Without a ticket of its own the document falls back to the job's settings, and the page
    // ticket derived earlier is released with it.
    EXPECT_EQ(S_OK, manager.UpdateDocumentTicket(WithTicket<FakeFixedDocument>(nullptr)));
    EXPECT_FALSE(manager.pageTicket);
    // The page scope is empty at this point; asking for it derives a new ticket from the current
    // document.
    const std::string page = ScopeXml(kPTPageScope);
    EXPECT_FALSE(Contains(page, "psk:Landscape"));
    EXPECT_EQ(ScopeXml(kPTDocumentScope), page);
}

TEST_F(TicketManagerTest, JobWithoutTicketDropsEveryLowerScope) {
    Initialize();
    // Updating the page scope with no delta fills the chain from the top: job, then document, then
    // page.
    EXPECT_EQ(S_OK, manager.UpdateScopeTicket(kPTPageScope, nullptr));
    ASSERT_TRUE(manager.pageTicket && manager.documentTicket && manager.jobTicket);
    // Only the job scope is filled again. The lower two stay empty until a part or a
    // GetScopeTicket call needs them, so they cannot keep settings of the former job.
    EXPECT_EQ(S_OK, manager.UpdateJobTicket(WithTicket<FakeFixedDocumentSequence>(nullptr)));
    EXPECT_TRUE(manager.jobTicket);
    EXPECT_FALSE(manager.documentTicket);
    EXPECT_FALSE(manager.pageTicket);
}

TEST_F(TicketManagerTest, GetScopeTicketArguments) {
    // The value that is not null shows that the result is cleared on failure.
    IXMLDOMDocument2* ticket = reinterpret_cast<IXMLDOMDocument2*>(0x1);
    EXPECT_EQ(E_FAIL, manager.GetScopeTicket(kPTPageScope, &ticket));  // nothing loaded yet
    EXPECT_EQ(nullptr, ticket);
    Initialize();
    EXPECT_EQ(E_POINTER, manager.GetScopeTicket(kPTPageScope, nullptr));
    ticket = reinterpret_cast<IXMLDOMDocument2*>(0x1);
    // 3 is not a scope. This getter answers E_FAIL for it, whereas SetScopeTicket answers a bad
    // scope with E_INVALIDARG.
    EXPECT_EQ(E_FAIL, manager.GetScopeTicket(3, &ticket));
    EXPECT_EQ(nullptr, ticket);
    EXPECT_EQ(S_OK, manager.GetScopeTicket(kPTDocumentScope, &ticket));
    // The caller gets the manager's own document, not a copy, so changes made through this pointer
    // would change the scope.
    EXPECT_EQ(manager.documentTicket.Get(), ticket);
}

TEST_F(TicketManagerTest, SetScopeTicketArguments) {
    Initialize();
    auto delta = partloop::LoadXml(partloop::kLandscapeDelta);
    ASSERT_TRUE(delta);
    EXPECT_EQ(E_POINTER, manager.SetScopeTicket(kPTJobScope, nullptr));
    EXPECT_EQ(E_INVALIDARG, manager.SetScopeTicket(5, delta));
    EXPECT_EQ(E_INVALIDARG, manager.SetScopeTicket(-1, delta));
    // A delta needs the scope above it to merge with. Unlike GetScopeTicket, this call does not
    // build a missing one but reports E_PENDING.
    EXPECT_EQ(E_PENDING, manager.SetScopeTicket(kPTPageScope, delta));  // no document ticket yet
    EXPECT_FALSE(manager.documentTicket);  // not derived on the way
    // The job scope merges over the base ticket, which Initialize has loaded, so it can be set at
    // once.
    EXPECT_EQ(S_OK, manager.SetScopeTicket(kPTJobScope, delta));
    EXPECT_TRUE(Contains(XmlOf(manager.jobTicket), "psk:Landscape"));
}

TEST_F(TicketManagerTest, DocumentTicketBeforeAnyJobScopeIsPending) {
    Initialize();
    // The document has a ticket to merge, but the job scope it would be merged with is still
    // empty.
    EXPECT_EQ(E_PENDING, manager.UpdateDocumentTicket(WithTicket<FakeFixedDocument>(&partloop::kCollatedDelta)));
    // The flag is set before the merge is tried, so it reads 1 even though no document ticket was
    // made.
    EXPECT_EQ(1, manager.documentHasTicket);
}

TEST_F(TicketManagerTest, InitializeArguments) {
    Initialize();
    ASSERT_TRUE(manager.HasProvider());
    auto stream = MakeFake<FakeReadStream>(partloop::kBaseTicket);
    ComBstr empty(u"");
    EXPECT_EQ(E_INVALIDARG, manager.Initialize(stream, empty));
    // The provider opened by the first, successful call is closed even when the new arguments are
    // rejected, so a failed Initialize does not leave the manager working with the former printer.
    EXPECT_FALSE(manager.HasProvider());
    EXPECT_EQ(E_INVALIDARG, manager.Initialize(stream, nullptr));
    EXPECT_EQ(E_POINTER, manager.Initialize(nullptr, printer));
    EXPECT_FALSE(manager.HasProvider());
    ComBstr unknown(u"/nonexistent/printer/folder");
    // Only failure is checked, not a particular code, for a printer name that cannot be opened.
    EXPECT_TRUE(FAILED(manager.Initialize(stream, unknown)));
    EXPECT_FALSE(manager.HasProvider());
}

TEST_F(TicketManagerTest, InitializeAgainReleasesEveryTicket) {
    Initialize();
    EXPECT_EQ(S_OK, manager.UpdateScopeTicket(kPTPageScope, nullptr));
    ASSERT_TRUE(manager.pageTicket);
    // Holding the old base keeps its memory in use. Without this reference the new document could
    // be given the same address and the comparison at the end would prove nothing.
    ComPtr<IXMLDOMDocument2> oldBase = manager.baseTicket;
    Initialize();
    EXPECT_FALSE(manager.jobTicket);
    EXPECT_FALSE(manager.pageTicket);
    EXPECT_NE(oldBase.Get(), manager.baseTicket.Get());
}

TEST_F(TicketManagerTest, UnparsablePartTicketKeepsTheScopeTicket) {
    Initialize();
    EXPECT_EQ(S_OK, manager.UpdateJobTicket(WithTicket<FakeFixedDocumentSequence>(&partloop::kLandscapeDelta)));
    IXMLDOMDocument2* before = manager.jobTicket;
    // Half of the text ends in the middle of the XML, so it cannot be parsed and no merge is
    // reached.
    const std::string truncated = partloop::kLandscapeDelta.substr(0, partloop::kLandscapeDelta.size() / 2);
    EXPECT_EQ(E_FAIL, manager.UpdateJobTicket(WithTicket<FakeFixedDocumentSequence>(&truncated)));
    // The new ticket takes the scope's place only after everything has succeeded, so the job keeps
    // its Landscape ticket.
    EXPECT_EQ(before, manager.jobTicket.Get());
    EXPECT_EQ(1, manager.jobHasTicket);
}

TEST_F(TicketManagerTest, MergeRejectedByTheProvider) {
    Initialize();
    EXPECT_EQ(S_OK, manager.UpdateJobTicket(WithTicket<FakeFixedDocumentSequence>(nullptr)));
    IXMLDOMDocument2* before = manager.jobTicket;
    // This is well-formed XML but not a print ticket: it passes the parser and is turned down by
    // the provider's merge, whose own error code reaches the caller.
    const std::string notATicket = "<?xml version=\"1.0\"?><Settings><Copies>3</Copies></Settings>";
    EXPECT_EQ(E_DELTA_PRINTTICKET_FORMAT,
              manager.UpdateJobTicket(WithTicket<FakeFixedDocumentSequence>(&notATicket)));
    EXPECT_EQ(before, manager.jobTicket.Get());
}

TEST_F(TicketManagerTest, TicketLookupFailureOtherThanNotFoundChangesNothing) {
    Initialize();
    EXPECT_EQ(S_OK, manager.UpdateJobTicket(WithTicket<FakeFixedDocumentSequence>(&partloop::kLandscapeDelta)));
    IXMLDOMDocument2* before = manager.jobTicket;
    auto sequence = WithTicket<FakeFixedDocumentSequence>(nullptr);
    // "Not found" is the one lookup result that means "no ticket". If this error were treated the
    // same way, the job would be reset to a copy of the base and its flag to 0.
    sequence->getTicketHr = E_ACCESSDENIED;
    EXPECT_EQ(E_ACCESSDENIED, manager.UpdateJobTicket(sequence));
    EXPECT_EQ(before, manager.jobTicket.Get());
    EXPECT_EQ(1, manager.jobHasTicket);
    EXPECT_EQ(E_POINTER, manager.UpdatePageTicket(nullptr));
}

TEST_F(TicketManagerTest, CapabilitiesForTheMergedTicket) {
    Initialize();
    IXMLDOMDocument2* ticket = nullptr;
    // No part has been given to the manager, so the page ticket is derived from the base on
    // request.
    ASSERT_EQ(S_OK, manager.GetScopeTicket(kPTPageScope, &ticket));
    ComPtr<IXMLDOMDocument2> capabilities;
    EXPECT_EQ(E_POINTER, manager.GetCapabilities(nullptr, &capabilities));
    ASSERT_EQ(S_OK, manager.GetCapabilities(ticket, &capabilities));
    EXPECT_TRUE(Contains(XmlOf(capabilities), "PrintCapabilities"));
}

// While armed, the DOM class hands out documents that cannot take what is written to them;
// otherwise fresh real documents, cloned from an empty one made before the class was replaced.
struct UnparsableDocuments {
    // Has to exist before the class is replaced: from then on CoCreateInstance leads back to
    // Create, which could not get a real document any more.
    static inline IXMLDOMDocument2* seed = nullptr;
    static inline bool armed = false;
    // Keeps the latest refusing document alive after the manager has released it, so that the test
    // can read what was written.
    static inline ComPtr<IXMLDOMDocument2> last;

    static HRESULT Create(REFIID riid, void** ppv) {
        if (armed) {
            // `last` takes over the first reference; QueryInterface adds the one that goes to the
            // caller.
            last.Attach(partloop::NewUnparsableDocument());
            return last->QueryInterface(riid, ppv);
        }
        ComPtr<IXMLDOMNode> copy;
        // A shallow copy is enough because the seed has no content.
        HRESULT hr = seed->cloneNode(VARIANT_FALSE, &copy);
        return FAILED(hr) ? hr : copy->QueryInterface(riid, ppv);
    }
    UnparsableDocuments() {
        if (!seed) {
            EXPECT_EQ(S_OK, CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_ALL, IID_IXMLDOMDocument2,
                                             reinterpret_cast<void**>(&seed)));
        }
        // The registration stays for the rest of the process, so the order matters: the seed comes
        // first and arming comes last.
        CoRegisterClass(CLSID_DOMDocument60, Create);
        armed = true;
    }
    // Only switches the behaviour. Later documents still come from Create, as clones of the seed.
    ~UnparsableDocuments() { armed = false; }
};

TEST_F(TicketManagerTest, CapabilitiesTheirDocumentCannotTakeAreAFailure) {
    Initialize();
    IXMLDOMDocument2* ticket = nullptr;
    // The ticket is fetched before the class is replaced, so only GetCapabilities runs while new
    // documents refuse their content.
    ASSERT_EQ(S_OK, manager.GetScopeTicket(kPTPageScope, &ticket));
    ComPtr<IXMLDOMDocument2> capabilities;
    HRESULT hr;
    {
        // The inner block ends the replacement before the results are checked.
        UnparsableDocuments refusing;
        hr = manager.GetCapabilities(ticket, &capabilities);
    }
    ASSERT_TRUE(UnparsableDocuments::last);
    // The capabilities did reach the document, so the failure below comes from parsing them and
    // not from an earlier step.
    EXPECT_TRUE(Contains(partloop::WrittenInto(UnparsableDocuments::last), "PrintCapabilities"));
    EXPECT_EQ(XML_E_PARSE_FAILED, hr);
    // A document that could not take its content is not handed out.
    EXPECT_FALSE(capabilities);
    // The pointer is static and would outlive the test, so it is released before TearDown closes
    // COM.
    UnparsableDocuments::last = nullptr;
}

// ---- stream adapters -----------------------------------------------------------------------
ComPtr<IStream> AdapterOver(IPrintReadStream* stream) {
    ComPtr<IStream> adapter;
    // Attach takes over the reference the new object starts with, so the adapter goes away with
    // the last ComPtr.
    adapter.Attach(new CStreamAdapter(stream));
    return adapter;
}

bool IsSet(const FILETIME& t) { return t.dwLowDateTime != 0 || t.dwHighDateTime != 0; }

TEST(StreamAdapterTest, StatWithoutNameStillFillsSizeAndTimes) {
    auto stream = MakeFake<FakeReadStream>("0123456789");
    auto adapter = AdapterOver(stream);
    // A position in the middle makes it visible whether measuring the size puts the stream back.
    stream->position = 4;
    STATSTG stat{};
    stat.pwcsName = reinterpret_cast<LPOLESTR>(0x1);
    EXPECT_EQ(S_OK, adapter->Stat(&stat, STATFLAG_NONAME));
    EXPECT_EQ(nullptr, stat.pwcsName);
    EXPECT_EQ(10u, stat.cbSize.QuadPart);
    EXPECT_EQ(4u, stream->position);  // the position is restored
    EXPECT_TRUE(IsSet(stat.mtime) && IsSet(stat.ctime) && IsSet(stat.atime));
    EXPECT_EQ(STGTY_STREAM, stat.type);
    EXPECT_EQ(STGM_SHARE_DENY_WRITE, stat.grfMode);
    EXPECT_EQ(LOCK_WRITE, stat.grfLocksSupported);
    EXPECT_EQ(GUID_NULL, stat.clsid);

    // Measured once.
    int seeks = stream->seekCount;
    EXPECT_EQ(S_OK, adapter->Stat(&stat, STATFLAG_DEFAULT));
    // The size found by the first Stat is remembered, so the second one causes no seeks.
    EXPECT_EQ(seeks, stream->seekCount);
    ASSERT_NE(nullptr, stat.pwcsName);
    EXPECT_EQ(std::u16string(u"PrintReadStream"), std::u16string(stat.pwcsName));
    // The name is allocated for the caller, who has to free it with the COM task allocator.
    CoTaskMemFree(stat.pwcsName);
}

TEST(StreamAdapterTest, EmptyStreamIsMeasuredOnEveryStat) {
    auto stream = MakeFake<FakeReadStream>("");
    auto adapter = AdapterOver(stream);
    STATSTG stat{};
    EXPECT_EQ(S_OK, adapter->Stat(&stat, STATFLAG_NONAME));
    EXPECT_EQ(0u, stat.cbSize.QuadPart);
    int seeks = stream->seekCount;
    // One measurement takes three seeks. A size of 0 is not remembered, so the next Stat measures
    // again, finds the 5 bytes of "grown" and brings the count to 6.
    EXPECT_EQ(3, seeks);
    stream->data = "grown";
    EXPECT_EQ(S_OK, adapter->Stat(&stat, STATFLAG_NONAME));
    EXPECT_EQ(5u, stat.cbSize.QuadPart);
    EXPECT_EQ(6, stream->seekCount);
}

TEST(StreamAdapterTest, StatPassesSeekFailureOn) {
    // Each of the three seeks of a measurement fails once, the last one included.
    for (int failing = 0; failing < 3; ++failing) {
        auto stream = MakeFake<FakeReadStream>("abc");
        stream->failSeekAt = failing;
        stream->failHr = STG_E_READFAULT;
        auto adapter = AdapterOver(stream);
        STATSTG stat{};
        // The 77 must survive: the size is not written when measuring fails.
        stat.cbSize.QuadPart = 77;
        EXPECT_EQ(STG_E_READFAULT, adapter->Stat(&stat, STATFLAG_NONAME));
        EXPECT_EQ(77u, stat.cbSize.QuadPart);
        EXPECT_EQ(E_POINTER, adapter->Stat(nullptr, 0));
    }
}

TEST(StreamAdapterTest, ReadAndSeek) {
    auto stream = MakeFake<FakeReadStream>("abcdef");
    auto adapter = AdapterOver(stream);
    char buffer[8] = {};
    ULONG read = 99;
    EXPECT_EQ(S_OK, adapter->Read(buffer, 0, &read));
    EXPECT_EQ(0u, read);
    EXPECT_TRUE(stream->readSizes.empty());  // the stream is not asked for 0 bytes
    EXPECT_EQ(E_POINTER, adapter->Read(nullptr, 4, &read));
    EXPECT_EQ(E_POINTER, adapter->Read(buffer, 4, nullptr));
    EXPECT_EQ(S_OK, adapter->Read(buffer, 4, &read));
    EXPECT_EQ(4u, read);
    EXPECT_EQ("abcd", std::string(buffer, 4));

    LARGE_INTEGER move;
    // Six bytes and a move of -1 from the end give position 5; the same move from there gives 4.
    move.QuadPart = -1;
    ULARGE_INTEGER position{};
    EXPECT_EQ(S_OK, adapter->Seek(move, STREAM_SEEK_END, &position));
    EXPECT_EQ(5u, position.QuadPart);
    EXPECT_EQ(S_OK, adapter->Seek(move, STREAM_SEEK_CUR, nullptr));
    EXPECT_EQ(4u, stream->position);

    // The list has one entry for each read passed on, so its length is the index of the next read,
    // which is the one to fail.
    stream->failReadAt = static_cast<int>(stream->readSizes.size());
    stream->failHr = STG_E_READFAULT;
    EXPECT_EQ(STG_E_READFAULT, adapter->Read(buffer, 4, &read));

    ULARGE_INTEGER size{};
    // The adapter serves reading only; whatever would change or duplicate the stream is answered
    // with E_NOTIMPL.
    EXPECT_EQ(E_NOTIMPL, adapter->Write(buffer, 1, nullptr));
    EXPECT_EQ(E_NOTIMPL, adapter->SetSize(size));
    EXPECT_EQ(E_NOTIMPL, adapter->Commit(0));
    IStream* clone = nullptr;
    EXPECT_EQ(E_NOTIMPL, adapter->Clone(&clone));
}

TEST(StreamAdapterTest, NullStreamRaises) {
    try {
        // A constructor has no HRESULT to return, so the error travels in the exception's `hr`.
        CStreamAdapter adapter(nullptr);
        FAIL() << "no exception";
    } catch (const CXDException& e) {
        EXPECT_EQ(E_POINTER, e.hr);
    }
}

TEST(SequentialStreamAdapterTest, AnswersOnlySequentialStream) {
    auto stream = MakeFake<FakeReadStream>("xyz");
    ComPtr<ISequentialStream> adapter;
    adapter.Attach(new CSequentialStreamAdapter(stream));
    void* out = reinterpret_cast<void*>(0x1);
    // This adapter does not pose as a full IStream, and it clears the result when it refuses.
    EXPECT_EQ(E_NOINTERFACE, adapter->QueryInterface(IID_IStream, &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(E_POINTER, adapter->QueryInterface(IID_ISequentialStream, nullptr));
    EXPECT_EQ(S_OK, adapter->QueryInterface(IID_IUnknown, &out));
    EXPECT_EQ(static_cast<void*>(adapter.Get()), out);
    // Gives back the reference QueryInterface added. Otherwise the adapter would survive the last
    // step of this test and keep its stream.
    static_cast<IUnknown*>(out)->Release();

    char buffer[4] = {};
    ULONG read = 0;
    // Four bytes are asked for and three are there: a short read is still S_OK, and the count
    // tells the difference.
    EXPECT_EQ(S_OK, adapter->Read(buffer, 4, &read));
    EXPECT_EQ(3u, read);
    // The count pointer is optional here, while CStreamAdapter answers a null one with E_POINTER.
    EXPECT_EQ(S_OK, adapter->Read(buffer, 4, nullptr));
    EXPECT_EQ(E_NOTIMPL, adapter->Write(buffer, 1, nullptr));
    stream->failReadAt = static_cast<int>(stream->readSizes.size());
    stream->failHr = STG_E_READFAULT;
    EXPECT_EQ(STG_E_READFAULT, adapter->Read(buffer, 4, &read));

    // The adapter holds the stream until its last release.
    LONG held = stream->RefCount();
    adapter = nullptr;
    // Exactly one reference is given back when the adapter goes.
    EXPECT_EQ(held - 1, stream->RefCount());
}

}  // namespace
