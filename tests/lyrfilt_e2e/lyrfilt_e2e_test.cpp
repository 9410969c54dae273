// xpspipe running the layout filter: N-up and poster job tickets on fixture documents and on the
// corpus, the output package read back by mutool (sheet count, sheet sizes, text, no errors).
// Also the preparation filter ahead of it, as in the built-in pipeline, on pages of mixed sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/Shell.h"

namespace fs = std::filesystem;

namespace {

const char* kPipeline =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<pipeline>\n"
    "  <filter name=\"lyrfilt\" library=\"lyrfilt.so\" clsid=\"{BCFA2E57-9C5D-4B4C-9EE7-B0CDA25FE66F}\" "
    "input=\"parts\" output=\"parts\" trace=\"{B4F49D45-28DE-40AC-B557-E642AC539303}\"/>\n</pipeline>\n";

// The preparation filter (page rewritten to its ticket's paper) ahead of the layout filter.
const char* kPreparedPipeline =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<pipeline>\n"
    "  <filter name=\"prepfilt\" library=\"prepfilt.so\" clsid=\"{144F1BBC-8659-49FF-8837-0E8F552A1484}\" "
    "input=\"parts\" output=\"parts\"/>\n"
    "  <filter name=\"lyrfilt\" library=\"lyrfilt.so\" clsid=\"{BCFA2E57-9C5D-4B4C-9EE7-B0CDA25FE66F}\" "
    "input=\"parts\" output=\"parts\"/>\n</pipeline>\n";

using Result = testsupport::ShellResult;
using testsupport::Quote;
using testsupport::Shell;

// A sheet as mutool reads it: size in 1/96 inch and the text on it.
struct Sheet {
    int width;
    int height;
    std::string text;
};
struct Rendered {
    std::vector<Sheet> sheets;
    std::set<std::string> problems;
    int status = -1;
};

Rendered Render(const fs::path& file) {
    testsupport::MutoolPages read = testsupport::MutoolRead(file);
    Rendered r;
    r.status = read.status;
    r.problems = std::move(read.problems);
    for (size_t i = 0; i < read.sizes.size(); ++i)
        r.sheets.push_back({static_cast<int>(std::lround(read.sizes[i].first / 0.75)),
                            static_cast<int>(std::lround(read.sizes[i].second / 0.75)), std::move(read.texts[i])});
    return r;
}

class LayoutPipeline : public ::testing::Test {
protected:
    void SetUp() override {
        if (Shell("command -v mutool").status != 0) GTEST_SKIP() << "mutool is not installed";
        dir = testsupport::MakeTempDir("lyrfilt-e2e");
        ASSERT_FALSE(dir.empty());
        std::ofstream(dir / "pipeline.xml") << kPipeline;
        std::ofstream(dir / "prepared.xml") << kPreparedPipeline;
    }
    void TearDown() override {
        if (!dir.empty()) fs::remove_all(dir);
    }

    void Make(const std::string& args) {
        Result made = Shell("python3 " + Quote(MAKE_XPS) + " " + Quote((dir / "in.xps").string()) + " " + args);
        ASSERT_EQ(0, made.status) << made.out;
    }
    // Pages with tickets whose media size is the page's own (the filter takes sizes from tickets).
    void MakeWithPageMedia(const std::string& args) {
        Make(args + " --tickets");
        Result set = Shell("python3 " + Quote(SET_PAGE_MEDIA) + " " + Quote((dir / "in.xps").string()) + " " +
                           Quote((dir / "media.xps").string()));
        ASSERT_EQ(0, set.status) << set.out;
        fs::rename(dir / "media.xps", dir / "in.xps");
    }

