// Part objects: XPS document, document sequence, documents, pages, tickets and resources, with
// read streams over their content and write streams that replace it when closed.
#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <type_traits>
#include <unordered_map>

#include "platform/pipeline/internal.h"
#include "platform/pipeline/package/package.h"

namespace pipeline {
namespace {

constexpr char16_t kTypeFixedPage[] = u"application/vnd.ms-package.xps-fixedpage+xml";
constexpr char16_t kTypeFixedDocument[] = u"application/vnd.ms-package.xps-fixeddocument+xml";
constexpr char16_t kTypeSequence[] = u"application/vnd.ms-package.xps-fixeddocumentsequence+xml";
constexpr char16_t kTypeTicket[] = u"application/vnd.ms-printing.printticket+xml";
constexpr char16_t kTypeFont[] = u"application/vnd.ms-opentype";
constexpr char16_t kTypeObfuscatedFont[] = u"application/vnd.ms-package.obfuscated-opentype";
constexpr char16_t kTypeDictionary[] = u"application/vnd.ms-package.xps-resourcedictionary+xml";
constexpr char16_t kTypeColorProfile[] = u"application/vnd.ms-color.iccprofile";
constexpr char16_t kTypeOctets[] = u"application/octet-stream";

std::u16string Extension(const std::u16string& uri) {
    size_t slash = uri.find_last_of(u'/');
    size_t dot = uri.find_last_of(u'.');
    if (dot == std::u16string::npos || (slash != std::u16string::npos && dot < slash)) return u"";
    return ToLowerAscii(uri.substr(dot + 1));
}

std::u16string ImageTypeFor(const std::u16string& uri) {
    std::u16string ext = Extension(uri);
    if (ext == u"png") return u"image/png";
    if (ext == u"jpg" || ext == u"jpeg") return u"image/jpeg";
    if (ext == u"tif" || ext == u"tiff") return u"image/tiff";
    if (ext == u"wdp" || ext == u"jxr") return u"image/vnd.ms-photo";
    return kTypeOctets;
}

struct Relationship {
    std::u16string type;
    std::u16string target;
    ComPtr<IUnknown> part;
    bool external = false;
};

// A part's name in one heap block: its length, then one byte a code unit when all are below
// 256, else two. Names never change, so they are read without a lock.
class PartName {
public:
    explicit PartName(const std::u16string& text) {
        bool wide = std::any_of(text.begin(), text.end(), [](char16_t c) { return c > 0xFF; });
        size_t unit = wide ? 2 : 1;
        block_ = new uint8_t[kHead + text.size() * unit];
        uint32_t head = static_cast<uint32_t>(text.size()) | (wide ? kWide : 0);
        std::memcpy(block_, &head, kHead);
        if (wide)
            std::memcpy(block_ + kHead, text.data(), text.size() * 2);
        else
            for (size_t i = 0; i < text.size(); ++i) block_[kHead + i] = static_cast<uint8_t>(text[i]);
    }
    ~PartName() { delete[] block_; }
    PartName(const PartName&) = delete;
    PartName& operator=(const PartName&) = delete;

    size_t Length() const { return Head() & ~kWide; }
    char16_t At(size_t i) const {
        if (Head() & kWide) {
            char16_t c;
            std::memcpy(&c, block_ + kHead + 2 * i, 2);
            return c;
        }
        return block_[kHead + i];
    }
    HRESULT ToBstr(BSTR* out) const {
        if (!out) return E_POINTER;
        *out = SysAllocStringLen(nullptr, static_cast<UINT>(Length()));
        if (!*out) return E_OUTOFMEMORY;
        for (size_t i = 0; i < Length(); ++i) (*out)[i] = At(i);
        return S_OK;
    }
    // Equal to `lower` (ASCII letters in lower case) without regard to ASCII letter case.
    bool SameAs(const std::u16string& lower) const {
        if (lower.size() != Length()) return false;
        for (size_t i = 0; i < lower.size(); ++i) {
            char16_t c = At(i);
            if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
            if (c != lower[i]) return false;
        }
        return true;
    }

private:
    static constexpr size_t kHead = sizeof(uint32_t);
    static constexpr uint32_t kWide = 1u << 31;
    uint32_t Head() const {
        uint32_t head;
        std::memcpy(&head, block_, kHead);
        return head;
    }
    uint8_t* block_;
};

// Parts share a few locks by address instead of holding one each: a job holds many parts, and
// no part's lock is held while another part's is taken.
std::mutex& LockOf(const void* part) {
    static std::mutex locks[64];
    return locks[(reinterpret_cast<uintptr_t>(part) >> 6) % 64];
}

// A content type, shared by the parts that have it: a job holds many parts of a few types.
using TypeText = std::shared_ptr<const std::u16string>;

std::mutex& UsualTypesLock() {
    static std::mutex mu;
    return mu;
}
std::map<std::u16string, TypeText>& UsualTypes() {
    static auto* known = new std::map<std::u16string, TypeText>;
    return *known;
}

// The one text of a part kind's usual type (a closed set: the kinds' types and image types).
TypeText UsualType(const std::u16string& type) {
    std::lock_guard<std::mutex> lock(UsualTypesLock());
    TypeText& t = UsualTypes()[type];
    if (!t) t = std::make_shared<const std::u16string>(type);
    return t;
}

// The usual text when `type` is a usual type, else a text of its own.
TypeText TypeFor(std::u16string type) {
    {
        std::lock_guard<std::mutex> lock(UsualTypesLock());
        auto it = UsualTypes().find(type);
        if (it != UsualTypes().end()) return it->second;
    }
    return std::make_shared<const std::u16string>(std::move(type));
}

// Resource entries a page copied or compared, for the tests.
std::atomic<uint64_t> g_resourceVisits{0};
void CountVisits(size_t n) { g_resourceVisits.fetch_add(n, std::memory_order_relaxed); }

// A page's resource: the part, and the hash of its name in lower case by which the page finds
// it (a part's name never changes).
struct Resource {
    ComPtr<IPartBase> part;
    uint64_t key = 0;
};

uint64_t ResourceKey(const std::u16string& lowerName) { return std::hash<std::u16string>{}(lowerName); }

// Where a page's resources are by their keys, once the page holds many: open addressing over
// their places in the list, at most half full.
class ResourceIndex {
public:
    // Pages with fewer resources compare every key.
    static constexpr size_t kFrom = 16;

