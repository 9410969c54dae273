// DOMDocument60: loading, XPath selection, attributes, editing, the document's own stream.
#include <dirent.h>
#include <malloc.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/xml/xml_test_support.h"

namespace {

// The tests lean on the exact shape of this text. The root's children stand as Feature,
// ParameterInit, Feature, which the document order checks need. There is no white space between
// elements, so a load that drops blanks changes nothing.
// NamespaceNamesThatAreNotValidUrisAreOnlyWarnings finds the substrings version="1"> and psk:ISOA4
// in it and replaces them by fixed lengths, and the truncated input takes its first 200
// characters.
constexpr char kTicket[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<psf:PrintTicket xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\" "
    "xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\" version=\"1\">"
    "<psf:Feature name=\"psk:PageMediaSize\"><psf:Option name=\"psk:ISOA4\"/></psf:Feature>"
    "<psf:ParameterInit name=\"psk:JobCopiesAllDocuments\"><psf:Value>3</psf:Value></psf:ParameterInit>"
    "<psf:Feature name=\"psk:PageOrientation\"><psf:Option name=\"psk:Landscape\"/></psf:Feature>"
    "</psf:PrintTicket>";
// Has to equal the psf declaration in kTicket character for character, because XPath matches a
// prefixed name by its namespace name. With any difference, //psf:Feature would run without an
// error and simply find nothing.
constexpr char kPsf[] = "http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework";

// Fixture that gives a test one empty document and the helpers to drive it. The usual path is
// LoadText, then UseNamespaces, then Select, which turns the hits into strings that can be
// compared as a whole. The helpers that assert return void, as the fatal macros demand, and a
// failed ASSERT leaves only the helper: the test body goes on after it. Helpers that return a
// value therefore use EXPECT. The static ones work on any node or document, not just on doc.
class DomTest : public ApartmentTest {
protected:
    // Made anew by SetUp for each test. A test may drop it early, as
    // NodesOutliveTheirDocumentReference does; TearDown then just assigns null once more.
    ComPtr<IXMLDOMDocument2> doc;

    void SetUp() override {
        ApartmentTest::SetUp();
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_ALL, uuidof<IXMLDOMDocument2>(),
                                         reinterpret_cast<void**>(&doc)));
    }
    void TearDown() override {
        // Reverse of the order in SetUp: the document is let go before the base class takes down
        // what it set up, so the fixture holds no interface pointer past that point.
        doc = nullptr;
        ApartmentTest::TearDown();
    }

    // Writes `text` into the document's own stream and rewinds it, which loads it.
    static void FillThroughStream(IXMLDOMDocument2* target, const std::string& text) {
        // The stream is another interface of the document itself, obtained by query, so what is
        // written here goes to target and not to a separate buffer that would have to be loaded
        // afterwards.
        ComPtr<IStream> w = ComQuery<IStream>(target);
        ASSERT_TRUE(w);
        ULONG done = 0;
        ASSERT_EQ(S_OK, w->Write(text.data(), static_cast<ULONG>(text.size()), &done));
        LARGE_INTEGER zero{};
        // The rewind is the moment the written text is parsed. Text that is not well formed makes
        // Seek itself fail, so a bad fixture string shows up here and not at some later query.
        ASSERT_EQ(S_OK, w->Seek(zero, STREAM_SEEK_SET, nullptr));
    }
    void LoadText(const std::string& xml) {
        VARIANT_BOOL ok = VARIANT_FALSE;
        // A failed parse is reported as S_FALSE, which SUCCEEDED would accept. Hence the
        // comparison with S_OK itself, and the second check on the flag.
        ASSERT_EQ(S_OK, doc->loadXML(Bstr(xml), &ok)) << XmlLastErrorText();
        ASSERT_EQ(VARIANT_TRUE, ok);
    }
    // Takes declarations written as in a start tag, such as xmlns:p='urn:a'. The list replaces the
    // one set before and does not add to it: after a call with only x, a query that uses psf
    // fails. An empty string leaves no prefix declared.
    void UseNamespaces(const std::string& ns) {
        ASSERT_EQ(S_OK, doc->setProperty(Bstr("SelectionLanguage"), ComVariant(u"XPath")));
        ComVariant v(Wide(ns).c_str());
        ASSERT_EQ(S_OK, doc->setProperty(Bstr("SelectionNamespaces"), v)) << XmlLastErrorText();
    }
    static std::string Xml(IXMLDOMNode* n) {
        BSTR s = nullptr;
        EXPECT_EQ(S_OK, n->get_xml(&s));
        return Take(s);
    }
    static std::string Name(IXMLDOMNode* n) {
        BSTR s = nullptr;
        EXPECT_EQ(S_OK, n->get_nodeName(&s));
        return Take(s);
    }
    // Looks the attribute up by its qualified name, so a namespace declaration is found too, under
    // a name such as xmlns:p. A missing attribute gives the marker <absent>, which keeps it apart
    // from one that is present but empty. The node must be of a kind that has an attribute map, in
    // practice an element.
    static std::string Attr(IXMLDOMNode* n, const char* name) {
        ComPtr<IXMLDOMNamedNodeMap> map;
        EXPECT_EQ(S_OK, n->get_attributes(&map));
        ComPtr<IXMLDOMNode> a;
        if (map->getNamedItem(Bstr(name), &a) != S_OK) return "<absent>";
        BSTR t = nullptr;
        EXPECT_EQ(S_OK, a->get_text(&t));
        return Take(t);
    }
    // Names of the attributes of `n` in the order the map reports them.
    static std::vector<std::string> AttributeNames(IXMLDOMNode* n) {
        ComPtr<IXMLDOMNamedNodeMap> map;
        EXPECT_EQ(S_OK, n->get_attributes(&map));
        std::vector<std::string> names;
        // nextNode moves a cursor that belongs to the map; the reset puts it before the first
        // attribute, so the walk covers the whole map from its start.
        map->reset();
        ComPtr<IXMLDOMNode> a;
        while (map->nextNode(&a) == S_OK) names.push_back(Name(a));
        return names;
    }
    // Runs the query on doc and gives one string per hit, in list order: for an element the value
    // of its name attribute, for other nodes the node's name. So //f:Feature yields
    // psk:PageMediaSize and psk:PageOrientation, while //f:Option/@name yields name twice. An
    // element without that attribute appears as <absent>.
    std::vector<std::string> Select(const std::string& query) {
        ComPtr<IXMLDOMNodeList> list;
        EXPECT_EQ(S_OK, doc->selectNodes(Bstr(query), &list)) << XmlLastErrorText();
        std::vector<std::string> out;
        // After a failed query there may be no list to walk. The failure is already recorded
        // above, and the empty result lets the caller's own comparison report as well.
        if (!list) return out;
        LONG n = 0;
        EXPECT_EQ(S_OK, list->get_length(&n));
        ComPtr<IXMLDOMNode> item;
        while (list->nextNode(&item) == S_OK) {
            std::string name = Name(item);
            DOMNodeType t;
            item->get_nodeType(&t);
            out.push_back(t == NODE_ELEMENT ? Attr(item, "name") : name);
        }
        // The count the list claims and the number of nodes it hands out come from two different
        // calls; they have to agree.
        EXPECT_EQ(static_cast<size_t>(n), out.size());
        return out;
    }
};

// The document binds the namespace to psf and the query binds it to f. The two match because they
// stand for the same namespace name; the prefix letters play no part.
TEST_F(DomTest, XPathUsesSelectionNamespacesAndAnswersInDocumentOrder) {
    LoadText(kTicket);
    // Single and double quotes, a prefix other than the document's.
    UseNamespaces(std::string("xmlns:f='") + kPsf + "' xmlns:k=\"http://example.com/k\"");
    EXPECT_EQ((std::vector<std::string>{"psk:PageMediaSize", "psk:PageOrientation"}), Select("//f:Feature"));
    // A union is answered in document order, not in the order of its operands.
    EXPECT_EQ((std::vector<std::string>{"psk:PageMediaSize", "psk:JobCopiesAllDocuments", "psk:PageOrientation"}),
              Select("//f:ParameterInit | //f:Feature"));
    // The first operand has no leading slash and is answered from the document node, giving both
    // options. The second finds psk:ISOA4 once more, but a union is a set of nodes, so that option
    // is listed once.
    EXPECT_EQ((std::vector<std::string>{"psk:ISOA4", "psk:Landscape"}),
              Select("f:PrintTicket/f:Feature/f:Option | /f:PrintTicket/f:Feature[@name='psk:PageMediaSize']/f:Option"));

    ComPtr<IXMLDOMNode> node;
    // The predicate compares attribute text, so psk: inside the quotes is just part of the string
    // and needs no declaration. Only the f prefixes on element names are looked up in the
    // selection namespaces.
    EXPECT_EQ(S_OK, doc->selectSingleNode(Bstr("//f:Feature[@name='psk:PageOrientation']/f:Option"), &node));
    ASSERT_TRUE(node);
    EXPECT_EQ("psk:Landscape", Attr(node, "name"));
    // Relative queries from a node.
    ComPtr<IXMLDOMNode> value;
    ComPtr<IXMLDOMNode> init;
    ASSERT_EQ(S_OK, doc->selectSingleNode(Bstr("//f:ParameterInit"), &init));
    ASSERT_EQ(S_OK, init->selectSingleNode(Bstr("f:Value"), &value));
    ComVariant typed;
    ASSERT_EQ(S_OK, value->get_nodeTypedValue(&typed));
    // Without a declared data type the typed value is the element's text as a string, so the copy
    // count arrives as "3" and not as an integer.
    ASSERT_EQ(VT_BSTR, typed.vt);
    EXPECT_EQ("3", Narrow(typed.bstrVal));
    // Attribute results.
    EXPECT_EQ((std::vector<std::string>{"name", "name"}), Select("//f:Option/@name"));
}

