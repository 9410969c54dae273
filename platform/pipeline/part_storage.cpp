// Where a part's state lives: in memory while the part is hot, as a record in the spill file
// while it is cold; the clock sweep that moves the least recently touched parts out.
#include "platform/pipeline/part_state.h"

namespace pipeline {
namespace parts {
namespace {

// The contents that cold parts refer to; the empty content is not pinned.
const Content* PinContent(const ContentPtr& c) {
    // The empty content is a shared object that is never pinned: the record stores null for it,
    // and UnpinContent turns null back into it. The pin on other contents replaces the body's own
    // pointer, which goes when the body is deleted.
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
        // A failed read leaves `out` as it was and marks the reader bad for good, so a caller may
        // read on and check once at the end.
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
        // Checked by division before the string is allocated, so a damaged count cannot ask for a
        // huge block: with 10 bytes left, n = 6 fails because only 10 / 2 = 5 units can follow.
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
    // These are raw pointers, so destroying a ColdBody releases nothing: when Thaw gives up, the
    // record still holds its references.
    const Content* content = nullptr;
    IPartPrintTicket* ticket = nullptr;
    IPartThumbnail* thumbnail = nullptr;
    std::vector<std::pair<IPartBase*, uint64_t>> resources;  // parts and their keys
    std::vector<Relationship> relationships;  // parts in `relationshipParts`
    std::vector<IUnknown*> relationshipParts;

    // May raise std::bad_alloc; false for a record that does not read back whole.
    bool Read(const std::vector<uint8_t>& bytes) {
        // The fields are read in the order and widths in which Freeze writes them, with nothing in
        // the record to tell them apart; a change to one side needs the same change in the other.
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
            // Read in a statement of its own: as two arguments of one call, the pointer and the
            // key could be read in either order.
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

// The parts whose bodies are in memory, swept like a clock: a part touched since the hand last
// passed it is passed over once.
class HotParts {
public:
    static HotParts& Instance() {
        static HotParts* hot = new HotParts;
        return *hot;
    }
    // Returns kNoSlot when memory or indexes run out. Such a part is not counted and the sweep
    // does not find it, so it simply stays in memory.
    uint32_t Add(PartCore* part) {
        std::lock_guard<std::mutex> lock(mu_);
        try {
            uint32_t slot;
            if (!free_.empty()) {
                slot = free_.back();
                free_.pop_back();
                slots_[slot] = part;
            } else {
                if (slots_.size() >= kNoSlot) return kNoSlot;
                // Remove never allocates: there is room for every slot in the free list.
                if (free_.capacity() <= slots_.size()) free_.reserve(2 * (slots_.size() + 1));
                // The reserve keeps the free list's capacity at or above the number of slots: with
                // 0 slots it asks for 2 places, enough for the first two slots, and with 2 slots
                // it asks for 6.
                slot = static_cast<uint32_t>(slots_.size());
                slots_.push_back(part);
            }
            ++count_;
            return slot;
        } catch (const std::bad_alloc&) {
            return kNoSlot;
        }
    }
    void Remove(uint32_t slot) {
        if (slot == kNoSlot) return;
        std::lock_guard<std::mutex> lock(mu_);
        // A part being destroyed waits for the list's lock before its slot is cleared, so a
        // pointer that Next finds in a slot is still good to look at while Next holds that lock.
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
std::atomic<size_t> g_cold{0};

}  // namespace

void PartCore::Enlist() {
    // The part's lock is taken before the list's, as in Freeze and Thaw. A sweep that finds the
    // part at once waits in Cool until slot_ is set; otherwise Freeze could remove the part with
    // no slot to go by.
    std::lock_guard<std::mutex> lock(mu());
    slot_ = HotParts::Instance().Add(this);
}

PartCore::~PartCore() {
    // No lock is needed: the reference count is zero and TryAddRef does not raise it from there,
    // so the sweep cannot be holding the part.
    if (cold_) {
        std::vector<uint8_t> bytes(recordSize_);
        ColdBody cold;
        // The record owns references to the objects it names, so it is read back to release them
        // before its space is given up.
        if (SUCCEEDED(ReadSpilledRecord(record_, bytes.data(), bytes.size())) && cold.Read(bytes))
            cold.ReleaseReferences();
        ReleaseSpilledRecord(record_, recordSize_);
        --g_cold;
    } else {
        HotParts::Instance().Remove(slot_);
        // Here the body owns the references: only the record's space is released, and deleting the
        // body lets go of the objects.
        body_->ForgetRecord();
        delete body_;
    }
}

PartBody* PartCore::Thaw(bool* thawed) {
    try {
        std::vector<uint8_t> bytes(recordSize_);
        // The part stays cold with its record in place, so the next access tries again.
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
        // record_ shares its storage with body_, so it is copied out before body_ is set below.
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

void PartCore::Cool() {
    std::lock_guard<std::mutex> lock(mu());
    if (cold_) return;
    // Moving a part out takes two visits with no access between them: the first clears the mark,
    // the second freezes.
    if (touched_) {
        touched_ = false;
        return;
    }
    try {
        Freeze();
    } catch (const std::bad_alloc&) {
    }
}

// Writing the record, which can fail, comes first, while the body still owns its references: an
// early return leaves the part hot and usable. Only then does ownership pass to the record and the
// body go.
void PartCore::Freeze() {
    PartBody& b = *body_;
    uint64_t at = b.recordAt;
    uint32_t size = b.recordSize;
    size_t rels = b.relationships ? b.relationships->size() : 0;
    // A record that still holds needs no writing: an edit would have forgotten it, so the
    // addresses in it are the ones the body has now.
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
    // Without Detach, deleting the body would release objects whose addresses the record keeps.
    b.thumbnail.Detach();
    for (Resource& r : b.resources) r.part.Detach();
    for (size_t i = 0; i < rels; ++i) (*b.relationships)[i].part.Detach();
    HotParts::Instance().Remove(slot_);
    slot_ = kNoSlot;
    // The body must be deleted before record_ is set, since that overwrites the pointer to it.
    delete body_;
    record_ = at;
    recordSize_ = size;
    cold_ = true;
    ++g_cold;
}

size_t HotParts::Next(PartCore** parts, size_t max) {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    // Each slot is looked at once a call at most, so no part is handed out twice; the hand stays
    // where it stopped for the next call.
    for (size_t seen = 0; seen < slots_.size() && n < max; ++seen) {
        if (hand_ >= slots_.size()) hand_ = 0;
        PartCore* part = slots_[hand_++];
        if (part && part->TryAddRef()) parts[n++] = part;
    }
    return n;
}

void CoolParts() {
    HotParts& hot = HotParts::Instance();
    size_t limit = g_hotLimit.load(std::memory_order_relaxed);
    // The margin spares most calls a sweep: with a limit of 320, sweeping starts at 341 hot parts
    // and aims for 320.
    if (hot.Count() <= limit + limit / 16) return;
    // At most 8 * 32 = 256 visits a call, so the work stays bounded even when every part was just
    // touched.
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

}  // namespace parts

// Zero restores the default. A lower limit moves nothing out here; the next CoolParts call applies
// it.
void SetHotPartLimit(size_t limit) { parts::g_hotLimit = limit ? limit : kDefaultHotPartLimit; }
size_t HotPartCount() { return parts::HotParts::Instance().Count(); }
size_t ColdPartCount() { return parts::g_cold; }

}  // namespace pipeline
