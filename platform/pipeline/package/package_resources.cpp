// Package reader, parts made from their content: tickets and resources, and the cache of shared ones.
#include "platform/pipeline/package/package_reader.h"
#include "platform/pipeline/runtime.h"

#include <algorithm>
#include <cstring>

namespace xpspackage::reading {

namespace {

// Builds pipeline parts from package entries and shares them between pages through a cache bounded
// in bytes. AttachResource is the way in for a page's resources: it classifies the entry with
// KindOf, takes the part from the cache or has MakeResource build it, sets it on the page and then
// recurses into what a resource dictionary refers to. Tickets take a similar path through
// MakeTicket. Builders follow one order: create the part with its stream, copy the content, close
// the stream, and only then add the part to the cache, so a failed part is not shared.
bool IsFontType(std::string_view ct) {
    static const char* types[] = {kCtObfuscatedFont, kCtFont, "application/x-font-ttf", "application/x-font-otf",
                                  "application/x-font", "application/font-sfnt", "font/ttf", "font/otf", "font/sfnt"};
    for (const char* t : types)
        if (EqualsNoCase(ct, t)) return true;
    return false;
}

}  // namespace

void Reader::WriteAll(IPrintWriteStream* s, const char* data, size_t n, std::string_view name) {
    // A stream may take fewer bytes than offered, so the position moves by what it reports. Chunks
    // stop at 1 GiB because the count is a ULONG: 2.5 GiB goes out as 1, 1 and 0.5 when each call
    // takes all. A call that takes nothing is a failure, or the loop would spin.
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

void Reader::CloseStream(ComPtr<IPrintWriteStream>& s, std::string_view name) {
    HRESULT hr = s->Close();
    // The reference is dropped before the result is judged, so the stream is released when closing
    // fails too.
    s = nullptr;
    if (FAILED(hr)) Fail(hr, "closing the content of part " + Q(name) + " failed: " + HrText(hr));
}

// Copies the inflated content to `out` block by block and returns its size. On the way each block
// may have its font head XORed with `key`, be checked by `scanner` and be gathered in `copy`, in
// that order.
uint64_t Reader::CopyContent(const Entry& e, IPrintWriteStream* out, const uint8_t* key, XmlScanner* scanner,
                             std::string* copy, uint64_t copyLimit) {
    PartStream in = StreamOf(e);
    WorkBuffer buf;
    uint64_t offset = 0;
    while (true) {
        size_t n = in.Read(buf.data(), buf.size());
        if (n > 0 && key && offset < 32) {
            uint8_t head[32];
            // Only the first 32 bytes of a font are XORed. If the first block held 20 bytes, the
            // next one gives k = 12, placed at head[20] to head[31], so each byte meets its own
            // key byte. The zeros before them are XORed too, but are not copied back.
            size_t k = std::min<size_t>(n, static_cast<size_t>(32 - offset));
            // The head may start in an earlier block: XOR from its true offset.
            std::memset(head, 0, sizeof(head));
            std::memcpy(head + offset, buf.data(), k);
            ObfuscateFontHead(head, static_cast<size_t>(offset + k), key);
            std::memcpy(buf.data(), head + offset, k);
        }
        // The empty last block is fed as well, with the end flag set, so the scanner can fail
        // markup that stops short. This is why the test for n == 0 comes after it.
        if (scanner && !scanner->Feed(buf.data(), n, n == 0))
            FailPart(kPackageErrorFormat, e.name, "part " + Q(e.name) + ": " + scanner->Error());
        if (n == 0) break;
        if (copy) {
            // Tested before the append, so the copy does not grow beyond the limit even by one
            // block.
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

ComPtr<IPartPrintTicket> Reader::MakeTicket(Entry e) {
    if (auto cached = FromCache(e.name)) return ComQuery<IPartPrintTicket>(cached->part);
    MarkUse(e, UseTicket);
    ComPtr<IPrintWriteStream> stream;
    ComPtr<IPartPrintTicket> t = NewPart<IPartPrintTicket>(e.name, IID_IPartPrintTicket, stream);
    // A broken ticket is named here; the filters that merge it only get a failure code.
    XmlScanner scanner([&](std::string_view local, std::string_view ns, const std::vector<XmlAttr>&, int depth) {
        if (depth == 0 && (local != "PrintTicket" || ns != kNsPrintSchema))
            scanner.Fail("the root element is not a PrintTicket of the Print Schema framework namespace");
    });
    std::string copy;
    // The content is gathered in memory only when a callback will look at it; otherwise it just
    // streams through.
    const bool check = static_cast<bool>(options_.checkTicket);
    uint64_t bytes = CopyContent(e, stream, nullptr, &scanner, check ? &copy : nullptr, options_.ticketCheckBytes);
    std::string why;
    if (check && !options_.checkTicket(copy, &why))
        FailPart(kPackageErrorFormat, e.name, "part " + Q(e.name) + ": not a valid print ticket" + (why.empty() ? "" : ": " + why));
    CloseStream(stream, e.name);
    AddToCache(e.name, t.Get(), bytes, {});
    return t;
}

ComPtr<IPartPrintTicket> Reader::MakeJobTicket(const std::string& replaced) {
    // Without a configured URI the ticket gets the default name. The name is resolved from the
    // package root, and a bad one is the caller's error, hence E_INVALIDARG.
    std::string name = Utf8FromWide(options_.jobTicketUri ? options_.jobTicketUri : u"/Metadata/Job_PT.xml");
    std::string why, resolved;
    if (!ResolvePartName("/", name, &resolved, &why)) Fail(E_INVALIDARG, "the job ticket name " + Q(name) + " " + why);
    name = resolved;
    // Keep clear of a part of the package with that name, unless it is the ticket replaced.
    if (Lookup(name) && PartKey(name) != PartKey(replaced)) {
        std::string ext = ExtensionOf(name);
        // The 20 characters of /Metadata/Job_PT.xml less the extension and its dot leave the 16 of
        // /Metadata/Job_PT. If the name is taken, /Metadata/Job_PT_1.xml is tried, then _2, until
        // Lookup finds nothing.
        std::string stem = ext.empty() ? name : name.substr(0, name.size() - ext.size() - 1);
        for (int i = 1; Lookup(name); ++i) name = stem + "_" + std::to_string(i) + (ext.empty() ? "" : "." + ext);
    }
    ComPtr<IPrintWriteStream> stream;
    ComPtr<IPartPrintTicket> t = NewPart<IPartPrintTicket>(name, IID_IPartPrintTicket, stream);
    WriteAll(stream, options_.jobTicket.data(), options_.jobTicket.size(), name);
    CloseStream(stream, name);
    return t;
}

// Decides what part a resource becomes. The two cycle checks come before `forced`, so a caller
// that imposes a kind cannot get past them. `ct` is filled on each return.
Kind Reader::KindOf(const Entry& page, const Entry& res, Kind forced, std::string* ct) {
    *ct = ContentTypeOf(res);
    if (res.id == page.id)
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

void Reader::AttachResource(IFixedPage* fp, const Entry& page, const std::string& name, Kind forced,
                            std::unordered_set<std::string>* attached, std::vector<std::string> chain) {
    // The key is claimed before anything is built, so a resource reached by two routes is set on
    // the page once.
    std::string key = PartKey(name);
    if (!attached->insert(key).second) return;
    // The name must exist in the package. For nested names MakeResource has already looked them
    // up.
    Entry res = *Lookup(name);
    std::string ct;
    Kind kind = KindOf(page, res, forced, &ct);
    if (kind == Kind::None) return;  // a resource of a kind pages have no place for
    if (res.use & (UseSequence | UseDocument | UsePage))
        Fail(kPackageErrorFormat, "cycle: " + Q(res.name) + " is used both as a resource and as a page or document");
    std::vector<std::string> nested;
    ComPtr<IUnknown> part;
    if (auto cached = FromCache(res.name)) {
        // The cached entry lives in the map and a later AddToCache may evict it, so its part and
        // names are copied out before the recursion.
        part = cached->part;
        nested = cached->nested;
    } else {
        part = MakeResource(res, kind, &nested);
    }
    Check(fp->SetPagePart(part), "SetPagePart", res.name, page.name);
    if (!nested.empty()) {
        chain.push_back(key);
        for (const std::string& n : nested) {
            // Must run before the recursive call, which would find the key in `attached` and
            // return without a word. `chain` is passed by value and holds only the ancestors: if A
            // uses B and C and both use D, that is no cycle, but D using A is.
            for (const std::string& c : chain)
                if (c == PartKey(n))
                    Fail(kPackageErrorFormat, "cycle: the resource dictionary " + Q(res.name) + " refers back to " + Q(n));
            AttachResource(fp, page, n, Kind::None, attached, chain);
        }
    }
}

ComPtr<IUnknown> Reader::MakeResource(Entry& res, Kind kind, std::vector<std::string>* nested) {
    MarkUse(res, UseResource);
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
            Check(f->SetFontContent(ctb), "SetFontContent", res.name);
            if (EqualsNoCase(ct, kCtObfuscatedFont)) {
                if (!FontKeyFromPartName(std::string(res.name), key))
                    Fail(kPackageErrorFormat, "the obfuscated font " + Q(res.name) +
                                                  " has no GUID in its name to derive its key from");
                obfuscated = true;
                Check(f->SetFontOptions(Font_Obfusticate), "SetFontOptions", res.name);
            }
            part = f.Get();
            break;
        }
        case Kind::Image: {
            ComPtr<IPartImage> p = NewPart<IPartImage>(res.name, IPartImage::kIid, stream);
            Check(p->SetImageContent(ctb), "SetImageContent", res.name);
            part = p.Get();
            break;
        }
        case Kind::Thumbnail: {
            ComPtr<IPartThumbnail> p = NewPart<IPartThumbnail>(res.name, IPartThumbnail::kIid, stream);
            Check(p->SetThumbnailContent(ctb), "SetThumbnailContent", res.name);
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
            if (pp && !wide.empty()) Check(pp->SetContentType(wide.c_str()), "SetContentType", res.name);
            break;
        }
        default: Fail(E_UNEXPECTED, "no part kind for " + Q(res.name));
    }
    uint64_t bytes = CopyContent(res, stream, obfuscated ? key : nullptr, scanner.get());
    CloseStream(stream, res.name);
    std::vector<std::string> resolved;
    // References are relative to the dictionary's own name. They are resolved and looked up before
    // the part is cached, so a cached dictionary has only targets that exist.
    for (const std::string& r : refs) {
        std::string target, why;
        if (!ResolvePartName(res.name, r, &target, &why))
            Fail(kPackageErrorPartName, "the resource dictionary " + Q(res.name) + " refers to " + Q(r) + ", which " + why);
        if (!Lookup(target))
            Fail(kPackageErrorMissing, "the resource " + Q(target) + " used by " + Q(res.name) + " is missing");
        resolved.push_back(target);
    }
    // Copied first, because the next line moves `resolved` into the cache.
    if (nested) *nested = resolved;
    AddToCache(res.name, part.Get(), bytes, std::move(resolved));
    return part;
}

Reader::Cached* Reader::FromCache(std::string_view name) {
    auto it = cache_.find(PartKey(name));
    if (it == cache_.end()) return nullptr;
    // Moves the key to the front as the most recently used. Splicing leaves the iterator stored in
    // the entry valid.
    lru_.splice(lru_.begin(), lru_, it->second.lru);
    return &it->second;
}

void Reader::DropFromCache(const std::string& key) {
    auto it = cache_.find(key);
    if (it == cache_.end()) return;
    // The byte count, the list and the map must change together; the list node is erased while the
    // map entry still holds its iterator.
    cacheBytes_ -= it->second.bytes;
    lru_.erase(it->second.lru);
    cache_.erase(it);
}

void Reader::AddToCache(std::string_view name, IUnknown* part, uint64_t bytes, std::vector<std::string> nested) {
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
    // Evicts from the least recently used end. With a limit of 100 and A of 60 and B of 30 held,
    // adding C of 50 makes 140; dropping A leaves 80. The newest part stays even when it alone is
    // over the limit.
    while (cacheBytes_ > options_.resourceCacheBytes && lru_.size() > 1) {
        auto victim = cache_.find(lru_.back());
        cacheBytes_ -= victim->second.bytes;
        cache_.erase(victim);
        lru_.pop_back();
    }
}

}  // namespace xpspackage::reading
