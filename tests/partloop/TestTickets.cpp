#include "tests/partloop/TestTickets.h"

#include "tests/support/FakePipeline.h"

namespace partloop {

std::string XmlOf(IXMLDOMNode* node) {
    if (!node) return {};
    ComBstr xml;
    if (FAILED(node->get_xml(&xml))) return {};
    return testsupport::Narrow(xml);
}

ComPtr<IXMLDOMDocument2> LoadXml(const std::string& xml) {
    ComPtr<IXMLDOMDocument2> doc;
    if (FAILED(CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_ALL, IID_IXMLDOMDocument2,
                                reinterpret_cast<void**>(&doc))))
        return nullptr;
    std::u16string wide = testsupport::Wide(xml);
    ComBstr text(wide.c_str());
    VARIANT_BOOL ok = VARIANT_FALSE;
    if (FAILED(doc->loadXML(text, &ok)) || ok != VARIANT_TRUE) return nullptr;
    return doc;
}

std::string PersistedBytes(IXMLDOMDocument2* document) {
    ComPtr<IStream> stream;
    if (!document || FAILED(document->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream))))
        return {};
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    std::string out;
    char block[4096];
    for (;;) {
        ULONG n = 0;
        if (FAILED(stream->Read(block, sizeof block, &n)) || n == 0) break;
        out.append(block, n);
    }
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    return out;
}

}  // namespace partloop
