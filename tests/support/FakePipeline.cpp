/*
 * Stands in for the print pipeline around a filter: a provider hands out prepared parts in order,
 * a consumer creates new parts and records what is sent, and a communicator leads to both. Bytes
 * written to a new part or page reach its content when the write stream is first closed. Tests
 * inject failures through a preset result or a zero-based call index, and read counters and
 * recorded values afterwards. Many calls also go into one log shared by the whole process, which
 * shows the order across objects and grows until ClearCallLog empties it.
 */
#include "tests/support/FakePipeline.h"

#include <cstring>
#include <string_view>
#include <thread>

namespace testsupport {

namespace {
// The mutex and the list are local statics, created on first use, so logging does not depend on
// the initialisation order of other globals. LogEntries may be touched only with this mutex held.
std::mutex& LogMutex() {
    static std::mutex m;
    return m;
}
std::vector<std::string>& LogEntries() {
    static std::vector<std::string> entries;
    return entries;
}
}  // namespace

std::vector<std::string> CallLog() {
    std::lock_guard<std::mutex> lock(LogMutex());
    // Returns a copy made under the lock, so the caller can walk it while other threads go on
    // logging.
    return LogEntries();
}

void ClearCallLog() {
    std::lock_guard<std::mutex> lock(LogMutex());
    LogEntries().clear();
}

void LogCall(const std::string& entry) {
    std::lock_guard<std::mutex> lock(LogMutex());
    LogEntries().push_back(entry);
}

// Gives the position of the first equal entry, or -1 if there is none. Later repeats of a call
// cannot be found this way.
int CallLogIndex(const std::string& entry) {
    std::lock_guard<std::mutex> lock(LogMutex());
    const auto& entries = LogEntries();
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i] == entry) return static_cast<int>(i);
    return -1;
}

std::string Narrow(const WCHAR* text) { return Utf16ToUtf8(text); }

std::u16string Wide(const std::string& text) { return Utf8ToUtf16(text.data(), text.size()); }

// ---- streams -------------------------------------------------------------------------------
HRESULT FakeReadStream::Seek(LONGLONG move, DWORD origin, ULONGLONG* newPosition) {
    // The index counts every call, failed ones included: failSeekAt = 0 fails the first Seek. An
    // injected failure leaves the position as it was.
    int index = seekCount++;
    LogCall("readstream.Seek");
    if (index == failSeekAt) return failHr;
    LONGLONG base = 0;
    if (origin == STREAM_SEEK_CUR)
        base = static_cast<LONGLONG>(position);
    else if (origin == STREAM_SEEK_END)
        base = static_cast<LONGLONG>(data.size());
    else if (origin != STREAM_SEEK_SET)
        return STG_E_INVALIDFUNCTION;
    // With 10 bytes of data, a move of -4 from the end gives 6. A target before the start is
    // refused, but one past the end is accepted and later reads return nothing.
    LONGLONG target = base + move;
    if (target < 0) return STG_E_INVALIDFUNCTION;
    position = static_cast<size_t>(target);
    if (newPosition) *newPosition = static_cast<ULONGLONG>(target);
    return S_OK;
}

HRESULT FakeReadStream::ReadBytes(void* buffer, ULONG cb, ULONG* read, BOOL* eof) {
    // The number of sizes recorded so far is the index of this call. The size is stored before any
    // check, so failed reads appear in readSizes too.
    int index = static_cast<int>(readSizes.size());
    readSizes.push_back(cb);
    LogCall("readstream.ReadBytes");
    if (index == failReadAt) return failHr;
    if (!buffer || !read) return E_POINTER;
    // The comparison keeps the unsigned subtraction from wrapping when a Seek went past the end.
    size_t available = position < data.size() ? data.size() - position : 0;
    size_t n = cb < available ? cb : available;
    if (n) std::memcpy(buffer, data.data() + position, n);
    position += n;
    *read = static_cast<ULONG>(n);
    // End of file is reported only by a read that returns nothing. Reading 10 bytes in blocks of 8
    // gives 8, then 2, then 0, and only the third call sets eof.
    if (eof) *eof = (n == 0) ? TRUE : FALSE;
    return S_OK;
}

