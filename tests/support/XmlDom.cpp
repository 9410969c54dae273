/*
 * Parses test XML into a new DOM document and turns nodes back into UTF-8 text, converting through
 * UTF-16 BSTRs.
 */
#include "tests/support/XmlDom.h"

#include "tests/support/FakePipeline.h"

namespace testsupport {

ComPtr<IXMLDOMDocument2> LoadXml(const std::string& xml) {
    ComPtr<IXMLDOMDocument2> doc;
    if (FAILED(CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_ALL, IID_IXMLDOMDocument2,
                                reinterpret_cast<void**>(&doc))))
        return nullptr;
    std::u16string wide = Wide(xml);
    ComBstr text(wide.c_str());
    VARIANT_BOOL ok = VARIANT_FALSE;
    // Text that does not parse gives S_FALSE, a success code, so FAILED alone would let it
    // through.
    if (FAILED(doc->loadXML(text, &ok)) || ok != VARIANT_TRUE) return nullptr;
    return doc;
}

std::string XmlOf(IXMLDOMNode* node) {
    if (!node) return {};
    ComBstr xml;
    if (FAILED(node->get_xml(&xml))) return {};
    return Narrow(xml);
}

}  // namespace testsupport
