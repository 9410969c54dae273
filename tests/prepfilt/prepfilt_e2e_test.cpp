// xpspipe with the preparation filter: the package it writes read back by mutool (page sizes,
// rendering) and by a small reader (the watermark's font part), and the PJL paper that the
// filter publishes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/Shell.h"

namespace fs = std::filesystem;

namespace {

// Both pipelines in SetUp start with this entry. It ends in a newline so that the entries can be
// joined as plain text between the pipeline tags.
const char kPrepfilt[] =
    "  <filter name=\"prepfilt\" library=\"prepfilt.so\" clsid=\"{144F1BBC-8659-49FF-8837-0E8F552A1484}\" "
    "input=\"parts\" output=\"parts\" trace=\"{E068A897-BE77-4097-B29E-5AD3615EA48A}\"/>\n";
const char kPjlfilt[] =
    "  <filter name=\"pjlfilt\" library=\"pjlfilt.so\" clsid=\"{80E1A2AD-F0EC-4906-9B8C-63C81D9B9A0B}\" "
    "input=\"bytes\" output=\"bytes\" trace=\"{977A71CB-A363-413E-A5C2-E68D4BB3CD62}\"/>\n";
// The bytes that close a print job. The PJL test expects them at the very end of the output and
// uses their length to cut the package out.
const std::string kTrailer = std::string("\x1B%-12345X@PJL EOJ\n\x1B%-12345X");

using Result = testsupport::ShellResult;
using testsupport::Quote;
using testsupport::ReadAll;
using testsupport::Shell;

// Page sizes in 1/96 inch (rounded to hundredths) as mutool reads them, and its complaints.
struct Pages {
    std::vector<std::pair<double, double>> sizes;
    std::set<std::string> problems;
    std::string text;
    // Stays -1 until Render stores mutool's exit status, so a default object doesn't pass for a
    // successful read.
    int status = -1;
};

// Sizes, problems and status come from one mutool read, the text from a second run. The status of
// that second run isn't kept, so a failed text draw shows up only as a difference in the text.
Pages Render(const fs::path& file) {
    testsupport::MutoolPages read = testsupport::MutoolRead(file);
    Pages r;
    r.status = read.status;
    r.problems = std::move(read.problems);
    // mutool's sizes are in points, 1/72 inch, and one unit of 1/96 inch is 0.75 point. A 612
    // point width gives 612 / 0.75 = 816, and the scaling by 100 around the rounding keeps two
    // decimals.
    for (const auto& [width, height] : read.sizes)
        r.sizes.emplace_back(std::round(width / 0.75 * 100) / 100, std::round(height / 0.75 * 100) / 100);
    r.text = Shell("mutool draw -F txt -o - " + Quote(file.string())).out;
    return r;
}

// Returns the raw JSON text of a value, brackets and quotes included, so callers compare against
// literal JSON. The field name goes into the pattern unescaped, and exactly one space must follow
// the colon.
std::string JsonField(const std::string& json, const std::string& field) {
    std::smatch m;
    // The order of the alternatives matters. A nested array is tried before a flat one, because
    // the flat pattern would end [["816.01", "1056.01"]] at its first closing bracket. An object
    // ends at its first closing brace, so nested objects are not supported.
    if (!std::regex_search(json, m, std::regex("\"" + field + "\": (\\{[^}]*\\}|\\[\\[.*?\\]\\]|\\[[^\\]]*\\]|[0-9]+)")))
        return "<none>";
    return m[1];
}

class PrepfiltPipeline : public ::testing::Test {
protected:
    // A fatal assertion here makes googletest skip the test body, so the tests can rely on a
    // three-page in.xps and both pipeline files.
    void SetUp() override {
        dir = testsupport::MakeTempDir("prepfilt-e2e");
        ASSERT_FALSE(dir.empty());
        // Kept apart from the inputs and outputs because Pipe makes it the TMPDIR, which lets a
        // test check that the run left nothing behind.
        fs::create_directory(dir / "tmp");
        // Two documents: letter, letter | a4.
        Result made = Shell("python3 " + Quote(MAKE_XPS) + " " + Quote((dir / "in.xps").string()) +
                            " --doc letter,letter --doc a4");
        ASSERT_EQ(0, made.status) << made.out;
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before xpspipe reads it.
        std::ofstream(dir / "parts.xml") << "<pipeline>\n" << kPrepfilt << "</pipeline>\n";
        std::ofstream(dir / "pjl.xml") << "<pipeline>\n" << kPrepfilt << kPjlfilt << "</pipeline>\n";
    }
    void TearDown() override { fs::remove_all(dir); }

