// Library start-up: class registration and the per-thread error text.
#include "platform/xml/xml_internal.h"

// Registers the two XML classes once per process, when the library loads or on a first explicit
// call, and holds the nesting limit and error text access.
XML_API void XmlEnsureRegistered() {
    static const bool registered = [] {
        xmlimpl::EnsureLibxml();
        CoRegisterClass(CLSID_DOMDocument60, CreateDomDocument);
        CoRegisterClass(CLSID_SAXXMLReader60, CreateSaxReader);
        return true;
    }();
    (void)registered;
}

namespace {
std::atomic<unsigned> gMaxDepth{kXmlDefaultMaxDepth};
}
// Zero restores the default; each SAX parse reads the limit once, at its start.
XML_API void XmlSetMaxDepth(unsigned levels) { gMaxDepth = levels ? levels : kXmlDefaultMaxDepth; }
XML_API unsigned XmlMaxDepth() { return gMaxDepth; }

XML_API const char* XmlLastErrorText() { return xmlimpl::ErrorText().c_str(); }

namespace {
__attribute__((constructor)) void RegisterOnLoad() { XmlEnsureRegistered(); }
}  // namespace
