// COM basics: apartments, class creation, GUIDs, BSTR, VARIANT, memory streams, code pages.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/com.h"

namespace {

// Runs `body` on a new thread, so that apartment state starts clean.
template <class F>
void OnFreshThread(F body) {
    // Joining before returning lets a body capture the caller's locals by reference and lets its
    // EXPECT results count for the running test. An ASSERT that fails inside leaves only the body;
    // the test that called goes on.
    std::thread t(body);
    t.join();
}

// A COM object whose count is only recorded. Release never deletes, so an instance can live on the
// stack or as a global, and a test can read refs after giving a reference back. The count starts
// at 1 for the test's own hold.
class CountedObject : public IUnknown {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        // Checked first because both outcomes below write through the pointer.
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown) {
            *ppv = this;
            // A pointer handed out carries its own reference, which the receiver must release.
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        // Only IID_IUnknown is answered; another interface id gets a null pointer along with the
        // error.
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }  // owned by the test
    ULONG refs = 1;
};

// Global because the class creators are plain functions with no state of their own. Its count
// carries over from one use to the next, so a test must compare it with a value read beforehand,
// not with a fixed number.
CountedObject g_created;
// Hands out the same object on each call; QueryInterface adds the caller's reference.
HRESULT CreateCounted(REFIID riid, void** ppv) { return g_created.QueryInterface(riid, ppv); }
HRESULT CreateFailing(REFIID, void** ppv) {
    *ppv = reinterpret_cast<void*>(0x1);  // junk that must not reach the caller
    return E_FAIL;
}

// RegistryAnswers registers this id twice and unregisters it at the end, so the process-wide
// registration does not stay behind.
constexpr CLSID kTestClass = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

// Switches the BSTR failure hook off when a test ends. A failed ASSERT returns from the middle of
// the test, and without this guard the hook would stay armed and make allocations fail in the
// tests that follow.
struct BstrHookReset {
    ~BstrHookReset() { ComTestFailBstrAllocationsAfter(-1); }
};

}  // namespace

// ---- apartments and class creation ---------------------------------------------------------
TEST(PlatformComApartment, SameKindCountsAndOtherKindIsRefused) {
    OnFreshThread([] {
        // -1 stands for a thread that has entered no apartment.
        EXPECT_EQ(CoCurrentApartment(), -1);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        // S_FALSE is a success code: the thread is already in this kind of apartment, and the
        // entry still has to be balanced by a leave.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
        // The kind is fixed until the last leave, so asking for the other one fails and adds
        // nothing to the count.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
        EXPECT_EQ(CoCurrentApartment(), static_cast<int>(COINIT_MULTITHREADED));
        // Two successful entries, so two leaves; the refused one does not count.
        CoUninitialize();
        // Two entries less one leave is one, so the thread is still inside.
        EXPECT_EQ(CoCurrentApartment(), static_cast<int>(COINIT_MULTITHREADED));
        CoUninitialize();
        EXPECT_EQ(CoCurrentApartment(), -1);
        CoUninitialize();  // unbalanced: harmless
        // S_OK, not S_FALSE, shows that the extra leave did not upset the count, and that a thread
        // which has fully left may choose the other kind.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        EXPECT_EQ(CoCurrentApartment(), static_cast<int>(COINIT_APARTMENTTHREADED));
        CoUninitialize();
    });
}

TEST(PlatformComApartment, ApartmentsArePerThread) {
    // This entry is made on the test's own thread, which must be outside an apartment here for
    // S_OK to come back. The leave at the end restores that for later tests.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    OnFreshThread([] {
        EXPECT_EQ(CoCurrentApartment(), -1);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        CoUninitialize();
    });
    // Neither the entry nor the leave on the other thread changed this one.
    EXPECT_EQ(CoCurrentApartment(), static_cast<int>(COINIT_APARTMENTTHREADED));
    CoUninitialize();
}

TEST(PlatformComCreate, RegistryAnswers) {
    OnFreshThread([] {
        // Starts as junk, so a null afterwards proves that the failed call wrote it.
        void* p = reinterpret_cast<void*>(0x1);
        // Registration works before the thread enters an apartment, while creation does not. The
        // same registration serves the successful creation further down.
        CoRegisterClass(kTestClass, CreateCounted);
        EXPECT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), CO_E_NOTINITIALIZED);
        EXPECT_EQ(p, nullptr);

        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        EXPECT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr), E_POINTER);
        // A non-null outer object asks for aggregation, which is refused even though the class is
        // registered.
        EXPECT_EQ(CoCreateInstance(kTestClass, &g_created, CLSCTX_INPROC_SERVER, IID_IUnknown, &p),
                  CLASS_E_NOAGGREGATION);
        // Taken as a baseline because g_created is shared and its count need not be 1 here.
        ULONG before = g_created.refs;
        ASSERT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), S_OK);
        // The very object comes back, with exactly one reference added for the caller, which the
        // Release below returns.
        EXPECT_EQ(p, static_cast<IUnknown*>(&g_created));
        EXPECT_EQ(g_created.refs, before + 1);
        static_cast<IUnknown*>(p)->Release();

        // A later registration replaces the earlier one; failures leave the out pointer null.
        CoRegisterClass(kTestClass, CreateFailing);
        // Until this call p still holds the address of g_created, and CreateFailing writes 0x1, so
        // only CoCreateInstance itself can have made it null.
        EXPECT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), E_FAIL);
        EXPECT_EQ(p, nullptr);

        CoUnregisterClass(kTestClass);
        // Once unregistered, the id is unknown again; the replaced creator does not come back.
        EXPECT_EQ(CoCreateInstance(kTestClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);
        CoUninitialize();
    });
}

