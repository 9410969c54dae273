// The filter base and its part loop, driven through fake pipeline objects.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <thread>

#include "platform/gdiplus/gdiplus.h"
#include "tests/partloop/TestTickets.h"
#include "tests/support/FakePipeline.h"
#include "xpsfilter/framework/FilterLibrary.h"
#include "xpsfilter/framework/XDException.h"
#include "xpsfilter/framework/XpsPartFilterBase.h"

using namespace testsupport;

namespace {

// Distinct from the codes the framework gives by itself, such as E_FAIL and E_POINTER, so a test
// that sees it at the end of the job knows the failure was passed through unchanged. The top bit
// is set, so FAILED holds for it.
constexpr HRESULT kHookFailure = MakeHr(0x80041234u);

// Snapshot of the three counters of the filter base, compared as one value. For example {2, 2, 5}
// is taken at the second page of the second document, the fifth page of the job.
struct Counters {
    LONG pagesInDocument;
    LONG documentCount;
    LONG pageCount;
    bool operator==(const Counters& o) const {
        return pagesInDocument == o.pagesInDocument && documentCount == o.documentCount && pageCount == o.pageCount;
    }
};

std::ostream& operator<<(std::ostream& os, const Counters& c) {
    return os << "{" << c.pagesInDocument << ", " << c.documentCount << ", " << c.pageCount << "}";
}

// A filter whose page hook records the counters and can be scripted.
class TestFilter : public CXpsPartFilterBase {
public:
    // The index is the number of pages seen before this one, so the first page is 0. The page is
    // recorded before any scripted failure, so a failing page still counts in pagesSeen. A failure
    // from onPage wins over failPageAt, and either one returns before the base handling runs.
    HRESULT ProcessFixedPage(IFixedPage* page) override {
        int index = static_cast<int>(pagesSeen.size());
        pagesSeen.push_back(Now());
        LogCall("filter.ProcessFixedPage");
        if (onPage) {
            HRESULT hr = onPage(index);
            if (FAILED(hr)) return hr;
        }
        if (index == failPageAt) return kHookFailure;
        return CXpsPartFilterBase::ProcessFixedPage(page);
    }
    // Stands in for the base hook without calling it. The counters are kept here because this is
    // the last point where a test can see them as the loop left them.
    HRESULT OnPartsDone() override {
        ++partsDoneCount;
        countersAtEnd = Now();
        LogCall("filter.OnPartsDone");
        return partsDoneHr;
    }
    // With skipProperties set nothing is read from the property bag, so neither the printer name
    // nor the user ticket plays a part in the run.
    HRESULT ReadPipelineProperties() override {
        return skipProperties ? S_OK : CXpsPartFilterBase::ReadPipelineProperties();
    }
    Counters Now() const { return {pagesInDocument, documentCount, pageCount}; }
    PTManager& Tickets() { return ticketManager; }

    // One entry for each call of the page hook, taken on entry. It is not cleared between jobs, so
    // a test that runs a second job has to clear it.
    std::vector<Counters> pagesSeen;
    // Called with the zero-based page index. An empty function is skipped, and a success code lets
    // the page go on to the failPageAt check and the base handling.
    std::function<HRESULT(int)> onPage;
    // Zero-based. Page indexes start at 0, so -1 matches no page.
    int failPageAt = -1;
    int partsDoneCount = 0;
    HRESULT partsDoneHr = S_OK;
    // Starts at -1 because an empty job ends with {0, 0, 0}; the start value therefore tells a
    // hook that never ran from one that saw no parts.
    Counters countersAtEnd{-1, -1, -1};
    bool skipProperties = false;
};

class PartLoopTest : public ::testing::Test {
protected:
    // The call log and the GDI+ startup result are reached through free functions, not through the
    // fixture's objects, so they have to be reset for each test. The provider and consumer are
    // made first because the communicator is built from them. The bag gets a ticket and printer
    // name that can be used, and tests spoil them as needed.
    void SetUp() override {
        ClearCallLog();
        GdiplusTestFailStartup(Ok);
        provider = MakeFake<FakeProvider>();
        consumer = MakeFake<FakeConsumer>();
        communicator = MakeFake<FakeCommunicator>(provider.Get(), consumer.Get());
        control = MakeFake<FakeManagerControl>();
        bag = MakeFake<FakePropertyBag>();
        bag->SetTicket(partloop::kBaseTicket);
        bag->SetPrinterName(u"default");
    }
    void TearDown() override { GdiplusTestFailStartup(Ok); }

