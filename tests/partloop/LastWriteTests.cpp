// The last markup of a rewritten page reaches its stream before the page goes on: a page whose
// last write fails is failed with the stream's code and never sent, in every filter that
// rewrites pages (the copy/collate filter drops such a copy and goes on).
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "platform/printticket/printticket.h"
#include "tests/support/FakePipeline.h"
#include "tests/support/Tickets.h"
#include "xpsfilter/filters/colfilt/CopyCollateFilter.h"
#include "xpsfilter/filters/colfilt/PageCopy.h"
#include "xpsfilter/filters/lyrfilt/LayoutFilter.h"
#include "xpsfilter/filters/prepfilt/PreparationFilter.h"

using namespace testsupport;

namespace {

// Only the page handler's own markup holds this name, so only its write fails.
const std::string kLastPiece = "LastPieceOfThePage";
constexpr HRESULT kStreamFull = STG_E_MEDIUMFULL;

std::string Ticket(const std::string& body) { return TicketXml(body, PTPrivateNamespaceUri()); }

const std::string kUserTicket =
    Ticket(MediaSizeFeature("psk:NorthAmericaLetter", 215900, 279400) +
           "<psf:Feature name=\"psk:PageOrientation\"><psf:Option name=\"psk:Portrait\"/></psf:Feature>");

std::string PageMarkup() {
    return "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"816\" Height=\"1056\">"
           "<Path Name=\"" +
           kLastPiece + "\" Data=\"M 0,0 L 10,10\" Stroke=\"#FF000000\"/></FixedPage>";
}

void FailOnLastPiece(FakeWriteStream* stream, bool fail) {
    if (!fail) return;
    stream->failWriteContaining = kLastPiece;
    stream->failHr = kStreamFull;
}

// Pages rewritten in place write through GetWriteStream.
class LastWritePage : public FakeFixedPage {
public:
    using FakeFixedPage::FakeFixedPage;
    HRESULT GetWriteStream(IPrintWriteStream** stream) override {
        HRESULT hr = FakeFixedPage::GetWriteStream(stream);
        if (SUCCEEDED(hr)) FailOnLastPiece(writeStreams.back().Get(), fail);
        return hr;
    }
    bool fail = false;
};

// New pages (sheets, copies) write through the stream GetNewEmptyPart hands out.
class LastWriteConsumer : public FakeConsumer {
public:
    HRESULT GetNewEmptyPart(LPCWSTR uri, REFIID riid, void** part, IPrintWriteStream** stream) override {
        HRESULT hr = FakeConsumer::GetNewEmptyPart(uri, riid, part, stream);
        if (SUCCEEDED(hr) && riid == IFixedPage::kIid) FailOnLastPiece(newParts.back().stream.Get(), fail);
        return hr;
    }
    bool fail = false;
};

struct FilterCase {
    const char* name;
    std::function<IPrintPipelineFilter*()> make;
    std::string jobFeatures;  // what makes the filter rewrite the page
    int pagesSent;            // pages that go on from a job that writes well
    HRESULT failedJob;        // the job's result when the page's last write fails
    int pagesSentOnFailure;   // what goes on then (the copy/collate filter drops the copy only)
};
void PrintTo(const FilterCase& c, std::ostream* out) { *out << c.name; }

class LastWriteTest : public ::testing::TestWithParam<FilterCase> {
protected:
    // One page in one document; the filter's part loop result.
    HRESULT RunJob(bool fail) {
        auto provider = MakeFake<FakeProvider>();
        auto consumer = MakeFake<LastWriteConsumer>();
        consumer->fail = fail;
        auto communicator = MakeFake<FakeCommunicator>(provider.Get(), consumer.Get());
        auto control = MakeFake<FakeManagerControl>();
        auto bag = MakeFake<FakePropertyBag>();
        bag->SetPrinterName(u"default");
        bag->SetTicket(kUserTicket);

        auto sequence = MakeFake<FakeFixedDocumentSequence>();
        sequence->ticket = MakeTicketPart(Ticket(GetParam().jobFeatures), u"/Metadata/Job_PT.xml");
        provider->Add(sequence.Get());
        provider->Add(MakeFake<FakeFixedDocument>(u"/Documents/1/FixedDocument.fdoc").Get());
        auto page = MakeFake<LastWritePage>(u"/Documents/1/Pages/1.fpage", PageMarkup());
        page->fail = fail;
        provider->Add(page.Get());

        ComPtr<IPrintPipelineFilter> filter;
        filter.Attach(GetParam().make());
        EXPECT_EQ(S_OK, filter->InitializeFilter(communicator, bag, control));
        control->SetFilter(filter.Get());
        HRESULT hr = filter->StartOperation();
        sentPages = 0;
        truncatedPages = 0;
        for (const auto& sent : consumer->sent) {
            if (sent.kind != FakeConsumer::Kind::Page) continue;
            ++sentPages;
            auto* sentPage = static_cast<FakeFixedPage*>(ComQuery<IFixedPage>(sent.part).Get());
            truncatedPages += sentPage->content.find(kLastPiece) == std::string::npos;
        }
        return hr;
    }

