// The package markup handlers through the SAX reader, reference resolution and the name of a
// part's relationships part.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/xml/msxml.h"
#include "tests/package_pass/PassFixtures.h"
#include "xpsfilter/filters/pjlfilt/PackageHandlers.h"
#include "xpsfilter/filters/pjlfilt/PackageProcessor.h"

using namespace passtest;

namespace {

const HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
const HRESULT kInvalidName = HRESULT_FROM_WIN32(ERROR_INVALID_NAME);

// Gives each test a SAX reader of its own. COM is initialised before the reader is created, and
// the reader is released before COM is shut down.
class HandlersTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        ASSERT_EQ(CoCreateInstance(CLSID_SAXXMLReader60, nullptr, CLSCTX_ALL, ISAXXMLReader::kIid,
                                   reinterpret_cast<void**>(&reader)),
                  S_OK);
    }
    void TearDown() override {
        reader = nullptr;
        CoUninitialize();
    }

    // Feeds the markup to the handler and returns the parse result, which carries the handler's
    // own failure code. Each byte becomes one UTF-16 unit, so the markup must be ASCII.
    HRESULT Parse(const std::string& xml, ISAXContentHandler* handler) {
        reader->putContentHandler(handler);
        std::u16string wide(xml.begin(), xml.end());
        ComVariant input(wide.c_str());
        HRESULT hr = reader->parse(input);
        // The handlers are locals of the tests, so the reader must not keep a pointer to one after
        // the parse.
        reader->putContentHandler(nullptr);
        return hr;
    }

    ComPtr<ISAXXMLReader> reader;
};

TEST_F(HandlersTest, ContentTypesByOverrideAndByExtension) {
    CContentTypesHandler types;
    ASSERT_EQ(Parse(ContentTypesXml({{"rels", kTypeRelationships}, {"FPAGE", "APPLICATION/VND.MS-PACKAGE.XPS-FIXEDPAGE+XML"}},
                                    {{"/Documents/1/Special.rels", kTypeDocument}}),
                    &types),
              S_OK);
    // One lookup: the part name, the type index the caller expects and the answer.
    struct Case {
        const char* part;
        int expected;
        HRESULT result;
    };
    // Three answers are told apart: S_OK when the part has the expected type, E_FAIL when it has
    // another one, and not found when neither an Override nor a Default covers it. In the last
    // case the expected index does not matter.
    const Case cases[] = {
        {"_rels/.rels", kContentTypeRelationships, S_OK},                   // Default for "rels"
        {"Documents/1/_rels/FixedDocument.fdoc.rels", kContentTypeRelationships, S_OK},
        {"Documents/1/Special.rels", kContentTypeFixedDocument, S_OK},      // the Override wins
        {"Documents/1/Special.rels", kContentTypeRelationships, E_FAIL},
        {"Documents/1/Pages/1.fpage", kContentTypeFixedPage, S_OK},         // types in upper case
        {"Documents/1/Pages/1.FPage", kContentTypeFixedPage, S_OK},         // extensions in any case
        {"Documents/1/Pages/1.fpage", kContentTypeFixedDocument, E_FAIL},
        {"Resources/font.odttf", 7, kNotFound},
        {"NoExtension", kContentTypeFixedPage, kNotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.part);
        EXPECT_EQ(types.CheckContentType(c.part, c.expected), c.result);
    }
    // A null name and an empty name are different errors.
    EXPECT_EQ(types.CheckContentType(nullptr, 0), E_POINTER);
    EXPECT_EQ(types.CheckContentType("", 0), E_INVALIDARG);
}

