// Namespace prefixes of a ticket, construction failures and the XPath query builder.
#include <string>

#include "PrintSchemaTestSupport.h"
#include "platform/printticket/printticket.h"
#include "xpsfilter/framework/PrintSchemaDocument.h"
#include "xpsfilter/framework/PrintSchemaSettings.h"
#include "xpsfilter/framework/XDException.h"
#include "xpsfilter/framework/XPathQuery.h"

using namespace pstest;

namespace {

// Reads back the property that decides which prefixes an XPath query on this DOM may use. A value
// that is not a string comes back as empty text.
std::string SelectionNamespaces(IXMLDOMDocument2* dom) {
    ComBstr name(u"SelectionNamespaces");
    ComVariant value;
    EXPECT_EQ(dom->getProperty(name, &value), S_OK);
    return value.vt == VT_BSTR ? Narrow(value.bstrVal) : "";
}

// Turns the constructor's exception into its HRESULT, with S_OK meaning that construction
// succeeded. The document is a local, so its hold on the DOM has ended by the time the caller
// looks at the reference count.
HRESULT ConstructionFailure(IXMLDOMDocument2* dom) {
    try {
        CPrintTicketDocument doc(kPrivateUri, false, dom);
        return S_OK;
    } catch (const CXDException& e) {
        return e.hr;
    }
}

class PrefixTest : public PrintSchemaTest {};

// One root element and the prefixes expected from it. They include the colon, because the document
// hands them out ready to be put in front of a local name.
struct PrefixCase {
    const char* label;
    std::string xml;
    const char* psf;
    const char* psk;
    const char* xsi;
    const char* xsd;
    const char* priv;  // nullptr: not declared
};

// Prefixes are found by namespace URI, so the same URI under "psf", "f" or "psf2" must give three
// different answers. Where the framework is declared both as default and with a prefix, the
// prefixed declaration has to win, even though the default one stands first in the text.
TEST_F(PrefixTest, PrefixesAreTheOnesTheRootDeclares) {
    const PrefixCase cases[] = {
        {"published prefixes, no private namespace", Ticket(""), "psf:", "psk:", "xsi:", "xsd:",
         nullptr},
        {"private namespace as ns0000", Ticket("", "xmlns:ns0000=\"" PRIV_URI "\""), "psf:",
         "psk:", "xsi:", "xsd:", "ns0000:"},
        {"other prefixes throughout",
         "<f:PrintTicket xmlns:f=\"" PSF_URI "\" xmlns:k=\"" PSK_URI "\" xmlns:i=\"" XSI_URI
         "\" xmlns:s=\"" XSD_URI "\" xmlns:oru=\"" PRIV_URI "\" version=\"1\"/>",
         "f:", "k:", "i:", "s:", "oru:"},
        {"only the framework namespace",
         "<psf2:PrintTicket xmlns:psf2=\"" PSF_URI "\" version=\"1\"/>", "psf2:", nullptr,
         nullptr, nullptr, nullptr},
        {"default and prefixed declaration of the framework",
         "<psf:PrintTicket xmlns=\"" PSF_URI "\" xmlns:psf=\"" PSF_URI "\"/>", "psf:", nullptr,
         nullptr, nullptr, nullptr},
        // An attribute with the URI as its value is no declaration.
        {"URI as an ordinary attribute value first",
         "<psf:PrintTicket note=\"" PSF_URI "\" xmlns:psf=\"" PSF_URI "\"/>", "psf:", nullptr,
         nullptr, nullptr, nullptr},
    };
    for (const PrefixCase& c : cases) {
        SCOPED_TRACE(c.label);
        ComPtr<IXMLDOMDocument2> dom = LoadXml(c.xml);
        ASSERT_TRUE(dom);
        CPrintTicketDocument doc(kPrivateUri, false, dom);
        EXPECT_EQ(Narrow(doc.GetPsfPrefix()), c.psf);
        // Narrow turns a null prefix into "(null)", so an undeclared namespace must come back as
        // null and not as an empty string.
        EXPECT_EQ(Narrow(doc.GetPskPrefix()), c.psk ? c.psk : "(null)");
        EXPECT_EQ(Narrow(doc.GetXsiPrefix()), c.xsi ? c.xsi : "(null)");
        EXPECT_EQ(Narrow(doc.GetXsdPrefix()), c.xsd ? c.xsd : "(null)");
        EXPECT_EQ(Narrow(doc.GetPrivatePrefix()), c.priv ? c.priv : "(null)");
        EXPECT_EQ(doc.IsPrivateDeclared(), c.priv != nullptr);
        EXPECT_FALSE(doc.IsCapabilities());

        // Queries afterwards use the document's own framework prefix.
        std::string bare(c.psf, std::string(c.psf).size() - 1);
        // The colon has been cut off here: "psf2:" has five characters, four are kept, and the
        // property must start with xmlns:psf2=.
        EXPECT_EQ(SelectionNamespaces(dom), "xmlns:" + bare + "='" PSF_URI "'");
        ComPtr<IXMLDOMNode> root;
        EXPECT_EQ(doc.GetRootElement(&root), S_OK);
        ASSERT_TRUE(root);
        ComBstr rootName;
        root->get_nodeName(&rootName);
        EXPECT_EQ(Narrow(rootName), bare + ":PrintTicket");
    }
}

// The XML in these rows is well formed and loads, so the refusal comes from the document's
// constructor. It needs a prefixed framework declaration that belongs to the root, and a root of
// the right kind in that namespace.
TEST_F(PrefixTest, ConstructionFailures) {
    const struct {
        const char* label;
        std::string xml;
    } cases[] = {
        {"no framework declaration", "<PrintTicket xmlns:psk=\"" PSK_URI "\"/>"},
        {"framework only as the default namespace", "<PrintTicket xmlns=\"" PSF_URI "\"/>"},
        {"default and prefixed on different elements",
         "<PrintTicket xmlns=\"" PSF_URI "\"><x:Feature xmlns:x=\"" PSF_URI "\"/></PrintTicket>"},
        {"capabilities root for a ticket",
         "<psf:PrintCapabilities xmlns:psf=\"" PSF_URI "\" version=\"1\"/>"},
        {"ticket nested below another root",
         "<other xmlns:psf=\"" PSF_URI "\"><psf:PrintTicket/></other>"},
        {"framework prefix bound to another URI",
         "<psf:PrintTicket xmlns:psf=\"" PSK_URI "\"/>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ComPtr<IXMLDOMDocument2> dom = LoadXml(c.xml);
        ASSERT_TRUE(dom);
        // AddRef returns the new count and the Release undoes it. The later AddRef measures in the
        // same way, so equal numbers mean that the failed constructor kept no reference.
        ULONG before = dom->AddRef();
        dom->Release();
        EXPECT_EQ(ConstructionFailure(dom), E_FAIL);
        // The half-built document gave its reference back.
        EXPECT_EQ(dom->AddRef(), before);
        dom->Release();
    }
    // A missing DOM has its own code, which tells it apart from a DOM with unsuitable content.
    EXPECT_EQ(ConstructionFailure(nullptr), E_PENDING);
}

TEST_F(PrefixTest, CapabilitiesRootIsRecognised) {
    ComPtr<IXMLDOMDocument2> dom =
        LoadXml("<psf:PrintCapabilities xmlns:psf=\"" PSF_URI "\" version=\"1\"/>");
    ASSERT_TRUE(dom);
    CPrintCapabilitiesDocument doc(kPrivateUri, false, dom);
    EXPECT_TRUE(doc.IsCapabilities());
    // The DOM that the capabilities class has just accepted is still refused by the ticket class,
    // so the two are not interchangeable.
    EXPECT_EQ(ConstructionFailure(dom), E_FAIL);
}

TEST_F(PrefixTest, DeclareNamespaceAddsTheFirstFreeGeneratedPrefix) {
    // The root binds ns0001 to another URI, so the generated name has to move on to ns0002. It
    // does so although ns0000 is not declared here either.
    ComPtr<IXMLDOMDocument2> dom = LoadXml(Ticket("", "xmlns:ns0001=\"urn:other\""));
    ASSERT_TRUE(dom);
    CPrintTicketDocument doc(kPrivateUri, false, dom);
    BSTR prefix = nullptr;
    // With the third argument false an unknown URI is only reported: the result is S_FALSE, a
    // success code, and the output stays null.
    EXPECT_EQ(doc.DeclareNamespace(u"urn:new", &prefix, false, nullptr), S_FALSE);
    EXPECT_EQ(prefix, nullptr);
    EXPECT_EQ(doc.DeclareNamespace(u"urn:new", &prefix, true, nullptr), S_OK);
    EXPECT_EQ(Narrow(prefix), "ns0002:");
    // Declared now: found again without adding, and the preferred prefix is honoured.
    EXPECT_EQ(doc.DeclareNamespace(u"urn:new", &prefix, false, nullptr), S_OK);
    EXPECT_EQ(Narrow(prefix), "ns0002:");
    // The preferred prefix is passed without a colon and comes back with one.
    EXPECT_EQ(doc.DeclareNamespace(u"urn:third", &prefix, true, u"thd"), S_OK);
    EXPECT_EQ(Narrow(prefix), "thd:");
    // The declaration must be in the DOM itself and not just remembered by the document object, or
    // saved tickets would use an unbound prefix.
    EXPECT_NE(SaveXml(dom).find("xmlns:thd=\"urn:third\""), std::string::npos);
    SysFreeString(prefix);

    EXPECT_EQ(doc.DeclareNamespace(u"urn:x", nullptr, true, nullptr), E_POINTER);
    BSTR unused = nullptr;
    EXPECT_EQ(doc.DeclareNamespace(u"", &unused, true, nullptr), E_INVALIDARG);
}

TEST_F(PrefixTest, SelectionArgumentChecks) {
    ComPtr<IXMLDOMDocument2> dom = LoadXml(Ticket("<psf:Feature name=\"psk:A\"/>"));
    ASSERT_TRUE(dom);
    CPrintTicketDocument doc(kPrivateUri, false, dom);
    ComBstr empty(u"");
    ComPtr<IXMLDOMNode> node;
    ComPtr<IXMLDOMNodeList> list;
    // The same empty query gives E_INVALIDARG for one node but E_FAIL for a list, so callers
    // cannot test both methods for one code.
    EXPECT_EQ(doc.SelectNode(empty, &node), E_INVALIDARG);
    EXPECT_EQ(doc.SelectNodes(empty, &list), E_FAIL);
    // Both arguments are bad here, and the code returned shows that the output pointer is checked
    // first.
    EXPECT_EQ(doc.SelectNode(empty, nullptr), E_POINTER);
    ComBstr missing(u"//psf:Feature[@name='psk:B']");
    // No match is S_FALSE, which passes SUCCEEDED. Callers have to compare with S_OK or look at
    // the node before using it.
    EXPECT_EQ(doc.SelectNode(missing, &node), S_FALSE);
    EXPECT_FALSE(node);
    ComBstr bad(u"//nope:Feature");
    // A prefix missing from the selection namespaces makes the query itself fail, unlike a query
    // that merely matches nothing.
    EXPECT_TRUE(FAILED(doc.SelectNode(bad, &node)));
}

// ---- query builder ---------------------------------------------------------------------------

TEST(XPathQueryTest, StepsAreChainedAsText) {
    // Without a step there is no query text: GetQuery succeeds and gives null, not an empty
    // string.
    CXPathQuery fresh(u"psf:");
    BSTR text = nullptr;
    EXPECT_EQ(fresh.GetQuery(&text), S_OK);
    EXPECT_EQ(text, nullptr);

    CXPathQuery q(u"psf:");
    ASSERT_EQ(q.AppendFeatureStep(u"psk:", u"PageOrientation"), S_OK);
    // A ticket can give an option as an Option element or as the value of an OptionName scored
    // property. This step therefore makes a union and repeats the whole path so far in front of
    // each half.
    ASSERT_EQ(q.AppendOptionStep(u"psk:"), S_OK);
    ASSERT_EQ(q.GetQuery(&text), S_OK);
    EXPECT_EQ(Narrow(text),
              "//psf:Feature[@name = \"psk:PageOrientation\"]/psf:Option | "
              "//psf:Feature[@name = \"psk:PageOrientation\"]"
              "/psf:ScoredProperty[@name = \"psk:OptionName\"]/psf:Value");

    CXPathQuery nested(u"f:");
    ASSERT_EQ(nested.AppendFeatureStep(u"k:", u"JobNUp"), S_OK);
    // A null prefix here and an empty one in the next step both leave the name bare, as in
    // "Direction" and "P".
    ASSERT_EQ(nested.AppendFeatureStep(nullptr, u"Direction"), S_OK);
    ASSERT_EQ(nested.AppendPropertyStep(u"", u"P"), S_OK);
    ASSERT_EQ(nested.AppendScoredPropertyStep(u"k:", u"S"), S_OK);
    ASSERT_EQ(nested.AppendParameterInitStep(u"k:", u"I"), S_OK);
    // The text is read from the copy, so the steps collected so far must be copied along with the
    // prefix.
    CXPathQuery copy(nested);
    ASSERT_EQ(copy.GetQuery(&text), S_OK);
    EXPECT_EQ(Narrow(text),
              "//f:Feature[@name = \"k:JobNUp\"]//f:Feature[@name = \"Direction\"]"
              "//f:Property[@name = \"P\"]//f:ScoredProperty[@name = \"k:S\"]"
              "//f:ParameterInit[@name = \"k:I\"]");
    SysFreeString(text);
    EXPECT_EQ(q.GetQuery(nullptr), E_POINTER);
}

// An unprefixed element name in XPath matches only elements in no namespace, so a query without
// the framework prefix could not find ticket elements. The steps refuse and leave the query empty.
TEST(XPathQueryTest, NoFrameworkPrefixBuildsNothing) {
    CXPathQuery q(u"");
    EXPECT_EQ(q.AppendFeatureStep(u"psk:", u"A"), E_FAIL);
    EXPECT_EQ(q.AppendPropertyStep(u"psk:", u"A"), E_FAIL);
    EXPECT_EQ(q.AppendScoredPropertyStep(u"psk:", u"A"), E_FAIL);
    EXPECT_EQ(q.AppendParameterInitStep(u"psk:", u"A"), E_FAIL);
    EXPECT_EQ(q.AppendOptionStep(u"psk:"), E_FAIL);
    BSTR text = nullptr;
    EXPECT_EQ(q.GetQuery(&text), S_OK);
    EXPECT_EQ(text, nullptr);
}

TEST_F(PrefixTest, DoubledFeatureStepSearchesBelowTheFirst) {
    // Two features share the name psk:Direction, one at the top level holding Top and one inside
    // JobNUp holding Nested. The chained steps must reach the second and pass over the first,
    // although it comes earlier in the document.
    ComPtr<IXMLDOMDocument2> dom = LoadXml(Ticket(
        "<psf:Feature name=\"psk:Direction\"><psf:Option name=\"psk:Top\"/></psf:Feature>"
        "<psf:Feature name=\"psk:JobNUp\"><psf:Feature name=\"psk:Direction\">"
        "<psf:Option name=\"psk:Nested\"/></psf:Feature></psf:Feature>"));
    ASSERT_TRUE(dom);
    CPrintTicketDocument doc(kPrivateUri, false, dom);
    CXPathQuery q(doc.GetPsfPrefix());
    q.AppendFeatureStep(doc.GetPskPrefix(), u"JobNUp");
    q.AppendFeatureStep(doc.GetPskPrefix(), u"Direction");
    q.AppendOptionStep(doc.GetPskPrefix());
    ComBstr text;
    ASSERT_EQ(q.GetQuery(&text), S_OK);
    ComPtr<IXMLDOMNode> option;
    ASSERT_EQ(doc.SelectNode(text, &option), S_OK);
    BSTR name = nullptr;
    ASSERT_EQ(doc.GetAttributeText(option, u"name", &name), S_OK);
    EXPECT_EQ(Narrow(name), "psk:Nested");
    SysFreeString(name);
}

// ---- namespace settings ----------------------------------------------------------------------

TEST(PrintSchemaSettingsTest, PrivateNamespaceHost) {
    // The host is put into a fixed URI pattern, and a port is kept with it. Null and empty hosts
    // give the default URI. A host with a space, a quote or a non-ASCII byte is replaced as a
    // whole by the default, with nothing stripped or escaped.
    const struct {
        const char* host;
        const char* uri;
    } cases[] = {
        {nullptr, "http://schemas.example.com/oru/printing/2006/11/printschemakeywords"},
        {"", "http://schemas.example.com/oru/printing/2006/11/printschemakeywords"},
        {"printers.test", "http://printers.test/oru/printing/2006/11/printschemakeywords"},
        {"printers.test:8080", "http://printers.test:8080/oru/printing/2006/11/printschemakeywords"},
        {"evil.test/x' y", "http://schemas.example.com/oru/printing/2006/11/printschemakeywords"},
        {"a\"b", "http://schemas.example.com/oru/printing/2006/11/printschemakeywords"},
        {"a b", "http://schemas.example.com/oru/printing/2006/11/printschemakeywords"},
        {"h\xc3\xa9", "http://schemas.example.com/oru/printing/2006/11/printschemakeywords"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host ? c.host : "(null)");
        BSTR uri = MakePrivateNamespaceUri(c.host);
        EXPECT_EQ(Narrow(uri), c.uri);
        SysFreeString(uri);
    }
    // The expected URI is built from the same environment variable, so the check holds whether or
    // not the variable is set on the machine. Unset gives null, which is the first row above.
    const char* env = std::getenv(kPrivateNamespaceHostVariable);
    BSTR expected = MakePrivateNamespaceUri(env);
    EXPECT_EQ(Narrow(GetPrivateNamespaceUri()), Narrow(expected));
    SysFreeString(expected);
    // The print-ticket provider rewrites printer descriptions with the same URI.
    EXPECT_EQ(Narrow(GetPrivateNamespaceUri()), PTPrivateNamespaceUri());
}

}  // namespace
