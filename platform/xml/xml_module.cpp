// Library start-up: class registration and the per-thread error text.
#include "platform/xml/xml_internal.h"

XML_API void XmlEnsureRegistered() {
    static const bool registered = [] {
        xmlimpl::EnsureLibxml();
        CoRegisterClass(CLSID_DOMDocument60, CreateDomDocument);
        CoRegisterClass(CLSID_SAXXMLReader60, CreateSaxReader);
        return true;
    }();
    (void)registered;
}

XML_API const char* XmlLastErrorText() { return xmlimpl::ErrorText().c_str(); }

namespace {
__attribute__((constructor)) void RegisterOnLoad() { XmlEnsureRegistered(); }
}  // namespace
