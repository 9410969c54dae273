// Part names and font keys.
#include "platform/pipeline/package/package_internal.h"
#include "platform/pipeline/package/part_reference.h"

#include <gtest/gtest.h>

using namespace xpspackage;

// The one resolver, narrow and UTF-16 alike: null `expected` is a refusal whose reason holds `why`.
TEST(PartReferenceCore, Table) {
    // The last segment of base is dropped before joining, so base stands for its folder. With
    // /Documents/1/Pages/1.fpage, the reference ../../../Resources/f.odttf climbs Pages, 1 and
    // Documents to the root and gives /Resources/f.odttf; one more climb is refused. Dots after a
    // '?' or '#' are no path and stay as written, and percent escapes are not decoded, so %2e%2e
    // is an ordinary segment here.
    struct Case {
        const char* base;
        const char* ref;
        const char* expected;
        // A part of the reason, searched for with find, so the rest of the message may change;
        // rows that resolve leave it null and the loop does not read it for them.
        const char* why;
    } cases[] = {
        {"/Documents/1/Pages/1.fpage", "/Resources/a.png", "/Resources/a.png", nullptr},
        {"/Documents/1/Pages/1.fpage", "/a/../b/./c.png", "/b/c.png", nullptr},
        {"/Documents/1/Pages/1.fpage", "img.png", "/Documents/1/Pages/img.png", nullptr},
        {"/", "FixedDocumentSequence.fdseq", "/FixedDocumentSequence.fdseq", nullptr},
        {"/Documents/1/Pages/1.fpage", "./x/./y.png", "/Documents/1/Pages/x/y.png", nullptr},
        {"/Documents/1/Pages/1.fpage", "../../../Resources/f.odttf", "/Resources/f.odttf", nullptr},
        {"/Documents/1/Pages/1.fpage", "sub/../img.png", "/Documents/1/Pages/img.png", nullptr},
        {"/Documents/1/Pages/1.fpage", ".", "/Documents/1/Pages/", nullptr},
        {"/Documents/1/Pages/1.fpage", "..", "/Documents/1/", nullptr},
        {"/Documents/1/Pages/1.fpage", "a//b.png", "/Documents/1/Pages/a/b.png", nullptr},
        {"/Documents/1/Pages/1.fpage", "folder/", "/Documents/1/Pages/folder/", nullptr},
        {"/Documents/1/Pages/1.fpage", "../../../../x.png", nullptr, "climbs above the package root"},
        {"/Documents/1/Pages/1.fpage", "/../x.png", nullptr, "climbs above the package root"},
        {"/a.fpage", "b/../../c.png", nullptr, "climbs above the package root"},
        {"/Documents/1/Pages/1.fpage", "../F.fdoc#Page2", "/Documents/1/F.fdoc#Page2", nullptr},
        {"/Documents/1/Pages/1.fpage", "2.fpage?x=../y#a", "/Documents/1/Pages/2.fpage?x=../y#a", nullptr},
        {"/Documents/1/Pages/1.fpage", "../../../../x?a", nullptr, "climbs above the package root"},
        {"/a/b.fpage", "My%20Font.odttf", "/a/My%20Font.odttf", nullptr},
        {"/a/b.fpage", "%2e%2e/x.png", "/a/%2e%2e/x.png", nullptr},
        {"/a/b.fpage", "", nullptr, "is empty"},
        {"/a/b.fpage", "http://example.invalid/a/../b", nullptr, "absolute URI"},
        {"/a/b.fpage", "mailto:someone@example.invalid", nullptr, "absolute URI"},
        {"/a/b.fpage", "C:secret.xml", nullptr, "absolute URI"},
        {"/a/b.fpage", "a/b:c.png", "/a/a/b:c.png", nullptr},
        {"/a/b.fpage", "//host/share/x.png", nullptr, "network path"},
        {"/a/b.fpage", "..\\x.png", nullptr, "'\\'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " + " + c.ref);
        // A known start value shows whether a refused reference leaves the caller's string alone,
        // which the refusal branch below checks for both widths.
        std::string out = "untouched", why;
        bool ok = ResolveReference(std::string_view(c.base), std::string_view(c.ref), &out, &why);
        std::u16string wide = u"untouched";
        std::string wideWhy;
        // The views point into temporaries that live until the end of this full expression, long
        // enough for the call but no longer.
        bool wideOk = ResolveReference(std::u16string_view(WideFromUtf8(c.base)),
                                       std::u16string_view(WideFromUtf8(c.ref)), &wide, &wideWhy);
        // Both widths must agree on the result and on the exact reason before the row's own
        // expectation is looked at; the checks below then read why for both.
        EXPECT_EQ(wideOk, ok);
        EXPECT_EQ(wideWhy, why);
        if (c.expected) {
            ASSERT_TRUE(ok) << why;
            EXPECT_EQ(out, c.expected);
            EXPECT_EQ(wide, WideFromUtf8(c.expected));
        } else {
            ASSERT_FALSE(ok) << out;
            EXPECT_EQ(out, "untouched");
            EXPECT_EQ(wide, u"untouched");
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
        }
    }
}

// ResolvePartName asks more than ResolveReference: its result must also be a valid part name.
// Escapes survive it, so My%20Font.odttf keeps its %20; folding them is left to PartKey.
TEST(PackageNames, ResolvesReferencesInsideThePackage) {
    struct Case {
        const char* base;
        const char* ref;
        const char* expected;
    } cases[] = {
        {"/Documents/1/Pages/1.fpage", "../../../Resources/a.odttf", "/Resources/a.odttf"},
        {"/Documents/1/Pages/1.fpage", "/Resources/b.png", "/Resources/b.png"},
        {"/Documents/1/Pages/1.fpage", "./x/./y.png", "/Documents/1/Pages/x/y.png"},
        {"/FixedDocumentSequence.fdseq", "Documents/1/FixedDocument.fdoc", "/Documents/1/FixedDocument.fdoc"},
        {"/", "FixedDocumentSequence.fdseq", "/FixedDocumentSequence.fdseq"},
        {"/a/b.fpage", "My%20Font.odttf", "/a/My%20Font.odttf"},
    };
    for (const Case& c : cases) {
        std::string out, why;
        EXPECT_TRUE(ResolvePartName(c.base, c.ref, &out, &why)) << c.ref << ": " << why;
        EXPECT_EQ(out, c.expected) << c.ref;
    }
}

// Some rows fail in resolving, others resolve but name no part: a folder, a query or fragment, a
// bad escape. An empty segment is refused here, while the core resolver folds a//b.png to a/b.png.
// The row a%zz/../x.png is refused although the dots would remove its bad segment, so the escapes
// of the reference itself count, not just those of the result.
TEST(PackageNames, RefusesReferencesThatLeaveThePackageOrAreInvalid) {
    struct Case {
        const char* ref;
        const char* why;
    } cases[] = {
        {"../../../../etc/passwd", "climbs above"},
        {"/../secret", "climbs above"},
        {"file:///etc/passwd", "absolute URI"},
        {"http://example.invalid/x.png", "absolute URI"},
        {"//host/share/x", "network path"},
        {"a\\b.png", "'\\'"},
        {"/Resources/", "folder"},
        {"/Resources//x.png", "empty segment"},
        {"/a%2Fb.png", "escaped"},
        {"/a%zz.png", "percent"},
        {"/name.", "ending with '.'"},
        {"a%zz/../x.png", "percent"},
        {"/Resources/.", "folder"},
        {"x.png#f", "query or fragment"},
        {"", "empty"},
    };
    for (const Case& c : cases) {
        std::string out, why;
        EXPECT_FALSE(ResolvePartName("/Documents/1/Pages/1.fpage", c.ref, &out, &why)) << c.ref << " gave " << out;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.ref << ": " << why;
    }
}

// A key folds case and decodes escapes, so two spellings of one part meet in one key. The loops
// below cross seven names with eight others, among them a cut-off escape (/a%2), an invalid one
// (/a%zz.png), the empty name, and /a.pn and /a.pngx, which are one character shorter and longer
// than /a.png and would expose a prefix match.
TEST(PackageNames, KeysCompareCaseAndEscapesInsensitively) {
    EXPECT_EQ(PartKey("/Resources/ABC.ODTTF"), PartKey("/resources/abc.odttf"));
    EXPECT_EQ(PartKey("/My%20Font.odttf"), PartKey("/my font.odttf"));
    EXPECT_NE(PartKey("/a.png"), PartKey("/b.png"));
    // HasPartKey answers what comparing with PartKey answers.
    for (const char* name : {"/Resources/ABC.ODTTF", "/My%20Font.odttf", "/a%2", "/a%zz.png", "/a.png", "", "/A"})
        for (const char* other : {"/resources/abc.odttf", "/my font.odttf", "/a%2", "/a%zz.png", "/a.pn", "/a.pngx", "", "/a"})
            EXPECT_EQ(HasPartKey(name, PartKey(other)), PartKey(name) == PartKey(other)) << name << " ~ " << other;
    // The _rels folder goes before the last segment and .rels after it. The root has an empty last
    // segment, which leaves /_rels/.rels.
    EXPECT_EQ(RelsNameFor("/Documents/1/Pages/1.fpage"), "/Documents/1/Pages/_rels/1.fpage.rels");
    EXPECT_EQ(RelsNameFor("/"), "/_rels/.rels");
}

TEST(PackageNames, WriterNamesAreCheckedAndEscaped) {
    std::string zip, why;
    // ZIP item names carry no leading slash, and a character that a part name may not hold, here
    // the space, is escaped.
    ASSERT_TRUE(ZipNameForPart("/Resources/My Font.odttf", &zip, &why)) << why;
    EXPECT_EQ(zip, "Resources/My%20Font.odttf");
    // An escape already present is kept: %41 is neither decoded to A nor escaped a second time to
    // %2541.
    ASSERT_TRUE(ZipNameForPart("/a/%41.png", &zip, &why));
    EXPECT_EQ(zip, "a/%41.png");
    EXPECT_FALSE(ZipNameForPart("relative.png", &zip, &why));
    EXPECT_FALSE(ZipNameForPart("/a/../b.png", &zip, &why));
    // The content types item is no part; the writer makes it itself, so a part of that name would
    // collide with it.
    EXPECT_FALSE(ZipNameForPart("/[Content_Types].xml", &zip, &why));
}

// The key is the GUID's hex digits read in the order written, so 0A comes first and BC last.
// Braces, lower case and an upper-case extension give the same sixteen bytes.
TEST(PackageNames, FontKeyFromTheGuidInTheName) {
    uint8_t key[16];
    ASSERT_TRUE(FontKeyFromPartName("/Resources/0A8C58F0-2CC8-4969-9037-9DAAD03F8ABC.odttf", key));
    EXPECT_EQ(key[0], 0x0A);
    EXPECT_EQ(key[15], 0xBC);
    uint8_t braces[16];
    ASSERT_TRUE(FontKeyFromPartName("/{0a8c58f0-2cc8-4969-9037-9daad03f8abc}.ODTTF", braces));
    EXPECT_EQ(0, memcmp(key, braces, 16));
    EXPECT_FALSE(FontKeyFromPartName("/Resources/font.odttf", key));
    // The last group has eleven digits instead of twelve, so this is no GUID.
    EXPECT_FALSE(FontKeyFromPartName("/Resources/0A8C58F0-2CC8-4969-9037-9DAAD03F8AB.odttf", key));

    // XOR of the first 32 bytes with the key read backwards; its own inverse.
    uint8_t data[40];
    // Each byte holds its own index, which lets the expected values below be written down
    // directly.
    for (int i = 0; i < 40; ++i) data[i] = static_cast<uint8_t>(i);
    ObfuscateFontHead(data, sizeof(data), key);
    EXPECT_EQ(data[0], 0 ^ key[15]);
    // The key repeats for the second sixteen bytes: 17 is 1 in the second round, and read
    // backwards that is key byte 15 - 1 = 14. Byte 35 lies beyond the first 32 and stays.
    EXPECT_EQ(data[17], 17 ^ key[14]);
    EXPECT_EQ(data[35], 35);
    ObfuscateFontHead(data, sizeof(data), key);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(data[i], i);
}
