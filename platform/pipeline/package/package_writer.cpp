// Package writer: pipeline parts into an XPS package.
//
// Each part's content is deflated into an unlinked archive file as the part arrives (the part is
// released right after); per entry only its name, offset, sizes and CRC stay until the central
// directory is written at the end. The fixed document markup is spooled in blocks to a second
// unlinked file as its pages arrive and becomes its entry when the document ends. The output
// gets [Content_Types].xml and the package relationships first, then the archive file copied
// in 64 KiB blocks, then the central directory.
#include "platform/pipeline/package/package_internal.h"
#include "platform/pipeline/package/package_zip.h"
#include "platform/pipeline/runtime.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <new>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

using namespace xpspackage;

namespace {

// The writer pulls parts from the source, tells their kind by the interface they answer to, and
// handles each before taking the next. A part claims its name first, then its content goes through
// WriteStream into an archive entry, then its content type is recorded; the relationships part
// follows once the targets have names. Sequence, document and page handlers share flavor_, the
// dialect of the package, which the first page settles when the options leave it open. A document
// must arrive before its pages, and Finish can write the sequence and the content types only after
// the last part.
constexpr size_t kBlock = 64 * 1024;

// An unlinked temporary file in `folder`; its descriptor.
int TempFile(const std::string& folder, const char* stem) {
    // mkstemp fills in the X characters in place, and the name it made is what unlink removes. The
    // file then lives as long as its descriptor.
    std::string tmpl = folder + "/" + stem + ".XXXXXX";
    int fd = mkstemp(tmpl.data());
    if (fd < 0) Fail(HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), "cannot make a temporary file in " + Q(folder) + ": " + std::strerror(errno));
    unlink(tmpl.c_str());
    return fd;
}

// The fixed document markup of the open document, spooled as its pages arrive.
class Spool {
public:
    explicit Spool(const std::string& folder) : fd_(TempFile(folder, "xpsspool")) {}
    ~Spool() {
        if (fd_ >= 0) close(fd_);
        pipeline::ReleaseSpool(spooled_);
    }
    void Append(const std::string& s) {
        const char* p = s.data();
        size_t n = s.size();
        // Clear sets size_ back to 0 but does not shrink the file, so spooled_ is its high-water
        // mark. After a document of 100 KiB, one of 60 KiB overwrites old bytes and costs nothing;
        // one of 130 KiB is charged for 30 KiB more.
        if (size_ + n > spooled_) {
            if (!pipeline::ChargeSpool(size_ + n - spooled_))
                Fail(pipeline::kBudgetPassed, "the job's temporary files passed their budget");
            spooled_ = size_ + n;
        }
        while (n > 0) {
            // size_ is the write position as well as the length, so a partial write continues at
            // the right offset.
            ssize_t w = pwrite(fd_, p, n, static_cast<off_t>(size_));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) Fail(STG_E_MEDIUMFULL, std::string("writing the spool file failed: ") + std::strerror(errno));
            p += w;
            n -= static_cast<size_t>(w);
            size_ += static_cast<uint64_t>(w);
        }
    }
    uint64_t Size() const { return size_; }
    void Clear() { size_ = 0; }
    ssize_t ReadAt(uint64_t offset, void* buf, size_t n) const { return pread(fd_, buf, n, static_cast<off_t>(offset)); }

private:
    int fd_ = -1;
    uint64_t size_ = 0;
    uint64_t spooled_ = 0;  // bytes of the file charged to the spool budget
};

// Rewrites one XPS dialect's namespace into the other's in markup streamed in pieces: every
// occurrence of `from` (the namespace URI, also as the stem of its sub-namespaces and
// relationship types) becomes `to`, in the encoding the first bytes show (UTF-8, or UTF-16 of
// either order). Bytes without an occurrence pass unchanged.
class DialectRewriter {
public:
    DialectRewriter(std::string_view from, std::string_view to) : fromAscii_(from), toAscii_(to) {}
    // Hands `emit` the rewritten bytes of the next piece; the last bytes that may begin an
    // occurrence wait for the next piece or for End.
    template <class Emit>
    void Feed(const char* p, size_t n, Emit&& emit) {
        if (!started_) Start(p, n);
        held_.append(p, n);
        // An occurrence may be split between two pieces, so up to one byte less than its length
        // must be held back.
        size_t keep = from_.size() - 1, at = 0;
        for (size_t hit; (hit = held_.find(from_, at)) != std::string::npos; at = hit + from_.size()) {
            emit(held_.data() + at, hit - at);
            emit(to_.data(), to_.size());
        }
        // With a 10-byte `from_` and 25 held bytes without a hit, 16 are emitted and 9 kept. With
        // a hit at byte 14, `at` is 24 and the single byte after it is kept: the cut may not fall
        // before `at`, or replaced bytes would be emitted again.
        size_t safe = held_.size() - at > keep ? held_.size() - keep : at;
        emit(held_.data() + at, safe - at);
        held_.erase(0, safe);
    }
    template <class Emit>
    void End(Emit&& emit) {
        emit(held_.data(), held_.size());
        held_.clear();
    }

private:
    void Start(const char* p, size_t n) {
        started_ = true;
        // A missing byte reads as 0x100, which no byte equals, so a piece shorter than two bytes
        // matches none of the UTF-16 tests.
        auto at = [&](size_t i) { return i < n ? static_cast<unsigned char>(p[i]) : 0x100u; };
        // Either a byte order mark or a '<' beside a zero byte shows UTF-16. The choice is made
        // once, on the first piece, and holds for the rest of the stream.
        bool le = (at(0) == 0xFF && at(1) == 0xFE) || (at(0) == '<' && at(1) == 0);
        bool be = (at(0) == 0xFE && at(1) == 0xFF) || (at(0) == 0 && at(1) == '<');
        from_ = Encode(fromAscii_, le, be);
        to_ = Encode(toAscii_, le, be);
    }
    static std::string Encode(std::string_view ascii, bool le, bool be) {
        // Both strings must be in the stream's encoding for a byte search to work: "ab" becomes 61
        // 00 62 00 in little-endian order and 00 61 00 62 in big-endian order.
        if (!le && !be) return std::string(ascii);
        std::string out;
        for (char c : ascii) {
            if (be) out.push_back('\0');
            out.push_back(c);
            if (le) out.push_back('\0');
        }
        return out;
    }
    std::string fromAscii_, toAscii_, from_, to_, held_;
    bool started_ = false;
};