    // The pipeline is a file name inside the test's directory and the ticket one inside
    // TICKETS_DIR, while input and output are full paths. An empty ticket name leaves the --ticket
    // option out altogether.
    Result Pipe(const std::string& pipeline, const std::string& ticket, const fs::path& input, const fs::path& output) {
        std::string args = ticket.empty() ? "" : "--ticket " + Quote((fs::path(TICKETS_DIR) / ticket).string()) + " ";
        return Shell("TMPDIR=" + Quote((dir / "tmp").string()) + " " + Quote(XPSPIPE_PATH) + " --filters " +
                     Quote(FILTERS_DIR) + " --pipeline " + Quote((dir / pipeline).string()) + " " + args +
                     Quote(input.string()) + " -o " + Quote(output.string()));
    }

    fs::path dir;
};

TEST_F(PrepfiltPipeline, PagesTakeTheTicketsSize) {
    // Sizes are in 1/96 inch. The empty name runs without a ticket and expects letter paper, and
    // the landscape case is the A4 pair with its numbers swapped.
    const struct {
        const char* ticket;
        std::pair<double, double> size;
    } cases[] = {
        {"", {816.01, 1056.01}},
        {"media-ISOA4.xml", {793.71, 1122.53}},
        {"orientation-ISOA4-landscape.xml", {1122.53, 793.71}},
        {"media-NorthAmericaLegal.xml", {816.01, 1344.02}},
    };
    // Rendered once as the baseline: complaints and text of the rewritten package are judged
    // against what mutool says of the input.
    const Pages source = Render(dir / "in.xps");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ticket);
        fs::path out = dir / "out.xps";
        Result r = Pipe("parts.xml", c.ticket, dir / "in.xps", out);
        ASSERT_EQ(0, r.status) << r.out;
        Pages pages = Render(out);
        EXPECT_EQ(0, pages.status);
        // Fatal because the size checks that follow would pass on an empty list. The input mixes
        // letter and A4 pages, so all three must have been brought to the same size.
        ASSERT_EQ(3u, pages.sizes.size());
        for (const auto& size : pages.sizes) {
            // Within one unit is enough for the size read back through mutool, since the exact
            // text is compared further down.
            EXPECT_NEAR(c.size.first, size.first, 1.0);
            EXPECT_NEAR(c.size.second, size.second, 1.0);
        }
        // The markup carries the size to the hundredth.
        Result check = Shell("python3 " + Quote(CHECK_WATERMARK) + " " + Quote(out.string()) + " DRAFT");
        ASSERT_EQ(0, check.status) << check.out;
        char size[64];
        // Rebuilds the checker's JSON for one page, such as ["816.01", "1056.01"]. The numbers are
        // quoted because they are compared as written in the markup, and the pair is then repeated
        // for the three pages.
        std::snprintf(size, sizeof size, "[\"%.2f\", \"%.2f\"]", c.size.first, c.size.second);
        EXPECT_EQ("[" + std::string(size) + ", " + size + ", " + size + "]", JsonField(check.out, "sizes"));
        EXPECT_EQ("0", JsonField(check.out, "watermarked"));
        for (const std::string& p : pages.problems)
            EXPECT_TRUE(source.problems.count(p)) << "mutool reports a new problem: " << p;
        EXPECT_EQ(source.text, pages.text) << "the page content is kept";
    }
}

