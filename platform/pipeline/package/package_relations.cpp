// Package reader, content types and relationships of the parts.
#include "platform/pipeline/package/package_reader.h"


namespace xpspackage::reading {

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
            defaults_[ToLowerAscii(ext)] = std::string(type);
        } else if (local == "Override") {
            if (partName.empty() || type.empty()) return scanner.Fail("an Override without PartName or ContentType");
            if (auto e = Lookup(partName)) SetType(*e, TypeId(type));
        }
    });
    ScanPart(*ct, scanner, kMaxIndexMarkup);
}

uint16_t Reader::TypeId(std::string_view type) {
    auto it = typeIds_.find(std::string(type));
    if (it != typeIds_.end()) return it->second;
    if (types_.size() >= 0xFFFE) Fail(kPackageErrorFormat, "[Content_Types].xml names too many content types");
    types_.emplace_back(type);
    uint16_t id = static_cast<uint16_t>(types_.size());
    typeIds_.emplace(std::string(type), id);
    return id;
}

void Reader::CountRelationshipUses() {
    for (uint32_t i = 0; i < entries_.Count(); ++i) {
        std::string n = LoadEntry(i).name;
        size_t slash = n.rfind('/');
        if (slash == std::string_view::npos || slash < 6 || !EqualsNoCase(n.substr(slash - 6, 6), "/_rels") ||
            n.size() - slash - 1 <= 5 || !EqualsNoCase(n.substr(n.size() - 5), ".rels"))
            continue;
        std::string source = std::string(n.substr(0, slash - 6)) + "/" + std::string(n.substr(slash + 1, n.size() - slash - 6));
        CheckCancel();
        try {
            for (const Rel& r : ReadRels(source, std::string(n))) {
                if (r.external) continue;
                if (!IsOneOf(r.type, kRelResourceXps, kRelResourceOxps) && !IsOneOf(r.type, kRelTicketXps, kRelTicketOxps) &&
                    !EqualsNoCase(r.type, kRelThumbnail))
                    continue;
                if (auto t = Lookup(r.target)) CountRef(*t);
            }
        } catch (const Failure&) {
        }
    }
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
    if (!e) return rels;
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
        ScanPart(*e, scanner, kMaxIndexMarkup);
    } catch (Failure& f) {
        if (f.hr == kPackageErrorFormat && badTarget) f.hr = kPackageErrorPartName;
        throw;
    }
    return rels;
}

}  // namespace xpspackage::reading