// The relationship type `type` in the dialect whose namespace is `ns`: a type under the other
// dialect's namespace moves to the same name under `ns`.
std::string TypeInDialect(const std::string& type, bool openXps) {
    std::string_view from = openXps ? kNsXps : kNsOpenXps, to = openXps ? kNsOpenXps : kNsXps;
    // The '/' after the stem is required, so a longer URI that merely begins with the same
    // characters is left alone. The stem is matched without regard to case and replaced by the
    // exact spelling of `to`.
    if (type.size() > from.size() && type[from.size()] == '/' && EqualsNoCase(std::string_view(type).substr(0, from.size()), from))
        return std::string(to) + type.substr(from.size());
    return type;
}

// The dialect a relationship type names: 1 OpenXPS, 0 XPS, -1 neither.
int DialectOfType(const std::string& type) {
    // A type that changes when moved to OpenXPS was an XPS one, and the reverse. A type that
    // neither move changes belongs to no dialect.
    if (TypeInDialect(type, true) != type) return 0;
    if (TypeInDialect(type, false) != type) return 1;
    return -1;
}

// Tells which carried parts get their namespaces rewritten. Tickets and relationships are excluded
// even if their type ends in "+xml": a ticket is copied as it is, and RelsXml already writes its
// types in the right dialect.
bool IsMarkupType(const std::string& ct) {
    return ct.size() > 4 && EqualsNoCase(std::string_view(ct).substr(ct.size() - 4), "+xml") && !EqualsNoCase(ct, kCtTicket) &&
           !EqualsNoCase(ct, kCtRelationships);
}

// The kind is kept with each claimed name, so that Register can tell a part shared by several
// pages from two different parts under one name.
enum class Kind : uint8_t { Sequence, Document, Page, Ticket, Font, Image, Thumbnail, Profile, Dictionary, Other, Rels, Carried };

const char* KindName(Kind k) {
    switch (k) {
        case Kind::Sequence: return "fixed document sequence";
        case Kind::Document: return "fixed document";
        case Kind::Page: return "page";
        case Kind::Ticket: return "print ticket";
        case Kind::Font: return "font";
        case Kind::Image: return "image";
        case Kind::Thumbnail: return "thumbnail";
        case Kind::Profile: return "colour profile";
        case Kind::Dictionary: return "resource dictionary";
        case Kind::Other: return "resource";
        case Kind::Rels: return "relationships part";
        case Kind::Carried: return "part";
    }
    return "part";
}

// Fallback for images and thumbnails that give no content type of their own; the extension is
// compared in lower case.
std::string ImageTypeFor(const std::string& name) {
    std::string ext = ToLowerAscii(ExtensionOf(name));
    if (ext == "png") return "image/png";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "tif" || ext == "tiff") return "image/tiff";
    if (ext == "wdp" || ext == "jxr") return "image/vnd.ms-photo";
    return "application/octet-stream";
}

std::string BstrText(BSTR b) { return Utf8FromWide(b); }

// The names of the package: each part's comparison key and the kind that took it. The keys
// are kept in spill files and read back to compare when their hash matches.
class NameSet {
public:
    // The kind that holds `key`, or null; else claims it for `kind`.
    const Kind* Claim(const std::string& key, Kind kind) {
        uint64_t h = HashBytes(key);
        std::string candidate;
        // The hash only narrows the search. The full key is read back and compared, so two names
        // with the same hash stay two names.
        int64_t found = index_.Find(h, [&](uint32_t id) {
            if (!keys_.Get(id, &candidate)) Fail(STG_E_READFAULT, "cannot read back the part names written");
            return candidate == key;
        });
        if (found >= 0) return &kinds_[static_cast<size_t>(found)];
        std::string why;
        // Entry ids are 32 bits wide, so the count is checked before the key is added.
        if (keys_.Count() >= 0xFFFFFFFFull) Fail(kPackageErrorFormat, "the job has too many parts");
        if (!keys_.Add(key, &why)) Fail(STG_E_WRITEFAULT, "keeping the part names written failed: " + why);
        kinds_.push_back(kind);
        // The id is the position in kinds_ and also the number of the key in keys_. The two must
        // grow together, or a later hit would return the kind of another part.
        index_.Insert(h, static_cast<uint32_t>(kinds_.size() - 1));
        return nullptr;
    }

private:
    SpilledStrings keys_;
    ChunkedVector<Kind> kinds_;
    IdIndex index_;
};

// Lives for one package. The handlers run in the order the source delivers the parts, and the
// archive takes one entry at a time, so a handler must end an entry before it writes a ticket, a
// resource or a relationships part.
class Writer {
public:
    Writer(IXpsDocumentProvider* source, IPrintWriteStream* out, const PackageWriteOptions& o)
        : source_(source), out_(out), options_(o), folder_(TempFolder(o)), spool_(folder_) {
        // One time is taken at the start and given to the archive writer for the whole package.
        uint32_t t = 0, d = 0;
        DosTimeOf(static_cast<int64_t>(time(nullptr)), &t, &d);
        zip_ = std::make_unique<ZipWriter>(TempFile(folder_, "xpsarchive"), t, d);
        flavor_ = options_.flavor;
        // Finish writes these two itself, outside the normal entry path. Claiming them now makes a
        // job part with either name fail in Register instead of appearing twice.
        names_.Claim(PartKey("/[Content_Types].xml"), Kind::Rels);
        names_.Claim(PartKey("/_rels/.rels"), Kind::Rels);
    }

    void Run() {
        while (true) {
            // Checked between parts here and between blocks in CopyIntoEntry, so one large part
            // does not delay a cancel until its end.
            if (options_.cancel && options_.cancel->load()) Fail(kPackageErrorCancelled, "writing was cancelled");
            ComPtr<IUnknown> part;
            HRESULT hr = source_->GetXpsPart(&part);
            if (FAILED(hr)) Fail(hr, "taking the next part failed: " + HrText(hr));
            // Success with a null part is the end of the job; `part` is released at the end of
            // each round, before the next one is taken.
            if (!part) break;
            if (auto p = ComQuery<IXpsDocument>(part)) {
                OnXpsDocument(p);
            } else if (auto s = ComQuery<IFixedDocumentSequence>(part)) {
                OnSequence(s);
            } else if (auto d = ComQuery<IFixedDocument>(part)) {
                OnDocument(d);
            } else if (auto pg = ComQuery<IFixedPage>(part)) {
                OnPage(pg);
            } else {
                ++dropped_;  // a part the package has no place for
            }
        }
        Finish();
    }

private:
    static std::string TempFolder(const PackageWriteOptions& o) {
        if (!o.tempFolder.empty()) return o.tempFolder;
        const char* t = std::getenv("TMPDIR");
        return t && *t ? t : "/tmp";
    }

