// Fixture packages for the package pass tests: ZIP archives written and read with libzip,
// packages from tests/support/make_xps.py, and a small hand-made XPS package.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace passtest {

struct ZipItem {
    std::string name;
    std::string data;
    bool store = false;
};

// A ZIP archive holding the items in order (deflated unless `store`).
std::string MakeZip(const std::vector<ZipItem>& items);

struct ZipContents {
    bool ok = false;
    std::string error;
    std::vector<std::string> names;  // in stored order
    std::map<std::string, std::string> data;
};
// Reads every entry (checking its CRC) of an archive in memory; `strict` also checks that
// local and central headers agree.
ZipContents ReadZip(const std::string& bytes, bool strict = true);

// Runs make_xps.py with the arguments; the package's bytes, or "" when it could not run
// (the reason in *why).
std::string MakeXps(const std::string& arguments, std::string* why = nullptr);

std::string ReadFile(const std::string& path);
// A new empty folder under the temporary folder, removed with its files by RemoveTree.
std::string MakeScratchFolder();
void RemoveTree(const std::string& path);

// Package markup.
inline const std::string kRelFixedRepresentation = "http://schemas.microsoft.com/xps/2005/06/fixedrepresentation";
inline const std::string kRelRequiredResource = "http://schemas.microsoft.com/xps/2005/06/required-resource";
inline const std::string kRelPrintTicket = "http://schemas.microsoft.com/xps/2005/06/printticket";
inline const std::string kRelThumbnail = "http://schemas.openxmlformats.org/package/2006/relationships/metadata/thumbnail";
inline const std::string kTypeSequence = "application/vnd.ms-package.xps-fixeddocumentsequence+xml";
inline const std::string kTypeDocument = "application/vnd.ms-package.xps-fixeddocument+xml";
inline const std::string kTypePage = "application/vnd.ms-package.xps-fixedpage+xml";
inline const std::string kTypeRelationships = "application/vnd.openxmlformats-package.relationships+xml";
inline const std::string kTypeTicket = "application/vnd.ms-printing.printticket+xml";
inline const std::string kTypePng = "image/png";

// <Types> with Default (extension, type) and Override (part name, type) entries.
std::string ContentTypesXml(const std::vector<std::pair<std::string, std::string>>& defaults,
                            const std::vector<std::pair<std::string, std::string>>& overrides = {});
// <Relationships> with (type, target) entries.
std::string RelsXml(const std::vector<std::pair<std::string, std::string>>& relationships);
std::string SequenceXml(const std::vector<std::string>& documents);
std::string DocumentXml(const std::vector<std::string>& pages);
std::string PageXml(const std::string& marker);

// A package: one sequence, one document, `pages` pages (each with a relationship to one shared
// image) under Documents/1/, all typed through Default entries.
std::vector<ZipItem> SmallPackage(int pages);

}  // namespace passtest
