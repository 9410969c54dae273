// Byte identity of the built-in pipeline's output: for each document and ticket, the PJL envelope
// and the package entries (in order, names and contents) hashed after normalising what changes
// from run to run (tick counts and random numbers in part names, fresh GUIDs of font parts and
// the obfuscation they key), compared with the digests recorded in golden_digests.txt.
// IDENTITY_RECORD=FILE appends the digests of this run to FILE in place of comparing.
#include <gtest/gtest.h>

#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/Shell.h"

namespace fs = std::filesystem;

namespace {

struct Entry {
    std::string name;
    std::string data;
};

// The package between the envelope's header and trailer; false when there is none.
bool SplitEnvelope(const std::string& job, std::string* envelope, std::string* package) {
    const size_t start = job.find("PK\x03\x04");
    const size_t eocd = job.rfind("PK\x05\x06");
    if (start == std::string::npos || eocd == std::string::npos || eocd + 22 > job.size()) return false;
    const size_t comment = static_cast<unsigned char>(job[eocd + 20]) |
                           static_cast<size_t>(static_cast<unsigned char>(job[eocd + 21])) << 8;
    const size_t end = std::min(job.size(), eocd + 22 + comment);
    *package = job.substr(start, end - start);
    *envelope = job.substr(0, start) + "|" + job.substr(end);
    return true;
}

// The entries of a ZIP archive in their order, read with libzip; false when it cannot be read.
bool ReadEntries(const std::string& package, std::vector<Entry>* entries) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(package.data(), package.size(), 0, &error);
    zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
    zip_error_fini(&error);
    if (!archive) {
        if (source) zip_source_free(source);
        return false;
    }
    bool ok = true;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; ok && i < count; ++i) {
        zip_stat_t st;
        zip_file_t* file = zip_stat_index(archive, i, 0, &st) == 0 ? zip_fopen_index(archive, i, 0) : nullptr;
        if (!file) {
            ok = false;
            break;
        }
        Entry e{st.name, std::string(st.size, '\0')};
        ok = zip_fread(file, e.data.data(), st.size) == static_cast<zip_int64_t>(st.size);
        zip_fclose(file);
        entries->push_back(std::move(e));
    }
    zip_close(archive);
    return ok;
}

std::string BaseName(const std::string& name) {
    const size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

const std::regex kGuidFont("[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\\.odttf",
                           std::regex::icase);

// Kinds of part names that carry a tick count, a random number or a fresh GUID.
const std::vector<std::pair<std::regex, std::string>>& VariableKinds() {
    static const std::vector<std::pair<std::regex, std::string>> kinds = {
        {std::regex("LO_NUpPage_-?[0-9]+\\.xml"), "LO_NUpPage_#"},
        {std::regex("LO_Empty_-?[0-9]+\\.xml"), "LO_Empty_#"},
        {std::regex("PT_[A-Za-z]*_[0-9]+_[0-9]+\\.xml"), "PT_#"},
        {std::regex("Pad_page_[0-9]+_[0-9]+\\.xaml"), "Pad_page_#"},
        {kGuidFont, "font_#"},
    };
    return kinds;
}

// Each variable base name of the package against its kind and its place among the names of
// that kind, longest first so that no name is replaced inside a longer one.
std::vector<std::pair<std::string, std::string>> NameMap(const std::vector<Entry>& entries) {
    std::map<std::string, int> counts;
    std::vector<std::pair<std::string, std::string>> map;
    for (const Entry& e : entries) {
        const std::string base = BaseName(e.name);
        for (const auto& [pattern, kind] : VariableKinds()) {
            if (!std::regex_match(base, pattern)) continue;
            map.emplace_back(base, kind + std::to_string(++counts[kind]) + base.substr(base.rfind('.')));
            break;
        }
    }
    std::stable_sort(map.begin(), map.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    return map;
}

bool NameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; }

std::string Normalise(std::string text, const std::vector<std::pair<std::string, std::string>>& map) {
    for (const auto& [from, to] : map) {
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
            if (at > 0 && NameChar(text[at - 1])) {
                at += from.size();
                continue;
            }
            text.replace(at, from.size(), to);
            at += to.size();
        }
    }
    return text;
}