    // ---- archive entries ---------------------------------------------------------------------
    int LevelOf(EXpsCompression compression) const {
        // A part that asks for no compression gets -1, which lies outside the deflate levels. The
        // configured level applies to the remaining cases and is clamped, so a setting of 12 acts
        // as 9.
        switch (compression) {
            case Compression_NotCompressed: return -1;
            case Compression_Small: return 9;
            case Compression_Fast: return 1;
            default: return std::clamp(options_.deflateLevel, 0, 9);
        }
    }

    // `what` is quoted when `quote` (the message is made only on failure).
    void Check(bool ok, std::string_view what, const std::string& why, bool quote = false) {
        if (!ok) Fail(STG_E_WRITEFAULT, "writing " + (quote ? Q(what) : std::string(what)) + " into the archive failed: " + why);
    }

    void BeginEntry(const std::string& zipName, EXpsCompression compression, uint64_t sizeHint, int attempt = 0) {
        std::string why;
        Check(zip_->Begin(zipName, LevelOf(compression), sizeHint, &why, attempt), zipName, why, true);
    }
    void WriteEntry(const std::string& zipName, const void* data, size_t n) {
        std::string why;
        Check(zip_->Write(data, n, &why), zipName, why, true);
    }
    // False when the entry held the universal exit sequence and is to be written again with
    // the next attempt; the failure names the part when no attempt is left.
    bool EndEntry(const std::string& zipName, int attempt) {
        std::string why;
        if (zip_->End(&why)) return true;
        // Just one failure is worth another attempt, and only while attempts are left. With 3
        // attempts, numbers 0 and 1 may be repeated and number 2 fails the job. Check does not
        // return here, so DiscardEntry is reached for a repeat only.
        if (!zip_->HoldsExit() || attempt + 1 >= ZipWriter::kAttempts) Check(false, zipName, why, true);
        zip_->DiscardEntry();
        return false;
    }
    void AddEntry(const std::string& zipName, const std::string& content, EXpsCompression compression) {
        // The content is in memory, so each attempt simply writes it again from the start.
        for (int attempt = 0;; ++attempt) {
            BeginEntry(zipName, compression, content.size(), attempt);
            WriteEntry(zipName, content.data(), content.size());
            if (EndEntry(zipName, attempt)) return;
        }
    }

    // Checks a part name and claims it; false when a part of the same kind already took it.
    bool Register(const std::string& name, Kind kind, std::string* zipName = nullptr) {
        // `zipName` is filled in when the result is false too, because callers need it as a
        // relationship target for a part already written. After true the name is taken for good
        // and the caller has to write the entry, now or through waiting_.
        std::string zip, why;
        if (!ZipNameForPart(name, &zip, &why)) Fail(kPackageErrorPartName, "the " + std::string(KindName(kind)) + " name " + Q(name) + " " + why);
        if (const Kind* taken = names_.Claim(PartKey("/" + zip), kind)) {
            // A part carried with a relationship is stored as it is: the same bytes as the
            // resource or ticket of that name.
            bool carried = (*taken == Kind::Carried && kind != Kind::Rels) || (kind == Kind::Carried && *taken != Kind::Rels);
            // The same kind twice is sharing, such as one font on many pages, and returns false. A
            // font and an image under one name fail here, and so does a clash of a relationships
            // part with a carried part.
            if (*taken != kind && !carried)
                Fail(kPackageErrorPartName, "the name " + Q(name) + " is used twice: for a " + KindName(*taken) +
                                                " and for a " + KindName(kind));
            if (zipName) *zipName = zip;
            return false;
        }
        if (zipName) *zipName = zip;
        return true;
    }

    uint16_t TypeId(const std::string& ct) {
        // The position is the id stored in the override records, so types_ may only be appended
        // to. A linear search is used over the distinct types, not over the parts.
        for (size_t i = 0; i < types_.size(); ++i)
            if (types_[i] == ct) return static_cast<uint16_t>(i);
        if (types_.size() >= 0xFFFF) Fail(kPackageErrorFormat, "the job uses too many content types");
        types_.push_back(ct);
        return static_cast<uint16_t>(types_.size() - 1);
    }

    void RecordType(const std::string& zipName, const std::string& ct) {
        std::string ext = ExtensionOf(zipName);
        // The first type seen for an extension becomes its Default, and later parts of that type
        // need no record. If "a.png" arrives as image/png and "b.png" as image/jpeg, the first
        // makes the Default and the second gets an Override. A name without an extension can have
        // no Default and gets an Override at once.
        if (!ext.empty()) {
            std::string lower = ToLowerAscii(ext);
            auto it = defaults_.find(lower);
            if (it == defaults_.end()) {
                defaults_.emplace(lower, std::make_pair(ext, ct));
                return;
            }
            if (EqualsNoCase(it->second.second, ct)) return;
        }
        uint16_t type = TypeId(ct);
        // Two bytes of type id in memory order, then the part name with its slash. Finish takes
        // the record apart by the same layout, so both places must change together.
        std::string record(reinterpret_cast<const char*>(&type), sizeof(type));
        record += "/" + zipName;
        std::string why;
        if (!overrides_.Add(record, &why)) Fail(STG_E_WRITEFAULT, "keeping the content types written failed: " + why);
    }

    template <class T>
    std::string UriOf(T* part, const char* what) {
        ComBstr uri;
        HRESULT hr = part->GetUri(&uri);
        if (FAILED(hr)) Fail(hr, std::string("GetUri of a ") + what + " failed: " + HrText(hr));
        return BstrText(uri);
    }

    // Writes the content of a part as the entry `zipName`; fonts XORed with `key`; `sniff`
    // sees the first blocks.
    // `convert`: markup whose namespaces are moved into the package's dialect.
    void WriteContent(IPartBase* part, const std::string& name, const std::string& zipName, EXpsCompression compression,
                      const uint8_t* key, XmlScanner* sniff, bool convert = false) {
        ComPtr<IPrintReadStream> in;
        HRESULT hr = part->GetStream(&in);
        if (FAILED(hr) || !in) Fail(FAILED(hr) ? hr : E_POINTER, "reading part " + Q(name) + " failed: " + HrText(hr));
        WriteStream(in, name, zipName, compression, key, sniff, convert);
    }