// Keeps two outcomes apart: a valid query that finds nothing is a success code with no node, while
// a query that cannot be evaluated is a failure code with a message. Callers that test only with
// SUCCEEDED have to look at the node as well.
TEST_F(DomTest, NoMatchIsSFalseAndBadQueriesFail) {
    LoadText(kTicket);
    UseNamespaces(std::string("xmlns:psf='") + kPsf + "'");
    ComPtr<IXMLDOMNode> node;
    EXPECT_EQ(S_FALSE, doc->selectSingleNode(Bstr("//psf:Feature[@name='psk:Nothing']"), &node));
    EXPECT_FALSE(node);
    ComPtr<IXMLDOMNodeList> list;
    // selectNodes differs from selectSingleNode here: it answers S_OK with an empty list, and only
    // the walk over that list gives S_FALSE.
    ASSERT_EQ(S_OK, doc->selectNodes(Bstr("//psf:Nothing"), &list));
    // Starts at -1 so that the 0 checked below must have been written by get_length.
    LONG n = -1;
    EXPECT_EQ(S_OK, list->get_length(&n));
    EXPECT_EQ(0, n);
    ComPtr<IXMLDOMNode> item;
    EXPECT_EQ(S_FALSE, list->nextNode(&item));

    // Four ways to go wrong: an unclosed predicate, a prefix without a declaration, an expression
    // that is valid XPath but yields a number instead of nodes, and a path with no step after its
    // slashes.
    for (const char* bad : {"//psf:Feature[", "//undeclared:Feature", "count(//psf:Feature)", "///"}) {
        SCOPED_TRACE(bad);
        // Cleared on each round, so that the null check after the call speaks about this query and
        // not about what an earlier one left behind.
        node = nullptr;
        HRESULT hr = doc->selectSingleNode(Bstr(bad), &node);
        EXPECT_TRUE(FAILED(hr));
        EXPECT_FALSE(node);
        EXPECT_STRNE("", XmlLastErrorText());
    }
    // The document's own prefixes are not query prefixes: only the selection namespaces are.
    UseNamespaces("xmlns:x='urn:other'");
    EXPECT_TRUE(FAILED(doc->selectSingleNode(Bstr("//psf:Feature"), &node)));
    // With x declared the query is valid, but no element of the ticket lies in urn:other, so the
    // answer is the empty one, not the failing one.
    EXPECT_EQ(S_FALSE, doc->selectSingleNode(Bstr("//x:Feature"), &node));
    // A malformed declaration list is refused and the earlier one stays.
    EXPECT_TRUE(FAILED(doc->setProperty(Bstr("SelectionNamespaces"), ComVariant(u"xmlns:a='unterminated"))));
    EXPECT_TRUE(FAILED(doc->setProperty(Bstr("SelectionLanguage"), ComVariant(u"XSLPattern"))));
    ComVariant v;
    // Read back after two refused calls, one with an unterminated value and one for another query
    // language; neither has touched the stored list.
    ASSERT_EQ(S_OK, doc->getProperty(Bstr("SelectionNamespaces"), &v));
    EXPECT_EQ("xmlns:x='urn:other'", Narrow(v.bstrVal));
}

// One rejected input: a label for the failure trace, the raw bytes, and the code that the parse
// error object must report for them.
struct BadInput {
    const char* what;
    std::string bytes;
    HRESULT code;
};

// Every case goes through load from a stream and then through loadXML. Failure is S_FALSE with the
// flag set to false, and the detail is split over two places: the last error text and the
// document's own parse error object. A document type declaration has a code of its own, distinct
// from the general parse failure.
TEST_F(DomTest, LoadFailuresLeaveTheDocumentEmptyWithAReason) {
    const BadInput cases[] = {
        {"not well formed", "<a><b></a>", XML_E_PARSE_FAILED},
        {"empty", "", XML_E_PARSE_FAILED},
        {"blank", "   \n", XML_E_PARSE_FAILED},
        {"truncated", std::string(kTicket).substr(0, 200), XML_E_PARSE_FAILED},
        {"two roots", "<a/><b/>", XML_E_PARSE_FAILED},
        {"undefined entity", "<a>&nbsp;</a>", XML_E_PARSE_FAILED},
        {"dtd", "<!DOCTYPE a [<!ELEMENT a ANY>]><a/>", XML_E_DTD_PROHIBITED},
        {"external entity", "<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/hostname\">]><a>&e;</a>", XML_E_DTD_PROHIBITED},
        {"undeclared prefix", "<psf:PrintTicket xmlns:psf=\"urn:psf\"><zz:X/></psf:PrintTicket>", XML_E_PARSE_FAILED},
    };
    for (const BadInput& c : cases) {
        SCOPED_TRACE(c.what);
        // Gives the document content first. Without it, finding no root element afterwards would
        // prove nothing, since a new document has none either.
        LoadText("<old/>");
        // Starts as true so that the check below proves that load wrote false.
        VARIANT_BOOL ok = VARIANT_TRUE;
        ComVariant source(static_cast<IUnknown*>(MemoryStream(c.bytes).Get()));
        EXPECT_EQ(S_FALSE, doc->load(source, &ok));
        EXPECT_EQ(VARIANT_FALSE, ok);
        EXPECT_STRNE("", XmlLastErrorText());
        ComPtr<IXMLDOMElement> root;
        EXPECT_EQ(S_FALSE, doc->get_documentElement(&root));
        ComPtr<IXMLDOMParseError> error;
        ASSERT_EQ(S_OK, doc->get_parseError(&error));
        LONG code = 0;
        error->get_errorCode(&code);
        EXPECT_EQ(c.code, code);
        BSTR reason = nullptr;
        EXPECT_EQ(S_OK, error->get_reason(&reason));
        EXPECT_FALSE(Take(reason).empty());
        // loadXML follows the same rules.
        EXPECT_EQ(S_FALSE, doc->loadXML(Bstr(c.bytes), &ok));
        EXPECT_EQ(VARIANT_FALSE, ok);
    }
}

TEST_F(DomTest, NamespaceNamesThatAreNotValidUrisAreOnlyWarnings) {
    // As a published ticket has it: a space before the namespace name.
    std::string ticket = kTicket;
    // Swaps the 12 characters version="1"> for a new declaration followed by the same 12
    // characters, so the root keeps its version and stays well formed. The namespace name starts
    // with a blank on purpose.
    ticket.replace(ticket.find("version=\"1\">"), 12, "xmlns:ns0000=\" http://schemas.example.com/oem\" version=\"1\">");
    // The 9 characters of psk:ISOA4 become a value that uses the odd prefix. It is attribute text,
    // so it must come back unchanged below.
    ticket.replace(ticket.find("psk:ISOA4"), 9, "ns0000:Sheet");
    LoadText(ticket);
    UseNamespaces(std::string("xmlns:psf='") + kPsf + "'");
    ComPtr<IXMLDOMNode> option;
    ASSERT_EQ(S_OK, doc->selectSingleNode(Bstr("//psf:Option"), &option));
    EXPECT_EQ("ns0000:Sheet", Attr(option.Get(), "name"));
    ComPtr<IXMLDOMElement> root;
    ASSERT_EQ(S_OK, doc->get_documentElement(&root));
    // The leading blank is still there: the name is accepted as it stands and is not trimmed on
    // the way in.
    EXPECT_EQ(" http://schemas.example.com/oem", Attr(root.Get(), "xmlns:ns0000"));
}

TEST_F(DomTest, LoadReadsASequentialStreamInSmallReadsAndUtf16) {
    // The raw pointer keeps the creator's reference, which is what allows reads_ to be looked at
    // after the load. It is given back by the Release below, while the variant deals with its own
    // reference.
    auto* s = new ChunkedStream(kTicket, 3);
    ComVariant source(static_cast<IUnknown*>(s));
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(S_OK, doc->load(source, &ok)) << XmlLastErrorText();
    EXPECT_EQ(VARIANT_TRUE, ok);
    // The ticket is well over 300 bytes, so pieces of 3 bytes need more than 100 reads. A lower
    // count would mean that the small reads were not what fed the parser.
    EXPECT_GT(s->reads_, 100u);
    s->Release();
    UseNamespaces(std::string("xmlns:psf='") + kPsf + "'");
    EXPECT_EQ(2u, Select("//psf:Feature").size());

    // UTF-16 LE with a byte order mark and a declaration that says so.
    std::u16string w = u"\xFEFF<?xml version=\"1.0\" encoding=\"UTF-16\"?><r a=\"\u00E9\u4E2D\"/>";
    // Reinterprets the 16-bit units as bytes, two per unit, in the byte order of the host; on a
    // little-endian machine the leading U+FEFF becomes FF FE, the mark that the parser sees first.
    std::string bytes(reinterpret_cast<const char*>(w.data()), w.size() * 2);
    ComVariant source16(static_cast<IUnknown*>(MemoryStream(bytes).Get()));
    ASSERT_EQ(S_OK, doc->load(source16, &ok)) << XmlLastErrorText();
    ComPtr<IXMLDOMElement> root;
    ASSERT_EQ(S_OK, doc->get_documentElement(&root));
    // The helpers hand out UTF-8: U+00E9 becomes C3 A9 and U+4E2D becomes E4 B8 AD.
    EXPECT_EQ("\xC3\xA9\xE4\xB8\xAD", Attr(root, "a"));
    // A file name is not a source.
    EXPECT_TRUE(FAILED(doc->load(ComVariant(u"/etc/hostname"), &ok)));
}

