// xpspipe with job tickets whose numbers the provider must hold to the printer's range: the
// copies printed are counted in the output package.
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/Shell.h"
#include "tests/support/Tickets.h"

namespace fs = std::filesystem;

namespace {

using testsupport::Quote;
using testsupport::Shell;

// One filter with parts on both sides, so the pages counted in the output come from this single
// stage.
const char* kPipeline =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<pipeline>\n"
    "  <filter name=\"colfilt\" library=\"colfilt.so\" clsid=\"{61E6B329-F763-42A2-99AE-F55C284EC03A}\" "
    "input=\"parts\" output=\"parts\"/>\n</pipeline>\n";

// The value goes in exactly as given, which lets blanks, signs and leading zeros reach the
// provider. It must not contain markup characters.
std::string CopiesTicket(const std::string& value) {
    return testsupport::TicketXml("<psf:ParameterInit name=\"psk:JobCopiesAllDocuments\"><psf:Value xsi:type=\"xsd:integer\">" +
                                  value + "</psf:Value></psf:ParameterInit>");
}

// The pages that the fixed documents of an XPS package list; -1 when it cannot be read.
int PageCount(const fs::path& package) {
    int error = 0;
    zip_t* z = zip_open(package.c_str(), ZIP_RDONLY, &error);
    if (!z) return -1;
    int pages = 0;
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
        std::string name = zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
        zip_stat_t st;
        // The length is tested first, because size() - 5 would wrap around for a shorter name.
        if (name.size() < 5 || name.compare(name.size() - 5, 5, ".fdoc") != 0) continue;
        if (zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
        std::string text(st.size, '\0');
        zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
        // Drives the total below zero to mark an entry that could not be read in full. The tags
        // counted afterwards add to it, so the mark holds for packages of fewer than 1000 pages,
        // and the return turns it into -1.
        if (!f || zip_fread(f, text.data(), st.size) != static_cast<zip_int64_t>(st.size)) pages = -1000;
        if (f) zip_fclose(f);
        for (size_t at = text.find("<PageContent"); at != std::string::npos; at = text.find("<PageContent", at + 1)) ++pages;
    }
    zip_close(z);
    return pages < 0 ? -1 : pages;
}

// A one-page document, the copy filter alone, and a printer that offers 1 to 3 copies.
class CopiesThroughThePipeline : public ::testing::Test {
protected:
    void SetUp() override {
        dir = testsupport::MakeTempDir("pt-e2e");
        ASSERT_FALSE(dir.empty());
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before xpspipe is started.
        std::ofstream(dir / "pipeline.xml") << kPipeline;
        testsupport::ShellResult made =
            Shell("python3 " + Quote(MAKE_XPS) + " " + Quote((dir / "in.xps").string()) + " --pages 1");
        ASSERT_EQ(0, made.status) << made.out;
        const fs::path printer = dir / "copies3";
        fs::create_directories(printer);
        const fs::path source = fs::path(XPS_SOURCE_DIR) / "examples/printers/default";
        fs::copy_file(source / "printer.xml", printer / "printer.xml");
        fs::copy_file(source / "default-ticket.xml", printer / "default-ticket.xml");
        std::string caps = testsupport::ReadAll(source / "capabilities.xml");
        const std::string max = "<psf:Value xsi:type=\"xsd:integer\">9999</psf:Value>";
        // Without this check a changed source file would make replace throw on npos. Lowering the
        // maximum from 9999 to 3 takes place in the temporary copy and leaves the example printer
        // alone.
        ASSERT_NE(std::string::npos, caps.find(max));
        caps.replace(caps.find(max), max.size(), "<psf:Value xsi:type=\"xsd:integer\">3</psf:Value>");
        std::ofstream(printer / "capabilities.xml") << caps;
    }
    void TearDown() override {
        if (!dir.empty()) fs::remove_all(dir);
    }

    // The options are placed directly before --filters, so a non-empty string has to end with a
    // space.
    testsupport::ShellResult Print(const std::string& ticket, const std::string& options = "") {
        std::ofstream(dir / "ticket.xml") << ticket;
        // Removes the output of the previous case; otherwise a job that wrote nothing would be
        // judged by an old package. It is no error if there is none.
        fs::remove(dir / "out.xps");
        return Shell(Quote(XPSPIPE_PATH) + " " + options + "--filters " + Quote(FILTERS_DIR) + " --pipeline " +
                     Quote((dir / "pipeline.xml").string()) + " --printer " + Quote((dir / "copies3").string()) +
                     " --ticket " + Quote((dir / "ticket.xml").string()) + " " + Quote((dir / "in.xps").string()) +
                     " -o " + Quote((dir / "out.xps").string()));
    }