    int sentPages = 0;
    int truncatedPages = 0;  // sent without the markup of the source page
};

TEST_P(LastWriteTest, RewrittenPagesCarryTheirLastMarkup) {
    ASSERT_EQ(S_OK, RunJob(false));
    EXPECT_EQ(GetParam().pagesSent, sentPages);
    EXPECT_EQ(0, truncatedPages);
}

TEST_P(LastWriteTest, FailedLastWriteFailsThePageWithTheStreamsCode) {
    EXPECT_EQ(GetParam().failedJob, RunJob(true));
    EXPECT_EQ(GetParam().pagesSentOnFailure, sentPages);
    EXPECT_EQ(0, truncatedPages);
}

TEST(DuplicatePageLastWrite, FailedLastWriteFailsTheCopy) {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    auto consumer = MakeFake<LastWriteConsumer>();
    consumer->fail = true;
    auto page = MakeFake<FakeFixedPage>(u"/Documents/1/Pages/1.fpage", PageMarkup());
    ComPtr<IFixedPage> duplicate;
    EXPECT_EQ(kStreamFull, CreateDuplicatePage(consumer.Get(), &duplicate, page.Get()));
    EXPECT_FALSE(duplicate);
    ASSERT_EQ(1u, consumer->newParts.size());
    EXPECT_EQ(1, consumer->newParts[0].stream->closeCount);
    CoUninitialize();
}

const std::string kTwoUp =
    "<psf:Feature name=\"psk:JobNUpAllDocumentsContiguously\"><psf:Option>"
    "<psf:ScoredProperty name=\"psk:PagesPerSheet\"><psf:Value xsi:type=\"xsd:integer\">2</psf:Value>"
    "</psf:ScoredProperty></psf:Option></psf:Feature>";
const std::string kTwoCopies =
    "<psf:ParameterInit name=\"psk:JobCopiesAllDocuments\"><psf:Value xsi:type=\"xsd:integer\">2</psf:Value>"
    "</psf:ParameterInit>";

INSTANTIATE_TEST_SUITE_P(
    Filters, LastWriteTest,
    ::testing::Values(FilterCase{"Preparation", [] { return static_cast<IPrintPipelineFilter*>(new CPreparationFilter); }, "",
                                 1, kStreamFull, 0},
                      FilterCase{"Layout", [] { return static_cast<IPrintPipelineFilter*>(new CLayoutFilter); }, kTwoUp,
                                 1, kStreamFull, 0},
                      FilterCase{"CopyCollate", [] { return static_cast<IPrintPipelineFilter*>(new CCopyCollateFilter); },
                                 kTwoCopies, 2, S_OK, 1}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

}  // namespace