// Attributes and namespace declarations share one ordered list. The order matters beyond reading,
// because the writer follows it, and a caller that compares saved text would see any regrouping as
// a change.
TEST_F(DomTest, AttributesComeInDocumentOrderWithNamespaceDeclarations) {
    LoadText("<r a=\"1\" xmlns:p=\"urn:p\" p:b=\"2\" xmlns=\"urn:d\" c=\"x&amp;y&lt;&#38;\"><p:k/></r>");
    ComPtr<IXMLDOMElement> root;
    ASSERT_EQ(S_OK, doc->get_documentElement(&root));
    EXPECT_EQ((std::vector<std::string>{"a", "xmlns:p", "p:b", "xmlns", "c"}), AttributeNames(root));
    EXPECT_EQ("urn:p", Attr(root, "xmlns:p"));
    // Two spellings of the ampersand, &amp; and &#38;, both read as a plain one. When the element
    // is written below, both come out as &amp;, so the original spelling is not kept.
    EXPECT_EQ("x&y<&", Attr(root, "c"));
    ComPtr<IXMLDOMNamedNodeMap> map;
    ASSERT_EQ(S_OK, root->get_attributes(&map));
    LONG n = 0;
    EXPECT_EQ(S_OK, map->get_length(&n));
    EXPECT_EQ(5, n);
    ComPtr<IXMLDOMNode> item;
    EXPECT_EQ(S_FALSE, map->getNamedItem(Bstr("missing"), &item));
    // The five entries have the indexes 0 to 4. One past the end is S_FALSE with no item, not an
    // error.
    EXPECT_EQ(S_FALSE, map->get_item(5, &item));
    // Looks up by local name and namespace name, so the caller does not need to know which prefix
    // the document chose; the node found still reports its full name p:b.
    ASSERT_EQ(S_OK, map->getQualifiedItem(Bstr("b"), Bstr("urn:p"), &item));
    EXPECT_EQ("p:b", Name(item));
    // Written back in the same order, escaped.
    EXPECT_EQ("<r a=\"1\" xmlns:p=\"urn:p\" p:b=\"2\" xmlns=\"urn:d\" c=\"x&amp;y&lt;&amp;\"><p:k/></r>", Xml(root));
    // A declaration added later is reported last.
    ASSERT_EQ(S_OK, root->setAttribute(Bstr("xmlns:ns0001"), ComVariant(u"urn:added")));
    EXPECT_EQ("xmlns:ns0001", AttributeNames(root).back());
    // The names p:b and p:k stay bound to urn:p after this. In the text checked next, the
    // declaration therefore returns, now at the front of the tag before a and no longer in its old
    // second place.
    ASSERT_EQ(S_OK, root->removeAttribute(Bstr("xmlns:p")));
    // p:k still needs its namespace: the writer declares it where it is used.
    EXPECT_EQ("<r xmlns:p=\"urn:p\" a=\"1\" p:b=\"2\" xmlns=\"urn:d\" c=\"x&amp;y&lt;&amp;\" xmlns:ns0001=\"urn:added\">"
              "<p:k/></r>",
              Xml(root));
    // A child that uses the namespace declares it when written on its own.
    ComPtr<IXMLDOMNode> k;
    ASSERT_EQ(S_OK, root->get_firstChild(&k));
    EXPECT_EQ("<p:k xmlns:p=\"urn:p\"/>", Xml(k));
}

// One long chain of edits in which later steps depend on earlier ones: feature is built
// free-standing, appended, copied, removed, and then edited further outside the tree. fe and oe
// are the same nodes as feature and option, seen through the element interface, so a change made
// through one shows through the other.
TEST_F(DomTest, EditingRoundTripsThroughXml) {
    LoadText(std::string("<psf:PrintTicket xmlns:psf=\"") + kPsf + "\" version=\"1\"/>");
    UseNamespaces(std::string("xmlns:psf='") + kPsf + "'");
    ComPtr<IXMLDOMElement> root;
    ASSERT_EQ(S_OK, doc->get_documentElement(&root));

    // createNode with the node type as a number and as text.
    ComPtr<IXMLDOMNode> feature;
    ASSERT_EQ(S_OK, doc->createNode(ComVariant(static_cast<LONG>(NODE_ELEMENT)), Bstr("psf:Feature"), Bstr(kPsf), &feature));
    ComPtr<IXMLDOMNode> attr;
    // The null namespace makes an attribute in no namespace, which is what an unprefixed name
    // means for attributes.
    ASSERT_EQ(S_OK, doc->createNode(ComVariant(u"attribute"), Bstr("name"), nullptr, &attr));
    ComPtr<IXMLDOMAttribute> a = ComQuery<IXMLDOMAttribute>(attr);
    ASSERT_TRUE(a);
    ASSERT_EQ(S_OK, a->put_value(ComVariant(u"psk:PageMediaSize")));
    ComPtr<IXMLDOMElement> fe = ComQuery<IXMLDOMElement>(feature);
    ComPtr<IXMLDOMAttribute> replaced;
    // No attribute called name existed before, so there is none to hand back. The same call
    // further down, on an element that has one, returns the old node.
    ASSERT_EQ(S_OK, fe->setAttributeNode(a, &replaced));
    EXPECT_FALSE(replaced);
    // A free-standing element carries its own declaration.
    EXPECT_EQ(std::string("<psf:Feature xmlns:psf=\"") + kPsf + "\" name=\"psk:PageMediaSize\"/>", Xml(feature));
    ComPtr<IXMLDOMNode> out;
    ASSERT_EQ(S_OK, root->appendChild(feature, &out));
    // appendChild links in the very node it was given and returns that same pointer, so feature
    // stays a live handle into the tree after the call.
    EXPECT_EQ(feature.Get(), out.Get());

    ComPtr<IXMLDOMNode> option;
    ASSERT_EQ(S_OK, doc->createNode(ComVariant(static_cast<LONG>(1)), Bstr("psf:Option"), Bstr(kPsf), &option));
    ComPtr<IXMLDOMElement> oe = ComQuery<IXMLDOMElement>(option);
    ASSERT_EQ(S_OK, oe->setAttribute(Bstr("name"), ComVariant(u"psk:ISOA4")));
    ASSERT_EQ(S_OK, oe->setAttribute(Bstr("name"), ComVariant(u"psk:ISOA3")));  // replaces
    ASSERT_EQ(S_OK, feature->appendChild(option, nullptr));
    ComPtr<IXMLDOMNode> before;
    ASSERT_EQ(S_OK, doc->createNode(ComVariant(static_cast<LONG>(1)), Bstr("psf:Property"), Bstr(kPsf), &before));
    // insertBefore takes its reference child wrapped in a variant. The new Property therefore
    // lands in front of Feature although it was created later.
    ComVariant ref(static_cast<IUnknown*>(feature.Get()));
    ASSERT_EQ(S_OK, root->insertBefore(before, ref, nullptr));

    EXPECT_EQ(std::string("<psf:PrintTicket xmlns:psf=\"") + kPsf +
                  "\" version=\"1\"><psf:Property/><psf:Feature name=\"psk:PageMediaSize\">"
                  "<psf:Option name=\"psk:ISOA3\"/></psf:Feature></psf:PrintTicket>",
              Xml(root));
    // A node made through createNode is found by XPath like a parsed one, since its namespace was
    // given at creation and equals the one bound to psf.
    EXPECT_EQ((std::vector<std::string>{"psk:PageMediaSize"}), Select("//psf:Feature"));

    // Deep and shallow copies.
    ComPtr<IXMLDOMNode> deep, shallow;
    ASSERT_EQ(S_OK, feature->cloneNode(VARIANT_TRUE, &deep));
    ASSERT_EQ(S_OK, feature->cloneNode(VARIANT_FALSE, &shallow));
    VARIANT_BOOL has = VARIANT_FALSE;
    deep->hasChildNodes(&has);
    EXPECT_EQ(VARIANT_TRUE, has);
    // hasChildNodes tells its answer twice, as S_FALSE and through the flag. A shallow copy leaves
    // the children behind but keeps the attributes.
    EXPECT_EQ(S_FALSE, shallow->hasChildNodes(&has));
    EXPECT_EQ("psk:PageMediaSize", Attr(shallow, "name"));
    ComPtr<IXMLDOMNode> parent;
    // A copy has no parent until it is inserted, even when its original sits in the tree.
    EXPECT_EQ(S_FALSE, deep->get_parentNode(&parent));

    // replaceChild and removeChild; the removed node stays usable.
    ComPtr<IXMLDOMNode> old;
    // The new child comes first and the one to be replaced second. The deep copy takes the place
    // of Property, so the tree briefly holds two equal features until the original is removed.
    ASSERT_EQ(S_OK, root->replaceChild(deep, before, &old));
    EXPECT_EQ(before.Get(), old.Get());
    ComPtr<IXMLDOMNode> removed;
    ASSERT_EQ(S_OK, root->removeChild(feature, &removed));
    // Once removed, the feature has no ancestor to inherit psf from, which is why its text below
    // carries the declaration itself.
    EXPECT_EQ(S_FALSE, removed->get_parentNode(&parent));
    EXPECT_EQ(std::string("<psf:Feature xmlns:psf=\"") + kPsf +
                  "\" name=\"psk:PageMediaSize\"><psf:Option name=\"psk:ISOA3\"/></psf:Feature>",
              Xml(removed));
    EXPECT_EQ(std::string("<psf:PrintTicket xmlns:psf=\"") + kPsf +
                  "\" version=\"1\"><psf:Feature name=\"psk:PageMediaSize\"><psf:Option name=\"psk:ISOA3\"/>"
                  "</psf:Feature></psf:PrintTicket>",
              Xml(root));
    // Not a child any more.
    EXPECT_TRUE(FAILED(root->removeChild(feature, nullptr)));
    // A node cannot go below itself.
    EXPECT_TRUE(FAILED(option->appendChild(feature, nullptr)));

    // Replacing an attribute node hands back the old one, still readable.
    ComPtr<IXMLDOMAttribute> again, previous;
    ASSERT_EQ(S_OK, doc->createAttribute(Bstr("name"), &again));
    ASSERT_EQ(S_OK, again->put_value(ComVariant(u"psk:JobNUp")));
    ASSERT_EQ(S_OK, fe->setAttributeNode(again, &previous));
    ASSERT_TRUE(previous);
    ComVariant pv;
    ASSERT_EQ(S_OK, previous->get_value(&pv));
    EXPECT_EQ("psk:PageMediaSize", Narrow(pv.bstrVal));
    EXPECT_EQ("psk:JobNUp", Attr(feature, "name"));
    ComPtr<IXMLDOMNamedNodeMap> map;
    ASSERT_EQ(S_OK, feature->get_attributes(&map));
    ComPtr<IXMLDOMNode> taken;
    // Removing through the map returns the attribute as a node of its own, and the text of such a
    // node is just name="value".
    ASSERT_EQ(S_OK, map->removeNamedItem(Bstr("name"), &taken));
    EXPECT_EQ("name=\"psk:JobNUp\"", Xml(taken));
    EXPECT_EQ("<absent>", Attr(feature, "name"));
    // xsi:type in its namespace, as typed values are written.
    ComPtr<IXMLDOMNode> typeAttr;
    ASSERT_EQ(S_OK, doc->createNode(ComVariant(static_cast<LONG>(NODE_ATTRIBUTE)), Bstr("xsi:type"),
                                    Bstr("http://www.w3.org/2001/XMLSchema-instance"), &typeAttr));
    ComQuery<IXMLDOMAttribute>(typeAttr)->put_value(ComVariant(u"xsd:integer"));
    // Nothing here ever sets xmlns:xsi. The attribute carries its namespace from createNode, and
    // the writer adds the missing declaration; option is below the removed feature, so psf has to
    // be declared in its text as well.
    ASSERT_EQ(S_OK, oe->setAttributeNode(ComQuery<IXMLDOMAttribute>(typeAttr), nullptr));
    EXPECT_EQ(std::string("<psf:Option xmlns:psf=\"") + kPsf +
                  "\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" name=\"psk:ISOA3\" xsi:type=\"xsd:integer\"/>",
              Xml(option));

    // Attributes: get, remove, absent.
    ComVariant v;
    EXPECT_EQ(S_OK, root->getAttribute(Bstr("version"), &v));
    EXPECT_EQ("1", Narrow(v.bstrVal));
    EXPECT_EQ(S_OK, root->removeAttribute(Bstr("version")));
    // A fresh variant, so that VT_NULL must come from the call: an absent attribute is reported as
    // S_FALSE together with a null value. Removing it a second time is S_FALSE too, not an error.
    ComVariant none;
    EXPECT_EQ(S_FALSE, root->getAttribute(Bstr("version"), &none));
    EXPECT_EQ(VT_NULL, none.vt);
    EXPECT_EQ(S_FALSE, root->removeAttribute(Bstr("version")));
}

