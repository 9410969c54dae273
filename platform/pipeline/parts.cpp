// Part objects: XPS document, document sequence, documents, pages, tickets and resources, with
// read streams over their content and write streams that replace it when closed.
#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <type_traits>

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

// The one text of a part kind's usual type (a closed set: the kinds' types and image types).
TypeText UsualType(const std::u16string& type) {
    static std::mutex mu;
    static std::map<std::u16string, TypeText> known;
    std::lock_guard<std::mutex> lock(mu);
    TypeText& t = known[type];
    if (!t) t = std::make_shared<const std::u16string>(type);
    return t;
}

// State shared by every part kind; guarded by the part's lock (LockOf), since parts move
// between threads. Small, since collated copies keep many parts waiting.
struct PartState {
    explicit PartState(const std::u16string& name) : uri(name) {}
    std::mutex& mu() const { return LockOf(this); }
    const PartName uri;
    ContentPtr content = Content::Empty();
    TypeText contentType;
    std::unique_ptr<std::vector<Relationship>> relationships;  // null while there are none
    ComPtr<IPartPrintTicket> ticket;
    uint8_t compression = Compression_Normal;
    uint8_t fontOptions = Font_Normal;
    uint8_t restriction = Xps_Restricted_Font_Installable;

    ContentPtr GetContent() {
        std::lock_guard<std::mutex> lock(mu());
        return content;
    }
    void SetContent(ContentPtr c) {
        ContentPtr old;
        std::lock_guard<std::mutex> lock(mu());
        old = std::move(content);
        content = std::move(c);
    }
    // Under mu().
    void SetType(std::u16string type) {
        if (*contentType != type) contentType = std::make_shared<const std::u16string>(std::move(type));
    }
};

// Collects the new content; it replaces the part's content on Close. The part stays alive while
// the stream does.
class ContentWriteStream : public ComObject<IPrintWriteStream> {
public:
    ContentWriteStream(IUnknown* owner, PartState* state) : owner_(owner), state_(state) {}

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
        state_->SetContent(std::move(c));
        return S_OK;
    }

private:
    std::mutex mu_;
    ComPtr<IUnknown> owner_;
    PartState* state_;
    ContentBuilder builder_;
    bool closed_ = false;
};

// The state of a part made here, reached from any of its interfaces.
struct PartCore {
    explicit PartCore(const std::u16string& name) : state_(name) {}
    PartState state_;
};

// A page's resource is the part alone: its name is the part's own.
using Resource = ComPtr<IPartBase>;

HRESULT ResourceName(IPartBase* part, BSTR* name) {
    if (const auto* core = dynamic_cast<const PartCore*>(part)) return core->state_.uri.ToBstr(name);
    return part->GetUri(name);
}

bool SameName(const Resource& r, const std::u16string& lowerName) {
    if (const auto* core = dynamic_cast<const PartCore*>(r.Get())) return core->state_.uri.SameAs(lowerName);
    ComBstr name;
    return SUCCEEDED(r->GetUri(&name)) && ToLowerAscii(FromBstr(name)) == lowerName;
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
        HRESULT hr = ResourceName(items_[index_].Get(), uri);
        if (FAILED(hr)) return hr;
        return ComPtr<IUnknown>(items_[index_].Get()).CopyTo(part);
    }
    BOOL IsDone() override { return index_ >= items_.size() ? TRUE : FALSE; }
    void Next() override {
        if (index_ < items_.size()) ++index_;
    }

private:
    std::vector<Resource> items_;
    size_t index_ = 0;
};

// The part object: interface I (the platform's) and IPipelinePart over one PartState.
template <class I>
class PartObject : public I, public IPipelinePart, public PartCore {
public:
    PartObject(const std::u16string& uri, const std::u16string& contentType) : PartCore(uri) {
        state_.contentType = UsualType(contentType);
    }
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

