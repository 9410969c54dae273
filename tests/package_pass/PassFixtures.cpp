/*
 * Builds small packages for tests and takes archives apart again, handing them around as byte
 * strings. The XML builders give the text of single parts, SmallPackage joins them into a list of
 * items, and MakeZip turns such a list into an archive through a file in a scratch folder. MakeXps
 * gets its bytes from a Python script instead. ReadZip opens bytes in memory and returns names and
 * contents. Failures come back as an empty string or a cleared ok flag with an error text, not as
 * test assertions.
 */
#include "tests/package_pass/PassFixtures.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace passtest {

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string MakeScratchFolder() {
    const char* tmp = std::getenv("TMPDIR");
    // A relative or unset TMPDIR falls back to /tmp. mkdtemp writes the final name into this
    // string, which is then returned.
    std::string pattern = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/package_pass_XXXXXX";
    if (!mkdtemp(pattern.data())) return {};
    return pattern;
}

void RemoveTree(const std::string& path) {
    if (path.empty()) return;
    if (DIR* dir = opendir(path.c_str())) {
        while (dirent* e = readdir(dir)) {
            std::string name = e->d_name;
            // Following ".." would climb out of the tree and delete its parent.
            if (name == "." || name == "..") continue;
            std::string child = path + "/" + name;
            struct stat st {};
            // lstat does not follow links, so a link to a folder is unlinked itself and the folder
            // it points to stays untouched.
            if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                RemoveTree(child);
            else
                unlink(child.c_str());
        }
        closedir(dir);
    }
    // rmdir removes only an empty folder, so it comes after the children are gone.
    rmdir(path.c_str());
}

std::string MakeZip(const std::vector<ZipItem>& items) {
    std::string folder = MakeScratchFolder();
    std::string path = folder + "/fixture.zip";
    int error = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!za) return {};
    for (const ZipItem& item : items) {
        // The final 0 leaves the buffer with the caller. libzip reads it only in zip_close, so the
        // items must stay unchanged until then; looping over copies would leave dangling pointers.
        zip_source_t* source = zip_source_buffer(za, item.data.data(), item.data.size(), 0);
        // With the overwrite flag a repeated name replaces the earlier entry, so two items of one
        // name give one entry.
        zip_int64_t index = zip_file_add(za, item.name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (index < 0) {
            // A failed add does not take over the source, so it is freed here, and the archive is
            // made without this item.
            zip_source_free(source);
            continue;
        }
        zip_set_file_compression(za, static_cast<zip_uint64_t>(index), item.store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
    }
    std::string bytes;
    // A successful zip_close frees the handle; a failed one leaves it open, so it is discarded and
    // the result stays empty.
    if (zip_close(za) == 0) bytes = ReadFile(path);
    else zip_discard(za);
    RemoveTree(folder);
    return bytes;
}

ZipContents ReadZip(const std::string& bytes, bool strict) {
    ZipContents out;
    if (bytes.empty()) {
        out.error = "no bytes";
        return out;
    }
    zip_error_t error;
    zip_error_init(&error);
    // The source refers to the caller's bytes without copying them; the archive is discarded
    // before returning, so they need to last only for this call.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    zip_t* za = source ? zip_open_from_source(source, ZIP_RDONLY | (strict ? ZIP_CHECKCONS : 0), &error) : nullptr;
    if (!za) {
        out.error = zip_error_strerror(&error);
        // Only a successful open takes over the source, so after a failure it is still ours to
        // free.
        if (source) zip_source_free(source);
        zip_error_fini(&error);
        return out;
    }
    zip_error_fini(&error);
    out.ok = true;
    zip_int64_t count = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
        zip_file_t* file = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
        std::string data;
        char buffer[65536];
        zip_int64_t n = 0;
        while (file && (n = zip_fread(file, buffer, sizeof buffer)) > 0) data.append(buffer, static_cast<size_t>(n));
        // Reading goes on after a bad entry: its partial data is kept, and the error names the
        // last one that failed.
        if (!file || n < 0) {
            out.ok = false;
            out.error = std::string("cannot read ") + (name ? name : "?");
        }
        if (file) zip_fclose(file);
        out.names.push_back(name ? name : "");
        // Repeated names stay separate in names, but here the later entry replaces the earlier
        // one's content.
        out.data[name ? name : ""] = data;
    }
    zip_discard(za);
    return out;
}