    // Attach takes over the reference the new object starts with. Setting the returned pointer to
    // null then drops the last reference, which the tests use to check what the filter reports on
    // release.
    ComPtr<TestFilter> NewFilter() {
        ComPtr<TestFilter> f;
        f.Attach(new TestFilter);
        return f;
    }
    // Takes whatever communicator, control and bag the fixture holds at the time of the call, so a
    // test that swaps one of them must do so first. The control learns of the filter only after
    // initialization, and needs it for ShutdownFilterOnThread. EXPECT is used since ASSERT cannot
    // be used in a function that returns a value.
    ComPtr<TestFilter> InitializedFilter() {
        auto f = NewFilter();
        EXPECT_EQ(S_OK, f->InitializeFilter(communicator, bag, control));
        control->SetFilter(f.Get());
        return f;
    }
    // Queues one document part followed by its pages, so AddDocument(3) adds four parts. Reading
    // them to the end takes five GetXpsPart calls, the last of which finds nothing more.
    void AddDocument(int pages) {
        provider->Add(MakeFake<FakeFixedDocument>().Get());
        for (int i = 0; i < pages; ++i) provider->Add(MakeFake<FakeFixedPage>().Get());
    }

    ComPtr<FakeProvider> provider;
    ComPtr<FakeConsumer> consumer;
    ComPtr<FakeCommunicator> communicator;
    ComPtr<FakeManagerControl> control;
    ComPtr<FakePropertyBag> bag;
};

TEST_F(PartLoopTest, EmptyJobRunsEndHooksAndFinishesOnce) {
    auto filter = InitializedFilter();
    EXPECT_EQ(S_OK, filter->StartOperation());
    EXPECT_EQ(1, filter->partsDoneCount);
    EXPECT_EQ(1, consumer->closeCount);
    EXPECT_TRUE(consumer->sent.empty());
    EXPECT_EQ(1, control->FilterFinishedCount());
    EXPECT_TRUE(control->ShutdownReasons().empty());
    // OnPartsDone, then CloseSender, then FilterFinished.
    int done = CallLogIndex("filter.OnPartsDone");
    int closed = CallLogIndex("consumer.CloseSender");
    int finished = CallLogIndex("control.FilterFinished");
    // A negative index would pass the comparisons that follow, so the first index is checked to be
    // a real one. The other two must be larger and are then real as well.
    EXPECT_GE(done, 0);
    EXPECT_LT(done, closed);
    EXPECT_LT(closed, finished);
    // The default ticket was read on the way.
    EXPECT_TRUE(filter->Tickets().baseTicket);
    // StartOperation has already reported the end, so the release of the filter must not report it
    // a second time.
    filter = nullptr;
    EXPECT_EQ(1, control->FilterFinishedCount());
}

// Parts of no known kind go on with SendXpsUnknown and leave the counters alone, with or
// without GDI+; without it the hooks are skipped but the default ticket is still loaded.
class UnknownPartTest : public PartLoopTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UnknownPartTest, PassedOnUnchanged) {
    const bool gdiplusStarts = GetParam();
    // The chosen startup result is in force only while the filter is made and initialized, and is
    // put back before the loop runs. HooksEnabled then shows what the filter remembered from its
    // own start.
    GdiplusTestFailStartup(gdiplusStarts ? Ok : GenericError);
    auto filter = InitializedFilter();
    GdiplusTestFailStartup(Ok);
    EXPECT_EQ(gdiplusStarts, filter->HooksEnabled());

    auto plain = MakeFake<FakePlainUnknown>();
    auto resource = MakeFake<FakeResourcePart>(u"/Resources/image.png", "png");
    provider->Add(plain.Get());
    provider->Add(resource.Get());
    EXPECT_EQ(S_OK, filter->StartOperation());