    void WriteStream(IPrintReadStream* in, const std::string& name, const std::string& zipName,
                     EXpsCompression compression, const uint8_t* key = nullptr, XmlScanner* sniff = nullptr,
                     bool convert = false) {
        ULONGLONG size = UINT64_MAX;
        // The size is only a hint for BeginEntry; UINT64_MAX says it is not known, as for a stream
        // that cannot seek.
        if (FAILED(in->Seek(0, STREAM_SEEK_END, &size))) size = UINT64_MAX;
        for (int attempt = 0;; ++attempt) {
            HRESULT hr = in->Seek(0, STREAM_SEEK_SET, nullptr);
            // The first attempt may go on without a rewind and read a stream that cannot seek. A
            // repeat cannot: the stream has been consumed, and the entry would lose its content.
            if (FAILED(hr) && attempt > 0) Fail(hr, "part " + Q(name) + " cannot be read again: " + HrText(hr));
            BeginEntry(zipName, compression, size, attempt);
            // Made anew for each attempt, because the rewriter keeps held bytes and the detected
            // encoding from what it was fed.
            std::optional<DialectRewriter> rewriter;
            if (convert) rewriter.emplace(OpenXps() ? kNsXps : kNsOpenXps, OpenXps() ? kNsOpenXps : kNsXps);
            // The scanner sees the first attempt only, since a second pass would feed it the same
            // markup again after its end.
            CopyIntoEntry(in, name, zipName, key, attempt == 0 ? sniff : nullptr, rewriter ? &*rewriter : nullptr);
            if (EndEntry(zipName, attempt)) return;
        }
    }

    void CopyIntoEntry(IPrintReadStream* in, const std::string& name, const std::string& zipName, const uint8_t* key,
                       XmlScanner* sniff, DialectRewriter* rewriter) {
        auto write = [&](const char* p, size_t n) {
            // The rewriter emits empty pieces, for instance between two adjacent occurrences; they
            // are dropped here.
            if (n) WriteEntry(zipName, p, n);
        };
        WorkBuffer buf;
        uint64_t offset = 0;
        while (true) {
            ULONG got = 0;
            BOOL eof = FALSE;
            HRESULT hr = in->ReadBytes(buf.data(), static_cast<ULONG>(buf.size()), &got, &eof);
            if (FAILED(hr)) Fail(hr, "reading part " + Q(name) + " failed: " + HrText(hr));
            if (got == 0) break;
            if (key && offset < 32) {
                // The key applies by position in the part, and the first 32 bytes may come in
                // several reads. With reads of 20 and 100 bytes, the second puts its first 12
                // bytes at head + 20, runs the routine over 32 bytes and copies just those 12
                // back. The zeros before them are scratch, as the first 20 bytes are already
                // written.
                uint8_t head[32] = {};
                size_t k = std::min<size_t>(got, static_cast<size_t>(32 - offset));
                std::memcpy(head + offset, buf.data(), k);
                ObfuscateFontHead(head, static_cast<size_t>(offset + k), key);
                std::memcpy(buf.data(), head + offset, k);
            }
            // Fed before the rewriter, so OnPage sees the namespace the page came with and not the
            // one it leaves with. Blocks that start at 1 MiB or later are not scanned.
            if (sniff && !sniff->Stopped() && !sniff->Failed() && offset < (1u << 20)) sniff->Feed(buf.data(), got, false);
            if (rewriter) rewriter->Feed(buf.data(), got, write);
            else WriteEntry(zipName, buf.data(), got);
            offset += got;
            if (options_.cancel && options_.cancel->load()) Fail(kPackageErrorCancelled, "writing was cancelled");
        }
        // Without this the tail held back for a possible occurrence would be missing from the
        // entry.
        if (rewriter) rewriter->End(write);
    }

    static EXpsCompression CompressionOf(IPartBase* p) {
        EXpsCompression c = Compression_Normal;
        // Reset on failure, so nothing the failed call may have left in `c` is used.
        if (FAILED(p->GetPartCompression(&c))) c = Compression_Normal;
        return c;
    }

    // These two read flavor_ without settling it and give the XPS name while it is still Auto.
    // That is harmless for the output, as RelsXml moves the type into the final dialect when it
    // writes it.
    const char* RelResource() const { return flavor_ == XpsFlavor::OpenXps ? kRelResourceOxps : kRelResourceXps; }
    const char* RelTicket() const { return flavor_ == XpsFlavor::OpenXps ? kRelTicketOxps : kRelTicketXps; }
    // The package's dialect; XPS when nothing decided it.
    bool OpenXps() {
        // Asking has an effect: while the dialect is open, the first call fixes it as XPS. Code
        // that must leave the choice to the first page has to test flavor_ directly, as OnPage and
        // AddCarried do.
        if (flavor_ == XpsFlavor::Auto) flavor_ = XpsFlavor::Xps;
        return flavor_ == XpsFlavor::OpenXps;
    }
    const char* Namespace() { return OpenXps() ? kNsOpenXps : kNsXps; }

    struct RelOut {
        std::string type;
        std::string target;  // part name, or the URI of an external target
        bool external = false;
    };
    using Rels = std::vector<RelOut>;

    std::string RelsXml(const Rels& rels) {
        std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Relationships xmlns=\"";
        xml += kNsRelationships;
        xml += "\">";
        // Ids are R1, R2 and so on in list order, which makes them unique within the part.
        int id = 0;
        // The dialect is applied here and not when a relationship is collected, because the lists
        // for the package, the sequence and the document can be filled before a page has decided
        // it.
        bool openXps = OpenXps();
        for (const RelOut& r : rels) {
            xml += "<Relationship Id=\"R" + std::to_string(++id) + "\" Type=\"" + EscapeXmlAttr(TypeInDialect(r.type, openXps)) +
                   "\" Target=\"" +
                   EscapeXmlAttr(r.target) + "\"";
            if (r.external) xml += " TargetMode=\"External\"";
            xml += "/>";
        }
        xml += "</Relationships>";
        return xml;
    }