// Uses mixed content, because the text of an element, its child list and its own value each treat
// the comment and the nested element differently.
TEST_F(DomTest, NamesTextAndValues) {
    LoadText("<p:r xmlns:p=\"urn:p\" x=\"v\">a<!--c-->b<p:e>in</p:e></p:r>");
    ComPtr<IXMLDOMElement> root;
    ASSERT_EQ(S_OK, doc->get_documentElement(&root));
    BSTR s = nullptr;
    root->get_baseName(&s);
    EXPECT_EQ("r", Take(s));
    root->get_prefix(&s);
    EXPECT_EQ("p", Take(s));
    root->get_namespaceURI(&s);
    EXPECT_EQ("urn:p", Take(s));
    root->get_text(&s);
    // Joins the text of all descendants in order and skips the comment: a, b and in give abin.
    EXPECT_EQ("abin", Take(s));
    ComVariant value;
    // An element has no value of its own, whatever text it contains, so the result is a null
    // variant with S_FALSE.
    EXPECT_EQ(S_FALSE, root->get_nodeValue(&value));
    EXPECT_EQ(VT_NULL, value.vt);

    ComPtr<IXMLDOMNodeList> children;
    ASSERT_EQ(S_OK, root->get_childNodes(&children));
    LONG n = 0;
    children->get_length(&n);
    ASSERT_EQ(4, n);
    std::vector<DOMNodeType> types;
    ComPtr<IXMLDOMNode> c;
    while (children->nextNode(&c) == S_OK) {
        DOMNodeType t;
        c->get_nodeType(&t);
        types.push_back(t);
    }
    EXPECT_EQ((std::vector<DOMNodeType>{NODE_TEXT, NODE_COMMENT, NODE_TEXT, NODE_ELEMENT}), types);
    ComPtr<IXMLDOMNode> last, prev, owner;
    ASSERT_EQ(S_OK, root->get_lastChild(&last));
    // The last child is p:e, and the one before it is the text b that follows the comment. Text
    // nodes share the fixed name #text.
    ASSERT_EQ(S_OK, last->get_previousSibling(&prev));
    EXPECT_EQ("#text", Name(prev));
    ComPtr<IXMLDOMDocument> ownerDoc;
    ASSERT_EQ(S_OK, last->get_ownerDocument(&ownerDoc));
    // COM guarantees identity only for IUnknown: two interface pointers to one object may differ.
    // Both sides are therefore queried for IUnknown before they are compared.
    EXPECT_EQ(static_cast<IUnknown*>(ComQuery<IUnknown>(doc.Get()).Get()),
              static_cast<IUnknown*>(ComQuery<IUnknown>(ownerDoc.Get()).Get()));
    ComPtr<IXMLDOMNode> top;
    ASSERT_EQ(S_OK, root->get_parentNode(&top));
    DOMNodeType t;
    top->get_nodeType(&t);
    EXPECT_EQ(NODE_DOCUMENT, t);

    // put_text replaces the children.
    ASSERT_EQ(S_OK, root->put_text(Bstr("new & <text>")));
    EXPECT_EQ("<p:r xmlns:p=\"urn:p\" x=\"v\">new &amp; &lt;text&gt;</p:r>", Xml(root));
    // The earlier children stay valid while held.
    EXPECT_EQ("<p:e xmlns:p=\"urn:p\">in</p:e>", Xml(last));
    ComPtr<IXMLDOMNode> attr;
    ASSERT_EQ(S_OK, root->selectSingleNode(Bstr("@x"), &attr));
    ASSERT_EQ(S_OK, attr->get_nodeValue(&value));
    EXPECT_EQ("v", Narrow(value.bstrVal));
}

// Shows that a single held node is enough to keep its tree, its ancestors and its document object
// usable. The order of the releases is the point: the subtree is cut off first, then the remaining
// pointers go one by one until only b is left.
TEST_F(DomTest, NodesOutliveTheirDocumentReference) {
    LoadText("<r><a><b k=\"1\"/></a></r>");
    ComPtr<IXMLDOMNode> b;
    ASSERT_EQ(S_OK, doc->selectSingleNode(Bstr("//b"), &b));
    ComPtr<IXMLDOMNode> a;
    ASSERT_EQ(S_OK, b->get_parentNode(&a));
    ComPtr<IXMLDOMNode> r;
    ASSERT_EQ(S_OK, a->get_parentNode(&r));
    ASSERT_EQ(S_OK, r->removeChild(a, nullptr));
    a = nullptr;  // the removed subtree is now held only through b
    doc = nullptr;
    r = nullptr;
    EXPECT_EQ("<b k=\"1\"/>", Xml(b));
    ComPtr<IXMLDOMNode> up;
    // The pointer to a was dropped above, yet the parent is still reachable, so holding a child
    // keeps the nodes above it as well.
    ASSERT_EQ(S_OK, b->get_parentNode(&up));
    EXPECT_EQ("a", Name(up));
    // A later load does not invalidate nodes of the earlier tree.
    ComPtr<IXMLDOMDocument> owner;
    // Doc was released earlier, but the detached node still leads to a working document object.
    // Loading new content into it must leave up and b as they were.
    ASSERT_EQ(S_OK, b->get_ownerDocument(&owner));
    VARIANT_BOOL ok;
    ASSERT_EQ(S_OK, owner->loadXML(Bstr("<other/>"), &ok));
    EXPECT_EQ("<a><b k=\"1\"/></a>", Xml(up));
}

TEST_F(DomTest, DocumentStreamReadsPersistedXmlAndWritesReplaceContent) {
    LoadText(kTicket);
    ComPtr<IStream> s = ComQuery<IStream>(doc.Get());
    ASSERT_TRUE(s);
    std::string persisted = ReadAll(s);
    // rfind with a start position of 0 can match only at the beginning, so this is a test for a
    // prefix.
    EXPECT_EQ(0u, persisted.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0));
    // The end reads as an empty S_OK read, as a memory stream's does.
    char byte;
    // Starts at 1 so that the 0 expected below must have been written by the read at the end.
    ULONG got = 1;
    EXPECT_EQ(S_OK, s->Read(&byte, 1, &got));
    EXPECT_EQ(0u, got);
    // Reads back into an equal document.
    ComPtr<IXMLDOMDocument2> copy;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_ALL, uuidof<IXMLDOMDocument2>(),
                                     reinterpret_cast<void**>(&copy)));
    LARGE_INTEGER zero{};
    // ReadAll left the position at the end, so the stream is put back to its start before it
    // serves as a source. Nothing has been written to it, so this rewind leaves the document as it
    // was.
    ASSERT_EQ(S_OK, s->Seek(zero, STREAM_SEEK_SET, nullptr));
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(S_OK, copy->load(ComVariant(static_cast<IUnknown*>(s.Get())), &ok));
    ComPtr<IXMLDOMElement> r1, r2;
    doc->get_documentElement(&r1);
    copy->get_documentElement(&r2);
    EXPECT_EQ(Xml(r1), Xml(r2));

    // A writer fills a new document through its stream; rewinding makes it the content.
    ComPtr<IXMLDOMDocument2> target;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_ALL, uuidof<IXMLDOMDocument2>(),
                                     reinterpret_cast<void**>(&target)));
    ComPtr<IStream> w = ComQuery<IStream>(target.Get());
    const std::string text = "<?xml version=\"1.0\"?><caps><item n=\"1\"/></caps>";
    // The text is 47 bytes long and goes in as six pieces of 7 and one of 5, with cuts in the
    // middle of tags. A single piece could not be parsed alone, so the stream has to collect them
    // until the rewind.
    for (size_t i = 0; i < text.size(); i += 7) {
        ULONG done = 0;
        ASSERT_EQ(S_OK, w->Write(text.data() + i, static_cast<ULONG>(std::min<size_t>(7, text.size() - i)), &done));
    }
    ComPtr<IXMLDOMElement> root;
    EXPECT_EQ(S_FALSE, target->get_documentElement(&root));  // not yet
    ASSERT_EQ(S_OK, w->Seek(zero, STREAM_SEEK_SET, nullptr));
    ASSERT_EQ(S_OK, target->get_documentElement(&root));
    EXPECT_EQ("<caps><item n=\"1\"/></caps>", Xml(root));
    // After the rewind the stream reads the new content.
    EXPECT_NE(std::string::npos, ReadAll(w).find("<caps><item n=\"1\"/></caps>"));
    w = nullptr;

    // Release also applies what was written; bad XML leaves the document empty.
    {
        ComPtr<IStream> w2 = ComQuery<IStream>(target.Get());
        ULONG done = 0;
        ASSERT_EQ(S_OK, w2->Write("<other/>", 8, &done));
    }
    ASSERT_EQ(S_OK, target->get_documentElement(&root));
    EXPECT_EQ("<other/>", Xml(root));
    ComPtr<IStream> w3 = ComQuery<IStream>(target.Get());
    ULONG done = 0;
    ASSERT_EQ(S_OK, w3->Write("<broken>", 8, &done));
    // The start tag is never closed, so the parse fails and Seek reports it. The previous content,
    // <other/>, does not come back: the document is empty afterwards.
    EXPECT_TRUE(FAILED(w3->Seek(zero, STREAM_SEEK_SET, nullptr)));
    EXPECT_EQ(S_FALSE, target->get_documentElement(&root));

    // save writes the same persisted text into any stream.
    ComPtr<IStream> m = MemoryStream("");
    ASSERT_EQ(S_OK, doc->save(ComVariant(static_cast<IUnknown*>(m.Get()))));
    ASSERT_EQ(S_OK, m->Seek(zero, STREAM_SEEK_SET, nullptr));
    // persisted was read at the start of the test and doc has not been edited since, so both ways
    // out must give the same bytes.
    EXPECT_EQ(persisted, ReadAll(m));
}

