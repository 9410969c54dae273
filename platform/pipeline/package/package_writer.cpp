// Package writer: pipeline parts into an XPS package.
//
// libzip writes an archive only at zip_close and reads every entry's source then. To keep memory
// flat, each part's content is appended to one unlinked spool file as the part arrives (the part
// is released right after), and every archive entry is a source over ranges of that file. The
// fixed document markup is spooled in blocks as its pages arrive. After zip_close the finished
// archive (a temporary file) is copied to the output stream in 64 KiB blocks.
#include "platform/pipeline/package/package_internal.h"
#include "platform/pipeline/runtime.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

using namespace xpspackage;

namespace {

struct Failure {
    HRESULT hr;
    std::string message;
};

[[noreturn]] void Fail(HRESULT hr, std::string message) { throw Failure{hr, std::move(message)}; }

std::string Q(std::string_view s) { return "'" + std::string(s) + "'"; }

constexpr size_t kBlock = 64 * 1024;

struct Range {
    uint64_t offset;
    uint64_t length;
};

class Spool {
public:
    explicit Spool(const std::string& folder) {
        std::string tmpl = folder + "/xpsspool.XXXXXX";
        fd_ = mkstemp(tmpl.data());
        if (fd_ < 0) Fail(HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), "cannot make a spool file in " + Q(folder) + ": " + std::strerror(errno));
        unlink(tmpl.c_str());
    }
    ~Spool() {
        if (fd_ >= 0) close(fd_);
    }
    Range Append(const void* data, size_t n) {
        Range r{size_, n};
        const char* p = static_cast<const char*>(data);
        while (n > 0) {
            ssize_t w = pwrite(fd_, p, n, static_cast<off_t>(size_));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) Fail(STG_E_MEDIUMFULL, std::string("writing the spool file failed: ") + std::strerror(errno));
            p += w;
            n -= static_cast<size_t>(w);
            size_ += static_cast<uint64_t>(w);
        }
        return r;
    }
    Range Append(const std::string& s) { return Append(s.data(), s.size()); }
    ssize_t ReadAt(uint64_t offset, void* buf, size_t n) const { return pread(fd_, buf, n, static_cast<off_t>(offset)); }

private:
    int fd_ = -1;
    uint64_t size_ = 0;
};

// A libzip source over ranges of the spool file.
struct RangeSource {
    const Spool* spool;
    std::vector<Range> ranges;
    uint64_t size = 0;
    uint64_t pos = 0;
    time_t mtime = 0;
    zip_error_t error;

    static zip_int64_t Callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        RangeSource* self = static_cast<RangeSource*>(state);
        switch (cmd) {
            case ZIP_SOURCE_OPEN: self->pos = 0; return 0;
            case ZIP_SOURCE_READ: return self->Read(static_cast<char*>(data), len);
            case ZIP_SOURCE_CLOSE: return 0;
            case ZIP_SOURCE_STAT: {
                zip_stat_t* st = static_cast<zip_stat_t*>(data);
                zip_stat_init(st);
                st->size = self->size;
                st->mtime = self->mtime;
                st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
                return sizeof(*st);
            }
            case ZIP_SOURCE_SEEK: {
                zip_int64_t to = zip_source_seek_compute_offset(self->pos, self->size, data, len, &self->error);
                if (to < 0) return -1;
                self->pos = static_cast<uint64_t>(to);
                return 0;
            }
            case ZIP_SOURCE_TELL: return static_cast<zip_int64_t>(self->pos);
            case ZIP_SOURCE_ERROR: return zip_error_to_data(&self->error, data, len);
            case ZIP_SOURCE_FREE:
                zip_error_fini(&self->error);
                delete self;
                return 0;
            case ZIP_SOURCE_SUPPORTS:
                return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                      ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                                      ZIP_SOURCE_SUPPORTS, -1);
            default: zip_error_set(&self->error, ZIP_ER_OPNOTSUPP, 0); return -1;
        }
    }

    zip_int64_t Read(char* out, zip_uint64_t len) {
        zip_uint64_t done = 0;
        uint64_t start = 0;
        for (const Range& r : ranges) {
            if (done >= len) break;
            uint64_t end = start + r.length;
            if (pos < end) {
                uint64_t within = pos - start;
                uint64_t want = std::min<uint64_t>(r.length - within, len - done);
                ssize_t got = spool->ReadAt(r.offset + within, out + done, static_cast<size_t>(want));
                if (got <= 0) {
                    zip_error_set(&error, ZIP_ER_READ, errno);
                    return -1;
                }
                done += static_cast<uint64_t>(got);
                pos += static_cast<uint64_t>(got);
                if (static_cast<uint64_t>(got) < want) break;
            }
            start = end;
        }
        return static_cast<zip_int64_t>(done);
    }
};

