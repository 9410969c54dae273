// Tickets, DOMs and a print-ticket manager on the built-in printer for the layout tests.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "platform/com/com.h"
#include "platform/gdiplus/gdiplus.h"
#include "platform/printticket/printticket.h"
#include "platform/xml/msxml.h"
#include "tests/support/XmlDom.h"
#include "xpsfilter/framework/PTManager.h"

namespace layouttest {

// The private keywords namespace of the built-in printer, as the filter hands it out.
inline const WCHAR* kPrivateUri = u"" PT_DEFAULT_PRIVATE_KEYWORDS_URI;

// Microns of the built-in printer.
inline constexpr int kLetterWidth = 215900;
inline constexpr int kLetterHeight = 279400;
inline constexpr int kA4Width = 210000;
inline constexpr int kA4Height = 297000;
inline constexpr int kMargin = 4233;

// A print ticket root declaring psf, psk, xsi, xsd and the private prefix "ns0000", around body.
std::string Ticket(const std::string& body);
// Feature snippets as the built-in printer writes them.
std::string MediaFeature(const std::string& name, int width, int height);
std::string OrientationFeature(const std::string& option);
std::string KeywordOption(const std::string& feature, const std::string& option);  // psk:/psk:
std::string PrivateOption(const std::string& feature, const std::string& option);  // ns0000:/ns0000:
std::string NUpFeature(const std::string& pagesPerSheetValue);

using testsupport::LoadXml;
bool ReadFile(const std::string& path, std::string* bytes);
std::string CorpusPath(const std::string& relative);
std::string ExamplesPath(const std::string& relative);

// Matrix elements m11 m12 m21 m22 dx dy.
struct Elements {
    float m[6];
};
Elements ElementsOf(const GpMatrix* matrix);
GpPointF Apply(const GpMatrix* matrix, GpPointF point);

// Each test in a single-threaded apartment with a manager on the built-in printer, whose user
// default ticket is the printer's own.
class LayoutTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    PTManager manager;
    bool entered = false;
};

}  // namespace layouttest