// The persisted XML is kept between edits; after every kind of edit it equals a fresh
// serialisation of the tree.
TEST_F(DomTest, PersistedXmlFollowsEveryEdit) {
    LoadText(kTicket);
    UseNamespaces(std::string("xmlns:psf='") + kPsf + "'");
    // Asks for the stream anew on each call, so every reading starts at the beginning. A document
    // without a stream gives a marker that cannot equal any XML.
    auto persisted = [&] {
        ComPtr<IStream> s = ComQuery<IStream>(doc.Get());
        return s ? ReadAll(s) : std::string("<no stream>");
    };
    // The text of the document node comes without the XML declaration, so the declaration and its
    // line break are put in front to match what the stream gives.
    auto fresh = [&] { return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + Xml(doc.Get()); };
    ASSERT_EQ(fresh(), persisted());
    ASSERT_EQ(persisted(), persisted());
    // Runs the query again for each use, so an edit gets the node as it is in the current tree and
    // not one left over from an earlier step.
    auto node = [&](const char* query) {
        ComPtr<IXMLDOMNode> n;
        EXPECT_EQ(S_OK, doc->selectSingleNode(Bstr(query), &n)) << query;
        return n;
    };
    auto element = [&](const char* query) { return ComQuery<IXMLDOMElement>(node(query).Get()); };
    // The entries run in this order on one document and build on each other. Value goes from 3 to
    // 7, then to 78, and later to 9. removeChild takes the first Feature, so removeNamedItem meets
    // the second one, which still has its name. loadXML comes last because it replaces the tree
    // that the psf queries need.
    const std::vector<std::pair<const char*, std::function<void()>>> edits = {
        {"setAttribute", [&] { element("//psf:Option")->setAttribute(Bstr("name"), ComVariant(u"psk:ISOA3")); }},
        {"removeAttribute", [&] { element("//psf:Option")->removeAttribute(Bstr("name")); }},
        {"put_text", [&] { node("//psf:Value")->put_text(Bstr("7")); }},
        {"appendData", [&] {
             ComPtr<IXMLDOMNode> t;
             node("//psf:Value")->get_firstChild(&t);
             ComQuery<IXMLDOMText>(t.Get())->appendData(Bstr("8"));
         }},
        {"appendChild", [&] {
             ComPtr<IXMLDOMElement> e;
             doc->createElement(Bstr("extra"), &e);
             node("/psf:PrintTicket")->appendChild(e, nullptr);
         }},
        {"removeChild", [&] {
             ComPtr<IXMLDOMNode> f = node("//psf:Feature");
             node("/psf:PrintTicket")->removeChild(f, nullptr);
         }},
        {"removeNamedItem", [&] {
             ComPtr<IXMLDOMNamedNodeMap> map;
             node("//psf:Feature")->get_attributes(&map);
             ComPtr<IXMLDOMNode> gone;
             map->removeNamedItem(Bstr("name"), &gone);
         }},
        {"put_nodeTypedValue", [&] { node("//psf:Value")->put_nodeTypedValue(ComVariant(u"9")); }},
        {"loadXML", [&] { LoadText("<other a=\"1\"/>"); }},
    };
    for (const auto& edit : edits) {
        // Reading here does more than save a value for comparison: it makes sure a text exists
        // before the edit, which is the one that could go stale. The first check below catches an
        // edit that did nothing, the second a text that did not follow it.
        std::string before = persisted();
        edit.second();
        EXPECT_NE(before, persisted()) << edit.first;
        EXPECT_EQ(fresh(), persisted()) << edit.first;
    }
}

// Descendant steps with attribute tests are evaluated in a faster form; each query answers as
// its spelled-out equivalent does, and positional predicates keep their meaning.
TEST_F(DomTest, DescendantStepsAnswerAsTheirLongForm) {
    // The nesting is chosen to tell the forms apart. An F named a sits at the top and another
    // inside F b, and the options 1, 4 and 5 are each the first O of their own parent. The value
    // x//y puts two slashes inside a quoted string, where they are not a step.
    LoadText("<r xmlns:p='urn:p'><p:F name='a'><p:O name='1'/><p:O name='2'><p:S n=\"x//y\" name='3'/></p:O></p:F>"
             "<p:F name='b'><p:F name='a'><p:O name='4'/></p:F><p:O name='5'/></p:F><q name='a'/></r>");
    UseNamespaces("xmlns:p='urn:p'");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"//p:F[@name = \"a\"]", "/descendant-or-self::node()/child::p:F[@name = \"a\"]"},
        {"//p:F[@name = 'a']//p:O[@name = '4']", "/descendant-or-self::node()/p:F[@name = 'a']/descendant-or-self::node()/p:O[@name = '4']"},
        {"//p:F[@name = \"a\"]/p:O | //p:F[@name = \"b\"]//p:S[@name = \"3\"]",
         "/descendant-or-self::node()/p:F[@name = \"a\"]/p:O | /descendant-or-self::node()/p:F[@name = \"b\"]/descendant-or-self::node()/p:S[@name = \"3\"]"},
        {"//p:S[@n = \"x//y\"][@name = '3']", "/descendant-or-self::node()/p:S[@n = \"x//y\"][@name = '3']"},
        {"//q[@name='a']", "/descendant-or-self::node()/q[@name='a']"},
        {"//p:O[1]", "/descendant-or-self::node()/p:O[1]"},
        {"//p:O[@name = '5'][1]", "/descendant-or-self::node()/p:O[@name = '5'][1]"},
        {"//p:F[p:O]", "/descendant-or-self::node()/p:F[p:O]"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got = Select(c.first);
        EXPECT_EQ(Select(c.second), got) << c.first;
        // Two empty answers would be equal too, so each query must also find something.
        EXPECT_FALSE(got.empty()) << c.first;
    }
    // A positional predicate is about each parent's children, not the whole document.
    EXPECT_EQ((std::vector<std::string>{"1", "4", "5"}), Select("//p:O[1]"));
    // From a context node: the step searches below it only.
    ComPtr<IXMLDOMNode> b, found;
    ASSERT_EQ(S_OK, doc->selectSingleNode(Bstr("//p:F[@name = 'b']"), &b));
    // The leading dot starts the search at b. Option 4 lies below it; option 1 belongs to the
    // other F, so the same form of query does not reach it.
    ASSERT_EQ(S_OK, b->selectSingleNode(Bstr(".//p:O[@name = '4']"), &found));
    EXPECT_EQ("4", Attr(found, "name"));
    EXPECT_EQ(S_FALSE, b->selectSingleNode(Bstr(".//p:O[@name = '1']"), &found));
}

// Loading bytes loaded before gives a tree of its own, equal to a parsed one.
TEST_F(DomTest, ReloadedBytesGiveIndependentEqualTrees) {
    // The attributes are out of alphabetical order with a declaration between them, so a copy that
    // sorts or regroups would show. The blanks around x make the white space setting visible.
    const std::string text = "<?xml version=\"1.0\"?><caps b=\"2\" xmlns:p=\"urn:p\" a=\"1\"><p:item n=\"1\"> <x/> </p:item></caps>";
    auto fill = [&](IXMLDOMDocument2* target) { FillThroughStream(target, text); };
    auto make = [] {
        ComPtr<IXMLDOMDocument2> d;
        EXPECT_EQ(S_OK, CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_ALL, uuidof<IXMLDOMDocument2>(),
                                         reinterpret_cast<void**>(&d)));
        return d;
    };
    ComPtr<IXMLDOMDocument2> first = make(), second = make(), spaced = make();
    fill(first);
    const std::string parsed = Xml(first.Get());
    // By default, text that is only white space is dropped, so the two blanks inside p:item are
    // gone.
    EXPECT_EQ("<caps b=\"2\" xmlns:p=\"urn:p\" a=\"1\"><p:item n=\"1\"><x/></p:item></caps>", parsed);
    ComPtr<IXMLDOMElement> root;
    ASSERT_EQ(S_OK, first->get_documentElement(&root));
    // Edits the first document before the second one loads the same bytes. If the two shared a
    // tree that could be changed, the new attribute would turn up in second.
    ASSERT_EQ(S_OK, root->setAttribute(Bstr("c"), ComVariant(u"3")));
    fill(second);
    EXPECT_EQ(parsed, Xml(second.Get()));
    EXPECT_EQ(std::vector<std::string>({"b", "xmlns:p", "a"}), AttributeNames(ComPtr<IXMLDOMElement>([&] {
                  ComPtr<IXMLDOMElement> r;
                  second->get_documentElement(&r);
                  return r;
              }()).Get()));
    ComPtr<IXMLDOMElement> root2;
    ASSERT_EQ(S_OK, second->get_documentElement(&root2));
    ASSERT_EQ(S_OK, root2->removeAttribute(Bstr("a")));
    // Checks the opposite direction: second has just lost a, while first still has it together
    // with its own c.
    EXPECT_NE(std::string::npos, Xml(first.Get()).find("a=\"1\" c=\"3\""));
    // A node kept across a reload of its document edits a tree of its own.
    ComPtr<IXMLDOMDocument2> third = make();
    fill(third);
    ComPtr<IXMLDOMElement> root3;
    ASSERT_EQ(S_OK, third->get_documentElement(&root3));
    FillThroughStream(third, "<other/>");
    // root3 belongs to the tree that the reload replaced. The edit must go to that old tree, not
    // to the new content of third.
    ASSERT_EQ(S_OK, root3->setAttribute(Bstr("d"), ComVariant(u"4")));
    EXPECT_EQ("<other/>", Xml(third.Get()));
    // Later loads of the same bytes saw none of these edits.
    ComPtr<IXMLDOMDocument2> later = make();
    fill(later);
    EXPECT_EQ(parsed, Xml(later.Get()));
    // The same bytes under other options parse again.
    ASSERT_EQ(S_OK, spaced->put_preserveWhiteSpace(VARIANT_TRUE));
    fill(spaced);
    EXPECT_EQ("<caps b=\"2\" xmlns:p=\"urn:p\" a=\"1\"><p:item n=\"1\"> <x/> </p:item></caps>", Xml(spaced.Get()));
}

