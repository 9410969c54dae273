// Tests of the pipeline runtime: part objects, queues, pipes, property bag and the runner.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <malloc.h>

#include "host/messages.h"
#include "platform/pipeline/internal.h"
#include "platform/pipeline/runtime.h"

using namespace pipeline;
using namespace std::chrono_literals;

namespace {

// The job's failure as the host words it.
std::string Words(const JobReport& r) { return xpspipe::JobFailureText(r.failure); }

// Reads through IPipelinePart rather than IPartBase, because documents and sequences refuse
// IPartBase but still have content. What comes back is the content as last committed by a Close;
// bytes sitting in a write stream that is still open are not part of it.
std::string ReadPart(IUnknown* part) {
    ComPtr<IPipelinePart> p = ComQuery<IPipelinePart>(part);
    ComPtr<IPrintReadStream> s;
    EXPECT_EQ(S_OK, p->GetContentStream(&s));
    std::string out;
    EXPECT_EQ(S_OK, ReadAll(s, &out));
    return out;
}

// Reads from the stream's current position, not from its start. The budget test depends on that:
// after a Seek to ten bytes before the end, this returns just those ten bytes.
std::string ReadStream(IPrintReadStream* s) {
    std::string out;
    EXPECT_EQ(S_OK, ReadAll(s, &out));
    return out;
}

// Gives the name as narrow text, which is handy for comparing and printing. Tests whose names go
// beyond ASCII compare the UTF-16 text instead.
std::string UriOf(IUnknown* part) {
    ComBstr uri;
    ComQuery<IPipelinePart>(part)->GetPartUri(&uri);
    return Narrow(uri.Get());
}

// Makes a finished part of the kind T names. The stream is opened, written and closed even for
// empty content, and the Close is what commits the bytes, so a caller never gets a part with a
// write still pending.
template <class T>
ComPtr<T> MakePart(const char16_t* uri, const std::string& content = "") {
    ComPtr<T> part;
    ComPtr<IPrintWriteStream> w;
    // The interface id and the pointer type both come from T. They have to agree, since the cast
    // to void** removes the compiler's check that the pointer written here is really a T.
    EXPECT_EQ(S_OK, NewPart(uri, uuidof<T>(), reinterpret_cast<void**>(&part), &w));
    EXPECT_EQ(S_OK, WriteAll(w, content.data(), content.size()));
    EXPECT_EQ(S_OK, w->Close());
    return part;
}

// Collects what a stage writes.
class MemoryWriteStream final : public ComObject<IPrintWriteStream> {
public:
    HRESULT WriteBytes(const void* b, ULONG cb, ULONG* written) override {
        // The scripted failure is answered before anything is stored or counted, so `data` holds
        // just the bytes of writes that succeeded. The budget and failure tests read it as what
        // really reached the output.
        if (FAILED(failWith)) return failWith;
        std::lock_guard<std::mutex> lock(mu);
        data.append(static_cast<const char*>(b), cb);
        // Callers may pass null when they don't need the count, as TestFilter does for its
        // brackets and its copied bytes.
        if (written) *written = cb;
        return S_OK;
    }
    // Counts instead of sealing the stream, so a test can tell a job that closed its output once
    // from one that closed it twice or not at all. A job whose source fails is expected to leave
    // the count at 0.
    HRESULT Close() override {
        ++closes;
        return S_OK;
    }
    // Returns a copy made under the lock, so the text stays valid and unchanged even if another
    // thread appends afterwards.
    std::string Data() {
        std::lock_guard<std::mutex> lock(mu);
        return data;
    }
    std::atomic<int> closes{0};
    std::mutex mu;
    std::string data;
    HRESULT failWith = S_OK;  // what every write answers, when it is a failure
};

// ---- part objects ----------------------------------------------------------------------------

TEST(PartObjects, WriteStreamReplacesContentOnlyWhenClosed) {
    ComPtr<IFixedPage> page = MakePart<IFixedPage>(u"/Documents/1/Pages/1.fpage", "old markup");
    // Opened before the rewrite begins, this stream has to go on giving the old markup after the
    // page's content has been replaced. It is read only at the end, once the new content is in
    // place.
    ComPtr<IPrintReadStream> before;
    ASSERT_EQ(S_OK, page->GetStream(&before));

    ComPtr<IPrintWriteStream> w;
    ASSERT_EQ(S_OK, page->GetWriteStream(&w));
    ASSERT_EQ(S_OK, WriteAll(w, "new", 3));
    // Rewriting a page while reading it: the old content stays readable until Close.
    EXPECT_EQ("old markup", ReadPart(page));
    // A second write on the same stream appends to the first: 3 bytes "new" and 8 bytes " markup!"
    // must come out as the 11 bytes "new markup!", not as the last piece alone.
    ASSERT_EQ(S_OK, WriteAll(w, " markup!", 8));
    ASSERT_EQ(S_OK, w->Close());
    EXPECT_EQ("new markup!", ReadPart(page));
    // A stream opened before keeps reading what it started on.
    EXPECT_EQ("old markup", ReadStream(before));
    // A closed write stream refuses further bytes. Reading the page once more shows that the
    // refused write did not reach the committed content either.
    ULONG written = 0;
    EXPECT_TRUE(FAILED(w->WriteBytes("x", 1, &written)));
    EXPECT_EQ("new markup!", ReadPart(page));
}

TEST(PartObjects, AbandonedWriteStreamKeepsOldContent) {
    ComPtr<IPartFont> font = MakePart<IPartFont>(u"/Resources/a.ttf", "font bytes");
    {
        // The inner scope releases the writer without a Close. Releasing it must count as giving
        // up, so the seven bytes written are dropped and the font keeps what it had; committing on
        // release would leave "partial" as the content.
        ComPtr<IPrintWriteStream> w;
        ASSERT_EQ(S_OK, ComQuery<IPipelinePart>(font)->GetContentWriter(&w));
        WriteAll(w, "partial", 7);
    }
    EXPECT_EQ("font bytes", ReadPart(font));
}

TEST(PartObjects, LargeContentSpillsToFileAndReadsBack) {
    // With the threshold at 1000, the 5000 bytes are well past it. It goes back to 0 as soon as
    // the part is made, because it is a setting of the whole process and the reads below must work
    // whatever its value is.
    SetSpillThreshold(1000);
    std::string big;
    // The letters repeat every 23 bytes, a period that does not divide power-of-two block sizes,
    // so a block that is lost, repeated or read at the wrong offset changes the text.
    for (int i = 0; i < 5000; ++i) big += static_cast<char>('a' + i % 23);
    ComPtr<IPartImage> image = MakePart<IPartImage>(u"/Resources/i.png", big);
    SetSpillThreshold(0);
    EXPECT_EQ(big, ReadPart(image));
    ComPtr<IPrintReadStream> s;
    ASSERT_EQ(S_OK, image->GetStream(&s));
    ULONGLONG pos = 0;
    // Position 4990 leaves 10 of the 5000 bytes, while the buffer takes 64. The read must succeed
    // with the short count, and `got` then decides how much of the buffer is compared.
    ASSERT_EQ(S_OK, s->Seek(4990, STREAM_SEEK_SET, &pos));
    char buf[64];
    ULONG got = 0;
    BOOL eof = FALSE;
    ASSERT_EQ(S_OK, s->ReadBytes(buf, sizeof buf, &got, &eof));
    EXPECT_EQ(std::string(buf, got), big.substr(4990));
}

// Counts this process's open descriptors through /proc. The iterator's own descriptor on that
// folder is in the count each time, so a single result is one too high, but the difference between
// two results is right.
size_t OpenFileCount() {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n += e.is_symlink() ? 1 : 0;
    return n;
}

// Beyond the budget, the content of small parts goes to one shared temporary file: memory
// stays at the budget, no file is opened per part, and every part reads back what was written.
TEST(PartObjects, ContentBeyondTheMemoryBudgetGoesToAFileAndReadsBack) {
    const uint64_t budget = 64 * 1024;
    // About 2 MB of markup (2000 pages of a little over 1000 bytes) goes through a 64 KiB budget,
    // so nearly all of it has to leave memory while every page is still held.
    SetMemoryBudget(budget);
    uint64_t before = ContentBytesInMemory();
    size_t filesBefore = OpenFileCount();
    std::vector<ComPtr<IFixedPage>> pages;
    std::vector<std::string> markups;
    for (int i = 0; i < 2000; ++i) {
        // The page number makes each markup unique, so no two pages can share stored content and
        // hide the cost. Lengths vary from page to page too, which makes a wrong offset or length
        // in the shared file visible.
        std::string markup = "<FixedPage n=\"" + std::to_string(i) + "\">" + std::string(1000 + i % 37, 'a' + i % 26);
        pages.push_back(MakePart<IFixedPage>(u"/Pad_page.xaml", markup));
        markups.push_back(markup);
        // The allowance is the budget plus the markup just written. Checking inside the loop
        // catches a peak along the way that a single check at the end would miss.
        ASSERT_LE(ContentBytesInMemory(), before + budget + markup.size()) << "part " << i;
    }
    // One more descriptor is allowed for the shared file. If the file was already open before this
    // test, the count may also stay the same.
    EXPECT_LE(OpenFileCount(), filesBefore + 1) << "a file per spilled part";
    SetMemoryBudget(0);
    for (size_t i = 0; i < pages.size(); ++i) ASSERT_EQ(markups[i], ReadPart(pages[i])) << "part " << i;
    // Read at an offset too: the range of one part does not run into the next.
    ComPtr<IPrintReadStream> s;
    ASSERT_EQ(S_OK, pages[1500]->GetStream(&s));
    ULONGLONG pos = 0;
    // The end has to be the end of this page's range, not of the file behind it. Page 1500 has 499
    // later pages written after it, so a stream that measured from the file's end would give
    // another page's bytes.
    ASSERT_EQ(S_OK, s->Seek(-10, STREAM_SEEK_END, &pos));
    EXPECT_EQ(markups[1500].substr(markups[1500].size() - 10), ReadStream(s));
    pages.clear();
    EXPECT_EQ(before, ContentBytesInMemory());
}

// A part written while the budget is spent moves to a file of its own once it passes the
// staging size, and reads back whole.
TEST(PartObjects, LargePartWrittenPastTheBudgetReadsBack) {
    // A budget of one byte is spent by practically any content, so the 3 MiB image is past it from
    // the start of its write.
    SetMemoryBudget(1);
    std::string big;
    for (int i = 0; i < (3 << 20); ++i) big += static_cast<char>('A' + i % 53);
    uint64_t before = ContentBytesInMemory();
    ComPtr<IPartImage> image = MakePart<IPartImage>(u"/Resources/big.png", big);
    // Equality, not just a bound: with the image complete and still held, none of its 3 MiB may
    // count as content in memory.
    EXPECT_EQ(before, ContentBytesInMemory());
    SetMemoryBudget(0);
    EXPECT_EQ(big, ReadPart(image));
}

TEST(PartObjects, ReadStreamsAreIndependentAndSeekable) {
    ComPtr<IPartBase> part = MakePart<IPartBase>(u"/x.bin", "0123456789");
    ComPtr<IPrintReadStream> a, b;
    ASSERT_EQ(S_OK, part->GetStream(&a));
    ASSERT_EQ(S_OK, part->GetStream(&b));
    char buf[4];
    ULONG got = 0;
    BOOL eof = FALSE;
    ASSERT_EQ(S_OK, a->ReadBytes(buf, 4, &got, &eof));
    EXPECT_EQ("0123", std::string(buf, got));
    ASSERT_EQ(S_OK, b->ReadBytes(buf, 2, &got, &eof));
    EXPECT_EQ("01", std::string(buf, got));

    // The rows run in order on one stream, each starting where the last one ended. After 4 bytes
    // read: 0 from the current position gives 4, -1 from the end of 10 bytes gives 9, then 2, a
    // refused -3 that leaves 2, 2 + 3 = 5, 20 beyond the end, and an unknown origin that leaves
    // 20. Reordering rows changes the expected positions.
    struct Case {
        LONGLONG move;
        DWORD origin;
        HRESULT hr;
        ULONGLONG position;
    } cases[] = {
        {0, STREAM_SEEK_CUR, S_OK, 4},  {-1, STREAM_SEEK_END, S_OK, 9}, {2, STREAM_SEEK_SET, S_OK, 2},
        {-3, STREAM_SEEK_SET, STG_E_INVALIDFUNCTION, 2}, {3, STREAM_SEEK_CUR, S_OK, 5},
        {20, STREAM_SEEK_SET, S_OK, 20}, {0, 7, STG_E_INVALIDFUNCTION, 20},
    };
    for (const Case& c : cases) {
        ULONGLONG pos = 999;
        EXPECT_EQ(c.hr, a->Seek(c.move, c.origin, &pos)) << c.move << " from " << c.origin;
        ULONGLONG now = 0;
        // The position is asked for with a separate call, because a refused Seek need not fill in
        // `pos`. This shows that a refusal left the stream where it was.
        a->Seek(0, STREAM_SEEK_CUR, &now);
        EXPECT_EQ(c.position, now) << c.move << " from " << c.origin;
    }
    // Past the end: nothing read, end of file.
    ASSERT_EQ(S_OK, a->ReadBytes(buf, 4, &got, &eof));
    // The stream stands at 20 of 10 bytes. Reading there is not an error: it succeeds with a count
    // of zero and end of file set.
    EXPECT_EQ(0u, got);
    EXPECT_TRUE(eof);
    ASSERT_EQ(S_OK, b->ReadBytes(buf, 4, &got, &eof));
    // The second stream still continues from its own position 2, untouched by all the seeking on
    // the first. Six bytes remain there, so a read of four does not reach the end.
    EXPECT_EQ("2345", std::string(buf, got));
    EXPECT_FALSE(eof);
}

TEST(PartObjects, PageResourcesTicketAndIterator) {
    ComPtr<IFixedPage> page = MakePart<IFixedPage>(u"/p.fpage");
    ComPtr<IPartPrintTicket> ticket;
    // A page without a ticket answers "not found" rather than success with a null pointer, and the
    // out pointer stays null.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_FOUND), page->GetPrintTicket(&ticket));
    EXPECT_EQ(nullptr, ticket.Get());

    ComPtr<IPartFont> font = MakePart<IPartFont>(u"/Resources/Font.odttf", "f");
    ComPtr<IPartImage> image = MakePart<IPartImage>(u"/Resources/i.png", "i");
    ComPtr<IPartImage> image2 = MakePart<IPartImage>(u"/resources/I.PNG", "i2");
    EXPECT_EQ(S_OK, page->SetPagePart(font));
    EXPECT_EQ(S_OK, page->SetPagePart(image));
    EXPECT_EQ(S_OK, page->SetPagePart(image2));  // same name (names ignore ASCII case): replaces
    EXPECT_EQ(E_POINTER, page->SetPagePart(nullptr));

    ComPtr<IUnknown> found;
    // Asking with a third spelling finds the entry, and its content shows that the later image
    // took the earlier one's place instead of being added beside it.
    EXPECT_EQ(S_OK, page->GetPagePart(u"/RESOURCES/i.png", &found));
    EXPECT_EQ("i2", ReadPart(found));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_FOUND), page->GetPagePart(u"/nope", &found));

    ComPtr<IXpsPartIterator> it;
    ASSERT_EQ(S_OK, page->GetXpsPartIterator(&it));
    EXPECT_EQ(S_OK, page->DeleteResource(u"/Resources/Font.odttf"));  // the iterator is a snapshot
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_FOUND), page->DeleteResource(u"/Resources/Font.odttf"));
    std::vector<std::string> seen;
    for (it->Reset(); !it->IsDone(); it->Next()) {
        ComBstr uri;
        ComPtr<IUnknown> part;
        ASSERT_EQ(S_OK, it->Current(&uri, &part));
        seen.push_back(Narrow(uri.Get()) + "=" + ReadPart(part));
    }
    // The snapshot still lists the font deleted after it was taken. The replaced image keeps its
    // place in the order but shows the name of the part that replaced it, with that part's own
    // capitals.
    EXPECT_EQ((std::vector<std::string>{"/Resources/Font.odttf=f", "/resources/I.PNG=i2"}), seen);

    ComPtr<IPartPrintTicket> pt = MakePart<IPartPrintTicket>(u"/pt.xml", "<t/>");
    EXPECT_EQ(S_OK, page->SetPrintTicket(pt));
    ASSERT_EQ(S_OK, page->GetPrintTicket(&ticket));
    EXPECT_EQ(pt.Get(), ticket.Get());
}