    explicit ResourceIndex(const std::vector<Resource>& list) {
        Resize(list, 2 * std::max(list.size(), kFrom));
        for (size_t i = 0; i < list.size(); ++i) Add(list, i);
    }
    // `list[at]` was appended. May raise std::bad_alloc.
    void Add(const std::vector<Resource>& list, size_t at) {
        if (at >= UINT32_MAX) throw std::bad_alloc();
        if (2 * (at + 1) > slots_.size()) Resize(list, 4 * (at + 1));
        Place(list[at].key, static_cast<uint32_t>(at));
    }
    // Calls `f` with the place of every resource whose key is `key`; how many it compared.
    template <class F>
    size_t Each(const std::vector<Resource>& list, uint64_t key, F f) const {
        size_t compared = 0;
        for (size_t h = key & Mask(); slots_[h]; h = (h + 1) & Mask(), ++compared)
            if (list[slots_[h] - 1].key == key) f(size_t(slots_[h] - 1));
        return compared;
    }

private:
    size_t Mask() const { return slots_.size() - 1; }
    void Place(uint64_t key, uint32_t at) {
        size_t h = key & Mask();
        while (slots_[h]) h = (h + 1) & Mask();
        slots_[h] = at + 1;
    }
    // A table of at least `n` slots, holding what the table held.
    void Resize(const std::vector<Resource>& list, size_t n) {
        size_t size = 1;
        while (size < n) size *= 2;
        std::vector<uint32_t> old(size, 0);
        old.swap(slots_);
        for (uint32_t at : old)
            if (at) Place(list[at - 1].key, at - 1);
    }
    std::vector<uint32_t> slots_;  // a place in the list plus one; 0 when empty
};

// What a part holds while it is in memory; guarded by the part's lock (LockOf), since parts
// move between threads.
struct PartBody {
    PartBody(const std::u16string& name, TypeText type) : uri(name), contentType(std::move(type)) {}
    const PartName uri;
    ContentPtr content = Content::Empty();
    TypeText contentType;
    std::unique_ptr<std::vector<Relationship>> relationships;  // null while there are none
    ComPtr<IPartPrintTicket> ticket;
    // A page's; a removed resource leaves a hole (a null part) until the holes are many.
    std::vector<Resource> resources;
    std::unique_ptr<ResourceIndex> resourceIndex;  // over a hot page's many resources, once asked
    ComPtr<IPartThumbnail> thumbnail;  // the XPS document's
    uint8_t compression = Compression_Normal;
    uint8_t fontOptions = Font_Normal;
    uint8_t restriction = Xps_Restricted_Font_Installable;
    // The record the body was read back from, while nothing has changed since: going cold
    // again reuses it.
    uint64_t recordAt = 0;
    uint32_t recordSize = 0;
    uint32_t resourceHoles = 0;

    void ForgetRecord() {
        if (recordSize) ReleaseSpilledRecord(recordAt, recordSize);
        recordSize = 0;
    }
    void SetType(std::u16string type) {
        if (*contentType != type) contentType = std::make_shared<const std::u16string>(std::move(type));
    }
    // Takes out the resource at `at`, and the holes once they are half the list.
    Resource RemoveResource(size_t at) {
        Resource r = std::move(resources[at]);
        if (2 * ++resourceHoles > resources.size()) CloseHoles();
        return r;
    }
    void CloseHoles() {
        if (!resourceHoles) return;
        std::erase_if(resources, [](const Resource& r) { return !r.part; });
        resourceHoles = 0;
        resourceIndex.reset();
    }
    std::u16string Name() const {
        std::u16string name(uri.Length(), u'\0');
        for (size_t i = 0; i < name.size(); ++i) name[i] = uri.At(i);
        return name;
    }
};

// The contents that cold parts refer to; the empty content is not pinned.
const Content* PinContent(const ContentPtr& c) {
    if (!c || c == Content::Empty()) return nullptr;
    Content::Pin(c);
    return c.get();
}
ContentPtr UnpinContent(const Content* c) { return c ? Content::Unpin(c) : Content::Empty(); }

// A cold part's body as bytes: names and texts, small fields, and the objects it refers to as
// pointers whose references the record holds.
class RecordWriter {
public:
    void Put(const void* p, size_t n) {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        bytes.insert(bytes.end(), b, b + n);
    }
    template <class T>
    void Value(T v) {
        Put(&v, sizeof v);
    }
    void Text(const std::u16string& s) {
        Value(static_cast<uint32_t>(s.size()));
        Put(s.data(), s.size() * sizeof(char16_t));
    }
    std::vector<uint8_t> bytes;
};

class RecordReader {
public:
    explicit RecordReader(const std::vector<uint8_t>& bytes) : p_(bytes.data()), left_(bytes.size()) {}
    bool Get(void* out, size_t n) {
        if (n > left_) return ok_ = false;
        std::memcpy(out, p_, n);
        p_ += n;
        left_ -= n;
        return true;
    }
    template <class T>
    T Value() {
        T v{};
        Get(&v, sizeof v);
        return v;
    }
    std::u16string Text() {
        uint32_t n = Value<uint32_t>();
        if (!ok_ || n > left_ / sizeof(char16_t)) {
            ok_ = false;
            return {};
        }
        std::u16string s(n, u'\0');
        Get(s.data(), n * sizeof(char16_t));
        return s;
    }
    template <class T>
    T* Pointer() {
        return reinterpret_cast<T*>(Value<uintptr_t>());
    }
    bool Good() const { return ok_; }
    bool Ok() const { return ok_ && left_ == 0; }

private:
    const uint8_t* p_;
    size_t left_;
    bool ok_ = true;
};

// A cold part's body read back, its references not yet taken over by anything.
struct ColdBody {
    std::u16string name, type;
    uint8_t compression = 0, fontOptions = 0, restriction = 0;
    const Content* content = nullptr;
    IPartPrintTicket* ticket = nullptr;
    IPartThumbnail* thumbnail = nullptr;
    std::vector<std::pair<IPartBase*, uint64_t>> resources;  // parts and their keys
    std::vector<Relationship> relationships;  // parts in `relationshipParts`
    std::vector<IUnknown*> relationshipParts;

