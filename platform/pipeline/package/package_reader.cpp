// Package reader: an XPS or OpenXPS package into pipeline parts, one page at a time.
#include "platform/pipeline/package/package_archive.h"
#include "platform/pipeline/package/package_containers.h"
#include "platform/pipeline/package/package_internal.h"
#include "platform/pipeline/package/package_zip.h"
#include "platform/pipeline/runtime.h"
#include "platform/xml/msxml.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <list>
#include <new>
#include <unordered_map>
#include <unordered_set>

using namespace xpspackage;

namespace {

// Markup the reader keeps while it works on it (content types, relationships, the sequence).
constexpr uint64_t kMaxIndexMarkup = 64ull << 20;

enum Use : uint8_t {
    UseSequence = 1,
    UseDocument = 2,
    UsePage = 4,
    UseResource = 8,
    UseTicket = 16,
};

struct Piece {
    uint64_t index;
    uint64_t number;
    bool last;
};

// A part of the package: what the central directory says of it, kept for the whole read.
struct Entry {
    std::string_view name;  // "/" + ZIP item name (pieces joined under their part's name), in the name arena
    uint32_t piece = 0;     // its ZIP entry; for a part in pieces the first of them in the piece list
    uint32_t pieces = 1;
    uint64_t compressed = 0;
    uint16_t type = 0;  // 1 + index of its Override content type; 0: the Default of its extension
    uint8_t use = 0;
    uint8_t refs = 0;  // relationships that name it (2: two or more)
};

struct Rel {
    std::string type;
    std::string target;  // resolved part name; the URI as written for an external target
    bool external = false;
};

bool IsOneOf(std::string_view s, const char* a, const char* b) { return EqualsNoCase(s, a) || EqualsNoCase(s, b); }

bool IsFontType(std::string_view ct) {
    static const char* types[] = {kCtObfuscatedFont, kCtFont, "application/x-font-ttf", "application/x-font-otf",
                                  "application/x-font", "application/font-sfnt", "font/ttf", "font/otf", "font/sfnt"};
    for (const char* t : types)
        if (EqualsNoCase(ct, t)) return true;
    return false;
}

enum class Kind { None, Font, Image, Profile, Dictionary, Thumbnail, Ticket, Other };

class Reader;

// Reads one logical part (all its pieces) in blocks, with the inflation limits.
class PartStream {
public:
    PartStream(const ArchiveReader& archive, const Entry& e, const uint32_t* pieces, const PackageReadOptions& o)
        : archive_(archive), entry_(e), pieces_(pieces), options_(o) {}
    size_t Read(char* buf, size_t cap) {
        while (true) {
            if (!file_) {
                if (piece_ >= entry_.pieces) return 0;
                file_ = archive_.OpenEntry(pieces_[piece_]);
            }
            int64_t n = file_->Read(buf, cap);
            if (n < 0) Fail(kPackageErrorCorrupt, "the ZIP entry of part " + Q(entry_.name) + " is damaged (" + file_->Error() + ")");
            if (n == 0) {
                file_.reset();
                ++piece_;
                continue;
            }
            total_ += static_cast<uint64_t>(n);
            if (total_ > options_.maxPartBytes)
                Fail(kPackageErrorTooLarge, "part " + Q(entry_.name) + " inflates beyond the limit of " +
                                                std::to_string(options_.maxPartBytes) + " bytes");
            uint64_t budget = options_.maxPackageBytes ? options_.maxPackageBytes : DefaultPackageInflateLimit(archive_.FileSize());
            if (archive_.Inflated() > budget)
                Fail(kPackageErrorTooLarge, "reading part " + Q(entry_.name) + ", the package inflates beyond its limit of " +
                                                std::to_string(budget) + " bytes in all");
            uint64_t comp = entry_.compressed ? entry_.compressed : 1;
            if (total_ > options_.ratioFloorBytes && total_ / comp >= options_.maxRatio)
                Fail(kPackageErrorTooLarge, "part " + Q(entry_.name) + " inflates to more than " +
                                                std::to_string(options_.maxRatio) + " times its compressed size of " +
                                                std::to_string(entry_.compressed) + " bytes");
            return static_cast<size_t>(n);
        }
    }
    uint64_t Total() const { return total_; }

private:
    const ArchiveReader& archive_;
    const Entry& entry_;
    const uint32_t* pieces_;
    const PackageReadOptions& options_;
    std::unique_ptr<ArchiveReader::EntryStream> file_;
    uint32_t piece_ = 0;
    uint64_t total_ = 0;
};

// Attribute values of page and dictionary markup that name other parts.
void CollectMarkupRefs(std::string_view local, const std::vector<XmlAttr>& attrs, std::vector<std::string>* refs) {
    auto add = [&](std::string_view v) {
        size_t hash = v.find('#');
        if (hash != std::string_view::npos) v = v.substr(0, hash);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        if (!v.empty()) refs->emplace_back(v);
    };
    auto token = [](std::string_view v, int n) -> std::string_view {
        size_t pos = 0;
        for (int i = 0;; ++i) {
            while (pos < v.size() && (v[pos] == ' ' || v[pos] == '\t' || v[pos] == '\n' || v[pos] == '\r')) ++pos;
            size_t end = pos;
            while (end < v.size() && v[end] != ' ' && v[end] != '\t' && v[end] != '\n' && v[end] != '\r' &&
                   v[end] != '}')
                ++end;
            if (i == n) return v.substr(pos, end - pos);
            if (end >= v.size()) return {};
            pos = end;
        }
    };
    for (const XmlAttr& a : attrs) {
        if (!a.ns.empty()) continue;
        std::string_view v = a.value;
        if (a.local == "FontUri") {
            add(v);
        } else if (a.local == "ImageSource") {
            if (v.rfind("{ColorConvertedBitmap", 0) == 0) {
                add(token(v, 1));
                add(token(v, 2));
            } else if (!v.empty() && v.front() != '{') {
                add(v);
            }
        } else if (a.local == "Source" && local == "ResourceDictionary") {
            add(v);
        } else if (v.rfind("ContextColor ", 0) == 0) {
            add(token(v, 1));
        }
    }
}

class Reader {
public:
    Reader(const char* path, ArchiveReader& archive, IXpsDocumentConsumer* sink, const PackageReadOptions& o)
        : path_(path), archive_(archive), sink_(sink), options_(o) {}
    ~Reader() { cache_.clear(); }

