/*
 * Gives each test its own COM apartment, turns XML text into DOM documents and reduces results to
 * plain strings and counts that tests can compare. Text enters as UTF-8 bytes through a memory
 * stream and comes back from the DOM as UTF-16, which Narrow converts to UTF-8 again. The two
 * query helpers borrow the DOM's SelectionNamespaces property, which the documents under test rely
 * on too, so they put the old value back before returning.
 */
#include "PrintSchemaTestSupport.h"

#include <fstream>
#include <sstream>

namespace pstest {

void PrintSchemaTest::SetUp() {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ASSERT_TRUE(SUCCEEDED(hr));
    // gtest runs TearDown even after SetUp fails, and CoUninitialize must pair with a successful
    // CoInitializeEx, so the flag is set only past the assertion.
    entered_ = true;
}

void PrintSchemaTest::TearDown() {
    if (entered_) CoUninitialize();
}

CPrintTicketDocument& TicketDocumentTest::Open(const std::string& xml) {
    dom_ = LoadXml(xml);
    EXPECT_TRUE(dom_);
    doc_ = std::make_unique<CPrintTicketDocument>(kPrivateUri, false, dom_);
    return *doc_;
}

void TicketDocumentTest::TearDown() {
    // gtest destroys fixture members after TearDown, when the apartment is already gone, so the
    // COM references must be dropped here, ahead of the base call.
    doc_.reset();
    dom_ = nullptr;
    PrintSchemaTest::TearDown();
}

std::u16string Wide(const std::string& utf8) {
    // This call only measures. The length is passed explicitly, so no terminator is counted: "abc"
    // gives 3, and empty text gives 0 and skips the conversion.
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::u16string out(static_cast<size_t>(n), u'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string Narrow(const WCHAR* text) {
    // A visible marker lets tests tell a null string from an empty one.
    if (!text) return "(null)";
    int length = static_cast<int>(WideLength(text));
    int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), n, nullptr, nullptr);
    return out;
}

ComPtr<IXMLDOMDocument2> LoadXml(const std::string& utf8) {
    ComPtr<IXMLDOMDocument2> dom;
    HRESULT hr = CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IXMLDOMDocument2, reinterpret_cast<void**>(&dom));
    EXPECT_EQ(hr, S_OK) << "DOM document not created";
    if (FAILED(hr)) return nullptr;
    ComPtr<IStream> stream;
    hr = CreateStreamOnHGlobal(nullptr, TRUE, &stream);
    EXPECT_EQ(hr, S_OK);
    ULONG written = 0;
    stream->Write(utf8.data(), static_cast<ULONG>(utf8.size()), &written);
    // Writing leaves the position at the end, so without the rewind the load would find no bytes.
    LARGE_INTEGER start{};
    stream->Seek(start, STREAM_SEEK_SET, nullptr);
    ComVariant source(static_cast<IUnknown*>(stream.Get()));
    VARIANT_BOOL ok = VARIANT_FALSE;
    hr = dom->load(source, &ok);
    EXPECT_EQ(hr, S_OK) << "load failed: " << XmlLastErrorText();
    EXPECT_EQ(ok, VARIANT_TRUE);
    // load answers malformed XML with S_FALSE, which FAILED would let through.
    if (hr != S_OK) return nullptr;
    return dom;
}

bool ReadFile(const std::string& path, std::string* bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    *bytes = text.str();
    return true;
}

std::string SaveXml(IXMLDOMDocument2* dom) {
    ComBstr xml;
    EXPECT_EQ(dom->get_xml(&xml), S_OK);
    return Narrow(xml);
}

namespace {
void UseTestNamespaces(IXMLDOMDocument2* dom) {
    ComBstr name(u"SelectionNamespaces");
    ComVariant value(u"xmlns:tf='" PSF_URI "' xmlns:tk='" PSK_URI "' xmlns:ti='" XSI_URI "'");
    EXPECT_EQ(dom->setProperty(name, value), S_OK);
}
}  // namespace

std::vector<std::string> RootChildren(IXMLDOMDocument2* dom) {
    std::vector<std::string> out;
    ComPtr<IXMLDOMElement> root;
    if (dom->get_documentElement(&root) != S_OK) return out;
    ComPtr<IXMLDOMNodeList> children;
    root->get_childNodes(&children);
    for (;;) {
        ComPtr<IXMLDOMNode> child;
        if (children->nextNode(&child) != S_OK || !child) break;
        DOMNodeType type = NODE_INVALID;
        child->get_nodeType(&type);
        // Whitespace text and comments between elements are skipped, so the layout of the XML does
        // not affect the list.
        if (type != NODE_ELEMENT) continue;
        ComBstr name;
        child->get_nodeName(&name);
        std::string entry = Narrow(name);
        ComPtr<IXMLDOMElement> element = ComQuery<IXMLDOMElement>(child.Get());
        ComVariant attr;
        ComBstr attrName(u"name");
        // A missing attribute yields no string, and the entry stays the bare element name.
        if (element && element->getAttribute(attrName, &attr) == S_OK && attr.vt == VT_BSTR)
            entry += "[" + Narrow(attr.bstrVal) + "]";
        out.push_back(entry);
    }
    return out;
}

int CountNodes(IXMLDOMDocument2* dom, const char* query) {
    ComVariant saved;
    ComBstr name(u"SelectionNamespaces");
    dom->getProperty(name, &saved);
    UseTestNamespaces(dom);
    ComBstr text(Wide(query).c_str());
    ComPtr<IXMLDOMNodeList> list;
    // Stays -1 when the query fails, so a bad query is not mistaken for zero matches.
    LONG length = -1;
    EXPECT_EQ(dom->selectNodes(text, &list), S_OK) << query;
    if (list) list->get_length(&length);
    dom->setProperty(name, saved);
    return length;
}

std::string SelectText(IXMLDOMDocument2* dom, const char* query) {
    ComVariant saved;
    ComBstr name(u"SelectionNamespaces");
    dom->getProperty(name, &saved);
    UseTestNamespaces(dom);
    ComBstr text(Wide(query).c_str());
    ComPtr<IXMLDOMNode> node;
    std::string out;
    if (dom->selectSingleNode(text, &node) == S_OK && node) {
        ComBstr value;
        node->get_text(&value);
        out = Narrow(value);
    }
    dom->setProperty(name, saved);
    return out;
}

std::string Ticket(const std::string& body, const std::string& extraDeclarations) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<psf:PrintTicket xmlns:psf=\"" PSF_URI "\" xmlns:psk=\"" PSK_URI
           "\" xmlns:xsi=\"" XSI_URI "\" xmlns:xsd=\"" XSD_URI "\" " +
           extraDeclarations + " version=\"1\">" + body + "</psf:PrintTicket>";
}

}  // namespace pstest
