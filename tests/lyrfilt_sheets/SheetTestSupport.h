// Tickets and DOM helpers for the sheet and filter tests.
#pragma once

#include <string>

#include "platform/com/com.h"
#include "platform/xml/msxml.h"
#include "tests/support/Tickets.h"
#include "tests/support/XmlDom.h"
#include "xpsfilter/framework/PrintSchemaSettings.h"

namespace sheettest {

// Builds the XML fragments for the features that the sheet tests switch on, to be joined and
// passed to Ticket, which wraps them with the namespace prefixes they use. The private URI is
// narrowed one code unit at a time, which keeps the text intact for ASCII characters only.
inline std::string PrivateUri() {
    std::u16string uri(GetPrivateNamespaceUri());
    return std::string(uri.begin(), uri.end());
}

// A print ticket around body; prefixes psf, psk, xsi, xsd and ns0000 (private keywords).
inline std::string Ticket(const std::string& body) { return testsupport::TicketXml(body, PrivateUri()); }

inline std::string NUp(int pagesPerSheet) {
    return "<psf:Feature name=\"psk:JobNUpAllDocumentsContiguously\"><psf:Option>"
           "<psf:ScoredProperty name=\"psk:PagesPerSheet\"><psf:Value xsi:type=\"xsd:integer\">" +
           std::to_string(pagesPerSheet) + "</psf:Value></psf:ScoredProperty></psf:Option></psf:Feature>";
}

// Feature and option both carry the private prefix, unlike the other fragments here, which use
// psk.
inline std::string Poster(const std::string& option) {
    return "<psf:Feature name=\"ns0000:PageKsPoster\"><psf:Option name=\"ns0000:" + option + "\"/></psf:Feature>";
}

inline std::string Duplex(const std::string& option) {
    return "<psf:Feature name=\"psk:JobDuplexAllDocumentsContiguously\"><psf:Option name=\"psk:" + option +
           "\"/></psf:Feature>";
}

// Sizes are in micrometres: Letter is 215900 by 279400, or 8.5 by 11 inches.
inline std::string Media(const std::string& name, int width, int height) {
    return testsupport::MediaSizeFeature("psk:" + name, width, height);
}

using testsupport::LoadXml;
using testsupport::XmlOf;

}  // namespace sheettest