HRESULT FakeWriteStream::WriteBytes(const void* buffer, ULONG cb, ULONG* written) {
    int index = static_cast<int>(writeSizes.size());
    writeSizes.push_back(cb);
    LogCall("writestream.WriteBytes");
    // Cleared before the checks, so a failed write reports zero bytes.
    if (written) *written = 0;
    if (index == failWriteAt) return failHr;
    if (cb && !buffer) return E_POINTER;
    // Looks at the bytes of this call alone; a text split over two writes does not trigger the
    // failure.
    if (!failWriteContaining.empty() &&
        std::string_view(static_cast<const char*>(buffer), cb).find(failWriteContaining) != std::string_view::npos)
        return failHr;
    data.append(static_cast<const char*>(buffer), cb);
    if (written) *written = cb;
    return S_OK;
}

HRESULT FakeWriteStream::Close() {
    LogCall("writestream.Close");
    // Every Close is counted, but only the first passes the data on. Bytes written after it stay
    // in the stream's own buffer.
    if (closeCount++ == 0 && onClose) onClose(data);
    return S_OK;
}

// Each successful call creates a new stream over the data, so readers do not share a position.
HRESULT FakeReadStreamFactory::GetStream(IPrintReadStream** stream) {
    ++getCount;
    LogCall("factory.GetStream");
    if (!stream) return E_POINTER;
    *stream = nullptr;
    if (FAILED(getHr)) return getHr;
    *stream = new FakeReadStream(data);
    return S_OK;
}

// ---- parts ---------------------------------------------------------------------------------
HRESULT FakeFontPart::GetFontProperties(BSTR* contentType, EXpsFontRestriction* restriction) {
    // Without a content type set, the font reports itself as OpenType. The string is newly
    // allocated and the caller must free it.
    if (!contentType || !restriction) return E_POINTER;
    *contentType = SysAllocString(fontContentType.empty() ? u"application/vnd.ms-opentype"
                                                          : fontContentType.c_str());
    *restriction = Xps_Restricted_Font_Installable;
    return *contentType ? S_OK : E_OUTOFMEMORY;
}

HRESULT FakeFontPart::SetFontContent(BSTR contentType) {
    // A null argument clears the type, after which GetFontProperties gives its default again.
    fontContentType = contentType ? std::u16string(contentType) : std::u16string();
    return S_OK;
}

HRESULT FakeFontPart::SetFontOptions(EXpsFontOptions options) {
    optionsSet.push_back(options);
    return S_OK;
}

// Walks the resources of a page, which it keeps alive through its own reference. The calls are
// logged in the page, so a test can still read them once the iterator is gone.
class FakePartIterator : public FakeUnknown<IXpsPartIterator> {
public:
    explicit FakePartIterator(FakeFixedPage* owner) : page(owner) {}
    void Reset() override {
        page->iteratorLog.push_back("Reset");
        index = 0;
    }
    HRESULT Current(BSTR* uri, IUnknown** part) override {
        // Reset does not set this counter back, so failCurrentAt counts over the whole life of the
        // iterator.
        int call = currentCalls++;
        page->iteratorLog.push_back("Current");
        if (!uri || !part) return E_POINTER;
        *uri = nullptr;
        *part = nullptr;
        if (call == page->failCurrentAt) return page->failHr;
        if (index >= page->resources.size()) return E_FAIL;
        const auto& r = page->resources[index];
        *uri = SysAllocString(r.name.c_str());
        return r.part.CopyTo(part);
    }
    BOOL IsDone() override {
        page->iteratorLog.push_back("IsDone");
        return index >= page->resources.size() ? TRUE : FALSE;
    }
    void Next() override {
        page->iteratorLog.push_back("Next");
        // Stops at the end, so extra calls do no harm and IsDone stays true.
        if (index < page->resources.size()) ++index;
    }

    ComPtr<FakeFixedPage> page;
    size_t index = 0;
    int currentCalls = 0;
};

FakeFixedPage::~FakeFixedPage() {
    // Streams still held elsewhere no longer reach this page.
    for (auto& s : writeStreams) s->onClose = nullptr;
}

HRESULT FakeFixedPage::GetPrintTicket(IPartPrintTicket** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (FAILED(getTicketHr)) return getTicketHr;
    if (!ticket) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    return ticket.CopyTo(out);
}

