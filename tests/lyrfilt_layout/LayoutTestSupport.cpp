/*
 * Wraps ticket snippets into XML and gives the layout tests their file access, matrix helpers and
 * shared fixture. The feature functions return bare fragments whose prefixes are declared only by
 * the root that Ticket puts around them. The fixture enters COM before it initialises the manager,
 * and closes the manager's provider before it leaves COM.
 */
#include "tests/lyrfilt_layout/LayoutTestSupport.h"

#include <fstream>
#include <sstream>

#include "tests/support/FakePipeline.h"
#include "tests/support/Tickets.h"

namespace layouttest {

std::string Ticket(const std::string& body) { return testsupport::TicketXml(body, PT_DEFAULT_PRIVATE_KEYWORDS_URI); }

std::string MediaFeature(const std::string& name, int width, int height) {
    return testsupport::MediaSizeFeature("psk:" + name, width, height);
}

std::string OrientationFeature(const std::string& option) {
    return KeywordOption("PageOrientation", option);
}

std::string KeywordOption(const std::string& feature, const std::string& option) {
    return "<psf:Feature name=\"psk:" + feature + "\"><psf:Option name=\"psk:" + option +
           "\"/></psf:Feature>";
}

std::string PrivateOption(const std::string& feature, const std::string& option) {
    return "<psf:Feature name=\"ns0000:" + feature + "\"><psf:Option name=\"ns0000:" + option +
           "\"/></psf:Feature>";
}

std::string NUpFeature(const std::string& pagesPerSheetValue) {
    return "<psf:Feature name=\"psk:JobNUpAllDocumentsContiguously\"><psf:Option>"
           "<psf:ScoredProperty name=\"psk:PagesPerSheet\"><psf:Value xsi:type=\"xsd:integer\">" +
           pagesPerSheetValue + "</psf:Value></psf:ScoredProperty></psf:Option></psf:Feature>";
}

// False means the file could not be opened, and bytes is then left as it was. An empty file still
// gives true and an empty string.
bool ReadFile(const std::string& path, std::string* bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream out;
    out << in.rdbuf();
    *bytes = out.str();
    return true;
}

std::string CorpusPath(const std::string& relative) {
    return std::string(LYRFILT_CORPUS_DIR) + "/" + relative;
}

std::string ExamplesPath(const std::string& relative) {
    return std::string(LYRFILT_EXAMPLES_DIR) + "/" + relative;
}

Elements ElementsOf(const GpMatrix* matrix) {
    Elements e{};
    GdipGetMatrixElements(matrix, e.m);
    return e;
}

GpPointF Apply(const GpMatrix* matrix, GpPointF point) {
    // The flat API takes a non-const matrix, though transforming points only reads it. The point
    // is a by-value copy, so the caller's own stays unchanged.
    GdipTransformMatrixPoints(const_cast<GpMatrix*>(matrix), &point, 1);
    return point;
}

void LayoutTest::SetUp() {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    // gtest runs TearDown even after a fatal failure in SetUp, so this flag keeps CoUninitialize
    // paired with a CoInitializeEx that succeeded.
    entered = true;
    std::string defaults;
    ASSERT_TRUE(ReadFile(ExamplesPath("printers/default/default-ticket.xml"), &defaults));
    auto stream = testsupport::MakeFake<testsupport::FakeReadStream>(defaults);
    ComBstr printer(u"default");
    ASSERT_EQ(S_OK, manager.Initialize(stream, printer));
}

void LayoutTest::TearDown() {
    manager.CloseProvider();
    if (entered) CoUninitialize();
}

}  // namespace layouttest
