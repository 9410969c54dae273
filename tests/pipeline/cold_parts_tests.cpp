// Tests of part objects whose state waits in the spill file while they are not touched.
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "platform/pipeline/internal.h"

using namespace pipeline;

namespace {

// Asks NewPart for interface T and fills the new part through the writer it hands back. The writer
// is closed before the part is returned, because written bytes become the part's content at Close
// and not before.
template <class T>
ComPtr<T> Made(const char16_t* uri, const std::string& content) {
    ComPtr<T> part;
    ComPtr<IPrintWriteStream> w;
    EXPECT_EQ(S_OK, NewPart(uri, uuidof<T>(), reinterpret_cast<void**>(&part), &w));
    EXPECT_EQ(S_OK, WriteAll(w, content.data(), content.size()));
    EXPECT_EQ(S_OK, w->Close());
    return part;
}

// Goes through IPipelinePart, which document kinds answer too, so one helper reads any kind tested
// here. Each call opens a stream of its own and reads it to the end.
std::string Content(IUnknown* part) {
    ComPtr<IPrintReadStream> s;
    EXPECT_EQ(S_OK, ComQuery<IPipelinePart>(part)->GetContentStream(&s));
    std::string out;
    EXPECT_EQ(S_OK, ReadAll(s, &out));
    return out;
}

// Asking for the name counts as touching the part: the tests use this call to bring a cold part
// back, so calling it earlier than intended shifts the cold counts they compare.
std::u16string Name(IUnknown* part) {
    ComBstr uri;
    EXPECT_EQ(S_OK, ComQuery<IPipelinePart>(part)->GetPartUri(&uri));
    return FromBstr(uri);
}

// References held on `p` besides the caller's.
ULONG OtherRefs(IUnknown* p) {
    // Release returns the count that is left, so an AddRef and Release pair reads the count
    // without changing it. With the caller's reference alone the count goes 1, 2, 1 and the answer
    // is 0.
    p->AddRef();
    return p->Release() - 1;
}

// A small hot limit for one test, and parts made untouched after the one looked at.
class ColdParts : public ::testing::Test {
protected:
    static constexpr size_t kLimit = 16;
    void SetUp() override { SetHotPartLimit(kLimit); }
    // Drops the fillers while the small limit still holds, then resets the limit. The memory test
    // below sizes its bound by kDefaultHotPartLimit, so a limit left at 16 would not suit it.
    void TearDown() override {
        fillers.clear();
        SetHotPartLimit(0);
    }
    // Makes enough untouched parts that every part made before them has gone cold.
    void Crowd() {
        // Makes 8 * 16 = 128 parts and holds them in fillers, so they stay alive and crowd out
        // older parts instead of being freed at once.
        for (int i = 0; i < 8 * static_cast<int>(kLimit); ++i)
            fillers.push_back(Made<IPartBase>(u"/filler", "x"));
        // The hot count may run a little past the limit: 16 + 16 / 16 + 1 = 18 here.
        ASSERT_LE(HotPartCount(), kLimit + kLimit / 16 + 1);
    }
    std::vector<ComPtr<IPartBase>> fillers;
};

struct KindCase {
    const char* label;
    IID iid;
};

// Runs one part of each kind through the same steps: fill in what the kind can hold, crowd it out,
// read everything back, crowd it out again and free it. The ComQuery guards skip the setters and
// checks of interfaces the kind does not answer.
TEST_F(ColdParts, EveryKindKeepsWhatItHeldAndLetsGoOfItWhenFreedCold) {
    const KindCase kinds[] = {
        {"page", IID_IFixedPage},       {"ticket", IID_IPartPrintTicket},  {"font", IID_IPartFont},
        {"image", IID_IPartImage},      {"document", IID_IFixedDocument},  {"sequence", IID_IFixedDocumentSequence},
        {"xps document", IID_IXpsDocument}, {"plain", IID_IPartBase},
    };
    // Holds a character below U+0100 and one above it, so a name stored with one byte per
    // character would not compare equal after the part is read back.
    const std::u16string name = u"/D\u00FCr/\u20AC/Part.x";
    for (const KindCase& k : kinds) {
        SCOPED_TRACE(k.label);
        ComPtr<IUnknown> part;
        ComPtr<IPrintWriteStream> w;
        ASSERT_EQ(S_OK, NewPart(name.c_str(), k.iid, reinterpret_cast<void**>(&part), &w));
        ASSERT_EQ(S_OK, WriteAll(w, k.label, std::strlen(k.label)));
        ASSERT_EQ(S_OK, w->Close());
        // The writer is let go before the part is crowded out, so that part and pp are the
        // references the test itself keeps on it.
        w = nullptr;
        ComPtr<IPipelinePart> pp = ComQuery<IPipelinePart>(part);
        ComPtr<IPartBase> target = Made<IPartBase>(u"/target", "t");
        ComPtr<IPartPrintTicket> ticket = Made<IPartPrintTicket>(u"/pt.xml", "<t/>");
        ComPtr<IPartImage> image = Made<IPartImage>(u"/i.png", "png");
        ComPtr<IPartThumbnail> thumbnail = Made<IPartThumbnail>(u"/th.png", "thumb");
        ASSERT_EQ(S_OK, pp->SetContentType(u"custom/type"));
        ASSERT_EQ(S_OK, pp->AddRelationship(u"rel/one", u"/target", target, FALSE));
        ASSERT_EQ(S_OK, pp->AddRelationship(u"rel/two", u"http://x/", nullptr, TRUE));
        ASSERT_EQ(S_OK, pp->SetFontRestriction(Xps_Restricted_Font_Editable));
        if (auto base = ComQuery<IPartBase>(part)) ASSERT_EQ(S_OK, base->SetPartCompression(Compression_Fast));
        if (auto font = ComQuery<IPartFont>(part)) ASSERT_EQ(S_OK, font->SetFontOptions(Font_Obfusticate));
        if (auto page = ComQuery<IFixedPage>(part)) {
            ASSERT_EQ(S_OK, page->SetPrintTicket(ticket));
            ASSERT_EQ(S_OK, page->SetPagePart(image));
        }
        if (auto doc = ComQuery<IFixedDocument>(part)) ASSERT_EQ(S_OK, doc->SetPrintTicket(ticket));
        if (auto seq = ComQuery<IFixedDocumentSequence>(part)) ASSERT_EQ(S_OK, seq->SetPrintTicket(ticket));
        if (auto xps = ComQuery<IXpsDocument>(part)) ASSERT_EQ(S_OK, xps->SetThumbnail(thumbnail));

        Crowd();
        // Taken after Crowd and before the first touch. No part is made or freed in between, so
        // reading this one back must lower the count by exactly one.
        size_t cold = ColdPartCount();
        ASSERT_GT(cold, 0u);
        EXPECT_EQ(name, Name(part));  // the first touch reads the part back
        EXPECT_EQ(cold - 1, ColdPartCount());
        EXPECT_EQ(k.label, Content(part));
        ComBstr type;
        ASSERT_EQ(S_OK, pp->GetContentType(&type));
        EXPECT_EQ(u"custom/type", FromBstr(type));
        ASSERT_EQ(2u, pp->GetRelationshipCount());
        ComBstr relType, relTarget;
        ComPtr<IUnknown> relPart;
        BOOL external = TRUE;
        ASSERT_EQ(S_OK, pp->GetRelationship(0, &relType, &relTarget, &relPart, &external));
        EXPECT_EQ(u"rel/one", FromBstr(relType));
        // Compares addresses, not content: the relationship must lead back to the very object that
        // was added, not to a copy rebuilt from the file.
        EXPECT_EQ(static_cast<IUnknown*>(target.Get()), relPart.Get());
        EXPECT_FALSE(external);
        if (auto base = ComQuery<IPartBase>(part)) {
            EXPECT_EQ(name, [&] { ComBstr u; base->GetUri(&u); return FromBstr(u); }());
            EXpsCompression compression = Compression_Normal;
            EXPECT_EQ(S_OK, base->GetPartCompression(&compression));
            EXPECT_EQ(Compression_Fast, compression);
        }
        if (auto font = ComQuery<IPartFont>(part)) {
            ComBstr fontType;
            EXpsFontRestriction restriction = Xps_Restricted_Font_Installable;
            ASSERT_EQ(S_OK, font->GetFontProperties(&fontType, &restriction));
            EXPECT_EQ(Xps_Restricted_Font_Editable, restriction);
            EXPECT_EQ(Font_Obfusticate, [&] { EXpsFontOptions o; pp->GetFontOptions(&o); return o; }());
        }
        if (auto page = ComQuery<IFixedPage>(part)) {
            ComPtr<IPartPrintTicket> got;
            ASSERT_EQ(S_OK, page->GetPrintTicket(&got));
            EXPECT_EQ(ticket.Get(), got.Get());
            ComPtr<IUnknown> found;
            // The image was added as /i.png; it is asked for in capitals to show that the lookup
            // still ignores ASCII case once the page has been read back.
            ASSERT_EQ(S_OK, page->GetPagePart(u"/I.PNG", &found));
            EXPECT_EQ(static_cast<IUnknown*>(image.Get()), found.Get());
        }
        if (auto xps = ComQuery<IXpsDocument>(part)) {
            ComPtr<IPartThumbnail> got;
            ASSERT_EQ(S_OK, xps->GetThumbnail(&got));
            EXPECT_EQ(thumbnail.Get(), got.Get());
        }

        // Cold again, then freed while cold: what it held is let go.
        pp = nullptr;
        // GetRelationship gave out a reference on target. Kept, it would make OtherRefs(target)
        // answer 1 after the part is gone.
        relPart = nullptr;
        Crowd();
        cold = ColdPartCount();
        // The last reference goes while the part is cold, so its held objects must be released
        // from the stored state. The zero counts below show that no reference to them was lost in
        // the file.
        part = nullptr;
        EXPECT_EQ(cold - 1, ColdPartCount());
        EXPECT_EQ(0u, OtherRefs(target));
        EXPECT_EQ(0u, OtherRefs(ticket));
        EXPECT_EQ(0u, OtherRefs(image));
        EXPECT_EQ(0u, OtherRefs(thumbnail));
        fillers.clear();
    }
}

// Four readers go over 64 pages while this thread keeps making parts under a limit of 16, so pages
// are read back and swept out at the same time. Mismatches are counted in an atomic and judged
// after the join.
TEST_F(ColdParts, PagesTouchedFromOtherThreadsWhileTheSweepRunsReadBackWhole) {
    std::vector<ComPtr<IFixedPage>> pages;
    ComPtr<IPartImage> image = Made<IPartImage>(u"/i.png", "png");
    for (int i = 0; i < 64; ++i) {
        std::u16string name = u"/p" + Widen(std::to_string(i)) + u".fpage";
        pages.push_back(Made<IFixedPage>(name.c_str(), "page " + std::to_string(i)));
        ASSERT_EQ(S_OK, pages.back()->SetPagePart(image));
    }
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            for (int round = 0; !stop; ++round) {
                // The step of 7 shares no factor with 64, so a thread reaches each page once in 64
                // rounds. Thread 3 in round 10 takes (70 + 3) % 64 = page 9.
                size_t i = static_cast<size_t>(round * 7 + t) % pages.size();
                std::u16string expect = u"/p" + Widen(std::to_string(i)) + u".fpage";
                ComPtr<IUnknown> found;
                if (Name(pages[i]) != expect || Content(pages[i]) != "page " + std::to_string(i) ||
                    FAILED(pages[i]->GetPagePart(u"/i.png", &found)) || found.Get() != image.Get())
                    ++wrong;
            }
        });
    }
    // Each of these parts is freed at the end of its statement, so they add traffic without adding
    // to the parts that are held.
    for (int i = 0; i < 4000; ++i) Made<IPartBase>(u"/passing", "x");
    Crowd();
    // Set before the joins, since the readers loop until they see it.
    stop = true;
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(0, wrong.load());
    EXPECT_GT(ColdPartCount(), 0u);
}