enum class Kind { Sequence, Document, Page, Ticket, Font, Image, Thumbnail, Profile, Dictionary, Other, Rels, Carried };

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

std::string ImageTypeFor(const std::string& name) {
    std::string ext = ToLowerAscii(ExtensionOf(name));
    if (ext == "png") return "image/png";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "tif" || ext == "tiff") return "image/tiff";
    if (ext == "wdp" || ext == "jxr") return "image/vnd.ms-photo";
    return "application/octet-stream";
}

std::string BstrText(BSTR b) { return Utf8FromWide(b); }

class Writer {
public:
    Writer(IXpsDocumentProvider* source, IPrintWriteStream* out, const PackageWriteOptions& o)
        : source_(source), out_(out), options_(o), folder_(TempFolder(o)), spool_(folder_) {
        mtime_ = time(nullptr);
        flavor_ = options_.flavor;
    }
    ~Writer() {
        if (za_) zip_discard(za_);
        if (!archivePath_.empty()) unlink(archivePath_.c_str());
    }

    void Run() {
        OpenArchive();
        while (true) {
            if (options_.cancel && options_.cancel->load()) Fail(kPackageErrorCancelled, "writing was cancelled");
            ComPtr<IUnknown> part;
            HRESULT hr = source_->GetXpsPart(&part);
            if (FAILED(hr)) Fail(hr, "taking the next part failed: " + HrText(hr));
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

    void OpenArchive() {
        std::string tmpl = folder_ + "/xpsarchive.XXXXXX";
        int fd = mkstemp(tmpl.data());
        if (fd < 0) Fail(HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), "cannot make a temporary archive in " + Q(folder_) + ": " + std::strerror(errno));
        close(fd);
        archivePath_ = tmpl;
        int err = 0;
        za_ = zip_open(archivePath_.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
        if (!za_) {
            zip_error_t ze;
            zip_error_init_with_code(&ze, err);
            std::string why = zip_error_strerror(&ze);
            zip_error_fini(&ze);
            Fail(STG_E_WRITEFAULT, "cannot make the archive: " + why);
        }
        // Reserved first entries, filled in at the end.
        contentTypesIndex_ = AddBuffer("[Content_Types].xml");
        packageRelsIndex_ = AddBuffer("_rels/.rels");
        names_.emplace(PartKey("/[Content_Types].xml"), Kind::Rels);
        names_.emplace(PartKey("/_rels/.rels"), Kind::Rels);
    }

    zip_uint64_t AddBuffer(const char* name) {
        zip_source_t* src = zip_source_buffer(za_, nullptr, 0, 0);
        if (!src) Fail(E_OUTOFMEMORY, "out of memory in the archive");
        zip_int64_t idx = zip_file_add(za_, name, src, ZIP_FL_ENC_UTF_8);
        if (idx < 0) {
            zip_source_free(src);
            Fail(STG_E_WRITEFAULT, std::string("cannot add ") + name + " to the archive: " + zip_strerror(za_));
        }
        return static_cast<zip_uint64_t>(idx);
    }

    zip_source_t* MakeSource(std::vector<Range> ranges) {
        RangeSource* state = new RangeSource;
        state->spool = &spool_;
        state->ranges = std::move(ranges);
        for (const Range& r : state->ranges) state->size += r.length;
        state->mtime = mtime_;
        zip_error_init(&state->error);
        zip_source_t* src = zip_source_function(za_, &RangeSource::Callback, state);
        if (!src) {
            zip_error_fini(&state->error);
            delete state;
            Fail(E_OUTOFMEMORY, "out of memory in the archive");
        }
        return src;
    }

    void AddEntry(const std::string& zipName, std::vector<Range> ranges, EXpsCompression compression) {
        zip_source_t* src = MakeSource(std::move(ranges));
        zip_int64_t idx = zip_file_add(za_, zipName.c_str(), src, ZIP_FL_ENC_UTF_8);
        if (idx < 0) {
            zip_source_free(src);
            Fail(STG_E_WRITEFAULT, "cannot add " + Q(zipName) + " to the archive: " + zip_strerror(za_));
        }
        zip_int32_t method = ZIP_CM_DEFLATE;
        zip_uint32_t level = static_cast<zip_uint32_t>(options_.deflateLevel);
        if (compression == Compression_NotCompressed) {
            method = ZIP_CM_STORE;
            level = 0;
        } else if (compression == Compression_Small) {
            level = 9;
        } else if (compression == Compression_Fast) {
            level = 1;
        }
        if (zip_set_file_compression(za_, static_cast<zip_uint64_t>(idx), method, level) != 0)
            Fail(STG_E_WRITEFAULT, "cannot set the compression of " + Q(zipName) + ": " + zip_strerror(za_));
    }

    void Replace(zip_uint64_t index, const std::string& content) {
        Range r = spool_.Append(content);
        zip_source_t* src = MakeSource({r});
        if (zip_file_replace(za_, index, src, 0) != 0) {
            zip_source_free(src);
            Fail(STG_E_WRITEFAULT, std::string("cannot fill in a package entry: ") + zip_strerror(za_));
        }
    }

    // Checks a part name and claims it; false when a part of the same kind already took it.
    bool Register(const std::string& name, Kind kind, std::string* zipName = nullptr) {
        std::string zip, why;
        if (!ZipNameForPart(name, &zip, &why)) Fail(kPackageErrorPartName, "the " + std::string(KindName(kind)) + " name " + Q(name) + " " + why);
        std::string key = PartKey("/" + zip);
        auto it = names_.find(key);
        if (it != names_.end()) {
            // A part carried with a relationship is stored as it is: the same bytes as the
            // resource or ticket of that name.
            bool carried = (it->second == Kind::Carried && kind != Kind::Rels) || (kind == Kind::Carried && it->second != Kind::Rels);
            if (it->second != kind && !carried)
                Fail(kPackageErrorPartName, "the name " + Q(name) + " is used twice: for a " + KindName(it->second) +
                                                " and for a " + KindName(kind));
            if (zipName) *zipName = zip;
            return false;
        }
        names_.emplace(key, kind);
        if (zipName) *zipName = zip;
        return true;
    }

    void RecordType(const std::string& zipName, const std::string& ct) {
        std::string ext = ExtensionOf(zipName);
        if (!ext.empty()) {
            std::string lower = ToLowerAscii(ext);
            auto it = defaults_.find(lower);
            if (it == defaults_.end()) {
                defaults_.emplace(lower, std::make_pair(ext, ct));
                return;
            }
            if (EqualsNoCase(it->second.second, ct)) return;
        }
        overrides_.emplace_back("/" + zipName, ct);
    }

    template <class T>
    std::string UriOf(T* part, const char* what) {
        ComBstr uri;
        HRESULT hr = part->GetUri(&uri);
        if (FAILED(hr)) Fail(hr, std::string("GetUri of a ") + what + " failed: " + HrText(hr));
        return BstrText(uri);
    }

    // Spools the content of a part; fonts XORed with `key`; `sniff` sees the first blocks.
    Range SpoolContent(IPartBase* part, const std::string& name, const uint8_t* key, XmlScanner* sniff) {
        ComPtr<IPrintReadStream> in;
        HRESULT hr = part->GetStream(&in);
        if (FAILED(hr) || !in) Fail(FAILED(hr) ? hr : E_POINTER, "reading part " + Q(name) + " failed: " + HrText(hr));
        return SpoolStream(in, name, key, sniff);
    }

    Range SpoolStream(IPrintReadStream* in, const std::string& name, const uint8_t* key = nullptr,
                      XmlScanner* sniff = nullptr) {
        HRESULT hr = S_OK;
        in->Seek(0, STREAM_SEEK_SET, nullptr);
        std::vector<char> buf(kBlock);
        Range whole{0, 0};
        bool first = true;
        uint64_t offset = 0;
        while (true) {
            ULONG got = 0;
            BOOL eof = FALSE;
            hr = in->ReadBytes(buf.data(), static_cast<ULONG>(buf.size()), &got, &eof);
            if (FAILED(hr)) Fail(hr, "reading part " + Q(name) + " failed: " + HrText(hr));
            if (got == 0) break;
            if (key && offset < 32) {
                uint8_t head[32] = {};
                size_t k = std::min<size_t>(got, static_cast<size_t>(32 - offset));
                std::memcpy(head + offset, buf.data(), k);
                ObfuscateFontHead(head, static_cast<size_t>(offset + k), key);
                std::memcpy(buf.data(), head + offset, k);
            }
            if (sniff && !sniff->Stopped() && !sniff->Failed() && offset < (1u << 20)) sniff->Feed(buf.data(), got, false);
            Range r = spool_.Append(buf.data(), got);
            if (first) whole.offset = r.offset;
            first = false;
            whole.length += got;
            offset += got;
            if (options_.cancel && options_.cancel->load()) Fail(kPackageErrorCancelled, "writing was cancelled");
        }
        return whole;
    }

    static EXpsCompression CompressionOf(IPartBase* p) {
        EXpsCompression c = Compression_Normal;
        if (FAILED(p->GetPartCompression(&c))) c = Compression_Normal;
        return c;
    }

    const char* RelResource() const { return flavor_ == XpsFlavor::OpenXps ? kRelResourceOxps : kRelResourceXps; }
    const char* RelTicket() const { return flavor_ == XpsFlavor::OpenXps ? kRelTicketOxps : kRelTicketXps; }
    const char* Namespace() {
        if (flavor_ == XpsFlavor::Auto) flavor_ = XpsFlavor::Xps;
        return flavor_ == XpsFlavor::OpenXps ? kNsOpenXps : kNsXps;
    }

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
        int id = 0;
        for (const RelOut& r : rels) {
            xml += "<Relationship Id=\"R" + std::to_string(++id) + "\" Type=\"" + EscapeXmlAttr(r.type) + "\" Target=\"" +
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
        if (!pp) return;
        ULONG n = pp->GetRelationshipCount();
        for (ULONG i = 0; i < n; ++i) {
            ComBstr type, target;
            ComPtr<IUnknown> part;
            BOOL external = FALSE;
            if (FAILED(pp->GetRelationship(i, &type, &target, &part, &external))) continue;
            if (external) {
                rels->push_back({BstrText(type), BstrText(target), true});
                continue;
            }
            ComPtr<IPipelinePart> tp = ComQuery<IPipelinePart>(part);
            if (!tp) continue;
            ComBstr uri;
            if (FAILED(tp->GetPartUri(&uri))) continue;
            std::string name = BstrText(uri);
            if (name.empty()) name = BstrText(target);
            std::string zip;
            if (Register(name, Kind::Carried, &zip)) {
                ComBstr ct;
                std::string type8 = SUCCEEDED(tp->GetContentType(&ct)) ? BstrText(ct) : std::string();
                ComPtr<IPrintReadStream> in;
                HRESULT hr = tp->GetContentStream(&in);
                if (FAILED(hr) || !in) Fail(FAILED(hr) ? hr : E_POINTER, "reading part " + Q(name) + " failed: " + HrText(hr));
                Range r = SpoolStream(in, name);
                AddEntry(zip, {r}, Compression_Normal);
                RecordType(zip, type8.empty() ? "application/octet-stream" : type8);
            }
            rels->push_back({BstrText(type), "/" + zip, false});
        }
    }

    void WriteRels(const std::string& sourceName, const Rels& rels) {
        if (rels.empty()) return;
        std::string relsName = RelsNameFor(sourceName);
        std::string zip;
        if (!Register(relsName, Kind::Rels, &zip))
            Fail(kPackageErrorPartName, "the relationships part " + Q(relsName) + " is written twice");
        std::string xml = RelsXml(rels);
        AddEntry(zip, {spool_.Append(xml)}, Compression_Normal);
    }

    // Writes a ticket once; its part name.
    std::string WriteTicket(IPartPrintTicket* t) {
        std::string name = UriOf(t, "print ticket");
        std::string zip;
        if (Register(name, Kind::Ticket, &zip)) {
            Range r = SpoolContent(t, name, nullptr, nullptr);
            AddEntry(zip, {r}, CompressionOf(t));
            RecordType(zip, kCtTicket);
        }
        return "/" + zip;
    }

    // Writes a page resource once; its relationship type and part name.
    std::pair<const char*, std::string> WriteResource(IUnknown* unk, const std::string& iteratorUri) {
        Kind kind = Kind::Other;
        std::string ct;
        ComPtr<IPartBase> base;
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
        if (name.empty()) name = iteratorUri;
        const char* relType = kind == Kind::Thumbnail ? kRelThumbnail : RelResource();
        std::string zip;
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
            default: ct = "application/octet-stream"; break;
        }
        Range r = SpoolContent(base.Get(), name, obfuscate ? key : nullptr, nullptr);
        AddEntry(zip, {r}, CompressionOf(base.Get()));
        RecordType(zip, ct);
        return {relType, "/" + zip};
    }

    // ---- the parts -----------------------------------------------------------------------------
    void OnXpsDocument(IXpsDocument* doc) {
        ComPtr<IPartThumbnail> thumb;
        if (SUCCEEDED(doc->GetThumbnail(&thumb)) && thumb && thumbnailName_.empty())
            thumbnailName_ = WriteResource(thumb.Get(), "thumbnail").second;
        AddCarried(doc, &packageRels_);
    }

    void OnSequence(IFixedDocumentSequence* seq) {
        if (!sequenceName_.empty()) Fail(kPackageErrorFormat, "a second fixed document sequence arrived");
        std::string name = UriOf(seq, "fixed document sequence");
        if (name.empty() || name == "/") name = "/FixedDocumentSequence.fdseq";
        std::string zip;
        Register(name, Kind::Sequence, &zip);
        sequenceName_ = "/" + zip;
        ComPtr<IPartPrintTicket> t;
        if (SUCCEEDED(seq->GetPrintTicket(&t)) && t) sequenceTicket_ = WriteTicket(t);
        AddCarried(seq, &sequenceRels_);
    }

    void OnDocument(IFixedDocument* doc) {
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
        docRanges_.clear();
        docBuffer_.clear();
        docTicket_.clear();
        ComPtr<IPartPrintTicket> t;
        if (SUCCEEDED(doc->GetPrintTicket(&t)) && t) docTicket_ = WriteTicket(t);
        docRels_.clear();
        AddCarried(doc, &docRels_);
        documents_.push_back(docName_);
    }

    void FlushDocumentBuffer() {
        if (docBuffer_.empty()) return;
        docRanges_.push_back(spool_.Append(docBuffer_));
        docBuffer_.clear();
    }

    void FinishDocument() {
        if (!docOpen_) return;
        FlushDocumentBuffer();
        std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<FixedDocument xmlns=\"";
        head += Namespace();
        head += "\">";
        std::vector<Range> ranges;
        ranges.push_back(spool_.Append(head));
        ranges.insert(ranges.end(), docRanges_.begin(), docRanges_.end());
        ranges.push_back(spool_.Append(std::string("</FixedDocument>")));
        std::string zip = docName_.substr(1);
        AddEntry(zip, std::move(ranges), Compression_Normal);
        RecordType(zip, kCtDocument);
        Rels rels;
        if (!docTicket_.empty()) rels.push_back({RelTicket(), docTicket_});
        rels.insert(rels.end(), docRels_.begin(), docRels_.end());
        WriteRels(docName_, rels);
        docOpen_ = false;
        docRanges_.clear();
    }

    void OnPage(IFixedPage* page) {
        if (!docOpen_) Fail(kPackageErrorFormat, "a page arrived before any fixed document");
        std::string name = UriOf(page, "page");
        std::string zip;
        if (!Register(name, Kind::Page, &zip)) {
            // A page name seen before: the page is written under a new name.
            std::string ext = ExtensionOf(name);
            std::string stem = ext.empty() ? name : name.substr(0, name.size() - ext.size() - 1);
            for (int i = 2;; ++i) {
                std::string candidate = stem + "_" + std::to_string(i) + (ext.empty() ? "" : "." + ext);
                if (Register(candidate, Kind::Page, &zip)) break;
            }
        }
        std::string width, height, ns;
        XmlScanner sniff([&](std::string_view, std::string_view rootNs, const std::vector<XmlAttr>& attrs, int depth) {
            if (depth != 0) return;
            ns = std::string(rootNs);
            for (const XmlAttr& a : attrs) {
                if (!a.ns.empty()) continue;
                if (a.local == "Width") width = std::string(a.value);
                if (a.local == "Height") height = std::string(a.value);
            }
            sniff.Stop();
        });
        Range r = SpoolContent(page, name, nullptr, &sniff);
        if (flavor_ == XpsFlavor::Auto) flavor_ = ns == kNsOpenXps ? XpsFlavor::OpenXps : XpsFlavor::Xps;
        AddEntry(zip, {r}, CompressionOf(page));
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
            if (!res) continue;
            auto [type, target] = WriteResource(res, BstrText(uri));
            rels.push_back({type, target});
        }
        AddCarried(page, &rels);
        WriteRels("/" + zip, rels);

        auto numeric = [](const std::string& v) {
            if (v.empty() || v.size() > 32) return false;
            for (char c : v)
                if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return false;
            return true;
        };
        docBuffer_ += "<PageContent Source=\"" + EscapeXmlAttr("/" + zip) + "\"";
        if (numeric(width) && numeric(height)) docBuffer_ += " Width=\"" + width + "\" Height=\"" + height + "\"";
        docBuffer_ += "/>";
        if (docBuffer_.size() >= kBlock) FlushDocumentBuffer();
        ++pages_;
        if (options_.onPage) options_.onPage(pages_);
    }