TEST_F(HandlersTest, ContentTypesMarkupThatEndsOrSkipsTheParse) {
    {
        // A type the pass does not know is no page.
        CContentTypesHandler types;
        ASSERT_EQ(Parse(ContentTypesXml({{"xml", "application/xml"}}, {{"/a.fpage", "application/x-unknown"}}), &types),
                  S_OK);
        // The Override gives the part a type, though an unknown one, so the answer is E_FAIL and
        // not "not found".
        EXPECT_EQ(types.CheckContentType("a.fpage", kContentTypeFixedPage), E_FAIL);
        // An unknown type is kept as kContentTypeCount, the value FindContentType gives on
        // failure, so asking for that value matches.
        EXPECT_EQ(types.CheckContentType("b.xml", kContentTypeCount), S_OK);
    }
    {
        CContentTypesHandler types;
        // A Default without a ContentType ends the parse, unlike an unknown type, which is
        // accepted.
        EXPECT_EQ(Parse("<Types><Default Extension=\"fpage\"/></Types>", &types), E_FAIL);  // no type
    }
    {
        // Names are matched exactly: "override" is not an Override.
        CContentTypesHandler types;
        // The misspelt element is passed over without an error, so the part simply stays without a
        // type.
        ASSERT_EQ(Parse("<Types><override PartName=\"/a.fpage\" ContentType=\"" + kTypePage + "\"/></Types>", &types),
                  S_OK);
        EXPECT_EQ(types.CheckContentType("a.fpage", kContentTypeFixedPage), kNotFound);
    }
}

TEST(PackageTables, TypesAreFoundWithoutRegardToAsciiCase) {
    int index = -1;
    EXPECT_EQ(FindContentType("IMAGE/PNG", &index), S_OK);
    EXPECT_EQ(index, 12);
    EXPECT_EQ(FindRelationshipType("HTTP://SCHEMAS.MICROSOFT.COM/XPS/2005/06/PRINTTICKET", &index), S_OK);
    EXPECT_EQ(index, RelPrintTicket);
    // The trailing space counts: only letter case is ignored, and nothing is trimmed.
    EXPECT_EQ(FindContentType("image/png ", &index), E_FAIL);
    // A failed lookup still sets the index, to the table's count, which is no entry's index. An
    // old result cannot be mistaken for a new one.
    EXPECT_EQ(index, kContentTypeCount);
    // Empty text is an invalid argument, while unknown text is E_FAIL; the index is set to the
    // count in both cases.
    EXPECT_EQ(FindRelationshipType("", &index), E_INVALIDARG);
    EXPECT_EQ(index, kRelationshipTypeCount);
    EXPECT_EQ(FindRelationshipType("x", nullptr), E_POINTER);
}

TEST_F(HandlersTest, RelationshipsResolvedAgainstTheirSourceAndKeptPerSource) {
    CRelationshipsHandler rels;
    // The source must be set before the parse: targets are resolved against its folder, and the
    // list is kept under its name.
    ASSERT_EQ(rels.SetSource("Documents/1/Pages/1.fpage"), S_OK);
    std::string xml = "<Relationships>"
                      "<Relationship Type=\"" + kRelRequiredResource + "\" Target=\"../../../Resources/f.odttf\"/>"
                      "<Relationship Type=\"HTTP://schemas.microsoft.com/XPS/2005/06/PrintTicket\" Target=\"../Metadata/P1.xml\"/>"
                      "<Relationship Type=\"" + kRelRequiredResource + "\" Target=\"/Resources/image.png\"/>"
                      "<Relationship Type=\"" + kRelRequiredResource + "\"/>"
                      "<Relationship Type=\"" + kRelThumbnail + "\" Target=\"http://example.com/t.png\" TargetMode=\"External\"/>"
                      "<relationship Type=\"bogus\" Target=\"x\"/>"
                      "</Relationships>";
    ASSERT_EQ(Parse(xml, &rels), S_OK);
    const CRelationshipsHandler::List* list = nullptr;
    ASSERT_EQ(rels.GetRelationships("Documents/1/Pages/1.fpage", &list), S_OK);
    // Three of the six elements are kept. The one without a target, the external one and the one
    // with a lower-case element name are skipped without ending the parse.
    ASSERT_EQ(list->size(), 3u);
    // The source's folder is Documents/1/Pages; three ".." steps lead to the package root, and
    // Resources/f.odttf follows from there.
    EXPECT_STREQ((*list)[0].target.GetText(), "Resources/f.odttf");
    EXPECT_EQ((*list)[0].type, RelRequiredResource);
    // One ".." step from Documents/1/Pages gives Documents/1, then Metadata/P1.xml is added.
    EXPECT_STREQ((*list)[1].target.GetText(), "Documents/1/Metadata/P1.xml");
    EXPECT_EQ((*list)[1].type, RelPrintTicket);
    EXPECT_STREQ((*list)[2].target.GetText(), "Resources/image.png");
    // The empty name stands for the package itself. Nothing was parsed under it, so it has no
    // list.
    EXPECT_EQ(rels.GetRelationships("", &list), kNotFound);

    // A second parse under the same source adds to its list.
    ASSERT_EQ(Parse(xml, &rels), S_OK);
    ASSERT_EQ(rels.GetRelationships("Documents/1/Pages/1.fpage", &list), S_OK);
    // Three old entries and three new ones: repeated relationships are not merged.
    EXPECT_EQ(list->size(), 6u);
}

