// Option, scored-property and value reads, the not-found convention and the number conversion.
#include <climits>
#include <string>

#include "PrintSchemaTestSupport.h"
#include "xpsfilter/framework/PrintSchemaDocument.h"
#include "xpsfilter/framework/XPathQuery.h"

using namespace pstest;

namespace {

using ReadTest = TicketDocumentTest;

// A ticket of the usual shape, under the prefixes given.
std::string Shaped(const char* f, const char* k, const char* priv) {
    // A null priv means no private namespace. It becomes an empty P because building a std::string
    // from a null pointer is undefined behaviour.
    std::string F(f), K(k), P(priv ? priv : "");
    std::string decl = "xmlns:" + F + "=\"" PSF_URI "\" xmlns:" + K + "=\"" PSK_URI
                       "\" xmlns:xsi=\"" XSI_URI "\" xmlns:xsd=\"" XSD_URI "\"";
    if (priv) decl += " xmlns:" + P + "=\"" PRIV_URI "\"";
    // The colon belongs to privName, so a ticket without a private namespace gets the plain name
    // "OwnPaper", while "oru" gives "oru:OwnPaper" with no stray colon in either case.
    std::string privName = priv ? P + ":" : "";
    // Each part sets up one read path. The width has both a reference and an initialiser, while
    // the height has a reference to an initialiser that is not there.
    // JobNUpAllDocumentsContiguously has no Option element, only an OptionName property directly
    // under the feature. The Option in JobCopies has no name attribute, and its number has a
    // leading space and trailing letters. Removing any of these oddities would leave a check below
    // without its case.
    return "<" + F + ":PrintTicket " + decl + " version=\"1\">"
           "<" + F + ":ParameterInit name=\"" + K + ":PageMediaSizeMediaSizeWidth\">"
           "<" + F + ":Value xsi:type=\"xsd:integer\">215900</" + F + ":Value></" + F + ":ParameterInit>"
           "<" + F + ":Feature name=\"" + K + ":PageOrientation\">"
           "<" + F + ":Option name=\"" + K + ":Landscape\"/></" + F + ":Feature>"
           "<" + F + ":Feature name=\"" + K + ":PageMediaSize\">"
           "<" + F + ":Option name=\"" + privName + "OwnPaper\">"
           "<" + F + ":ScoredProperty name=\"" + K + ":MediaSizeWidth\">"
           "<" + F + ":ParameterRef name=\"" + K + ":PageMediaSizeMediaSizeWidth\"/></" + F + ":ScoredProperty>"
           "<" + F + ":ScoredProperty name=\"" + K + ":MediaSizeHeight\">"
           "<" + F + ":ParameterRef name=\"" + K + ":PageMediaSizeMediaSizeHeight\"/></" + F + ":ScoredProperty>"
           "</" + F + ":Option></" + F + ":Feature>"
           "<" + F + ":Feature name=\"" + K + ":JobNUpAllDocumentsContiguously\">"
           "<" + F + ":ScoredProperty name=\"" + K + ":OptionName\">"
           "<" + F + ":Value xsi:type=\"xsd:QName\">" + K + ":Letter</" + F + ":Value></" + F + ":ScoredProperty>"
           "</" + F + ":Feature>"
           "<" + F + ":Feature name=\"" + K + ":JobCopies\"><" + F + ":Option>"
           "<" + F + ":ScoredProperty name=\"" + K + ":Count\">"
           "<" + F + ":Value xsi:type=\"xsd:integer\"> 42abc</" + F + ":Value></" + F + ":ScoredProperty>"
           "</" + F + ":Option></" + F + ":Feature>"
           "</" + F + ":PrintTicket>";
}

// The second row binds the same URIs to other prefixes, so a lookup that relied on the literal
// text "psk:" or "ns0000:" would fail there. The third row declares no private namespace at all.
TEST_F(ReadTest, OptionsAndValuesUnderAnyPrefixes) {
    const struct {
        const char* f;
        const char* k;
        const char* priv;
    } cases[] = {{"psf", "psk", "ns0000"}, {"f", "kw", "oru"}, {"psf", "psk", nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.f) + "/" + c.k + "/" + (c.priv ? c.priv : "no private"));
        CPrintTicketDocument& doc = Open(Shaped(c.f, c.k, c.priv));

        BSTR name = nullptr;
        // Starting from 7, a value no check accepts, shows that the call itself wrote the 0.
        BOOL isPrivate = 7;
        EXPECT_EQ(doc.GetKeywordFeatureOption(u"PageOrientation", &name, &isPrivate), S_OK);
        EXPECT_EQ(Narrow(name), "Landscape");
        EXPECT_EQ(isPrivate, 0);

        // An option in the private namespace: bare with the flag, prefixed without it.
        EXPECT_EQ(doc.GetKeywordFeatureOption(u"PageMediaSize", &name, &isPrivate), S_OK);
        EXPECT_EQ(Narrow(name), "OwnPaper");
        // For the "oru" row the flag is 1 and the name is bare. Without a private namespace the
        // same option is simply "OwnPaper" with flag 0.
        EXPECT_EQ(isPrivate, c.priv ? 1 : 0);
        EXPECT_EQ(doc.GetKeywordFeatureOption(u"PageMediaSize", &name), S_OK);
        // When the caller passes no flag, the prefix left in the name is the only sign that the
        // option is private, so it must not be dropped. For the second row the result is
        // "oru:OwnPaper".
        EXPECT_EQ(Narrow(name), c.priv ? std::string(c.priv) + ":OwnPaper" : "OwnPaper");

        // The option named by an OptionName scored property.
        EXPECT_EQ(doc.GetKeywordFeatureOption(u"JobNUpAllDocumentsContiguously", &name), S_OK);
        // The prefix here is part of the element's text, not of an attribute. In the second row
        // "kw:Letter" must therefore also be cut to "Letter" by the prefix this ticket declares.
        EXPECT_EQ(Narrow(name), "Letter");
        SysFreeString(name);

        // A value through ParameterRef and ParameterInit; a reference to nothing is absent.
        INT value = -1;
        EXPECT_EQ(doc.GetScoredPropertyInt(u"PageMediaSize", u"MediaSizeWidth", &value), S_OK);
        EXPECT_EQ(value, 215900);
        // Reset first, because the width read left 215900 behind. Finding -1 afterwards shows that
        // the failed read wrote nothing.
        value = -1;
        EXPECT_EQ(doc.GetScoredPropertyInt(u"PageMediaSize", u"MediaSizeHeight", &value),
                  kPrintSchemaNotFound);
        EXPECT_EQ(value, -1);

        // A scored property inside the option of an unnamed Option, text with trailing junk.
        EXPECT_EQ(doc.GetScoredPropertyInt(u"JobCopies", u"Count", &value), S_OK);
        // The text is " 42abc": the space is skipped, 4 and 2 are read, and the conversion stops
        // at the a without reporting an error.
        EXPECT_EQ(value, 42);
    }
}