    void Run() {
        Open();
        ReadContentTypes();
        CountRelationshipUses();
        std::vector<Rel> pkgRels = ReadRels("/", "/_rels/.rels");
        const Rel* start = nullptr;
        const Rel* thumb = nullptr;
        for (const Rel& r : pkgRels) {
            if (r.external) continue;
            if (IsOneOf(r.type, kRelFixedRepXps, kRelFixedRepOxps)) {
                if (start) Fail(kPackageErrorFormat, "the package has more than one start part (FixedRepresentation relationship)");
                start = &r;
                flavor_ = EqualsNoCase(r.type, kRelFixedRepOxps) ? XpsFlavor::OpenXps : XpsFlavor::Xps;
            } else if (EqualsNoCase(r.type, kRelThumbnail) && !thumb) {
                thumb = &r;
            }
        }
        if (!start)
            Fail(kPackageErrorFormat,
                 Lookup("/_rels/.rels") ? "no start part: /_rels/.rels has no FixedRepresentation relationship"
                                        : "no start part: the package has no relationships part /_rels/.rels");
        if (options_.flavorRead) *options_.flavorRead = flavor_;
        Entry& seq = Require(start->target, "start part", "/_rels/.rels");
        std::string ct = ContentTypeOf(seq);
        if (!EqualsNoCase(ct, kCtSequence))
            Fail(kPackageErrorFormat, "the start part " + Q(seq.name) + " is not a fixed document sequence (content type " +
                                          Q(ct) + ")");
        seq.use |= UseSequence;
        sequence_ = &seq;

        // The document.
        CheckCancel();
        ComPtr<IPrintWriteStream> stream;
        ComPtr<IXpsDocument> doc = NewPart<IXpsDocument>("/", IID_IXpsDocument, stream);
        CloseStream(stream, "/");
        if (thumb) {
            Entry& t = Require(thumb->target, "thumbnail", "/_rels/.rels");
            ComPtr<IUnknown> part = MakeResource(t, Kind::Thumbnail, nullptr);
            ComPtr<IPartThumbnail> tp = ComQuery<IPartThumbnail>(part);
            if (tp) Check(doc->SetThumbnail(tp), "SetThumbnail of the document");
        }
        Carry(doc.Get(), "/_rels/.rels", pkgRels, [](const Rel& r) {
            return IsOneOf(r.type, kRelFixedRepXps, kRelFixedRepOxps) || EqualsNoCase(r.type, kRelThumbnail);
        });
        Check(sink_->SendXpsDocument(doc), "SendXpsDocument");
        doc = nullptr;

        // The sequence.
        CheckCancel();
        std::vector<Rel> seqRels = ReadRels(seq.name, RelsNameFor(seq.name));
        ComPtr<IPartPrintTicket> ticket;
        std::string seqTicketName;
        for (const Rel& r : seqRels)
            if (!r.external && IsOneOf(r.type, kRelTicketXps, kRelTicketOxps)) {
                seqTicketName = r.target;
                break;
            }
        if (!options_.jobTicket.empty()) {
            ticket = MakeJobTicket(seqTicketName);
        } else if (!seqTicketName.empty()) {
            ticket = MakeTicket(Require(seqTicketName, "print ticket", RelsNameFor(seq.name)));
        }
        ComPtr<IFixedDocumentSequence> fds = NewPart<IFixedDocumentSequence>(seq.name, IID_IFixedDocumentSequence, stream);
        CloseStream(stream, seq.name);
        if (ticket) Check(fds->SetPrintTicket(ticket), "SetPrintTicket of " + Q(seq.name));
        Carry(fds.Get(), RelsNameFor(seq.name), seqRels, IsTicketRel);
        ticket = nullptr;
        std::vector<std::string> docRefs = ReadSequenceMarkup(seq);
        Check(sink_->SendFixedDocumentSequence(fds), "SendFixedDocumentSequence");
        fds = nullptr;
        if (docRefs.empty()) Fail(kPackageErrorFormat, "the fixed document sequence " + Q(seq.name) + " names no document");
        for (const std::string& ref : docRefs) ReadDocument(ref);
    }

private:
    // ---- archive -------------------------------------------------------------------------------
    void Open() {
        std::unordered_map<std::string, std::vector<Piece>> pieces;
        std::unordered_map<std::string, std::string> pieceNames;
        ArchiveReader::OpenError err = ArchiveReader::OpenError::None;
        std::string why;
        bool ok = archive_.OpenArchive(
            path_,
            [&](uint32_t i, std::string_view item, const ArchiveReader::EntryInfo& rec) {
                if (item.empty() || item.back() == '/') return;
                size_t slash = item.rfind('/');
                uint64_t number = 0;
                bool last = false;
                if (slash != std::string_view::npos && ParsePieceName(item.substr(slash + 1), &number, &last)) {
                    std::string name = "/" + std::string(item.substr(0, slash));
                    std::string key = PartKey(name);
                    pieces[key].push_back({i, number, last});
                    pieceNames.emplace(key, name);
                    return;
                }
                std::string name = "/" + std::string(item);
                std::string key = PartKey(name);
                if (Entry* other = LookupKey(key))
                    Fail(kPackageErrorPartName, "two ZIP entries name the same part: " + Q(other->name) + " and " + Q(name));
                Entry e;
                e.piece = i;
                e.compressed = rec.compressed;
                AddEntry(e, name, key);
            },
            &err, &why);
        if (!ok) {
            switch (err) {
                case ArchiveReader::OpenError::NotZip: Fail(kPackageErrorFormat, "not a ZIP archive (an XPS package is one)");
                case ArchiveReader::OpenError::NotFound: Fail(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "the file does not exist");
                case ArchiveReader::OpenError::Access: Fail(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), "cannot read the file: " + why);
                case ArchiveReader::OpenError::Memory: Fail(E_OUTOFMEMORY, "out of memory opening the archive");
                default: Fail(kPackageErrorCorrupt, "damaged ZIP archive: " + why);
            }
        }
        for (auto& [key, list] : pieces) {
            const std::string& name = pieceNames[key];
            std::sort(list.begin(), list.end(), [](const Piece& a, const Piece& b) { return a.number < b.number; });
            for (size_t k = 0; k < list.size(); ++k) {
                bool shouldBeLast = k + 1 == list.size();
                if (list[k].number != k || list[k].last != shouldBeLast)
                    Fail(kPackageErrorFormat, "the pieces of interleaved part " + Q(name) +
                                                  " do not run from [0].piece to one [n].last.piece");
            }
            if (LookupKey(key)) Fail(kPackageErrorPartName, "part " + Q(name) + " is stored both whole and in pieces");
            Entry e;
            e.piece = static_cast<uint32_t>(pieceList_.size());
            e.pieces = static_cast<uint32_t>(list.size());
            for (const Piece& p : list) {
                pieceList_.push_back(static_cast<uint32_t>(p.index));
                e.compressed += archive_.Info(static_cast<uint32_t>(p.index)).compressed;
            }
            AddEntry(e, name, key);
        }
    }

