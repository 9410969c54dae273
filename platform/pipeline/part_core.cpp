// What every part object answers: its name, content, content type, relationships and print
// ticket; the write stream whose bytes replace a part's content when it is closed.
#include <map>

#include "platform/pipeline/part_state.h"

namespace pipeline {
namespace parts {
namespace {

// A function's static is set up once, on first use, even with several threads, so this also works
// during static initialization.
std::mutex& UsualTypesLock() {
    static std::mutex mu;
    return mu;
}
// Callers must hold UsualTypesLock(). The map is never deleted, so it stays usable while other
// statics are destroyed at exit.
std::map<std::u16string, TypeText>& UsualTypes() {
    static auto* known = new std::map<std::u16string, TypeText>;
    return *known;
}

}  // namespace

// Enters the type in the shared table for the life of the process, so parts of that type can share
// one text. Meant for a limited set of types, as entries are not removed.
TypeText UsualType(const std::u16string& type) {
    std::lock_guard<std::mutex> lock(UsualTypesLock());
    TypeText& t = UsualTypes()[type];
    if (!t) t = std::make_shared<const std::u16string>(type);
    return t;
}

// Only looks in the table and never adds to it, so unusual types cannot make it grow. Two calls
// with the same unlisted type give two separate texts.
TypeText TypeFor(std::u16string type) {
    {
        // The inner block ends the lock before the text for an unlisted type is allocated.
        std::lock_guard<std::mutex> lock(UsualTypesLock());
        auto it = UsualTypes().find(type);
        if (it != UsualTypes().end()) return it->second;
    }
    return std::make_shared<const std::u16string>(std::move(type));
}

HRESULT PartCore::NameTo(BSTR* out) {
    return WithBody([&](PartBody& b) { return b.uri.ToBstr(out); });
}

// `lower` must already be in lower case. The answer stays false if the body could not be read.
bool PartCore::NameIs(const std::u16string& lower) {
    bool same = false;
    WithBody([&](PartBody& b) {
        same = b.uri.SameAs(lower);
        return S_OK;
    });
    return same;
}

void PartCore::SetContent(ContentPtr c) {
    // Declared outside the edit so that the replaced content is let go after EditBody returns, not
    // while the body is being changed.
    ContentPtr old;
    EditBody([&](PartBody& b) {
        old = std::move(b.content);
        b.content = std::move(c);
        return S_OK;
    });
}

// The caller gets its own reference, so a SetContent that follows does not take the content away
// from someone still reading it. Null means the part has no content.
ContentPtr PartCore::GetContent() {
    ContentPtr c;
    WithBody([&](PartBody& b) {
        c = b.content;
        return S_OK;
    });
    return c;
}

HRESULT PartCore::GetContentType(BSTR* contentType) {
    return WithBody([&](PartBody& b) { return ToBstr(*b.contentType, contentType); });
}

HRESULT PartCore::SetContentType(LPCWSTR contentType) {
    if (!contentType) return E_POINTER;
    return EditBody([&](PartBody& b) {
        b.SetType(contentType);
        return S_OK;
    });
}

HRESULT PartCore::GetFontOptions(EXpsFontOptions* options) {
    if (!options) return E_POINTER;
    return WithBody([&](PartBody& b) {
        *options = static_cast<EXpsFontOptions>(b.fontOptions);
        return S_OK;
    });
}

HRESULT PartCore::SetFontRestriction(EXpsFontRestriction restriction) {
    return EditBody([&](PartBody& b) {
        // Kept in one byte, so restriction values must lie between 0 and 255.
        b.restriction = static_cast<uint8_t>(restriction);
        return S_OK;
    });
}

HRESULT PartCore::GetContentStream(IPrintReadStream** stream) {
    ContentPtr c = GetContent();
    // A part without content is a read fault, not an empty stream.
    if (!c) {
        if (stream) *stream = nullptr;
        return STG_E_READFAULT;
    }
    return NewContentReadStream(std::move(c), stream);
}

HRESULT PartCore::GetContentSize(ULONGLONG* size) {
    if (!size) return E_POINTER;
    ContentPtr c = GetContent();
    // `*size` is left as it was on failure, so callers must look at the result first.
    if (!c) return STG_E_READFAULT;
    *size = c->Size();
    return S_OK;
}

HRESULT PartCore::AddRelationship(LPCWSTR type, LPCWSTR target, IUnknown* part, BOOL external) {
    if (!type || !target) return E_POINTER;
    try {
        // Built before the edit, so the strings are copied outside it and a failed allocation
        // leaves the list alone. `part` may be null, for a relationship that has only a target
        // name.
        Relationship r{type, target, ComPtr<IUnknown>(part), external != FALSE};
        return EditBody([&](PartBody& b) {
            // The list is made with the first relationship; a null list means none, and the
            // readers below treat it so.
            if (!b.relationships) b.relationships = std::make_unique<std::vector<Relationship>>();
            b.relationships->push_back(std::move(r));
            return S_OK;
        });
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

ULONG PartCore::GetRelationshipCount() {
    ULONG n = 0;
    WithBody([&](PartBody& b) {
        n = b.relationships ? static_cast<ULONG>(b.relationships->size()) : 0;
        return S_OK;
    });
    return n;
}

HRESULT PartCore::GetRelationship(ULONG index, BSTR* type, BSTR* target, IUnknown** part, BOOL* external) {
    if (!type || !target || !part || !external) return E_POINTER;
    *type = nullptr;
    *target = nullptr;
    *part = nullptr;
    *external = FALSE;
    // Count and index belong to one moment only: if the list is cleared between
    // GetRelationshipCount and this call, the index is refused.
    return WithBody([&](PartBody& b) {
        if (!b.relationships || index >= b.relationships->size()) return E_INVALIDARG;
        const Relationship& r = (*b.relationships)[index];
        HRESULT hr = ToBstr(r.type, type);
        if (SUCCEEDED(hr)) hr = ToBstr(r.target, target);
        // When the target cannot be copied, the type string already made is freed and set to null,
        // so a failed call leaves the caller nothing to free. SysFreeString accepts null, which
        // covers a failure on the type itself.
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

HRESULT PartCore::ClearRelationships() {
    // Relationships may hold the last reference to other parts. Swapping the list out lets those
    // go after the edit has ended.
    std::unique_ptr<std::vector<Relationship>> old;
    return EditBody([&](PartBody& b) {
        old.swap(b.relationships);
        return S_OK;
    });
}

HRESULT PartCore::GetTicket(IPartPrintTicket** ticket) {
    if (!ticket) return E_POINTER;
    *ticket = nullptr;
    return WithBody([&](PartBody& b) {
        if (!b.ticket) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        // The reference is added while the body is held, so a concurrent SetTicket cannot free the
        // ticket in between.
        return b.ticket.CopyTo(ticket);
    });
}

// A null ticket removes the present one, and GetTicket then reports it as not found.
HRESULT PartCore::SetTicket(IPartPrintTicket* ticket) {
    ComPtr<IPartPrintTicket> old;
    return EditBody([&](PartBody& b) {
        old = std::move(b.ticket);
        b.ticket = ticket;
        return S_OK;
    });
}

namespace {

// Collects the new content; it replaces the part's content on Close. The part stays alive while
// the stream does.
class ContentWriteStream : public ComObject<IPrintWriteStream> {
public:
    explicit ContentWriteStream(PartCore* part) : owner_(static_cast<IPipelinePart*>(part)), part_(part) {}

    HRESULT WriteBytes(const void* buffer, ULONG cb, ULONG* written) override {
        // Zeroed first, so each failure below reports no bytes written.
        if (written) *written = 0;
        // A null buffer is accepted when `cb` is 0.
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
        // Set before Finish, so even after a failure there the stream takes no more bytes; the
        // part then keeps its former content. Further calls to Close do nothing.
        closed_ = true;
        ContentPtr c;
        HRESULT hr = builder_.Finish(&c);
        if (FAILED(hr)) return hr;
        // The part's lock is taken inside the stream's, so code holding the part's lock must not
        // call into the stream.
        part_->SetContent(std::move(c));
        return S_OK;
    }

private:
    // Guards `builder_` and `closed_`, so a write cannot slip in while Close finishes the content.
    std::mutex mu_;
    ComPtr<IPipelinePart> owner_;
    // A plain pointer to the object that `owner_` keeps alive; it must not outlive that reference.
    PartCore* part_;
    ContentBuilder builder_;
    bool closed_ = false;
};

}  // namespace

// Each stream collects its bytes apart from the others. With two open on one part, the last one
// closed successfully sets the content, and a stream released without Close changes nothing.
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

}  // namespace parts
}  // namespace pipeline