HRESULT FakeFixedPage::GetPagePart(LPCWSTR uri, IUnknown** part) {
    if (!uri || !part) return E_POINTER;
    *part = nullptr;
    // Names are compared exactly, and the first match wins if two resources share a name.
    for (const auto& r : resources)
        if (r.name == uri) return r.part.CopyTo(part);
    return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
}

HRESULT FakeFixedPage::GetWriteStream(IPrintWriteStream** stream) {
    if (!stream) return E_POINTER;
    auto s = MakeFake<FakeWriteStream>();
    FakeFixedPage* self = this;
    // The callback holds a plain pointer on purpose: the page owns the stream through
    // writeStreams, and a counted reference back would form a cycle that frees neither. The
    // destructor clears the callback for streams that outlive the page.
    s->onClose = [self](const std::string& bytes) { self->content = bytes; };
    writeStreams.push_back(s);
    *stream = s.Get();
    (*stream)->AddRef();
    return S_OK;
}

HRESULT FakeFixedPage::SetPrintTicket(IPartPrintTicket* t) {
    LogCall("page.SetPrintTicket");
    // ticketsSet keeps every ticket passed in, while `ticket` holds the latest, which
    // GetPrintTicket returns. Setting null makes GetPrintTicket answer "not found".
    ticketsSet.emplace_back(t);
    ticket = t;
    return S_OK;
}

HRESULT FakeFixedPage::SetPagePart(IUnknown* part) {
    int index = setPagePartCount++;
    LogCall("page.SetPagePart");
    if (index == failSetPagePartAt) return failHr;
    if (!part) return E_POINTER;
    // Attached parts are kept apart from `resources`, so neither GetPagePart nor the iterator
    // shows them.
    attached.emplace_back(part);
    return S_OK;
}

HRESULT FakeFixedPage::DeleteResource(LPCWSTR uri) {
    if (!uri) return E_POINTER;
    // Only records the request; the resource stays in the page and can still be found.
    deleted.emplace_back(uri);
    return S_OK;
}

HRESULT FakeFixedPage::GetXpsPartIterator(IXpsPartIterator** iterator) {
    if (!iterator) return E_POINTER;
    *iterator = nullptr;
    if (FAILED(getIteratorHr)) return getIteratorHr;
    *iterator = new FakePartIterator(this);
    return S_OK;
}

void FakeFixedPage::AddResource(IUnknown* part, std::u16string resourceName) {
    resources.push_back({std::move(resourceName), ComPtr<IUnknown>(part)});
}

HRESULT FakeXpsDocument::GetThumbnail(IPartThumbnail** thumbnail) {
    if (!thumbnail) return E_POINTER;
    *thumbnail = nullptr;
    return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
}

HRESULT FakeXpsDocument::SetThumbnail(IPartThumbnail*) { return S_OK; }

ComPtr<FakePrintTicketPart> MakeTicketPart(const std::string& xml, std::u16string name) {
    return MakeFake<FakePrintTicketPart>(std::move(name), xml);
}

// ---- pipeline ------------------------------------------------------------------------------
HRESULT FakeProvider::GetXpsPart(IUnknown** part) {
    int index = getCount++;
    LogCall("provider.GetXpsPart");
    // The hook runs before the part is chosen, so a test can act at an exact point of the filter's
    // loop, for example by adding a part that this same call then returns.
    if (beforeGet) beforeGet(index);
    if (!part) return E_POINTER;
    *part = nullptr;
    // A failure does not use up a part: `next` stays put, and the following call returns the part
    // that was due.
    if (index == failAt) return failHr;
    // The end of the job is success with a null part, not an error code.
    if (next >= parts.size()) return S_OK;
    return parts[next++].CopyTo(part);
}

HRESULT FakeConsumer::Record(Kind kind, IUnknown* part, const char* what) {
    // The shared path of all five Send methods. The index runs over all kinds together, and the
    // part is stored before the result is decided, so `sent` also holds failed sends and null
    // parts.
    int index = static_cast<int>(sent.size());
    LogCall(std::string("consumer.") + what);
    if (onSend) onSend(kind, part);
    sent.push_back({kind, ComPtr<IUnknown>(part)});
    if (index == failSendAt) return failHr;
    return part ? S_OK : E_POINTER;
}

