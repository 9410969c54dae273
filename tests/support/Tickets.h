// Print-ticket text for tests: the ticket root and the media size feature.
#pragma once

#include <string>

namespace testsupport {

// A print ticket around body: the XML declaration and a root declaring psf, psk, xsi and xsd,
// and the prefix ns0000 for privateUri when one is given.
inline std::string TicketXml(const std::string& body, const std::string& privateUri = "") {
    std::string ticket =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
        "<psf:PrintTicket "
        "xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\" "
        "xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\" "
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
        "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" ";
    if (!privateUri.empty()) ticket += "xmlns:ns0000=\"" + privateUri + "\" ";
    return ticket + "version=\"1\">" + body + "</psf:PrintTicket>";
}

// The PageMediaSize feature choosing `option` (a qualified name) with its width and height in
// microns.
inline std::string MediaSizeFeature(const std::string& option, int width, int height) {
    return "<psf:Feature name=\"psk:PageMediaSize\"><psf:Option name=\"" + option +
           "\"><psf:ScoredProperty name=\"psk:MediaSizeWidth\"><psf:Value xsi:type=\"xsd:integer\">" +
           std::to_string(width) +
           "</psf:Value></psf:ScoredProperty><psf:ScoredProperty name=\"psk:MediaSizeHeight\">"
           "<psf:Value xsi:type=\"xsd:integer\">" +
           std::to_string(height) + "</psf:Value></psf:ScoredProperty></psf:Option></psf:Feature>";
}

}  // namespace testsupport