// Attaching, replacing, finding and deleting each of many resources visits a few entries of
// the page's list, not the whole list; the list keeps its order and finds names case-blind.
TEST(PartObjects, EachOfManyResourcesCostsAFewEntryVisits) {
    constexpr int kCount = 4000;
    // The two stems differ in case alone, so "/r/i8.png" and "/R/I8.png" name the same resource.
    // Parts in `second` therefore replace those in `first` with the same number.
    auto name = [](const char* stem, int i) { return Widen(stem + std::to_string(i) + ".png"); };
    ComPtr<IFixedPage> page = MakePart<IFixedPage>(u"/p.fpage");
    std::vector<ComPtr<IPartImage>> first, second;
    for (int i = 0; i < kCount; ++i) first.push_back(MakePart<IPartImage>(name("/r/i", i).c_str(), "a"));
    for (int i = 0; i < kCount; i += 2) second.push_back(MakePart<IPartImage>(name("/R/I", i).c_str(), "b"));

    // The counter is read after all parts are made, so the difference taken later covers just the
    // calls on this page's list.
    uint64_t before = ResourceEntriesVisited();
    for (const auto& r : first) ASSERT_EQ(S_OK, page->SetPagePart(r));
    for (const auto& r : second) ASSERT_EQ(S_OK, page->SetPagePart(r));  // replaces the even ones
    // Deletes 1, 5, 9 and so on, a quarter of the entries, all from the odd ones that were not
    // replaced. What remains is 2000 entries with content "b" and 1000 with "a".
    for (int i = 1; i < kCount; i += 4) ASSERT_EQ(S_OK, page->DeleteResource(name("/r/I", i).c_str()));
    // Number 1 went in the loop above. Deleting it again must fail, even with a different
    // spelling, which shows that the lookup forgets an entry along with the list.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_FOUND), page->DeleteResource(name("/r/i", 1).c_str()));
    for (int i = 0; i < kCount; ++i) {
        ComPtr<IUnknown> found;
        HRESULT hr = page->GetPagePart(name("/R/i", i).c_str(), &found);
        if (i % 4 == 1) {
            ASSERT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_FOUND), hr) << i;
        } else {
            ASSERT_EQ(S_OK, hr) << i;
            ASSERT_EQ(i % 2 ? "a" : "b", ReadPart(found)) << i;
        }
    }
    ComPtr<IXpsPartIterator> it;
    ASSERT_EQ(S_OK, page->GetXpsPartIterator(&it));
    uint64_t visits = ResourceEntriesVisited() - before;
    // The limit is 25 x 4000 = 100,000 visits for about 11,000 calls, or roughly nine each. A scan
    // of the list for every resource would come to about 16 million, so the check separates the
    // two without depending on an exact cost.
    EXPECT_LT(visits, 25u * kCount) << "a pass over the list for each resource is about " << kCount * kCount;

    std::vector<int> order;
    for (it->Reset(); !it->IsDone(); it->Next()) {
        ComBstr uri;
        ComPtr<IUnknown> part;
        ASSERT_EQ(S_OK, it->Current(&uri, &part));
        std::string text = Narrow(uri.Get());
        // Both stems, "/r/i" and "/R/I", are four characters long, so the number starts at index 4
        // whichever part is listed; the conversion stops at the dot.
        order.push_back(std::stoi(text.substr(4)));
    }
    // The numbers must come out ascending with every fourth one missing. A replacement that moved
    // its entry to the end of the list would put the even numbers after the odd ones.
    std::vector<int> expected;
    for (int i = 0; i < kCount; ++i)
        if (i % 4 != 1) expected.push_back(i);
    EXPECT_EQ(expected, order);
}

// Names keep every code unit, those above 255 too, and are found without regard to ASCII case.
TEST(PartObjects, NamesKeepEveryCodeUnit) {
    // One letter that fits in eight bits, Greek and Cyrillic letters that don't, and a character
    // stored as a surrogate pair, which takes two code units. Narrowing a name to bytes anywhere
    // would damage the last two.
    const std::u16string names[] = {u"/caf\u00e9/Page.fpage", u"/\u03a9/\u0441\u0442\u0440.fpage", u"/\U0001F600.fpage"};
    for (const std::u16string& name : names) {
        ComPtr<IFixedPage> page = MakePart<IFixedPage>(name.c_str());
        ComBstr uri, partUri;
        ASSERT_EQ(S_OK, page->GetUri(&uri));
        ASSERT_EQ(S_OK, ComQuery<IPipelinePart>(page)->GetPartUri(&partUri));
        // Compared as UTF-16 with the string's own length, because converting to narrow text first
        // could hide a lost code unit.
        EXPECT_EQ(name, std::u16string(uri.Get(), uri.Length()));
        EXPECT_EQ(name, std::u16string(partUri.Get(), partUri.Length()));
        ComPtr<IFixedPage> holder = MakePart<IFixedPage>(u"/holder.fpage");
        ASSERT_EQ(S_OK, holder->SetPagePart(page));
        // Raises just a to z, so "café" becomes "CAFé" with its last letter unchanged. The lookup
        // has to treat the ASCII letters as equal and still match the other units exactly.
        std::u16string upper = name;
        for (char16_t& c : upper)
            if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
        ComPtr<IUnknown> found;
        EXPECT_EQ(S_OK, holder->GetPagePart(upper.c_str(), &found));
        EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_FOUND), holder->GetPagePart((name + u"x").c_str(), &found));
    }
}

// The copies of a page and their tickets are written one after another with the same bytes:
// their content is kept once, and each part still reads back its own.
TEST(PartObjects, EqualContentWrittenInARowIsKeptOnce) {
    // A 64 MiB budget keeps this content in memory, where its bytes can be counted exactly.
    SetMemoryBudget(64u << 20);
    const std::string markup = "<FixedPage>" + std::string(5000, 'c') + "</FixedPage>";
    uint64_t before = ContentBytesInMemory();
    std::vector<ComPtr<IFixedPage>> copies;
    for (int i = 0; i < 7; ++i) copies.push_back(MakePart<IFixedPage>(u"/Pad_page.xaml", markup));
    // Seven copies of 5023 bytes (11 for the opening tag, 5000, and 12 for the closing one) must
    // add 5023 to the count, not 35,161.
    EXPECT_EQ(before + markup.size(), ContentBytesInMemory());
    // Dropping the first character and adding one at the end keeps the length but changes the
    // bytes, so a comparison by size alone would wrongly share this content with the copies.
    ComPtr<IFixedPage> other = MakePart<IFixedPage>(u"/other.xaml", markup.substr(1) + ">");
    EXPECT_EQ(before + 2 * markup.size(), ContentBytesInMemory()) << "other bytes of the same size";
    for (const auto& copy : copies) EXPECT_EQ(markup, ReadPart(copy));
    EXPECT_EQ(markup.substr(1) + ">", ReadPart(other));
    // Freeing six of the seven holders must leave the shared bytes in place for the last one. The
    // count stays at two contents until that copy and the other page are gone as well, and then
    // returns to where it started.
    copies.resize(1);
    EXPECT_EQ(markup, ReadPart(copies[0]));
    EXPECT_EQ(before + 2 * markup.size(), ContentBytesInMemory());
    copies.clear();
    other = nullptr;
    EXPECT_EQ(before, ContentBytesInMemory());
    SetMemoryBudget(0);
}