HRESULT FakeConsumer::SendXpsUnknown(IUnknown* unknown) {
    return Record(Kind::Unknown, unknown, "SendXpsUnknown");
}
HRESULT FakeConsumer::SendXpsDocument(IXpsDocument* document) {
    return Record(Kind::XpsDocument, document, "SendXpsDocument");
}
HRESULT FakeConsumer::SendFixedDocumentSequence(IFixedDocumentSequence* sequence) {
    return Record(Kind::Sequence, sequence, "SendFixedDocumentSequence");
}
HRESULT FakeConsumer::SendFixedDocument(IFixedDocument* document) {
    return Record(Kind::Document, document, "SendFixedDocument");
}
HRESULT FakeConsumer::SendFixedPage(IFixedPage* page) {
    return Record(Kind::Page, page, "SendFixedPage");
}

HRESULT FakeConsumer::CloseSender() {
    ++closeCount;
    LogCall("consumer.CloseSender");
    return S_OK;
}

HRESULT FakeConsumer::GetNewEmptyPart(LPCWSTR uri, REFIID riid, void** part, IPrintWriteStream** stream) {
    LogCall("consumer.GetNewEmptyPart");
    if (!uri || !part || !stream) return E_POINTER;
    *part = nullptr;
    *stream = nullptr;
    if (FAILED(getNewEmptyPartHr)) return getNewEmptyPartHr;

    NewPart record{uri, riid, nullptr, MakeFake<FakeWriteStream>()};
    // The callback in each branch holds a counted reference to the new part, so the part lives as
    // long as its stream can still deliver bytes. The part does not refer back to the stream, so
    // no cycle arises.
    std::function<void(const std::string&)> store;
    if (riid == IFixedPage::kIid) {
        auto p = MakeFake<FakeFixedPage>(uri);
        store = [p](const std::string& bytes) { p->content = bytes; };
        record.part = static_cast<IUnknown*>(p.Get());
    } else if (riid == IPartPrintTicket::kIid) {
        auto p = MakeFake<FakePrintTicketPart>(uri);
        store = [p](const std::string& bytes) { p->content = bytes; };
        record.part = static_cast<IUnknown*>(p.Get());
    } else if (riid == IPartFont::kIid) {
        auto p = MakeFake<FakeFontPart>(uri);
        store = [p](const std::string& bytes) { p->content = bytes; };
        record.part = static_cast<IUnknown*>(p.Get());
    } else {
        auto p = MakeFake<FakeResourcePart>(uri);
        store = [p](const std::string& bytes) { p->content = bytes; };
        record.part = static_cast<IUnknown*>(p.Get());
    }
    // Any interface without a branch of its own was given a plain resource part, and this query
    // decides whether that part supports it. On failure nothing is added to newParts.
    HRESULT hr = record.part->QueryInterface(riid, part);
    if (FAILED(hr)) return hr;
    record.stream->onClose = store;
    *stream = record.stream.Get();
    (*stream)->AddRef();
    // The caller has its own references to the part and the stream by now; the record keeps
    // another pair for the test to inspect.
    newParts.push_back(std::move(record));
    return S_OK;
}

int FakeConsumer::CountOf(Kind kind) const {
    int n = 0;
    for (const auto& s : sent)
        if (s.kind == kind) ++n;
    return n;
}

HRESULT FakeCommunicator::RequestReader(void** out) {
    ++readerCount;
    LogCall("communicator.RequestReader");
    if (!out) return E_POINTER;
    *out = nullptr;
    if (FAILED(readerHr)) return readerHr;
    // The void pointer handed out is an IUnknown pointer. The caller must cast it back to exactly
    // that type and query it for the interface it wants.
    IUnknown* p = nullptr;
    reader.CopyTo(&p);
    *out = p;
    return S_OK;
}

HRESULT FakeCommunicator::RequestWriter(void** out) {
    ++writerCount;
    LogCall("communicator.RequestWriter");
    if (!out) return E_POINTER;
    *out = nullptr;
    if (FAILED(writerHr)) return writerHr;
    IUnknown* p = nullptr;
    writer.CopyTo(&p);
    *out = p;
    return S_OK;
}