// Pending duplicates of pages, as collated copies keep them: a page and a ticket of their own
// each, the same content, the page's resources. What each costs in memory stays a few words.
TEST(ColdPartsMemory, PendingDuplicatesOfPagesStayOutOfMemory) {
    // Each page and its ticket repeat the same two texts, so what grows per page is the state of
    // the parts and not their content.
    const std::string markup(700, 'm'), ticketXml(600, 't');
    ComPtr<IPartImage> image = Made<IPartImage>(u"/Resources/Images/i.png", std::string(6000, 'i'));
    ComPtr<IPartFont> font = Made<IPartFont>(u"/Resources/Fonts/f.odttf", std::string(4000, 'f'));
    constexpr int kFirst = 4000, kAll = 20000;
    std::vector<ComPtr<IFixedPage>> pending;
    // Reserved up front so that growth of the vector itself does not fall into the measured
    // stretch.
    pending.reserve(kAll);
    size_t heapAtFirst = 0;
    for (int i = 0; i < kAll; ++i) {
        // The heap is first read after 4000 pages, leaving start-up costs out. The rest is spread
        // over 16000 pages, so 160 bytes each allows a growth of 2560000 bytes.
        if (i == kFirst) heapAtFirst = mallinfo2().uordblks;
        std::u16string n = Widen(std::to_string(1000000 + i));
        ComPtr<IPartPrintTicket> ticket = Made<IPartPrintTicket>((u"/PT_CO_" + n + u".xml").c_str(), ticketXml);
        ComPtr<IFixedPage> page = Made<IFixedPage>((u"/Pad_page_" + n + u".xaml").c_str(), markup);
        ASSERT_EQ(S_OK, page->SetPrintTicket(ticket));
        ASSERT_EQ(S_OK, page->SetPagePart(image));
        ASSERT_EQ(S_OK, page->SetPagePart(font));
        pending.push_back(std::move(page));
    }
    double perPage = static_cast<double>(mallinfo2().uordblks - heapAtFirst) / (kAll - kFirst);
    EXPECT_LT(perPage, 160.0) << "bytes of memory per pending page and ticket";
    EXPECT_LE(ContentBytesInMemory(), MemoryBudget());
    // Each round makes two parts, 40000 in all; the bound lets twice the default hot limit of them
    // still be in memory.
    EXPECT_GE(ColdPartCount(), 2u * kAll - 2 * kDefaultHotPartLimit);

    // Sent in order, each read back whole.
    for (int i = 0; i < kAll; i += 997) {
        std::u16string n = Widen(std::to_string(1000000 + i));
        EXPECT_EQ(u"/Pad_page_" + n + u".xaml", Name(pending[i]));
        EXPECT_EQ(markup, Content(pending[i]));
        ComPtr<IPartPrintTicket> ticket;
        ASSERT_EQ(S_OK, pending[i]->GetPrintTicket(&ticket));
        EXPECT_EQ(u"/PT_CO_" + n + u".xml", Name(ticket));
        EXPECT_EQ(ticketXml, Content(ticket));
    }
    // The tickets go with their pages, which hold the last references to them. Image and font are
    // still held by the test, so a count of 0 also asks that neither of them is cold.
    pending.clear();
    EXPECT_EQ(0u, ColdPartCount());
    EXPECT_EQ(0u, OtherRefs(image));
    EXPECT_EQ(0u, OtherRefs(font));
}

}  // namespace
