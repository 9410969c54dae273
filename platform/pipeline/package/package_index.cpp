// Package reader, part index: the ZIP entries as parts, interleaved pieces joined, names looked up.
#include "platform/pipeline/package/package_reader.h"

#include <algorithm>
#include <cstring>

namespace xpspackage::reading {

// Joins the pieces of a part into one run of bytes. An entry that ends is closed and the loop goes
// on with the next piece, so 0 comes back only at the end of the part. Each block is measured
// against the limits before the caller sees it.
size_t PartStream::Read(char* buf, size_t cap) {
    while (true) {
        if (!file_) {
            if (piece_ >= entry_.pieces) return 0;
            file_ = archive_.OpenEntry(pieces_[piece_]);
        }
        int64_t n = file_->Read(buf, cap);
        if (n < 0) FailPart(kPackageErrorCorrupt, entry_.name, "the ZIP entry of part " + Q(entry_.name) + " is damaged (" + file_->Error() + ")");
        if (n == 0) {
            file_.reset();
            ++piece_;
            continue;
        }
        total_ += static_cast<uint64_t>(n);
        if (total_ > options_.maxPartBytes)
            FailPart(kPackageErrorTooLarge, entry_.name, "part " + Q(entry_.name) + " inflates beyond the limit of " +
                                            std::to_string(options_.maxPartBytes) + " bytes");
        // A maxPackageBytes of 0 means the limit is worked out from the size of the archive file.
        // Inflated() covers all streams of the archive, so parts that each keep to their own limit
        // can still exceed this one together.
        uint64_t budget = options_.maxPackageBytes ? options_.maxPackageBytes : DefaultPackageInflateLimit(archive_.FileSize());
        if (archive_.Inflated() + counted_ > budget)
            Fail(kPackageErrorTooLarge, "reading part " + Q(entry_.name) + ", the package inflates beyond its limit of " +
                                            std::to_string(budget) + " bytes in all");
        // A stored size of 0 counts as 1, which keeps the division defined. With 1,000 compressed
        // bytes and a maxRatio of 100, a total of 99,999 passes (quotient 99) and 100,000 fails,
        // provided the total is above ratioFloorBytes.
        uint64_t comp = entry_.compressed ? entry_.compressed : 1;
        if (total_ > options_.ratioFloorBytes && total_ / comp >= options_.maxRatio)
            FailPart(kPackageErrorTooLarge, entry_.name, "part " + Q(entry_.name) + " inflates to more than " +
                                            std::to_string(options_.maxRatio) + " times its compressed size of " +
                                            std::to_string(entry_.compressed) + " bytes");
        return static_cast<size_t>(n);
    }
}

void Reader::Open() {
    // Pieces may be listed in any order and between other entries, so they are gathered by part
    // key and joined only after the listing has ended. pieceNames keeps the first spelling met.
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
            // "Documents/1.fpage/[0].piece" becomes piece 0 of the part "/Documents/1.fpage".
            if (slash != std::string_view::npos && ParsePieceName(item.substr(slash + 1), &number, &last)) {
                std::string name = "/" + std::string(item.substr(0, slash));
                std::string key = PartKey(name);
                pieces[key].push_back({i, number, last});
                pieceNames.emplace(key, name);
                return;
            }
            Entry e;
            e.name = "/" + std::string(item);
            std::string key = PartKey(e.name);
            // Keys are compared, not spellings: "a%41.xml" and "AA.xml" both give "/aa.xml", so
            // the second one is refused.
            if (auto other = LookupKey(key))
                Fail(kPackageErrorPartName, "two ZIP entries name the same part: " + Q(other->name) + " and " + Q(e.name));
            e.piece = i;
            e.compressed = rec.compressed;
            AddEntry(e);
        },
        &err, &why);
    if (!ok) {
        switch (err) {
            case ArchiveReader::OpenError::NotZip: Fail(kPackageErrorFormat, "not a ZIP archive (an XPS package is one)");
            case ArchiveReader::OpenError::Truncated: Fail(kPackageErrorCorrupt, why);
            case ArchiveReader::OpenError::NotFound: Fail(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "the file does not exist");
            case ArchiveReader::OpenError::Access: Fail(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), "cannot read the file: " + why);
            case ArchiveReader::OpenError::Memory: Fail(E_OUTOFMEMORY, "out of memory opening the archive");
            default: Fail(kPackageErrorCorrupt, "damaged ZIP archive: " + why);
        }
    }
    for (auto& [key, list] : pieces) {
        const std::string& name = pieceNames[key];
        std::sort(list.begin(), list.end(), [](const Piece& a, const Piece& b) { return a.number < b.number; });
        // After the sort each number must equal its position. Numbers 0, 1, 1 fail at position 2
        // and numbers 0, 2 at position 1, so gaps and duplicates need no test of their own.
        for (size_t k = 0; k < list.size(); ++k) {
            bool shouldBeLast = k + 1 == list.size();
            if (list[k].number != k || list[k].last != shouldBeLast)
                Fail(kPackageErrorFormat, "the pieces of interleaved part " + Q(name) +
                                              " do not run from [0].piece to one [n].last.piece");
        }
        if (LookupKey(key)) Fail(kPackageErrorPartName, "part " + Q(name) + " is stored both whole and in pieces");
        Entry e;
        e.name = name;
        // For a joined part `piece` is the position of its first entry in pieceList_, while for a
        // whole part it is the ZIP index itself.
        e.piece = static_cast<uint32_t>(pieceList_.size());
        e.pieces = static_cast<uint32_t>(list.size());
        for (const Piece& p : list) {
            pieceList_.push_back(static_cast<uint32_t>(p.index));
            e.compressed += archive_.Info(static_cast<uint32_t>(p.index)).compressed;
        }
        AddEntry(e);
    }
}