// Contents whose hashes are equal but whose bytes differ are never shared: with every hash the
// same, each part reads back its own bytes, in memory and in the shared file past the budget,
// while equal bytes are still kept once.
TEST(PartObjects, ContentsOfEqualHashButOtherBytesAreNotShared) {
    // Every content now has the same hash, so the hash can't tell any two apart and the decision
    // to share rests on comparing the bytes.
    SetContentHash([](const uint8_t*, size_t) -> uint64_t { return 42; });
    const std::string texts[] = {"<p>same size: A</p>", "<p>same size: B</p>", "<p>another size</p>", "<p>same size: A</p>"};
    // The first round keeps the contents in memory, the second, with a budget of one byte, puts
    // them past it. Sharing is decided in both places, so both have to withstand equal hashes.
    for (uint64_t budget : {uint64_t(64) << 20, uint64_t(1)}) {
        SCOPED_TRACE(budget);
        SetMemoryBudget(budget);
        uint64_t before = ContentBytesInMemory();
        std::vector<ComPtr<IFixedPage>> pages;
        for (const std::string& t : texts) pages.push_back(MakePart<IFixedPage>(u"/p.fpage", t));
        if (budget > 1) {
            // The fourth text equals the first and must add nothing, although two others were
            // written in between: three distinct texts of 19 bytes make 57. With a budget of one
            // byte the memory count says nothing about sharing, so that round is checked by
            // reading back.
            EXPECT_EQ(before + texts[0].size() + texts[1].size() + texts[2].size(), ContentBytesInMemory());
        }
        for (size_t i = 0; i < pages.size(); ++i) EXPECT_EQ(texts[i], ReadPart(pages[i])) << i;
    }
    SetMemoryBudget(0);
    // The hash is a process-wide setting. Taking the test's one out again keeps later tests from
    // running with every content colliding.
    SetContentHash(nullptr);
}

// Past the budget the same holds for content in the shared file.
TEST(PartObjects, EqualContentPastTheBudgetIsKeptOnceAndReadsBack) {
    SetMemoryBudget(1);
    std::vector<ComPtr<IPartPrintTicket>> tickets;
    std::vector<std::string> texts;
    for (int i = 0; i < 30; ++i) {
        // Dividing by 3 gives runs of three equal tickets, so 30 parts carry 10 different texts.
        // Each run is followed by other bytes of similar length, which would show up here if a
        // ticket were given its neighbour's range.
        texts.push_back("<PrintTicket n=\"" + std::to_string(i / 3) + "\"/>");
        tickets.push_back(MakePart<IPartPrintTicket>(u"/PT_CO.xml", texts.back()));
    }
    SetMemoryBudget(0);
    for (size_t i = 0; i < tickets.size(); ++i) EXPECT_EQ(texts[i], ReadPart(tickets[i])) << i;
}

TEST(PartObjects, KindsAnswerTheirInterfacesOnly) {
    struct Case {
        const char16_t* uri;
        const IID* riid;
        std::vector<const IID*> answers;
        std::vector<const IID*> refuses;
        const char* contentType;
    } cases[] = {
        {u"/a.fpage", &IID_IFixedPage, {&IID_IPartBase, &IID_IPipelinePart}, {&IID_IFixedDocument, &IID_IPartPrintTicket},
         "application/vnd.ms-package.xps-fixedpage+xml"},
        {u"/t.xml", &IID_IPartPrintTicket, {&IID_IPartBase}, {&IID_IFixedPage, &IID_IXpsDocument, &IID_IFixedDocument},
         "application/vnd.ms-printing.printticket+xml"},
        {u"/f.odttf", &IID_IPartFont, {&IID_IPartBase}, {&IID_IFixedPage},
         "application/vnd.ms-package.obfuscated-opentype"},
        {u"/f.ttf", &IID_IPartFont, {&IID_IPartBase}, {&IID_IPartImage}, "application/vnd.ms-opentype"},
        {u"/i.JPG", &IID_IPartImage, {&IID_IPartBase}, {&IID_IPartFont}, "image/jpeg"},
        {u"/d.fdoc", &IID_IFixedDocument, {&IID_IPipelinePart}, {&IID_IPartBase, &IID_IFixedPage},
         "application/vnd.ms-package.xps-fixeddocument+xml"},
        {u"/s.fdseq", &IID_IFixedDocumentSequence, {&IID_IPipelinePart}, {&IID_IFixedDocument, &IID_IPartBase},
         "application/vnd.ms-package.xps-fixeddocumentsequence+xml"},
        {u"/r.dict", &IID_IPartResourceDictionary, {&IID_IPartBase}, {&IID_IFixedPage},
         "application/vnd.ms-package.xps-resourcedictionary+xml"},
    };
    for (const Case& c : cases) {
        ComPtr<IUnknown> part;
        ASSERT_EQ(S_OK, NewPart(c.uri, *c.riid, reinterpret_cast<void**>(&part), nullptr)) << Narrow(c.uri);
        for (const IID* iid : c.answers) {
            ComPtr<IUnknown> q;
            EXPECT_EQ(S_OK, part->QueryInterface(*iid, reinterpret_cast<void**>(&q))) << Narrow(c.uri);
        }
        for (const IID* iid : c.refuses) {
            ComPtr<IUnknown> q;
            EXPECT_EQ(E_NOINTERFACE, part->QueryInterface(*iid, reinterpret_cast<void**>(&q))) << Narrow(c.uri);
        }
        ComBstr type;
        ComQuery<IPipelinePart>(part)->GetContentType(&type);
        EXPECT_EQ(c.contentType, Narrow(type.Get())) << Narrow(c.uri);
        EXPECT_EQ(Narrow(c.uri), UriOf(part));
    }
    ComPtr<IUnknown> none;
    // An interface that is no part kind is refused as such, while an empty name is a bad argument
    // even when the kind is valid.
    EXPECT_EQ(E_NOINTERFACE, NewPart(u"/x", IID_IPrintReadStream, reinterpret_cast<void**>(&none), nullptr));
    EXPECT_EQ(E_INVALIDARG, NewPart(u"", IID_IFixedPage, reinterpret_cast<void**>(&none), nullptr));
}

TEST(PartObjects, FontPropertiesAndOptions) {
    ComPtr<IPartFont> font = MakePart<IPartFont>(u"/Resources/f.ttf");
    // The name ends in .ttf, which by itself gives the plain font type. The type set here has to
    // win over the one that follows from the name.
    ComBstr type(u"application/vnd.ms-package.obfuscated-opentype");
    EXPECT_EQ(S_OK, font->SetFontContent(type));
    EXPECT_EQ(S_OK, font->SetFontOptions(Font_Obfusticate));
    // A value outside the enumeration is refused, and the option set just before has to survive
    // it, as the last check of this test shows.
    EXPECT_EQ(E_INVALIDARG, font->SetFontOptions(static_cast<EXpsFontOptions>(7)));
    ComPtr<IPipelinePart> details = ComQuery<IPipelinePart>(font);
    // The restriction is set through IPipelinePart and read through IPartFont, and the options go
    // the other way round. Both interfaces must therefore work on the same state of the part.
    ASSERT_EQ(S_OK, details->SetFontRestriction(Xps_Restricted_Font_PreviewPrint));
    ComBstr got;
    EXpsFontRestriction restriction{};
    ASSERT_EQ(S_OK, font->GetFontProperties(&got, &restriction));
    EXPECT_EQ("application/vnd.ms-package.obfuscated-opentype", Narrow(got.Get()));
    EXPECT_EQ(Xps_Restricted_Font_PreviewPrint, restriction);
    EXpsFontOptions options = Font_Normal;
    ASSERT_EQ(S_OK, details->GetFontOptions(&options));
    EXPECT_EQ(Font_Obfusticate, options);
}

// ---- queues and pipes ------------------------------------------------------------------------

// Also where one part taken is less than the batch the queue hands over at once.
TEST(PartQueue, SenderBlocksAtCapacityUntilAPartIsTaken) {
    for (size_t capacity : {2, 8}) {
        SCOPED_TRACE(capacity);
        PartQueueEnds q = NewPartQueue(capacity);
        ComPtr<IFixedPage> page = MakePart<IFixedPage>(u"/p.fpage");
        // Filling the queue exactly to its capacity must not block, so these sends run on the
        // test's own thread; a queue that counted one too few would hang here.
        for (size_t i = 0; i < capacity; ++i) EXPECT_EQ(S_OK, q.consumer->SendFixedPage(page));
        auto next = std::async(std::launch::async, [&] { return q.consumer->SendFixedPage(page); });
        // A timeout is the expected answer: it means the extra send is still waiting. The waits
        // for success further on allow 60 seconds, so a slow machine doesn't fail them, and they
        // return as soon as the call does.
        EXPECT_EQ(std::future_status::timeout, next.wait_for(100ms));
        EXPECT_EQ(capacity, QueueLength(*q.queue));
        ComPtr<IUnknown> part;
        ASSERT_EQ(S_OK, q.provider->GetXpsPart(&part));
        EXPECT_EQ(std::future_status::ready, next.wait_for(60s));
        EXPECT_EQ(S_OK, next.get());
        // One part out and the waiting one in brings the length back to capacity. A higher count
        // would mean that the sender was let in without room.
        EXPECT_EQ(capacity, QueueLength(*q.queue));
    }
}

TEST(PartQueue, ReceiverBlocksUntilAPartOrTheEnd) {
    PartQueueEnds q = NewPartQueue(4);
    // The name is turned into text inside the task, with "null" standing for no part, so a failure
    // message shows what arrived.
    auto first = std::async(std::launch::async, [&] {
        ComPtr<IUnknown> part;
        HRESULT hr = q.provider->GetXpsPart(&part);
        return std::make_pair(hr, part ? UriOf(part) : std::string("null"));
    });
    EXPECT_EQ(std::future_status::timeout, first.wait_for(100ms));
    ComPtr<IFixedDocument> doc = MakePart<IFixedDocument>(u"/d.fdoc");
    ASSERT_EQ(S_OK, q.consumer->SendFixedDocument(doc));
    EXPECT_EQ(std::make_pair(S_OK, std::string("/d.fdoc")), first.get());

    auto second = std::async(std::launch::async, [&] {
        ComPtr<IUnknown> part;
        HRESULT hr = q.provider->GetXpsPart(&part);
        return std::make_pair(hr, part.Get() == nullptr);
    });
    EXPECT_EQ(std::future_status::timeout, second.wait_for(100ms));
    // Closing the sender has to wake a receiver that is already waiting, not just answer later
    // calls. It gets success with a null part, which is how the end of the parts is told apart
    // from a failure.
    ASSERT_EQ(S_OK, q.consumer->CloseSender());
    EXPECT_EQ(std::make_pair(S_OK, true), second.get());
    // The end stays the end, and nothing more can be sent.
    ComPtr<IUnknown> part;
    EXPECT_EQ(S_OK, q.provider->GetXpsPart(&part));
    EXPECT_EQ(nullptr, part.Get());
    EXPECT_TRUE(FAILED(q.consumer->SendFixedDocument(doc)));
}

TEST(PartQueue, PartsArriveInOrderAcrossThreads) {
    PartQueueEnds q = NewPartQueue(3);
    constexpr int kParts = 200;
    std::thread sender([&] {
        for (int i = 0; i < kParts; ++i) {
            std::u16string uri = Widen("/p" + std::to_string(i) + ".fpage");
            ComPtr<IFixedPage> page;
            // The part comes from the queue's own consumer, as a filter would get it. No stream is
            // asked for, so the page has no content and just its name travels.
            q.consumer->GetNewEmptyPart(uri.c_str(), IID_IFixedPage, reinterpret_cast<void**>(&page), nullptr);
            q.consumer->SendFixedPage(page);
        }
        // Without this the receiving loop would wait for ever after the last page, since a null
        // part is its way out.
        q.consumer->CloseSender();
    });
    int n = 0;
    bool inOrder = true;
    for (;;) {
        ComPtr<IUnknown> part;
        ASSERT_EQ(S_OK, q.provider->GetXpsPart(&part));
        if (!part) break;
        // The flag is only ever cleared, so one part out of place is remembered to the end and
        // reported once instead of for every part after it.
        inOrder = inOrder && UriOf(part) == "/p" + std::to_string(n) + ".fpage";
        ++n;
        EXPECT_LE(QueueLength(*q.queue), 3u);
    }
    sender.join();
    EXPECT_EQ(kParts, n);
    EXPECT_TRUE(inOrder);
}