// ---- GUIDs, result texts, time -------------------------------------------------------------
TEST(PlatformComGuid, ParseAndFormat) {
    // Data4 follows the text byte by byte: its first two bytes, B7 BA, are the fourth group, and
    // the other six are the last group.
    const GUID expected = {0xB2E45970, 0x3268, 0x46FC, {0xB7, 0xBA, 0x5E, 0x47, 0x47, 0x83, 0x69, 0x8E}};
    GUID g{};
    ASSERT_TRUE(GuidFromString("{B2E45970-3268-46FC-B7BA-5E474783698E}", &g));
    EXPECT_EQ(g, expected);
    // The braces may be left out as a pair, and lower-case digits are accepted.
    ASSERT_TRUE(GuidFromString("b2e45970-3268-46fc-b7ba-5e474783698e", &g));
    EXPECT_EQ(g, expected);
    // 32 digits, 4 hyphens and 2 braces make 38 characters, and the terminator makes 39.
    char text[39];
    GuidToString(expected, text);
    EXPECT_STREQ(text, "{B2E45970-3268-46FC-B7BA-5E474783698E}");
    WCHAR wide[39];
    GuidToWideString(expected, wide);
    EXPECT_EQ(std::u16string(wide), u"{B2E45970-3268-46FC-B7BA-5E474783698E}");

    // In turn: closing brace missing, opening brace missing, last group one digit short, one digit
    // long, a letter past F, a colon in place of a hyphen, and empty text. One brace without the
    // other is an error, though none at all is fine.
    for (const char* bad : {"{B2E45970-3268-46FC-B7BA-5E474783698E", "B2E45970-3268-46FC-B7BA-5E474783698E}",
                            "{B2E45970-3268-46FC-B7BA-5E474783698}", "{B2E45970-3268-46FC-B7BA-5E474783698EE}",
                            "{B2E4597G-3268-46FC-B7BA-5E474783698E}", "{B2E45970:3268-46FC-B7BA-5E474783698E}", ""}) {
        EXPECT_FALSE(GuidFromString(bad, &g)) << bad;
    }
}

TEST(PlatformComGuid, CreatedGuidsAreRandomVersion4) {
    GUID a{}, b{};
    ASSERT_EQ(CoCreateGuid(&a), S_OK);
    ASSERT_EQ(CoCreateGuid(&b), S_OK);
    EXPECT_NE(a, b);
    // The version is the top four bits of Data3, and the variant is the top two bits of Data4[0],
    // which must be binary 10. In the GUID of the test above, 0x46FC >> 12 is 4 and 0xB7 & 0xC0 is
    // 0x80.
    EXPECT_EQ(a.Data3 >> 12, 4);
    EXPECT_EQ(a.Data4[0] & 0xC0, 0x80);
}

TEST(PlatformComMisc, HresultTextAndFileTime) {
    EXPECT_STREQ(HresultToText(E_INVALIDARG), "E_INVALIDARG (0x80070057)");
    EXPECT_STREQ(HresultToText(S_OK), "S_OK (0x00000000)");
    // A code without a known name is given as the bare number, with no brackets.
    EXPECT_STREQ(HresultToText(MakeHr(0x80001234u)), "0x80001234");
    // A Win32 error is packed as 0x80070000 with the code in the low 16 bits, so 2 becomes
    // 0x80070002.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), MakeHr(0x80070002u));

    FILETIME ft{};
    ASSERT_EQ(CoFileTimeNow(&ft), S_OK);
    uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // FILETIME counts units of 100 ns from the start of 1601. Dividing by 10,000,000 gives
    // seconds, and 11,644,473,600 is the number of seconds from there to 1970, where time()
    // starts. The check allows five seconds for the gap between the two clock readings.
    int64_t unixSeconds = static_cast<int64_t>(ticks / 10000000u) - 11644473600LL;
    EXPECT_LE(std::llabs(unixSeconds - static_cast<int64_t>(std::time(nullptr))), 5);
}

TEST(PlatformComMisc, InterlockedAndLastError) {
    volatile LONG counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // Each round adds a net 1, so four threads of 20,000 rounds end at 80,000. An update
            // lost between threads would leave a different total.
            for (int i = 0; i < 20000; ++i) {
                InterlockedIncrement(&counter);
                InterlockedIncrement(&counter);
                InterlockedDecrement(&counter);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 80000);
    // The arguments are target, new value, expected value. The result is the old value whether or
    // not the swap took place, so both calls return 80000 and only the counter itself tells them
    // apart.
    EXPECT_EQ(InterlockedCompareExchange(&counter, 5, 1), 80000);  // no match: unchanged
    EXPECT_EQ(counter, 80000);
    EXPECT_EQ(InterlockedCompareExchange(&counter, 5, 80000), 80000);
    EXPECT_EQ(counter, 5);
    EXPECT_EQ(InterlockedExchange(&counter, 9), 5);
    EXPECT_EQ(counter, 9);

    SetLastError(ERROR_ACCESS_DENIED);
    // The last error belongs to a thread: a new one starts at ERROR_SUCCESS, and reading it there
    // leaves this thread's value alone.
    OnFreshThread([] { EXPECT_EQ(GetLastError(), ERROR_SUCCESS); });
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// ---- BSTR ----------------------------------------------------------------------------------
TEST(PlatformComBstr, LayoutAndLengths) {
    BSTR s = SysAllocString(u"abc");
    ASSERT_NE(s, nullptr);
    // A BSTR points at its first character, and the four bytes before that hold the length in
    // bytes without the terminator: 3 characters of 2 bytes give 6. The prefix is read with memcpy
    // to avoid an aliased access.
    uint32_t prefix;
    std::memcpy(&prefix, reinterpret_cast<const char*>(s) - 4, 4);
    EXPECT_EQ(prefix, 6u);
    EXPECT_EQ(SysStringLen(s), 3u);
    EXPECT_EQ(SysStringByteLen(s), 6u);
    EXPECT_EQ(s[3], 0);
    SysFreeString(s);

    // With an explicit length, the null in the middle is copied like other text; SysAllocString
    // would stop there.
    BSTR embedded = SysAllocStringLen(u"a\0b", 3);
    EXPECT_EQ(SysStringLen(embedded), 3u);
    EXPECT_EQ(embedded[2], u'b');
    SysFreeString(embedded);

    // Without a source, the text comes back zeroed. The loop runs to index 4 inclusive to take in
    // the terminator after the four characters.
    BSTR zeros = SysAllocStringLen(nullptr, 4);
    ASSERT_NE(zeros, nullptr);
    for (int i = 0; i <= 4; ++i) EXPECT_EQ(zeros[i], 0);
    SysFreeString(zeros);

    // The byte length may be odd. Three bytes make one whole character, since 3 / 2 is 1, and two
    // zero bytes still follow the counted ones.
    BSTR bytes = SysAllocStringByteLen("abc", 3);
    EXPECT_EQ(SysStringByteLen(bytes), 3u);
    EXPECT_EQ(SysStringLen(bytes), 1u);
    EXPECT_EQ(std::memcmp(bytes, "abc\0\0", 5), 0);
    SysFreeString(bytes);

    // A null BSTR is a valid empty string: it has length 0 and may be freed.
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysStringByteLen(nullptr), 0u);
    SysFreeString(nullptr);
}

