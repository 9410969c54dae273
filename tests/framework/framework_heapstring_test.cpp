// Heap strings and the UTF-8 buffer.
#include <gtest/gtest.h>

#include <string>

#include "xpsfilter/framework/HeapString.h"
#include "xpsfilter/framework/Utf8Buffer.h"

namespace {

// Copies up to the first terminator, so what a string holds behind one is not seen by checks made
// through this.
std::u16string Text(const CHeapStringW& s) { return std::u16string(s.GetText()); }

// Turns a throw into a value to compare: the code of a CXDException, or S_OK if nothing was
// thrown. Any other exception passes through and fails the test.
HRESULT CodeOf(auto&& body) {
    try {
        body();
    } catch (const CXDException& e) {
        return e.hr;
    }
    return S_OK;
}

TEST(HeapStringCapacity, FirstBlockStartsAt128AndDoubles) {
    struct Case {
        // Reserve counts characters without the terminator: 127 + 1 fits the first block of 128,
        // 128 + 1 needs 256, and 300 + 1 goes through 256 to 512.
        size_t reserve;
        size_t capacity;
    } cases[] = {{0, 128}, {1, 128}, {127, 128}, {128, 256}, {255, 256}, {300, 512}, {1000, 1024}};
    for (const Case& c : cases) {
        CHeapStringW s;
        s.Reserve(c.reserve);
        EXPECT_EQ(s.GetCapacity(), c.capacity) << "reserve " << c.reserve;
        EXPECT_EQ(Text(s), u"");
    }
}

TEST(HeapStringCapacity, GrowsFromCurrentCapacityAndKeepsText) {
    CHeapStringA s("keep me");
    s.Reserve(200);
    ASSERT_EQ(s.GetCapacity(), 256u);
    s.Reserve(255);
    EXPECT_EQ(s.GetCapacity(), 256u);
    s.Reserve(256);
    EXPECT_EQ(s.GetCapacity(), 512u);
    EXPECT_STREQ(s.GetText(), "keep me");
    // Appending piece by piece follows the same doubling.
    CHeapStringW w;
    for (int i = 0; i < 600; ++i) w += u"x";
    EXPECT_EQ(w.GetLength(), 600);
    EXPECT_EQ(w.GetCapacity(), 1024u);
}

TEST(HeapStringCapacity, StringWithoutBlock) {
    CHeapStringW s;
    // GetCapacity refuses a string without a block, while GetLength below gives it one; the order
    // of these checks therefore matters.
    EXPECT_EQ(CodeOf([&] { s.GetCapacity(); }), E_PENDING);
    CHeapStringW fromNull(static_cast<const WCHAR*>(nullptr));
    EXPECT_FALSE(fromNull.HasBuffer());
    EXPECT_EQ(s.GetLength(), 0);  // reading gives it a block
    EXPECT_EQ(s.GetCapacity(), 128u);
    s.Free();
    EXPECT_FALSE(s.HasBuffer());
    // A copy of a string without a block gets a block of its own, and so does the original.
    CHeapStringW original;
    CHeapStringW copy(original);
    EXPECT_TRUE(original.HasBuffer());
    EXPECT_TRUE(copy.HasBuffer());
    EXPECT_NE(original.GetText(), copy.GetText());
}

TEST(HeapStringAssign, CountedAssignAndOperatorAssign) {
    CHeapStringW s(u"abc");
    s.Assign(u"", 0);
    EXPECT_EQ(Text(s), u"abc");  // a count of 0 writes nothing
    s.Assign(u"wxyz", 2);
    EXPECT_EQ(Text(s), u"wx");
    s = u"";
    EXPECT_EQ(Text(s), u"");
    s = u"longer text";
    EXPECT_EQ(Text(s), u"longer text");
    EXPECT_EQ(CodeOf([&] { s = static_cast<const WCHAR*>(nullptr); }), E_FAIL);
    CHeapStringW noBlock;
    // A source without a block is refused here, although the copy constructor accepts one and
    // gives it a block.
    EXPECT_EQ(CodeOf([&] { s = noBlock; }), E_FAIL);
    CHeapStringW other(u"other");
    s = other;
    EXPECT_EQ(Text(s), u"other");
    EXPECT_EQ(CodeOf([] { CHeapStringW bad(u"x", -1); }), E_INVALIDARG);
}

TEST(HeapStringAssign, AppendIncludingOwnText) {
    CHeapStringW s(u"ab");
    s.Append(nullptr).Append(u"");
    EXPECT_EQ(Text(s), u"ab");
    // The argument points into the string's own block, which the append may have to replace, so
    // the text must still be readable when it is copied. Eight doublings of 2 characters give 512,
    // and the block grows at 128, 256 and 512 characters.
    for (int i = 0; i < 8; ++i) s.Append(s.GetText());  // grows past several reallocations
    EXPECT_EQ(s.GetLength(), 2 << 8);
    EXPECT_EQ(std::u16string(s.GetText()).find(u"aa"), std::u16string::npos);
}

TEST(HeapStringAssign, AppendAtKnownLength) {
    CHeapStringW s(u"abc");
    s.AppendAt(3, u"defgh", 2);
    EXPECT_EQ(Text(s), u"abcde");
    // The position must lie inside the block; the capacity is one past its last unit. The refused
    // call leaves the text as it was.
    EXPECT_EQ(CodeOf([&] { s.AppendAt(s.GetCapacity(), u"x", 1); }), E_INVALIDARG);
    EXPECT_EQ(Text(s), u"abcde");
}

TEST(HeapStringAssign, KeptLengthFollowsEveryEdit) {
    // The string keeps its length; after each edit it must be the length of the text.
    struct Case {
        const char* what;
        void (*edit)(CHeapStringW&);
        std::u16string text;
    } cases[] = {
        {"append", [](CHeapStringW& s) { s.Append(u"de"); }, u"abcde"},
        {"append own text", [](CHeapStringW& s) { s.Append(s); }, u"abcabc"},
        {"append at with a terminator inside", [](CHeapStringW& s) { s.AppendAt(3, u"d\0e", 3); }, u"abcd"},
        {"shorter counted assign", [](CHeapStringW& s) { s.Assign(u"xy", 2); }, u"xy"},
        {"counted assign ending early", [](CHeapStringW& s) { s.Assign(u"x\0yz", 4); }, u"x"},
        {"counted assign of nothing", [](CHeapStringW& s) { s.Assign(u"", 0); }, u"abc"},
        {"operator=", [](CHeapStringW& s) { s = u"longer text"; }, u"longer text"},
        {"format", [](CHeapStringW& s) { s.Format(u"%d-%s", 42, u"z"); }, u"42-z"},
        {"delete", [](CHeapStringW& s) { s.Delete(0, 2); }, u"c"},
        {"replace", [](CHeapStringW& s) { s.Replace(u"b", u"BBB"); }, u"aBBBc"},
        {"narrow", [](CHeapStringW& s) { s.AssignNarrow("narrow!"); }, u"narrow!"},
        {"failed narrow", [](CHeapStringW& s) { CodeOf([&] { s.AssignNarrow("\xC3\xA9"); }); }, u""},
        {"empty", [](CHeapStringW& s) { s.Empty(); }, u""},
        {"free", [](CHeapStringW& s) { s.Free(); }, u""},
        {"swap", [](CHeapStringW& s) { CHeapStringW other(u"12345678"); s.Swap(other); }, u"12345678"},
        {"move", [](CHeapStringW& s) { CHeapStringW moved(std::move(s)); s.Swap(moved); s.Append(u"!"); }, u"abc!"},
    };
    for (const Case& c : cases) {
        CHeapStringW s(u"abc");
        c.edit(s);
        EXPECT_EQ(Text(s), c.text) << c.what;
        // GetLength must agree with the text up to its terminator: for d, terminator, e appended
        // at 3 it is 4, not 6.
        EXPECT_EQ(static_cast<size_t>(s.GetLength()), c.text.size()) << c.what;
        // A wrong kept length shows here even if GetLength hid it: with 6 kept for "abcd", the +
        // would land behind the terminator and the text would still read "abcd".
        s.Append(u"+");
        EXPECT_EQ(Text(s), c.text + u"+") << c.what << ", then appended";
    }
}

TEST(HeapStringFormat, WideAndNarrow) {
    CHeapStringW w(u"old text that is replaced");
    // 4 + 1 + 1 + 1 + 6 characters make the 13 returned, the terminator not counted; %.2f rounds
    // 816.0146 to 816.01.
    EXPECT_EQ(w.Format(u"%s_%d_%.2f", u"page", 7, 816.0146), 13);
    EXPECT_EQ(Text(w), u"page_7_816.01");
    CHeapStringA a;
    EXPECT_EQ(a.Format("%s/%u", "Pad_page", 12u), 11);
    EXPECT_STREQ(a.GetText(), "Pad_page/12");
    EXPECT_EQ(CodeOf([&] { w.Format(nullptr); }), E_INVALIDARG);
    // A long result grows the block; an argument may be the string itself.
    std::u16string big(5000, u'q');
    w.Format(u"%s", big.c_str());
    EXPECT_EQ(Text(w), big);
    w = u"ab";
    // Both arguments point into the block being written. Formatting straight into it would
    // overwrite them while they are read, so the result has to be built before the old text goes.
    w.Format(u"%s%s", w.GetText(), w.GetText());
    EXPECT_EQ(Text(w), u"abab");
}

TEST(HeapStringEdit, Delete) {
    struct Case {
        int index, count;
        const char16_t* result;
        int length;
    } cases[] = {{1, 2, u"ad", 2}, {-1, 1, u"bcd", 3}, {0, 4, u"", 0}, {4, 0, u"abcd", 4}, {2, -5, u"abcd", 4}};
    // Delete is lenient with negatives: index -1 counts as 0, so one character goes from the
    // front, and count -5 removes nothing. An index equal to the length is allowed with count 0.
    for (const Case& c : cases) {
        CHeapStringW s(u"abcd");
        EXPECT_EQ(s.Delete(c.index, c.count), c.length);
        EXPECT_EQ(Text(s), c.result);
    }
    CHeapStringW s(u"abcd");
    // A range past the end is not shortened: 3 + 2 is beyond 4, so it throws and the text stays
    // whole.
    EXPECT_EQ(CodeOf([&] { s.Delete(3, 2); }), E_INVALIDARG);
    EXPECT_EQ(Text(s), u"abcd");
}

TEST(HeapStringEdit, Mid) {
    CHeapStringW s(u"abcd"), out(u"previous");
    s.Mid(out, 0, 4);
    EXPECT_EQ(Text(out), u"abcd");
    EXPECT_NE(out.GetText(), s.GetText());
    s.Mid(out, 1, 2);
    EXPECT_EQ(Text(out), u"bc");
    s.Mid(out, 4, 0);
    EXPECT_EQ(Text(out), u"");
    // Mid, unlike Delete, refuses negative values. 2 + 3 ends past 4, and 5 starts past it even
    // with a count of 0, while 4 with 0 above is allowed.
    for (std::pair<int, int> bad : {std::pair{2, 3}, {-1, 1}, {0, -1}, {5, 0}})
        EXPECT_EQ(CodeOf([&] { s.Mid(out, bad.first, bad.second); }), E_INVALIDARG) << bad.first << "," << bad.second;
    s.Mid(s, 1, 2);  // into itself
    EXPECT_EQ(Text(s), u"bc");
}

TEST(HeapStringEdit, Replace) {
    struct Case {
        const char16_t *text, *find, *with, *result;
        int count;
    } cases[] = {
        {u"a&b&", u"&", u"&amp;", u"a&amp;b&amp;", 2},
        {u"aaaa", u"aa", u"b", u"bb", 2},        // occurrences do not overlap
        {u"xax", u"a", u"aa", u"xaax", 1},       // the inserted text is not scanned again
        {u"abc", u"z", u"y", u"abc", 0},
        {u"abcabc", u"abc", u"", u"", 2},
        {u"abc", u"", u"y", u"abc", 0},          // empty find text: nothing
    };
    for (const Case& c : cases) {
        CHeapStringW s(c.text);
        EXPECT_EQ(s.Replace(c.find, c.with), c.count) << std::string(c.text, c.text + 3);
        EXPECT_EQ(Text(s), c.result);
    }
    CHeapStringW big;
    for (int i = 0; i < 2000; ++i) big += u"<&>";
    // Each "<&>" grows from 3 to 7 characters, so 6000 become 14000; with the terminator that
    // passes 8192 and needs 16384.
    EXPECT_EQ(big.Replace(u"&", u"&amp;"), 2000);
    EXPECT_EQ(big.GetLength(), 2000 * 7);
    EXPECT_EQ(big.GetCapacity(), 16384u);
}

TEST(HeapStringEdit, TokenizeWholeTextDelimiter) {
    struct Case {
        const char16_t* text;
        const char16_t* delimiter;
        std::vector<std::u16string> tokens;
    } cases[] = {
        {u"1,,2,", u",", {u"1", u"2"}},
        {u",,a,b", u",", {u"a", u"b"}},
        {u"a--b-c", u"--", {u"a", u"b-c"}},
        {u"", u",", {}},
        {u",,,", u",", {}},
        {u"abc", u"", {u"abc"}},
    };
    for (const Case& c : cases) {
        CHeapStringW s(c.text), token;
        std::vector<std::u16string> got;
        int position = 0;
        // The bound ends the loop if position never becomes -1; the check after it then fails
        // instead of the test hanging.
        for (int guard = 0; guard < 20; ++guard) {
            s.Tokenize(token, c.delimiter, position);
            // -1 comes on the call after the last token, with nothing in token, so it is tested
            // before the token is stored.
            if (position == -1) break;
            got.push_back(Text(token));
        }
        EXPECT_EQ(position, -1);
        EXPECT_EQ(got, c.tokens);
    }
    // The positions of the documented example.
    CHeapStringW s(u"1,,2,"), token;
    int position = 0;
    // Position is where the next search starts: behind the comma at 1 gives 2. The next call skips
    // the comma at 2, takes "2" at 3 and stops behind the comma at 4, at 5, which is the length;
    // the third finds nothing and answers -1.
    s.Tokenize(token, u",", position);
    EXPECT_EQ(position, 2);
    s.Tokenize(token, u",", position);
    EXPECT_EQ(position, 5);
    EXPECT_EQ(Text(token), u"2");
    s.Tokenize(token, u",", position);
    EXPECT_EQ(position, -1);
    EXPECT_FALSE(token.HasBuffer());
    position = -2;
    EXPECT_EQ(CodeOf([&] { s.Tokenize(token, u",", position); }), E_INVALIDARG);
}

TEST(HeapStringCompare, CodeUnitsAndFind) {
    EXPECT_EQ(CHeapStringW::Compare(u"\u00e9", u"z"), 1);
    EXPECT_EQ(CHeapStringW::Compare(u"ab", u"abc"), -1);
    EXPECT_EQ(CHeapStringW::Compare(u"abc", u"ab"), 1);
    EXPECT_EQ(CHeapStringW::Compare(u"\U0001F600", u"\uFFFF"), -1);  // surrogates sort below U+FFFF
    EXPECT_EQ(CodeOf([] { CHeapStringW::Compare(u"a", nullptr); }), E_FAIL);
    CHeapStringW s(u"abc");
    EXPECT_TRUE(s.Equals(u"abc"));
    EXPECT_TRUE(s.NotEquals(u"abd"));
    EXPECT_TRUE(s.EqualsNarrow("abc"));
    EXPECT_TRUE(CHeapStringW(u"").EqualsNarrow(nullptr));
    EXPECT_EQ(CodeOf([&] { s.Equals(nullptr); }), E_FAIL);

    CHeapStringW f(u"abcabc");
    EXPECT_EQ(f.Find(u"c", 3), 5);
    // A start beyond the length of 6 or below 0 finds nothing and does not throw; the length
    // itself is a valid start, where an empty text is found.
    EXPECT_EQ(f.Find(u"c", 7), -1);
    EXPECT_EQ(f.Find(u"", 6), 6);
    EXPECT_EQ(f.Find(u"bca", 0), 1);
    EXPECT_EQ(f.Find(u"c", -1), -1);
    EXPECT_EQ(CHeapStringW::Find(nullptr, u"a", 0), -1);

    // Narrow order: by unsigned bytes, 'Z' before 'a', 'a' before 0xE9.
    CHeapStringA upper("Z"), lower("a"), high("\xE9"), prefix("ab"), longer("abc");
    EXPECT_TRUE(upper < lower);
    EXPECT_FALSE(lower < upper);
    EXPECT_TRUE(lower < high);
    EXPECT_TRUE(prefix < longer);
    CHeapStringA noBlockA, noBlockB;
    EXPECT_FALSE(noBlockA < noBlockB);
    EXPECT_TRUE(noBlockA.HasBuffer());
}

TEST(HeapStringConvert, OneUnitPerCharacter) {
    CHeapStringA narrow(u"Letter");
    EXPECT_STREQ(narrow.GetText(), "Letter");
    CHeapStringW wide("Letter");
    EXPECT_EQ(Text(wide), u"Letter");
    // Characters that the code page writes with more than one byte do not convert.
    CHeapStringA bad("unchanged");
    EXPECT_EQ(CodeOf([&] { bad.AssignWide(u"caf\u00e9"); }), E_FAIL);
    // A failed conversion leaves the target empty; its earlier text is not kept.
    EXPECT_STREQ(bad.GetText(), "");
    CHeapStringW badW;
    EXPECT_EQ(CodeOf([&] { badW.AssignNarrow("caf\xC3\xA9"); }), E_FAIL);
    EXPECT_EQ(Text(badW), u"");

    char out[8] = "xxxxxxx";
    CHeapStringA::WideToNarrow(out, 8, u"abc", 3);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(CodeOf([&] { CHeapStringA::WideToNarrow(out, 2, u"abc", 3); }), STRSAFE_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(CodeOf([&] { CHeapStringA::WideToNarrow(out, 3, u"abc", 3); }), E_FAIL);  // no room to terminate
    EXPECT_EQ(CodeOf([&] { CHeapStringA::WideToNarrow(nullptr, 8, u"abc", 3); }), E_INVALIDARG);
    WCHAR wout[4];
    EXPECT_EQ(CodeOf([&] { CHeapStringW::NarrowToWide(wout, 4, "\xC3\xA9", 2); }), E_FAIL);
    EXPECT_EQ(wout[0], 0);
}

TEST(HeapStringConvert, BoundedCopy) {
    WCHAR out[4] = {u'x', u'x', u'x', u'x'};
    // If the copy ran on past the inner terminator, 4 units and a closing terminator would not fit
    // the 4 available.
    CHeapStringW::CopyText(out, 4, u"ab\0cd", 4);
    EXPECT_EQ(std::u16string(out), u"ab");  // stops at the source's terminator
    EXPECT_EQ(CodeOf([&] { CHeapStringW::CopyText(out, 4, u"abcd", 4); }), STRSAFE_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::u16string(out), u"abc");  // cut and terminated
    EXPECT_EQ(CodeOf([&] { CHeapStringW::CopyText(out, 2, u"abcd", 4); }), STRSAFE_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(CodeOf([&] { CHeapStringW::CopyText(nullptr, 4, u"a", 1); }), E_INVALIDARG);
    // A capacity of 0x80000000 is refused, yet the text is emptied: out held "a" from the cut copy
    // above.
    EXPECT_EQ(CodeOf([&] { CHeapStringW::CopyText(out, 0x80000000u, u"a", 1); }), E_INVALIDARG);
    EXPECT_EQ(out[0], 0);
    out[0] = u'k';
    // A null source writes nothing, not even a terminator, which the k put there beforehand shows.
    CHeapStringW::CopyText(out, 4, nullptr, 2);
    EXPECT_EQ(out[0], u'k');
    EXPECT_EQ(CHeapStringW::TextLength(static_cast<const WCHAR*>(nullptr)), 0u);
    EXPECT_EQ(CHeapStringW::TextLength("abc"), 3u);
}

TEST(Utf8Buffer, ConvertsTextWithoutTerminator) {
    // The characters take 1, 2, 3 and 4 bytes in UTF-8, 10 in all; the last one is a surrogate
    // pair, two units that must be joined into one code point.
    CHeapStringW s(u"a\u00e9\u20ac\U0001F600");
    CUtf8Buffer buffer(&s);
    BYTE* bytes = nullptr;
    ULONG count = 0;
    ASSERT_EQ(buffer.Convert(&bytes, &count), S_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), count), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    EXPECT_EQ(buffer.Convert(nullptr, &count), E_POINTER);

    CHeapStringW empty;
    CUtf8Buffer none(&empty);
    // A non-null start value shows that the failing call resets the pointer.
    bytes = reinterpret_cast<BYTE*>(&count);
    EXPECT_EQ(none.Convert(&bytes, &count), E_FAIL);
    EXPECT_EQ(bytes, nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(CodeOf([] { CUtf8Buffer nullSource(nullptr); }), E_POINTER);
}

}  // namespace