TEST(BytePipe, CarriesBytesThroughASmallBufferAndEndsWithEof) {
    // Seven bytes of room against writes of 333 and reads of up to 100: every full write has to be
    // passed on in many pieces, with both sides waiting for each other over and over.
    BytePipeEnds p = NewBytePipe(7);
    std::string data;
    // Stepping by 31, an odd number, runs through all 256 byte values, zero included, so a pipe
    // that treated the bytes as text would be caught.
    for (int i = 0; i < 10000; ++i) data += static_cast<char>(i * 31);
    std::thread writer([&] {
        for (size_t off = 0; off < data.size(); off += 333) {
            size_t n = std::min<size_t>(333, data.size() - off);
            ULONG written = 0;
            EXPECT_EQ(S_OK, p.writer->WriteBytes(data.data() + off, static_cast<ULONG>(n), &written));
            // A write returns once all its bytes are accepted, never with a partial count, even
            // though the pipe holds seven at a time. There are 31 writes: 30 of 333 bytes and a
            // last one of 10.
            EXPECT_EQ(n, written);
        }
        p.writer->Close();
    });
    std::string got;
    char buf[100];
    for (;;) {
        ULONG n = 0;
        BOOL eof = FALSE;
        ASSERT_EQ(S_OK, p.reader->ReadBytes(buf, sizeof buf, &n, &eof));
        got.append(buf, n);
        if (eof) {
            // End of file comes by itself, in a read that carries no bytes; a read without it must
            // bring at least one. A caller can therefore treat zero bytes as the end.
            EXPECT_EQ(0u, n);
            break;
        }
        EXPECT_GT(n, 0u);
    }
    writer.join();
    EXPECT_EQ(data, got);
    // Starts at 1, so the zero expected below must have been written by the call. Reading after
    // the end keeps answering end of file instead of waiting or failing.
    ULONG n = 1;
    BOOL eof = FALSE;
    EXPECT_EQ(S_OK, p.reader->ReadBytes(buf, sizeof buf, &n, &eof));
    EXPECT_TRUE(eof);
    EXPECT_EQ(0u, n);
    ULONGLONG pos = 0;
    // Seeking by zero from the current position is allowed, as a way to ask how many bytes have
    // been read: 10,000 here. Going back to the start is refused, because the bytes read have left
    // the pipe.
    EXPECT_EQ(S_OK, p.reader->Seek(0, STREAM_SEEK_CUR, &pos));
    EXPECT_EQ(data.size(), pos);
    EXPECT_TRUE(FAILED(p.reader->Seek(0, STREAM_SEEK_SET, &pos)));
}

TEST(Cancellation, UnblocksEveryBlockedCallAtOnce) {
    PartQueueEnds full = NewPartQueue(1);
    PartQueueEnds empty = NewPartQueue(1);
    BytePipeEnds fullPipe = NewBytePipe(4);
    BytePipeEnds emptyPipe = NewBytePipe(4);
    ComPtr<IFixedPage> page = MakePart<IFixedPage>(u"/p.fpage");
    // Capacity is one page and four bytes, so one send and one write fill the two "full" ends. The
    // other two stay empty, and together they give one call of each blocking kind: send, get,
    // write and read.
    ASSERT_EQ(S_OK, full.consumer->SendFixedPage(page));
    ASSERT_EQ(S_OK, fullPipe.writer->WriteBytes("abcd", 4, nullptr));

    auto send = std::async(std::launch::async, [&] { return full.consumer->SendFixedPage(page); });
    auto get = std::async(std::launch::async, [&] {
        ComPtr<IUnknown> part;
        return empty.provider->GetXpsPart(&part);
    });
    auto write = std::async(std::launch::async, [&] { return fullPipe.writer->WriteBytes("efgh", 4, nullptr); });
    auto read = std::async(std::launch::async, [&] {
        char b[4];
        ULONG n = 0;
        BOOL eof = FALSE;
        return emptyPipe.reader->ReadBytes(b, 4, &n, &eof);
    });
    // All four tasks were started together, so the first wait gives them most of the time to reach
    // their blocking call and the later ones can be shorter.
    EXPECT_EQ(std::future_status::timeout, send.wait_for(50ms));
    EXPECT_EQ(std::future_status::timeout, get.wait_for(10ms));
    EXPECT_EQ(std::future_status::timeout, write.wait_for(10ms));
    EXPECT_EQ(std::future_status::timeout, read.wait_for(10ms));

    Cancel(*full.queue);
    Cancel(*empty.queue);
    Cancel(*fullPipe.pipe);
    Cancel(*emptyPipe.pipe);
    for (auto* f : {&send, &get, &write, &read}) {
        ASSERT_EQ(std::future_status::ready, f->wait_for(60s));
        EXPECT_EQ(kCancelled, f->get());
    }
    // Later calls fail as well, also on the ends that were not blocked.
    ComPtr<IUnknown> part;
    // The page and the four bytes that were waiting are not handed out any more. Cancelling
    // overrides what is queued, so a stage can't carry on with leftovers after the job has failed.
    EXPECT_EQ(kCancelled, full.provider->GetXpsPart(&part));
    EXPECT_EQ(kCancelled, empty.consumer->SendFixedPage(page));
    char b[4];
    ULONG n = 0;
    BOOL eof = FALSE;
    EXPECT_EQ(kCancelled, fullPipe.reader->ReadBytes(b, 4, &n, &eof));
    EXPECT_EQ(kCancelled, emptyPipe.writer->WriteBytes("x", 1, nullptr));
}

// ---- property bag and stream factory --------------------------------------------------------

TEST(PropertyBag, KeepsCopiesAndAnswersNotFound) {
    ComPtr<IPrintPipelinePropertyBag> bag;
    ASSERT_EQ(S_OK, NewPropertyBag(&bag));
    // A plain VARIANT set up by hand, so it is known to be empty before the call. After "not
    // found" it must still be empty, which means the caller has nothing to release.
    VARIANT v;
    VariantInit(&v);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_FOUND), bag->GetProperty(u"PaperSize", &v));
    EXPECT_EQ(VT_EMPTY, v.vt);

    {
        ComVariant letter(u"Letter");
        ASSERT_EQ(S_OK, bag->AddProperty(u"PaperSize", &letter));
    }  // the caller's value is gone; the bag has its own copy
    ComVariant got;
    ASSERT_EQ(S_OK, bag->GetProperty(u"PaperSize", &got));
    ASSERT_EQ(VT_BSTR, got.vt);
    EXPECT_EQ("Letter", Narrow(got.bstrVal));
    got.bstrVal[0] = u'X';  // the caller owns the copy it got
    ComVariant again;
    ASSERT_EQ(S_OK, bag->GetProperty(u"PaperSize", &again));
    EXPECT_EQ("Letter", Narrow(again.bstrVal));

    ComVariant a4(u"A4");
    // Adding under a name that exists replaces the value; there is no separate call for changing
    // one.
    ASSERT_EQ(S_OK, bag->AddProperty(u"PaperSize", &a4));
    ComVariant replaced;
    ASSERT_EQ(S_OK, bag->GetProperty(u"PaperSize", &replaced));
    EXPECT_EQ("A4", Narrow(replaced.bstrVal));
    // DeleteProperty answers a plain yes or no, not an HRESULT, so it is checked as a truth value.
    // The second call finds nothing and says so.
    EXPECT_TRUE(bag->DeleteProperty(u"PaperSize"));
    EXPECT_FALSE(bag->DeleteProperty(u"PaperSize"));
    ComVariant gone;
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_FOUND), bag->GetProperty(u"PaperSize", &gone));
}