    void AddEntry(Entry e, const std::string& name, const std::string& key) {
        e.name = names_.Get(names_.Add(name));
        entries_.push_back(e);
        byKey_.Insert(HashBytes(key), static_cast<uint32_t>(entries_.size() - 1));
    }

    Entry* LookupKey(const std::string& key) {
        int64_t id = byKey_.Find(HashBytes(key), [&](uint32_t i) { return PartKey(entries_[i].name) == key; });
        return id < 0 ? nullptr : &entries_[static_cast<size_t>(id)];
    }

    const uint32_t* PiecesOf(const Entry& e) const { return e.pieces == 1 ? &e.piece : &pieceList_[e.piece]; }

    static bool ParsePieceName(std::string_view seg, uint64_t* number, bool* last) {
        // "[n].piece" or "[n].last.piece", case-insensitive.
        if (seg.size() < 9 || seg[0] != '[') return false;
        size_t close = seg.find(']');
        if (close == std::string_view::npos || close == 1 || close > 12) return false;
        uint64_t n = 0;
        for (size_t i = 1; i < close; ++i) {
            if (seg[i] < '0' || seg[i] > '9') return false;
            n = n * 10 + static_cast<uint64_t>(seg[i] - '0');
        }
        std::string_view rest = seg.substr(close + 1);
        if (EqualsNoCase(rest, ".piece")) {
            *last = false;
        } else if (EqualsNoCase(rest, ".last.piece")) {
            *last = true;
        } else {
            return false;
        }
        *number = n;
        return true;
    }

    Entry* Lookup(std::string_view name) { return LookupKey(PartKey(name)); }

    Entry& Require(const std::string& name, const std::string& what, const std::string& from) {
        Entry* e = Lookup(name);
        if (!e) Fail(kPackageErrorMissing, "the " + what + " " + Q(name) + " named by " + from + " is missing");
        return *e;
    }

    // Streams a part through a scanner; markup the reader keeps may not exceed `limit`.
    void ScanPart(const Entry& e, XmlScanner& scanner, uint64_t limit) {
        PartStream in(archive_, e, PiecesOf(e), options_);
        WorkBuffer buf;
        while (true) {
            size_t n = in.Read(buf.data(), buf.size());
            if (in.Total() > limit)
                Fail(kPackageErrorTooLarge, "part " + Q(e.name) + " is larger than " + std::to_string(limit) + " bytes");
            if (!scanner.Feed(buf.data(), n, n == 0)) Fail(kPackageErrorFormat, "part " + Q(e.name) + ": " + scanner.Error());
            if (n == 0 || scanner.Stopped()) break;
        }
    }