// A stream loaded twice gives two trees of their own, equal to a parsed one; a stream too
// long to be read whole first is parsed as it comes, and its faults are still named.
TEST_F(DomTest, StreamsLoadedAgainGiveIndependentTrees) {
    auto make = [] {
        ComPtr<IXMLDOMDocument2> d;
        EXPECT_EQ(S_OK, CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_ALL, uuidof<IXMLDOMDocument2>(),
                                         reinterpret_cast<void**>(&d)));
        return d;
    };
    // Folds the two signs of success into one: S_OK as the result and true in the flag. A failed
    // parse gives S_FALSE, so the result has to be compared exactly.
    auto load = [](IXMLDOMDocument2* d, const std::string& bytes) {
        VARIANT_BOOL ok = VARIANT_FALSE;
        HRESULT hr = d->load(ComVariant(static_cast<IUnknown*>(MemoryStream(bytes).Get())), &ok);
        return hr == S_OK && ok == VARIANT_TRUE;
    };
    const std::string text = "<t a=\"1\" xmlns:p=\"urn:p\"><p:x>v</p:x></t>";
    ComPtr<IXMLDOMDocument2> first = make(), second = make();
    ASSERT_TRUE(load(first, text));
    ComPtr<IXMLDOMElement> root;
    ASSERT_EQ(S_OK, first->get_documentElement(&root));
    ASSERT_EQ(S_OK, root->setAttribute(Bstr("b"), ComVariant(u"2")));
    ASSERT_TRUE(load(second, text));
    EXPECT_EQ(text, Xml(second.Get()));
    EXPECT_EQ("<t a=\"1\" xmlns:p=\"urn:p\" b=\"2\"><p:x>v</p:x></t>", Xml(first.Get()));
    // What the documents save follows each one's own tree, also after the shared text was made.
    auto saved = [](IXMLDOMDocument2* d) { return ReadAll(ComQuery<IStream>(d).Get()); };
    const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    ComPtr<IXMLDOMDocument2> third = make();
    ASSERT_TRUE(load(third, text));
    // The source had no XML declaration, but the saved form adds one. second and third were loaded
    // from the same bytes and not edited, so their texts are equal.
    EXPECT_EQ(declaration + text, saved(second));
    EXPECT_EQ(declaration + text, saved(third));
    EXPECT_EQ(declaration + Xml(first.Get()), saved(first));
    ComPtr<IXMLDOMElement> root3;
    ASSERT_EQ(S_OK, third->get_documentElement(&root3));
    // Changes third after its text was already read once. third must now save without a, and
    // second must go on saving the full text.
    ASSERT_EQ(S_OK, root3->removeAttribute(Bstr("a")));
    EXPECT_EQ(declaration + "<t xmlns:p=\"urn:p\"><p:x>v</p:x></t>", saved(third));
    EXPECT_EQ(declaration + text, saved(second));

    // Grows in items of 26 bytes until it reaches 1.5 MiB, which takes 60495 of them.
    std::string big = "<big>";
    while (big.size() < (3u << 20) / 2) big += "<i n=\"0123456789\">text</i>";
    ComPtr<IXMLDOMDocument2> large = make();
    ASSERT_TRUE(load(large, big + "</big>")) << XmlLastErrorText();
    ComPtr<IXMLDOMNodeList> items;
    ASSERT_EQ(S_OK, large->selectNodes(Bstr("/big/i"), &items));
    LONG count = 0;
    items->get_length(&count);
    // The 5 is the length of <big>, which leaves only whole items, so the division is exact:
    // 1572870 / 26 = 60495.
    EXPECT_EQ(static_cast<LONG>((big.size() - 5) / std::string("<i n=\"0123456789\">text</i>").size()), count);
    // The wrong end tag is the last thing in the input, so the fault appears only after everything
    // before it has been accepted.
    EXPECT_FALSE(load(large, big + "</wrong>"));
    EXPECT_NE(std::string::npos, std::string(XmlLastErrorText()).find("XML load failed")) << XmlLastErrorText();
    EXPECT_FALSE(load(make(), ""));
    EXPECT_STREQ("XML load failed: the input is empty", XmlLastErrorText());
}

// Selections on a copy of a tree loaded before answer as on a tree parsed on its own, before
// and after either is edited, and give the copy's own nodes.
TEST_F(DomTest, SelectionsOnReloadedTreesEqualFreshOnes) {
    // Three documents hold the same ticket: first and copy are filled through their streams, fresh
    // through loadXML. fresh serves as the reference, and the others have to give the same answers
    // both before and after the same edits.
    const std::string text = std::string(kTicket);
    auto make = [] {
        ComPtr<IXMLDOMDocument2> d;
        EXPECT_EQ(S_OK, CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_ALL, uuidof<IXMLDOMDocument2>(),
                                         reinterpret_cast<void**>(&d)));
        ComVariant lang(u"XPath");
        EXPECT_EQ(S_OK, d->setProperty(Bstr("SelectionLanguage"), lang));
        ComVariant ns(Wide(std::string("xmlns:psf='") + kPsf +
                           "' xmlns:psk='http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords'")
                          .c_str());
        EXPECT_EQ(S_OK, d->setProperty(Bstr("SelectionNamespaces"), ns));
        return d;
    };
    auto fill = [&](IXMLDOMDocument2* target) { FillThroughStream(target, text); };
    ComPtr<IXMLDOMDocument2> first = make(), copy = make(), fresh = make();
    fill(first);
    fill(copy);
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(S_OK, fresh->loadXML(Bstr(text), &ok));
    // Turns all that a document answers into one list of strings, so two documents can be compared
    // at once. Each query adds its hits and then its single answer, or none. After that come a
    // relative query from a node and a broken query that must fail. The query text stands in front
    // of the entries from the loop, which shows where two lists part.
    auto answers = [](IXMLDOMDocument2* d) {
        std::vector<std::string> out;
        for (const char* q : {"//psf:Feature", "//psf:Feature[@name = 'psk:PageOrientation']/psf:Option",
                              "//psf:Option | //psf:Value", "/psf:PrintTicket/@version", "//psf:Nothing"}) {
            ComPtr<IXMLDOMNodeList> list;
            EXPECT_EQ(S_OK, d->selectNodes(Bstr(q), &list)) << q;
            ComPtr<IXMLDOMNode> item;
            while (list && list->nextNode(&item) == S_OK) out.push_back(std::string(q) + " " + Xml(item));
            ComPtr<IXMLDOMNode> single;
            HRESULT hr = d->selectSingleNode(Bstr(q), &single);
            out.push_back(std::string(q) + " first " + (hr == S_OK ? Xml(single) : "none"));
        }
        ComPtr<IXMLDOMNode> feature, option;
        EXPECT_EQ(S_OK, d->selectSingleNode(Bstr("//psf:Feature[@name = 'psk:PageOrientation']"), &feature));
        if (feature && feature->selectSingleNode(Bstr("psf:Option"), &option) == S_OK) out.push_back(Xml(option));
        EXPECT_TRUE(FAILED(d->selectSingleNode(Bstr("//psf:Feature[["), &option)));
        return out;
    };
    const std::vector<std::string> expected = answers(fresh);
    EXPECT_EQ(expected, answers(copy));
    EXPECT_EQ(expected, answers(copy));  // asked again
    // Changes a value deep in the tree and then removes the first Feature, so both a changed
    // attribute and a missing node have to show in later answers.
    auto edit = [](IXMLDOMDocument2* d) {
        ComPtr<IXMLDOMNode> option;
        ASSERT_EQ(S_OK, d->selectSingleNode(Bstr("//psf:Feature[@name = 'psk:PageOrientation']/psf:Option"), &option));
        ASSERT_EQ(S_OK, ComQuery<IXMLDOMElement>(option.Get())->setAttribute(Bstr("name"), ComVariant(u"psk:Portrait")));
        ComPtr<IXMLDOMNode> feature, gone;
        ASSERT_EQ(S_OK, d->selectSingleNode(Bstr("//psf:Feature"), &feature));
        ComPtr<IXMLDOMElement> root;
        ASSERT_EQ(S_OK, d->get_documentElement(&root));
        ASSERT_EQ(S_OK, root->removeChild(feature, &gone));
    };
    edit(copy);
    edit(fresh);
    const std::vector<std::string> edited = answers(fresh);
    // Makes sure that the edit changed the answers at all; otherwise the comparison after it would
    // hold for a copy that had ignored the edit.
    EXPECT_NE(expected, edited);
    EXPECT_EQ(edited, answers(copy));
    // The first tree, and a new copy of it, did not see the edits.
    EXPECT_EQ(expected, answers(first));
    ComPtr<IXMLDOMDocument2> again = make();
    fill(again);
    EXPECT_EQ(expected, answers(again));
}