TEST(PropertyBag, ObjectValuesAndConcurrentUse) {
    ComPtr<IPrintPipelinePropertyBag> bag;
    ASSERT_EQ(S_OK, NewPropertyBag(&bag));
    ComPtr<IPrintReadStreamFactory> factory;
    ASSERT_EQ(S_OK, NewReadStreamFactory("<ticket/>", 9, &factory));
    {
        // The cast makes the value an object reference (VT_UNKNOWN), the type the readers below
        // check for. The local variant ends with this block, so the bag needs a reference of its
        // own.
        ComVariant v(static_cast<IUnknown*>(factory.Get()));
        ASSERT_EQ(S_OK, bag->AddProperty(kPropertyPerUserPrintTicket, &v));
    }
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    // Every thread writes under its own name, p0 to p3, while all of them read the one shared
    // object, so additions and lookups overlap. With 4 threads of 200 rounds, each of the 800
    // lookups must succeed.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                ComVariant n(static_cast<LONG>(i));
                std::u16string name = Widen("p" + std::to_string(t));
                bag->AddProperty(name.c_str(), &n);
                ComVariant v;
                if (SUCCEEDED(bag->GetProperty(kPropertyPerUserPrintTicket, &v)) && v.vt == VT_UNKNOWN) {
                    ComPtr<IPrintReadStreamFactory> f = ComQuery<IPrintReadStreamFactory>(v.punkVal);
                    // A stream is asked for in every round. Threads reading from one shared stream
                    // would move each other's position and get pieces of the text.
                    ComPtr<IPrintReadStream> s;
                    if (f && SUCCEEDED(f->GetStream(&s)) && ReadStream(s) == "<ticket/>") ++good;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(800, good.load());
    ComVariant last;
    ASSERT_EQ(S_OK, bag->GetProperty(u"p3", &last));
    EXPECT_EQ(VT_I4, last.vt);
    // The last round of thread 3 stored 199, and no later write of another thread may have
    // replaced it.
    EXPECT_EQ(199, last.lVal);
}

// ---- the runner ------------------------------------------------------------------------------

// A filter of the tests: takes what its communicator gives and behaves as scripted.
// Leaves `text` as this thread's error object, as a failing call does.
void LeaveErrorInfo(const std::string& text) {
    // The description is set through ICreateErrorInfo, but SetErrorInfo takes the object's
    // IErrorInfo side, hence the query. COM keeps the error object per thread, so this has to run
    // on the thread whose call is about to fail.
    ComPtr<ICreateErrorInfo> create;
    ASSERT_EQ(S_OK, CreateErrorInfo(&create));
    std::u16string wide = Widen(text);
    ASSERT_EQ(S_OK, create->SetDescription(wide.data()));
    ComPtr<IErrorInfo> info = ComQuery<IErrorInfo>(create.Get());
    ASSERT_TRUE(info);
    ASSERT_EQ(S_OK, SetErrorInfo(0, info));
}

// The mode picks the behaviour of Run. StartOperation does the work, and ShutdownOperation can
// arrive from another thread meanwhile, so the flags and counters they share are atomic. Both
// paths report through Finish, and the counters stay readable after the job because the test holds
// the filter.
class TestFilter final : public ComObject<IPrintPipelineFilter> {
public:
    // NeverFinish passes parts like PassParts but returns without reporting the finish, and
    // NoCloseSender reports it but leaves its output open. WaitForShutdown takes no parts at all,
    // so nothing but a shutdown call can end it.
    enum class Mode { PassParts, PassBytes, FailOnSecondPart, NeverFinish, NoCloseSender, WaitForShutdown };
    explicit TestFilter(Mode m) : mode(m) {}
    HRESULT InitializeFilter(IInterFilterCommunicator* c, IPrintPipelinePropertyBag* b,
                             IPrintPipelineManagerControl* m) override {
        comm = c;
        bag = b;
        control = m;
        return S_OK;
    }
    HRESULT ShutdownOperation() override {
        ++shutdowns;
        // Set before the finish is reported, so that a Run ending from here on is seen as stopped:
        // it does not ask for another shutdown, and StartOperation answers success.
        stop = true;
        Finish();
        return S_OK;
    }
    HRESULT StartOperation() override {
        HRESULT hr = Run();
        if (mode != Mode::NeverFinish) Finish();
        // After a shutdown, a call that failed because its queue was cancelled is a result of the
        // stop and not a failure of this filter, so the code is replaced by S_OK.
        return stop ? S_OK : hr;
    }

    Mode mode;
    std::string errorText;  // left as the thread's error object when it fails
    std::atomic<int> shutdowns{0};
    std::atomic<bool> stop{false};
    std::atomic<int> partsSeen{0};
    ComPtr<IInterFilterCommunicator> comm;
    ComPtr<IPrintPipelinePropertyBag> bag;
    ComPtr<IPrintPipelineManagerControl> control;

private:
    void Finish() {
        // ShutdownOperation and StartOperation may both get here, at the same time or one after
        // the other. The exchange lets just the first one through, so the runner hears of the
        // finish once.
        if (!finished.exchange(true)) control->FilterFinished();
    }
    HRESULT Run() {
        // The ends are asked for as plain objects and queried for the kind the mode needs. If the
        // stage was declared with the wrong stream kind, the query comes back empty and Run gives
        // E_NOINTERFACE, which the test of wrong declarations relies on.
        ComPtr<IUnknown> r, w;
        HRESULT hr = comm->RequestReader(reinterpret_cast<void**>(&r));
        if (SUCCEEDED(hr)) hr = comm->RequestWriter(reinterpret_cast<void**>(&w));
        if (FAILED(hr)) return hr;
        if (mode == Mode::PassBytes) {
            ComPtr<IPrintReadStream> in = ComQuery<IPrintReadStream>(r);
            ComPtr<IPrintWriteStream> out = ComQuery<IPrintWriteStream>(w);
            if (!in || !out) return E_NOINTERFACE;
            // The brackets mark where this filter's own output starts and ends. Finding both
            // around the package shows that the bytes went through the filter, and that it saw the
            // end of its input before it closed.
            out->WriteBytes("[", 1, nullptr);
            char buf[4096];
            for (;;) {
                ULONG n = 0;
                BOOL eof = FALSE;
                hr = in->ReadBytes(buf, sizeof buf, &n, &eof);
                if (FAILED(hr)) return hr;
                if (n) out->WriteBytes(buf, n, nullptr);
                if (eof || n == 0) break;
            }
            out->WriteBytes("]", 1, nullptr);
            return out->Close();
        }
        ComPtr<IXpsDocumentProvider> in = ComQuery<IXpsDocumentProvider>(r);
        ComPtr<IXpsDocumentConsumer> out = ComQuery<IXpsDocumentConsumer>(w);
        if (!in || !out) return E_NOINTERFACE;
        if (mode == Mode::WaitForShutdown) {
            while (!stop) std::this_thread::sleep_for(1ms);
            // Closes its output although it sent nothing, so a stage after it sees an end instead
            // of waiting for a part.
            out->CloseSender();
            return S_OK;
        }
        for (;;) {
            if (stop) break;
            ComPtr<IUnknown> part;
            hr = in->GetXpsPart(&part);
            if (FAILED(hr)) break;
            if (!part) break;
            // The count goes up for every part in every mode. Failing on the second one means that
            // the first was passed on; in a TestJob the second part is the sequence, so failures
            // name /FixedDocSeq.fdseq.
            if (++partsSeen == 2 && mode == Mode::FailOnSecondPart) {
                // The error object has to be left here, on the filter's own thread and before the
                // failure is reported, for its text to become the detail of the failure.
                if (!errorText.empty()) LeaveErrorInfo(errorText);
                hr = E_ACCESSDENIED;
                break;
            }
            hr = out->SendXpsUnknown(part);
            if (FAILED(hr)) break;
        }
        // Runs after a failure or a cancelled call too, not just at the end of the parts. The
        // stage behind then gets an end from this filter in the middle of a shutdown, which is the
        // situation one of the runner tests builds on.
        if (mode != Mode::NoCloseSender) out->CloseSender();
        // A filter that fails on its own asks the runner to stop the job. Once a stop has begun it
        // stays quiet, so that a code caused by the cancellation isn't handed in as a new failure.
        if (FAILED(hr) && !stop) control->RequestShutdown(hr, nullptr);
        return hr;
    }
    std::atomic<bool> finished{false};
};

// Wraps a filter object made by the test and leaves `library` unset. Both sides default to parts,
// so only the byte tests name their stream kinds.
FilterStage Stage(const char* name, TestFilter* f, StreamKind in = StreamKind::Parts,
                  StreamKind out = StreamKind::Parts) {
    FilterStage s;
    s.name = name;
    s.filter = f;
    s.input = in;
    s.output = out;
    return s;
}

// Takes every part `p` gives, each to `take` (which may fail); S_OK at the end.
template <class F>
HRESULT TakeAll(IXpsDocumentProvider* p, F take) {
    for (;;) {
        ComPtr<IUnknown> part;
        HRESULT hr = p->GetXpsPart(&part);
        // Success with a null part is the end of the input. A failure from the provider or from
        // `take` ends the loop at once and is returned as it is, so a cancelled queue stays
        // recognisable to the caller.
        if (SUCCEEDED(hr) && !part) return S_OK;
        if (SUCCEEDED(hr)) hr = take(part);
        if (FAILED(hr)) return hr;
    }
}

// A document of `pages` pages; the serialiser writes the name of each part it gets, one a line.
struct TestJob {
    explicit TestJob(int pages) {
        output.Attach(new MemoryWriteStream);
        options.output = output.Get();
        // Two parts at a time is less than even a small job sends, so the stages have to wait for
        // one another in nearly every test.
        options.queueCapacity = 2;
        // The page count is captured by value, because the function runs long after the
        // constructor's parameter is gone. It sends the document, the sequence, one fixed document
        // and then the pages, and stops at the first call that fails; with 5 pages that makes 8
        // parts.
        options.source = [pages](IXpsDocumentConsumer* c, StageFailure&) {
            ComPtr<IXpsDocument> x;
            ComPtr<IFixedDocumentSequence> s;
            ComPtr<IFixedDocument> d;
            HRESULT hr = c->GetNewEmptyPart(u"/", IID_IXpsDocument, reinterpret_cast<void**>(&x), nullptr);
            if (SUCCEEDED(hr)) hr = c->SendXpsDocument(x);
            if (SUCCEEDED(hr))
                hr = c->GetNewEmptyPart(u"/FixedDocSeq.fdseq", IID_IFixedDocumentSequence, reinterpret_cast<void**>(&s), nullptr);
            if (SUCCEEDED(hr)) {
                ComPtr<IPartPrintTicket> t;
                ComPtr<IPrintWriteStream> w;
                c->GetNewEmptyPart(u"/Metadata/Seq_PT.xml", IID_IPartPrintTicket, reinterpret_cast<void**>(&t), &w);
                WriteAll(w, "<own/>", 6);
                // The ticket must be closed and attached before the sequence is sent, since a
                // later stage can take the sequence as soon as it is in the queue.
                w->Close();
                s->SetPrintTicket(t);
                hr = c->SendFixedDocumentSequence(s);
            }
            if (SUCCEEDED(hr))
                hr = c->GetNewEmptyPart(u"/Documents/1/FixedDoc.fdoc", IID_IFixedDocument, reinterpret_cast<void**>(&d), nullptr);
            if (SUCCEEDED(hr)) hr = c->SendFixedDocument(d);
            for (int i = 1; SUCCEEDED(hr) && i <= pages; ++i) {
                std::u16string uri = Widen("/Documents/1/Pages/" + std::to_string(i) + ".fpage");
                ComPtr<IFixedPage> p;
                hr = c->GetNewEmptyPart(uri.c_str(), IID_IFixedPage, reinterpret_cast<void**>(&p), nullptr);
                if (SUCCEEDED(hr)) hr = c->SendFixedPage(p);
            }
            return hr;
        };
        options.serializer = [](IXpsDocumentProvider* p, IPrintWriteStream* out, StageFailure&) {
            return TakeAll(p, [&](IUnknown* part) {
                std::string line = UriOf(part);
                ComPtr<IFixedDocumentSequence> seq = ComQuery<IFixedDocumentSequence>(part);
                ComPtr<IPartPrintTicket> t;
                // The ticket's name and content are added to the sequence's line, for example
                // "/FixedDocSeq.fdseq ticket /Metadata/Seq_PT.xml <own/>". That lets a test see
                // from the output alone whether the ticket was kept or replaced.
                if (seq && SUCCEEDED(seq->GetPrintTicket(&t))) line += " ticket " + UriOf(t) + " " + ReadPart(t);
                line += "\n";
                return WriteAll(out, line.data(), line.size());
            });
        };
    }
    ComPtr<MemoryWriteStream> output;
    JobOptions options;
};

TEST(Runner, PassesEveryPartThroughFiltersInOrder) {
    TestJob t(5);
    ComPtr<TestFilter> a, b;
    a.Attach(new TestFilter(TestFilter::Mode::PassParts));
    b.Attach(new TestFilter(TestFilter::Mode::PassParts));
    std::vector<JobProgress> seen;
    t.options.progress = [&](const JobProgress& p) { seen.push_back(p); };
    JobReport r = RunJob({Stage("a", a), Stage("b", b)}, t.options);
    EXPECT_EQ(S_OK, r.result) << Words(r);
    EXPECT_EQ("/\n/FixedDocSeq.fdseq ticket /Metadata/Seq_PT.xml <own/>\n/Documents/1/FixedDoc.fdoc\n"
              "/Documents/1/Pages/1.fpage\n/Documents/1/Pages/2.fpage\n/Documents/1/Pages/3.fpage\n"
              "/Documents/1/Pages/4.fpage\n/Documents/1/Pages/5.fpage\n",
              t.output->Data());
    EXPECT_EQ(1, t.output->closes.load());
    // The report has the reader first, then the filters in chain order, then the writer, so two
    // filters make four entries. The tests below index `stages` on that order.
    ASSERT_EQ(4u, r.stages.size());
    for (const StageReport& s : r.stages) {
        EXPECT_EQ(S_OK, s.result) << s.name;
        EXPECT_EQ(s.isFilter ? 1u : 0u, s.filterFinishedCount) << s.name;
    }
    EXPECT_EQ(0, a->shutdowns.load());
    ASSERT_FALSE(seen.empty());
    // The last progress call must already have the full counts on both sides, so a display driven
    // by it doesn't stop short of the end.
    EXPECT_EQ(5u, seen.back().pagesRead);
    EXPECT_EQ(5u, seen.back().pagesWritten);
}

TEST(Runner, NamesTheStreamKindAFilterIsWronglyDeclaredWith) {
    struct Case {
        TestFilter::Mode mode;
        StreamKind in, out;
        std::string error;
    } cases[] = {
        {TestFilter::Mode::PassParts, StreamKind::Bytes, StreamKind::Bytes,
         "filter 'a' failed: it takes XPS parts, but the pipeline configuration declares input=\"bytes\": E_NOINTERFACE"},
        {TestFilter::Mode::PassParts, StreamKind::Parts, StreamKind::Bytes,
         "filter 'a' failed: it gives XPS parts, but the pipeline configuration declares output=\"bytes\": E_NOINTERFACE"},
        {TestFilter::Mode::PassBytes, StreamKind::Parts, StreamKind::Parts,
         "filter 'a' failed: it takes bytes, but the pipeline configuration declares input=\"parts\": E_NOINTERFACE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        TestJob t(2);
        ComPtr<TestFilter> a;
        a.Attach(new TestFilter(c.mode));
        JobReport r = RunJob({Stage("a", a, c.in, c.out)}, t.options);
        EXPECT_EQ(E_NOINTERFACE, r.result);
        // Searching backwards from position 0 can match only at the very start, so this tests for
        // a beginning. The full text goes on with the numeric code.
        EXPECT_EQ(0u, Words(r).rfind(c.error, 0)) << Words(r);
    }
}

TEST(Runner, JobTicketReplacesTheSequenceTicketUnderItsName) {
    TestJob t(1);
    t.options.jobTicket = "<job/>";
    JobReport r = RunJob({}, t.options);
    EXPECT_EQ(S_OK, r.result) << Words(r);
    // The content is the job's, but the name is still that of the ticket it replaced. With no
    // filters in the chain, the reader feeds the writer directly.
    EXPECT_NE(std::string::npos, t.output->Data().find("/FixedDocSeq.fdseq ticket /Metadata/Seq_PT.xml <job/>\n"));
}

TEST(Runner, ByteFilterGetsTheSerialisedPackageAndWritesTheOutput) {
    TestJob t(2);
    ComPtr<TestFilter> bytes;
    bytes.Attach(new TestFilter(TestFilter::Mode::PassBytes));
    // Sixteen bytes is less than most lines of the output, so the serialiser and the filter must
    // alternate on a full pipe while the package goes through.
    t.options.pipeCapacity = 16;
    JobReport r = RunJob({Stage("bytes", bytes, StreamKind::Bytes, StreamKind::Bytes)}, t.options);
    EXPECT_EQ(S_OK, r.result) << Words(r);
    std::string out = t.output->Data();
    EXPECT_EQ("[/\n", out.substr(0, 3));
    // The last 28 characters are the 26 of the last page's name, its line end and the closing
    // bracket, so nothing follows the bracket.
    EXPECT_EQ("/Documents/1/Pages/2.fpage\n]", out.substr(out.size() - 28));
    EXPECT_EQ(1, t.output->closes.load());
}

TEST(Runner, ShutdownReachesEveryFilterAndNamesTheFailure) {
    TestJob t(50);  // far more than the queues hold: stages are blocked when the failure comes
    ComPtr<TestFilter> a, b, c;
    a.Attach(new TestFilter(TestFilter::Mode::PassParts));
    b.Attach(new TestFilter(TestFilter::Mode::FailOnSecondPart));
    c.Attach(new TestFilter(TestFilter::Mode::PassParts));
    auto start = std::chrono::steady_clock::now();
    JobReport r = RunJob({Stage("a", a), Stage("b", b), Stage("c", c)}, t.options);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(E_ACCESSDENIED, r.result);
    EXPECT_NE(std::string::npos, Words(r).find("filter 'b'")) << Words(r);
    EXPECT_NE(std::string::npos, Words(r).find("/FixedDocSeq.fdseq")) << Words(r);  // the part it failed on
    EXPECT_NE(std::string::npos, Words(r).find("E_ACCESSDENIED")) << Words(r);
    // Every filter is told once, including the one that caused the failure, and none is told twice
    // although several stages end during the shutdown.
    for (TestFilter* f : {a.Get(), b.Get(), c.Get()}) EXPECT_EQ(1, f->shutdowns.load());
    for (const StageReport& s : r.stages) {
        if (!s.isFilter) continue;
        EXPECT_TRUE(s.shutdownOperationCalled) << s.name;
        EXPECT_TRUE(s.filterFinished) << s.name;
    }
}

// Each failure arrives as fields, and the host words it from them.
TEST(Runner, ReportsTheFirstFailureAsARecord) {
    constexpr HRESULT kBadFormat = HRESULT_FROM_WIN32(ERROR_BAD_FORMAT);
    constexpr HRESULT kDiskFull = HRESULT_FROM_WIN32(ERROR_DISK_FULL);
    struct Case {
        const char* what;
        // Sets up one way to fail. It may change the job's functions, its output or the filter; if
        // it leaves the filter empty, the loop puts in one that just passes the parts on.
        std::function<void(TestJob&, ComPtr<TestFilter>&)> arrange;
        FailureKind kind;
        // With a single filter in the chain, 0 is the reader, 1 the filter and 2 the writer.
        size_t stage;
        StageKind stageKind;
        std::string filter, part, file, detail;
        HRESULT hr;
        std::string words;
    } cases[] = {
        {"reader part failure",
         [&](TestJob& t, ComPtr<TestFilter>&) {
             t.options.source = [&](IXpsDocumentConsumer*, StageFailure& f) {
                 // The part is given both as a field and within the detail. The expected words
                 // name it once, so the wording must not add the field when the detail already has
                 // it.
                 f = StageFailure{"in.xps", "/Documents/1/Pages/1.fpage", "part '/Documents/1/Pages/1.fpage': bad markup"};
                 return kBadFormat;
             };
         },
         FailureKind::Run, 0, StageKind::Reader, "", "/Documents/1/Pages/1.fpage", "in.xps",
         "part '/Documents/1/Pages/1.fpage': bad markup", kBadFormat,
         "reading the document: in.xps: part '/Documents/1/Pages/1.fpage': bad markup: "
         "HRESULT_FROM_WIN32(ERROR_BAD_FORMAT) (0x8007000B)"},
        {"filter failure with the detail of its error object",
         [](TestJob&, ComPtr<TestFilter>& f) {
             f.Attach(new TestFilter(TestFilter::Mode::FailOnSecondPart));
             f->errorText = "XML parse failed: too deep";
         },
         FailureKind::Run, 1, StageKind::Filter, "f", "/FixedDocSeq.fdseq", "", "XML parse failed: too deep",
         E_ACCESSDENIED, "filter 'f' failed on part /FixedDocSeq.fdseq: XML parse failed: too deep: E_ACCESSDENIED (0x80070005)"},
        {"filter failure without an error object",
         [](TestJob&, ComPtr<TestFilter>& f) { f.Attach(new TestFilter(TestFilter::Mode::FailOnSecondPart)); },
         FailureKind::Run, 1, StageKind::Filter, "f", "/FixedDocSeq.fdseq", "", "", E_ACCESSDENIED,
         "filter 'f' failed on part /FixedDocSeq.fdseq: E_ACCESSDENIED (0x80070005)"},
        {"serializer failure",
         [&](TestJob& t, ComPtr<TestFilter>&) {
             t.options.serializer = [&](IXpsDocumentProvider*, IPrintWriteStream*, StageFailure& f) {
                 // Just the detail is filled in; the part and file stay empty in the record and
                 // the text leaves them out instead of showing blanks.
                 f.detail = "part '/a.png' cannot be written";
                 return E_INVALIDARG;
             };
         },
         FailureKind::Run, 2, StageKind::Writer, "", "", "", "part '/a.png' cannot be written", E_INVALIDARG,
         "writing the package: part '/a.png' cannot be written: E_INVALIDARG (0x80070057)"},
        {"output failure",
         [](TestJob& t, ComPtr<TestFilter>&) { t.output->failWith = kDiskFull; },
         FailureKind::Run, 2, StageKind::Writer, "", "", "", "", kDiskFull,
         "writing the package: HRESULT_FROM_WIN32(ERROR_DISK_FULL) (0x80070070)"},
        {"filter that never reports FilterFinished",
         [](TestJob&, ComPtr<TestFilter>& f) { f.Attach(new TestFilter(TestFilter::Mode::NeverFinish)); },
         FailureKind::NotFinished, 1, StageKind::Filter, "f", "", "", "", E_FAIL,
         "filter 'f' never reported FilterFinished"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestJob t(3);
        ComPtr<TestFilter> f;
        c.arrange(t, f);
        if (!f) f.Attach(new TestFilter(TestFilter::Mode::PassParts));
        JobReport r = RunJob({Stage("f", f)}, t.options);
        EXPECT_EQ(c.hr, r.result);
        const JobFailure& got = r.failure;
        EXPECT_EQ(c.kind, got.kind);
        EXPECT_EQ(c.stage, got.stage);
        EXPECT_EQ(c.stageKind, got.stageKind);
        EXPECT_EQ(c.filter, got.filter);
        EXPECT_EQ(c.part, got.part);
        EXPECT_EQ(c.file, got.file);
        EXPECT_EQ(c.detail, got.detail);
        EXPECT_EQ(c.hr, got.hr);
        EXPECT_EQ(c.words, Words(r));
    }
}

TEST(Runner, FailingSourceCancelsAWaitingFilter) {
    TestJob t(1);
    t.options.source = [](IXpsDocumentConsumer*, StageFailure& failure) {
        failure.detail = "/Documents/1/Pages/1.fpage: the part is missing";
        return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    };
    ComPtr<TestFilter> w;
    // This filter never takes a part, so cancelling its queues cannot wake it. It ends because
    // ShutdownOperation reaches it; a runner that relied on cancellation alone would hang here.
    w.Attach(new TestFilter(TestFilter::Mode::WaitForShutdown));
    JobReport r = RunJob({Stage("waiter", w)}, t.options);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_FOUND), r.result);
    EXPECT_NE(std::string::npos, Words(r).find("reading the document: /Documents/1/Pages/1.fpage: the part is missing"))
        << Words(r);
    EXPECT_EQ(1, w->shutdowns.load());
    // The output of a failed job is left unclosed, so whoever owns it can tell that nothing
    // complete was written.
    EXPECT_EQ(0, t.output->closes.load());
}

// A source that fails before sending anything: the filters woken by the cancelled queues
// close their outputs on their way out, and the writer must still see its input cancelled, not
// ended without a document, however the shutdown and the stages interleave. The hook holds the
// shutdown after the first queue is cancelled until the writer has ended.
TEST(Runner, FailingSourceGetsTheSameRecordWhateverTheStagesDoMeanwhile) {
    TestJob t(1);
    t.options.source = [](IXpsDocumentConsumer*, StageFailure& failure) {
        failure.detail = "the start part is not a fixed document sequence";
        return HRESULT_FROM_WIN32(ERROR_BAD_FORMAT);
    };
    // Lets the hook wait for the writer's end. The serialiser has to fulfil it on both its good
    // and its failing path, or the hook would sit out its full 60 seconds.
    std::promise<void> writerEnded;
    std::future<void> ended = writerEnded.get_future();
    t.options.serializer = [&](IXpsDocumentProvider* p, IPrintWriteStream*, StageFailure& failure) {
        int parts = 0;
        HRESULT hr = TakeAll(p, [&](IUnknown*) {
            ++parts;
            return S_OK;
        });
        // An input that ends properly without a single part counts as a failure with its own
        // message. If a filter's closing were passed on to the writer as a normal end, this detail
        // would show up and compete with the reader's real cause.
        if (SUCCEEDED(hr) && parts == 0) {
            failure.detail = "the job has no fixed document to write";
            hr = HRESULT_FROM_WIN32(ERROR_BAD_FORMAT);
        }
        writerEnded.set_value();
        return hr;
    };
    std::vector<size_t> cancelled;
    t.options.connectionCancelled = [&](size_t stage) {
        cancelled.push_back(stage);
        if (stage == 0) {
            // Holding the shutdown here gives the stages time to run to their end between one
            // cancellation and the next. The limit turns a wait that would never end into a failed
            // check.
            EXPECT_EQ(std::future_status::ready, ended.wait_for(60s));
        }
    };
    ComPtr<TestFilter> a, b;
    a.Attach(new TestFilter(TestFilter::Mode::PassParts));
    b.Attach(new TestFilter(TestFilter::Mode::PassParts));
    JobReport r = RunJob({Stage("a", a), Stage("b", b)}, t.options);

    EXPECT_EQ("reading the document: the start part is not a fixed document sequence: "
              "HRESULT_FROM_WIN32(ERROR_BAD_FORMAT) (0x8007000B)",
              Words(r));
    // Confirms that the hook was really called for the first connection. Without that the
    // interleaving would not have been forced, and the other checks would prove little.
    EXPECT_NE(cancelled.end(), std::find(cancelled.begin(), cancelled.end(), 0u)) << "the hook held the shutdown";
    ASSERT_EQ(4u, r.stages.size());
    const StageReport& writer = r.stages[3];
    // The writer must end with the cancellation code and without a detail, which shows that it
    // never took the "no fixed document" branch.
    EXPECT_EQ(kCancelled, writer.result) << HresultWords(writer.result);
    EXPECT_EQ("", writer.detail);
    for (size_t i = 1; i < 3; ++i) {
        // Either result is right for the two filters, depending on timing: S_OK if the shutdown
        // call had set their stop flag by the time they returned, the cancellation code if not.
        EXPECT_TRUE(r.stages[i].result == kCancelled || r.stages[i].result == S_OK) << HresultWords(r.stages[i].result);
        EXPECT_TRUE(r.stages[i].filterFinished);
    }
}

TEST(Runner, FilterThatNeverReportsFilterFinishedFailsTheJob) {
    TestJob t(3);
    ComPtr<TestFilter> good, silent;
    good.Attach(new TestFilter(TestFilter::Mode::PassParts));
    silent.Attach(new TestFilter(TestFilter::Mode::NeverFinish));
    JobReport r = RunJob({Stage("good", good), Stage("silent", silent)}, t.options);
    EXPECT_TRUE(FAILED(r.result));
    // The silent filter passed on every part and closed its output, so the data is complete, yet
    // the job still fails: a finish that was never reported is a failure in itself.
    EXPECT_EQ("filter 'silent' never reported FilterFinished", Words(r));
    ASSERT_EQ(4u, r.stages.size());
    EXPECT_TRUE(r.stages[1].filterFinished);
    EXPECT_FALSE(r.stages[2].filterFinished);
    EXPECT_NE(std::string::npos, xpspipe::StageText(r.stages[2]).find("FilterFinished never reported"));
}

TEST(Runner, FilterThatDoesNotCloseItsOutputFailsWithoutHanging) {
    TestJob t(3);
    ComPtr<TestFilter> f;
    // The writer would wait for ever for an end that never comes, although the filter has returned
    // and reported its finish. The runner has to notice the open output, fail the job and name the
    // missing call.
    f.Attach(new TestFilter(TestFilter::Mode::NoCloseSender));
    JobReport r = RunJob({Stage("leaky", f)}, t.options);
    EXPECT_TRUE(FAILED(r.result));
    EXPECT_NE(std::string::npos, Words(r).find("filter 'leaky'")) << Words(r);
    EXPECT_NE(std::string::npos, Words(r).find("CloseSender")) << Words(r);
}

// A job of `pages` pages of 1 KiB of markup each (no two alike), held by the serialiser to
// the end as collated copies are: past the memory budget, every page waits in the spill file.
struct SpoolingJob : TestJob {
    // Replaces the source and serialiser the base class set up. Both new functions hold `this`, so
    // the job has to stay where it was built while it runs.
    explicit SpoolingJob(int pages) : TestJob(0) {
        options.source = [this, pages](IXpsDocumentConsumer* c, StageFailure&) {
            HRESULT hr = S_OK;
            for (int i = 1; SUCCEEDED(hr) && i <= pages; ++i) {
                std::u16string uri = Widen("/Documents/1/Pages/" + std::to_string(i) + ".fpage");
                ComPtr<IFixedPage> p;
                ComPtr<IPrintWriteStream> w;
                hr = c->GetNewEmptyPart(uri.c_str(), IID_IFixedPage, reinterpret_cast<void**>(&p), &w);
                // The number keeps neighbouring pages from sharing stored content, so each one
                // adds its own 1053 bytes or slightly more to the file.
                std::string markup = "<FixedPage n=\"" + std::to_string(i) + "\">" + std::string(1024, 'x') + "</FixedPage>";
                if (SUCCEEDED(hr)) hr = WriteAll(w, markup.data(), markup.size());
                if (SUCCEEDED(hr)) hr = w->Close();
                if (SUCCEEDED(hr)) hr = c->SendFixedPage(p);
                if (SUCCEEDED(hr)) sent = i;
                // Sampled after every page on the source's thread, the only one that writes
                // `peak`, so the separate read and store cannot lose an update. The sample is
                // taken after a failed page too.
                peak = std::max(peak.load(), SpooledBytes());
            }
            return hr;
        };
        options.serializer = [this](IXpsDocumentProvider* p, IPrintWriteStream* out, StageFailure&) {
            HRESULT hr = TakeAll(p, [&](IUnknown* part) {
                // Keeping a reference to every part stops their content from being freed as they
                // go by, so the spooled bytes can only grow until the budget is met.
                held.emplace_back(part);
                return S_OK;
            });
            // Written only if the input came to a proper end. An empty output therefore shows that
            // the job stopped before the writer had all the pages.
            return SUCCEEDED(hr) ? WriteAll(out, "done", 4) : hr;
        };
    }
    std::vector<ComPtr<IUnknown>> held;
    std::atomic<int> sent{0};
    std::atomic<uint64_t> peak{0};
};

// The bytes held in temporary files and the bytes of the output each have a budget: a job
// within them succeeds; a job that passes one fails as soon as it does, whatever stage met
// it, naming the budget; neither budget is ever passed.
TEST(Runner, SpoolAndOutputBudgetsStopTheJobAsSoonAsTheyArePassed) {
    // With one byte of memory allowed, the markup goes to temporary files, where the spool budget
    // counts it.
    SetMemoryBudget(1);
    constexpr uint64_t kBudget = 64u << 10;  // about 60 pages
    for (int pages : {10, 500}) {
        SCOPED_TRACE(pages);
        SpoolingJob t(pages);
        t.options.spoolBudget = kBudget;
        JobReport r = RunJob({}, t.options);
        EXPECT_LE(t.peak.load(), kBudget);
        if (pages == 10) {
            EXPECT_EQ(S_OK, r.result) << Words(r);
            EXPECT_EQ("done", t.output->Data());
            continue;
        }
        EXPECT_EQ(kBudgetPassed, r.result);
        EXPECT_EQ(FailureKind::SpoolBudget, r.failure.kind);
        EXPECT_EQ("the job's temporary files passed their budget of 65536 bytes (option --max-spool)", Words(r));
        // At about 1053 bytes a page, 65,536 bytes hold 62 pages. Fewer than 70 sent out of 500
        // means that the source was stopped near that point and did not run on to the end.
        EXPECT_LT(t.sent.load(), 70);
        EXPECT_EQ("", t.output->Data());
    }
    // Both settings belong to the process and would otherwise go on limiting the output jobs below
    // and the tests after this one.
    SetMemoryBudget(0);
    SetSpoolBudget(0);

    for (uint64_t budget : {uint64_t(1000), uint64_t(100)}) {
        SCOPED_TRACE(budget);
        // The 20 pages give 634 bytes of lines, which fits in 1000. With 100, the lines before the
        // pages take 83 and the first page's 27 would bring it to 110, so the job fails there with
        // at most 100 bytes written.
        TestJob t(20);  // about 600 bytes of output
        t.options.outputBudget = budget;
        JobReport r = RunJob({}, t.options);
        EXPECT_LE(t.output->Data().size(), budget);
        if (budget == 1000) {
            EXPECT_EQ(S_OK, r.result) << Words(r);
            continue;
        }
        EXPECT_EQ(kBudgetPassed, r.result);
        EXPECT_EQ(FailureKind::OutputBudget, r.failure.kind);
        EXPECT_EQ("the job's output passed its budget of 100 bytes (option --max-output)", Words(r));
    }
}

TEST(Runner, RefusesBadLibrariesAndChainsBeforeRunning) {
    struct Case {
        std::string library;
        StreamKind in, out;
        std::string message;
    } cases[] = {
        {"colfilt.so", StreamKind::Parts, StreamKind::Parts, "is not absolute"},
        {"../x/colfilt.so", StreamKind::Parts, StreamKind::Parts, "is not absolute"},
        {"/nonexistent/colfilt.so", StreamKind::Parts, StreamKind::Parts, "does not exist"},
        {"/etc/hostname", StreamKind::Parts, StreamKind::Parts, "cannot load"},
    };
    for (const Case& c : cases) {
        TestJob t(1);
        // Proves that the refusal comes before any work: a bad library must be found before the
        // source is called even once.
        bool sourceRan = false;
        t.options.source = [&](IXpsDocumentConsumer*, StageFailure&) {
            sourceRan = true;
            return S_OK;
        };
        FilterStage s;
        s.name = "colfilt";
        s.library = c.library;
        JobReport r = RunJob({s}, t.options);
        EXPECT_TRUE(FAILED(r.result)) << c.library;
        EXPECT_NE(std::string::npos, Words(r).find("filter 'colfilt'")) << Words(r);
        EXPECT_NE(std::string::npos, Words(r).find(c.message)) << Words(r);
        EXPECT_FALSE(sourceRan);
    }
    TestJob t(1);
    ComPtr<TestFilter> bytes, parts;
    bytes.Attach(new TestFilter(TestFilter::Mode::PassBytes));
    parts.Attach(new TestFilter(TestFilter::Mode::PassParts));
    // The first filter gives bytes and the second wants parts, and bytes are not turned back into
    // parts within a chain. The job is refused as a bad argument that names the second filter, the
    // one that does not fit.
    JobReport r = RunJob({Stage("pjl", bytes, StreamKind::Bytes, StreamKind::Bytes), Stage("late", parts)}, t.options);
    EXPECT_EQ(E_INVALIDARG, r.result);
    EXPECT_NE(std::string::npos, Words(r).find("filter 'late' takes XPS parts")) << Words(r);
}

}  // namespace

