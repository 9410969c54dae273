// Inputs found by the fuzzers that made xpspipe succeed with a broken job or fail without
// saying why. Each case is the smallest package and ticket that showed it; xpspipe must exit 1
// with an error line that names the fault, and leave no output behind.
#include <gtest/gtest.h>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

const char* kXpsNs = "http://schemas.microsoft.com/xps/2005/06";

std::string Page(const std::string& body = "<Canvas/>") {
    return std::string("<FixedPage xmlns=\"") + kXpsNs + "\" Width=\"816\" Height=\"1056\">" + body + "</FixedPage>";
}

// A one-document package: entries by name, the defaults filled in.
void WritePackage(const std::string& path, std::map<std::string, std::string> entries) {
    auto add = [&](const std::string& name, const std::string& text) { entries.emplace(name, text); };
    add("[Content_Types].xml",
        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
        "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
        "<Default Extension=\"fdseq\" ContentType=\"application/vnd.ms-package.xps-fixeddocumentsequence+xml\"/>"
        "<Default Extension=\"fdoc\" ContentType=\"application/vnd.ms-package.xps-fixeddocument+xml\"/>"
        "<Default Extension=\"fpage\" ContentType=\"application/vnd.ms-package.xps-fixedpage+xml\"/>"
        "<Default Extension=\"xml\" ContentType=\"application/vnd.ms-printing.printticket+xml\"/></Types>");
    add("_rels/.rels",
        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"R1\" Type=\"http://schemas.microsoft.com/xps/2005/06/fixedrepresentation\" "
        "Target=\"/FixedDocumentSequence.fdseq\"/></Relationships>");
    add("FixedDocumentSequence.fdseq", std::string("<FixedDocumentSequence xmlns=\"") + kXpsNs +
                                           "\"><DocumentReference Source=\"/Documents/1/FixedDocument.fdoc\"/></FixedDocumentSequence>");
    add("Documents/1/FixedDocument.fdoc", std::string("<FixedDocument xmlns=\"") + kXpsNs +
                                              "\"><PageContent Source=\"Pages/1.fpage\"/></FixedDocument>");
    add("Documents/1/Pages/1.fpage", Page());
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(za, nullptr);
    for (const auto& [name, text] : entries) {
        char* copy = static_cast<char*>(std::malloc(text.size() + 1));
        std::memcpy(copy, text.data(), text.size());
        zip_source_t* src = zip_source_buffer(za, copy, text.size(), 1);
        ASSERT_GE(zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0) << name;
    }
    ASSERT_EQ(zip_close(za), 0);
}

struct Outcome {
    int status = -1;
    std::string err;
};

class FuzzRegressions : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override {
        char tmpl[] = "/tmp/fuzz_regressions.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string File(const std::string& name, const std::string& text) {
        std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    Outcome Xpspipe(const std::string& input, const std::string& ticket = "") {
        std::string cmd = std::string("'") + XPSPIPE_PATH + "' ";
        if (!ticket.empty()) cmd += "--ticket '" + ticket + "' ";
        cmd += "'" + input + "' -o '" + dir + "/out.prn' 2>'" + dir + "/stderr.txt'";
        Outcome r;
        int rc = std::system(cmd.c_str());
        r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
        std::ifstream f(dir + "/stderr.txt");
        std::stringstream ss;
        ss << f.rdbuf();
        r.err = ss.str();
        return r;
    }
    // Exit 1, the error names the fault, nothing is left next to the output.
    void ExpectCleanFailure(const Outcome& r, const std::string& says) {
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("xpspipe: error: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
        for (const auto& e : fs::directory_iterator(dir)) {
            std::string name = e.path().filename().string();
            EXPECT_TRUE(name.find(".xps") != std::string::npos || name.find(".xml") != std::string::npos || name == "stderr.txt")
                << "left behind: " << name;
        }
    }
};

TEST_F(FuzzRegressions, TheSmallPackageItselfPrints) {
    std::string in = dir + "/good.xps";
    WritePackage(in, {});
    Outcome r = Xpspipe(in);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(dir + "/out.prn"));
}