    ASSERT_EQ(2u, consumer->sent.size());
    EXPECT_EQ(FakeConsumer::Kind::Unknown, consumer->sent[0].kind);
    // Comparing IUnknown pointers shows that the very object from the provider was sent on, not a
    // replacement with the same content.
    EXPECT_EQ(static_cast<IUnknown*>(plain.Get()), consumer->sent[0].part.Get());
    EXPECT_EQ(FakeConsumer::Kind::Unknown, consumer->sent[1].kind);
    EXPECT_EQ(static_cast<IUnknown*>(resource.Get()), consumer->sent[1].part.Get());
    EXPECT_EQ((Counters{0, 0, 0}), filter->countersAtEnd);
    EXPECT_TRUE(filter->Tickets().baseTicket);
}

TEST_P(UnknownPartTest, PagesGoToTheHookOnlyWhenGdiplusStarted) {
    const bool gdiplusStarts = GetParam();
    GdiplusTestFailStartup(gdiplusStarts ? Ok : GenericError);
    auto filter = InitializedFilter();
    GdiplusTestFailStartup(Ok);
    AddDocument(2);
    EXPECT_EQ(S_OK, filter->StartOperation());
    EXPECT_EQ(gdiplusStarts ? 2u : 0u, filter->pagesSeen.size());
    EXPECT_EQ(2, consumer->CountOf(FakeConsumer::Kind::Page));
    // The counters are the same in both cases: {2, 1, 2} for one document with two pages. The loop
    // does the counting, so skipping the hooks must not change it.
    EXPECT_EQ((Counters{2, 1, 2}), filter->countersAtEnd);
}