    // ---- content types and relationships ------------------------------------------------------
    void ReadContentTypes() {
        Entry* ct = Lookup("/[Content_Types].xml");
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
                if (Entry* e = Lookup(partName)) e->type = TypeId(type);
            }
        });
        ScanPart(*ct, scanner, kMaxIndexMarkup);
    }

    uint16_t TypeId(std::string_view type) {
        auto it = typeIds_.find(std::string(type));
        if (it != typeIds_.end()) return it->second;
        if (types_.size() >= 0xFFFE) Fail(kPackageErrorFormat, "[Content_Types].xml names too many content types");
        types_.emplace_back(type);
        uint16_t id = static_cast<uint16_t>(types_.size());
        typeIds_.emplace(std::string(type), id);
        return id;
    }

    // Counts the relationships that name each part, from every relationships part of the
    // package: a resource named once is private to its page and leaves the cache with it.
    // Damaged relationships are left to the read that uses them.
    void CountRelationshipUses() {
        for (size_t i = 0; i < entries_.size(); ++i) {
            std::string_view n = entries_[i].name;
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
                    if (Entry* t = Lookup(r.target))
                        if (t->refs < 2) ++t->refs;
                }
            } catch (const Failure&) {
            }
        }
    }

    std::string ContentTypeOf(const Entry& e) {
        if (e.type) return types_[e.type - 1];
        auto d = defaults_.find(ToLowerAscii(ExtensionOf(e.name)));
        if (d != defaults_.end()) return d->second;
        return {};
    }

    // Relationships of `source` ("/" for the package); a part without a relationships part has none.
    std::vector<Rel> ReadRels(std::string_view source, const std::string& relsName) {
        std::vector<Rel> rels;
        Entry* e = Lookup(relsName);
        if (!e) return rels;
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
            if (!ResolvePartName(source, t, &r.target, &why))
                return scanner.Fail("the relationship Target " + Q(target) + " " + why);
            r.type = std::string(type);
            rels.push_back(std::move(r));
        });
        try {
            ScanPart(*e, scanner, kMaxIndexMarkup);
        } catch (Failure& f) {
            if (f.hr == kPackageErrorFormat && scanner.Failed() && scanner.Error().rfind("the relationship Target", 0) == 0)
                f.hr = kPackageErrorPartName;
            throw;
        }
        return rels;
    }

    // ---- parts ---------------------------------------------------------------------------------
    void CheckCancel() {
        if (options_.cancel && options_.cancel->load()) Fail(kPackageErrorCancelled, "reading was cancelled");
    }

    void Check(HRESULT hr, const std::string& what) {
        if (FAILED(hr)) Fail(hr, what + " failed: " + HrText(hr));
    }

    template <class T>
    ComPtr<T> NewPart(std::string_view name, REFIID iid, ComPtr<IPrintWriteStream>& stream) {
        std::u16string wide = WideFromUtf8(name);
        void* raw = nullptr;
        IPrintWriteStream* s = nullptr;
        HRESULT hr = sink_->GetNewEmptyPart(wide.c_str(), iid, &raw, &s);
        ComPtr<T> part;
        part.Attach(static_cast<T*>(raw));
        ComPtr<IPrintWriteStream> held;
        held.Attach(s);
        if (FAILED(hr) || !part || !held)
            Fail(FAILED(hr) ? hr : E_POINTER, "the consumer could not make part " + Q(name) + ": " + HrText(hr));
        stream = std::move(held);
        return part;
    }

    void WriteAll(IPrintWriteStream* s, const char* data, size_t n, std::string_view name) {
        while (n > 0) {
            ULONG chunk = n > (1u << 30) ? (1u << 30) : static_cast<ULONG>(n);
            ULONG written = 0;
            HRESULT hr = s->WriteBytes(data, chunk, &written);
            if (FAILED(hr)) Fail(hr, "writing the content of part " + Q(name) + " failed: " + HrText(hr));
            if (written == 0) Fail(STG_E_WRITEFAULT, "writing the content of part " + Q(name) + " made no progress");
            data += written;
            n -= written;
        }
    }

    void CloseStream(ComPtr<IPrintWriteStream>& s, std::string_view name) {
        HRESULT hr = s->Close();
        s = nullptr;
        if (FAILED(hr)) Fail(hr, "closing the content of part " + Q(name) + " failed: " + HrText(hr));
    }

    // Copies a part's content into `out`; the first 32 bytes XORed with `key` when given; the
    // bytes also go through `scanner` when given.
    uint64_t CopyContent(const Entry& e, IPrintWriteStream* out, const uint8_t* key, XmlScanner* scanner,
                         std::string* copy = nullptr, uint64_t copyLimit = 0) {
        PartStream in(archive_, e, PiecesOf(e), options_);
        WorkBuffer buf;
        uint64_t offset = 0;
        while (true) {
            size_t n = in.Read(buf.data(), buf.size());
            if (n > 0 && key && offset < 32) {
                uint8_t head[32];
                size_t k = std::min<size_t>(n, static_cast<size_t>(32 - offset));
                // The head may start in an earlier block: XOR from its true offset.
                std::memset(head, 0, sizeof(head));
                std::memcpy(head + offset, buf.data(), k);
                ObfuscateFontHead(head, static_cast<size_t>(offset + k), key);
                std::memcpy(buf.data(), head + offset, k);
            }
            if (scanner && !scanner->Feed(buf.data(), n, n == 0))
                Fail(kPackageErrorFormat, "part " + Q(e.name) + ": " + scanner->Error());
            if (n == 0) break;
            if (copy) {
                if (copy->size() + n > copyLimit)
                    Fail(kPackageErrorTooLarge, "the print ticket " + Q(e.name) + " is larger than " +
                                                    std::to_string(copyLimit) + " bytes");
                copy->append(buf.data(), n);
            }
            WriteAll(out, buf.data(), n, e.name);
            offset += n;
        }
        return offset;
    }

    ComPtr<IPartPrintTicket> MakeTicket(Entry& e) {
        if (auto cached = FromCache(e.name)) return ComQuery<IPartPrintTicket>(cached->part);
        e.use |= UseTicket;
        ComPtr<IPrintWriteStream> stream;
        ComPtr<IPartPrintTicket> t = NewPart<IPartPrintTicket>(e.name, IID_IPartPrintTicket, stream);
        // A broken ticket is named here; the filters that merge it only get a failure code.
        XmlScanner scanner([&](std::string_view local, std::string_view ns, const std::vector<XmlAttr>&, int depth) {
            if (depth == 0 && (local != "PrintTicket" || ns != kNsPrintSchema))
                scanner.Fail("the root element is not a PrintTicket of the Print Schema framework namespace");
        });
        std::string copy;
        const bool check = static_cast<bool>(options_.checkTicket);
        uint64_t bytes = CopyContent(e, stream, nullptr, &scanner, check ? &copy : nullptr, options_.ticketCheckBytes);
        std::string why;
        if (check && !options_.checkTicket(copy, &why))
            Fail(kPackageErrorFormat, "part " + Q(e.name) + ": not a valid print ticket" + (why.empty() ? "" : ": " + why));
        CloseStream(stream, e.name);
        AddToCache(e.name, t.Get(), bytes, {});
        return t;
    }

    ComPtr<IPartPrintTicket> MakeJobTicket(const std::string& replaced) {
        std::string name = Utf8FromWide(options_.jobTicketUri ? options_.jobTicketUri : u"/Metadata/Job_PT.xml");
        std::string why, resolved;
        if (!ResolvePartName("/", name, &resolved, &why)) Fail(E_INVALIDARG, "the job ticket name " + Q(name) + " " + why);
        name = resolved;
        // Keep clear of a part of the package with that name, unless it is the ticket replaced.
        if (Lookup(name) && PartKey(name) != PartKey(replaced)) {
            std::string ext = ExtensionOf(name);
            std::string stem = ext.empty() ? name : name.substr(0, name.size() - ext.size() - 1);
            for (int i = 1; Lookup(name); ++i) name = stem + "_" + std::to_string(i) + (ext.empty() ? "" : "." + ext);
        }
        ComPtr<IPrintWriteStream> stream;
        ComPtr<IPartPrintTicket> t = NewPart<IPartPrintTicket>(name, IID_IPartPrintTicket, stream);
        WriteAll(stream, options_.jobTicket.data(), options_.jobTicket.size(), name);
        CloseStream(stream, name);
        return t;
    }

    std::vector<std::string> ReadSequenceMarkup(const Entry& seq) {
        std::vector<std::string> refs;
        XmlScanner scanner([&](std::string_view local, std::string_view ns, const std::vector<XmlAttr>& attrs, int depth) {
            bool xpsNs = ns == kNsXps || ns == kNsOpenXps;
            if (depth == 0) {
                if (local != "FixedDocumentSequence" || !xpsNs)
                    scanner.Fail("the root element is not FixedDocumentSequence");
                return;
            }
            if (depth != 1 || local != "DocumentReference" || !xpsNs) return;
            for (const XmlAttr& a : attrs)
                if (a.ns.empty() && a.local == "Source") {
                    refs.emplace_back(a.value);
                    return;
                }
            scanner.Fail("a DocumentReference without Source");
        });
        ScanPart(seq, scanner, kMaxIndexMarkup);
        return refs;
    }

    void ReadDocument(const std::string& ref) {
        CheckCancel();
        std::string name, why;
        if (!ResolvePartName(sequence_->name, ref, &name, &why))
            Fail(kPackageErrorPartName, "the DocumentReference Source " + Q(ref) + " in " + Q(sequence_->name) + " " + why);
        Entry& doc = Require(name, "fixed document", "a DocumentReference in " + Q(sequence_->name));
        std::string ct = ContentTypeOf(doc);
        if (&doc == sequence_ || EqualsNoCase(ct, kCtSequence))
            Fail(kPackageErrorFormat, "cycle: a DocumentReference in " + Q(sequence_->name) + " names the sequence " +
                                          Q(doc.name));
        if (doc.use & UseDocument)
            Fail(kPackageErrorFormat, "the fixed document " + Q(doc.name) + " is referenced twice by the sequence");
        if (!EqualsNoCase(ct, kCtDocument))
            Fail(kPackageErrorFormat, Q(doc.name) + " named by a DocumentReference is not a fixed document (content type " +
                                          Q(ct) + ")");
        doc.use |= UseDocument;

        std::vector<Rel> rels = ReadRels(doc.name, RelsNameFor(doc.name));
        ComPtr<IPartPrintTicket> ticket;
        for (const Rel& r : rels)
            if (!r.external && IsOneOf(r.type, kRelTicketXps, kRelTicketOxps)) {
                ticket = MakeTicket(Require(r.target, "print ticket", RelsNameFor(doc.name)));
                break;
            }
        ComPtr<IPrintWriteStream> stream;
        ComPtr<IFixedDocument> fd = NewPart<IFixedDocument>(doc.name, IID_IFixedDocument, stream);
        CloseStream(stream, doc.name);
        if (ticket) Check(fd->SetPrintTicket(ticket), "SetPrintTicket of " + Q(doc.name));
        Carry(fd.Get(), RelsNameFor(doc.name), rels, IsTicketRel);
        ticket = nullptr;
        Check(sink_->SendFixedDocument(fd), "SendFixedDocument of " + Q(doc.name));
        fd = nullptr;

        // Pages are read while the document markup streams: each PageContent is handled after
        // the block that holds it.
        std::deque<std::string> pending;
        XmlScanner scanner([&](std::string_view local, std::string_view ns, const std::vector<XmlAttr>& attrs, int depth) {
            bool xpsNs = ns == kNsXps || ns == kNsOpenXps;
            if (depth == 0) {
                if (local != "FixedDocument" || !xpsNs) scanner.Fail("the root element is not FixedDocument");
                return;
            }
            if (depth != 1 || local != "PageContent" || !xpsNs) return;
            for (const XmlAttr& a : attrs)
                if (a.ns.empty() && a.local == "Source") {
                    pending.emplace_back(a.value);
                    return;
                }
            scanner.Fail("a PageContent without Source");
        });
        PartStream in(archive_, doc, PiecesOf(doc), options_);
        WorkBuffer buf;
        size_t pages = 0;
        while (true) {
            size_t n = in.Read(buf.data(), buf.size());
            if (!scanner.Feed(buf.data(), n, n == 0)) Fail(kPackageErrorFormat, "part " + Q(doc.name) + ": " + scanner.Error());
            while (!pending.empty()) {
                std::string pageRef = std::move(pending.front());
                pending.pop_front();
                ReadPage(doc, pageRef);
                ++pages;
            }
            if (n == 0) break;
        }
        // A fixed document has at least one page; without one the job would print nothing.
        if (pages == 0) Fail(kPackageErrorFormat, "the fixed document " + Q(doc.name) + " names no page");
    }

    void ReadPage(const Entry& doc, const std::string& ref) {
        CheckCancel();
        std::string name, why;
        if (!ResolvePartName(doc.name, ref, &name, &why))
            Fail(kPackageErrorPartName, "the PageContent Source " + Q(ref) + " in " + Q(doc.name) + " " + why);
        Entry& page = Require(name, "page", "a PageContent in " + Q(doc.name));
        std::string ct = ContentTypeOf(page);
        if (EqualsNoCase(ct, kCtDocument) || EqualsNoCase(ct, kCtSequence))
            Fail(kPackageErrorFormat, "cycle: a PageContent in " + Q(doc.name) + " names " + Q(page.name) +
                                          ", which is not a page but a fixed document or sequence");
        if (page.use & UsePage)
            Fail(kPackageErrorFormat, "the page " + Q(page.name) + " is referenced twice (again in " + Q(doc.name) + ")");
        if (!EqualsNoCase(ct, kCtPage))
            Fail(kPackageErrorFormat, Q(page.name) + " named by a PageContent in " + Q(doc.name) +
                                          " is not a fixed page (content type " + Q(ct) + ")");
        page.use |= UsePage;

        std::string relsName = RelsNameFor(page.name);
        std::vector<Rel> rels = ReadRels(page.name, relsName);
        std::vector<std::pair<std::string, Kind>> resources;  // name, kind forced (thumbnail) or None
        std::string ticketName;
        for (const Rel& r : rels) {
            if (r.external) continue;
            if (IsOneOf(r.type, kRelResourceXps, kRelResourceOxps)) {
                Require(r.target, "resource", relsName);
                resources.emplace_back(r.target, Kind::None);
            } else if (IsOneOf(r.type, kRelTicketXps, kRelTicketOxps)) {
                if (ticketName.empty()) ticketName = r.target;
            } else if (EqualsNoCase(r.type, kRelThumbnail)) {
                Require(r.target, "thumbnail", relsName);
                resources.emplace_back(r.target, Kind::Thumbnail);
            }
        }

        ComPtr<IPrintWriteStream> stream;
        ComPtr<IFixedPage> fp = NewPart<IFixedPage>(page.name, IID_IFixedPage, stream);
        std::vector<std::string> markupRefs;
        XmlScanner scanner([&](std::string_view local, std::string_view ns, const std::vector<XmlAttr>& attrs, int depth) {
            if (depth == 0 && (local != "FixedPage" || (ns != kNsXps && ns != kNsOpenXps)))
                return scanner.Fail("the root element is not FixedPage");
            // The filters find the page by its element name: one FixedPage, without a prefix.
            if (depth == 0 && !scanner.Prefix().empty())
                return scanner.Fail("the root element " + std::string(scanner.Prefix()) +
                                    ":FixedPage has a namespace prefix (the page needs FixedPage in the default namespace)");
            if (static_cast<unsigned>(depth) >= XmlMaxDepth())
                return scanner.Fail("the elements are nested " + std::to_string(depth + 1) +
                                    " levels deep, deeper than the limit of " + std::to_string(XmlMaxDepth()) +
                                    " (line " + std::to_string(scanner.Line()) + ")");
            if (depth > 0 && local == "FixedPage")
                return scanner.Fail("a FixedPage element inside the page (line " + std::to_string(scanner.Line()) + ")");
            CollectMarkupRefs(local, attrs, &markupRefs);
        });
        CopyContent(page, stream, nullptr, &scanner);
        CloseStream(stream, page.name);
        for (const std::string& m : markupRefs) {
            std::string target;
            if (!ResolvePartName(page.name, m, &target, &why))
                Fail(kPackageErrorPartName, "the page " + Q(page.name) + " refers to " + Q(m) + ", which " + why);
            if (!Lookup(target))
                Fail(kPackageErrorMissing, "the resource " + Q(target) + " used by the page " + Q(page.name) + " is missing");
            resources.emplace_back(target, Kind::None);
        }

        std::unordered_set<std::string> attached;
        for (const auto& [res, kind] : resources) AttachResource(fp, page, res, kind, &attached, {});

        if (!ticketName.empty()) {
            ComPtr<IPartPrintTicket> t = MakeTicket(Require(ticketName, "print ticket", relsName));
            Check(fp->SetPrintTicket(t), "SetPrintTicket of " + Q(page.name));
        }
        Carry(fp.Get(), relsName, rels, [](const Rel& r) {
            return IsTicketRel(r) || IsOneOf(r.type, kRelResourceXps, kRelResourceOxps) ||
                   EqualsNoCase(r.type, kRelThumbnail);
        });
        Check(sink_->SendFixedPage(fp), "SendFixedPage of " + Q(page.name));
        fp = nullptr;
        // What only this page uses leaves the cache with it.
        for (const std::string& key : attached)
            if (Entry* e = LookupKey(key); e && e->refs == 1) DropFromCache(key);
        if (!ticketName.empty())
            if (Entry* e = Lookup(ticketName); e && e->refs == 1) DropFromCache(PartKey(e->name));
        ++pagesRead_;
        if (options_.onPage) options_.onPage(pagesRead_);
    }

    static bool IsTicketRel(const Rel& r) { return IsOneOf(r.type, kRelTicketXps, kRelTicketOxps); }

    // Relationships the part interfaces have no place for (core properties, document structure,
    // story fragments, signatures, hyperlinks) go with the part when the sink's parts carry
    // them (IPipelinePart); their target parts are copied as they are stored.
    template <class Modelled>
    void Carry(IUnknown* holder, const std::string& relsName, const std::vector<Rel>& rels, Modelled modelled) {
        ComPtr<IPipelinePart> pp = ComQuery<IPipelinePart>(holder);
        if (!pp) return;
        for (const Rel& r : rels) {
            if (!r.external && modelled(r)) continue;
            std::u16string type = WideFromUtf8(r.type), target = WideFromUtf8(r.target);
            if (r.external) {
                if (!std::any_of(r.target.begin(), r.target.end(), [](char c) { return c == ':'; }) &&
                    r.target.rfind("//", 0) != 0)
                    continue;  // a relative "external" target would name a part after all: not carried
                Check(pp->AddRelationship(type.c_str(), target.c_str(), nullptr, TRUE), "AddRelationship");
                continue;
            }
            Entry& e = Require(r.target, "relationship target", relsName);
            if (e.use & (UseSequence | UseDocument | UsePage)) continue;  // sent as what it is
            target = WideFromUtf8(e.name);
            ComPtr<IPrintWriteStream> stream;
            void* raw = nullptr;
            IPrintWriteStream* s = nullptr;
            HRESULT hr = sink_->GetNewEmptyPart(target.c_str(), IID_IPipelinePart, &raw, &s);
            ComPtr<IPipelinePart> part;
            part.Attach(static_cast<IPipelinePart*>(raw));
            stream.Attach(s);
            if (FAILED(hr) || !part || !stream) continue;  // the sink has no plain parts: dropped
            std::u16string ct = WideFromUtf8(ContentTypeOf(e));
            if (!ct.empty()) Check(part->SetContentType(ct.c_str()), "SetContentType of " + Q(e.name));
            CopyContent(e, stream, nullptr, nullptr);
            CloseStream(stream, e.name);
            Check(pp->AddRelationship(type.c_str(), target.c_str(), part.Get(), FALSE), "AddRelationship");
        }
    }

    Kind KindOf(const Entry& page, const Entry& res, Kind forced, std::string* ct) {
        *ct = ContentTypeOf(res);
        if (&res == &page)
            Fail(kPackageErrorFormat, "cycle: the page " + Q(page.name) + " names itself as its resource");
        if (EqualsNoCase(*ct, kCtPage) || EqualsNoCase(*ct, kCtDocument) || EqualsNoCase(*ct, kCtSequence))
            Fail(kPackageErrorFormat, "cycle: the page " + Q(page.name) + " names the page or document " + Q(res.name) +
                                          " as its resource");
        if (forced != Kind::None) return forced;
        if (IsFontType(*ct)) return Kind::Font;
        if (ToLowerAscii(*ct).rfind("image/", 0) == 0) return Kind::Image;
        if (EqualsNoCase(*ct, kCtColorProfile) || EqualsNoCase(*ct, "application/vnd.iccprofile")) return Kind::Profile;
        if (EqualsNoCase(*ct, kCtDictionary)) return Kind::Dictionary;
        // A print ticket is no resource to draw with; any other part the page needs goes with it.
        if (EqualsNoCase(*ct, kCtTicket)) return Kind::None;
        return Kind::Other;
    }

    // Attaches the resource `name` to the page, and for a resource dictionary the parts it uses.
    void AttachResource(IFixedPage* fp, const Entry& page, const std::string& name, Kind forced,
                        std::unordered_set<std::string>* attached, std::vector<std::string> chain) {
        std::string key = PartKey(name);
        if (!attached->insert(key).second) return;
        Entry& res = *Lookup(name);
        std::string ct;
        Kind kind = KindOf(page, res, forced, &ct);
        if (kind == Kind::None) return;  // a resource of a kind pages have no place for
        if (res.use & (UseSequence | UseDocument | UsePage))
            Fail(kPackageErrorFormat, "cycle: " + Q(res.name) + " is used both as a resource and as a page or document");
        std::vector<std::string> nested;
        ComPtr<IUnknown> part;
        if (auto cached = FromCache(res.name)) {
            part = cached->part;
            nested = cached->nested;
        } else {
            part = MakeResource(res, kind, &nested);
        }
        Check(fp->SetPagePart(part), "SetPagePart of " + Q(res.name) + " on " + Q(page.name));
        if (!nested.empty()) {
            chain.push_back(key);
            for (const std::string& n : nested) {
                for (const std::string& c : chain)
                    if (c == PartKey(n))
                        Fail(kPackageErrorFormat, "cycle: the resource dictionary " + Q(res.name) + " refers back to " + Q(n));
                AttachResource(fp, page, n, Kind::None, attached, chain);
            }
        }
    }

    ComPtr<IUnknown> MakeResource(Entry& res, Kind kind, std::vector<std::string>* nested) {
        res.use |= UseResource;
        std::string ct = ContentTypeOf(res);
        ComBstr ctb(WideFromUtf8(ct).c_str());
        ComPtr<IPrintWriteStream> stream;
        ComPtr<IUnknown> part;
        uint8_t key[16];
        bool obfuscated = false;
        std::vector<std::string> refs;
        std::unique_ptr<XmlScanner> scanner;
        switch (kind) {
            case Kind::Font: {
                ComPtr<IPartFont> f = NewPart<IPartFont>(res.name, IPartFont::kIid, stream);
                Check(f->SetFontContent(ctb), "SetFontContent of " + Q(res.name));
                if (EqualsNoCase(ct, kCtObfuscatedFont)) {
                    if (!FontKeyFromPartName(std::string(res.name), key))
                        Fail(kPackageErrorFormat, "the obfuscated font " + Q(res.name) +
                                                      " has no GUID in its name to derive its key from");
                    obfuscated = true;
                    Check(f->SetFontOptions(Font_Obfusticate), "SetFontOptions of " + Q(res.name));
                }
                part = f.Get();
                break;
            }
            case Kind::Image: {
                ComPtr<IPartImage> p = NewPart<IPartImage>(res.name, IPartImage::kIid, stream);
                Check(p->SetImageContent(ctb), "SetImageContent of " + Q(res.name));
                part = p.Get();
                break;
            }
            case Kind::Thumbnail: {
                ComPtr<IPartThumbnail> p = NewPart<IPartThumbnail>(res.name, IPartThumbnail::kIid, stream);
                Check(p->SetThumbnailContent(ctb), "SetThumbnailContent of " + Q(res.name));
                part = p.Get();
                break;
            }
            case Kind::Profile: part = NewPart<IPartColorProfile>(res.name, IPartColorProfile::kIid, stream).Get(); break;
            case Kind::Dictionary: {
                part = NewPart<IPartResourceDictionary>(res.name, IPartResourceDictionary::kIid, stream).Get();
                scanner = std::make_unique<XmlScanner>(
                    [&](std::string_view local, std::string_view, const std::vector<XmlAttr>& attrs, int) {
                        CollectMarkupRefs(local, attrs, &refs);
                    });
                break;
            }
            case Kind::Other: {
                part = NewPart<IPartBase>(res.name, IID_IPartBase, stream).Get();
                ComPtr<IPipelinePart> pp = ComQuery<IPipelinePart>(part);
                std::u16string wide = WideFromUtf8(ct);
                if (pp && !wide.empty()) Check(pp->SetContentType(wide.c_str()), "SetContentType of " + Q(res.name));
                break;
            }
            default: Fail(E_UNEXPECTED, "no part kind for " + Q(res.name));
        }
        uint64_t bytes = CopyContent(res, stream, obfuscated ? key : nullptr, scanner.get());
        CloseStream(stream, res.name);
        std::vector<std::string> resolved;
        for (const std::string& r : refs) {
            std::string target, why;
            if (!ResolvePartName(res.name, r, &target, &why))
                Fail(kPackageErrorPartName, "the resource dictionary " + Q(res.name) + " refers to " + Q(r) + ", which " + why);
            if (!Lookup(target))
                Fail(kPackageErrorMissing, "the resource " + Q(target) + " used by " + Q(res.name) + " is missing");
            resolved.push_back(target);
        }
        if (nested) *nested = resolved;
        AddToCache(res.name, part.Get(), bytes, std::move(resolved));
        return part;
    }

    // ---- shared-part cache ---------------------------------------------------------------------
    struct Cached {
        ComPtr<IUnknown> part;
        uint64_t bytes = 0;
        std::vector<std::string> nested;
        std::list<std::string>::iterator lru;
    };

    Cached* FromCache(std::string_view name) {
        auto it = cache_.find(PartKey(name));
        if (it == cache_.end()) return nullptr;
        lru_.splice(lru_.begin(), lru_, it->second.lru);
        return &it->second;
    }

    void DropFromCache(const std::string& key) {
        auto it = cache_.find(key);
        if (it == cache_.end()) return;
        cacheBytes_ -= it->second.bytes;
        lru_.erase(it->second.lru);
        cache_.erase(it);
    }

    void AddToCache(std::string_view name, IUnknown* part, uint64_t bytes, std::vector<std::string> nested) {
        std::string key = PartKey(name);
        if (cache_.count(key)) return;
        lru_.push_front(key);
        Cached c;
        c.part = part;
        c.bytes = bytes;
        c.nested = std::move(nested);
        c.lru = lru_.begin();
        cache_.emplace(key, std::move(c));
        cacheBytes_ += bytes;
        while (cacheBytes_ > options_.resourceCacheBytes && lru_.size() > 1) {
            auto victim = cache_.find(lru_.back());
            cacheBytes_ -= victim->second.bytes;
            cache_.erase(victim);
            lru_.pop_back();
        }
    }

    const char* path_;
    ArchiveReader& archive_;
    IXpsDocumentConsumer* sink_;
    const PackageReadOptions& options_;
    NameArena names_;
    ChunkedVector<Entry> entries_;
    std::vector<uint32_t> pieceList_;
    IdIndex byKey_;
    std::unordered_map<std::string, std::string> defaults_;
    std::vector<std::string> types_;
    std::unordered_map<std::string, uint16_t> typeIds_;
    Entry* sequence_ = nullptr;
    XpsFlavor flavor_ = XpsFlavor::Xps;
    unsigned pagesRead_ = 0;
    std::unordered_map<std::string, Cached> cache_;
    std::list<std::string> lru_;
    uint64_t cacheBytes_ = 0;
};

}  // namespace

HRESULT ReadXpsPackage(const char* path, IXpsDocumentConsumer* sink, const PackageReadOptions& options,
                       std::string* error) {
    if (!path || !sink) {
        if (error) *error = "no package path or no consumer";
        return E_POINTER;
    }
    return RunPackageJob(error, "unexpected failure while reading the package", [&] {
        ZipReader zip;
        Reader reader(path, zip, sink, options);
        reader.Run();
    });
}