    // Relationships that the part interfaces do not model, carried by the pipeline's parts.
    void AddCarried(IUnknown* holder, Rels* rels) {
        ComPtr<IPipelinePart> pp = ComQuery<IPipelinePart>(holder);
        // Carrying is optional: a holder without IPipelinePart adds nothing, and a relationship
        // that cannot be read or whose target is not such a part is skipped without failing the
        // job.
        if (!pp) return;
        ULONG n = pp->GetRelationshipCount();
        for (ULONG i = 0; i < n; ++i) {
            ComBstr type, target;
            ComPtr<IUnknown> part;
            BOOL external = FALSE;
            if (FAILED(pp->GetRelationship(i, &type, &target, &part, &external))) continue;
            // An external target is a URI outside the package, so it gets no entry and claims no
            // name.
            if (external) {
                rels->push_back({BstrText(type), BstrText(target), true});
                continue;
            }
            ComPtr<IPipelinePart> tp = ComQuery<IPipelinePart>(part);
            if (!tp) continue;
            ComBstr uri;
            if (FAILED(tp->GetPartUri(&uri))) continue;
            std::string name = BstrText(uri);
            // A part that does not know its own name is stored under the target the relationship
            // gives.
            if (name.empty()) name = BstrText(target);
            std::string zip, type8 = BstrText(type);
            if (Register(name, Kind::Carried, &zip)) {
                // While no page has decided the dialect, an XPS part is written as it is (the
                // package then stays XPS), an OpenXPS one waits for the first page.
                int dialect = DialectOfType(type8);
                if (flavor_ != XpsFlavor::Auto || dialect != 1) {
                    // Remembered so that the first page no longer gets to choose: OnPage then
                    // settles on XPS and moves an OpenXPS page into it.
                    if (flavor_ == XpsFlavor::Auto && dialect == 0) xpsWritten_ = true;
                    WriteCarried(tp.Get(), name, zip);
                } else {
                    waiting_.push_back({tp, name, zip});
                }
            }
            // Added also when the part was written before or still waits. Its name is claimed by
            // now, so the target is final even if the content comes later.
            rels->push_back({type8, "/" + zip, false});
        }
    }

    // Holds a reference, which keeps the part's content readable after the part that carried it is
    // released.
    struct Waiting {
        ComPtr<IPipelinePart> part;
        std::string name, zip;
    };

    void WriteCarried(IPipelinePart* tp, const std::string& name, const std::string& zip) {
        ComBstr ct;
        std::string type8 = SUCCEEDED(tp->GetContentType(&ct)) ? BstrText(ct) : std::string();
        ComPtr<IPrintReadStream> in;
        HRESULT hr = tp->GetContentStream(&in);
        if (FAILED(hr) || !in) Fail(FAILED(hr) ? hr : E_POINTER, "reading part " + Q(name) + " failed: " + HrText(hr));
        // A part that gives no content type is not treated as markup, so its bytes pass unchanged
        // and it is recorded as application/octet-stream.
        WriteStream(in, name, zip, Compression_Normal, nullptr, nullptr, IsMarkupType(type8));
        RecordType(zip, type8.empty() ? "application/octet-stream" : type8);
    }

    void WriteWaiting() {
        // Called when a page has settled the dialect, and again when a document or the job ends in
        // case no page did. The list is emptied, so repeated calls cost nothing.
        for (const Waiting& w : waiting_) WriteCarried(w.part.Get(), w.name, w.zip);
        waiting_.clear();
    }

    void WriteRels(const std::string& sourceName, const Rels& rels) {
        // A source without relationships gets no relationships part at all.
        if (rels.empty()) return;
        std::string relsName = RelsNameFor(sourceName);
        std::string zip;
        if (!Register(relsName, Kind::Rels, &zip))
            Fail(kPackageErrorPartName, "the relationships part " + Q(relsName) + " is written twice");
        // No RecordType call is needed, because Finish always writes the Default for the "rels"
        // extension.
        AddEntry(zip, RelsXml(rels), Compression_Normal);
    }

    // Writes a ticket once; its part name.
    std::string WriteTicket(IPartPrintTicket* t) {
        std::string name = UriOf(t, "print ticket");
        std::string zip;
        // A ticket shared by many pages is written at its first use; later uses get the same name
        // back and only add a relationship.
        if (Register(name, Kind::Ticket, &zip)) {
            WriteContent(t, name, zip, CompressionOf(t), nullptr, nullptr);
            RecordType(zip, kCtTicket);
        }
        return "/" + zip;
    }

