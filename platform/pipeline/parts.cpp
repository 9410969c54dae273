// Part objects of each kind: XPS document, document sequence, documents, pages, tickets and
// resources, each answering its platform interface over one part state; NewPart makes them.
#include <new>
#include <type_traits>

#include "platform/pipeline/package/package.h"
#include "platform/pipeline/part_state.h"

namespace pipeline {
namespace parts {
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

// Only the last segment counts: a dot before the last slash belongs to a folder, so "/a.b/c" gives
// an empty extension, while "/Images/P.PNG" gives "png".
std::u16string Extension(const std::u16string& uri) {
    size_t slash = uri.find_last_of(u'/');
    size_t dot = uri.find_last_of(u'.');
    if (dot == std::u16string::npos || (slash != std::u16string::npos && dot < slash)) return u"";
    return ToLowerAscii(uri.substr(dot + 1));
}

// Goes by the name alone, not by the image's bytes. A name without a known extension gets the
// octet type, which SetImageContent or SetThumbnailContent can replace later.
std::u16string ImageTypeFor(const std::u16string& uri) {
    std::u16string ext = Extension(uri);
    if (ext == u"png") return u"image/png";
    if (ext == u"jpg" || ext == u"jpeg") return u"image/jpeg";
    if (ext == u"tif" || ext == u"tiff") return u"image/tiff";
    if (ext == u"wdp" || ext == u"jxr") return u"image/vnd.ms-photo";
    return kTypeOctets;
}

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
        // The count is kept in a local because the object is gone after the delete. TryAddRef does
        // not raise a count from zero, so the sweep cannot revive a part that is being deleted
        // here.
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
    // The base class depends on I, so its members are found only through `this->`, here and in the
    // methods below.
    HRESULT GetUri(BSTR* uri) override { return this->Uri(uri); }
    HRESULT GetStream(IPrintReadStream** stream) override { return this->GetContentStream(stream); }
    HRESULT GetPartCompression(EXpsCompression* compression) override {
        if (!compression) return E_POINTER;
        // When a cold body cannot be read back the lambda does not run: the result is
        // STG_E_READFAULT and *compression keeps what the caller had there.
        return this->WithBody([&](PartBody& b) {
            *compression = static_cast<EXpsCompression>(b.compression);
            return S_OK;
        });
    }
    HRESULT SetPartCompression(EXpsCompression compression) override {
        if (compression < Compression_NotCompressed || compression > Compression_Fast) return E_INVALIDARG;
        // A change has to go through EditBody, which forgets the record the body was read back
        // from. Under WithBody, a thawed part would go cold again on that old record and the new
        // value would be lost.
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

// A font answers one more interface, IPartFontOptions, which brings its own AddRef and Release.
// Overriding them here sends both sets to the one reference count, and the single GetFontOptions
// serves IPipelinePart and IPartFontOptions alike.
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
        // Both values are read under one lock, so they belong together. The restriction is written
        // even when making the BSTR fails.
        return WithBody([&](PartBody& b) {
            *restriction = static_cast<EXpsFontRestriction>(b.restriction);
            return ToBstr(*b.contentType, contentType);
        });
    }
    HRESULT SetFontContent(BSTR contentType) override {
        if (!contentType || !*contentType) return E_INVALIDARG;
        return EditBody([&](PartBody& b) {
            // SetType gives the part a text of its own when the type differs. If it is a usual
            // type, Thaw brings the shared text back through TypeFor after the part has been cold.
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
    HRESULT GetPagePart(LPCWSTR uri, IUnknown** part) override { return resources_.Get(uri, part); }
    HRESULT SetPagePart(IUnknown* part) override {
        // The cast goes through IFixedPage because a direct one to IUnknown would be ambiguous; it
        // yields the same pointer that QueryInterface gives for IUnknown, so it can stand for the
        // page's identity.
        return resources_.Set(part, static_cast<IUnknown*>(static_cast<IFixedPage*>(this)));
    }
    HRESULT DeleteResource(LPCWSTR uri) override { return resources_.Delete(uri); }
    HRESULT GetXpsPartIterator(IXpsPartIterator** iterator) override { return resources_.NewIterator(iterator); }

private:
    // Built after the base classes and destroyed before them, so the part state it is given is
    // there for its whole life.
    PageResources resources_{*this};
};

// Derives from PartObject directly, so its platform interface offers no stream or compression; the
// content methods of IPipelinePart are still there.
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
            // The caller's reference is added while the lock is held, so a SetThumbnail on another
            // thread cannot release the thumbnail in between.
            return b.thumbnail.CopyTo(thumbnail);
        });
    }
    HRESULT SetThumbnail(IPartThumbnail* thumbnail) override {
        // Declared outside the lambda so that the previous thumbnail is released after the lock is
        // let go. Parts share these locks and they are not recursive, so a Release that led back
        // to the same lock would hang. A null `thumbnail` just clears the old one.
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
    // Done only once the constructor has finished: from here on a sweep on another thread may
    // visit the part and call its virtual AddRef's counterpart, Release, which needs the whole
    // object.
    obj->Enlist();
    HRESULT hr = obj->QueryInterface(riid, part);
    if (SUCCEEDED(hr) && stream) {
        hr = obj->GetContentWriter(stream);
        if (FAILED(hr)) {
            // The caller gets both outputs or neither: the reference from QueryInterface is given
            // back here, and dropping the maker's own below then lets the part go.
            static_cast<IUnknown*>(*part)->Release();
            *part = nullptr;
        }
    }
    obj->Release();
    // A new part starts hot, so room is made here, where no part's lock is held.
    CoolParts();
    return hr;
}

}  // namespace
}  // namespace parts

