// Part names and font keys.
#include "platform/pipeline/package/package_internal.h"

#include <gtest/gtest.h>

using namespace xpspackage;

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
        {"", "empty"},
    };
    for (const Case& c : cases) {
        std::string out, why;
        EXPECT_FALSE(ResolvePartName("/Documents/1/Pages/1.fpage", c.ref, &out, &why)) << c.ref << " gave " << out;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.ref << ": " << why;
    }
}

TEST(PackageNames, KeysCompareCaseAndEscapesInsensitively) {
    EXPECT_EQ(PartKey("/Resources/ABC.ODTTF"), PartKey("/resources/abc.odttf"));
    EXPECT_EQ(PartKey("/My%20Font.odttf"), PartKey("/my font.odttf"));
    EXPECT_NE(PartKey("/a.png"), PartKey("/b.png"));
    EXPECT_EQ(RelsNameFor("/Documents/1/Pages/1.fpage"), "/Documents/1/Pages/_rels/1.fpage.rels");
    EXPECT_EQ(RelsNameFor("/"), "/_rels/.rels");
}

TEST(PackageNames, WriterNamesAreCheckedAndEscaped) {
    std::string zip, why;
    ASSERT_TRUE(ZipNameForPart("/Resources/My Font.odttf", &zip, &why)) << why;
    EXPECT_EQ(zip, "Resources/My%20Font.odttf");
    ASSERT_TRUE(ZipNameForPart("/a/%41.png", &zip, &why));
    EXPECT_EQ(zip, "a/%41.png");
    EXPECT_FALSE(ZipNameForPart("relative.png", &zip, &why));
    EXPECT_FALSE(ZipNameForPart("/a/../b.png", &zip, &why));
    EXPECT_FALSE(ZipNameForPart("/[Content_Types].xml", &zip, &why));
}

TEST(PackageNames, FontKeyFromTheGuidInTheName) {
    uint8_t key[16];
    ASSERT_TRUE(FontKeyFromPartName("/Resources/0A8C58F0-2CC8-4969-9037-9DAAD03F8ABC.odttf", key));
    EXPECT_EQ(key[0], 0x0A);
    EXPECT_EQ(key[15], 0xBC);
    uint8_t braces[16];
    ASSERT_TRUE(FontKeyFromPartName("/{0a8c58f0-2cc8-4969-9037-9daad03f8abc}.ODTTF", braces));
    EXPECT_EQ(0, memcmp(key, braces, 16));
    EXPECT_FALSE(FontKeyFromPartName("/Resources/font.odttf", key));
    EXPECT_FALSE(FontKeyFromPartName("/Resources/0A8C58F0-2CC8-4969-9037-9DAAD03F8AB.odttf", key));

    // XOR of the first 32 bytes with the key read backwards; its own inverse.
    uint8_t data[40];
    for (int i = 0; i < 40; ++i) data[i] = static_cast<uint8_t>(i);
    ObfuscateFontHead(data, sizeof(data), key);
    EXPECT_EQ(data[0], 0 ^ key[15]);
    EXPECT_EQ(data[17], 17 ^ key[14]);
    EXPECT_EQ(data[35], 35);
    ObfuscateFontHead(data, sizeof(data), key);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(data[i], i);
}
