// Package reader, content types and relationships of the parts.
#include "platform/pipeline/package/package_reader.h"

#include <cstring>


namespace xpspackage::reading {

// Turns the package's index markup, the content types list and the relationships parts, into
// tables the rest of the Reader asks. The content types pass fills a default per extension and
// sets an id on each overridden part; ContentTypeOf later consults the id before the extension.
// CountRelationshipUses walks the entries once, parses the relationships parts that belong to a
// source part, counts their resource targets and stores one record per entry. ReadRels then
// answers from that record when it fits and otherwise parses the part through ParseRels.
void Reader::ReadContentTypes() {
    std::optional<Entry> ct = Lookup("/[Content_Types].xml");
    if (!ct) Fail(kPackageErrorFormat, "no [Content_Types].xml: this is not an XPS package");
    XmlScanner scanner([&](std::string_view local, std::string_view ns, const std::vector<XmlAttr>& attrs, int depth) {
        if (depth == 0) {
            if (local != "Types" || ns != kNsContentTypes) scanner.Fail("the root element is not Types of the content types namespace");
            return;
        }
        if (depth != 1 || ns != kNsContentTypes) return;
        std::string_view ext, partName, type;
        for (const XmlAttr& a : attrs) {
            if (a.local == "Extension") ext = a.value;
            if (a.local == "PartName") partName = a.value;
            if (a.local == "ContentType") type = a.value;
        }
        if (local == "Default") {
            if (ext.empty() || type.empty()) return scanner.Fail("a Default without Extension or ContentType");
            // ContentTypeOf lowers the extension in the same way, so PNG and png share one
            // default. A later Default for the same extension replaces the earlier one.
            defaults_[ToLowerAscii(ext)] = std::string(type);
        } else if (local == "Override") {
            if (partName.empty() || type.empty()) return scanner.Fail("an Override without PartName or ContentType");
            // An Override for a part that Lookup does not find is passed over, and no id is spent
            // on its type.
            if (auto e = Lookup(partName)) SetType(*e, TypeId(type));
        }
    });
    ScanPart(*ct, scanner, kMaxIndexMarkup);
}

// Gives each distinct type text one id, its position in types_ plus 1: the first type gets 1, the
// second 2. Id 0 stays free to mean that a part has no Override, which is how ContentTypeOf reads
// it.
uint16_t Reader::TypeId(std::string_view type) {
    auto it = typeIds_.find(std::string(type));
    if (it != typeIds_.end()) return it->second;
    if (types_.size() >= 0xFFFE) Fail(kPackageErrorFormat, "[Content_Types].xml names too many content types");
    types_.emplace_back(type);
    uint16_t id = static_cast<uint16_t>(types_.size());
    typeIds_.emplace(std::string(type), id);
    return id;
}

namespace {

void PutSize(std::string& out, uint64_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof(v)); }
void PutText(std::string& out, std::string_view t) {
    PutSize(out, t.size());
    out.append(t);
}

// Reads back what PutSize and PutText wrote; false when `in` ends first.
bool TakeSize(std::string_view& in, uint64_t* v) {
    if (in.size() < sizeof(*v)) return false;
    std::memcpy(v, in.data(), sizeof(*v));
    in.remove_prefix(sizeof(*v));
    return true;
}
// The length is compared with what is left before it is narrowed to size_t, so a damaged record
// gives false and not a view past the end. The view returned points into the caller's buffer.
bool TakeText(std::string_view& in, std::string_view* t) {
    uint64_t n = 0;
    if (!TakeSize(in, &n) || n > in.size()) return false;
    *t = in.substr(0, static_cast<size_t>(n));
    in.remove_prefix(static_cast<size_t>(n));
    return true;
}

}  // namespace

void Reader::CountRelationshipUses() {
    std::string why;
    for (uint32_t i = 0; i < entries_.Count(); ++i) {
        // Added even when it stays empty, which keeps the record number equal to the entry number
        // that KeptRels looks up.
        std::string kept;
        Entry e = LoadEntry(i);
        const std::string& n = e.name;
        size_t slash = n.rfind('/');
        if (slash != std::string_view::npos && slash >= 6 && EqualsNoCase(n.substr(slash - 6, 6), "/_rels") &&
            n.size() - slash - 1 > 5 && EqualsNoCase(n.substr(n.size() - 5), ".rels")) {
            // For /Documents/1/_rels/FixedDoc.fdoc.rels the last slash is at 18 and the length is
            // 37: the first 12 characters and the 13 after the slash give
            // /Documents/1/FixedDoc.fdoc. The package's own /_rels/.rels has just 5 characters
            // after its slash and does not get here.
            std::string source = std::string(n.substr(0, slash - 6)) + "/" + std::string(n.substr(slash + 1, n.size() - slash - 6));
            CheckCancel();
            try {
                uint64_t inflated = 0;
                std::vector<Rel> rels = ParseRels(source, e, &inflated);
                for (const Rel& r : rels) {
                    if (r.external) continue;
                    if (!IsOneOf(r.type, kRelResourceXps, kRelResourceOxps) && !IsOneOf(r.type, kRelTicketXps, kRelTicketOxps) &&
                        !EqualsNoCase(r.type, kRelThumbnail))
                        continue;
                    if (auto t = Lookup(r.target)) CountRef(*t);
                }
                PutSize(kept, inflated);
                PutText(kept, source);
                for (const Rel& r : rels) {
                    kept.push_back(r.external ? 'x' : 'p');
                    PutText(kept, r.type);
                    PutText(kept, r.target);
                }
            } catch (const Failure&) {
                // The failure is not reported here. The empty record makes KeptRels return false,
                // so a later ReadRels parses the part again and raises the failure to the caller
                // that needs it.
                kept.clear();
            }
        }
        if (!keptRels_.Add(kept, &why)) Fail(STG_E_WRITEFAULT, "keeping the relationships read failed: " + why);
    }
}