namespace {

TEST(HresultWords, NamesSystemErrorsTooAndKeepsTheNumber) {
    // System errors are worked out from their number: 223 is 0xDF, so the code is 0x800700DF. One
    // without a known name, such as 4321 (0x10E1), keeps the form with the bare number, and a code
    // outside that family is given in hexadecimal alone.
    struct Case {
        HRESULT hr;
        const char* text;
    } cases[] = {
        {E_INVALIDARG, "E_INVALIDARG (0x80070057)"},
        {HRESULT_FROM_WIN32(ERROR_INVALID_NAME), "HRESULT_FROM_WIN32(ERROR_INVALID_NAME) (0x8007007B)"},
        {HRESULT_FROM_WIN32(223), "HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE) (0x800700DF)"},
        {HRESULT_FROM_WIN32(4321), "HRESULT_FROM_WIN32(4321) (0x800710E1)"},
        {MakeHr(0x88990001u), "HRESULT 0x88990001"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.text, HresultWords(c.hr));
}

// ---- parts whose state waits in the spill file ---------------------------------------------

std::u16string Name(IUnknown* part) {
    // Keeps the name in UTF-16, unlike UriOf, so letters beyond eight bits can be compared. Asking
    // for the name also counts as a use of the part: it brings a cold one back.
    ComBstr uri;
    EXPECT_EQ(S_OK, ComQuery<IPipelinePart>(part)->GetPartUri(&uri));
    return FromBstr(uri);
}

// References held on `p` besides the caller's.
ULONG OtherRefs(IUnknown* p) {
    // Release returns the count that is left, which still includes the caller's own reference.
    // With the caller as the one holder the count goes 1, 2, 1, and subtracting 1 gives 0.
    p->AddRef();
    return p->Release() - 1;
}

// A small hot limit for one test, and parts made untouched after the one looked at.
class ColdParts : public ::testing::Test {
protected:
    // Small enough for a few parts to exceed it, so a test can push a part out of memory at will.
    static constexpr size_t kLimit = 16;
    void SetUp() override { SetHotPartLimit(kLimit); }
    void TearDown() override {
        fillers.clear();
        SetHotPartLimit(0);
    }
    // Makes enough untouched parts that every part made before them has gone cold.
    void Crowd() {
        // 8 x 16 = 128 new parts, all kept in `fillers`, since freed ones would leave no crowd
        // behind.
        for (int i = 0; i < 8 * static_cast<int>(kLimit); ++i)
            fillers.push_back(MakePart<IPartBase>(u"/filler", "x"));
        // The count may pass the limit by a sixteenth and one more, which is 18 for a limit of 16.
        // A failed check here ends this function but not the test that called it.
        ASSERT_LE(HotPartCount(), kLimit + kLimit / 16 + 1);
    }
    std::vector<ComPtr<IPartBase>> fillers;
};

struct KindCase {
    // The label is also what the test writes as the part's first content, so every kind starts
    // with different bytes.
    const char* label;
    IID iid;
};

TEST_F(ColdParts, EveryKindKeepsWhatItHeldAndLetsGoOfItWhenFreedCold) {
    const KindCase kinds[] = {
        {"page", IID_IFixedPage},       {"ticket", IID_IPartPrintTicket},  {"font", IID_IPartFont},
        {"image", IID_IPartImage},      {"document", IID_IFixedDocument},  {"sequence", IID_IFixedDocumentSequence},
        {"xps document", IID_IXpsDocument}, {"plain", IID_IPartBase},
    };
    // Has one letter that fits in eight bits and a sign that does not, so a cold copy that stored
    // the name as bytes would give back another one.
    const std::u16string name = u"/D\u00FCr/\u20AC/Part.x";
    for (const KindCase& k : kinds) {
        SCOPED_TRACE(k.label);
        ComPtr<IUnknown> part;
        ComPtr<IPrintWriteStream> w;
        ASSERT_EQ(S_OK, NewPart(name.c_str(), k.iid, reinterpret_cast<void**>(&part), &w));
        ASSERT_EQ(S_OK, WriteAll(w, k.label, std::strlen(k.label)));
        ASSERT_EQ(S_OK, w->Close());
        w = nullptr;
        // A second reference to the same part. Holding references does not keep a part hot; it
        // goes cold in the loop below while `part` and `pp` both point at it.
        ComPtr<IPipelinePart> pp = ComQuery<IPipelinePart>(part);
        ComPtr<IPartBase> target = MakePart<IPartBase>(u"/target", "t");
        ComPtr<IPartPrintTicket> ticket = MakePart<IPartPrintTicket>(u"/pt.xml", "<t/>");
        ComPtr<IPartImage> image = MakePart<IPartImage>(u"/i.png", "png");
        ComPtr<IPartThumbnail> thumbnail = MakePart<IPartThumbnail>(u"/th.png", "thumb");
        ASSERT_EQ(S_OK, pp->SetContentType(u"custom/type"));
        ASSERT_EQ(S_OK, pp->AddRelationship(u"rel/one", u"/target", target, FALSE));
        // One relationship leads to a part and one to an outside address with no part, so both the
        // kept reference and its absence have to survive.
        ASSERT_EQ(S_OK, pp->AddRelationship(u"rel/two", u"http://x/", nullptr, TRUE));
        ASSERT_EQ(S_OK, pp->SetFontRestriction(Xps_Restricted_Font_Editable));
        // The query comes back empty for kinds without this interface, so the blocks here and
        // below apply just to the kinds that have the property.
        if (auto base = ComQuery<IPartBase>(part)) {
            ASSERT_EQ(S_OK, base->SetPartCompression(Compression_Fast));
        }
        if (auto font = ComQuery<IPartFont>(part)) {
            ASSERT_EQ(S_OK, font->SetFontOptions(Font_Obfusticate));
        }
        if (auto page = ComQuery<IFixedPage>(part)) {
            ASSERT_EQ(S_OK, page->SetPrintTicket(ticket));
            ASSERT_EQ(S_OK, page->SetPagePart(image));
        }
        if (auto doc = ComQuery<IFixedDocument>(part)) {
            ASSERT_EQ(S_OK, doc->SetPrintTicket(ticket));
        }
        if (auto seq = ComQuery<IFixedDocumentSequence>(part)) {
            ASSERT_EQ(S_OK, seq->SetPrintTicket(ticket));
        }
        if (auto xps = ComQuery<IXpsDocument>(part)) {
            ASSERT_EQ(S_OK, xps->SetThumbnail(thumbnail));
        }

        // Read back three times: as made, gone cold again unchanged, and gone cold after changes.
        std::u16string type = u"custom/type";
        std::string content = k.label;
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            if (round == 2) {
                type = u"second/type";
                content = "changed";
                // The part has been cold before, so an earlier saved state may exist. Going cold
                // again must save the type, content and relationship set here and not fall back on
                // the older state.
                ASSERT_EQ(S_OK, pp->SetContentType(type.c_str()));
                ComPtr<IPrintWriteStream> again;
                ASSERT_EQ(S_OK, pp->GetContentWriter(&again));
                ASSERT_EQ(S_OK, WriteAll(again, content.data(), content.size()));
                ASSERT_EQ(S_OK, again->Close());
                ASSERT_EQ(S_OK, pp->AddRelationship(u"rel/three", u"/target", target, FALSE));
            }
            Crowd();
            SetHotPartLimit(1000);  // no sweep while it is read back
            // With the limit raised, no part goes cold during the checks, and the count can change
            // only because one comes back.
            size_t cold = ColdPartCount();
            ASSERT_GT(cold, 0u);
            EXPECT_EQ(name, Name(part));  // the first touch reads the part back
            // Exactly one part came back. Reading this one must not also bring in the ticket,
            // image or target it refers to.
            EXPECT_EQ(cold - 1, ColdPartCount());
            EXPECT_EQ(content, ReadPart(part));
            ComBstr typeText;
            ASSERT_EQ(S_OK, pp->GetContentType(&typeText));
            EXPECT_EQ(type, FromBstr(typeText));
            ASSERT_EQ(round == 2 ? 3u : 2u, pp->GetRelationshipCount());
            ComBstr relType, relTarget;
            ComPtr<IUnknown> relPart;
            // Starts as TRUE so that the FALSE expected below must come from the call.
            BOOL external = TRUE;
            ASSERT_EQ(S_OK, pp->GetRelationship(0, &relType, &relTarget, &relPart, &external));
            EXPECT_EQ(u"rel/one", FromBstr(relType));
            // The same object, not one like it: a cold part has to keep the reference it was
            // given, because others may hold and change that object.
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
                // Looked up in another spelling, so finding names without regard to case has to
                // work on a list that was read back too.
                ASSERT_EQ(S_OK, page->GetPagePart(u"/I.PNG", &found));
                EXPECT_EQ(static_cast<IUnknown*>(image.Get()), found.Get());
            }
            if (auto xps = ComQuery<IXpsDocument>(part)) {
                ComPtr<IPartThumbnail> got;
                ASSERT_EQ(S_OK, xps->GetThumbnail(&got));
                EXPECT_EQ(thumbnail.Get(), got.Get());
            }
            SetHotPartLimit(kLimit);
        }

        // Cold again, then freed while cold: what it held is let go.
        pp = nullptr;
        Crowd();
        size_t cold = ColdPartCount();
        part = nullptr;
        EXPECT_EQ(cold - 1, ColdPartCount());
        // The target was held through two relationships, or three after the last round's change.
        // None may be left, so freeing a part whose state is in the file has to release what that
        // state refers to.
        EXPECT_EQ(0u, OtherRefs(target));
        EXPECT_EQ(0u, OtherRefs(ticket));
        EXPECT_EQ(0u, OtherRefs(image));
        EXPECT_EQ(0u, OtherRefs(thumbnail));
        fillers.clear();
    }
}