TEST(PlatformComBstr, ReallocateFromItsOwnText) {
    BSTR s = SysAllocString(u"hello");
    // The source lies inside the string being replaced: s + 2 is "llo" within "hello". The new
    // text must therefore be copied before the old block is freed, or the copy would read released
    // memory.
    ASSERT_TRUE(SysReAllocString(&s, s + 2));
    EXPECT_EQ(std::u16string(s), u"llo");
    ASSERT_TRUE(SysReAllocStringLen(&s, s, 2));
    EXPECT_EQ(std::u16string(s), u"ll");
    EXPECT_EQ(SysStringLen(s), 2u);
    SysFreeString(s);
}

TEST(PlatformComBstr, AllocationFailureHook) {
    BstrHookReset reset;
    BSTR keep = SysAllocString(u"old");
    // The argument is how many more allocations succeed: with 1, "x" is allocated and everything
    // after it fails until the hook is set again. The string in keep was made earlier and is
    // unaffected.
    ComTestFailBstrAllocationsAfter(1);
    BSTR first = SysAllocString(u"x");
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(SysAllocString(u"y"), nullptr);
    EXPECT_FALSE(SysReAllocString(&keep, u"new"));
    EXPECT_EQ(std::u16string(keep), u"old");  // kept on failure
    // The holder class turns the null result of the plain functions into an exception. The second
    // attempt below catches it to look at the code it carries.
    EXPECT_THROW(ComBstr(u"z"), ComError);
    try {
        ComBstr b(u"z");
        FAIL();
    } catch (const ComError& e) {
        EXPECT_EQ(e.hr, E_OUTOFMEMORY);
    }
    ComBstr nothing(static_cast<const WCHAR*>(nullptr));  // null needs no allocation
    EXPECT_EQ(nothing.Get(), nullptr);
    // The hook must be off while a is built; it is armed again straight after.
    ComTestFailBstrAllocationsAfter(-1);
    ComBstr a(u"value");
    // With 0 the very next allocation fails. Copy construction, Copy and assignment each need a
    // new string, so all three throw.
    ComTestFailBstrAllocationsAfter(0);
    EXPECT_THROW(ComBstr copy(a), ComError);
    EXPECT_THROW(a.Copy(), ComError);
    EXPECT_THROW(a = u"other", ComError);
    EXPECT_TRUE(a == u"value");  // unchanged by the failed assignment
    ComTestFailBstrAllocationsAfter(-1);
    SysFreeString(first);
    SysFreeString(keep);
}

TEST(PlatformComBstr, HolderCopiesKeepEmbeddedNulls) {
    // The text is three characters with a null in the middle; a copy that looked for a terminator
    // would end up with length 1.
    ComBstr a(u"a\0b", 3);
    ComBstr b(a);
    EXPECT_EQ(b.Length(), 3u);
    // Each holder owns its own string; sharing one would free it twice.
    EXPECT_NE(a.Get(), b.Get());
    ComBstr c;
    c = b;
    c = c;  // self-assignment keeps the text
    EXPECT_EQ(c.Length(), 3u);
    EXPECT_EQ(VarBstrCmp(a, c, LOCALE_USER_DEFAULT, 0), VARCMP_EQ);
    ComBstr moved(std::move(c));
    // Moving takes over the pointer and leaves the source null, so only one holder frees the text.
    EXPECT_EQ(c.Get(), nullptr);
    EXPECT_EQ(moved.Length(), 3u);
}

TEST(PlatformComBstr, CompareByCodeUnits) {
    struct Case {
        const WCHAR* left;
        UINT leftLength;
        const WCHAR* right;
        UINT rightLength;
        HRESULT expected;
    };
    // Lengths are given explicitly because some texts contain nulls. The surrogate pair sorts
    // below U+FFFF since 0xD83D is less than 0xFFFF, though the character it encodes is higher. In
    // the last case U+0100 must come after U+00FF: compared as little-endian bytes, 00 01 against
    // FF 00 would give the opposite answer, so a block that differs has to be decided by its first
    // differing unit.
    const Case cases[] = {
        {u"a", 1, u"b", 1, VARCMP_LT},
        {u"b", 1, u"a", 1, VARCMP_GT},
        {u"abc", 3, u"abc", 3, VARCMP_EQ},
        {u"abc", 3, u"ab", 2, VARCMP_GT},
        {u"A", 1, u"a", 1, VARCMP_LT},            // case-sensitive
        {u"\u00e9", 1, u"z", 1, VARCMP_GT},       // above 0x7F compares as unsigned
        {u"\uFFFF", 1, u"\u0100", 1, VARCMP_GT},
        {u"\xD83D\xDE00", 2, u"\uFFFF", 1, VARCMP_LT},  // code units, not code points
        {u"a\0b", 3, u"a\0c", 3, VARCMP_LT},      // the whole length counts
        {nullptr, 0, u"", 0, VARCMP_EQ},          // null is empty
        {nullptr, 0, nullptr, 0, VARCMP_EQ},
        {nullptr, 0, u"a", 1, VARCMP_LT},
        {u"a", 1, nullptr, 0, VARCMP_GT},
        // Long shared beginnings, the difference within and after a block of four.
        {u"http://schemas/a", 16, u"http://schemas/b", 16, VARCMP_LT},
        {u"http://schémas", 14, u"http://schzmas", 14, VARCMP_GT},
        {u"abcdefgh", 8, u"abcdefgh", 8, VARCMP_EQ},
        {u"abcdefghi", 9, u"abcdefgh", 8, VARCMP_GT},
        {u"abcdĀfgh", 8, u"abcdÿfgh", 8, VARCMP_GT},
    };
    for (const Case& c : cases) {
        // A null entry stays a null BSTR. SysAllocStringLen with a null source would return an
        // allocated string, and the null cases would go untested.
        BSTR l = c.left ? SysAllocStringLen(c.left, c.leftLength) : nullptr;
        BSTR r = c.right ? SysAllocStringLen(c.right, c.rightLength) : nullptr;
        EXPECT_EQ(VarBstrCmp(l, r, LOCALE_USER_DEFAULT, 0), c.expected)
            << "case " << (&c - cases);
        SysFreeString(l);
        SysFreeString(r);
    }
}

