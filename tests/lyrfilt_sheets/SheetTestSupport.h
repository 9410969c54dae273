// Tickets and DOM helpers for the sheet and filter tests.
#pragma once

#include <string>

#include "platform/com/com.h"
#include "platform/xml/msxml.h"
#include "tests/support/XmlDom.h"
#include "xpsfilter/framework/PrintSchemaSettings.h"

namespace sheettest {

inline std::string PrivateUri() {
    std::u16string uri(GetPrivateNamespaceUri());
    return std::string(uri.begin(), uri.end());
}

// A print ticket around body; prefixes psf, psk, xsi, xsd and ns0000 (private keywords).
inline std::string Ticket(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
           "<psf:PrintTicket xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\" "
           "xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\" "
           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
           "xmlns:ns0000=\"" +
           PrivateUri() + "\" version=\"1\">" + body + "</psf:PrintTicket>";
}

inline std::string NUp(int pagesPerSheet) {
    return "<psf:Feature name=\"psk:JobNUpAllDocumentsContiguously\"><psf:Option>"
           "<psf:ScoredProperty name=\"psk:PagesPerSheet\"><psf:Value xsi:type=\"xsd:integer\">" +
           std::to_string(pagesPerSheet) + "</psf:Value></psf:ScoredProperty></psf:Option></psf:Feature>";
}

inline std::string Poster(const std::string& option) {
    return "<psf:Feature name=\"ns0000:PageKsPoster\"><psf:Option name=\"ns0000:" + option + "\"/></psf:Feature>";
}

inline std::string Duplex(const std::string& option) {
    return "<psf:Feature name=\"psk:JobDuplexAllDocumentsContiguously\"><psf:Option name=\"psk:" + option +
           "\"/></psf:Feature>";
}

inline std::string Media(const std::string& name, int width, int height) {
    return "<psf:Feature name=\"psk:PageMediaSize\"><psf:Option name=\"psk:" + name +
           "\"><psf:ScoredProperty name=\"psk:MediaSizeWidth\"><psf:Value xsi:type=\"xsd:integer\">" +
           std::to_string(width) +
           "</psf:Value></psf:ScoredProperty><psf:ScoredProperty name=\"psk:MediaSizeHeight\">"
           "<psf:Value xsi:type=\"xsd:integer\">" +
           std::to_string(height) + "</psf:Value></psf:ScoredProperty></psf:Option></psf:Feature>";
}

using testsupport::LoadXml;
using testsupport::XmlOf;

}  // namespace sheettest