INSTANTIATE_TEST_SUITE_P(Gdiplus, UnknownPartTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Started" : "NotStarted"; });

TEST_F(PartLoopTest, CountersOverTwoDocuments) {
    auto filter = InitializedFilter();
    provider->Add(MakeFake<FakeXpsDocument>().Get());
    provider->Add(MakeFake<FakeFixedDocumentSequence>().Get());
    AddDocument(3);
    AddDocument(2);
    EXPECT_EQ(S_OK, filter->StartOperation());

    // The first counter starts again with each document while the other two run on through the
    // job. After the third page gives {3, 1, 3}, the first page of the next document gives {1, 2,
    // 4}.
    std::vector<Counters> expected = {{1, 1, 1}, {2, 1, 2}, {3, 1, 3}, {1, 2, 4}, {2, 2, 5}};
    EXPECT_EQ(expected, filter->pagesSeen);
    using K = FakeConsumer::Kind;
    // The kinds are compared as a list, so this checks the order of the parts and the Send method
    // used for each one, not only how many went out.
    std::vector<K> kinds;
    for (const auto& s : consumer->sent) kinds.push_back(s.kind);
    EXPECT_EQ((std::vector<K>{K::XpsDocument, K::Sequence, K::Document, K::Page, K::Page, K::Page, K::Document,
                              K::Page, K::Page}),
              kinds);
    // The default hooks updated the job and document scopes.
    EXPECT_TRUE(filter->Tickets().jobTicket);
    EXPECT_TRUE(filter->Tickets().documentTicket);

    // A second job starts counting again.
    provider->next = 0;
    ASSERT_EQ(S_OK, filter->InitializeFilter(communicator, bag, control));
    filter->pagesSeen.clear();
    EXPECT_EQ(S_OK, filter->StartOperation());
    EXPECT_EQ(expected, filter->pagesSeen);
}

// The sequence carries a valid ticket and the document a cut-off one, so the test sees both a
// merge that works and one that fails in the same job. The landscape setting must still be in the
// job ticket after the failure.
TEST_F(PartLoopTest, DefaultHooksMergeTicketsAndStopOnABadOne) {
    auto filter = InitializedFilter();
    auto sequence = MakeFake<FakeFixedDocumentSequence>();
    sequence->ticket = MakeTicketPart(partloop::kLandscapeDelta).Get();
    auto document = MakeFake<FakeFixedDocument>();
    document->ticket = MakeTicketPart("<psf:PrintTicket").Get();
    provider->Add(sequence.Get());
    provider->Add(document.Get());
    provider->Add(MakeFake<FakeFixedPage>().Get());
    EXPECT_EQ(E_FAIL, filter->StartOperation());
    EXPECT_NE(std::string::npos, partloop::XmlOf(filter->Tickets().jobTicket).find("psk:Landscape"));
    // The document whose ticket does not parse is not sent, and nothing after it is read.
    ASSERT_EQ(1u, consumer->sent.size());
    EXPECT_EQ(FakeConsumer::Kind::Sequence, consumer->sent[0].kind);
    // One read for the sequence and one for the document. The page is queued only to show that it
    // is never asked for.
    EXPECT_EQ(2, provider->getCount);
    EXPECT_EQ(std::vector<HRESULT>{E_FAIL}, control->ShutdownReasons());
}

TEST_F(PartLoopTest, TicketPartFromTheFiltersConsumer) {
    auto filter = InitializedFilter();
    // The sequence is needed because its hook is what fills the job ticket that the new part is
    // made from.
    provider->Add(MakeFake<FakeFixedDocumentSequence>().Get());
    EXPECT_EQ(S_OK, filter->StartOperation());
    ComPtr<IPartPrintTicket> part;
    EXPECT_EQ(S_OK, filter->MakeTicketPart(filter->Tickets().jobTicket, u"SC_JOB", &part));
    ASSERT_EQ(1u, consumer->newParts.size());
    // A search with rfind from position 0 can match only at the very start, so this is a test for
    // the prefix. The rest of the name is left open.
    EXPECT_EQ(0u, consumer->newParts[0].name.rfind(u"/PT_SC_JOB_", 0));
    auto* made = static_cast<FakePrintTicketPart*>(part.Get());
    EXPECT_EQ(partloop::PersistedBytes(filter->Tickets().jobTicket), made->content);
}

TEST_F(PartLoopTest, HookFailureOnThirdPageEndsTheJob) {
    auto filter = InitializedFilter();
    // Zero-based, so the third page fails. The two pages before it have been sent by then, and the
    // failing one must not be.
    filter->failPageAt = 2;
    AddDocument(5);
    EXPECT_EQ(kHookFailure, filter->StartOperation());

    EXPECT_EQ(4, provider->getCount);  // the document and three pages; no fourth page read
    EXPECT_EQ(3u, filter->pagesSeen.size());
    EXPECT_EQ(2, consumer->CountOf(FakeConsumer::Kind::Page));
    EXPECT_EQ(1, consumer->closeCount);
    EXPECT_EQ(0, filter->partsDoneCount);
    EXPECT_EQ(std::vector<HRESULT>{kHookFailure}, control->ShutdownReasons());
    EXPECT_EQ(1, control->FilterFinishedCount());
    // The stream to the next filter is closed before the shutdown request, and FilterFinished
    // comes last, after the filter has nothing more to say to the control.
    EXPECT_LT(CallLogIndex("consumer.CloseSender"), CallLogIndex("control.RequestShutdown"));
    EXPECT_LT(CallLogIndex("control.RequestShutdown"), CallLogIndex("control.FilterFinished"));
}

// Failures from the provider, the consumer and the end hook end the loop the same way.
struct LoopFailure {
    const char* name;
    std::function<void(FakeProvider&, FakeConsumer&, TestFilter&)> arrange;
    // Number of GetXpsPart calls made by the time the loop ends, for a job of one document and
    // three pages. It shows how far the loop got: a value of 5 means all four parts and the end
    // were read.
    int expectedGets;
};

void PrintTo(const LoopFailure& value, std::ostream* os) { *os << value.name; }

class LoopFailureTest : public PartLoopTest, public ::testing::WithParamInterface<LoopFailure> {};

TEST_P(LoopFailureTest, EndsWithShutdownRequest) {
    auto filter = InitializedFilter();
    AddDocument(3);
    // Applied after initialization and after the parts are queued, so the scripted failure can
    // only strike inside StartOperation.
    GetParam().arrange(*provider, *consumer, *filter);
    EXPECT_EQ(kHookFailure, filter->StartOperation());
    EXPECT_EQ(GetParam().expectedGets, provider->getCount);
    EXPECT_EQ(1, consumer->closeCount);
    EXPECT_EQ(std::vector<HRESULT>{kHookFailure}, control->ShutdownReasons());
    EXPECT_EQ(1, control->FilterFinishedCount());
}

INSTANTIATE_TEST_SUITE_P(
    Sources, LoopFailureTest,
    ::testing::Values(
        LoopFailure{"GetXpsPart",
                    [](FakeProvider& p, FakeConsumer&, TestFilter&) {
                        // Zero-based, so the document and the first page are read and the third
                        // call fails. That call is counted too, which gives 3.
                        p.failAt = 2;
                        p.failHr = kHookFailure;
                    },
                    3},
        LoopFailure{"Send",
                    [](FakeProvider&, FakeConsumer& c, TestFilter&) {
                        // Zero-based, so the document goes out as send 0 and the first page fails
                        // as send 1. Only two parts have been read at that point.
                        c.failSendAt = 1;
                        c.failHr = kHookFailure;
                    },
                    2},
        LoopFailure{"OnPartsDone", [](FakeProvider&, FakeConsumer&, TestFilter& f) { f.partsDoneHr = kHookFailure; },
                    5}),
    [](const auto& info) { return info.param.name; });

// Exceptions raised by a hook become the job's failure; nothing escapes StartOperation.
struct Thrown {
    // One kind of exception together with the code StartOperation must return for it. The raise
    // function has to throw; if it returned, the page would simply succeed.
    const char* name;
    std::function<void()> raise;
    HRESULT expected;
};

void PrintTo(const Thrown& value, std::ostream* os) { *os << value.name; }

class HookExceptionTest : public PartLoopTest, public ::testing::WithParamInterface<Thrown> {};

TEST_P(HookExceptionTest, BecomesItsHresult) {
    auto filter = InitializedFilter();
    AddDocument(2);
    filter->onPage = [&](int) -> HRESULT {
        GetParam().raise();
        return S_OK;
    };
    EXPECT_EQ(GetParam().expected, filter->StartOperation());
    EXPECT_EQ(1, consumer->closeCount);
    EXPECT_EQ(std::vector<HRESULT>{GetParam().expected}, control->ShutdownReasons());
    EXPECT_EQ(1, control->FilterFinishedCount());
    // The thread is in no apartment again, so StartOperation undid its own COM initialization even
    // though a hook threw.
    EXPECT_EQ(-1, CoCurrentApartment());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, HookExceptionTest,
    ::testing::Values(Thrown{"XDException", [] { throw CXDException(MakeHr(0x80045555u)); }, MakeHr(0x80045555u)},
                      Thrown{"BadAlloc", [] { throw std::bad_alloc(); }, E_OUTOFMEMORY},
                      Thrown{"ComError", [] { throw ComError{E_OUTOFMEMORY}; }, E_OUTOFMEMORY}),
    [](const auto& info) { return info.param.name; });

// ShutdownOperation while a page is processed: the page finishes, nothing more is read, and
// the job ends quietly whatever the page gave.
class ShutdownMidPageTest : public PartLoopTest, public ::testing::WithParamInterface<HRESULT> {};

// The shutdown comes during the second page, index 1. One document and two pages make three reads.
// If the page succeeds it is still sent and OnPartsDone runs; if it fails it is not sent and the
// end hook is skipped, but the job returns S_OK without a shutdown request either way.
TEST_P(ShutdownMidPageTest, StopsAfterThePage) {
    const HRESULT pageResult = GetParam();
    auto filter = InitializedFilter();
    AddDocument(4);
    int finishedDuringPage = -1;
    filter->onPage = [&](int index) -> HRESULT {
        if (index != 1) return S_OK;
        EXPECT_EQ(S_OK, control->ShutdownFilterOnThread());
        // Taken while the page hook is still running, to show that ShutdownOperation reports the
        // end itself and does not wait for the page.
        finishedDuringPage = control->FilterFinishedCount();
        return pageResult;
    };
    EXPECT_EQ(S_OK, filter->StartOperation());

    EXPECT_EQ(1, finishedDuringPage);
    EXPECT_EQ(3, provider->getCount);  // the document and two pages
    EXPECT_EQ(2u, filter->pagesSeen.size());
    EXPECT_EQ(SUCCEEDED(pageResult) ? 2 : 1, consumer->CountOf(FakeConsumer::Kind::Page));
    EXPECT_EQ(SUCCEEDED(pageResult) ? 1 : 0, filter->partsDoneCount);
    EXPECT_EQ(1, consumer->closeCount);
    EXPECT_TRUE(control->ShutdownReasons().empty());
    EXPECT_EQ(1, control->FilterFinishedCount());
    filter = nullptr;
    EXPECT_EQ(1, control->FilterFinishedCount());
}

INSTANTIATE_TEST_SUITE_P(PageResult, ShutdownMidPageTest, ::testing::Values(S_OK, kHookFailure),
                         [](const auto& info) { return SUCCEEDED(info.param) ? "PageSucceeds" : "PageFails"; });

TEST_F(PartLoopTest, PartArrivingDuringShutdownIsNotProcessed) {
    // ShutdownOperation comes while the loop waits for the second page; that page still
    // arrives, but the job has finished and it goes nowhere.
    auto filter = InitializedFilter();
    AddDocument(2);
    // The index is zero-based: 0 is the document, 1 the first page and 2 the second page. The
    // shutdown thus lands after the loop has asked for the part but before it has it, so the loop
    // must check again once the part arrives.
    provider->beforeGet = [&](int index) {
        if (index == 2) {
            EXPECT_EQ(S_OK, control->ShutdownFilterOnThread());
        }
    };
    EXPECT_EQ(S_OK, filter->StartOperation());
    EXPECT_EQ(3, provider->getCount);
    EXPECT_EQ(1u, filter->pagesSeen.size());
    EXPECT_EQ(1, consumer->CountOf(FakeConsumer::Kind::Page));
    EXPECT_EQ(1, consumer->closeCount);
    EXPECT_EQ(1, control->FilterFinishedCount());
}

// The end of StartOperation, ShutdownOperation and the release of the filter can each report
// FilterFinished, and exactly one of them may. Many short rounds give the two threads a chance to
// meet in different orders.
TEST_F(PartLoopTest, ShutdownRacingWithTheEndReportsOnce) {
    for (int i = 0; i < 200; ++i) {
        auto localControl = MakeFake<FakeManagerControl>();
        auto filter = NewFilter();
        filter->skipProperties = true;
        ASSERT_EQ(S_OK, filter->InitializeFilter(communicator, bag, localControl));
        // Puts the provider at its end, so each round is an empty job and StartOperation reaches
        // its end quickly, close to the other thread's call.
        provider->next = provider->parts.size();
        std::thread other([&] { filter->ShutdownOperation(); });
        EXPECT_EQ(S_OK, filter->StartOperation());
        // The thread uses the filter through a captured reference, so it must be done before the
        // pointer is set to null.
        other.join();
        filter = nullptr;
        ASSERT_EQ(1, localControl->FilterFinishedCount()) << "iteration " << i;
        EXPECT_TRUE(localControl->ShutdownReasons().empty());
    }
}

TEST_F(PartLoopTest, InitializeFilterWithMissingArgument) {
    struct Case {
        bool communicator, bag, control;
    };
    // Each case leaves out exactly one argument, so every one of the three is shown to be required
    // by itself.
    for (Case c : {Case{false, true, true}, Case{true, false, true}, Case{true, true, false}}) {
        auto filter = NewFilter();
        auto fresh = MakeFake<FakeManagerControl>();
        EXPECT_EQ(E_POINTER, filter->InitializeFilter(c.communicator ? communicator.Get() : nullptr,
                                                      c.bag ? bag.Get() : nullptr, c.control ? fresh.Get() : nullptr));
        filter = nullptr;
        // Nothing was stored: no shutdown request and no FilterFinished reached the control.
        EXPECT_TRUE(fresh->ShutdownReasons().empty());
        EXPECT_EQ(0, fresh->FilterFinishedCount());
    }
}

// A failed second call must not replace what the first one stored. The failure is requested on the
// earlier control, which also gets the one FilterFinished on release, while the second control
// hears nothing.
TEST_F(PartLoopTest, InitializeFilterAgainWithMissingArgumentKeepsTheEarlierControl) {
    auto filter = InitializedFilter();
    auto second = MakeFake<FakeManagerControl>();
    EXPECT_EQ(E_POINTER, filter->InitializeFilter(nullptr, bag, second));
    EXPECT_EQ(std::vector<HRESULT>{E_POINTER}, control->ShutdownReasons());
    EXPECT_TRUE(second->ShutdownReasons().empty());
    filter = nullptr;
    EXPECT_EQ(1, control->FilterFinishedCount());
    EXPECT_EQ(0, second->FilterFinishedCount());
}

TEST_F(PartLoopTest, FilterFinishedOnceWhateverEndsTheFilter) {
    struct Case {
        const char* name;
        std::function<void(TestFilter&)> act;
    };
    const Case cases[] = {
        {"released without StartOperation", [](TestFilter&) {}},
        {"after StartOperation", [](TestFilter& f) { EXPECT_EQ(S_OK, f.StartOperation()); }},
        {"after ShutdownOperation", [](TestFilter& f) { EXPECT_EQ(S_OK, f.ShutdownOperation()); }},
        {"shut down twice", [](TestFilter& f) {
             f.ShutdownOperation();
             f.ShutdownOperation();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The control adds up its FilterFinished calls, so each case gets its own. It must be
        // replaced before InitializedFilter, which passes it to the new filter.
        control = MakeFake<FakeManagerControl>();
        auto filter = InitializedFilter();
        c.act(*filter);
        filter = nullptr;
        EXPECT_EQ(1, control->FilterFinishedCount());
    }
}

TEST_F(PartLoopTest, LiveFilterObjectsAreCounted) {
    // Other filter objects may be alive already, so the test compares with the count at the start
    // instead of with zero.
    LONG before = LiveFilterObjectCount();
    auto filter = NewFilter();
    EXPECT_EQ(before + 1, LiveFilterObjectCount());
    filter = nullptr;
    EXPECT_EQ(before, LiveFilterObjectCount());
}

// StartOperation needs a single-threaded apartment and cannot get one on a thread that has already
// joined the multithreaded one. It has to fail before asking for the reader, and must not call
// CoUninitialize, since a failed CoInitializeEx is not to be balanced; doing so would end the
// apartment the worker set up.
TEST_F(PartLoopTest, ThreadInAnotherApartmentIsLeftAlone) {
    auto filter = InitializedFilter();
    AddDocument(1);
    HRESULT result = S_OK;
    // Starts at -2 because -1 stands for no apartment. A value of -2 at the end means the worker
    // never got as far as the assignment.
    int apartmentAfter = -2;
    int apartmentAtEnd = -2;
    std::thread worker([&] {
        ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        result = filter->StartOperation();
        apartmentAfter = CoCurrentApartment();
        CoUninitialize();
        apartmentAtEnd = CoCurrentApartment();
    });
    worker.join();
    EXPECT_EQ(RPC_E_CHANGED_MODE, result);
    EXPECT_EQ(std::vector<HRESULT>{RPC_E_CHANGED_MODE}, control->ShutdownReasons());
    EXPECT_EQ(1, control->FilterFinishedCount());
    EXPECT_EQ(0, communicator->readerCount);
    EXPECT_EQ(static_cast<int>(COINIT_MULTITHREADED), apartmentAfter);
    EXPECT_EQ(-1, apartmentAtEnd);
}

TEST_F(PartLoopTest, ApartmentIsBalanced) {
    auto filter = InitializedFilter();
    AddDocument(1);
    int fresh = -2;
    int inherited = -2;
    // The first run starts on a thread without an apartment and must leave it without one. The
    // second starts inside an apartment of the right kind, where the nested initialization
    // succeeds, and must leave the caller's own in place until the caller's CoUninitialize.
    std::thread worker([&] {
        EXPECT_EQ(S_OK, filter->StartOperation());
        fresh = CoCurrentApartment();
        provider->next = 0;
        ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
        EXPECT_EQ(S_OK, filter->StartOperation());
        inherited = CoCurrentApartment();
        CoUninitialize();
    });
    worker.join();
    EXPECT_EQ(-1, fresh);
    EXPECT_EQ(static_cast<int>(COINIT_APARTMENTTHREADED), inherited);
}

TEST_F(PartLoopTest, ReaderWithoutXpsInterfaceFails) {
    communicator = MakeFake<FakeCommunicator>(MakeFake<FakePlainUnknown>().Get(), consumer.Get());
    auto filter = InitializedFilter();
    EXPECT_EQ(E_FAIL, filter->StartOperation());
    // Once from the connection, once from the end of StartOperation.
    EXPECT_EQ((std::vector<HRESULT>{E_FAIL, E_FAIL}), control->ShutdownReasons());
    // The connection broke at the reader, so there was no sender to close and no part was read.
    // The end is still reported once.
    EXPECT_EQ(0, consumer->closeCount);
    EXPECT_EQ(0, provider->getCount);
    EXPECT_EQ(1, control->FilterFinishedCount());
}

// Here the connection adds no shutdown request of its own, so the control sees the code once,
// unlike with a reader that lacks the XPS interface.
TEST_F(PartLoopTest, WriterRequestFailureIsReturned) {
    communicator->writerHr = kHookFailure;
    auto filter = InitializedFilter();
    EXPECT_EQ(kHookFailure, filter->StartOperation());
    EXPECT_EQ(std::vector<HRESULT>{kHookFailure}, control->ShutdownReasons());
    EXPECT_EQ(0, provider->getCount);
}

// Before InitializeFilter there is no communicator or property bag to work with. Both calls must
// answer E_PENDING, and StartOperation has no control to report to.
TEST_F(PartLoopTest, StartWithoutInitializeFails) {
    auto filter = NewFilter();
    EXPECT_EQ(E_PENDING, filter->StartOperation());
    EXPECT_EQ(E_PENDING, filter->ReadPipelineProperties());
}

// Values of the pipeline properties that cannot be used end the job before the first part.
struct BadProperty {
    // One change to the otherwise usable property bag, and the code the job must end with.
    const char* name;
    std::function<void(FakePropertyBag&)> arrange;
    HRESULT expected;
};

void PrintTo(const BadProperty& value, std::ostream* os) { *os << value.name; }

class BadPropertyTest : public PartLoopTest, public ::testing::WithParamInterface<BadProperty> {};

TEST_P(BadPropertyTest, FailsBeforeTheFirstPart) {
    // The bag is spoiled before initialization, yet InitializeFilter still succeeds and the error
    // comes from StartOperation, because the properties are read only there.
    GetParam().arrange(*bag);
    auto filter = InitializedFilter();
    // Gives the provider something to hand out, so that a read count of 0 shows the job ended
    // before the loop and not that the queue was empty.
    AddDocument(1);
    EXPECT_EQ(GetParam().expected, filter->StartOperation());
    EXPECT_EQ(std::vector<HRESULT>{GetParam().expected}, control->ShutdownReasons());
    EXPECT_EQ(0, provider->getCount);
    EXPECT_EQ(1, control->FilterFinishedCount());
}

INSTANTIATE_TEST_SUITE_P(
    Values, BadPropertyTest,
    ::testing::Values(
        BadProperty{"PrinterNameNotText", [](FakePropertyBag& b) { b.Set(kPropertyPrinterName, ComVariant(LONG(7))); },
                    E_INVALIDARG},
        BadProperty{"TicketNotObject", [](FakePropertyBag& b) { b.Set(kPropertyPerUserPrintTicket, ComVariant(u"x")); },
                    E_INVALIDARG},
        BadProperty{"TicketNullObject",
                    [](FakePropertyBag& b) { b.Set(kPropertyPerUserPrintTicket, ComVariant(static_cast<IUnknown*>(nullptr))); },
                    E_POINTER},
        BadProperty{"TicketWithoutFactory",
                    [](FakePropertyBag& b) {
                        // A valid object that offers no ticket interface, so the type check on the
                        // property passes and the query for the interface is what fails.
                        auto plain = MakeFake<FakePlainUnknown>();
                        b.Set(kPropertyPerUserPrintTicket, ComVariant(static_cast<IUnknown*>(plain.Get())));
                    },
                    E_NOINTERFACE},
        BadProperty{"EmptyPrinterName", [](FakePropertyBag& b) { b.SetPrinterName(u""); }, E_INVALIDARG},
        BadProperty{"MissingTicket", [](FakePropertyBag& b) { b.failGet[kPropertyPerUserPrintTicket] = HRESULT_FROM_WIN32(ERROR_NOT_FOUND); },
                    HRESULT_FROM_WIN32(ERROR_NOT_FOUND)},
        BadProperty{"TicketNotXml", [](FakePropertyBag& b) { b.SetTicket("not a ticket"); }, E_FAIL}),
    [](const auto& info) { return info.param.name; });

}  // namespace