// ---- VARIANT -------------------------------------------------------------------------------
TEST(PlatformComVariant, CopyAndClearManageReferences) {
    CountedObject obj;
    VARIANT a;
    VariantInit(&a);
    a.vt = VT_UNKNOWN;
    a.punkVal = &obj;
    // The variant was filled in by hand, so the test adds the reference that VariantClear(&a) will
    // later release. The count is now 2: the test's own and a's.
    obj.AddRef();
    VARIANT b;
    // The destination must hold a valid value first, because VariantCopy gives up whatever it held
    // before.
    VariantInit(&b);
    ASSERT_EQ(VariantCopy(&b, &a), S_OK);
    EXPECT_EQ(obj.refs, 3u);
    EXPECT_EQ(VariantClear(&b), S_OK);
    EXPECT_EQ(b.vt, VT_EMPTY);
    EXPECT_EQ(obj.refs, 2u);
    {
        // The holder takes a reference of its own and does not adopt the caller's, so the count
        // rises from 2 to 3.
        ComVariant holder(static_cast<IUnknown*>(&obj));
        EXPECT_EQ(obj.refs, 3u);
        ComVariant copy(holder);
        EXPECT_EQ(obj.refs, 4u);
        copy = ComVariant(LONG{7});  // replacing the object releases it
        EXPECT_EQ(obj.refs, 3u);
    }
    // Leaving the block released the holder's reference; copy holds a number by then and has
    // nothing to release.
    EXPECT_EQ(obj.refs, 2u);
    VariantClear(&a);
    EXPECT_EQ(obj.refs, 1u);
}

TEST(PlatformComVariant, CopyOfTextIsIndependent) {
    BstrHookReset reset;
    ComVariant text(u"page");
    VARIANT copy;
    VariantInit(&copy);
    ASSERT_EQ(VariantCopy(&copy, &text), S_OK);
    ASSERT_EQ(copy.vt, VT_BSTR);
    // Text is duplicated, unlike an interface pointer, which is shared and counted. Each variant
    // can therefore free its own string.
    EXPECT_NE(copy.bstrVal, text.bstrVal);
    EXPECT_EQ(std::u16string(copy.bstrVal), u"page");

    // A failed copy leaves the destination as it was.
    ComTestFailBstrAllocationsAfter(0);
    // A number needs no string, so it can be built while the hook makes allocations fail.
    ComVariant number(LONG{3});
    EXPECT_EQ(VariantCopy(&number, &text), E_OUTOFMEMORY);
    EXPECT_EQ(number.vt, VT_I4);
    EXPECT_EQ(number.lVal, 3);
    EXPECT_THROW(ComVariant again(u"x"), ComError);
    EXPECT_THROW(ComVariant dup(text), ComError);
    ComTestFailBstrAllocationsAfter(-1);
    VariantClear(&copy);
}

TEST(PlatformComVariant, ChangeType) {
    auto text = [](const WCHAR* s) { return ComVariant(s); };
    // A double owns nothing, so the type and value can be set directly on a new, empty variant.
    auto real = [](double d) {
        ComVariant v;
        v.vt = VT_R8;
        v.dblVal = d;
        return v;
    };
    // The target type decides which result field is read: whole for numbers and booleans,
    // textResult for VT_BSTR. Neither is read when hr is a failure.
    struct Case {
        ComVariant source;
        VARTYPE to;
        USHORT flags;
        HRESULT hr;
        LONGLONG whole;           // for integer and boolean results
        const WCHAR* textResult;  // for VT_BSTR results
    };
    // Blanks around a number are skipped, but text with no number in it is a type mismatch.
    // 3000000000 is above the LONG limit of 2147483647 yet fits VT_UI4, while -1 does not. True
    // converts to -1 because that is the value of VARIANT_TRUE. An empty variant becomes 0 or "",
    // whereas empty text is not accepted as a number.
    const Case cases[] = {
        {text(u"42"), VT_I4, 0, S_OK, 42, nullptr},
        {text(u"  -7 "), VT_I4, 0, S_OK, -7, nullptr},
        {text(u"abc"), VT_I4, 0, DISP_E_TYPEMISMATCH, 0, nullptr},
        {text(u""), VT_I4, 0, DISP_E_TYPEMISMATCH, 0, nullptr},
        {text(u"3000000000"), VT_I4, 0, DISP_E_OVERFLOW, 0, nullptr},
        {text(u"3000000000"), VT_UI4, 0, S_OK, 3000000000LL, nullptr},
        {text(u"-9000000000"), VT_I8, 0, S_OK, -9000000000LL, nullptr},
        {ComVariant(LONG{-1}), VT_UI4, 0, DISP_E_OVERFLOW, 0, nullptr},
        {real(2.5), VT_I4, 0, S_OK, 2, nullptr},  // half to even
        {real(3.5), VT_I4, 0, S_OK, 4, nullptr},
        {real(-2.5), VT_I4, 0, S_OK, -2, nullptr},
        {real(1e10), VT_I4, 0, DISP_E_OVERFLOW, 0, nullptr},
        {ComVariant(true), VT_I4, 0, S_OK, -1, nullptr},
        {ComVariant(true), VT_BSTR, 0, S_OK, 0, u"-1"},
        {ComVariant(true), VT_BSTR, VARIANT_ALPHABOOL, S_OK, 0, u"True"},
        {text(u"true"), VT_BOOL, 0, S_OK, VARIANT_TRUE, nullptr},
        {text(u"0"), VT_BOOL, 0, S_OK, VARIANT_FALSE, nullptr},
        {ComVariant(LONG{-12}), VT_BSTR, 0, S_OK, 0, u"-12"},
        {real(0.1), VT_BSTR, 0, S_OK, 0, u"0.1"},
        {ComVariant(), VT_BSTR, 0, S_OK, 0, u""},
        {ComVariant(), VT_I4, 0, S_OK, 0, nullptr},
        {ComVariant(LONG{1}), VT_DISPATCH, 0, DISP_E_TYPEMISMATCH, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        // The marker value 99 shows whether a failed conversion touched the destination, and is
        // overwritten by a successful one.
        ComVariant out(LONG{99});
        HRESULT hr = VariantChangeType(&out, &c.source, c.flags, c.to);
        ASSERT_EQ(hr, c.hr);
        if (FAILED(hr)) {
            EXPECT_EQ(out.vt, VT_I4);  // untouched
            EXPECT_EQ(out.lVal, 99);
            continue;
        }
        ASSERT_EQ(out.vt, c.to);
        switch (c.to) {
            case VT_I4: EXPECT_EQ(out.lVal, c.whole); break;
            // The expected value is held as a signed 64-bit number, so it is narrowed to the
            // field's unsigned type before comparing.
            case VT_UI4: EXPECT_EQ(out.ulVal, static_cast<ULONG>(c.whole)); break;
            case VT_I8: EXPECT_EQ(out.llVal, c.whole); break;
            case VT_BOOL: EXPECT_EQ(out.boolVal, c.whole); break;
            case VT_BSTR: EXPECT_EQ(std::u16string(out.bstrVal), c.textResult); break;
            // VT_DISPATCH is the only other target in the table; it fails and has already left
            // through the continue above.
            default: break;
        }
    }
}

TEST(PlatformComVariant, ChangeTypeInPlace) {
    ComVariant v(u"17");
    // Source and destination are the same variant, so the text has to be read before it is
    // released and the number stored only after that.
    ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I4), S_OK);
    EXPECT_EQ(v.vt, VT_I4);
    EXPECT_EQ(v.lVal, 17);
}