TEST_F(DomTest, FreeStandingFragmentForMarkup) {
    // The watermark builds elements that never enter the tree and asks for their text.
    ComPtr<IXMLDOMElement> canvas, glyphs;
    ASSERT_EQ(S_OK, doc->createElement(Bstr("Canvas"), &canvas));
    ASSERT_EQ(S_OK, doc->createElement(Bstr("Glyphs"), &glyphs));
    // The child is attached before it has any attributes. They are set on it afterwards and still
    // appear in the text of canvas, because the tree holds the node itself.
    ASSERT_EQ(S_OK, canvas->appendChild(glyphs, nullptr));
    ASSERT_EQ(S_OK, glyphs->setAttribute(Bstr("Fill"), ComVariant(u"#80FF0000")));
    ASSERT_EQ(S_OK, glyphs->setAttribute(Bstr("UnicodeString"), ComVariant(u"A \"quoted\" <text> & more")));
    ComPtr<IXMLDOMNode> copy;
    // Copied before Opacity is set, so the copy must lack that attribute while its inner Glyphs is
    // already complete.
    ASSERT_EQ(S_OK, canvas->cloneNode(VARIANT_TRUE, &copy));
    ASSERT_EQ(S_OK, canvas->setAttribute(Bstr("Opacity"), ComVariant(u"0.5")));
    EXPECT_EQ("<Canvas Opacity=\"0.5\"><Glyphs Fill=\"#80FF0000\" UnicodeString=\"A &quot;quoted&quot; &lt;text&gt; &amp; more\"/></Canvas>",
              Xml(canvas));
    EXPECT_EQ("<Canvas><Glyphs Fill=\"#80FF0000\" UnicodeString=\"A &quot;quoted&quot; &lt;text&gt; &amp; more\"/></Canvas>",
              Xml(copy));
    ComPtr<IXMLDOMElement> root;
    // Creating and joining elements does not put them into the document, which still has no root.
    EXPECT_EQ(S_FALSE, doc->get_documentElement(&root));
    EXPECT_TRUE(FAILED(doc->createElement(Bstr("bad name"), &root)));
    EXPECT_TRUE(FAILED(doc->createElement(Bstr("p:x"), &root)));  // prefix without a namespace
}

TEST_F(DomTest, RealTicketsSurviveThePersistedRoundTrip) {
    const std::string dir = std::string(XML_CORPUS_DIR) + "/tickets";
    DIR* d = opendir(dir.c_str());
    if (!d) GTEST_SKIP() << "no corpus at " << dir;
    std::vector<std::string> files;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        // The length test comes first because size() - 4 would wrap around for shorter names; it
        // also leaves out a file called just .xml.
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".xml") == 0) files.push_back(dir + "/" + n);
    }
    // Closed before the next check, since GTEST_SKIP returns from the test at once and would leave
    // the directory open.
    closedir(d);
    if (files.empty()) GTEST_SKIP() << "no tickets in " << dir;
    for (const std::string& f : files) {
        SCOPED_TRACE(f);
        // Opened as binary so the parser gets the bytes as stored and decides about the encoding
        // itself.
        std::ifstream in(f, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        VARIANT_BOOL ok = VARIANT_FALSE;
        ASSERT_EQ(S_OK, doc->load(ComVariant(static_cast<IUnknown*>(MemoryStream(bytes.str()).Get())), &ok))
            << XmlLastErrorText();
        UseNamespaces(std::string("xmlns:psf='") + kPsf + "'");
        ComPtr<IXMLDOMNodeList> features;
        ASSERT_EQ(S_OK, doc->selectNodes(Bstr("/*/psf:Feature | /*/psf:ParameterInit | /*/psf:ParameterDef | /*/psf:Property"), &features));
        LONG count = 0;
        features->get_length(&count);
        EXPECT_GT(count, 0);
        // What the document's stream gives loads into an equal document.
        ComPtr<IStream> s = ComQuery<IStream>(doc.Get());
        ComPtr<IXMLDOMDocument2> copy;
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_ALL, uuidof<IXMLDOMDocument2>(),
                                         reinterpret_cast<void**>(&copy)));
        ASSERT_EQ(S_OK, copy->load(ComVariant(static_cast<IUnknown*>(s.Get())), &ok)) << XmlLastErrorText();
        BSTR a = nullptr, b = nullptr;
        doc->get_xml(&a);
        copy->get_xml(&b);
        EXPECT_EQ(Take(a), Take(b));
    }
}

}  // namespace

namespace {

// Uses the steady clock, which does not jump when the system time is set during the test.
double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(DomTest, WalkingWideListsAndMapsByIndexTakesLinearTime) {
    const int children = 100000, attributes = 30000;
    // Sets the attribute limit to 30000 for as long as this object lives, so it has to stand
    // before the load that needs it.
    AttributeLimit wide(attributes);
    std::string xml = "<r><e";
    // Every third entry, starting with the second, is a declaration: a0, xmlns:n1, a2, a3,
    // xmlns:n4 and so on. The names checked below follow from this pattern.
    for (int i = 0; i < attributes; ++i)  // declarations between attributes keep an order of their own
        xml += i % 3 == 1 ? " xmlns:n" + std::to_string(i) + "='urn:" + std::to_string(i) + "'"
                          : " a" + std::to_string(i) + "='" + std::to_string(i) + "'";
    xml += "/>";
    for (int i = 0; i < children; ++i) xml += "<c/>";
    LoadText(xml + "</r>");
    ComPtr<IXMLDOMElement> root;
    ASSERT_EQ(S_OK, doc->get_documentElement(&root));
    // Started after the load, so the time measured is that of the walking and not of the parse.
    auto start = std::chrono::steady_clock::now();
    ComPtr<IXMLDOMNodeList> list;
    ASSERT_EQ(S_OK, root->get_childNodes(&list));
    LONG length = 0, seen = 0;
    // Asks for the length on every step as well, the way a plain caller would, so both calls have
    // to be cheap. Counting from the first child for each index would take about 5 billion steps
    // over 100001 children.
    for (LONG i = 0; SUCCEEDED(list->get_length(&length)) && i < length; ++i) {
        ComPtr<IXMLDOMNode> c;
        if (list->get_item(i, &c) == S_OK) ++seen;
    }
    EXPECT_EQ(children + 1, seen);
    ComPtr<IXMLDOMNode> e;
    ASSERT_EQ(S_OK, list->get_item(0, &e));
    ComPtr<IXMLDOMNamedNodeMap> map;
    ASSERT_EQ(S_OK, e->get_attributes(&map));
    std::string names;
    for (LONG i = 0; SUCCEEDED(map->get_length(&length)) && i < length; ++i) {
        ComPtr<IXMLDOMNode> a;
        if (map->get_item(i, &a) == S_OK && i < 4) names += Name(a.Get()) + " ";
    }
    EXPECT_EQ(attributes, length);
    EXPECT_EQ("a0 xmlns:n1 a2 a3 ", names);
    double seconds = SecondsSince(start);
    EXPECT_LT(seconds, 3.0) << "walking took " << seconds << " s";

    // Edits between two reads are seen.
    ComPtr<IXMLDOMNode> removed, first, a;
    ASSERT_EQ(S_OK, list->get_item(1, &first));
    // list was obtained before this removal and is not fetched again. It has to follow the tree:
    // index 1 now gives the next c, and the length drops from 100001 to 100000.
    ASSERT_EQ(S_OK, root->removeChild(first.Get(), &removed));
    ASSERT_EQ(S_OK, list->get_item(1, &first));
    EXPECT_NE(removed.Get(), first.Get());
    ASSERT_EQ(S_OK, list->get_length(&length));
    EXPECT_EQ(children, length);
    // The same rule for the map: with a0 gone, the declaration that stood second moves up to index
    // 0.
    ASSERT_EQ(S_OK, map->removeNamedItem(Bstr("a0"), &removed));
    ASSERT_EQ(S_OK, map->get_item(0, &a));
    EXPECT_EQ("xmlns:n1", Name(a.Get()));
    ASSERT_EQ(S_OK, map->get_length(&length));
    EXPECT_EQ(attributes - 1, length);
}

}  // namespace

namespace {

TEST_F(DomTest, TheSameQueryFollowsChangedSelectionNamespacesAndReplacedContent) {
    LoadText("<r xmlns:a='urn:a' xmlns:b='urn:b'><a:n v='1'/><b:n v='2'/><a:n v='3'/></r>");
    // Joins the v attributes of the hits in order, so two hits with 1 and 3 give 13. A query that
    // fails gives a text that starts with failed, so the caller can tell it from an empty answer.
    auto values = [&](const char* query) {
        ComPtr<IXMLDOMNodeList> list;
        if (doc->selectNodes(Bstr(query), &list) != S_OK) return std::string("failed: ") + XmlLastErrorText();
        std::string out;
        ComPtr<IXMLDOMNode> n;
        while (list->nextNode(&n) == S_OK) out += Attr(n.Get(), "v"), n = nullptr;
        return out;
    };
    UseNamespaces("xmlns:p='urn:a'");
    EXPECT_EQ("13", values("//p:n"));
    // The query text stays the same and only the meaning of p changes. Anything remembered for the
    // text alone would answer 13 again.
    UseNamespaces("xmlns:p='urn:b'");
    EXPECT_EQ("2", values("//p:n"));
    UseNamespaces("");
    EXPECT_NE(std::string::npos, values("//p:n").find("failed")) << "p is no longer declared";
    UseNamespaces("xmlns:p='urn:a'");
    // Replaces the content without setting the namespaces again, so the mapping of p outlives the
    // load and the query must find the new node.
    LoadText("<r xmlns:a='urn:a'><a:n v='7'/></r>");
    EXPECT_EQ("7", values("//p:n"));
    // Each document keeps its own namespaces.
    ComPtr<IXMLDOMDocument2> other;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_ALL, uuidof<IXMLDOMDocument2>(),
                                     reinterpret_cast<void**>(&other)));
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(S_OK, other->loadXML(Bstr("<r xmlns:b='urn:b'><b:n v='9'/></r>"), &ok));
    ASSERT_EQ(S_OK, other->setProperty(Bstr("SelectionNamespaces"), ComVariant(u"xmlns:p='urn:b'")));
    ComPtr<IXMLDOMNode> n;
    ASSERT_EQ(S_OK, other->selectSingleNode(Bstr("//p:n"), &n));
    EXPECT_EQ("9", Attr(n.Get(), "v"));
    EXPECT_EQ("7", values("//p:n"));
}