    fs::path dir;
};

TEST_F(CopiesThroughThePipeline, CountsBeyondAnyIntegerTypeAreHeldToThePrintersRange) {
    // The numbers are picked to tell holding to the range from wrapping. 2^64 + 1 cut to 64 bits
    // would be 1 and print one page, and 2^63 taken as signed would be negative and also end at 1;
    // both must give 3. In the other direction, -2^63 - 1 would wrap to a large positive number
    // and print 3 pages instead of 1.
    const struct {
        const char* copies;
        int pages;
    } cases[] = {
        {"2", 2},
        {"2147483648", 3},              // 2^31
        {"9223372036854775807", 3},     // 2^63 - 1
        {"9223372036854775808", 3},     // 2^63
        {"9999999999999999999", 3},     // 19 digits
        {"18446744073709551617", 3},    // 2^64 + 1, 20 digits
        {"99999999999999999999999999999999999999", 3},
        {"-1", 1},
        {"-9223372036854775808", 1},    // -2^63
        {"-9223372036854775809", 1},
        {"+2", 2},
        {" \n\t2 \r\n", 2},
        {"0000000000000000000000000002", 2},
    };
    for (const auto& c : cases) {
        testsupport::ShellResult r = Print(CopiesTicket(c.copies));
        EXPECT_EQ(0, r.status) << "copies \"" << c.copies << "\": " << r.out;
        EXPECT_EQ(c.pages, PageCount(dir / "out.xps")) << "copies \"" << c.copies << "\"";
    }
}

// What is no integer at all is refused, naming the ticket's fault and the code by its name.
TEST_F(CopiesThroughThePipeline, ValuesThatAreNoIntegerAreRefusedWithTheCodeNamed) {
    // Blanks around a number are accepted in the test above, but not inside it, and neither
    // exponents nor hexadecimal notation count as an integer.
    for (const char* copies : {"", "abc", "+", "- 2", "2 2", "1e3", "0x10"}) {
        testsupport::ShellResult r = Print(CopiesTicket(copies));
        EXPECT_EQ(1, r.status) << "copies \"" << copies << "\": " << r.out;
        EXPECT_NE(std::string::npos, r.out.find("typed xsd:integer but holds")) << r.out;
        EXPECT_NE(std::string::npos, r.out.find(": E_DELTA_PRINTTICKET_FORMAT (0x80040003)")) << r.out;
        EXPECT_EQ(std::string::npos, r.out.find("HRESULT 0x")) << r.out;
        // Holds for each value because Print deletes out.xps before the run, so a file found here
        // would come from the refused job.
        EXPECT_FALSE(fs::exists(dir / "out.xps"));
    }
}

// A job ticket of 18,000 features is refused, naming the limit, unless the limit is raised.
TEST_F(CopiesThroughThePipeline, ATicketOverTheNodeLimitFailsTheJobUnlessTheLimitIsRaised) {
    std::string ticket = CopiesTicket("2");
    std::string features;
    // Each feature adds at least three nodes: the feature, its name attribute and the option.
    // 18000 of them make 54000, which is over the limit of 10000 but leaves room under the 60000
    // set below.
    for (int i = 0; i < 18000; ++i) features += "<psf:Feature name=\"psk:J" + std::to_string(i) + "\"><psf:Option/></psf:Feature>";
    ticket.insert(ticket.rfind("</psf:PrintTicket>"), features);
    testsupport::ShellResult refused = Print(ticket);
    EXPECT_EQ(1, refused.status) << refused.out;
    EXPECT_NE(std::string::npos, refused.out.find("more than 10000 elements, attributes and other nodes, the limit of a print ticket"))
        << refused.out;
    EXPECT_FALSE(fs::exists(dir / "out.xps"));
    testsupport::ShellResult raised = Print(ticket, "--max-ticket-nodes 60000 ");
    EXPECT_EQ(0, raised.status) << raised.out;
    // Two pages show that the copies parameter ahead of all those features still takes effect.
    EXPECT_EQ(2, PageCount(dir / "out.xps"));
    // A limit that is out of range or not a plain number is a usage error with status 2, distinct
    // from the 1 of a refused ticket.
    for (const char* bad : {"0", "1000001", "-1", "99999999999999999999", "1k"}) {
        testsupport::ShellResult usage = Print(ticket, std::string("--max-ticket-nodes ") + bad + " ");
        EXPECT_EQ(2, usage.status) << bad << ": " << usage.out;
    }
}

}  // namespace