    void Finish() {
        FinishDocument();
        if (documents_.empty())
            Fail(kPackageErrorFormat, "the job has no fixed document to write");
        std::string seq = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<FixedDocumentSequence xmlns=\"";
        seq += Namespace();
        seq += "\">";
        std::vector<Range> ranges{spool_.Append(seq)};
        std::string refs;
        for (const std::string& d : documents_) {
            refs += "<DocumentReference Source=\"" + EscapeXmlAttr(d) + "\"/>";
            if (refs.size() >= kBlock) {
                ranges.push_back(spool_.Append(refs));
                refs.clear();
            }
        }
        refs += "</FixedDocumentSequence>";
        ranges.push_back(spool_.Append(refs));
        AddEntry(sequenceName_.substr(1), std::move(ranges), Compression_Normal);
        RecordType(sequenceName_.substr(1), kCtSequence);
        Rels seqRels;
        if (!sequenceTicket_.empty()) seqRels.push_back({RelTicket(), sequenceTicket_});
        seqRels.insert(seqRels.end(), sequenceRels_.begin(), sequenceRels_.end());
        WriteRels(sequenceName_, seqRels);

        Rels pkgRels;
        pkgRels.push_back({flavor_ == XpsFlavor::OpenXps ? kRelFixedRepOxps : kRelFixedRepXps, sequenceName_});
        if (!thumbnailName_.empty()) pkgRels.push_back({kRelThumbnail, thumbnailName_});
        pkgRels.insert(pkgRels.end(), packageRels_.begin(), packageRels_.end());
        std::string pkg = RelsXml(pkgRels);
        Replace(packageRelsIndex_, pkg);

        std::string types = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<Types xmlns=\"";
        types += kNsContentTypes;
        types += "\"><Default Extension=\"rels\" ContentType=\"";
        types += kCtRelationships;
        types += "\"/>";
        for (const auto& [lower, d] : defaults_)
            if (lower != "rels")
                types += "<Default Extension=\"" + EscapeXmlAttr(d.first) + "\" ContentType=\"" + EscapeXmlAttr(d.second) + "\"/>";
        for (const auto& [name, ct] : overrides_)
            types += "<Override PartName=\"" + EscapeXmlAttr(name) + "\" ContentType=\"" + EscapeXmlAttr(ct) + "\"/>";
        types += "</Types>";
        Replace(contentTypesIndex_, types);

        if (zip_close(za_) != 0) {
            std::string why = zip_strerror(za_);
            Fail(STG_E_WRITEFAULT, "writing the archive failed: " + why);
        }
        za_ = nullptr;
        CopyArchiveToOutput();
    }