    // May raise std::bad_alloc; false for a record that does not read back whole.
    bool Read(const std::vector<uint8_t>& bytes) {
        RecordReader r(bytes);
        name = r.Text();
        type = r.Text();
        compression = r.Value<uint8_t>();
        fontOptions = r.Value<uint8_t>();
        restriction = r.Value<uint8_t>();
        content = r.Pointer<const Content>();
        ticket = r.Pointer<IPartPrintTicket>();
        thumbnail = r.Pointer<IPartThumbnail>();
        uint32_t n = r.Value<uint32_t>();
        if (n > bytes.size()) return false;
        resources.reserve(n);
        for (uint32_t i = 0; i < n && r.Good(); ++i) {
            IPartBase* part = r.Pointer<IPartBase>();
            resources.emplace_back(part, r.Value<uint64_t>());
        }
        uint32_t m = r.Value<uint32_t>();
        if (m > bytes.size()) return false;
        relationships.reserve(m);
        relationshipParts.reserve(m);
        for (uint32_t i = 0; i < m; ++i) {
            Relationship rel;
            rel.type = r.Text();
            rel.target = r.Text();
            relationshipParts.push_back(r.Pointer<IUnknown>());
            rel.external = r.Value<uint8_t>() != 0;
            relationships.push_back(std::move(rel));
        }
        return r.Ok() && resources.size() == n;
    }
    // Lets go of the references the record held.
    void ReleaseReferences() {
        UnpinContent(content);
        if (ticket) ticket->Release();
        if (thumbnail) thumbnail->Release();
        for (auto& [p, key] : resources)
            if (p) p->Release();
        for (IUnknown* p : relationshipParts)
            if (p) p->Release();
    }
};

class PartCore;

// The parts whose bodies are in memory, swept like a clock: a part touched since the hand last
// passed it is passed over once.
class HotParts {
public:
    static constexpr uint32_t kNone = UINT32_MAX;
    static HotParts& Instance() {
        static HotParts* hot = new HotParts;
        return *hot;
    }
    uint32_t Add(PartCore* part) {
        std::lock_guard<std::mutex> lock(mu_);
        try {
            uint32_t slot;
            if (!free_.empty()) {
                slot = free_.back();
                free_.pop_back();
                slots_[slot] = part;
            } else {
                if (slots_.size() >= kNone) return kNone;
                // Remove never allocates: there is room for every slot in the free list.
                if (free_.capacity() <= slots_.size()) free_.reserve(2 * (slots_.size() + 1));
                slot = static_cast<uint32_t>(slots_.size());
                slots_.push_back(part);
            }
            ++count_;
            return slot;
        } catch (const std::bad_alloc&) {
            return kNone;
        }
    }
    void Remove(uint32_t slot) {
        if (slot == kNone) return;
        std::lock_guard<std::mutex> lock(mu_);
        slots_[slot] = nullptr;
        free_.push_back(slot);
        --count_;
    }
    size_t Count() const { return count_.load(std::memory_order_relaxed); }
    // Up to `max` live parts from the hand on, each with a reference taken; how many.
    size_t Next(PartCore** parts, size_t max);

private:
    std::mutex mu_;
    std::vector<PartCore*> slots_;
    std::vector<uint32_t> free_;
    size_t hand_ = 0;
    std::atomic<size_t> count_{0};
};

std::atomic<size_t> g_hotLimit{kDefaultHotPartLimit};
void CoolParts();
std::atomic<size_t> g_cold{0};

// The state of a part, reached from any of its interfaces, and the part's own IPipelinePart.
// The body is in memory while the part is hot, and a record in the spill file while it is cold.
class PartCore : public IPipelinePart {
public:
    PartCore(const std::u16string& name, TypeText type) : body_(new PartBody(name, std::move(type))) {}
    // Once the part is made whole: the sweep may visit it from now on.
    void Enlist() {
        std::lock_guard<std::mutex> lock(mu());
        slot_ = HotParts::Instance().Add(this);
    }
    virtual ~PartCore() {
        if (cold_) {
            std::vector<uint8_t> bytes(recordSize_);
            ColdBody cold;
            if (SUCCEEDED(ReadSpilledRecord(record_, bytes.data(), bytes.size())) && cold.Read(bytes))
                cold.ReleaseReferences();
            ReleaseSpilledRecord(record_, recordSize_);
            --g_cold;
        } else {
            HotParts::Instance().Remove(slot_);
            body_->ForgetRecord();
            delete body_;
        }
    }
    PartCore(const PartCore&) = delete;
    PartCore& operator=(const PartCore&) = delete;