TEST_F(ColdParts, PagesTouchedFromOtherThreadsWhileTheSweepRunsReadBackWhole) {
    std::vector<ComPtr<IFixedPage>> pages;
    ComPtr<IPartImage> image = MakePart<IPartImage>(u"/i.png", "png");
    for (int i = 0; i < 64; ++i) {
        std::u16string name = u"/p" + Widen(std::to_string(i)) + u".fpage";
        pages.push_back(MakePart<IFixedPage>(name.c_str(), "page " + std::to_string(i)));
        ASSERT_EQ(S_OK, pages.back()->SetPagePart(image));
    }
    std::atomic<bool> stop{false};
    // The readers count mismatches instead of reporting them, and the test checks the total once,
    // after the threads have ended.
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            for (int round = 0; !stop; ++round) {
                // Stepping by 7, which shares no factor with 64, takes each thread through all the
                // pages in a scattered order, and the threads start on different pages.
                size_t i = static_cast<size_t>(round * 7 + t) % pages.size();
                std::u16string expect = u"/p" + Widen(std::to_string(i)) + u".fpage";
                ComPtr<IUnknown> found;
                if (Name(pages[i]) != expect || ReadPart(pages[i]) != "page " + std::to_string(i) ||
                    FAILED(pages[i]->GetPagePart(u"/i.png", &found)) || found.Get() != image.Get())
                    ++wrong;
            }
        });
    }
    // Each of these parts is freed as soon as it is made. They keep the stream of new parts going,
    // and with it the sweep, while the readers touch their pages.
    for (int i = 0; i < 4000; ++i) MakePart<IPartBase>(u"/passing", "x");
    Crowd();
    // Set after the last crowd of parts, so the readers are still at work while pages are being
    // moved out.
    stop = true;
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(0, wrong.load());
    EXPECT_GT(ColdPartCount(), 0u);
}

