// Small print tickets and DOM helpers shared by the part-loop tests.
#pragma once

#include <string>

#include "platform/com/com.h"
#include "platform/xml/msxml.h"
#include "tests/support/XmlDom.h"

namespace partloop {

inline const char kPrinterName[] = "default";

#define PARTLOOP_TICKET_OPEN                                                                      \
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"                                                  \
    "<psf:PrintTicket "                                                                           \
    "xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\" "   \
    "xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\" "    \
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "                                    \
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" version=\"1\">"

// The user's default ticket of the tests.
inline const std::string kBaseTicket =
    PARTLOOP_TICKET_OPEN
    "<psf:Feature name=\"psk:PageOrientation\"><psf:Option name=\"psk:Portrait\"/></psf:Feature>"
    "<psf:Feature name=\"psk:DocumentCollate\"><psf:Option name=\"psk:Uncollated\"/></psf:Feature>"
    "<psf:ParameterInit name=\"psk:JobCopiesAllDocuments\">"
    "<psf:Value xsi:type=\"xsd:integer\">1</psf:Value></psf:ParameterInit>"
    "</psf:PrintTicket>";

inline const std::string kLandscapeDelta =
    PARTLOOP_TICKET_OPEN
    "<psf:Feature name=\"psk:PageOrientation\"><psf:Option name=\"psk:Landscape\"/></psf:Feature>"
    "</psf:PrintTicket>";

inline const std::string kCollatedDelta =
    PARTLOOP_TICKET_OPEN
    "<psf:Feature name=\"psk:DocumentCollate\"><psf:Option name=\"psk:Collated\"/></psf:Feature>"
    "</psf:PrintTicket>";

#undef PARTLOOP_TICKET_OPEN

using testsupport::LoadXml;
using testsupport::XmlOf;
// The bytes the document's own stream gives (its persisted XML).
std::string PersistedBytes(IXMLDOMDocument2* document);

}  // namespace partloop
