// Internals of the package reader, shared by its files: the part index entries, the stream of
// one part's bytes and the Reader class.
#pragma once

#include "platform/pipeline/package/package_archive.h"
#include "platform/pipeline/package/package_containers.h"
#include "platform/pipeline/package/package_internal.h"
#include "platform/pipeline/package/package_zip.h"

#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace xpspackage::reading {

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

// A part of the package: what the central directory says of it, and what the read found out.
// A copy read from the part index; the index keeps the name and ZIP fields out of memory.
struct Entry {
    std::string name;       // "/" + ZIP item name (pieces joined under their part's name)
    uint32_t id = 0;        // its number in the part index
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

inline bool IsOneOf(std::string_view s, const char* a, const char* b) { return EqualsNoCase(s, a) || EqualsNoCase(s, b); }

enum class Kind { None, Font, Image, Profile, Dictionary, Thumbnail, Ticket, Other };

// Reads one logical part (all its pieces) in blocks, with the inflation limits; `counted` is
// what the package inflated beyond the archive's own count (parts whose second read was spared).
class PartStream {
public:
    PartStream(const ArchiveReader& archive, const Entry& e, const uint32_t* pieces, const PackageReadOptions& o,
               uint64_t counted)
        : archive_(archive), entry_(e), pieces_(pieces), options_(o), counted_(counted) {}
    size_t Read(char* buf, size_t cap);
    uint64_t Total() const { return total_; }

private:
    const ArchiveReader& archive_;
    const Entry& entry_;
    const uint32_t* pieces_;
    const PackageReadOptions& options_;
    uint64_t counted_;
    std::unique_ptr<ArchiveReader::EntryStream> file_;
    uint32_t piece_ = 0;
    uint64_t total_ = 0;
};

// Attribute values of page and dictionary markup that name other parts.
void CollectMarkupRefs(std::string_view local, const std::vector<XmlAttr>& attrs, std::vector<std::string>* refs);

class Reader {
public:
    Reader(const char* path, ArchiveReader& archive, IXpsDocumentConsumer* sink, const PackageReadOptions& o)
        : path_(path), archive_(archive), sink_(sink), options_(o) {}
    ~Reader() { cache_.clear(); }

    void Run();

private:
    // ---- archive -------------------------------------------------------------------------------
    void Open();

    void AddEntry(const Entry& e);

    // Entry `id` of the part index (its name, ZIP fields and state).
    Entry LoadEntry(uint32_t id) const;
    // The name of entry `id`, valid until the next load.
    std::string_view LoadRecord(uint32_t id) const;

    std::optional<Entry> LookupKey(const std::string& key) const;

    const uint32_t* PiecesOf(const Entry& e) const { return e.pieces == 1 ? &e.piece : &pieceList_[e.piece]; }

    static bool ParsePieceName(std::string_view seg, uint64_t* number, bool* last);

    std::optional<Entry> Lookup(std::string_view name) const { return LookupKey(PartKey(name)); }

    PartStream StreamOf(const Entry& e) const { return PartStream(archive_, e, PiecesOf(e), options_, counted_); }

    // Changes of an entry's state, kept in the index and in the copy `e`.
    void MarkUse(Entry& e, uint8_t use);
    void SetType(Entry& e, uint16_t type);
    void CountRef(Entry& e);

    // The entry of `name`; missing, the failure says it is named by `from` (and `fromPart`).
    Entry Require(const std::string& name, const char* what, std::string_view from, std::string_view fromPart = {});

    // Streams a part through a scanner; markup the reader keeps may not exceed `limit`. The
    // bytes inflated, into `inflated` when not null.
    void ScanPart(const Entry& e, XmlScanner& scanner, uint64_t limit, uint64_t* inflated = nullptr);

    // ---- content types and relationships ------------------------------------------------------
    void ReadContentTypes();

    uint16_t TypeId(std::string_view type);

    // Counts the relationships that name each part, from every relationships part of the
    // package: a resource named once is private to its page and leaves the cache with it.
    // Damaged relationships are left to the read that uses them.
    void CountRelationshipUses();

    std::string ContentTypeOf(const Entry& e);

    // Relationships of `source` ("/" for the package); a part without a relationships part has none.
    std::vector<Rel> ReadRels(std::string_view source, const std::string& relsName);
    std::vector<Rel> ParseRels(std::string_view source, const Entry& e, uint64_t* inflated);
    // The relationships CountRelationshipUses read from entry `e` for `source`, when it kept
    // them; their second read is then counted against the inflation limit as if it were made.
    bool KeptRels(std::string_view source, const Entry& e, std::vector<Rel>* rels);