using namespace parts;

// The interface asked for chooses the kind of part, and the kind, with the name's extension for
// fonts, images and thumbnails, chooses the content type. Once `part` is known not to be null, the
// outputs are cleared before the other checks, so a refused call leaves null in them.
HRESULT NewPart(LPCWSTR uri, REFIID riid, void** part, IPrintWriteStream** stream) {
    if (!part) return E_POINTER;
    *part = nullptr;
    if (stream) *stream = nullptr;
    if (!uri) return E_POINTER;
    std::u16string name = uri;
    // Only the XPS document may go unnamed; it then takes the name "/".
    if (name.empty() && riid != IID_IXpsDocument) return E_INVALIDARG;
    try {
        if (riid == IID_IFixedPage) return Make<PagePart>(name, kTypeFixedPage, riid, part, stream);
        if (riid == IID_IFixedDocument) return Make<DocumentPart>(name, kTypeFixedDocument, riid, part, stream);
        if (riid == IID_IFixedDocumentSequence) return Make<SequencePart>(name, kTypeSequence, riid, part, stream);
        if (riid == IID_IXpsDocument)
            return Make<XpsDocumentPart>(name.empty() ? u"/" : name, u"", riid, part, stream);
        if (riid == IID_IPartPrintTicket) return Make<TicketPart>(name, kTypeTicket, riid, part, stream);
        if (riid == IID_IPartFont) {
            // Extension lower-cases its result, so "/F.ODTTF" matches as well.
            std::u16string type = Extension(name) == u"odttf" ? kTypeObfuscatedFont : kTypeFont;
            return Make<FontPart>(name, type, riid, part, stream);
        }
        if (riid == IID_IPartImage) return Make<ImagePart>(name, ImageTypeFor(name), riid, part, stream);
        if (riid == IID_IPartThumbnail) return Make<ThumbnailPart>(name, ImageTypeFor(name), riid, part, stream);
        if (riid == IID_IPartColorProfile) return Make<ColorProfilePart>(name, kTypeColorProfile, riid, part, stream);
        if (riid == IID_IPartResourceDictionary)
            return Make<DictionaryPart>(name, kTypeDictionary, riid, part, stream);
        // These interfaces name no particular kind, so they make a plain part; `riid` still
        // decides which pointer comes back.
        if (riid == IID_IPartBase || riid == IID_IPipelinePart || riid == IID_IUnknown)
            return Make<PlainPart>(name, kTypeOctets, riid, part, stream);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    // An interface that stands for no kind makes nothing. IPartFontOptions is one of these: it is
    // reached through QueryInterface on a font.
    return E_NOINTERFACE;
}

}  // namespace pipeline