    // Runs the input through the layout filter with the example ticket (none when empty).
    Rendered Run(const fs::path& input, const std::string& ticket, const char* pipeline = "pipeline.xml",
                 const std::string& options = "") {
        fs::path out = dir / "out.xps";
        fs::remove(out);
        std::string args = ticket.empty() ? "" : "--ticket " + Quote((fs::path(TICKETS_DIR) / ticket).string()) + " ";
        args += options;
        Result r = Shell(Quote(XPSPIPE_PATH) + " --filters " + Quote(FILTERS_DIR) + " --pipeline " +
                         Quote((dir / pipeline).string()) + " " + args + Quote(input.string()) + " -o " +
                         Quote(out.string()));
        EXPECT_EQ(0, r.status) << r.out;
        if (r.status != 0) return {};
        return Render(out);
    }

    // The sheets of the last output in grey at 96 dots per inch (one pixel per unit).
    struct Raster {
        int width = 0;
        int height = 0;
        std::string pixels;
        // Looks down the middle column of a cell of a columns x rows grid: true when the lowest
        // mark there is dark (the page frame's bottom edge) rather than the frame's light fill.
        bool ShowsBottomEdge(int column, int row, int columns, int rows) const {
            const int x = (2 * column + 1) * width / (2 * columns);
            for (int y = (row + 1) * height / rows - 1; y >= row * height / rows; --y) {
                const unsigned char v = static_cast<unsigned char>(pixels[static_cast<size_t>(y) * width + x]);
                if (v >= 250) continue;  // paper
                return v < 200;          // frame line, not fill
            }
            return false;
        }
    };
    std::vector<Raster> Rasterise() {
        std::vector<Raster> sheets;
        for (int i = 1; fs::remove(dir / ("sheet" + std::to_string(i) + ".pgm")); ++i) {
        }
        Result r = Shell("mutool draw -r 96 -c gray -o " + Quote((dir / "sheet%d.pgm").string()) + " " +
                         Quote((dir / "out.xps").string()));
        EXPECT_EQ(0, r.status) << r.out;
        for (int i = 1; fs::exists(dir / ("sheet" + std::to_string(i) + ".pgm")); ++i) {
            std::ifstream in(dir / ("sheet" + std::to_string(i) + ".pgm"), std::ios::binary);
            std::string magic;
            int maxValue = 0;
            Raster raster;
            in >> magic >> raster.width >> raster.height >> maxValue;
            in.get();
            raster.pixels.resize(static_cast<size_t>(raster.width) * raster.height);
            in.read(raster.pixels.data(), static_cast<std::streamsize>(raster.pixels.size()));
            EXPECT_TRUE(magic == "P5" && maxValue == 255 && in) << "sheet " << i;
            if (magic != "P5" || maxValue != 255 || !in) break;
            sheets.push_back(std::move(raster));
        }
        return sheets;
    }