// ---- memory streams ------------------------------------------------------------------------
namespace {
LARGE_INTEGER Offset(LONGLONG v) {
    LARGE_INTEGER l;
    l.QuadPart = v;
    return l;
}
// Reads from the current position without rewinding, so callers seek first. The buffer is cut to
// the count the stream reports, which makes a short read at the end normal. It checks with EXPECT
// because ASSERT can only be used in functions returning void.
std::string ReadAll(IStream* s, ULONG max = 1024) {
    std::string out(max, '\0');
    ULONG got = 0;
    EXPECT_EQ(s->Read(out.data(), max, &got), S_OK);
    out.resize(got);
    return out;
}
// A seek of zero from the current position moves nothing and reports where the stream stands.
uint64_t Position(IStream* s) {
    ULARGE_INTEGER pos{};
    s->Seek(Offset(0), STREAM_SEEK_CUR, &pos);
    return pos.QuadPart;
}

// Gives each test a new stream holding the 11 bytes "hello world". Writing leaves the position at
// 11, the end, so a test must seek before it can read the text.
class MemoryStreamTest : public testing::Test {
protected:
    void SetUp() override {
        // With a null handle the stream allocates its own memory, and TRUE makes it free that
        // memory on the last release.
        ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
        ULONG written = 0;
        ASSERT_EQ(stream->Write("hello world", 11, &written), S_OK);
        ASSERT_EQ(written, 11u);
    }
    ComPtr<IStream> stream;
};
}  // namespace

TEST_F(MemoryStreamTest, SeekAndRead) {
    ULARGE_INTEGER pos{};
    ASSERT_EQ(stream->Seek(Offset(0), STREAM_SEEK_SET, &pos), S_OK);
    EXPECT_EQ(pos.QuadPart, 0u);
    EXPECT_EQ(ReadAll(stream, 5), "hello");
    // Reading "hello" left the position at 5; one step further skips the blank.
    ASSERT_EQ(stream->Seek(Offset(1), STREAM_SEEK_CUR, &pos), S_OK);
    EXPECT_EQ(pos.QuadPart, 6u);
    EXPECT_EQ(ReadAll(stream), "world");
    EXPECT_EQ(ReadAll(stream), "");  // end: S_OK with nothing
    // Counted from the end: 11 - 5 is 6, the start of "world" again.
    ASSERT_EQ(stream->Seek(Offset(-5), STREAM_SEEK_END, &pos), S_OK);
    EXPECT_EQ(pos.QuadPart, 6u);

    // 6 - 7 would put the position before the start. The next line fails for another reason: 3 is
    // not one of the three seek origins.
    EXPECT_EQ(stream->Seek(Offset(-7), STREAM_SEEK_CUR, &pos), STG_E_INVALIDFUNCTION);
    EXPECT_EQ(stream->Seek(Offset(0), 3, &pos), STG_E_INVALIDFUNCTION);
    EXPECT_EQ(Position(stream), 6u);  // failed seeks do not move
    EXPECT_EQ(stream->Read(nullptr, 1, nullptr), STG_E_INVALIDPOINTER);
}