// A caller may preload a default, make the read and go on using the variable when the answer is
// kPrintSchemaNotFound. The values "keep" and 99 play the part of such defaults.
TEST_F(ReadTest, AbsentThingsGiveNotFoundAndKeepDefaults) {
    CPrintTicketDocument& doc = Open(Shaped("psf", "psk", "ns0000"));
    BSTR name = SysAllocString(u"keep");
    BOOL isPrivate = 5;
    EXPECT_EQ(doc.GetKeywordFeatureOption(u"PageDuplex", &name, &isPrivate), kPrintSchemaNotFound);
    EXPECT_EQ(Narrow(name), "keep");
    // PageOrientation is in the ticket, but under the keyword namespace. A private lookup must not
    // fall back to it just because the local name matches.
    EXPECT_EQ(doc.GetPrivateFeatureOption(u"PageOrientation", &name), kPrintSchemaNotFound);
    EXPECT_EQ(doc.FindFeature(u"PageDuplex"), kPrintSchemaNotFound);
    EXPECT_EQ(doc.FindFeature(u"PageOrientation"), S_OK);
    INT value = 99;
    EXPECT_EQ(doc.GetScoredPropertyInt(u"PageDuplex", u"X", &value), kPrintSchemaNotFound);
    EXPECT_EQ(value, 99);
    // Here the feature exists and only the property is missing. The code is the same as for a
    // missing feature, so a caller cannot tell the two apart from the result.
    EXPECT_EQ(doc.GetScoredPropertyInt(u"PageMediaSize", u"NoSuch", &value), kPrintSchemaNotFound);
    EXPECT_EQ(value, 99);
    SysFreeString(name);

    // A property read: GetValueText and GetValueInt leave the caller's value alone.
    CXPathQuery q(doc.GetPsfPrefix());
    // The query takes both prefixes from the document, so it fits whatever prefixes the ticket
    // declares.
    q.AppendPropertyStep(doc.GetPskPrefix(), u"Nothing");
    ComBstr query;
    q.GetQuery(&query);
    EXPECT_EQ(doc.NodeExists(query), kPrintSchemaNotFound);
    BSTR text = SysAllocString(u"keep");
    EXPECT_EQ(doc.GetValueText(query, &text), kPrintSchemaNotFound);
    EXPECT_EQ(Narrow(text), "keep");
    EXPECT_EQ(doc.GetValueInt(query, &value), kPrintSchemaNotFound);
    EXPECT_EQ(value, 99);
    // GetValue itself answers S_FALSE and a null text.
    EXPECT_EQ(doc.GetValue(query, &text), S_FALSE);
    // The earlier "keep" is replaced by null, so GetValue is unsuited to the preloaded default
    // pattern. S_FALSE also passes a SUCCEEDED test, which means callers must look at the text or
    // at the exact code.
    EXPECT_EQ(text, nullptr);

    // Argument checks.
    EXPECT_EQ(doc.GetKeywordFeatureOption(u"", &name), E_INVALIDARG);
    // The feature is present, so E_POINTER comes from the null output alone and is not a disguised
    // lookup failure.
    EXPECT_EQ(doc.GetKeywordFeatureOption(u"PageOrientation", nullptr), E_POINTER);
    EXPECT_EQ(doc.GetScoredPropertyInt(u"PageMediaSize", u"", &value), E_INVALIDARG);
    EXPECT_EQ(doc.GetScoredPropertyInt(u"PageMediaSize", u"MediaSizeWidth", nullptr), E_POINTER);
    // An empty query is a mistake by the caller, not an absent node. The separate code keeps it
    // from being taken for "use the default".
    ComBstr empty(u"");
    EXPECT_EQ(doc.NodeExists(empty), E_INVALIDARG);
    EXPECT_EQ(doc.GetValueInt(empty, &value), E_INVALIDARG);
}

