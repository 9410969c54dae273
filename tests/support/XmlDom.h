// DOM documents for tests: loading one from text and reading a node back as text.
#pragma once

#include <string>

#include "platform/com/com.h"
#include "platform/xml/msxml.h"

namespace testsupport {

// A new DOM document loaded from UTF-8 text; null when none can be made or the text does not
// parse.
ComPtr<IXMLDOMDocument2> LoadXml(const std::string& xml);
// The node's XML as UTF-8 ("" for null or when it cannot be read).
std::string XmlOf(IXMLDOMNode* node);

}  // namespace testsupport