TEST_F(MemoryStreamTest, WritePastEndAndSetSize) {
    // A position beyond the end is allowed. The write at 13 then fills the gap at 11 and 12 with
    // zeros and makes the size 14.
    ASSERT_EQ(stream->Seek(Offset(13), STREAM_SEEK_SET, nullptr), S_OK);
    ASSERT_EQ(stream->Write("!", 1, nullptr), S_OK);
    STATSTG st{};
    ASSERT_EQ(stream->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(st.type, STGTY_STREAM);
    EXPECT_EQ(st.cbSize.QuadPart, 14u);
    // STATFLAG_NONAME asks for no name, so there is no string for the caller to free.
    EXPECT_EQ(st.pwcsName, nullptr);
    stream->Seek(Offset(0), STREAM_SEEK_SET, nullptr);
    EXPECT_EQ(ReadAll(stream), std::string("hello world\0\0!", 14));

    ULARGE_INTEGER size;
    size.QuadPart = 5;
    ASSERT_EQ(stream->SetSize(size), S_OK);
    stream->Seek(Offset(0), STREAM_SEEK_SET, nullptr);
    EXPECT_EQ(ReadAll(stream), "hello");
    // Growing back from 5 to 7 must give zeros, not the blank and "w" that stood at those places
    // before the cut.
    size.QuadPart = 7;
    ASSERT_EQ(stream->SetSize(size), S_OK);
    stream->Seek(Offset(0), STREAM_SEEK_SET, nullptr);
    EXPECT_EQ(ReadAll(stream), std::string("hello\0\0", 7));
    EXPECT_EQ(stream->Commit(0), S_OK);
    EXPECT_EQ(stream->Revert(), S_OK);
}

TEST_F(MemoryStreamTest, CloneSharesMemoryNotPosition) {
    stream->Seek(Offset(6), STREAM_SEEK_SET, nullptr);
    ComPtr<IStream> clone;
    ASSERT_EQ(stream->Clone(&clone), S_OK);
    // The clone starts where the original stands at that moment; from then on each keeps its own
    // position.
    EXPECT_EQ(Position(clone), 6u);
    clone->Seek(Offset(0), STREAM_SEEK_SET, nullptr);
    clone->Write("J", 1, nullptr);
    EXPECT_EQ(Position(stream), 6u);
    stream->Seek(Offset(0), STREAM_SEEK_SET, nullptr);
    EXPECT_EQ(ReadAll(stream), "Jello world");
    clone = nullptr;
    stream->Seek(Offset(0), STREAM_SEEK_SET, nullptr);
    EXPECT_EQ(ReadAll(stream, 1), "J");  // the memory outlives the clone
}

TEST_F(MemoryStreamTest, CopyTo) {
    ComPtr<IStream> target;
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &target), S_OK);
    stream->Seek(Offset(6), STREAM_SEEK_SET, nullptr);
    ULARGE_INTEGER cb, read{}, written{};
    // More is asked for than is left. From position 6 only five bytes remain, and both counts
    // report those five while the call still succeeds.
    cb.QuadPart = 100;
    ASSERT_EQ(stream->CopyTo(target, cb, &read, &written), S_OK);
    EXPECT_EQ(read.QuadPart, 5u);
    EXPECT_EQ(written.QuadPart, 5u);
    EXPECT_EQ(Position(stream), 11u);
    target->Seek(Offset(0), STREAM_SEEK_SET, nullptr);
    EXPECT_EQ(ReadAll(target), "world");
    EXPECT_EQ(stream->CopyTo(nullptr, cb, &read, &written), STG_E_INVALIDPOINTER);

    // Into a clone of itself (same memory, same lock).
    ComPtr<IStream> clone;
    // The source stands at 11 here, so the clone starts at the end of the text. Rewinding the
    // source and copying five bytes therefore appends "hello", and the shared memory grows to 16
    // bytes while it is being read from.
    ASSERT_EQ(stream->Clone(&clone), S_OK);
    stream->Seek(Offset(0), STREAM_SEEK_SET, nullptr);
    cb.QuadPart = 5;
    ASSERT_EQ(stream->CopyTo(clone, cb, &read, &written), S_OK);
    clone->Seek(Offset(0), STREAM_SEEK_SET, nullptr);
    EXPECT_EQ(ReadAll(clone), "hello worldhello");
}

TEST(PlatformComStream, CreateAndQuery) {
    // A raw pointer, so that the return value of the final Release can be checked.
    IStream* s = nullptr;
    char block[4];
    // Memory supplied by the caller is refused; the stream only works on memory it allocates
    // itself.
    EXPECT_EQ(CreateStreamOnHGlobal(block, TRUE, &s), E_INVALIDARG);
    EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, nullptr), E_INVALIDARG);
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &s), S_OK);
    ComPtr<ISequentialStream> seq = ComQuery<ISequentialStream>(s);
    EXPECT_TRUE(seq);
    IUnknown* other = reinterpret_cast<IUnknown*>(0x1);
    EXPECT_EQ(s->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&other)), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    // The queried pointer holds its own reference and must go first; only then is the Release
    // below the last one and returns 0.
    seq = nullptr;
    EXPECT_EQ(s->Release(), 0u);
}