// ---- the kept trees ------------------------------------------------------------------------
std::string SavedXml(IXMLDOMDocument2* d) {
    // Goes through save into an empty stream of its own, then rewinds that stream, because saving
    // leaves it positioned after the text.
    ComPtr<IStream> m = MemoryStream("");
    EXPECT_EQ(S_OK, d->save(ComVariant(static_cast<IUnknown*>(m.Get()))));
    LARGE_INTEGER zero{};
    EXPECT_EQ(S_OK, m->Seek(zero, STREAM_SEEK_SET, nullptr));
    return ReadAll(m.Get());
}

// A new document with default settings, independent of the fixture's doc. It returns a value, so
// it can only use the non-fatal check.
ComPtr<IXMLDOMDocument2> NewDocument() {
    ComPtr<IXMLDOMDocument2> d;
    EXPECT_EQ(S_OK, CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_ALL, uuidof<IXMLDOMDocument2>(),
                                     reinterpret_cast<void**>(&d)));
    return d;
}

// Loads `bytes` from a stream, the way that keeps the parsed tree for the same bytes again.
bool LoadStream(IXMLDOMDocument2* d, const std::string& bytes) {
    VARIANT_BOOL ok = VARIANT_FALSE;
    HRESULT hr = d->load(ComVariant(static_cast<IUnknown*>(MemoryStream(bytes).Get())), &ok);
    return hr == S_OK && ok == VARIANT_TRUE;
}

// Bytes loaded (and kept) under one setting load again under another as if never seen: each
// setting that changes a parse's outcome keys the kept trees.
TEST_F(DomTest, KeptTreesAnswerOnlyUnderTheSettingsTheyWereParsedUnder) {
    // The attribute limit: accepted under the default, refused once it is lowered, accepted again.
    std::string wide = "<r";
    // Ten attributes, a0 to a9, which puts the element above the limit of 5 used below.
    for (int i = 0; i < 10; ++i) wide += " a" + std::to_string(i) + "='v'";
    wide += "/>";
    // Each document is gone at the end of its own statement, so whatever is kept of the first load
    // has to live outside the documents.
    ASSERT_TRUE(LoadStream(NewDocument().Get(), wide)) << XmlLastErrorText();
    ASSERT_TRUE(LoadStream(NewDocument().Get(), wide)) << XmlLastErrorText();
    {
        // The limit holds only inside these braces. The same bytes were accepted just before, so a
        // kept tree handed out without regard to the limit would make the load succeed here. After
        // the braces they must be accepted again.
        AttributeLimit limit(5);
        ComPtr<IXMLDOMDocument2> tight = NewDocument();
        EXPECT_FALSE(LoadStream(tight.Get(), wide));
        EXPECT_NE(std::string::npos, std::string(XmlLastErrorText()).find("more than 5 attributes")) << XmlLastErrorText();
        ComPtr<IXMLDOMElement> root;
        EXPECT_EQ(S_FALSE, tight->get_documentElement(&root));
    }
    EXPECT_TRUE(LoadStream(NewDocument().Get(), wide)) << XmlLastErrorText();

    // White space: kept when asked for, dropped when not, whichever came first.
    const std::string spaced = "<r> <x/> </r>";
    // Runs both orders of the setting. The second round adds a blank after the root, so its bytes
    // differ from those of the first and it starts without a kept tree; that blank does not show
    // in the text of the document.
    for (bool preserveFirst : {false, true}) {
        for (bool preserve : {preserveFirst, !preserveFirst}) {
            ComPtr<IXMLDOMDocument2> d = NewDocument();
            ASSERT_EQ(S_OK, d->put_preserveWhiteSpace(preserve ? VARIANT_TRUE : VARIANT_FALSE));
            ASSERT_TRUE(LoadStream(d.Get(), spaced + (preserveFirst ? " " : "")));
            EXPECT_EQ(preserve ? "<r> <x/> </r>" : "<r><x/></r>", Xml(d.Get())) << preserveFirst;
        }
    }
}

// Two documents of the same bytes (sharing one kept tree) that map one prefix to different
// namespaces each get the answer of their own mapping, in whichever order they ask.
TEST_F(DomTest, SelectionsOnASharedTreeFollowEachDocumentsNamespaces) {
    const std::string text = "<r xmlns:a='urn:a' xmlns:b='urn:b'><a:n v='1'/><b:n v='2'/><a:n v='3'/></r>";
    ComPtr<IXMLDOMDocument2> first = NewDocument(), second = NewDocument();
    ASSERT_TRUE(LoadStream(first.Get(), text));
    ASSERT_TRUE(LoadStream(second.Get(), text));
    ASSERT_EQ(S_OK, first->setProperty(Bstr("SelectionNamespaces"), ComVariant(u"xmlns:p='urn:a'")));
    ASSERT_EQ(S_OK, second->setProperty(Bstr("SelectionNamespaces"), ComVariant(u"xmlns:p='urn:b'")));
    auto values = [&](IXMLDOMDocument2* d, const char* query) {
        ComPtr<IXMLDOMNodeList> list;
        EXPECT_EQ(S_OK, d->selectNodes(Bstr(query), &list)) << XmlLastErrorText();
        std::string out;
        ComPtr<IXMLDOMNode> n;
        while (list && list->nextNode(&n) == S_OK) out += Attr(n.Get(), "v"), n = nullptr;
        return out;
    };
    // The second round asks everything again after both mappings have been used, so an answer
    // remembered under the wrong mapping would come out here.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ("13", values(first.Get(), "//p:n")) << round;
        EXPECT_EQ("2", values(second.Get(), "//p:n")) << round;
        ComPtr<IXMLDOMNode> one;
        // Only the first match counts here: p means urn:b for second, which gives 2, and urn:a for
        // first, which gives 1.
        ASSERT_EQ(S_OK, second->selectSingleNode(Bstr("/r/p:n"), &one));
        EXPECT_EQ("2", Attr(one.Get(), "v"));
        ASSERT_EQ(S_OK, first->selectSingleNode(Bstr("/r/p:n"), &one));
        EXPECT_EQ("1", Attr(one.Get(), "v"));
    }
}

// A copy of a kept tree saved on another thread while the thread that keeps it saves another
// copy: each gets the whole text, and the kept tree's text is touched only by its own thread.
TEST_F(DomTest, CopiesOfAKeptTreeSaveOnOtherThreads) {
    const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    // Many rounds give the two threads many chances to overlap. The round number is part of the
    // text, so the bytes are new each time and no round reuses the tree of an earlier one.
    for (int round = 0; round < 300; ++round) {
        std::string text = "<r n=\"" + std::to_string(round) + "\">";
        for (int i = 0; i < 20; ++i) text += "<item k=\"" + std::to_string(i) + "\">text</item>";
        text += "</r>";
        ComPtr<IXMLDOMDocument2> kept = NewDocument(), copy = NewDocument();
        ASSERT_TRUE(LoadStream(kept.Get(), text));
        ASSERT_TRUE(LoadStream(copy.Get(), text));
        std::string there;
        // Takes its variables by reference; there is read only after the join, so the two threads
        // do not touch it at the same time. The thread enters an apartment of its own before it
        // uses COM and leaves it after SavedXml has released its stream.
        std::thread other([&] {
            CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
            there = SavedXml(copy.Get());
            CoUninitialize();
        });
        const std::string here = SavedXml(kept.Get());
        // Has to come before the assertions: a failed ASSERT returns, and destroying a thread that
        // is still joinable ends the whole program.
        other.join();
        ASSERT_EQ(declaration + text, here) << round;
        ASSERT_EQ(declaration + text, there) << round;
    }
}

// A tree parsed once is held once: the document shares the kept tree until its first change,
// which gives it a copy of its own. Measured in bytes allocated on this thread's heap.
TEST_F(DomTest, AFirstLoadHoldsOneTreeUntilItsFirstChange) {
    std::string text = "<r>";
    for (int i = 0; text.size() < 400000; ++i) text += "<f name=\"n:F" + std::to_string(i) + "\"><o/></f>";
    text += "</r>";
    // Converted to double because the counter is unsigned and a difference below zero would wrap
    // around to a huge number.
    auto inUse = [] { return static_cast<double>(mallinfo2().uordblks); };
    // Created before the first reading, so the cost of the empty document is not counted as part
    // of the load.
    ComPtr<IXMLDOMDocument2> d = NewDocument();
    const double before = inUse();
    ASSERT_TRUE(LoadStream(d.Get(), text));
    const double loaded = inUse() - before;
    ComPtr<IXMLDOMElement> root;
    ASSERT_EQ(S_OK, d->get_documentElement(&root));
    // One small attribute is enough to make the document leave the shared tree. Nearly all the
    // memory this adds is the copy, not the attribute.
    ASSERT_EQ(S_OK, root->setAttribute(Bstr("a"), ComVariant(u"1")));
    // Counted from the same starting point, so edited minus loaded is the cost of the edit alone.
    // If the load takes 100 units, the edit must add more than 50; had the load already made a
    // private copy, the edit would add next to nothing.
    const double edited = inUse() - before;
    // The copy an edit makes is most of what the load cost: the load made no copy of its own.
    EXPECT_GT(edited - loaded, 0.5 * loaded) << "loaded " << loaded << " bytes, edited " << edited;
}

}  // namespace