// Pending duplicates of pages, as collated copies keep them: a page and a ticket of their own
// each, the same content, the page's resources. What each costs in memory stays a few words.
TEST(ColdPartsMemory, PendingDuplicatesOfPagesStayOutOfMemory) {
    const std::string markup(700, 'm'), ticketXml(600, 't');
    ComPtr<IPartImage> image = MakePart<IPartImage>(u"/Resources/Images/i.png", std::string(6000, 'i'));
    ComPtr<IPartFont> font = MakePart<IPartFont>(u"/Resources/Fonts/f.odttf", std::string(4000, 'f'));
    constexpr int kFirst = 4000, kAll = 20000;
    std::vector<ComPtr<IFixedPage>> pending;
    // Room for all the pointers is taken before the first measurement, so growth of this vector
    // does not count as memory of the pages.
    pending.reserve(kAll);
    size_t heapAtFirst = 0;
    for (int i = 0; i < kAll; ++i) {
        // The first 4000 pages fill the hot set and pay for whatever is set up once. Measuring
        // from here spreads the growth over the remaining 16,000 pages alone.
        if (i == kFirst) heapAtFirst = mallinfo2().uordblks;
        // Counting from 1,000,000 gives every name seven digits, so all the pages have names of
        // equal length and cost the same.
        std::u16string n = Widen(std::to_string(1000000 + i));
        ComPtr<IPartPrintTicket> ticket = MakePart<IPartPrintTicket>((u"/PT_CO_" + n + u".xml").c_str(), ticketXml);
        ComPtr<IFixedPage> page = MakePart<IFixedPage>((u"/Pad_page_" + n + u".xaml").c_str(), markup);
        ASSERT_EQ(S_OK, page->SetPrintTicket(ticket));
        ASSERT_EQ(S_OK, page->SetPagePart(image));
        ASSERT_EQ(S_OK, page->SetPagePart(font));
        pending.push_back(std::move(page));
    }
    double perPage = static_cast<double>(mallinfo2().uordblks - heapAtFirst) / (kAll - kFirst);
    // Each pair carries 1300 bytes of content besides its names and lists, so staying under 160 is
    // possible only if nearly all of that has left memory.
    EXPECT_LT(perPage, 160.0) << "bytes of memory per pending page and ticket";
    EXPECT_LE(ContentBytesInMemory(), MemoryBudget());
    // There are 40,000 pages and tickets. All but at most twice the default hot limit must have
    // gone cold, which leaves room for parts the sweep has not reached yet.
    EXPECT_GE(ColdPartCount(), 2u * kAll - 2 * kDefaultHotPartLimit);

    // Sent in order, each read back whole.
    for (int i = 0; i < kAll; i += 997) {
        std::u16string n = Widen(std::to_string(1000000 + i));
        EXPECT_EQ(u"/Pad_page_" + n + u".xaml", Name(pending[i]));
        EXPECT_EQ(markup, ReadPart(pending[i]));
        ComPtr<IPartPrintTicket> ticket;
        ASSERT_EQ(S_OK, pending[i]->GetPrintTicket(&ticket));
        EXPECT_EQ(u"/PT_CO_" + n + u".xml", Name(ticket));
        EXPECT_EQ(ticketXml, ReadPart(ticket));
    }
    pending.clear();
    // The tickets were held by their pages alone, so clearing the pages has to free them as well,
    // and no cold part of either kind may remain.
    EXPECT_EQ(0u, ColdPartCount());
    // The image and the font were each attached to 20,000 pages, most of them cold when freed.
    // Every one of those references must have been given back.
    EXPECT_EQ(0u, OtherRefs(image));
    EXPECT_EQ(0u, OtherRefs(font));
}

}  // namespace