    // Writes a page resource once; its relationship type and part name.
    std::pair<const char*, std::string> WriteResource(IUnknown* unk, const std::string& iteratorUri) {
        Kind kind = Kind::Other;
        std::string ct;
        ComPtr<IPartBase> base;
        // The interfaces are asked for in turn and the first that answers fixes the kind, so the
        // order matters for an object with more than one of them.
        if (auto f = ComQuery<IPartFont>(unk)) {
            kind = Kind::Font;
            base = f.Get();
        } else if (auto i = ComQuery<IPartImage>(unk)) {
            kind = Kind::Image;
            base = i.Get();
        } else if (auto th = ComQuery<IPartThumbnail>(unk)) {
            kind = Kind::Thumbnail;
            base = th.Get();
        } else if (auto p = ComQuery<IPartColorProfile>(unk)) {
            kind = Kind::Profile;
            base = p.Get();
        } else if (auto d = ComQuery<IPartResourceDictionary>(unk)) {
            kind = Kind::Dictionary;
            base = d.Get();
        } else if (auto t = ComQuery<IPartPrintTicket>(unk)) {
            kind = Kind::Ticket;
            base = t.Get();
        } else {
            base = ComQuery<IPartBase>(unk);
        }
        if (!base) Fail(E_NOINTERFACE, "the page resource " + Q(iteratorUri) + " is not a part");
        std::string name = UriOf(base.Get(), KindName(kind));
        // The part's own URI wins over the name the page's iterator gave, as the same resource
        // must get the same name from every page.
        if (name.empty()) name = iteratorUri;
        const char* relType = kind == Kind::Thumbnail ? kRelThumbnail : RelResource();
        std::string zip;
        // Already written for an earlier page: the caller still needs the type and the name for
        // its own relationship.
        if (!Register(name, kind, &zip)) return {relType, "/" + zip};
        uint8_t key[16];
        bool obfuscate = false;
        switch (kind) {
            case Kind::Font: {
                ComPtr<IPartFont> f = ComQuery<IPartFont>(unk);
                ComBstr fct;
                EXpsFontRestriction restriction = Xps_Restricted_Font_Installable;
                if (SUCCEEDED(f->GetFontProperties(&fct, &restriction))) ct = BstrText(fct);
                EXpsFontOptions fo = Font_Normal;
                if (auto opts = ComQuery<IPartFontOptions>(unk)) opts->GetFontOptions(&fo);
                obfuscate = fo == Font_Obfusticate || EqualsNoCase(ct, kCtObfuscatedFont);
                if (obfuscate) {
                    // The key is the GUID in the part name, so a reader can recover it from the
                    // package alone. A name without one leaves no way to undo the XOR, and the job
                    // fails.
                    if (!FontKeyFromPartName(name, key))
                        Fail(kPackageErrorPartName, "the font " + Q(name) +
                                                        " is to be obfuscated but its name holds no GUID for the key");
                    ct = kCtObfuscatedFont;
                } else if (ct.empty()) {
                    ct = kCtFont;
                }
                break;
            }
            case Kind::Image: {
                ComBstr ict;
                if (SUCCEEDED(ComQuery<IPartImage>(unk)->GetImageProperties(&ict))) ct = BstrText(ict);
                if (ct.empty()) ct = ImageTypeFor(name);
                break;
            }
            case Kind::Thumbnail: {
                ComBstr tct;
                if (SUCCEEDED(ComQuery<IPartThumbnail>(unk)->GetThumbnailProperties(&tct))) ct = BstrText(tct);
                if (ct.empty()) ct = ImageTypeFor(name);
                break;
            }
            case Kind::Profile: ct = kCtColorProfile; break;
            case Kind::Dictionary: ct = kCtDictionary; break;
            case Kind::Ticket: ct = kCtTicket; break;
            default: {
                ComBstr pct;
                // An unmodelled resource may still know its content type through the pipeline
                // interface; otherwise the generic type is recorded.
                if (auto pp = ComQuery<IPipelinePart>(unk); pp && SUCCEEDED(pp->GetContentType(&pct))) ct = BstrText(pct);
                if (ct.empty()) ct = "application/octet-stream";
                break;
            }
        }
        // Among the resources just the dictionary has its namespaces rewritten; the others must
        // keep their exact bytes.
        WriteContent(base.Get(), name, zip, CompressionOf(base.Get()), obfuscate ? key : nullptr, nullptr,
                     kind == Kind::Dictionary);
        RecordType(zip, ct);
        return {relType, "/" + zip};
    }

    // ---- the parts -----------------------------------------------------------------------------
    void OnXpsDocument(IXpsDocument* doc) {
        ComPtr<IPartThumbnail> thumb;
        // The first thumbnail is kept and those of later document parts are ignored.
        if (SUCCEEDED(doc->GetThumbnail(&thumb)) && thumb && thumbnailName_.empty())
            thumbnailName_ = WriteResource(thumb.Get(), "thumbnail").second;
        AddCarried(doc, &packageRels_);
    }

    void OnSequence(IFixedDocumentSequence* seq) {
        // This also fails when a document came first, as OnDocument has then already made up a
        // sequence name.
        if (!sequenceName_.empty()) Fail(kPackageErrorFormat, "a second fixed document sequence arrived");
        std::string name = UriOf(seq, "fixed document sequence");
        if (name.empty() || name == "/") name = "/FixedDocumentSequence.fdseq";
        std::string zip;
        Register(name, Kind::Sequence, &zip);
        // Only the name is claimed here. The sequence's entry lists the documents, so Finish
        // writes it.
        sequenceName_ = "/" + zip;
        ComPtr<IPartPrintTicket> t;
        if (SUCCEEDED(seq->GetPrintTicket(&t)) && t) sequenceTicket_ = WriteTicket(t);
        AddCarried(seq, &sequenceRels_);
    }

    void OnDocument(IFixedDocument* doc) {
        // The previous document has to be written out before the spool is cleared and the names
        // below are replaced.
        FinishDocument();
        if (sequenceName_.empty()) {
            std::string zip;
            Register("/FixedDocumentSequence.fdseq", Kind::Sequence, &zip);
            sequenceName_ = "/" + zip;
        }
        std::string name = UriOf(doc, "fixed document");
        std::string zip;
        if (!Register(name, Kind::Document, &zip))
            Fail(kPackageErrorPartName, "the fixed document " + Q(name) + " arrived twice");
        docName_ = "/" + zip;
        docOpen_ = true;
        spool_.Clear();
        docBuffer_.clear();
        docTicket_.clear();
        ComPtr<IPartPrintTicket> t;
        if (SUCCEEDED(doc->GetPrintTicket(&t)) && t) docTicket_ = WriteTicket(t);
        docRels_.clear();
        AddCarried(doc, &docRels_);
        // Arrival order is kept, as it becomes the order of the documents in the sequence.
        documents_.push_back(docName_);
    }

    void FlushDocumentBuffer() {
        if (docBuffer_.empty()) return;
        spool_.Append(docBuffer_);
        docBuffer_.clear();
    }