std::string MakeXps(const std::string& arguments, std::string* why) {
    std::string folder = MakeScratchFolder();
    std::string path = folder + "/fixture.xps";
    // The arguments are not quoted, so the shell splits them: "--doc letter,a4 --no-font" reaches
    // the script as three words.
    std::string command = "python3 '" MAKE_XPS_SCRIPT "' '" + path + "' " + arguments + " >/dev/null 2>&1";
    int status = std::system(command.c_str());
    std::string bytes;
    if (status == 0) bytes = ReadFile(path);
    else if (why) *why = "make_xps.py failed: " + command;
    RemoveTree(folder);
    return bytes;
}

// Values go into the attributes unescaped, so callers pass text that is already valid there.
std::string ContentTypesXml(const std::vector<std::pair<std::string, std::string>>& defaults,
                            const std::vector<std::pair<std::string, std::string>>& overrides) {
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">";
    for (const auto& [extension, type] : defaults)
        s += "<Default Extension=\"" + extension + "\" ContentType=\"" + type + "\"/>";
    for (const auto& [part, type] : overrides) s += "<Override PartName=\"" + part + "\" ContentType=\"" + type + "\"/>";
    return s + "</Types>";
}

std::string RelsXml(const std::vector<std::pair<std::string, std::string>>& relationships) {
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    // Ids count from R1 in each call, so they are unique within one relationships part only.
    int id = 0;
    for (const auto& [type, target] : relationships)
        s += "<Relationship Id=\"R" + std::to_string(++id) + "\" Type=\"" + type + "\" Target=\"" + target + "\"/>";
    return s + "</Relationships>";
}

std::string SequenceXml(const std::vector<std::string>& documents) {
    std::string s = "<FixedDocumentSequence xmlns=\"http://schemas.microsoft.com/xps/2005/06\">";
    for (const auto& d : documents) s += "<DocumentReference Source=\"" + d + "\"/>";
    return s + "</FixedDocumentSequence>";
}

std::string DocumentXml(const std::vector<std::string>& pages) {
    std::string s = "<FixedDocument xmlns=\"http://schemas.microsoft.com/xps/2005/06\">";
    for (const auto& p : pages) s += "<PageContent Source=\"" + p + "\"/>";
    return s + "</FixedDocument>";
}

std::string PageXml(const std::string& marker) {
    return "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"816\" Height=\"1056\" "
           "xml:lang=\"en-US\"><Path Data=\"M 0,0 L 10,10\" Name=\"" + marker + "\"/></FixedPage>";
}

// Gives 6 + 2 * pages items, so 10 for two pages: each page brings itself and its relationships
// part.
std::vector<ZipItem> SmallPackage(int pages) {
    std::vector<ZipItem> items;
    items.push_back({"[Content_Types].xml",
                     ContentTypesXml({{"rels", kTypeRelationships}, {"fdseq", kTypeSequence}, {"fdoc", kTypeDocument},
                                      {"fpage", kTypePage}, {"png", kTypePng}})});
    items.push_back({"_rels/.rels", RelsXml({{kRelFixedRepresentation, "/FixedDocumentSequence.fdseq"}})});
    items.push_back({"FixedDocumentSequence.fdseq", SequenceXml({"/Documents/1/FixedDocument.fdoc"})});
    std::vector<std::string> pageNames;
    for (int p = 1; p <= pages; ++p) {
        std::string name = "Documents/1/Pages/" + std::to_string(p) + ".fpage";
        // Relative to the folder of the document part: Pages/1.fpage resolves to
        // Documents/1/Pages/1.fpage.
        pageNames.push_back("Pages/" + std::to_string(p) + ".fpage");
        items.push_back({name, PageXml("page" + std::to_string(p))});
        items.push_back({"Documents/1/Pages/_rels/" + std::to_string(p) + ".fpage.rels",
                         RelsXml({{kRelRequiredResource, "../../../Resources/image.png"}})});
    }
    items.push_back({"Documents/1/FixedDocument.fdoc", DocumentXml(pageNames)});
    // The length 24 covers the whole literal, with the escaped first byte counted as one.
    items.push_back({"Resources/image.png", std::string("\x89PNG not really an image", 24)});
    items.push_back({"Unreferenced/extra.bin", "not reached from the package structure"});
    return items;
}

}  // namespace passtest