    // ---- parts ---------------------------------------------------------------------------------
    void CheckCancel();

    // Fails unless `hr` succeeded, with "`call` of 'part' on 'onPart' failed"; the message is
    // made only then.
    void Check(HRESULT hr, std::string_view call, std::string_view part = {}, std::string_view onPart = {});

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

    void WriteAll(IPrintWriteStream* s, const char* data, size_t n, std::string_view name);

    void CloseStream(ComPtr<IPrintWriteStream>& s, std::string_view name);

    // Copies a part's content into `out`; the first 32 bytes XORed with `key` when given; the
    // bytes also go through `scanner` when given.
    uint64_t CopyContent(const Entry& e, IPrintWriteStream* out, const uint8_t* key, XmlScanner* scanner,
                         std::string* copy = nullptr, uint64_t copyLimit = 0);

    ComPtr<IPartPrintTicket> MakeTicket(Entry e);

    ComPtr<IPartPrintTicket> MakeJobTicket(const std::string& replaced);

    std::vector<std::string> ReadSequenceMarkup(const Entry& seq);

    void ReadDocument(const std::string& ref);

    void ReadPage(const Entry& doc, const std::string& ref);

    static bool IsTicketRel(const Rel& r) { return IsOneOf(r.type, kRelTicketXps, kRelTicketOxps); }

    // Relationships the part interfaces have no place for (core properties, document structure,
    // story fragments, signatures, hyperlinks) go with the part when the sink's parts carry
    // them (IPipelinePart); their target parts are copied as they are stored.
    template <class Modelled>
    void Carry(IUnknown* holder, const std::string& relsName, const std::vector<Rel>& rels, Modelled modelled);

    Kind KindOf(const Entry& page, const Entry& res, Kind forced, std::string* ct);

    // Attaches the resource `name` to the page, and for a resource dictionary the parts it uses.
    void AttachResource(IFixedPage* fp, const Entry& page, const std::string& name, Kind forced,
                        std::unordered_set<std::string>* attached, std::vector<std::string> chain);

    ComPtr<IUnknown> MakeResource(Entry& res, Kind kind, std::vector<std::string>* nested);

    // ---- shared-part cache ---------------------------------------------------------------------
    struct Cached {
        ComPtr<IUnknown> part;
        uint64_t bytes = 0;
        std::vector<std::string> nested;
        std::list<std::string>::iterator lru;
    };

    Cached* FromCache(std::string_view name);

    void DropFromCache(const std::string& key);

    void AddToCache(std::string_view name, IUnknown* part, uint64_t bytes, std::vector<std::string> nested);

    const char* path_;
    ArchiveReader& archive_;
    IXpsDocumentConsumer* sink_;
    const PackageReadOptions& options_;
    // What an entry's read changes, in memory; the rest of it is in entries_.
    struct State {
        uint16_t type = 0;
        uint8_t use = 0;
        uint8_t refs = 0;
    };
    SpilledStrings entries_;  // per entry its piece, pieces and compressed size, then its name
    mutable std::string record_;  // the last record loaded
    // Per entry, what CountRelationshipUses read from it ("" when nothing is kept): its bytes
    // inflated, the source, then the relationships.
    SpilledStrings keptRels_;
    uint64_t counted_ = 0;  // bytes of reads spared, counted as inflated
    ChunkedVector<State> states_;
    std::vector<uint32_t> pieceList_;
    IdIndex byKey_;
    std::unordered_map<std::string, std::string> defaults_;
    std::vector<std::string> types_;
    std::unordered_map<std::string, uint16_t> typeIds_;
    Entry sequence_;  // the start part
    XpsFlavor flavor_ = XpsFlavor::Xps;
    unsigned pagesRead_ = 0;
    std::unordered_map<std::string, Cached> cache_;
    std::list<std::string> lru_;
    uint64_t cacheBytes_ = 0;
};

}  // namespace xpspackage::reading

namespace xpspackage {
// ReadXpsPackage over any archive: `archive` opens `path` and gives the parts' bytes.
HRESULT ReadPackageFrom(ArchiveReader& archive, const char* path, IXpsDocumentConsumer* sink,
                        const PackageReadOptions& options, PackageFailure* failure);
}  // namespace xpspackage
