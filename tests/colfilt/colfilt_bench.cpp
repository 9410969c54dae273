// Pages per second of the copy/collate filter, and the cost of M copies against M - 1 parses of
// one page:  colfilt_bench [pages] [elements per page]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/FakePipeline.h"
#include "tests/support/Tickets.h"
#include "xpsfilter/filters/colfilt/CopyCollateFilter.h"
#include "xpsfilter/filters/colfilt/PageCopy.h"

using namespace testsupport;

namespace {

// The markup grows in step with `elements`, and the index in OriginX and in the text makes each
// Glyphs element different. The `&amp;` gives the parser an entity to resolve and the writer a
// character to escape again in every element.
std::string Page(int elements) {
    std::string s = "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"816\" Height=\"1056\">";
    for (int i = 0; i < elements; ++i)
        s += "<Glyphs OriginX=\"" + std::to_string(i) + "\" OriginY=\"20\" FontRenderingEmSize=\"12\" "
             "UnicodeString=\"Line &amp; text " + std::to_string(i) + "\" Fill=\"#FF000000\"/>";
    return s + "</FixedPage>";
}

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds for one job of `pages` pages with `copies` copies, collated.
double RunJob(int pages, int copies, const std::string& markup) {
    // The whole job is queued in the fake provider before the clock starts, so building the pages
    // and tickets is not part of the measured time.
    auto provider = MakeFake<FakeProvider>();
    auto consumer = MakeFake<FakeConsumer>();
    auto communicator = MakeFake<FakeCommunicator>(provider.Get(), consumer.Get());
    auto control = MakeFake<FakeManagerControl>();
    auto bag = MakeFake<FakePropertyBag>();
    bag->SetTicket(TicketXml(""));
    bag->SetPrinterName(u"default");
    auto sequence = MakeFake<FakeFixedDocumentSequence>();
    // The copy count sits on the sequence and the collation on the document, so both tickets have
    // to be read before the first page is handled.
    sequence->ticket = MakeTicketPart(TicketXml("<psf:ParameterInit name=\"psk:JobCopiesAllDocuments\"><psf:Value "
                                                "xsi:type=\"xsd:integer\">" + std::to_string(copies) +
                                                "</psf:Value></psf:ParameterInit>"));
    provider->Add(sequence.Get());
    auto document = MakeFake<FakeFixedDocument>();
    document->ticket = MakeTicketPart(TicketXml("<psf:Feature name=\"psk:DocumentCollate\"><psf:Option "
                                                "name=\"psk:Collated\"/></psf:Feature>"));
    provider->Add(document.Get());
    for (int i = 0; i < pages; ++i) provider->Add(MakeFake<FakeFixedPage>(u"/p.fpage", markup).Get());

    ComPtr<CCopyCollateFilter> filter;
    filter.Attach(new CCopyCollateFilter);
    filter->InitializeFilter(communicator, bag, control);
    // Only StartOperation is timed. It runs the job from the first part to the last, including the
    // flush of the collated copies held back until the pages are through.
    auto start = std::chrono::steady_clock::now();
    HRESULT hr = filter->StartOperation();
    double seconds = Seconds(start);
    // Originals and duplicates both count as pages here: 50 pages at 8 copies must give 400. A job
    // that dropped copies would look faster than it is, so the program exits instead of returning
    // a time.
    if (FAILED(hr) || consumer->CountOf(FakeConsumer::Kind::Page) != pages * copies) {
        std::fprintf(stderr, "job failed: 0x%08X\n", static_cast<unsigned>(hr));
        std::exit(1);
    }
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const int pages = argc > 1 ? std::atoi(argv[1]) : 50;
    const int elements = argc > 2 ? std::atoi(argv[2]) : 400;
    const std::string markup = Page(elements);

    // One duplicate of one page, many times: the cost of one parse and re-emission.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    double parseSeconds;
    {
        auto consumer = MakeFake<FakeConsumer>();
        auto source = MakeFake<FakeFixedPage>(u"/p.fpage", markup);
        const int rounds = 200;
        auto start = std::chrono::steady_clock::now();
        // Each round makes a fresh duplicate from the same source page and releases it at the end
        // of the round. The average over 200 rounds evens out timer noise.
        for (int i = 0; i < rounds; ++i) {
            ComPtr<IFixedPage> copy;
            if (FAILED(CreateDuplicatePage(consumer, &copy, source))) return 1;
        }
        parseSeconds = Seconds(start) / rounds;
        CoUninitialize();
    }
    std::printf("page: %zu bytes of markup, one duplicate %.3f ms\n", markup.size(), parseSeconds * 1000);
    for (int copies : {1, 2, 4, 8}) {
        double seconds = RunJob(pages, copies, markup);
        // The originals pass through, so only copies - 1 duplicates per page are charged: 50 pages
        // at 4 copies give 150 parses. A ratio near 1 means that each copy costs about a full
        // parse, and a lower one that copies of a page share work.
        double expected = parseSeconds * pages * (copies - 1);
        std::printf("copies %d: %d pages out in %.3f s, %.0f pages/s", copies, pages * copies, seconds,
                    pages * copies / seconds);
        // With one copy the expected time is zero, so no ratio is printed.
        if (copies > 1) std::printf(", ratio to %d parses: %.2f", pages * (copies - 1), seconds / expected);
        std::printf("\n");
    }
    return 0;
}