    fs::path dir;
};

std::vector<std::pair<int, int>> Sizes(const Rendered& r) {
    std::vector<std::pair<int, int>> out;
    for (const Sheet& s : r.sheets) out.emplace_back(s.width, s.height);
    return out;
}

// Sizes equal to within one unit (mutool rounds page boxes).
::testing::AssertionResult SameSizes(const std::vector<std::pair<int, int>>& expected, const Rendered& r) {
    std::vector<std::pair<int, int>> got = Sizes(r);
    bool same = got.size() == expected.size();
    for (size_t i = 0; same && i < got.size(); ++i)
        same = std::abs(got[i].first - expected[i].first) <= 1 && std::abs(got[i].second - expected[i].second) <= 1;
    if (same) return ::testing::AssertionSuccess();
    std::ostringstream text;
    text << "sheet sizes:";
    for (const auto& [w, h] : got) text << " " << w << "x" << h;
    return ::testing::AssertionFailure() << text.str();
}

const std::pair<int, int> kLetter{816, 1056};
const std::pair<int, int> kLetterLandscape{1056, 816};
const std::pair<int, int> kA4{794, 1123};  // 793.7 x 1122.5

TEST_F(LayoutPipeline, NUpTicketsOnLetterPages) {
    Make("--doc letter,letter,letter --doc letter,letter");
    struct Case {
        const char* ticket;
        std::vector<std::pair<int, int>> sizes;
        std::vector<std::string> texts;  // the pages' texts on each sheet
    };
    auto page = [](int p, int d) { return "Page" + std::to_string(p) + "ofdocument" + std::to_string(d); };
    const Case cases[] = {
        {"", {kLetter, kLetter, kLetter, kLetter, kLetter},
         {page(1, 1), page(2, 1), page(3, 1), page(1, 2), page(2, 2)}},
        {"nup-2.xml", {kLetterLandscape, kLetterLandscape, kLetterLandscape},
         {page(1, 1) + page(2, 1), page(3, 1) + page(1, 2), page(2, 2)}},
        {"nup-4.xml", {kLetter, kLetter}, {page(1, 1) + page(2, 1) + page(3, 1) + page(1, 2), page(2, 2)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ticket);
        Rendered r = Run(dir / "in.xps", c.ticket);
        EXPECT_EQ(0, r.status);
        EXPECT_TRUE(SameSizes(c.sizes, r));
        std::vector<std::string> texts;
        for (Sheet& s : r.sheets) {
            std::string t;
            for (char ch : s.text)
                if (ch != ' ') t += ch;
            texts.push_back(t);
        }
        EXPECT_EQ(c.texts, texts);
        EXPECT_TRUE(r.problems.empty()) << *r.problems.begin();
    }
}

TEST_F(LayoutPipeline, SixUpFromThePrinterFillsAThreeByThreeGrid) {
    // The printer offers 6 pages per sheet, a count outside the grid table.
    std::ofstream(dir / "nup-6.xml")
        << "<psf:PrintTicket xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework\" "
           "xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\" "
           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
           "version=\"1\"><psf:Feature name=\"psk:JobNUpAllDocumentsContiguously\"><psf:Option>"
           "<psf:ScoredProperty name=\"psk:PagesPerSheet\"><psf:Value xsi:type=\"xsd:integer\">6</psf:Value>"
           "</psf:ScoredProperty></psf:Option></psf:Feature></psf:PrintTicket>";
    Make("--pages 7");
    Rendered r = Run(dir / "in.xps", "", "pipeline.xml",
                     "--printer " + Quote(PRINTER_6UP) + " --ticket " + Quote((dir / "nup-6.xml").string()) + " ");
    EXPECT_EQ(0, r.status);
    ASSERT_TRUE(SameSizes({kLetter, kLetter}, r));
    EXPECT_TRUE(r.problems.empty()) << *r.problems.begin();
    std::vector<Raster> sheets = Rasterise();
    ASSERT_EQ(2u, sheets.size());
    // Pages 1 to 6 each in a cell of their own, the last row empty; page 7 alone on sheet 2. A page
    // covers its cell's centre with its frame's fill; an empty cell's centre is paper.
    auto inked = [](const Raster& sheet, int cell) {
        const int x = (2 * (cell % 3) + 1) * sheet.width / 6, y = (2 * (cell / 3) + 1) * sheet.height / 6;
        return static_cast<unsigned char>(sheet.pixels[static_cast<size_t>(y) * sheet.width + x]) < 250;
    };
    for (int cell = 0; cell < 9; ++cell) {
        EXPECT_EQ(cell < 6, inked(sheets[0], cell)) << "sheet 1, cell " << cell;
        EXPECT_EQ(cell == 0, inked(sheets[1], cell)) << "sheet 2, cell " << cell;
    }
}

TEST_F(LayoutPipeline, MediaChangeCompletesTheSheetInProgress) {
    // Letter, Letter, A4, Letter with four per sheet: each change of size starts a new sheet.
    MakeWithPageMedia("--doc letter,letter,a4,letter --no-image");
    Rendered r = Run(dir / "in.xps", "nup-4.xml");
    EXPECT_EQ(0, r.status);
    EXPECT_TRUE(SameSizes({kLetter, kA4, kLetter}, r));
    EXPECT_TRUE(r.problems.empty()) << *r.problems.begin();
}

TEST_F(LayoutPipeline, PreparedMixedSizesFourUp) {
    // Letter, A4, Letter through the preparation filter, then four per sheet. Sizes come from the
    // page tickets: the preparation filter rewrites each page to its ticket's paper at actual
    // size, and the layout filter starts a sheet where the ticket's media changes.
    auto flat = [](const std::string& text) {
        std::string out;
        for (char ch : text)
            if (ch != ' ') out += ch;
        return out;
    };
    {
        SCOPED_TRACE("page tickets with their pages' media");
        MakeWithPageMedia("--doc letter,a4,letter");
        Rendered r = Run(dir / "in.xps", "nup-4.xml", "prepared.xml");
        EXPECT_TRUE(SameSizes({kLetter, kA4, kLetter}, r));
        ASSERT_EQ(3u, r.sheets.size());
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ("Page" + std::to_string(i + 1) + "ofdocument1", flat(r.sheets[i].text)) << "sheet " << i + 1;
        EXPECT_TRUE(r.problems.empty()) << *r.problems.begin();
        std::vector<Raster> sheets = Rasterise();
        ASSERT_EQ(3u, sheets.size());
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(sheets[i].ShowsBottomEdge(0, 0, 2, 2)) << "sheet " << i + 1;
    }
    {
        // The pages' tickets name no media, so all three take the printer's Letter: one sheet, and
        // the A4 page, put on Letter at actual size by the preparation filter, loses its foot.
        SCOPED_TRACE("page tickets without media");
        Make("--doc letter,a4,letter --tickets");
        Rendered r = Run(dir / "in.xps", "nup-4.xml", "prepared.xml");
        EXPECT_TRUE(SameSizes({kLetter}, r));
        ASSERT_EQ(1u, r.sheets.size());
        EXPECT_EQ("Page1ofdocument1Page2ofdocument1Page3ofdocument1", flat(r.sheets[0].text));
        std::vector<Raster> sheets = Rasterise();
        ASSERT_EQ(1u, sheets.size());
        EXPECT_TRUE(sheets[0].ShowsBottomEdge(0, 0, 2, 2));
        EXPECT_FALSE(sheets[0].ShowsBottomEdge(1, 0, 2, 2));
        EXPECT_TRUE(sheets[0].ShowsBottomEdge(0, 1, 2, 2));
    }
}

TEST_F(LayoutPipeline, PosterTwoByTwo) {
    MakeWithPageMedia("--doc letter,a4");
    Rendered r = Run(dir / "in.xps", "poster-2x2.xml");
    EXPECT_EQ(0, r.status);
    EXPECT_TRUE(SameSizes({kLetter, kLetter, kLetter, kLetter, kA4, kA4, kA4, kA4}, r));
    // The text sits in the top-left quarter of each page, enlarged onto its first tile.
    ASSERT_EQ(8u, r.sheets.size());
    EXPECT_NE(std::string::npos, r.sheets[0].text.find("Page 1"));
    EXPECT_NE(std::string::npos, r.sheets[4].text.find("Page 2"));
    EXPECT_TRUE(r.problems.empty()) << *r.problems.begin();
}

TEST_F(LayoutPipeline, CorpusDocumentsFourUp) {
    fs::path corpus = fs::path(CORPUS_DIR) / "xps";
    if (!fs::is_directory(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
    for (const auto& entry : fs::directory_iterator(corpus)) {
        SCOPED_TRACE(entry.path().filename().string());
        Rendered source = Render(entry.path());
        if (source.status != 0 || source.sheets.empty()) continue;  // mutool cannot read it either
        Rendered r = Run(entry.path(), "nup-4.xml");
        EXPECT_EQ(0, r.status);
        const size_t pages = source.sheets.size();
        EXPECT_GE(r.sheets.size(), (pages + 3) / 4);
        EXPECT_LE(r.sheets.size(), pages);
        for (const std::string& p : r.problems)
            EXPECT_TRUE(source.problems.count(p)) << "new problem: " << p;
    }
}

}  // namespace