TEST_F(ReadTest, PrivateFeatureOnTicketWithoutPrivateNamespace) {
    // Without the declaration the feature is looked up by its bare keyword.
    CPrintTicketDocument& doc = Open(Ticket(
        "<psf:Feature name=\"ns9:PageShortGrainPaper\"><psf:Option name=\"ns9:On\"/></psf:Feature>",
        "xmlns:ns9=\"urn:someone-else\""));
    // The prefix ns9 is bound to a URI other than the private one, so a matching local name is not
    // enough for the feature to be found.
    BSTR name = nullptr;
    EXPECT_EQ(doc.GetPrivateFeatureOption(u"PageShortGrainPaper", &name), kPrintSchemaNotFound);
    EXPECT_EQ(name, nullptr);

    CPrintTicketDocument& bare = Open(Ticket(
        "<psf:Feature name=\"PageShortGrainPaper\"><psf:Option name=\"On\"/></psf:Feature>"));
    // Starts at 1 so that the 0 below has to be written by the call. The flag describes the prefix
    // found on the option, not the fact that a private lookup was asked for.
    BOOL isPrivate = 1;
    EXPECT_EQ(bare.GetPrivateFeatureOption(u"PageShortGrainPaper", &name, &isPrivate), S_OK);
    EXPECT_EQ(Narrow(name), "On");
    EXPECT_EQ(isPrivate, 0);
    SysFreeString(name);
}