namespace {

// The ZIP fields of an entry as the part index keeps them, before its name.
struct Stored {
    // The fields are copied raw into the front of each record and back out, so writer and reader
    // must share this layout.
    uint32_t piece;
    uint32_t pieces;
    uint64_t compressed;
};

}  // namespace

void Reader::AddEntry(const Entry& e) {
    // Ids therefore end at 0xFFFFFFFE, because IdIndex marks its empty slots with 0xFFFFFFFF.
    if (entries_.Count() >= 0xFFFFFFFFull) Fail(kPackageErrorFormat, "the package has too many parts");
    Stored f{e.piece, e.pieces, e.compressed};
    std::string record(reinterpret_cast<const char*>(&f), sizeof(f));
    record += e.name;
    std::string why;
    if (!entries_.Add(record, &why)) Fail(STG_E_WRITEFAULT, "keeping the part index failed: " + why);
    states_.push_back(State{});
    // The new id is the last position in entries_. The record, its State and its index slot must
    // be added together, since states_ is read by the same id.
    byKey_.Insert(HashBytes(PartKey(e.name)), static_cast<uint32_t>(entries_.Count() - 1));
}

// Returns the name behind the Stored fields as a view into record_, which the next call
// overwrites. Copy the name if it has to last longer.
std::string_view Reader::LoadRecord(uint32_t id) const {
    if (!entries_.Get(id, &record_) || record_.size() < sizeof(Stored))
        Fail(STG_E_READFAULT, "cannot read back the part index (entry " + std::to_string(id) + ")");
    return std::string_view(record_).substr(sizeof(Stored));
}

Entry Reader::LoadEntry(uint32_t id) const {
    Entry e;
    // This call also fills record_, which the memcpy below reads, so it has to come first.
    e.name = LoadRecord(id);
    Stored f;
    std::memcpy(&f, record_.data(), sizeof(f));
    e.id = id;
    e.piece = f.piece;
    e.pieces = f.pieces;
    e.compressed = f.compressed;
    const State& s = states_[id];
    e.type = s.type;
    e.use = s.use;
    e.refs = s.refs;
    return e;
}

std::optional<Entry> Reader::LookupKey(const std::string& key) const {
    // Different keys can share a hash fragment, so each candidate's name is read back and compared
    // with the key.
    int64_t id = byKey_.Find(HashBytes(key), [&](uint32_t i) { return HasPartKey(LoadRecord(i), key); });
    if (id < 0) return std::nullopt;
    return LoadEntry(static_cast<uint32_t>(id));
}

// An Entry is a copy, so the flag goes into both the caller's copy and the stored state. Otherwise
// later lookups would miss it.
void Reader::MarkUse(Entry& e, uint8_t use) {
    e.use |= use;
    states_[e.id].use |= use;
}

void Reader::SetType(Entry& e, uint16_t type) {
    e.type = type;
    states_[e.id].type = type;
}

void Reader::CountRef(Entry& e) {
    // The count stops at 2, which tells none, one and several apart. The stored value follows the
    // caller's copy.
    if (e.refs < 2) ++e.refs;
    states_[e.id].refs = e.refs;
}

bool Reader::ParsePieceName(std::string_view seg, uint64_t* number, bool* last) {
    // "[n].piece" or "[n].last.piece", case-insensitive.
    if (seg.size() < 9 || seg[0] != '[') return false;
    // At most 11 digits fit before the bracket, so the number cannot overflow 64 bits. The outputs
    // are written only on success.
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

Entry Reader::Require(const std::string& name, const char* what, std::string_view from, std::string_view fromPart) {
    std::optional<Entry> e = Lookup(name);
    if (!e)
        Fail(kPackageErrorMissing, "the " + std::string(what) + " " + Q(name) + " named by " + std::string(from) +
                                       (fromPart.empty() ? "" : " " + Q(fromPart)) + " is missing");
    return *e;
}

// Feeds the part to the scanner block by block, so the whole text is never held at once. If the
// scanner stops early the rest stays unread, and `*inflated` is then the bytes read so far.
void Reader::ScanPart(const Entry& e, XmlScanner& scanner, uint64_t limit, uint64_t* inflated) {
    PartStream in = StreamOf(e);
    WorkBuffer buf;
    while (true) {
        size_t n = in.Read(buf.data(), buf.size());
        if (in.Total() > limit)
            FailPart(kPackageErrorTooLarge, e.name, "part " + Q(e.name) + " is larger than " + std::to_string(limit) + " bytes");
        // The empty read at the end is fed as well, as the final call, which lets the scanner
        // report markup that is cut short.
        if (!scanner.Feed(buf.data(), n, n == 0)) FailPart(kPackageErrorFormat, e.name, "part " + Q(e.name) + ": " + scanner.Error());
        if (n == 0 || scanner.Stopped()) break;
    }
    if (inflated) *inflated = in.Total();
}

}  // namespace xpspackage::reading
