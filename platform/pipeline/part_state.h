// The state of a part object, shared by the files of the part objects: its name, its body
// (in memory while the part is hot, a record in the spill file while it is cold) and its lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/pipeline/internal.h"
#include "platform/pipeline/page_resources.h"

namespace pipeline {
// Internal to the library: its files call each other directly.
namespace parts __attribute__((visibility("hidden"))) {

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
inline std::mutex& LockOf(const void* part) {
    static std::mutex locks[64];
    return locks[(reinterpret_cast<uintptr_t>(part) >> 6) % 64];
}

// A content type, shared by the parts that have it: a job holds many parts of a few types.
using TypeText = std::shared_ptr<const std::u16string>;
// The one text of a part kind's usual type (a closed set: the kinds' types and image types).
TypeText UsualType(const std::u16string& type);
// The usual text when `type` is a usual type, else a text of its own.
TypeText TypeFor(std::u16string type);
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

constexpr uint32_t kNoSlot = UINT32_MAX;

// Once the hot parts pass the limit by a few, visits parts at the hand until they are back at
// the limit (or a round of visits is done). Called with no part's lock held.
void CoolParts();

// The state of a part, reached from any of its interfaces, and the part's own IPipelinePart.
// The body is in memory while the part is hot, and a record in the spill file while it is cold.
class PartCore : public IPipelinePart {
public:
    PartCore(const std::u16string& name, TypeText type) : body_(new PartBody(name, std::move(type))) {}
    // Once the part is made whole: the sweep may visit it from now on.
    void Enlist();
    virtual ~PartCore();
    PartCore(const PartCore&) = delete;
    PartCore& operator=(const PartCore&) = delete;

    std::mutex& mu() const { return LockOf(this); }

    // Under mu(): the body, read back first when the part is cold (then *thawed is set); null
    // when it cannot be.
    PartBody* Body(bool* thawed) {
        touched_ = true;
        return cold_ ? Thaw(thawed) : body_;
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
    void Cool();

    HRESULT NameTo(BSTR* out);
    bool NameIs(const std::u16string& lower);
    void SetContent(ContentPtr c);
    ContentPtr GetContent();

    // IPipelinePart
    HRESULT GetPartUri(BSTR* uri) override { return NameTo(uri); }
    HRESULT GetContentType(BSTR* contentType) override;
    HRESULT SetContentType(LPCWSTR contentType) override;
    HRESULT GetFontOptions(EXpsFontOptions* options) override;
    HRESULT SetFontRestriction(EXpsFontRestriction restriction) override;
    HRESULT GetContentStream(IPrintReadStream** stream) override;
    HRESULT GetContentWriter(IPrintWriteStream** stream) override;
    HRESULT GetContentSize(ULONGLONG* size) override;
    HRESULT AddRelationship(LPCWSTR type, LPCWSTR target, IUnknown* part, BOOL external) override;
    ULONG GetRelationshipCount() override;
    HRESULT GetRelationship(ULONG index, BSTR* type, BSTR* target, IUnknown** part, BOOL* external) override;
    HRESULT ClearRelationships() override;

    // Shared by the document, sequence and page tickets.
    HRESULT GetTicket(IPartPrintTicket** ticket);
    HRESULT SetTicket(IPartPrintTicket* ticket);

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

    // Under mu(), the part cold: reads the body back; null when it cannot be.
    PartBody* Thaw(bool* thawed);
    // Under mu(), the part hot: writes the record (unless the one read back still holds) and
    // lets go of the body. May raise std::bad_alloc (the part stays hot).
    void Freeze();

    uint32_t slot_ = kNoSlot;
    uint32_t recordSize_ = 0;
    bool cold_ = false;
    bool touched_ = true;
    union {
        PartBody* body_;
        uint64_t record_;
    };
};

}  // namespace parts
}  // namespace pipeline