// ---- code pages ----------------------------------------------------------------------------
TEST(PlatformComCodePage, WideToUtf8) {
    const WCHAR* text = u"a\u00e9\u20ac\U0001F600";
    // The characters take 1, 2, 3 and 4 bytes, which is 10, and the length -1 includes the
    // terminator, which makes 11. With no output buffer the call only reports the size needed.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr), 11);
    char out[16];
    // CP_ACP produces the same bytes as CP_UTF8 here.
    ASSERT_EQ(WideCharToMultiByte(CP_ACP, 0, text, -1, out, sizeof out, nullptr, nullptr), 11);
    EXPECT_EQ(std::string(out, 11), std::string("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 11));
    // Explicit length: no terminator is counted or written.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, 2, out, sizeof out, nullptr, nullptr), 3);

    SetLastError(0);
    // Ten bytes would hold the text but not its terminator, and the call fails instead of cutting
    // it. The last error is reset beforehand so that an old code cannot satisfy the check.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, -1, out, 10, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(WideCharToMultiByte(1252, 0, text, -1, out, sizeof out, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, nullptr, -1, out, sizeof out, nullptr, nullptr), 0);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, 0, out, sizeof out, nullptr, nullptr), 0);
    // All ASCII: the terminator counted with -1, the buffer still checked, no default used.
    BOOL used = TRUE;
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"abc", -1, out, sizeof out, nullptr, &used), 4);
    EXPECT_EQ(std::string(out, 4), std::string("abc\0", 4));
    EXPECT_FALSE(used);
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"abc", 3, out, 2, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

// A text's length at every start and length, with other characters after the terminator.
TEST(PlatformComCodePage, WideLengthAtEveryAlignment) {
    alignas(16) WCHAR buffer[96];
    // The buffer is aligned to 16 bytes and a character takes 2, so starts 0 to 7 cover each
    // offset within such a block and 8 begins the next one. The highest index written is 8 + 69 =
    // 77, within the 96.
    for (size_t start = 0; start < 9; ++start) {
        for (size_t length = 0; length < 70; ++length) {
            // Refilled each round: a terminator left from the round before would end the text too
            // early.
            for (WCHAR& c : buffer) c = u'x';
            buffer[start + length] = 0;
            ASSERT_EQ(WideLength(buffer + start), length) << "start " << start;
        }
    }
    EXPECT_EQ(WideLength(nullptr), 0u);
}

// ASCII is scanned a word at a time: a character above it at any place, in texts shorter and
// longer than a word, converts the same both ways and through every entry point.
TEST(PlatformComCodePage, OtherCharacterAtEveryPlace) {
    for (size_t length : {size_t{1}, size_t{3}, size_t{7}, size_t{8}, size_t{9}, size_t{16}, size_t{17}, size_t{33}, size_t{47}}) {
        // When at equals length no character is replaced, which covers the text that is ASCII
        // throughout.
        for (size_t at = 0; at <= length; ++at) {
            SCOPED_TRACE(testing::Message() << "length " << length << ", other at " << at);
            std::u16string wide(length, u'a');
            std::string narrow(length, 'a');
            if (at < length) {
                wide[at] = u'\u00e9';
                // One byte becomes two, so narrow is one byte longer than wide has units. The
                // longest case needs 48 bytes, which fits the buffers of 64.
                narrow.replace(at, 1, "\xC3\xA9");
            }
            EXPECT_EQ(Utf16ToUtf8(wide.data(), wide.size()), narrow);
            EXPECT_EQ(Utf8ToUtf16(narrow.data(), narrow.size()), wide);
            char out[64];
            int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out, sizeof out,
                                        nullptr, nullptr);
            // No terminator is written for an explicit length, so the string is built from the
            // count. A failed call gives an empty string and a mismatch.
            EXPECT_EQ(std::string(out, n > 0 ? n : 0), narrow);
            WCHAR back[64];
            n = MultiByteToWideChar(CP_UTF8, 0, narrow.data(), static_cast<int>(narrow.size()), back, 64);
            EXPECT_EQ(std::u16string(back, n > 0 ? n : 0), wide);
        }
    }
}

TEST(PlatformComCodePage, UnpairedSurrogates) {
    struct Case {
        std::u16string input;
        std::string expected;
    };
    // Each surrogate without its partner becomes one U+FFFD, the bytes EF BF BD. In a reversed
    // pair neither half completes the other, so there are two.
    const Case cases[] = {
        {std::u16string(u"\xD800x"), "\xEF\xBF\xBDx"},
        {std::u16string(u"x\xDC00"), "x\xEF\xBF\xBD"},
        {std::u16string(u"\xDC00\xD800"), "\xEF\xBF\xBD\xEF\xBF\xBD"},  // reversed pair
        {std::u16string(u"\xD83D"), "\xEF\xBF\xBD"},                    // cut pair
    };
    for (const Case& c : cases) {
        char out[16];
        BOOL used = FALSE;
        int n = WideCharToMultiByte(CP_ACP, 0, c.input.data(), static_cast<int>(c.input.size()), out, sizeof out,
                                    nullptr, &used);
        EXPECT_EQ(std::string(out, n > 0 ? n : 0), c.expected);
        // The replacement is also reported through the flag, while WC_ERR_INVALID_CHARS below
        // turns the same input into an error.
        EXPECT_TRUE(used);
        SetLastError(0);
        EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, c.input.data(),
                                      static_cast<int>(c.input.size()), out, sizeof out, nullptr, nullptr),
                  0);
        EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
    }
}