TEST_F(PrepfiltPipeline, WatermarkFontEmbeddedOnceAndObfuscated) {
    fs::path out = dir / "out.xps";
    Result r = Pipe("parts.xml", "watermark.xml", dir / "in.xps", out);
    ASSERT_EQ(0, r.status) << r.out;

    Result check = Shell("python3 " + Quote(CHECK_WATERMARK) + " " + Quote(out.string()) + " DRAFT");
    ASSERT_EQ(0, check.status) << check.out;
    EXPECT_EQ("3", JsonField(check.out, "pages"));
    EXPECT_EQ("3", JsonField(check.out, "watermarked"));
    std::smatch m;
    // Held in a named string because the match results point into it, so it has to outlive the
    // reads of m.
    const std::string uris = JsonField(check.out, "font_uris");
    // The whole list must match, so a second URI fails here. The name is 36 characters of
    // upper-case hex digits and hyphens, directly under the package root.
    ASSERT_TRUE(std::regex_match(uris, m, std::regex(R"re(\["(/[0-9A-F-]{36}\.odttf)"\])re"))) << check.out;
    const std::string uri = m[1];
    EXPECT_EQ("{\"" + uri + "\": 1}", JsonField(check.out, "stored")) << "one part for the job";
    EXPECT_EQ("{\"" + uri + "\": \"application/vnd.ms-package.obfuscated-opentype\"}", JsonField(check.out, "content_type"));
    EXPECT_EQ("{\"" + uri + "\": true}", JsonField(check.out, "obfuscated"));

    Pages pages = Render(out);
    EXPECT_EQ(0, pages.status);
    const Pages source = Render(dir / "in.xps");
    for (const std::string& p : pages.problems)
        EXPECT_TRUE(source.problems.count(p)) << "mutool reports a new problem: " << p;
    size_t drafts = 0;
    // Counts every occurrence in the extracted text of all pages. The input has three pages, so
    // three hits mean one mark a page, provided the input's own text doesn't hold the word.
    for (size_t at = pages.text.find("DRAFT"); at != std::string::npos; at = pages.text.find("DRAFT", at + 1)) ++drafts;
    EXPECT_EQ(3u, drafts) << "the watermark renders with its embedded font on every page\n" << pages.text;
}

TEST_F(PrepfiltPipeline, PjlHeaderCarriesThePublishedPaper) {
    const struct {
        const char* ticket;
        const char* paper;
    } cases[] = {{"media-ISOA4.xml", "A4"}, {"", "LETTER"}, {"media-NorthAmericaLegal.xml", "LEGAL"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ticket);
        fs::path out = dir / "job.prn";
        Result r = Pipe("pjl.xml", c.ticket, dir / "in.xps", out);
        ASSERT_EQ(0, r.status) << r.out;
        const std::string job = ReadAll(out);
        const std::string header =
            std::string("\x1B%-12345X@PJL JOB\n@PJL SET PAPER=") + c.paper + "\n@PJL ENTER LANGUAGE=XPS\n";
        // Must be fatal: the package is cut out by the header's length, which is right only if the
        // job starts with exactly this header.
        ASSERT_EQ(0u, job.find(header)) << job.substr(0, 80);
        // Keeps the unsigned subtractions below from wrapping around on a short job, and header
        // and trailer from overlapping.
        ASSERT_GE(job.size(), header.size() + kTrailer.size());
        EXPECT_EQ(kTrailer, job.substr(job.size() - kTrailer.size()));
        // What lies between header and trailer has to be a complete package. Binary mode keeps its
        // bytes unchanged, and the statement's end closes the file before mutool opens it.
        std::ofstream(dir / "pkg.xps", std::ios::binary)
            << job.substr(header.size(), job.size() - header.size() - kTrailer.size());
        EXPECT_EQ(3u, Render(dir / "pkg.xps").sizes.size());
        EXPECT_TRUE(fs::is_empty(dir / "tmp"));
    }
}

TEST_F(PrepfiltPipeline, CorpusDocuments) {
    fs::path corpus = fs::path(CORPUS_DIR) / "xps";
    if (!fs::is_directory(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
    for (const auto& entry : fs::directory_iterator(corpus)) {
        SCOPED_TRACE(entry.path().filename().string());
        const Pages source = Render(entry.path());
        fs::path out = dir / "corpus.xps";
        Result r = Pipe("parts.xml", "watermark.xml", entry.path(), out);
        ASSERT_EQ(0, r.status) << r.out;
        Pages pages = Render(out);
        EXPECT_EQ(source.sizes.size(), pages.sizes.size());
        Result check = Shell("python3 " + Quote(CHECK_WATERMARK) + " " + Quote(out.string()) + " DRAFT");
        ASSERT_EQ(0, check.status) << check.out;
        // The input's own page count is the expected number of watermarked pages, as corpus
        // documents differ in length.
        EXPECT_EQ(std::to_string(source.sizes.size()), JsonField(check.out, "watermarked"));
        // Looks for a map whose last entry has the count 1, without naming the font's URI, which
        // differs from the fixed values a test could spell out.
        EXPECT_NE(std::string::npos, JsonField(check.out, "stored").find(": 1}")) << check.out;
        for (const std::string& p : pages.problems)
            EXPECT_TRUE(source.problems.count(p)) << "mutool reports a new problem: " << p;
    }
}

}  // namespace
