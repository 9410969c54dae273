// Removal of features and initialisers, and the elements the creation operations build.
#include <string>
#include <vector>

#include "PrintSchemaTestSupport.h"
#include "xpsfilter/framework/PrintSchemaDocument.h"

using namespace pstest;

namespace {

// Adds a text form of built elements to the ticket fixture, so that a whole element can be
// compared with one expected string.
class WriteTest : public TicketDocumentTest {
protected:
    // The element serialised, namespace declarations left out (their place varies).
    static std::string Xml(IXMLDOMNode* node) {
        ComBstr xml;
        EXPECT_EQ(node->get_xml(&xml), S_OK);
        std::string text = Narrow(xml);
        // Each pass cuts from the space before xmlns: through the closing quote of the value, so
        // <a xmlns:b="c" d="e"> becomes <a d="e">. The text shrinks every time, which ends the
        // loop. It depends on double quotes around values, and a default declaration without a
        // prefix would stay in.
        for (size_t at; (at = text.find(" xmlns:")) != std::string::npos;) {
            size_t open = text.find('"', at);
            size_t close = text.find('"', open + 1);
            text.erase(at, close + 1 - at);
        }
        return text;
    }
};

// One initialiser that the paper feature refers to stands before it and the other after it, so
// removal cannot depend on order. JobCopiesAllDocuments is referred to by nothing here, and the
// last initialiser has no name attribute, which the search must tolerate.
const char* kCustomBody =
    "<psf:ParameterInit name=\"psk:PageMediaSizeMediaSizeWidth\">"
    "<psf:Value xsi:type=\"xsd:integer\">100000</psf:Value></psf:ParameterInit>"
    "<psf:ParameterInit name=\"psk:JobCopiesAllDocuments\">"
    "<psf:Value xsi:type=\"xsd:integer\">2</psf:Value></psf:ParameterInit>"
    "<psf:Feature name=\"psk:PageMediaSize\"><psf:Option name=\"psk:CustomMediaSize\">"
    "<psf:ScoredProperty name=\"psk:MediaSizeWidth\">"
    "<psf:ParameterRef name=\"psk:PageMediaSizeMediaSizeWidth\"/></psf:ScoredProperty>"
    "<psf:ScoredProperty name=\"psk:MediaSizeHeight\">"
    "<psf:ParameterRef name=\"psk:PageMediaSizeMediaSizeHeight\"/></psf:ScoredProperty>"
    "</psf:Option></psf:Feature>"
    "<psf:Feature name=\"psk:PageInputBin\"><psf:Option name=\"psk:AutoSelect\"/></psf:Feature>"
    "<psf:ParameterInit name=\"psk:PageMediaSizeMediaSizeHeight\">"
    "<psf:Value xsi:type=\"xsd:integer\">200000</psf:Value></psf:ParameterInit>"
    "<psf:ParameterInit>unnamed</psf:ParameterInit>";

TEST_F(WriteTest, DeleteFeatureTakesItsInitialisersAndNothingElse) {
    CPrintTicketDocument& doc = Open(Ticket(kCustomBody));
    // S_FALSE comes back although nodes were removed, and the next test gets the same code when
    // nothing matches. The result therefore does not tell whether anything was deleted, and
    // comparing it with S_OK would misjudge a successful call.
    EXPECT_EQ(doc.DeleteFeature(u"PageMediaSize"), S_FALSE);
    // The width and height initialisers go because the deleted feature's ParameterRef elements
    // name them. Those of other settings must survive, or the ticket would lose its copy count.
    EXPECT_EQ(RootChildren(dom_),
              (std::vector<std::string>{"psf:ParameterInit[psk:JobCopiesAllDocuments]",
                                        "psf:Feature[psk:PageInputBin]", "psf:ParameterInit"}));
}

// The ticket holds the keyword feature twice, once under the root and once nested in another
// feature. The private feature and the initialiser share its local name and must both stay.
TEST_F(WriteTest, DeleteFeatureRemovesEveryFeatureOfTheName) {
    CPrintTicketDocument& doc = Open(Ticket(
        "<psf:Feature name=\"psk:PageOrientation\"><psf:Option name=\"psk:Portrait\"/></psf:Feature>"
        "<psf:Feature name=\"psk:PageInputBin\"><psf:Feature name=\"psk:PageOrientation\"/>"
        "</psf:Feature>"
        "<psf:Feature name=\"ns0000:PageOrientation\"/>"
        "<psf:ParameterInit name=\"psk:PageOrientation\"/>",
        "xmlns:ns0000=\"" PRIV_URI "\""));
    EXPECT_EQ(doc.DeleteFeature(u"PageOrientation"), S_FALSE);
    EXPECT_EQ(RootChildren(dom_),
              (std::vector<std::string>{"psf:Feature[psk:PageInputBin]",
                                        "psf:Feature[ns0000:PageOrientation]",
                                        "psf:ParameterInit[psk:PageOrientation]"}));
    // The root listing cannot show the nested feature, so this counts matches at every depth.
    EXPECT_EQ(CountNodes(dom_, "//tf:Feature[@name='psk:PageOrientation']"), 0);

    // Deleting an absent feature must leave the document unchanged, which is checked by comparing
    // the complete saved text before and after.
    std::string before = SaveXml(dom_);
    EXPECT_EQ(doc.DeleteFeature(u"PageOrientation"), S_FALSE);
    EXPECT_EQ(doc.DeleteFeature(u"PageDuplex"), S_FALSE);
    EXPECT_EQ(SaveXml(dom_), before);
    EXPECT_EQ(doc.DeleteFeature(u""), E_INVALIDARG);
}

// One call removes one element, the first in document order, so the value 2 is left after the
// first call. Unlike DeleteFeature, S_OK here means that something was removed and S_FALSE that no
// match was left.
TEST_F(WriteTest, DeleteParameterInitRemovesTheFirstOfTheName) {
    CPrintTicketDocument& doc = Open(Ticket(
        "<psf:ParameterInit name=\"psk:A\"><psf:Value>1</psf:Value></psf:ParameterInit>"
        "<psf:ParameterInit name=\"psk:A\"><psf:Value>2</psf:Value></psf:ParameterInit>"));
    EXPECT_EQ(doc.DeleteParameterInit(u"A"), S_OK);
    EXPECT_EQ(SelectText(dom_, "//tf:ParameterInit[@name='psk:A']"), "2");
    EXPECT_EQ(doc.DeleteParameterInit(u"A"), S_OK);
    EXPECT_EQ(doc.DeleteParameterInit(u"A"), S_FALSE);
    EXPECT_EQ(doc.DeleteParameterInit(u""), E_INVALIDARG);
}

TEST_F(WriteTest, DeleteNodeWithoutParent) {
    CPrintTicketDocument& doc = Open(Ticket(""));
    ComPtr<IXMLDOMElement> loose;
    // A newly created element belongs to the document but has no parent until it is inserted, and
    // a DOM node is removed through its parent. The empty u"" joins with the narrow URI macro to
    // form one UTF-16 literal.
    ASSERT_EQ(doc.CreateElement(u"psf:Feature", u"" PSF_URI, &loose), S_OK);
    EXPECT_EQ(doc.DeleteNode(loose), S_FALSE);
    EXPECT_EQ(doc.DeleteNode(nullptr), E_POINTER);
}

TEST_F(WriteTest, IntegerScoredPropertyText) {
    CPrintTicketDocument& doc = Open(Ticket(""));
    // A negative number, a large one and zero: zero must be written as "0" and not be taken for a
    // missing value.
    const INT cases[] = {-5, 215900, 0};
    for (INT v : cases) {
        SCOPED_TRACE(v);
        ComPtr<IXMLDOMElement> property;
        ASSERT_EQ(doc.CreateKeywordIntegerScoredProperty(u"MediaSizeWidth", v, &property), S_OK);
        ComPtr<IXMLDOMNode> root;
        ASSERT_EQ(doc.GetRootElement(&root), S_OK);
        ComPtr<IXMLDOMNode> added;
        // Each round leaves one more property of the same name under the root. The checks below
        // therefore start from the property pointer and do not search the document.
        ASSERT_EQ(root->appendChild(property, &added), S_OK);
        ComBstr text;
        property->get_text(&text);
        // The text of an element includes that of its descendants, so this reads the number held
        // in the Value child.
        EXPECT_EQ(Narrow(text), std::to_string(v));
        ComPtr<IXMLDOMNode> value;
        ComBstr valueQuery(u"psf:Value");
        ASSERT_EQ(property->selectSingleNode(valueQuery, &value), S_OK);
        ComPtr<IXMLDOMNamedNodeMap> attributes;
        value->get_attributes(&attributes);
        // The attribute is looked up by local name and namespace URI, so the check holds whatever
        // prefix the attribute was given.
        ComBstr typeName(u"type"), xsi(u"" XSI_URI);
        ComPtr<IXMLDOMNode> type;
        ASSERT_EQ(attributes->getQualifiedItem(typeName, xsi, &type), S_OK);
        ComBstr typeText;
        type->get_text(&typeText);
        EXPECT_EQ(Narrow(typeText), "xsd:integer");
    }
    // An empty name and a null output give different codes, the same split that the read
    // operations use.
    ComPtr<IXMLDOMElement> none;
    EXPECT_EQ(doc.CreateKeywordIntegerScoredProperty(u"", 1, &none), E_INVALIDARG);
    EXPECT_EQ(doc.CreateKeywordIntegerScoredProperty(u"X", 1, nullptr), E_POINTER);
}

TEST_F(WriteTest, TypedValueWithoutSchemaPrefixes) {
    // This root declares psf and psk but neither of the two schema namespaces, so no prefix is at
    // hand for the type attribute or for its content.
    CPrintTicketDocument& doc = Open(
        "<psf:PrintTicket xmlns:psf=\"" PSF_URI "\" xmlns:psk=\"" PSK_URI "\" version=\"1\"/>");
    ComPtr<IXMLDOMElement> property;
    ASSERT_EQ(doc.CreateValueScoredProperty(doc.GetPskPrefix(), u"Count", u"integer", u"7", &property),
              S_OK);
    ComPtr<IXMLDOMNode> value;
    ComBstr valueQuery(u"psf:Value");
    ASSERT_EQ(property->selectSingleNode(valueQuery, &value), S_OK);
    ComPtr<IXMLDOMNamedNodeMap> attributes;
    value->get_attributes(&attributes);
    ComBstr typeName(u"type"), xsi(u"" XSI_URI);
    ComPtr<IXMLDOMNode> type;
    ASSERT_EQ(attributes->getQualifiedItem(typeName, xsi, &type), S_OK);
    ComBstr typeText, typeUri;
    type->get_text(&typeText);
    type->get_namespaceURI(&typeUri);
    // The previous test got "xsd:integer". Here no prefix is bound to the schema namespace, and
    // writing one into the text would produce a name that cannot be resolved, so the bare type
    // name is used.
    EXPECT_EQ(Narrow(typeText), "integer");
    // The attribute must still be in the right namespace even though the root does not declare it,
    // otherwise readers that look it up by URI would miss it.
    EXPECT_EQ(Narrow(typeUri), XSI_URI);
    // An empty type and an empty value text are each refused, so a caller cannot build a typed
    // value with either part blank.
    EXPECT_EQ(doc.CreateValueScoredProperty(u"psk:", u"Count", u"", u"7", &property), E_INVALIDARG);
    EXPECT_EQ(doc.CreateValueScoredProperty(u"psk:", u"Count", u"integer", u"", &property),
              E_INVALIDARG);
}

TEST_F(WriteTest, FeatureOptionNames) {
    // No private namespace declared: a private option is named by its bare keyword.
    CPrintTicketDocument& doc = Open(Ticket(""));
    ComPtr<IXMLDOMElement> feature, option;
    // The first flag applies to the feature and the second to the option. They are independent, as
    // this keyword feature with a private option shows.
    ASSERT_EQ(doc.CreateFeatureOption(FALSE, u"PageMediaSize", TRUE, u"OwnPaper", &feature, &option),
              S_OK);
    // The option is already inside the feature when both are returned, so a caller has only the
    // feature left to insert.
    EXPECT_EQ(Xml(feature), "<psf:Feature name=\"psk:PageMediaSize\">"
                            "<psf:Option name=\"OwnPaper\"/></psf:Feature>");

    CPrintTicketDocument& priv = Open(Ticket("", "xmlns:ns0000=\"" PRIV_URI "\""));
    // With the namespace declared, both names take the prefix this ticket gives it.
    ASSERT_EQ(priv.CreateFeatureOption(TRUE, u"PageShortGrainPaper", TRUE, u"On", &feature, &option),
              S_OK);
    EXPECT_EQ(Xml(feature),
              "<psf:Feature name=\"ns0000:PageShortGrainPaper\">"
              "<psf:Option name=\"ns0000:On\"/></psf:Feature>");
    // An empty option name is an error and does not produce an unnamed Option.
    EXPECT_EQ(priv.CreateKeywordFeatureOption(u"PageOrientation", u"", &feature, &option),
              E_INVALIDARG);
    EXPECT_EQ(priv.CreateKeywordFeatureOption(u"PageOrientation", u"Portrait", nullptr, &option),
              E_POINTER);
}

TEST_F(WriteTest, ParameterInitAndReference) {
    CPrintTicketDocument& doc = Open(Ticket(""));
    ComPtr<IXMLDOMElement> reference, initialiser, scored;
    // One call builds a pair tied together only by name: the initialiser holds the number, and the
    // reference carries the same name. If the names differed, a read through the reference would
    // find nothing.
    ASSERT_EQ(doc.CreateIntegerParameterInit(u"PageMediaSizeMediaSizeWidth", 123456, &reference,
                                             &initialiser),
              S_OK);
    // The reference goes inside the scored property, so it has to be created first. The
    // initialiser stays a separate element that the caller must also place in the ticket.
    ASSERT_EQ(doc.CreateKeywordRefScoredProperty(u"MediaSizeWidth", reference, &scored), S_OK);
    EXPECT_EQ(Xml(scored), "<psf:ScoredProperty name=\"psk:MediaSizeWidth\">"
                           "<psf:ParameterRef name=\"psk:PageMediaSizeMediaSizeWidth\"/>"
                           "</psf:ScoredProperty>");
    EXPECT_EQ(Xml(initialiser),
              "<psf:ParameterInit name=\"psk:PageMediaSizeMediaSizeWidth\">"
              "<psf:Value xsi:type=\"xsd:integer\">123456</psf:Value>"
              "</psf:ParameterInit>");
    // The reference is optional.
    ASSERT_EQ(doc.CreateIntegerParameterInit(u"X", 1, nullptr, &initialiser), S_OK);
    // The initialiser output is required because it is the element that carries the value.
    EXPECT_EQ(doc.CreateIntegerParameterInit(u"X", 1, &reference, nullptr), E_POINTER);
    EXPECT_EQ(doc.CreateKeywordRefScoredProperty(u"X", nullptr, &scored), E_POINTER);
}

}  // namespace
