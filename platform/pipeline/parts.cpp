// Part objects: XPS document, document sequence, documents, pages, tickets and resources, with
// read streams over their content and write streams that replace it when closed.
#include <algorithm>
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

struct Resource {
    std::u16string uri;
    ComPtr<IUnknown> part;
};

bool SameName(const Resource& r, const std::u16string& lowerName) { return ToLowerAscii(r.uri) == lowerName; }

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

// State shared by every part kind; guarded by its mutex, since parts move between threads.
struct PartState {
    std::mutex mu;
    std::u16string uri;
    ContentPtr content = Content::Empty();
    EXpsCompression compression = Compression_Normal;
    TypeText contentType;
    EXpsFontOptions fontOptions = Font_Normal;
    EXpsFontRestriction restriction = Xps_Restricted_Font_Installable;
    std::vector<Relationship> relationships;
    ComPtr<IPartPrintTicket> ticket;
    std::vector<Resource> resources;
    ComPtr<IPartThumbnail> thumbnail;

    ContentPtr GetContent() {
        std::lock_guard<std::mutex> lock(mu);
        return content;
    }
    void SetContent(ContentPtr c) {
        std::lock_guard<std::mutex> lock(mu);
        content = std::move(c);
    }
    // Under mu.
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

class ResourceIterator : public ComObject<IXpsPartIterator> {
public:
    explicit ResourceIterator(std::vector<Resource> items) : items_(std::move(items)) {}
    void Reset() override { index_ = 0; }
    HRESULT Current(BSTR* uri, IUnknown** part) override {
        if (!uri || !part) return E_POINTER;
        *uri = nullptr;
        *part = nullptr;
        if (index_ >= items_.size()) return HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS);
        HRESULT hr = ToBstr(items_[index_].uri, uri);
        if (FAILED(hr)) return hr;
        return items_[index_].part.CopyTo(part);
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
class PartObject : public I, public IPipelinePart {
public:
    PartObject(std::u16string uri, std::u16string contentType) {
        state_.uri = std::move(uri);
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
    HRESULT GetPartUri(BSTR* uri) override {
        std::lock_guard<std::mutex> lock(state_.mu);
        return ToBstr(state_.uri, uri);
    }
    HRESULT GetContentType(BSTR* contentType) override {
        std::lock_guard<std::mutex> lock(state_.mu);
        return ToBstr(*state_.contentType, contentType);
    }
    HRESULT SetContentType(LPCWSTR contentType) override {
        if (!contentType) return E_POINTER;
        std::lock_guard<std::mutex> lock(state_.mu);
        state_.SetType(contentType);
        return S_OK;
    }
    HRESULT GetFontOptions(EXpsFontOptions* options) override {
        if (!options) return E_POINTER;
        std::lock_guard<std::mutex> lock(state_.mu);
        *options = state_.fontOptions;
        return S_OK;
    }
    HRESULT SetFontRestriction(EXpsFontRestriction restriction) override {
        std::lock_guard<std::mutex> lock(state_.mu);
        state_.restriction = restriction;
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
            std::lock_guard<std::mutex> lock(state_.mu);
            state_.relationships.push_back(Relationship{type, target, ComPtr<IUnknown>(part), external != FALSE});
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }
    ULONG GetRelationshipCount() override {
        std::lock_guard<std::mutex> lock(state_.mu);
        return static_cast<ULONG>(state_.relationships.size());
    }
    HRESULT GetRelationship(ULONG index, BSTR* type, BSTR* target, IUnknown** part, BOOL* external) override {
        if (!type || !target || !part || !external) return E_POINTER;
        *type = nullptr;
        *target = nullptr;
        *part = nullptr;
        *external = FALSE;
        std::lock_guard<std::mutex> lock(state_.mu);
        if (index >= state_.relationships.size()) return E_INVALIDARG;
        const Relationship& r = state_.relationships[index];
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
        std::vector<Relationship> old;
        {
            std::lock_guard<std::mutex> lock(state_.mu);
            old.swap(state_.relationships);
        }
        return S_OK;
    }

protected:
    // Shared by the document, sequence and page tickets.
    HRESULT GetTicket(IPartPrintTicket** ticket) {
        if (!ticket) return E_POINTER;
        *ticket = nullptr;
        std::lock_guard<std::mutex> lock(state_.mu);
        if (!state_.ticket) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        return state_.ticket.CopyTo(ticket);
    }
    HRESULT SetTicket(IPartPrintTicket* ticket) {
        ComPtr<IPartPrintTicket> old;
        std::lock_guard<std::mutex> lock(state_.mu);
        old = state_.ticket;
        state_.ticket = ticket;
        return S_OK;
    }
    HRESULT Uri(BSTR* uri) {
        if (!uri) return E_POINTER;
        std::lock_guard<std::mutex> lock(state_.mu);
        return ToBstr(state_.uri, uri);
    }

    PartState state_;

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
        std::lock_guard<std::mutex> lock(this->state_.mu);
        *compression = this->state_.compression;
        return S_OK;
    }
    HRESULT SetPartCompression(EXpsCompression compression) override {
        if (compression < Compression_NotCompressed || compression > Compression_Fast) return E_INVALIDARG;
        std::lock_guard<std::mutex> lock(this->state_.mu);
        this->state_.compression = compression;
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
        std::lock_guard<std::mutex> lock(state_.mu);
        *restriction = state_.restriction;
        return ToBstr(*state_.contentType, contentType);
    }
    HRESULT SetFontContent(BSTR contentType) override {
        if (!contentType || !*contentType) return E_INVALIDARG;
        std::lock_guard<std::mutex> lock(state_.mu);
        state_.SetType(FromBstr(contentType));
        return S_OK;
    }
    HRESULT SetFontOptions(EXpsFontOptions options) override {
        if (options != Font_Normal && options != Font_Obfusticate) return E_INVALIDARG;
        std::lock_guard<std::mutex> lock(state_.mu);
        state_.fontOptions = options;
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
        std::lock_guard<std::mutex> lock(state_.mu);
        for (const Resource& r : state_.resources)
            if (SameName(r, key)) return r.part.CopyTo(part);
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
            Resource r{FromBstr(name), ComPtr<IUnknown>(base.Get())};
            std::u16string key = ToLowerAscii(r.uri);
            ComPtr<IUnknown> old;
            std::lock_guard<std::mutex> lock(state_.mu);
            for (Resource& existing : state_.resources) {
                if (SameName(existing, key)) {
                    old = existing.part;
                    existing.part = r.part;
                    existing.uri = r.uri;
                    return S_OK;
                }
            }
            state_.resources.push_back(std::move(r));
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
        ComPtr<IUnknown> old;
        std::lock_guard<std::mutex> lock(state_.mu);
        for (auto it = state_.resources.begin(); it != state_.resources.end(); ++it) {
            if (SameName(*it, key)) {
                old = it->part;
                state_.resources.erase(it);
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
                std::lock_guard<std::mutex> lock(state_.mu);
                snapshot = state_.resources;
            }
            *iterator = new ResourceIterator(std::move(snapshot));
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }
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
        std::lock_guard<std::mutex> lock(state_.mu);
        if (!state_.thumbnail) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        return state_.thumbnail.CopyTo(thumbnail);
    }
    HRESULT SetThumbnail(IPartThumbnail* thumbnail) override {
        ComPtr<IPartThumbnail> old;
        std::lock_guard<std::mutex> lock(state_.mu);
        old = state_.thumbnail;
        state_.thumbnail = thumbnail;
        return S_OK;
    }
};

template <class T>
HRESULT Make(std::u16string uri, std::u16string type, REFIID riid, void** part, IPrintWriteStream** stream) {
    T* obj = new T(std::move(uri), std::move(type));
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
