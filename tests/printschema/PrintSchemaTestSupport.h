// Helpers for the Print Schema tests: loading tickets into DOMs and looking at the result.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/com/com.h"
#include "platform/xml/msxml.h"
#include "xpsfilter/framework/PrintSchemaDocument.h"

namespace pstest {

// The published namespaces, spelled out as the tickets carry them.
#define PSF_URI "http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework"
#define PSK_URI "http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords"
#define XSI_URI "http://www.w3.org/2001/XMLSchema-instance"
#define XSD_URI "http://www.w3.org/2001/XMLSchema"
// The private namespace the tests hand to the documents.
#define PRIV_URI "http://printers.test/oru/printing/2006/11/printschemakeywords"

inline const WCHAR* kPrivateUri = u"" PRIV_URI;

// Each test runs inside a single-threaded apartment.
class PrintSchemaTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    bool entered_ = false;
};

// A ticket document over a DOM loaded by Open; both are released before the apartment ends.
class TicketDocumentTest : public PrintSchemaTest {
protected:
    CPrintTicketDocument& Open(const std::string& xml);
    void TearDown() override;
    ComPtr<IXMLDOMDocument2> dom_;
    std::unique_ptr<CPrintTicketDocument> doc_;
};

std::u16string Wide(const std::string& utf8);
std::string Narrow(const WCHAR* text);

// A DOM loaded from UTF-8 bytes (a byte-order mark is allowed); fails the test when the text
// does not load.
ComPtr<IXMLDOMDocument2> LoadXml(const std::string& utf8);
// The file's bytes, or false when it cannot be read.
bool ReadFile(const std::string& path, std::string* bytes);

// The document serialised with get_xml.
std::string SaveXml(IXMLDOMDocument2* dom);

// "qualified-name[name-attribute]" of each element child of the root, in order.
std::vector<std::string> RootChildren(IXMLDOMDocument2* dom);

// Number of nodes an XPath query selects, with the given selection namespaces.
int CountNodes(IXMLDOMDocument2* dom, const char* query);

// Text of the first node a query selects ("" when none).
std::string SelectText(IXMLDOMDocument2* dom, const char* query);

// A ticket root with the published prefixes and `body` inside.
std::string Ticket(const std::string& body, const std::string& extraDeclarations = "");

}  // namespace pstest