TEST(PlatformComCodePage, Utf8ToWide) {
    struct Case {
        std::string input;
        std::u16string expected;
        bool valid;
    };
    // A start that could still have become a valid character is replaced as a whole: E2 82 gives
    // one U+FFFD. A byte that cannot follow its predecessor is replaced separately: A0 is not
    // allowed after ED, so ED A0 80 gives three, and 90 is not allowed after F4, so that input
    // gives four.
    const Case cases[] = {
        {"abc", u"abc", true},
        {"\xF0\x9F\x98\x80", u"\xD83D\xDE00", true},
        {"\xC3\xA9\xE2\x82\xAC", u"\u00e9\u20ac", true},
        {"\xC0\xAF", u"\uFFFD\uFFFD", false},              // overlong
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", false},    // encoded surrogate
        {"\xE2\x82", u"\uFFFD", false},                    // cut at the end
        {"\xE2\x82x", u"\uFFFDx", false},                  // cut in the middle
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", false},  // above U+10FFFF
        {"a\x80" "b", u"a\uFFFDb", false},
        {"\xFF", u"\uFFFD", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        WCHAR out[16];
        int size = static_cast<int>(c.input.size());
        // Size query first: the count must already allow for the replacements and agree with the
        // real conversion below.
        int n = MultiByteToWideChar(CP_UTF8, 0, c.input.data(), size, nullptr, 0);
        EXPECT_EQ(n, static_cast<int>(c.expected.size()));
        ASSERT_EQ(MultiByteToWideChar(CP_ACP, 0, c.input.data(), size, out, 16), n);
        EXPECT_EQ(std::u16string(out, n), c.expected);
        SetLastError(0);
        int strict = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, c.input.data(), size, out, 16);
        if (c.valid) {
            EXPECT_EQ(strict, n);
        } else {
            EXPECT_EQ(strict, 0);
            EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
        }
    }
    WCHAR out[4];
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, out, 4), 4);  // terminator included
    EXPECT_EQ(out[3], 0);
    // Four characters and the terminator need five units, one more than the buffer has.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abcd", -1, out, 4), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(PlatformComCodePage, WholeTextUtf8ToUtf16) {
    // The two replacement policies side by side; they differ only for a sequence that begins
    // correctly and is then cut short.
    struct Case {
        std::string input;
        std::u16string subpart;   // one U+FFFD for each maximal ill-formed subsequence
        std::u16string eachByte;  // one U+FFFD for each byte that begins no well-formed sequence
    };
    // For E2 82 followed by "x" the default gives one U+FFFD and EachByte two; for F0 9F 98
    // followed by "a" it is one against three. Some literals are split because a hex escape takes
    // in all hex digits after it, so an "a" or "b" written directly behind would become part of
    // the number.
    const Case cases[] = {
        {"", u"", u""},
        {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", u"a\u00e9\u20ac\xD83D\xDE00", u"a\u00e9\u20ac\xD83D\xDE00"},
        {"\xE2\x82x", u"\uFFFDx", u"\uFFFD\uFFFDx"},
        {"\xC3\xA9" "abc", u"\u00e9abc", u"\u00e9abc"},  // ASCII after the first other character
        {"\xE2\x82", u"\uFFFD", u"\uFFFD\uFFFD"},
        {"\xF0\x9F\x98" "a", u"\uFFFDa", u"\uFFFD\uFFFD\uFFFDa"},
        {"\xC0\xAF", u"\uFFFD\uFFFD", u"\uFFFD\uFFFD"},                      // overlong '/'
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", u"\uFFFD\uFFFD\uFFFD"},      // encoded surrogate
        {"\xF5\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        EXPECT_EQ(Utf8ToUtf16(c.input.data(), c.input.size()), c.subpart);
        EXPECT_EQ(Utf8ToUtf16(c.input.data(), c.input.size(), Utf8Invalid::EachByte), c.eachByte);
        // The Windows-style call follows the default policy, not EachByte.
        int n = MultiByteToWideChar(CP_UTF8, 0, c.input.data(), static_cast<int>(c.input.size()), nullptr, 0);
        EXPECT_EQ(static_cast<size_t>(n), c.subpart.size());
    }
    EXPECT_EQ(Utf8ToUtf16(nullptr, 0), u"");
}

TEST(PlatformComCodePage, WholeTextUtf16ToUtf8) {
    const WCHAR text[] = u"a\u00e9\xD83D\xDE00";
    EXPECT_EQ(Utf16ToUtf8(text), "a\xC3\xA9\xF0\x9F\x98\x80");
    // Three units end after the high surrogate, so the half that is left becomes U+FFFD.
    EXPECT_EQ(Utf16ToUtf8(text, 3), "a\xC3\xA9\xEF\xBF\xBD");  // the pair cut in two
    EXPECT_EQ(Utf16ToUtf8(u"\xDE00\xD83D" "b"), "\xEF\xBF\xBD\xEF\xBF\xBD" "b");
    EXPECT_EQ(Utf16ToUtf8(u"a\0b", 3), std::string("a\0b", 3));
    EXPECT_EQ(Utf16ToUtf8(u"\u00e9abc"), "\xC3\xA9" "abc");
    // Without a length the text ends at the first null; with one, as two lines above, the null is
    // converted like other characters.
    EXPECT_EQ(Utf16ToUtf8(u"a\0b"), "a");
    EXPECT_EQ(Utf16ToUtf8(nullptr), "");
    // A null pointer gives empty text even when a length is passed with it.
    EXPECT_EQ(Utf16ToUtf8(nullptr, 4), "");
}

namespace {

// Builds an error object through its writing interface and returns its reading interface. The
// returned pointer holds its own reference, so the object survives the release of create. The
// description is copied into a string first to give SetDescription a writable pointer.
ComPtr<IErrorInfo> NewErrorInfo(const WCHAR* description) {
    ComPtr<ICreateErrorInfo> create;
    EXPECT_EQ(S_OK, CreateErrorInfo(&create));
    std::u16string text = description;
    EXPECT_EQ(S_OK, create->SetDescription(text.data()));
    return ComQuery<IErrorInfo>(create.Get());
}

// GetDescription hands over a BSTR that the caller must free, so the text is copied out first. A
// null BSTR is read as empty text.
std::u16string DescriptionOf(IErrorInfo* info) {
    BSTR text = nullptr;
    EXPECT_EQ(S_OK, info->GetDescription(&text));
    std::u16string out = text ? std::u16string(text, SysStringLen(text)) : u"";
    SysFreeString(text);
    return out;
}

}  // namespace

TEST(PlatformComErrorInfo, IsPerThreadAndHandedOverOnce) {
    ComPtr<IErrorInfo> info = NewErrorInfo(u"the page nests too deep");
    ASSERT_TRUE(info);
    // The local pointer keeps its own reference; the thread's slot is what GetErrorInfo empties
    // later.
    ASSERT_EQ(S_OK, SetErrorInfo(0, info));
    std::thread([] {
        ComPtr<IErrorInfo> other;
        // S_FALSE is a success code meaning that there is nothing to fetch, so the pointer has to
        // be tested as well.
        EXPECT_EQ(S_FALSE, GetErrorInfo(0, &other));  // another thread has none
        EXPECT_FALSE(other);
    }).join();
    ComPtr<IErrorInfo> got;
    ASSERT_EQ(S_OK, GetErrorInfo(0, &got));
    ASSERT_TRUE(got);
    EXPECT_EQ(u"the page nests too deep", DescriptionOf(got));
    ComPtr<IErrorInfo> again;
    EXPECT_EQ(S_FALSE, GetErrorInfo(0, &again));  // taking it cleared it
    EXPECT_FALSE(again);
}

TEST(PlatformComErrorInfo, ClearingAndBadArguments) {
    // The temporary pointer lets go of its reference at the end of this statement, leaving the
    // object to the thread's slot.
    ASSERT_EQ(S_OK, SetErrorInfo(0, NewErrorInfo(u"stale")));
    // Setting null clears the slot, so the stale object is not delivered by the next GetErrorInfo.
    EXPECT_EQ(S_OK, SetErrorInfo(0, nullptr));
    ComPtr<IErrorInfo> got;
    EXPECT_EQ(S_FALSE, GetErrorInfo(0, &got));
    // The first argument is reserved and must be 0.
    EXPECT_EQ(E_INVALIDARG, SetErrorInfo(1, nullptr));
    EXPECT_EQ(E_POINTER, GetErrorInfo(0, nullptr));
    EXPECT_EQ(E_POINTER, CreateErrorInfo(nullptr));
}