    void FinishDocument() {
        // Returning when nothing is open lets OnDocument call this for the first document and
        // Finish call it unconditionally.
        if (!docOpen_) return;
        // Carried parts need entries of their own, so they go out before this document's entry is
        // begun.
        WriteWaiting();
        FlushDocumentBuffer();
        std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<FixedDocument xmlns=\"";
        head += Namespace();
        head += "\">";
        std::string zip = docName_.substr(1);
        for (int attempt = 0;; ++attempt) {
            // A size hint, not a limit: the closing tag takes 16 of the 32 bytes added, so the
            // hint is 16 above the real length.
            BeginEntry(zip, Compression_Normal, spool_.Size() + head.size() + 32, attempt);
            WriteEntry(zip, head.data(), head.size());
            WorkBuffer buf;
            // The spool is read by offset from 0 in each attempt, so a repeat finds the same
            // markup without any rewinding.
            for (uint64_t at = 0; at < spool_.Size();) {
                size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), spool_.Size() - at));
                ssize_t got = spool_.ReadAt(at, buf.data(), want);
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) Fail(STG_E_READFAULT, "reading the spool file failed: " + std::string(got < 0 ? std::strerror(errno) : "short file"));
                WriteEntry(zip, buf.data(), static_cast<size_t>(got));
                at += static_cast<uint64_t>(got);
            }
            static const std::string tail = "</FixedDocument>";
            WriteEntry(zip, tail.data(), tail.size());
            if (EndEntry(zip, attempt)) break;
        }
        spool_.Clear();
        RecordType(zip, kCtDocument);
        Rels rels;
        if (!docTicket_.empty()) rels.push_back({RelTicket(), docTicket_});
        rels.insert(rels.end(), docRels_.begin(), docRels_.end());
        // Written last, when the ticket and the carried parts it points to already have their
        // final names.
        WriteRels(docName_, rels);
        docOpen_ = false;
    }

    void OnPage(IFixedPage* page) {
        if (!docOpen_) Fail(kPackageErrorFormat, "a page arrived before any fixed document");
        std::string name = UriOf(page, "page");
        std::string zip;
        if (!Register(name, Kind::Page, &zip)) {
            // A page name seen before: the page is written under a new name.
            std::string ext = ExtensionOf(name);
            // Drops the extension and its dot: "/1.fpage" has 8 characters, less 5 and 1 leaves
            // "/1". The candidates are then "/1_2.fpage", "/1_3.fpage" and on until one is free.
            std::string stem = ext.empty() ? name : name.substr(0, name.size() - ext.size() - 1);
            for (int i = 2;; ++i) {
                std::string candidate = stem + "_" + std::to_string(i) + (ext.empty() ? "" : "." + ext);
                if (Register(candidate, Kind::Page, &zip)) break;
            }
        }
        std::string width, height, ns;
        XmlScanner sniff([&](std::string_view, std::string_view rootNs, const std::vector<XmlAttr>& attrs, int depth) {
            // Only the root element matters. Its unprefixed Width and Height and its namespace are
            // taken, and the scan stops there to spare the rest of the page.
            if (depth != 0) return;
            ns = std::string(rootNs);
            for (const XmlAttr& a : attrs) {
                if (!a.ns.empty()) continue;
                if (a.local == "Width") width = std::string(a.value);
                if (a.local == "Height") height = std::string(a.value);
            }
            sniff.Stop();
        });
        // The first page decides the dialect (XPS once an XPS part is written); later pages, and
        // the first one when it cannot decide, are moved into it.
        if (flavor_ == XpsFlavor::Auto && xpsWritten_) flavor_ = XpsFlavor::Xps;
        // Taken before the content is written, because a converting write would call OpenXps() and
        // settle the dialect first. A deciding page is therefore written unconverted, in the
        // dialect it is about to set.
        bool deciding = flavor_ == XpsFlavor::Auto;
        WriteContent(page, name, zip, CompressionOf(page), nullptr, &sniff, !deciding);
        // A root namespace other than OpenXPS, or none found, gives XPS.
        if (deciding) flavor_ = ns == kNsOpenXps ? XpsFlavor::OpenXps : XpsFlavor::Xps;
        // The dialect is now known, so the parts that waited can be converted or copied.
        WriteWaiting();
        RecordType(zip, kCtPage);

        Rels rels;
        ComPtr<IPartPrintTicket> t;
        if (SUCCEEDED(page->GetPrintTicket(&t)) && t) rels.push_back({RelTicket(), WriteTicket(t)});
        t = nullptr;
        ComPtr<IXpsPartIterator> it;
        HRESULT hr = page->GetXpsPartIterator(&it);
        if (FAILED(hr) || !it) Fail(FAILED(hr) ? hr : E_POINTER, "the resources of page " + Q(name) + " cannot be listed: " + HrText(hr));
        for (it->Reset(); !it->IsDone(); it->Next()) {
            ComBstr uri;
            ComPtr<IUnknown> res;
            hr = it->Current(&uri, &res);
            if (FAILED(hr)) Fail(hr, "a resource of page " + Q(name) + " cannot be read: " + HrText(hr));
            // An iterator position without an object is passed over and adds no relationship.
            if (!res) continue;
            auto [type, target] = WriteResource(res, BstrText(uri));
            rels.push_back({type, target});
        }
        AddCarried(page, &rels);
        WriteRels("/" + zip, rels);

        // The sizes go into the markup unescaped, so only digits, signs, '.' and 'e' may pass, at
        // most 32 characters. "816" and "1056" are written; with a width of "8.5in" both
        // attributes are left out, since they are written as a pair or not at all.
        auto numeric = [](const std::string& v) {
            if (v.empty() || v.size() > 32) return false;
            for (char c : v)
                if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return false;
            return true;
        };
        // The final name is used, so a renamed page is still found by its document.
        docBuffer_ += "<PageContent Source=\"" + EscapeXmlAttr("/" + zip) + "\"";
        if (numeric(width) && numeric(height)) docBuffer_ += " Width=\"" + width + "\" Height=\"" + height + "\"";
        docBuffer_ += "/>";
        // Page lines gather in memory and reach the spool in blocks of about 64 KiB, not once per
        // page.
        if (docBuffer_.size() >= kBlock) FlushDocumentBuffer();
        ++pages_;
        if (options_.onPage) options_.onPage(pages_);
    }

    void Finish() {
        // Closes the last document, which no later document will do.
        FinishDocument();
        // Needed for a job in which no document was open, where FinishDocument returns before it
        // writes the waiting parts.
        WriteWaiting();
        if (documents_.empty())
            Fail(kPackageErrorFormat, "the job has no fixed document to write");
        std::string seq = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<FixedDocumentSequence xmlns=\"";
        // Namespace() settles a dialect that is still open, so flavor_ is no longer Auto when the
        // relationship types are chosen further down.
        seq += Namespace();
        seq += "\">";
        for (const std::string& d : documents_) seq += "<DocumentReference Source=\"" + EscapeXmlAttr(d) + "\"/>";
        seq += "</FixedDocumentSequence>";
        AddEntry(sequenceName_.substr(1), seq, Compression_Normal);
        RecordType(sequenceName_.substr(1), kCtSequence);
        Rels seqRels;
        if (!sequenceTicket_.empty()) seqRels.push_back({RelTicket(), sequenceTicket_});
        seqRels.insert(seqRels.end(), sequenceRels_.begin(), sequenceRels_.end());
        WriteRels(sequenceName_, seqRels);

        Rels pkgRels;
        pkgRels.push_back({flavor_ == XpsFlavor::OpenXps ? kRelFixedRepOxps : kRelFixedRepXps, sequenceName_});
        if (!thumbnailName_.empty()) pkgRels.push_back({kRelThumbnail, thumbnailName_});
        pkgRels.insert(pkgRels.end(), packageRels_.begin(), packageRels_.end());

        // Built after the last RecordType call, the one for the sequence; a type recorded later
        // would be missing from the package.
        std::string types = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Types xmlns=\"";
        types += kNsContentTypes;
        types += "\"><Default Extension=\"rels\" ContentType=\"";
        types += kCtRelationships;
        types += "\"/>";
        for (const auto& [lower, d] : defaults_)
            if (lower != "rels")
                types += "<Default Extension=\"" + EscapeXmlAttr(d.first) + "\" ContentType=\"" + EscapeXmlAttr(d.second) + "\"/>";
        std::string record;
        for (uint64_t i = 0; i < overrides_.Count(); ++i) {
            uint16_t type = 0;
            if (!overrides_.Get(i, &record) || record.size() < sizeof(type))
                Fail(STG_E_READFAULT, "cannot read back the content types written");
            // Copied out rather than read through a pointer, since the string's bytes need not be
            // aligned for a 16-bit value.
            std::memcpy(&type, record.data(), sizeof(type));
            types += "<Override PartName=\"" + EscapeXmlAttr(std::string_view(record).substr(sizeof(type))) + "\" ContentType=\"" +
                     EscapeXmlAttr(types_[type]) + "\"/>";
        }
        types += "</Types>";

        // [Content_Types].xml and the package relationships lead the archive.
        std::string leading, why;
        int level = LevelOf(Compression_Normal);
        // These entries are known last but stand first, so they are made in memory and not in the
        // archive file.
        Check(zip_->AddLeading("[Content_Types].xml", types, level, &leading, &why), "'[Content_Types].xml'", why);
        Check(zip_->AddLeading("_rels/.rels", RelsXml(pkgRels), level, &leading, &why), "'_rels/.rels'", why);
        // The copy reads the file through its descriptor and would miss bytes still in the archive
        // writer's buffer.
        Check(zip_->Flush(&why), "the archive", why);
        // One sink takes all three stretches of output, so a sequence that spans the seam between
        // two of them is found as well.
        Output sink(this);
        sink.Write(leading.data(), leading.size());
        CopyArchiveToOutput(sink);
        // The archive file was filled from offset 0 but lands after the leading entries: with 900
        // leading bytes its first entry starts at byte 900 of the package, which is why the
        // directory needs their size.
        Check(zip_->WriteDirectory(leading.size(), sink, &why), "the archive", why);
    }

    struct Output : ZipWriter::Sink {
        explicit Output(Writer* w) : writer(w) {}
        void Write(const void* data, size_t n) override {
            // Scanned before it is passed on, so the block that completes the sequence never
            // reaches the output. The archive's own check works within one entry; this one sees
            // the whole package, headers and directory included.
            scan.Feed(data, n);
            if (scan.Found())
                Fail(kPackageErrorFormat, "the package would hold the printer's universal exit sequence (ESC %-12345X) at byte " +
                                              std::to_string(scan.FoundAt()));
            const char* p = static_cast<const char*>(data);
            while (n > 0) {
                // WriteBytes counts in 32 bits, so large blocks are cut to 1 GiB. A call may take
                // fewer bytes than offered, and the loop goes on after those it took.
                ULONG chunk = n > (1u << 30) ? (1u << 30) : static_cast<ULONG>(n);
                ULONG written = 0;
                HRESULT hr = writer->out_->WriteBytes(p, chunk, &written);
                if (FAILED(hr)) Fail(hr, "writing the package to the output failed: " + HrText(hr));
                // Success with nothing written would otherwise repeat forever.
                if (written == 0) Fail(STG_E_WRITEFAULT, "the output took no bytes");
                p += written;
                n -= written;
            }
        }
        Writer* writer;
        ExitScanner scan;
    };

    void CopyArchiveToOutput(Output& sink) {
        int fd = zip_->Descriptor();
        WorkBuffer buf;
        for (uint64_t at = 0; at < zip_->Size();) {
            size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), zip_->Size() - at));
            ssize_t n = pread(fd, buf.data(), want, static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) continue;
            // End of file before Size() bytes means the archive is shorter than its writer
            // counted, so the job fails instead of sending a truncated package.
            if (n <= 0) Fail(STG_E_READFAULT, std::string("cannot read back the archive: ") + (n < 0 ? std::strerror(errno) : "short file"));
            sink.Write(buf.data(), static_cast<size_t>(n));
            at += static_cast<uint64_t>(n);
        }
    }

    // Source, output and options are borrowed; they have to outlive the writer, which holds in
    // WriteXpsPackage because the writer is local to that call.
    IXpsDocumentProvider* source_;
    IPrintWriteStream* out_;
    const PackageWriteOptions& options_;
    // Must stay declared before spool_: members are built in this order, and the spool makes its
    // file in this folder.
    std::string folder_;
    Spool spool_;
    std::unique_ptr<ZipWriter> zip_;
    // Starts as the option. If that is Auto, it changes once, through the first page, an XPS part
    // written before it, or the first call of OpenXps().
    XpsFlavor flavor_ = XpsFlavor::Auto;
    NameSet names_;
    std::map<std::string, std::pair<std::string, std::string>> defaults_;  // lower ext -> (ext, type)
    SpilledStrings overrides_;  // per Override its type id, then its part name
    // Indexed by the ids in overrides_.
    std::vector<std::string> types_;
    // Part names are kept with their leading slash, as relationships need them; substr(1) gives
    // the ZIP item name.
    std::string sequenceName_, sequenceTicket_, thumbnailName_;
    std::vector<std::string> documents_;
    bool docOpen_ = false;
    // Valid for the open document; OnDocument resets them after the previous one is finished.
    std::string docName_, docTicket_, docBuffer_;
    Rels packageRels_, sequenceRels_, docRels_;
    std::vector<Waiting> waiting_;  // carried OpenXPS parts until the dialect is decided
    bool xpsWritten_ = false;       // an XPS part was written before the dialect was decided
    unsigned pages_ = 0;
    unsigned dropped_ = 0;
};

}  // namespace

HRESULT WriteXpsPackage(IXpsDocumentProvider* source, IPrintWriteStream* out, const PackageWriteOptions& options,
                        std::string* error) {
    if (!source || !out) {
        if (error) *error = "no part source or no output stream";
        return E_POINTER;
    }
    return RunPackageJob(error, "unexpected failure while writing the package", [&] {
        // The writer is made inside the job, so a failure in its constructor, such as a folder
        // that takes no temporary file, is reported like one during Run.
        Writer writer(source, out, options);
        writer.Run();
    });
}