    // IPipelinePart
    HRESULT GetPartUri(BSTR* uri) override { return state_.uri.ToBstr(uri); }
    HRESULT GetContentType(BSTR* contentType) override {
        std::lock_guard<std::mutex> lock(state_.mu());
        return ToBstr(*state_.contentType, contentType);
    }
    HRESULT SetContentType(LPCWSTR contentType) override {
        if (!contentType) return E_POINTER;
        std::lock_guard<std::mutex> lock(state_.mu());
        state_.SetType(contentType);
        return S_OK;
    }
    HRESULT GetFontOptions(EXpsFontOptions* options) override {
        if (!options) return E_POINTER;
        std::lock_guard<std::mutex> lock(state_.mu());
        *options = static_cast<EXpsFontOptions>(state_.fontOptions);
        return S_OK;
    }
    HRESULT SetFontRestriction(EXpsFontRestriction restriction) override {
        std::lock_guard<std::mutex> lock(state_.mu());
        state_.restriction = static_cast<uint8_t>(restriction);
        return S_OK;
    }
    HRESULT GetContentStream(IPrintReadStream** stream) override {
        return NewContentReadStream(state_.GetContent(), stream);
    }
    HRESULT GetContentWriter(IPrintWriteStream** stream) override {
        if (!stream) return E_POINTER;
        *stream = nullptr;
        try {
            *stream = new ContentWriteStream(static_cast<I*>(this), &state_);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }
    HRESULT GetContentSize(ULONGLONG* size) override {
        if (!size) return E_POINTER;
        *size = state_.GetContent()->Size();
        return S_OK;
    }
    HRESULT AddRelationship(LPCWSTR type, LPCWSTR target, IUnknown* part, BOOL external) override {
        if (!type || !target) return E_POINTER;
        try {
            Relationship r{type, target, ComPtr<IUnknown>(part), external != FALSE};
            std::lock_guard<std::mutex> lock(state_.mu());
            if (!state_.relationships) state_.relationships = std::make_unique<std::vector<Relationship>>();
            state_.relationships->push_back(std::move(r));
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }
    ULONG GetRelationshipCount() override {
        std::lock_guard<std::mutex> lock(state_.mu());
        return state_.relationships ? static_cast<ULONG>(state_.relationships->size()) : 0;
    }
    HRESULT GetRelationship(ULONG index, BSTR* type, BSTR* target, IUnknown** part, BOOL* external) override {
        if (!type || !target || !part || !external) return E_POINTER;
        *type = nullptr;
        *target = nullptr;
        *part = nullptr;
        *external = FALSE;
        std::lock_guard<std::mutex> lock(state_.mu());
        if (!state_.relationships || index >= state_.relationships->size()) return E_INVALIDARG;
        const Relationship& r = (*state_.relationships)[index];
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
    }
    HRESULT ClearRelationships() override {
        std::unique_ptr<std::vector<Relationship>> old;
        {
            std::lock_guard<std::mutex> lock(state_.mu());
            old.swap(state_.relationships);
        }
        return S_OK;
    }

protected:
    // Shared by the document, sequence and page tickets.
    HRESULT GetTicket(IPartPrintTicket** ticket) {
        if (!ticket) return E_POINTER;
        *ticket = nullptr;
        std::lock_guard<std::mutex> lock(state_.mu());
        if (!state_.ticket) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        return state_.ticket.CopyTo(ticket);
    }
    HRESULT SetTicket(IPartPrintTicket* ticket) {
        ComPtr<IPartPrintTicket> old;
        std::lock_guard<std::mutex> lock(state_.mu());
        old = state_.ticket;
        state_.ticket = ticket;
        return S_OK;
    }
    HRESULT Uri(BSTR* uri) { return state_.uri.ToBstr(uri); }

private:
    std::atomic<ULONG> refs_{1};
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
        std::lock_guard<std::mutex> lock(this->state_.mu());
        *compression = static_cast<EXpsCompression>(this->state_.compression);
        return S_OK;
    }
    HRESULT SetPartCompression(EXpsCompression compression) override {
        if (compression < Compression_NotCompressed || compression > Compression_Fast) return E_INVALIDARG;
        std::lock_guard<std::mutex> lock(this->state_.mu());
        this->state_.compression = static_cast<uint8_t>(compression);
        return S_OK;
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
        std::lock_guard<std::mutex> lock(state_.mu());
        *restriction = static_cast<EXpsFontRestriction>(state_.restriction);
        return ToBstr(*state_.contentType, contentType);
    }
    HRESULT SetFontContent(BSTR contentType) override {
        if (!contentType || !*contentType) return E_INVALIDARG;
        std::lock_guard<std::mutex> lock(state_.mu());
        state_.SetType(FromBstr(contentType));
        return S_OK;
    }
    HRESULT SetFontOptions(EXpsFontOptions options) override {
        if (options != Font_Normal && options != Font_Obfusticate) return E_INVALIDARG;
        std::lock_guard<std::mutex> lock(state_.mu());
        state_.fontOptions = static_cast<uint8_t>(options);
        return S_OK;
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
        std::u16string key = ToLowerAscii(uri);
        std::lock_guard<std::mutex> lock(state_.mu());
        for (const Resource& r : resources_)
            if (SameName(r, key)) return ComPtr<IUnknown>(r.Get()).CopyTo(part);
        return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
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
            std::u16string key = ToLowerAscii(FromBstr(name));
            Resource old;
            std::lock_guard<std::mutex> lock(state_.mu());
            for (Resource& existing : resources_) {
                if (SameName(existing, key)) {
                    old = existing;
                    existing = base;
                    return S_OK;
                }
            }
            resources_.push_back(std::move(base));
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        } catch (const ComError& e) {
            return e.hr;
        }
        return S_OK;
    }

    HRESULT DeleteResource(LPCWSTR uri) override {
        if (!uri) return E_POINTER;
        std::u16string key = ToLowerAscii(uri);
        Resource old;
        std::lock_guard<std::mutex> lock(state_.mu());
        for (auto it = resources_.begin(); it != resources_.end(); ++it) {
            if (SameName(*it, key)) {
                old = *it;
                resources_.erase(it);
                return S_OK;
            }
        }
        return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    }

    HRESULT GetXpsPartIterator(IXpsPartIterator** iterator) override {
        if (!iterator) return E_POINTER;
        *iterator = nullptr;
        try {
            std::vector<Resource> snapshot;
            {
                std::lock_guard<std::mutex> lock(state_.mu());
                snapshot = resources_;
            }
            *iterator = new ResourceIterator(std::move(snapshot));
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

private:
    std::vector<Resource> resources_;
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
        std::lock_guard<std::mutex> lock(state_.mu());
        if (!thumbnail_) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        return thumbnail_.CopyTo(thumbnail);
    }
    HRESULT SetThumbnail(IPartThumbnail* thumbnail) override {
        ComPtr<IPartThumbnail> old;
        std::lock_guard<std::mutex> lock(state_.mu());
        old = thumbnail_;
        thumbnail_ = thumbnail;
        return S_OK;
    }

private:
    ComPtr<IPartThumbnail> thumbnail_;
};

template <class T>
HRESULT Make(const std::u16string& uri, const std::u16string& type, REFIID riid, void** part,
             IPrintWriteStream** stream) {
    T* obj = new T(uri, type);
    HRESULT hr = obj->QueryInterface(riid, part);
    if (SUCCEEDED(hr) && stream) {
        hr = obj->GetContentWriter(stream);
        if (FAILED(hr)) {
            static_cast<IUnknown*>(*part)->Release();
            *part = nullptr;
        }
    }
    obj->Release();
    return hr;
}

}  // namespace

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
