// Library start-up: class registration and the per-thread error text.
#include "platform/xml/msxml.h"

#define XML_API __attribute__((visibility("default")))

XML_API void XmlEnsureRegistered() {}

XML_API const char* XmlLastErrorText() { return ""; }