// Pages the filters took for something else: the job succeeded with broken page markup (a
// second FixedPage opened inside the first) or with the watermark, N-up and poster settings
// silently not applied (a prefixed root).
TEST_F(FuzzRegressions, PagesTheFiltersCannotTakeAreRefusedByName) {
    struct Case {
        const char* name;
        std::string page;
        const char* says;
    } cases[] = {
        {"nested", Page("<Canvas><FixedPage Width=\"1\" Height=\"1\"/></Canvas>"), "a FixedPage element inside the page"},
        {"prefixed",
         std::string("<x:FixedPage xmlns:x=\"") + kXpsNs + "\" Width=\"816\" Height=\"1056\"><x:Canvas/></x:FixedPage>",
         "x:FixedPage has a namespace prefix"},
    };
    for (const Case& c : cases) {
        std::string in = dir + "/" + c.name + ".xps";
        WritePackage(in, {{"Documents/1/Pages/1.fpage", c.page}});
        for (const char* ticket : {"", "nup-4.xml", "poster-2x2.xml", "watermark.xml"}) {
            SCOPED_TRACE(std::string(c.name) + " " + ticket);
            std::string path = *ticket ? std::string(XPS_EXAMPLES "/tickets/") + ticket : "";
            Outcome r = Xpspipe(in, path);
            ExpectCleanFailure(r, c.says);
            EXPECT_NE(r.err.find("/Documents/1/Pages/1.fpage"), std::string::npos) << r.err;
        }
    }
}

// A document without pages printed an empty job with success.
TEST_F(FuzzRegressions, DocumentWithoutPagesIsRefused) {
    std::string in = dir + "/nopages.xps";
    WritePackage(in, {{"Documents/1/FixedDocument.fdoc", std::string("<FixedDocument xmlns=\"") + kXpsNs + "\"/>"}});
    ExpectCleanFailure(Xpspipe(in), "the fixed document '/Documents/1/FixedDocument.fdoc' names no page");
}

// Job tickets the merge refuses: the job failed in the first filter with a bare HRESULT.
TEST_F(FuzzRegressions, JobTicketsTheMergeRefusesAreRefusedWithTheReason) {
    const std::string head =
        "<psf:PrintTicket xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\" "
        "xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\" "
        "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"";
    const std::string copies = "<psf:ParameterInit name=\"psk:JobCopiesAllDocuments\"><psf:Value xsi:type=\"xsd:integer\">";
    struct Case {
        std::string ticket;
        const char* says;
    } cases[] = {
        {head + " version=\"1\">" + copies + "2</psf:Value></psf:ParameterInit></psf:PrintTicket>",
         "Namespace prefix xsi for type on Value is not defined"},
        {head + " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" version=\"1\">" + copies +
             "lots</psf:Value></psf:ParameterInit></psf:PrintTicket>",
         "typed xsd:integer but holds \"lots\""},
        {head + " version=\"7\"/>", "version \"7\""},
        // Megabytes of ticket made every page slow (each page merges the job ticket again).
        {head + " xmlns:x=\"urn:" + std::string(2u << 20, 'x') + "\" version=\"1\"/>", "larger than 1048576 bytes"},
    };
    std::string in = dir + "/doc.xps";
    WritePackage(in, {});
    for (const Case& c : cases) {
        Outcome r = Xpspipe(in, File("ticket.xml", c.ticket));
        ExpectCleanFailure(r, c.says);
        EXPECT_NE(r.err.find("ticket " + dir + "/ticket.xml"), std::string::npos) << r.err;
    }
}

// A page ticket the merge refuses: prepfilt failed on the page with a bare HRESULT.
TEST_F(FuzzRegressions, PageTicketsTheMergeRefusesAreNamedWithTheReason) {
    std::string in = dir + "/pageticket.xps";
    WritePackage(in, {{"Documents/1/Pages/_rels/1.fpage.rels",
                       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                       "<Relationship Id=\"T\" Type=\"http://schemas.microsoft.com/xps/2005/06/printticket\" "
                       "Target=\"/Metadata/Page1_PT.xml\"/></Relationships>"},
                      {"Metadata/Page1_PT.xml",
                       "<psf:PrintTicket xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\" "
                       "xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\" version=\"1\">"
                       "<psf:ParameterInit name=\"psk:PageCopies\"><psf:ParameterRef name=\"{}\"/></psf:ParameterInit>"
                       "</psf:PrintTicket>"}});
    Outcome r = Xpspipe(in);
    ExpectCleanFailure(r, "part '/Metadata/Page1_PT.xml': not a valid print ticket: ");
    EXPECT_NE(r.err.find("\"{}\""), std::string::npos) << r.err;
}

}  // namespace