// The keyword prefix is removed in every case, the private one only when the caller passes a flag
// to receive that fact. The prefix psk2 is declared because it begins with the letters of psk, so
// a comparison that ignored the colon would damage "psk2:Other".
TEST_F(ReadTest, StripKeywordPrefix) {
    CPrintTicketDocument& doc =
        Open(Ticket("", "xmlns:ns0000=\"" PRIV_URI "\" xmlns:psk2=\"urn:x\""));
    const struct {
        const char16_t* in;
        bool withFlag;
        const char* out;
        BOOL isPrivate;
    } cases[] = {
        {u"psk:ISOA4", true, "ISOA4", 0},
        {u"psk:ISOA4", false, "ISOA4", 0},
        {u"ns0000:Own", true, "Own", 1},
        {u"ns0000:Own", false, "ns0000:Own", 0},
        {u"psk2:Other", true, "psk2:Other", 0},  // another prefix stays
        {u"Plain", true, "Plain", 0},
        {u"x:psk:Inner", true, "x:psk:Inner", 0},  // only a leading prefix is stripped
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.in));
        // The function takes the address of a BSTR and may change the string, so each row needs
        // its own allocation. A plain literal also lacks the length prefix that BSTR functions
        // rely on.
        BSTR name = SysAllocString(c.in);
        // Rows that expect 0 prove that the flag is written even when no private prefix is found.
        BOOL isPrivate = 9;
        EXPECT_EQ(doc.StripKeywordPrefix(&name, c.withFlag ? &isPrivate : nullptr), S_OK);
        EXPECT_EQ(Narrow(name), c.out);
        if (c.withFlag) {
            EXPECT_EQ(isPrivate, c.isPrivate);
        }
        SysFreeString(name);
    }
    BSTR empty = SysAllocString(u"");
    EXPECT_EQ(doc.StripKeywordPrefix(&empty), E_INVALIDARG);
    SysFreeString(empty);
    EXPECT_EQ(doc.StripKeywordPrefix(nullptr), E_POINTER);

    // A ticket that declares no private namespace never reports a private option.
    CPrintTicketDocument& plain = Open(Ticket(""));
    // This same text gave "Own" and flag 1 above. The difference is the declaration in the ticket,
    // so the private prefix is no fixed string.
    BSTR name = SysAllocString(u"ns0000:Own");
    BOOL isPrivate = 9;
    EXPECT_EQ(plain.StripKeywordPrefix(&name, &isPrivate), S_OK);
    EXPECT_EQ(Narrow(name), "ns0000:Own");
    EXPECT_EQ(isPrivate, 0);
    SysFreeString(name);
}

// The conversion skips leading white space, accepts one sign directly before the digits and stops
// at the first other character. So "- 5" gives 0, "12.9" gives 12, and "0x10" gives 0 because it
// ends at the x. Values outside the range of INT are clamped, not wrapped: 99999999999 becomes
// INT_MAX.
TEST(NumberConversionTest, ReadsLeadingDecimalDigits) {
    const struct {
        const char16_t* text;
        INT value;
    } cases[] = {
        {u" 42abc", 42},          {u"abc", 0},
        {u"-5", -5},              {u"+17", 17},
        {u"\n\t 215900\n", 215900}, {u"", 0},
        {u"- 5", 0},              {u"12.9", 12},
        {u"2147483647", INT_MAX}, {u"-2147483648", INT_MIN},
        {u"99999999999", INT_MAX}, {u"-99999999999", INT_MIN},
        {u"0x10", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.text));
        EXPECT_EQ(CPrintSchemaDocument::TextToInt(c.text), c.value);
    }
    // Null is treated like empty text. A result of 0 can thus mean null, no digits or a real zero,
    // and callers who care must check the text first.
    EXPECT_EQ(CPrintSchemaDocument::TextToInt(nullptr), 0);
}

TEST_F(ReadTest, UntypedValueAndAttributeReads) {
    // A value without xsi:type, as some writers produce.
    CPrintTicketDocument& doc = Open(Ticket(
        "<psf:ParameterInit name=\"psk:JobCopiesAllDocuments\"><psf:Value>3</psf:Value>"
        "</psf:ParameterInit>"));
    CXPathQuery q(doc.GetPsfPrefix());
    // The query selects the ParameterInit element itself, as the name attribute read below
    // confirms. GetValueInt therefore has to reach its Value child, and must do so without any
    // xsi:type.
    q.AppendParameterInitStep(doc.GetPskPrefix(), u"JobCopiesAllDocuments");
    ComBstr query;
    q.GetQuery(&query);
    INT copies = 0;
    EXPECT_EQ(doc.GetValueInt(query, &copies), S_OK);
    EXPECT_EQ(copies, 3);

    ComPtr<IXMLDOMNode> node;
    // ASSERT rather than EXPECT, since the attribute reads that follow need a real node.
    ASSERT_EQ(doc.SelectNode(query, &node), S_OK);
    BSTR text = nullptr;
    EXPECT_EQ(doc.GetAttributeText(node, u"name", &text), S_OK);
    EXPECT_EQ(Narrow(text), "psk:JobCopiesAllDocuments");
    // A missing attribute answers S_FALSE but keeps the old text, whereas GetValue answers S_FALSE
    // and clears it. Code that ignores the result would go on with a stale string.
    EXPECT_EQ(doc.GetAttributeText(node, u"missing", &text), S_FALSE);
    EXPECT_EQ(Narrow(text), "psk:JobCopiesAllDocuments");
    EXPECT_EQ(doc.GetAttributeText(nullptr, u"name", &text), E_POINTER);
    EXPECT_EQ(doc.GetAttributeText(node, u"", &text), E_INVALIDARG);
    SysFreeString(text);
}

}  // namespace
