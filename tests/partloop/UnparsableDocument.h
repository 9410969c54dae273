// A DOM document for tests of what a caller does when a document cannot take the XML written
// into its stream: the stream takes every write, and Seek, Commit and Clone answer
// XML_E_PARSE_FAILED once something was written, as a real document's stream does with bytes it
// cannot parse. The document answers IUnknown, IXMLDOMDocument2 and IStream, the stream
// IUnknown and IStream; the stream reads nothing and takes any size, the rest is E_NOTIMPL.
#pragma once

#include <string>

#include "platform/xml/msxml.h"

namespace partloop {

// A new document with one reference.
IXMLDOMDocument2* NewUnparsableDocument();
// What the streams of a document made by NewUnparsableDocument were given.
const std::string& WrittenInto(IXMLDOMDocument2* unparsable);

}  // namespace partloop