// Undoes the font obfuscation keyed by the part's GUID name (the first 32 bytes XORed with
// the GUID's 16 bytes in reverse order), so that a fresh GUID leaves the same font bytes.
void Deobfuscate(const std::string& base, std::string* data) {
    std::string hex;
    for (char c : base.substr(0, 36))
        if (c != '-') hex += c;
    unsigned char key[16];
    for (int i = 0; i < 16; ++i) key[15 - i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    for (size_t i = 0; i < 32 && i < data->size(); ++i) (*data)[i] = static_cast<char>((*data)[i] ^ key[i % 16]);
}

struct Fnv {
    uint64_t h = 1469598103934665603ull;
    void Add(const std::string& s) {
        for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
        h = (h ^ 0xFF) * 1099511628211ull;  // separator
    }
    std::string Hex() const {
        char buf[17];
        std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
        return buf;
    }
};

// The digest of one job's output, or "failed"/"unreadable" when there is no package.
std::string JobDigest(const fs::path& document, const std::string& ticket, const fs::path& work) {
    const fs::path out = work / "job.prn";
    std::string command = testsupport::Quote(XPSPIPE_PATH);
    if (!ticket.empty()) command += " --ticket " + testsupport::Quote(std::string(TICKETS_DIR) + "/" + ticket);
    command += " " + testsupport::Quote(document.string()) + " -o " + testsupport::Quote(out.string());
    const testsupport::ShellResult run = testsupport::Shell(command);
    if (run.status != 0) return "failed";
    const std::string job = testsupport::ReadAll(out);
    fs::remove(out);
    std::string envelope, package;
    std::vector<Entry> entries;
    if (!SplitEnvelope(job, &envelope, &package) || !ReadEntries(package, &entries)) return "unreadable";
    const auto map = NameMap(entries);
    Fnv fnv;
    fnv.Add(envelope);
    for (Entry& e : entries) {
        const std::string base = BaseName(e.name);
        if (std::regex_match(base, kGuidFont)) Deobfuscate(base, &e.data);
        else e.data = Normalise(std::move(e.data), map);
        fnv.Add(Normalise(e.name, map));
        fnv.Add(e.data);
    }
    return fnv.Hex();
}

std::vector<std::string> Tickets() {
    std::vector<std::string> names{""};
    for (const auto& f : fs::directory_iterator(TICKETS_DIR))
        if (f.path().extension() == ".xml") names.push_back(f.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// "document ticket" -> digest, as recorded.
std::map<std::string, std::string> Golden() {
    std::map<std::string, std::string> golden;
    std::ifstream in(GOLDEN_FILE);
    std::string document, ticket, digest;
    while (in >> document >> ticket >> digest) golden[document + " " + ticket] = digest;
    return golden;
}

// The corpus next to the repository, or next to the folder of worktrees that holds it.
fs::path CorpusDir() {
    for (const fs::path& dir : {fs::path(CORPUS_DIR), fs::path(CORPUS_DIR_ALT)})
        if (fs::exists(dir / "xps")) return dir;
    return CORPUS_DIR;
}

class Identity : public ::testing::TestWithParam<std::string> {};

TEST_P(Identity, OutputMatchesRecordedDigests) {
    const std::string name = GetParam();
    const fs::path document = name == "sample.xps" ? fs::path(SAMPLE_XPS) : CorpusDir() / "xps" / name;
    if (!fs::exists(document)) GTEST_SKIP() << "no corpus at " << document;
    const fs::path work = testsupport::MakeTempDir("identity");
    ASSERT_FALSE(work.empty());
    const char* record = std::getenv("IDENTITY_RECORD");
    const auto golden = Golden();
    std::ostringstream lines;
    for (const std::string& ticket : Tickets()) {
        const std::string key = name + " " + (ticket.empty() ? "-" : ticket);
        const std::string digest = JobDigest(document, ticket, work);
        if (record) {
            lines << key << " " << digest << "\n";
            continue;
        }
        const auto it = golden.find(key);
        ASSERT_NE(it, golden.end()) << "no recorded digest for " << key;
        EXPECT_EQ(it->second, digest) << "output changed for " << key
                                      << " (when the change is meant, record again with IDENTITY_RECORD=FILE)";
    }
    fs::remove_all(work);
    if (record) std::ofstream(record, std::ios::app) << lines.str();
}

INSTANTIATE_TEST_SUITE_P(Documents, Identity,
                         ::testing::Values("sample.xps", "3pages_784x1024_inline_dicts_hyperlink.xps",
                                           "4docs_13pages_uppercase_ODTTF_halfwidth_pages.xps",
                                           "aspose_1page_custom_job_and_page_tickets.xps",
                                           "aspose_merged_3docs_5pages_page_tickets_mixed_sizes.xps",
                                           "mxdw_openxps_4pages_data_descriptors.oxps",
                                           "tika_various_7fonts_png_jpg_hyperlink_rtl.xps",
                                           "wpf_officeinhealthcare_2docs_6pages_mixed_orientation.xps"),
                         [](const auto& info) {
                             std::string n = info.param;
                             for (char& c : n)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });

// The normalisation itself: names of one kind are numbered in order, a name inside a longer
// word is left alone, and a font keyed by one GUID reads the same as the same font under another.
TEST(IdentityNormalise, NumbersVariableNamesInOrder) {
    std::vector<Entry> entries{{"LO_NUpPage_123456.xml", ""}, {"PT_LO_123456_42.xml", ""}, {"LO_NUpPage_99.xml", ""}};
    const auto map = NameMap(entries);
    EXPECT_EQ(Normalise("<a Source=\"/LO_NUpPage_99.xml\"/><b x=\"XLO_NUpPage_99.xml\"/>", map),
              "<a Source=\"/LO_NUpPage_#2.xml\"/><b x=\"XLO_NUpPage_99.xml\"/>");
    EXPECT_EQ(Normalise("_rels/LO_NUpPage_123456.xml.rels", map), "_rels/LO_NUpPage_#1.xml.rels");
    EXPECT_EQ(Normalise("PT_LO_123456_42.xml", map), "PT_#1.xml");
}

TEST(IdentityNormalise, DeobfuscationXorsTheReversedGuidIntoTheFirst32Bytes) {
    std::string font(40, '\0');
    Deobfuscate("00112233-4455-6677-8899-AABBCCDDEEFF.odttf", &font);
    EXPECT_EQ(static_cast<unsigned char>(font[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(font[1]), 0xEE);
    EXPECT_EQ(static_cast<unsigned char>(font[15]), 0x00);
    EXPECT_EQ(static_cast<unsigned char>(font[16]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(font[31]), 0x00);
    EXPECT_EQ(font.substr(32), std::string(8, '\0'));
}

}  // namespace