    std::mutex& mu() const { return LockOf(this); }

    // Under mu(): the body, read back first when the part is cold (then *thawed is set); null
    // when it cannot be.
    PartBody* Body(bool* thawed) {
        touched_ = true;
        if (!cold_) return body_;
        try {
            std::vector<uint8_t> bytes(recordSize_);
            if (FAILED(ReadSpilledRecord(record_, bytes.data(), bytes.size()))) return nullptr;
            ColdBody cold;
            if (!cold.Read(bytes)) return nullptr;
            auto body = std::make_unique<PartBody>(cold.name, TypeFor(std::move(cold.type)));
            if (!cold.relationships.empty())
                body->relationships = std::make_unique<std::vector<Relationship>>(std::move(cold.relationships));
            body->resources.reserve(cold.resources.size());
            // Nothing below throws: the record's references pass to the body.
            body->compression = cold.compression;
            body->fontOptions = cold.fontOptions;
            body->restriction = cold.restriction;
            body->content = UnpinContent(cold.content);
            body->ticket.Attach(cold.ticket);
            body->thumbnail.Attach(cold.thumbnail);
            for (auto& [p, key] : cold.resources) {
                Resource& r = body->resources.emplace_back();
                r.part.Attach(p);
                r.key = key;
            }
            for (size_t i = 0; i < cold.relationshipParts.size(); ++i)
                (*body->relationships)[i].part.Attach(cold.relationshipParts[i]);
            body->recordAt = record_;
            body->recordSize = recordSize_;
            body_ = body.release();
            cold_ = false;
            --g_cold;
            slot_ = HotParts::Instance().Add(this);
            *thawed = true;
            return body_;
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }

    // Runs `f` on the body under the part's lock, to read it or (EditBody) to change it. A part
    // read back makes room among the hot ones once the lock is released.
    template <class F>
    HRESULT WithBody(F&& f) {
        return Run<false>(std::forward<F>(f));
    }
    template <class F>
    HRESULT EditBody(F&& f) {
        return Run<true>(std::forward<F>(f));
    }

    // A reference for the sweep, unless the part is already on its way out.
    bool TryAddRef() {
        ULONG n = refs_.load();
        while (n != 0)
            if (refs_.compare_exchange_weak(n, n + 1)) return true;
        return false;
    }

    // The sweep's visit: a part touched since the last one is passed over, else its body moves
    // to the spill file (it stays in memory when the file cannot be written).
    void Cool() {
        std::lock_guard<std::mutex> lock(mu());
        if (cold_) return;
        if (touched_) {
            touched_ = false;
            return;
        }
        try {
            Freeze();
        } catch (const std::bad_alloc&) {
        }
    }

    HRESULT NameTo(BSTR* out) {
        return WithBody([&](PartBody& b) { return b.uri.ToBstr(out); });
    }
    bool NameIs(const std::u16string& lower) {
        bool same = false;
        WithBody([&](PartBody& b) {
            same = b.uri.SameAs(lower);
            return S_OK;
        });
        return same;
    }
    void SetContent(ContentPtr c) {
        ContentPtr old;
        EditBody([&](PartBody& b) {
            old = std::move(b.content);
            b.content = std::move(c);
            return S_OK;
        });
    }
    ContentPtr GetContent() {
        ContentPtr c;
        WithBody([&](PartBody& b) {
            c = b.content;
            return S_OK;
        });
        return c;
    }

    // IPipelinePart
    HRESULT GetPartUri(BSTR* uri) override { return NameTo(uri); }
    HRESULT GetContentType(BSTR* contentType) override {
        return WithBody([&](PartBody& b) { return ToBstr(*b.contentType, contentType); });
    }
    HRESULT SetContentType(LPCWSTR contentType) override {
        if (!contentType) return E_POINTER;
        return EditBody([&](PartBody& b) {
            b.SetType(contentType);
            return S_OK;
        });
    }
    HRESULT GetFontOptions(EXpsFontOptions* options) override {
        if (!options) return E_POINTER;
        return WithBody([&](PartBody& b) {
            *options = static_cast<EXpsFontOptions>(b.fontOptions);
            return S_OK;
        });
    }
    HRESULT SetFontRestriction(EXpsFontRestriction restriction) override {
        return EditBody([&](PartBody& b) {
            b.restriction = static_cast<uint8_t>(restriction);
            return S_OK;
        });
    }
    HRESULT GetContentStream(IPrintReadStream** stream) override {
        ContentPtr c = GetContent();
        if (!c) {
            if (stream) *stream = nullptr;
            return STG_E_READFAULT;
        }
        return NewContentReadStream(std::move(c), stream);
    }
    HRESULT GetContentWriter(IPrintWriteStream** stream) override;
    HRESULT GetContentSize(ULONGLONG* size) override {
        if (!size) return E_POINTER;
        ContentPtr c = GetContent();
        if (!c) return STG_E_READFAULT;
        *size = c->Size();
        return S_OK;
    }
    HRESULT AddRelationship(LPCWSTR type, LPCWSTR target, IUnknown* part, BOOL external) override {
        if (!type || !target) return E_POINTER;
        try {
            Relationship r{type, target, ComPtr<IUnknown>(part), external != FALSE};
            return EditBody([&](PartBody& b) {
                if (!b.relationships) b.relationships = std::make_unique<std::vector<Relationship>>();
                b.relationships->push_back(std::move(r));
                return S_OK;
            });
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }
    ULONG GetRelationshipCount() override {
        ULONG n = 0;
        WithBody([&](PartBody& b) {
            n = b.relationships ? static_cast<ULONG>(b.relationships->size()) : 0;
            return S_OK;
        });
        return n;
    }
    HRESULT GetRelationship(ULONG index, BSTR* type, BSTR* target, IUnknown** part, BOOL* external) override {
        if (!type || !target || !part || !external) return E_POINTER;
        *type = nullptr;
        *target = nullptr;
        *part = nullptr;
        *external = FALSE;
        return WithBody([&](PartBody& b) {
            if (!b.relationships || index >= b.relationships->size()) return E_INVALIDARG;
            const Relationship& r = (*b.relationships)[index];
            HRESULT hr = ToBstr(r.type, type);
            if (SUCCEEDED(hr)) hr = ToBstr(r.target, target);
            if (FAILED(hr)) {
                SysFreeString(*type);
                *type = nullptr;
                return hr;
            }
            r.part.CopyTo(part);
            *external = r.external ? TRUE : FALSE;
            return S_OK;
        });
    }
    HRESULT ClearRelationships() override {
        std::unique_ptr<std::vector<Relationship>> old;
        return EditBody([&](PartBody& b) {
            old.swap(b.relationships);
            return S_OK;
        });
    }

    // Shared by the document, sequence and page tickets.
    HRESULT GetTicket(IPartPrintTicket** ticket) {
        if (!ticket) return E_POINTER;
        *ticket = nullptr;
        return WithBody([&](PartBody& b) {
            if (!b.ticket) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
            return b.ticket.CopyTo(ticket);
        });
    }
    HRESULT SetTicket(IPartPrintTicket* ticket) {
        ComPtr<IPartPrintTicket> old;
        return EditBody([&](PartBody& b) {
            old = std::move(b.ticket);
            b.ticket = ticket;
            return S_OK;
        });
    }

protected:
    std::atomic<ULONG> refs_{1};

private:
    template <bool kEdit, class F>
    HRESULT Run(F&& f) {
        HRESULT hr = STG_E_READFAULT;
        bool thawed = false;
        {
            std::lock_guard<std::mutex> lock(mu());
            if (PartBody* body = Body(&thawed)) {
                if (kEdit) body->ForgetRecord();
                hr = f(*body);
            }
        }
        if (thawed) CoolParts();
        return hr;
    }

    // Under mu(), the part hot: writes the record (unless the one read back still holds) and
    // lets go of the body. May raise
    // std::bad_alloc (the part stays hot).
    void Freeze() {
        PartBody& b = *body_;
        uint64_t at = b.recordAt;
        uint32_t size = b.recordSize;
        size_t rels = b.relationships ? b.relationships->size() : 0;
        if (size == 0) {
            b.CloseHoles();
            RecordWriter w;
            w.Text(b.Name());
            w.Text(*b.contentType);
            w.Value(b.compression);
            w.Value(b.fontOptions);
            w.Value(b.restriction);
            const Content* content = b.content == Content::Empty() ? nullptr : b.content.get();
            w.Value(reinterpret_cast<uintptr_t>(content));
            w.Value(reinterpret_cast<uintptr_t>(b.ticket.Get()));
            w.Value(reinterpret_cast<uintptr_t>(b.thumbnail.Get()));
            w.Value(static_cast<uint32_t>(b.resources.size()));
            for (const Resource& r : b.resources) {
                w.Value(reinterpret_cast<uintptr_t>(r.part.Get()));
                w.Value(r.key);
            }
            w.Value(static_cast<uint32_t>(rels));
            for (size_t i = 0; i < rels; ++i) {
                const Relationship& r = (*b.relationships)[i];
                w.Text(r.type);
                w.Text(r.target);
                w.Value(reinterpret_cast<uintptr_t>(r.part.Get()));
                w.Value(static_cast<uint8_t>(r.external ? 1 : 0));
            }
            if (w.bytes.size() > UINT32_MAX) return;
            if (FAILED(SpillRecord(w.bytes.data(), w.bytes.size(), &at))) return;
            size = static_cast<uint32_t>(w.bytes.size());
        }
        PinContent(b.content);
        // The record holds the references now.
        b.ticket.Detach();
        b.thumbnail.Detach();
        for (Resource& r : b.resources) r.part.Detach();
        for (size_t i = 0; i < rels; ++i) (*b.relationships)[i].part.Detach();
        HotParts::Instance().Remove(slot_);
        slot_ = HotParts::kNone;
        delete body_;
        record_ = at;
        recordSize_ = size;
        cold_ = true;
        ++g_cold;
    }

    uint32_t slot_ = HotParts::kNone;
    uint32_t recordSize_ = 0;
    bool cold_ = false;
    bool touched_ = true;
    union {
        PartBody* body_;
        uint64_t record_;
    };
};

size_t HotParts::Next(PartCore** parts, size_t max) {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (size_t seen = 0; seen < slots_.size() && n < max; ++seen) {
        if (hand_ >= slots_.size()) hand_ = 0;
        PartCore* part = slots_[hand_++];
        if (part && part->TryAddRef()) parts[n++] = part;
    }
    return n;
}

// Once the hot parts pass the limit by a few, visits parts at the hand until they are back at
// the limit (or a round of visits is done). Called with no part's lock held.
void CoolParts() {
    HotParts& hot = HotParts::Instance();
    size_t limit = g_hotLimit.load(std::memory_order_relaxed);
    if (hot.Count() <= limit + limit / 16) return;
    for (int rounds = 0; rounds < 8 && hot.Count() > limit; ++rounds) {
        PartCore* parts[32];
        size_t n = hot.Next(parts, 32);
        for (size_t i = 0; i < n; ++i) {
            if (hot.Count() > limit) parts[i]->Cool();
            parts[i]->Release();
        }
        if (n == 0) return;
    }
}

// Collects the new content; it replaces the part's content on Close. The part stays alive while
// the stream does.
class ContentWriteStream : public ComObject<IPrintWriteStream> {
public:
    explicit ContentWriteStream(PartCore* part) : owner_(static_cast<IPipelinePart*>(part)), part_(part) {}

    HRESULT WriteBytes(const void* buffer, ULONG cb, ULONG* written) override {
        if (written) *written = 0;
        if (!buffer && cb) return E_POINTER;
        std::lock_guard<std::mutex> lock(mu_);
        if (closed_) return E_UNEXPECTED;
        HRESULT hr = builder_.Append(buffer, cb);
        if (FAILED(hr)) return hr;
        if (written) *written = cb;
        return S_OK;
    }

    HRESULT Close() override {
        std::lock_guard<std::mutex> lock(mu_);
        if (closed_) return S_OK;
        closed_ = true;
        ContentPtr c;
        HRESULT hr = builder_.Finish(&c);
        if (FAILED(hr)) return hr;
        part_->SetContent(std::move(c));
        return S_OK;
    }

private:
    std::mutex mu_;
    ComPtr<IPipelinePart> owner_;
    PartCore* part_;
    ContentBuilder builder_;
    bool closed_ = false;
};

HRESULT PartCore::GetContentWriter(IPrintWriteStream** stream) {
    if (!stream) return E_POINTER;
    *stream = nullptr;
    try {
        *stream = new ContentWriteStream(this);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT ResourceName(IPartBase* part, BSTR* name) {
    if (auto* core = dynamic_cast<PartCore*>(part)) return core->NameTo(name);
    return part->GetUri(name);
}

bool SameName(IPartBase* part, const std::u16string& lowerName) {
    if (auto* core = dynamic_cast<PartCore*>(part)) return core->NameIs(lowerName);
    ComBstr name;
    return SUCCEEDED(part->GetUri(&name)) && ToLowerAscii(FromBstr(name)) == lowerName;
}

class ResourceIterator : public ComObject<IXpsPartIterator> {
public:
    explicit ResourceIterator(std::vector<Resource> items) : items_(std::move(items)) {}
    void Reset() override { index_ = 0; }
    HRESULT Current(BSTR* uri, IUnknown** part) override {
        if (!uri || !part) return E_POINTER;
        *uri = nullptr;
        *part = nullptr;
        if (index_ >= items_.size()) return HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS);
        IPartBase* item = items_[index_].part.Get();
        HRESULT hr = ResourceName(item, uri);
        if (FAILED(hr)) return hr;
        return ComPtr<IUnknown>(item).CopyTo(part);
    }
    BOOL IsDone() override { return index_ >= items_.size() ? TRUE : FALSE; }
    void Next() override {
        if (index_ < items_.size()) ++index_;
    }

private:
    std::vector<Resource> items_;
    size_t index_ = 0;
};

// The part object: interface I (the platform's) and IPipelinePart over one PartCore.
template <class I>
class PartObject : public I, public PartCore {
public:
    PartObject(const std::u16string& uri, const std::u16string& contentType)
        : PartCore(uri, UsualType(contentType)) {}
    virtual ~PartObject() = default;

    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == uuidof<I>()) {
            *ppv = static_cast<I*>(this);
        } else if constexpr (std::is_base_of_v<IPartBase, I>) {
            if (riid == IID_IPartBase) *ppv = static_cast<IPartBase*>(static_cast<I*>(this));
        }
        if (!*ppv && riid == IID_IPipelinePart) *ppv = static_cast<IPipelinePart*>(this);
        if (!*ppv) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }

protected:
    HRESULT Uri(BSTR* uri) { return NameTo(uri); }
};

// Parts with content of their own (IPartBase and what derives from it).
template <class I>
class ContentPart : public PartObject<I> {
public:
    using PartObject<I>::PartObject;
    HRESULT GetUri(BSTR* uri) override { return this->Uri(uri); }
    HRESULT GetStream(IPrintReadStream** stream) override { return this->GetContentStream(stream); }
    HRESULT GetPartCompression(EXpsCompression* compression) override {
        if (!compression) return E_POINTER;
        return this->WithBody([&](PartBody& b) {
            *compression = static_cast<EXpsCompression>(b.compression);
            return S_OK;
        });
    }
    HRESULT SetPartCompression(EXpsCompression compression) override {
        if (compression < Compression_NotCompressed || compression > Compression_Fast) return E_INVALIDARG;
        return this->EditBody([&](PartBody& b) {
            b.compression = static_cast<uint8_t>(compression);
            return S_OK;
        });
    }
};

using PlainPart = ContentPart<IPartBase>;
using TicketPart = ContentPart<IPartPrintTicket>;
using ColorProfilePart = ContentPart<IPartColorProfile>;
using DictionaryPart = ContentPart<IPartResourceDictionary>;

class FontPart : public ContentPart<IPartFont>, public IPartFontOptions {
public:
    using ContentPart<IPartFont>::ContentPart;
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (ppv && riid == IID_IPartFontOptions) {
            *ppv = static_cast<IPartFontOptions*>(this);
            AddRef();
            return S_OK;
        }
        return ContentPart<IPartFont>::QueryInterface(riid, ppv);
    }
    ULONG AddRef() override { return ContentPart<IPartFont>::AddRef(); }
    ULONG Release() override { return ContentPart<IPartFont>::Release(); }
    HRESULT GetFontOptions(EXpsFontOptions* options) override { return ContentPart<IPartFont>::GetFontOptions(options); }
    HRESULT GetFontProperties(BSTR* contentType, EXpsFontRestriction* restriction) override {
        if (!contentType || !restriction) return E_POINTER;
        return WithBody([&](PartBody& b) {
            *restriction = static_cast<EXpsFontRestriction>(b.restriction);
            return ToBstr(*b.contentType, contentType);
        });
    }
    HRESULT SetFontContent(BSTR contentType) override {
        if (!contentType || !*contentType) return E_INVALIDARG;
        return EditBody([&](PartBody& b) {
            b.SetType(FromBstr(contentType));
            return S_OK;
        });
    }
    HRESULT SetFontOptions(EXpsFontOptions options) override {
        if (options != Font_Normal && options != Font_Obfusticate) return E_INVALIDARG;
        return EditBody([&](PartBody& b) {
            b.fontOptions = static_cast<uint8_t>(options);
            return S_OK;
        });
    }
};

class ImagePart : public ContentPart<IPartImage> {
public:
    using ContentPart<IPartImage>::ContentPart;
    HRESULT GetImageProperties(BSTR* contentType) override { return GetContentType(contentType); }
    HRESULT SetImageContent(BSTR contentType) override {
        if (!contentType || !*contentType) return E_INVALIDARG;
        return SetContentType(contentType);
    }
};

class ThumbnailPart : public ContentPart<IPartThumbnail> {
public:
    using ContentPart<IPartThumbnail>::ContentPart;
    HRESULT GetThumbnailProperties(BSTR* contentType) override { return GetContentType(contentType); }
    HRESULT SetThumbnailContent(BSTR contentType) override {
        if (!contentType || !*contentType) return E_INVALIDARG;
        return SetContentType(contentType);
    }
};

class PagePart : public ContentPart<IFixedPage> {
public:
    using ContentPart<IFixedPage>::ContentPart;
    HRESULT GetPrintTicket(IPartPrintTicket** ticket) override { return GetTicket(ticket); }
    HRESULT SetPrintTicket(IPartPrintTicket* ticket) override { return SetTicket(ticket); }
    HRESULT GetWriteStream(IPrintWriteStream** stream) override { return GetContentWriter(stream); }

