// Small print tickets and DOM helpers shared by the part-loop tests.
#pragma once

#include <string>

#include "platform/com/com.h"
#include "platform/xml/msxml.h"
#include "tests/support/Tickets.h"
#include "tests/support/XmlDom.h"

namespace partloop {

inline const char kPrinterName[] = "default";

// The user's default ticket of the tests.
inline const std::string kBaseTicket = testsupport::TicketXml(
    "<psf:Feature name=\"psk:PageOrientation\"><psf:Option name=\"psk:Portrait\"/></psf:Feature>"
    "<psf:Feature name=\"psk:DocumentCollate\"><psf:Option name=\"psk:Uncollated\"/></psf:Feature>"
    "<psf:ParameterInit name=\"psk:JobCopiesAllDocuments\">"
    "<psf:Value xsi:type=\"xsd:integer\">1</psf:Value></psf:ParameterInit>");

inline const std::string kLandscapeDelta = testsupport::TicketXml(
    "<psf:Feature name=\"psk:PageOrientation\"><psf:Option name=\"psk:Landscape\"/></psf:Feature>");

inline const std::string kCollatedDelta = testsupport::TicketXml(
    "<psf:Feature name=\"psk:DocumentCollate\"><psf:Option name=\"psk:Collated\"/></psf:Feature>");

using testsupport::LoadXml;
using testsupport::XmlOf;
// The bytes the document's own stream gives (its persisted XML).
std::string PersistedBytes(IXMLDOMDocument2* document);

}  // namespace partloop