HRESULT FakeManagerControl::RequestShutdown(HRESULT reason, IImgErrorInfo*) {
    LogCall("control.RequestShutdown");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reasons_.push_back(reason);
    }
    // The lock is released before this call, because the filter's shutdown may come back to this
    // object on the same thread, and locking a std::mutex twice there would be undefined.
    if (shutdownOnRequest.load()) ShutdownFilter();
    return S_OK;
}

HRESULT FakeManagerControl::FilterFinished() {
    LogCall("control.FilterFinished");
    ++finishedCount_;
    return S_OK;
}

std::vector<HRESULT> FakeManagerControl::ShutdownReasons() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reasons_;
}

HRESULT FakeManagerControl::ShutdownFilter() {
    IPrintPipelineFilter* f = filter_;
    // Until a filter has been set there is nothing to shut down, and the answer is E_PENDING.
    if (!f) return E_PENDING;
    LogCall("filter.ShutdownOperation");
    return f->ShutdownOperation();
}

HRESULT FakeManagerControl::ShutdownFilterOnThread() {
    HRESULT hr = E_PENDING;
    // The shutdown runs on another thread, but join waits for it, which also keeps the captured
    // `hr` valid. A caller must not hold a lock that the filter's ShutdownOperation needs, or both
    // threads wait for ever.
    std::thread t([this, &hr] { hr = ShutdownFilter(); });
    t.join();
    return hr;
}

FakePropertyBag::~FakePropertyBag() = default;

HRESULT FakePropertyBag::AddProperty(LPCWSTR name, const VARIANT* value) {
    if (!name || !value) return E_POINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    adds.emplace_back(name);
    ComVariant copy;
    // VariantCopy duplicates strings and adds a reference to objects, so the bag does not depend
    // on the caller's variant afterwards.
    HRESULT hr = VariantCopy(&copy, value);
    if (FAILED(hr)) return hr;
    values_[name] = copy;
    return S_OK;
}

HRESULT FakePropertyBag::GetProperty(LPCWSTR name, VARIANT* value) {
    if (!name || !value) return E_POINTER;
    std::lock_guard<std::mutex> lock(mutex_);
    // Noted before the lookup, so requests for missing properties are visible to a test as well.
    gets.emplace_back(name);
    auto f = failGet.find(name);
    // An injected result takes precedence over a stored value of the same name.
    if (f != failGet.end()) return f->second;
    auto it = values_.find(name);
    if (it == values_.end()) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    // VariantCopy clears its target first, so the caller must pass an initialised VARIANT.
    return VariantCopy(value, &it->second);
}

BOOL FakePropertyBag::DeleteProperty(LPCWSTR name) {
    if (!name) return FALSE;
    std::lock_guard<std::mutex> lock(mutex_);
    deletes.emplace_back(name);
    return values_.erase(name) ? TRUE : FALSE;
}

void FakePropertyBag::SetTicket(const std::string& xml) {
    // The ticket property holds a stream factory instead of the text, so a filter has to open a
    // stream to read the XML.
    auto factory = MakeFake<FakeReadStreamFactory>(xml);
    ComVariant v(static_cast<IUnknown*>(factory.Get()));
    Set(kPropertyPerUserPrintTicket, v);
}

void FakePropertyBag::SetPrinterName(const WCHAR* name) {
    ComVariant v(name);
    Set(kPropertyPrinterName, v);
}

// The test's own way in: it replaces a value without an entry in `adds`, which therefore lists
// only calls of AddProperty.
void FakePropertyBag::Set(const WCHAR* name, const VARIANT& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    ComVariant copy;
    VariantCopy(&copy, &value);
    values_[name] = copy;
}

bool FakePropertyBag::Has(const WCHAR* name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_.count(name) != 0;
}

// A missing name gives a default-constructed variant, and the lookup is not noted in `gets`.
ComVariant FakePropertyBag::Get(const WCHAR* name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    ComVariant copy;
    auto it = values_.find(name);
    if (it != values_.end()) VariantCopy(&copy, &it->second);
    return copy;
}

}  // namespace testsupport