// A missing target is merely skipped, but a missing or unknown type, or a target that cannot be
// resolved, stops the parse with its own code.
TEST_F(HandlersTest, RelationshipsThatEndTheParse) {
    struct Case {
        const char* what;
        std::string relationship;
        HRESULT expected;
    };
    const Case cases[] = {
        {"unknown type", "<Relationship Type=\"http://example.com/other\" Target=\"a.xml\"/>", E_FAIL},
        {"no type", "<Relationship Target=\"a.xml\"/>", E_FAIL},
        {"target above the package", "<Relationship Type=\"" + kRelRequiredResource + "\" Target=\"../../../../etc/passwd\"/>",
         kInvalidName},
        {"target with a scheme", "<Relationship Type=\"" + kRelRequiredResource + "\" Target=\"file:///etc/passwd\"/>",
         kInvalidName},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh handler for each case keeps one failure from affecting the next.
        CRelationshipsHandler rels;
        ASSERT_EQ(rels.SetSource("Documents/1/FixedDocument.fdoc"), S_OK);
        EXPECT_EQ(Parse("<Relationships>" + c.relationship + "</Relationships>", &rels), c.expected);
    }
}

TEST_F(HandlersTest, DocumentReferencesAndPageContents) {
    CDocumentSequenceHandler sequence;
    ASSERT_EQ(sequence.SetBase("FixedDocumentSequence.fdseq"), S_OK);
    ASSERT_EQ(Parse(SequenceXml({"/Documents/1/FixedDocument.fdoc", "Documents/1/FixedDocument.fdoc",
                                 "Documents/2/FixedDocument.fdoc#frag"}) +
                        "",
                    &sequence),
              S_OK);
    std::vector<PartName> sources;
    ASSERT_EQ(sequence.GetSources(&sources), S_OK);
    // The repeated document stays in the list. Order and repeats are kept, and writing a part once
    // is left to the archive.
    ASSERT_EQ(sources.size(), 3u);
    EXPECT_STREQ(sources[0].GetText(), "Documents/1/FixedDocument.fdoc");
    EXPECT_STREQ(sources[1].GetText(), "Documents/1/FixedDocument.fdoc");
    // The fragment after "#" is no part of the name and is cut off.
    EXPECT_STREQ(sources[2].GetText(), "Documents/2/FixedDocument.fdoc");

    CFixedDocumentHandler document;
    ASSERT_EQ(document.SetBase("Documents/1/FixedDocument.fdoc"), S_OK);
    ASSERT_EQ(Parse(DocumentXml({"Pages/1.fpage", "/Documents/1/Pages/2.fpage", "./Pages/../Pages/3.fpage"}) +
                        "",
                    &document),
              S_OK);
    ASSERT_EQ(document.GetSources(&sources), S_OK);
    ASSERT_EQ(sources.size(), 3u);
    EXPECT_STREQ(sources[0].GetText(), "Documents/1/Pages/1.fpage");
    EXPECT_STREQ(sources[1].GetText(), "Documents/1/Pages/2.fpage");
    // "./Pages/../Pages/3.fpage" enters Pages, leaves it and enters it again, ending in
    // Documents/1/Pages.
    EXPECT_STREQ(sources[2].GetText(), "Documents/1/Pages/3.fpage");
    // The list is emptied before the next parse; the sequence's element is not a page.
    ASSERT_EQ(document.ResetSources(), S_OK);
    ASSERT_EQ(Parse(SequenceXml({"/Documents/1/FixedDocument.fdoc"}), &document), S_OK);
    // GetSources replaces what the vector held: it had three names before this call and is empty
    // after it.
    ASSERT_EQ(document.GetSources(&sources), S_OK);
    EXPECT_TRUE(sources.empty());

    CDocumentSequenceHandler outside;
    ASSERT_EQ(outside.SetBase("FixedDocumentSequence.fdseq"), S_OK);
    // The sequence lies at the package root, so the first ".." already leaves the package.
    EXPECT_EQ(Parse(SequenceXml({"../../Documents/1/FixedDocument.fdoc"}), &outside), kInvalidName);
}