bool Reader::KeptRels(std::string_view source, const Entry& e, std::vector<Rel>* rels) {
    std::string record;
    if (e.id >= keptRels_.Count() || !keptRels_.Get(e.id, &record) || record.empty()) return false;
    std::string_view in = record;
    uint64_t inflated = 0;
    std::string_view keptSource;
    // The kept targets were resolved against the source derived from the entry's name, so the
    // record answers only for that same source text.
    if (!TakeSize(in, &inflated) || !TakeText(in, &keptSource) || keptSource != source) return false;
    std::vector<Rel> out;
    while (!in.empty()) {
        char kind = in.front();
        in.remove_prefix(1);
        std::string_view type, target;
        if (!TakeText(in, &type) || !TakeText(in, &target)) return false;
        out.push_back(Rel{std::string(type), std::string(target), kind == 'x'});
    }
    // The read spared counts as made.
    counted_ += inflated;
    // With a budget of 1000, 900 bytes inflated and counted_ now at 150, the sum of 1050 fails as
    // a second real read would.
    uint64_t budget = options_.maxPackageBytes ? options_.maxPackageBytes : DefaultPackageInflateLimit(archive_.FileSize());
    if (inflated > 0 && archive_.Inflated() + counted_ > budget)
        Fail(kPackageErrorTooLarge, "reading part " + Q(e.name) + ", the package inflates beyond its limit of " +
                                        std::to_string(budget) + " bytes in all");
    *rels = std::move(out);
    return true;
}

std::string Reader::ContentTypeOf(const Entry& e) {
    if (e.type) return types_[e.type - 1];
    auto d = defaults_.find(ToLowerAscii(ExtensionOf(e.name)));
    if (d != defaults_.end()) return d->second;
    return {};
}

std::vector<Rel> Reader::ReadRels(std::string_view source, const std::string& relsName) {
    std::vector<Rel> rels;
    std::optional<Entry> e = Lookup(relsName);
    // When the relationships part is absent, rels is still empty, which is the valid answer for a
    // source without relationships.
    if (!e || KeptRels(source, *e, &rels)) return rels;
    return ParseRels(source, *e, nullptr);
}

std::vector<Rel> Reader::ParseRels(std::string_view source, const Entry& e, uint64_t* inflated) {
    std::vector<Rel> rels;
    bool badTarget = false;  // the scan stopped at a Target that is no part name
    XmlScanner scanner([&](std::string_view local, std::string_view ns, const std::vector<XmlAttr>& attrs, int depth) {
        if (depth == 0) {
            if (local != "Relationships" || ns != kNsRelationships)
                scanner.Fail("the root element is not Relationships of the relationships namespace");
            return;
        }
        if (depth != 1 || local != "Relationship" || ns != kNsRelationships) return;
        std::string_view type, target, mode;
        for (const XmlAttr& a : attrs) {
            if (!a.ns.empty()) continue;
            if (a.local == "Type") type = a.value;
            if (a.local == "Target") target = a.value;
            if (a.local == "TargetMode") mode = a.value;
        }
        if (target.empty()) return scanner.Fail("a Relationship without Target");
        if (EqualsNoCase(mode, "External")) {
            Rel r;
            r.type = std::string(type);
            r.target = std::string(target);
            r.external = true;
            rels.push_back(std::move(r));
            return;
        }
        // A fragment points inside a part and is no part of its name: page.fpage#top resolves as
        // page.fpage.
        size_t hash = target.find('#');
        std::string_view t = hash == std::string_view::npos ? target : target.substr(0, hash);
        Rel r;
        std::string why;
        if (!ResolvePartName(source, t, &r.target, &why)) {
            badTarget = true;
            return scanner.Fail("the relationship Target " + Q(target) + " " + why);
        }
        r.type = std::string(type);
        rels.push_back(std::move(r));
    });
    try {
        ScanPart(e, scanner, kMaxIndexMarkup, inflated);
    } catch (Failure& f) {
        // Markup errors share one failure code, so badTarget tells a bad name from bad markup. The
        // failure is caught by reference, and the plain throw carries the changed code on.
        if (f.hr == kPackageErrorFormat && badTarget) f.hr = kPackageErrorPartName;
        throw;
    }
    return rels;
}

}  // namespace xpspackage::reading