    HRESULT GetPagePart(LPCWSTR uri, IUnknown** part) override {
        if (!uri || !part) return E_POINTER;
        *part = nullptr;
        try {
            Match m;
            HRESULT hr = Locate(ToLowerAscii(uri), &m);
            if (FAILED(hr)) return hr;
            if (!m.part) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
            return ComPtr<IUnknown>(m.part.Get()).CopyTo(part);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }

    HRESULT SetPagePart(IUnknown* part) override {
        if (!part) return E_POINTER;
        ComPtr<IPartBase> base = ComQuery<IPartBase>(part);
        if (!base) return E_NOINTERFACE;
        if (static_cast<IUnknown*>(base.Get()) == static_cast<IUnknown*>(static_cast<IFixedPage*>(this)))
            return E_INVALIDARG;
        ComBstr name;
        HRESULT hr = base->GetUri(&name);
        if (FAILED(hr)) return hr;
        if (name.Length() == 0) return E_INVALIDARG;
        try {
            return Change(ToLowerAscii(FromBstr(name)), [&](PartBody& b, const Match& m, Resource* old) {
                if (m.part) {
                    *old = std::move(b.resources[m.at]);
                    b.resources[m.at] = Resource{base, m.key};
                    return S_OK;
                }
                b.resources.push_back(Resource{base, m.key});
                if (b.resourceIndex) {
                    try {
                        b.resourceIndex->Add(b.resources, b.resources.size() - 1);
                    } catch (const std::bad_alloc&) {
                        b.resourceIndex.reset();  // built again when next asked
                    }
                }
                return S_OK;
            });
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        } catch (const ComError& e) {
            return e.hr;
        }
    }

    HRESULT DeleteResource(LPCWSTR uri) override {
        if (!uri) return E_POINTER;
        try {
            return Change(ToLowerAscii(uri), [&](PartBody& b, const Match& m, Resource* old) {
                if (!m.part) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
                *old = b.RemoveResource(m.at);
                return S_OK;
            });
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }

    HRESULT GetXpsPartIterator(IXpsPartIterator** iterator) override {
        if (!iterator) return E_POINTER;
        *iterator = nullptr;
        try {
            std::vector<Resource> snapshot;
            HRESULT hr = WithBody([&](PartBody& b) {
                snapshot.reserve(b.resources.size() - b.resourceHoles);
                for (const Resource& r : b.resources)
                    if (r.part) snapshot.push_back(r);
                CountVisits(b.resources.size());
                return S_OK;
            });
            if (FAILED(hr)) return hr;
            *iterator = new ResourceIterator(std::move(snapshot));
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

private:
    // The resource named `key` (null `part` when there is none) in the list as it was after
    // `edits` changes.
    struct Match {
        uint64_t key = 0;
        size_t at = 0;
        ComPtr<IPartBase> part;
        uint64_t edits = 0;
    };
    // Resources are found by key under the page's lock, then by name with it released, since
    // each name is under its own part's lock. May raise std::bad_alloc.
    HRESULT Locate(const std::u16string& key, Match* m) {
        m->key = ResourceKey(key);
        std::vector<std::pair<size_t, ComPtr<IPartBase>>> keyed;
        size_t visits = 0;
        HRESULT hr = WithBody([&](PartBody& b) {
            m->edits = edits_;
            auto note = [&](size_t at) {
                if (b.resources[at].part) keyed.emplace_back(at, b.resources[at].part);
            };
            if (b.resources.size() < ResourceIndex::kFrom) {
                for (size_t i = 0; i < b.resources.size(); ++i)
                    if (b.resources[i].key == m->key) note(i);
                visits = b.resources.size();
                return S_OK;
            }
            if (!b.resourceIndex) {
                b.resourceIndex = std::make_unique<ResourceIndex>(b.resources);
                visits = b.resources.size();
            }
            visits += b.resourceIndex->Each(b.resources, m->key, note);
            return S_OK;
        });
        CountVisits(visits + keyed.size());
        if (FAILED(hr)) return hr;
        for (auto& [at, part] : keyed) {
            if (!SameName(part, key)) continue;
            m->at = at;
            m->part = std::move(part);
            break;
        }
        return S_OK;
    }
    // Applies `edit` to the body with the resource named `key` as found, unless the list
    // changed since it was searched (then it is searched again). What the edit takes out of the
    // list is released with the page's lock released.
    template <class Edit>
    HRESULT Change(const std::u16string& key, Edit edit) {
        for (;;) {
            Match m;
            HRESULT hr = Locate(key, &m);
            if (FAILED(hr)) return hr;
            Resource old;
            bool same = false;
            hr = EditBody([&](PartBody& b) {
                same = edits_ == m.edits;
                if (!same) return S_OK;
                ++edits_;
                return edit(b, m, &old);
            });
            if (FAILED(hr) || same) return hr;
        }
    }

    uint64_t edits_ = 0;  // changes to the resource list, under the page's lock
};

class DocumentPart : public PartObject<IFixedDocument> {
public:
    using PartObject<IFixedDocument>::PartObject;
    HRESULT GetUri(BSTR* uri) override { return Uri(uri); }
    HRESULT GetPrintTicket(IPartPrintTicket** ticket) override { return GetTicket(ticket); }
    HRESULT SetPrintTicket(IPartPrintTicket* ticket) override { return SetTicket(ticket); }
};

class SequencePart : public PartObject<IFixedDocumentSequence> {
public:
    using PartObject<IFixedDocumentSequence>::PartObject;
    HRESULT GetUri(BSTR* uri) override { return Uri(uri); }
    HRESULT GetPrintTicket(IPartPrintTicket** ticket) override { return GetTicket(ticket); }
    HRESULT SetPrintTicket(IPartPrintTicket* ticket) override { return SetTicket(ticket); }
};

class XpsDocumentPart : public PartObject<IXpsDocument> {
public:
    using PartObject<IXpsDocument>::PartObject;
    HRESULT GetThumbnail(IPartThumbnail** thumbnail) override {
        if (!thumbnail) return E_POINTER;
        *thumbnail = nullptr;
        return WithBody([&](PartBody& b) {
            if (!b.thumbnail) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
            return b.thumbnail.CopyTo(thumbnail);
        });
    }
    HRESULT SetThumbnail(IPartThumbnail* thumbnail) override {
        ComPtr<IPartThumbnail> old;
        return EditBody([&](PartBody& b) {
            old = std::move(b.thumbnail);
            b.thumbnail = thumbnail;
            return S_OK;
        });
    }
};

template <class T>
HRESULT Make(const std::u16string& uri, const std::u16string& type, REFIID riid, void** part,
             IPrintWriteStream** stream) {
    T* obj = new T(uri, type);
    obj->Enlist();
    HRESULT hr = obj->QueryInterface(riid, part);
    if (SUCCEEDED(hr) && stream) {
        hr = obj->GetContentWriter(stream);
        if (FAILED(hr)) {
            static_cast<IUnknown*>(*part)->Release();
            *part = nullptr;
        }
    }
    obj->Release();
    CoolParts();
    return hr;
}

}  // namespace

void SetHotPartLimit(size_t parts) { g_hotLimit = parts ? parts : kDefaultHotPartLimit; }
size_t HotPartCount() { return HotParts::Instance().Count(); }
size_t ColdPartCount() { return g_cold; }
uint64_t ResourceEntriesVisited() { return g_resourceVisits.load(); }

HRESULT NewPart(LPCWSTR uri, REFIID riid, void** part, IPrintWriteStream** stream) {
    if (!part) return E_POINTER;
    *part = nullptr;
    if (stream) *stream = nullptr;
    if (!uri) return E_POINTER;
    std::u16string name = uri;
    if (name.empty() && riid != IID_IXpsDocument) return E_INVALIDARG;
    try {
        if (riid == IID_IFixedPage) return Make<PagePart>(name, kTypeFixedPage, riid, part, stream);
        if (riid == IID_IFixedDocument) return Make<DocumentPart>(name, kTypeFixedDocument, riid, part, stream);
        if (riid == IID_IFixedDocumentSequence) return Make<SequencePart>(name, kTypeSequence, riid, part, stream);
        if (riid == IID_IXpsDocument)
            return Make<XpsDocumentPart>(name.empty() ? u"/" : name, u"", riid, part, stream);
        if (riid == IID_IPartPrintTicket) return Make<TicketPart>(name, kTypeTicket, riid, part, stream);
        if (riid == IID_IPartFont) {
            std::u16string type = Extension(name) == u"odttf" ? kTypeObfuscatedFont : kTypeFont;
            return Make<FontPart>(name, type, riid, part, stream);
        }
        if (riid == IID_IPartImage) return Make<ImagePart>(name, ImageTypeFor(name), riid, part, stream);
        if (riid == IID_IPartThumbnail) return Make<ThumbnailPart>(name, ImageTypeFor(name), riid, part, stream);
        if (riid == IID_IPartColorProfile) return Make<ColorProfilePart>(name, kTypeColorProfile, riid, part, stream);
        if (riid == IID_IPartResourceDictionary)
            return Make<DictionaryPart>(name, kTypeDictionary, riid, part, stream);
        if (riid == IID_IPartBase || riid == IID_IPipelinePart || riid == IID_IUnknown)
            return Make<PlainPart>(name, kTypeOctets, riid, part, stream);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return E_NOINTERFACE;
}

}  // namespace pipeline