TEST(ResolvePartReference, Table) {
    struct Case {
        const char* base;
        const char* reference;
        const char* expected;  // null: refused
    };
    // A relative reference replaces the last segment of the base: "a/b.xml" with "c.xml#fragment"
    // gives "a/c.xml". Refused are references that climb above the root, contain a scheme or drive
    // colon, a host, a backslash or an empty segment, or end at a folder. From Documents/1/Pages
    // three ".." steps reach the root, and a fourth is refused.
    const Case cases[] = {
        {"", "/FixedDocumentSequence.fdseq", "FixedDocumentSequence.fdseq"},
        {"", "FixedDocumentSequence.fdseq", "FixedDocumentSequence.fdseq"},
        {"Documents/1/Pages/1.fpage", "../../../Resources/Fonts/A.odttf", "Resources/Fonts/A.odttf"},
        {"Documents/1/FixedDocument.fdoc", "Metadata/Document_PT.xml", "Documents/1/Metadata/Document_PT.xml"},
        {"Documents/1/FixedDocument.fdoc", "./Pages/./1.fpage", "Documents/1/Pages/1.fpage"},
        {"a/b.xml", "c.xml#fragment", "a/c.xml"},
        {"Documents/1/Pages/1.fpage", "../../../../etc/passwd", nullptr},
        {"", "../x.xml", nullptr},
        {"", "file:///etc/passwd", nullptr},
        {"", "C:secret.xml", nullptr},
        {"", "//host/share/x.xml", nullptr},
        {"", "a\\b.xml", nullptr},
        {"", "a//b.xml", nullptr},
        {"", "folder/", nullptr},
        {"a/b.xml", "..", nullptr},
        {"", "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " + " + c.reference);
        PartName out;
        HRESULT hr = ResolvePartReference(c.base, c.reference, &out);
        if (c.expected) {
            ASSERT_EQ(hr, S_OK);
            EXPECT_STREQ(out.GetText(), c.expected);
        } else {
            EXPECT_EQ(hr, kInvalidName);
        }
    }
}

TEST(RelationshipsPartName, Table) {
    // The name is formed by putting "_rels/" before the last segment and ".rels" after it. The
    // package itself has an empty name, which leaves just "_rels/.rels".
    const std::pair<const char*, const char*> cases[] = {
        {"", "_rels/.rels"},
        {"FixedDocumentSequence.fdseq", "_rels/FixedDocumentSequence.fdseq.rels"},
        {"Documents/1/FixedDocument.fdoc", "Documents/1/_rels/FixedDocument.fdoc.rels"},
        {"Documents/1/Pages/1.fpage", "Documents/1/Pages/_rels/1.fpage.rels"},
    };
    for (const auto& [source, expected] : cases) {
        PartName out;
        ASSERT_EQ(CPackageProcessor::GetRelationshipsPartName(source, &out), S_OK);
        EXPECT_STREQ(out.GetText(), expected);
    }
    PartName out;
    // Null is an error, while the empty string is a valid source.
    EXPECT_EQ(CPackageProcessor::GetRelationshipsPartName(nullptr, &out), E_POINTER);
}

}  // namespace
