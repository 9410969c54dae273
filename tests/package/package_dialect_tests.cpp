// One XPS dialect per package: xpspipe over OpenXPS and XPS documents (made here, and those of
// ../shared/corpus when it is there) with no ticket and with every example ticket; no package
// written holds the namespace of both dialects in its markup or relationship types.
#include <gtest/gtest.h>

#include <zip.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/Shell.h"

namespace fs = std::filesystem;
using testsupport::Quote;
using testsupport::Shell;
using testsupport::ShellResult;

namespace {

constexpr const char* kXps = "http://schemas.microsoft.com/xps/2005/06";
constexpr const char* kOpenXps = "http://schemas.openxps.org/oxps/v1.0";

const fs::path& Scratch() {
    static struct Folder {
        fs::path path = testsupport::MakeTempDir("package-dialect");
        ~Folder() {
            std::error_code ec;
            if (!path.empty()) fs::remove_all(path, ec);
        }
    } folder;
    return folder.path;
}

// The markup of an entry as UTF-8 (UTF-16 narrowed; ASCII is all that is looked for).
std::string Narrow(const std::string& data) {
    bool le = data.size() >= 2 && ((data[0] == '\xFF' && data[1] == '\xFE') || (data[0] == '<' && data[1] == 0));
    bool be = data.size() >= 2 && ((data[0] == '\xFE' && data[1] == '\xFF') || (data[0] == 0 && data[1] == '<'));
    if (!le && !be) return data;
    std::string out;
    for (size_t i = le ? 0 : 1; i < data.size(); i += 2) out.push_back(data[i]);
    return out;
}

bool IsMarkup(const std::string& data) {
    return !data.empty() && (data[0] == '<' || data.rfind("\xEF\xBB\xBF", 0) == 0 || data.rfind("\xFF\xFE", 0) == 0 ||
                             data.rfind("\xFE\xFF", 0) == 0 || (data.size() > 1 && data[0] == 0 && data[1] == '<'));
}

struct Dialects {
    std::string xps, openXps;  // the first entry that names each dialect ("" when none)
    std::string error;
};

// The dialects named by the markup entries of the package in the job's bytes (between the
// envelope's header and trailer).
Dialects DialectsOf(const std::string& job) {
    Dialects d;
    size_t start = job.find("PK\x03\x04");
    size_t eocd = job.rfind("PK\x05\x06");
    if (start == std::string::npos || eocd == std::string::npos || eocd < start) return d.error = "no package", d;
    const fs::path file = Scratch() / "package.zip";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << job.substr(start, eocd + 22 - start);
    int code = 0;
    zip_t* archive = zip_open(file.c_str(), ZIP_RDONLY, &code);
    if (!archive) return d.error = "libzip cannot open the package (error " + std::to_string(code) + ")", d;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t st;
        zip_file_t* f = zip_stat_index(archive, i, 0, &st) == 0 ? zip_fopen_index(archive, i, 0) : nullptr;
        if (!f) {
            d.error = "an entry cannot be read";
            break;
        }
        std::string data(st.size, '\0');
        bool read = zip_fread(f, data.data(), st.size) == static_cast<zip_int64_t>(st.size);
        zip_fclose(f);
        if (!read) {
            d.error = std::string("entry ") + st.name + " cannot be read";
            break;
        }
        if (!IsMarkup(data)) continue;
        std::string text = Narrow(data);
        if (d.xps.empty() && text.find(kXps) != std::string::npos) d.xps = st.name;
        if (d.openXps.empty() && text.find(kOpenXps) != std::string::npos) d.openXps = st.name;
    }
    zip_discard(archive);
    return d;
}

struct Document {
    fs::path path;
    bool openXps;
};

std::vector<Document> Documents() {
    std::vector<Document> docs;
    auto make = [&](const std::string& name, const std::string& args) {
        fs::path p = Scratch() / name;
        ShellResult r = Shell("python3 " + Quote(MAKE_XPS_SCRIPT) + " " + Quote(p.string()) + " " + args);
        EXPECT_EQ(r.status, 0) << r.out;
        docs.push_back({p, args.find("oxps") != std::string::npos});
    };
    // Fonts named by the documents as restricted, tickets at every level, a thumbnail.
    make("fonts.oxps", "--flavor oxps --doc letter,letter,a4 --doc letter --tickets --thumbnail --restricted-font");
    make("fonts.xps", "--doc letter,letter,a4 --tickets --restricted-font");
    for (const char* corpus : {CORPUS_DIR, CORPUS_DIR_ALT}) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(fs::path(corpus) / "xps", ec))
            docs.push_back({e.path(), e.path().extension() == ".oxps"});
        if (!ec) break;
    }
    return docs;
}

TEST(PackageDialect, NoPackageWrittenMixesTheTwoDialects) {
    std::vector<std::string> tickets = {""};
    for (const auto& e : fs::directory_iterator(TICKETS_DIR)) tickets.push_back(e.path().string());
    ASSERT_GT(tickets.size(), 10u);
    const fs::path out = Scratch() / "out.prn";
    int openXpsKept = 0;
    for (const Document& doc : Documents()) {
        for (const std::string& ticket : tickets) {
            std::string what = doc.path.filename().string() + " with " + (ticket.empty() ? "no ticket" : fs::path(ticket).filename().string());
            SCOPED_TRACE(what);
            fs::remove(out);
            ShellResult r = Shell(Quote(XPSPIPE_PATH) + (ticket.empty() ? "" : " --ticket " + Quote(ticket)) + " " +
                                  Quote(doc.path.string()) + " -o " + Quote(out.string()));
            ASSERT_EQ(r.status, 0) << r.out;
            Dialects d = DialectsOf(testsupport::ReadAll(out));
            ASSERT_EQ(d.error, "");
            EXPECT_TRUE(d.xps.empty() || d.openXps.empty())
                << "XPS names in " << d.xps << ", OpenXPS names in " << d.openXps;
            EXPECT_FALSE(d.xps.empty() && d.openXps.empty()) << "no dialect at all";
            // MS-XPS stays MS-XPS; OpenXPS stays OpenXPS unless the filters wrote new pages.
            if (!doc.openXps) EXPECT_TRUE(d.openXps.empty());
            if (doc.openXps && ticket.empty()) EXPECT_FALSE(d.openXps.empty());
            openXpsKept += doc.openXps && !d.openXps.empty();
        }
    }
    EXPECT_GT(openXpsKept, 0);
}

}  // namespace