    void CopyArchiveToOutput() {
        int fd = open(archivePath_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) Fail(STG_E_READFAULT, std::string("cannot read back the archive: ") + std::strerror(errno));
        std::vector<char> buf(kBlock);
        try {
            while (true) {
                ssize_t n = read(fd, buf.data(), buf.size());
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) Fail(STG_E_READFAULT, std::string("cannot read back the archive: ") + std::strerror(errno));
                if (n == 0) break;
                const char* p = buf.data();
                size_t left = static_cast<size_t>(n);
                while (left > 0) {
                    ULONG written = 0;
                    HRESULT hr = out_->WriteBytes(p, static_cast<ULONG>(left), &written);
                    if (FAILED(hr)) Fail(hr, "writing the package to the output failed: " + HrText(hr));
                    if (written == 0) Fail(STG_E_WRITEFAULT, "the output took no bytes");
                    p += written;
                    left -= written;
                }
            }
        } catch (...) {
            close(fd);
            throw;
        }
        close(fd);
    }

    IXpsDocumentProvider* source_;
    IPrintWriteStream* out_;
    const PackageWriteOptions& options_;
    std::string folder_;
    Spool spool_;
    std::string archivePath_;
    zip_t* za_ = nullptr;
    time_t mtime_ = 0;
    XpsFlavor flavor_ = XpsFlavor::Auto;
    zip_uint64_t contentTypesIndex_ = 0;
    zip_uint64_t packageRelsIndex_ = 0;
    std::unordered_map<std::string, Kind> names_;
    std::map<std::string, std::pair<std::string, std::string>> defaults_;  // lower ext -> (ext, type)
    std::vector<std::pair<std::string, std::string>> overrides_;
    std::string sequenceName_, sequenceTicket_, thumbnailName_;
    std::vector<std::string> documents_;
    bool docOpen_ = false;
    std::string docName_, docTicket_, docBuffer_;
    std::vector<Range> docRanges_;
    Rels packageRels_, sequenceRels_, docRels_;
    unsigned pages_ = 0;
    unsigned dropped_ = 0;
};

}  // namespace

HRESULT WriteXpsPackage(IXpsDocumentProvider* source, IPrintWriteStream* out, const PackageWriteOptions& options,
                        std::string* error) {
    auto say = [&](const std::string& m) {
        if (error) *error = m;
    };
    if (!source || !out) {
        say("no part source or no output stream");
        return E_POINTER;
    }
    try {
        Writer writer(source, out, options);
        writer.Run();
        return S_OK;
    } catch (const Failure& f) {
        say(f.message);
        return FAILED(f.hr) ? f.hr : E_FAIL;
    } catch (const std::bad_alloc&) {
        say("out of memory");
        return E_OUTOFMEMORY;
    } catch (const ComError& e) {
        say("out of memory");
        return FAILED(e.hr) ? e.hr : E_OUTOFMEMORY;
    } catch (...) {
        say("unexpected failure while writing the package");
        return E_FAIL;
    }
}
