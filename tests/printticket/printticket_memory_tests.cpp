// What a ticket may cost the provider: the bytes that libxml2 holds at once while a merge reads
// it, counted through libxml2's allocator hooks (so no figure depends on the machine).
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xmlmemory.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/printticket/printticket.h"
#include "platform/printticket/pt_cache.h"
#include "tests/xml/xml_test_support.h"

namespace {

std::atomic<long long> gHeld{0};
std::atomic<long long> gPeak{0};

void Held(long long delta) {
    long long now = gHeld += delta;
    long long peak = gPeak.load();
    while (now > peak && !gPeak.compare_exchange_weak(peak, now)) {
    }
}

void* CountedMalloc(size_t size) {
    void* p = std::malloc(size);
    if (p) Held(static_cast<long long>(malloc_usable_size(p)));
    return p;
}

void CountedFree(void* p) {
    if (!p) return;
    Held(-static_cast<long long>(malloc_usable_size(p)));
    std::free(p);
}

void* CountedRealloc(void* p, size_t size) {
    long long before = p ? static_cast<long long>(malloc_usable_size(p)) : 0;
    void* q = std::realloc(p, size);
    if (q) Held(static_cast<long long>(malloc_usable_size(q)) - before);
    return q;
}

char* CountedStrdup(const char* s) {
    size_t n = std::strlen(s) + 1;
    char* p = static_cast<char*>(CountedMalloc(n));
    if (p) std::memcpy(p, s, n);
    return p;
}

// Installed before the tests run; blocks that libxml2 took before are freed through free too.
const bool gHooked = [] {
    xmlMemSetup(CountedFree, CountedMalloc, CountedRealloc, CountedStrdup);
    xmlInitParser();
    return true;
}();

std::string Ticket(int features) {
    std::string t =
        "<f:PrintTicket xmlns:f=\"" PT_PRINT_SCHEMA_FRAMEWORK_URI "\" xmlns:k=\"" PT_PRINT_SCHEMA_KEYWORDS_URI
        "\" version=\"1\">";
    for (int i = 0; i < features; ++i) t += "<f:Feature name=\"k:J" + std::to_string(i) + "\"><f:Option/></f:Feature>";
    return t + "</f:PrintTicket>";
}

struct Cost {
    HRESULT hr;
    std::string error;
    long long peakBytes;  // most libxml2 bytes held at once during the merge, beyond those before
};

// A job merge of `delta` onto the printer's default ticket.
Cost MergeCost(const std::string& delta) {
    HPTPROVIDER p = nullptr;
    EXPECT_EQ(S_OK, PTOpenProvider(u"default", 1, &p));
    auto d = MemoryStream(delta), r = MemoryStream("");
    ComPtr<IStream> base = MemoryStream("");
    EXPECT_EQ(S_OK, PTGetDefaultPrintTicket(p, base));
    LARGE_INTEGER zero{};
    base->Seek(zero, STREAM_SEEK_SET, nullptr);
    pt::ClearCache();
    BSTR err = nullptr;
    gPeak = gHeld.load();
    const long long before = gHeld.load();
    Cost c{PTMergeAndValidatePrintTicket(p, base, d, kPTJobScope, r, &err), "", 0};
    c.peakBytes = gPeak.load() - before;
    c.error = Take(err);
    PTCloseProvider(p);
    return c;
}

TEST(TicketMemory, ATicketOverTheNodeLimitCostsNoMoreThanOneAtTheLimit) {
    ASSERT_TRUE(gHooked);
    ASSERT_EQ(kPTDefaultMaxTicketNodes, PTMaxTicketNodes());
    // Each feature is three nodes: Feature, its name attribute and Option.
    const int atLimit = static_cast<int>(kPTDefaultMaxTicketNodes / 3) - 10;
    Cost accepted = MergeCost(Ticket(atLimit));
    ASSERT_TRUE(SUCCEEDED(accepted.hr)) << accepted.error;
    ASSERT_GT(accepted.peakBytes, 0);
    for (int features : {18000, 180000}) {  // 0.9 MB and 9.6 MB of ticket
        const std::string ticket = Ticket(features);
        Cost refused = MergeCost(ticket);
        EXPECT_EQ(E_DELTA_PRINTTICKET_FORMAT, refused.hr) << features;
        EXPECT_NE(std::string::npos, refused.error.find("more than 10000 elements, attributes and other nodes"))
            << refused.error;
        // The parser's copy of the bytes, and no more nodes than a ticket at the limit.
        const long long bound = accepted.peakBytes + 2 * static_cast<long long>(ticket.size());
        EXPECT_LT(refused.peakBytes, bound) << features << " features";
    }
}

}  // namespace
