// Fake pipeline objects for filter tests. Every fake records the calls it receives.
//
// Creating fakes
//   auto page = MakeFake<FakeFixedPage>(u"/Documents/1/Pages/1.fpage");
//   Fakes are COM objects with a reference count of 1 after `new`; MakeFake hands that
//   reference to a ComPtr. RefCount() tells the current count (for leak checks).
//
// Ordering of calls across objects
//   CallLog() is one process-wide list of "object.Method" texts, appended by every fake
//   (thread-safe). ClearCallLog() empties it; CallLogIndex(text) finds the first entry.
//
// Streams
//   FakeReadStream(bytes)        IPrintReadStream over a copy of `bytes`; records every
//                                ReadBytes size asked and Seek; failReadAt / failSeekAt make
//                                the n-th call (0-based) fail with `failHr`.
//   FakeWriteStream()            IPrintWriteStream collecting `data`; `writeSizes` has the size
//                                of each WriteBytes; failWriteAt makes the n-th write fail,
//                                failWriteContaining every write that holds that text;
//                                `closeCount`; onClose runs at the first Close.
//   FakeReadStreamFactory(bytes) IPrintReadStreamFactory; GetStream gives a new FakeReadStream.
//
// Parts (all answer IUnknown and their interface chain)
//   FakeResourcePart(name, bytes)       IPartBase (fonts, images... as far as a test needs)
//   FakeFontPart(name, bytes)           IPartFont; records SetFontContent / SetFontOptions
//   FakePrintTicketPart(name, xml)      IPartPrintTicket; `content` is what GetStream reads
//   FakeFixedPage(name, markup)         IFixedPage: `ticket` (null: GetPrintTicket answers
//                                       HRESULT_FROM_WIN32(ERROR_NOT_FOUND); getTicketHr forces
//                                       another result), `resources` (the iterator's parts in
//                                       order), `attached` (parts given to SetPagePart),
//                                       failSetPagePartAt (0-based), `ticketsSet`
//                                       (SetPrintTicket), `writeStreams` (GetWriteStream; a
//                                       closed stream replaces `content`), `iteratorLog`
//                                       ("Reset", "IsDone", "Current", "Next" in call order).
//   FakeFixedDocument(name)             IFixedDocument with `ticket`, getTicketHr, ticketsSet
//   FakeFixedDocumentSequence(name)     IFixedDocumentSequence, the same members
//   FakeXpsDocument()                   IXpsDocument
//   FakePlainUnknown()                  answers IUnknown only (a part of no known kind)
//
// Pipeline
//   FakeProvider                 IXpsDocumentProvider: `parts` is the scripted list; each
//                                GetXpsPart hands out the next (null at the end); failAt makes
//                                the n-th call fail with failHr; `getCount`; beforeGet(n) runs
//                                before the n-th call.
//   FakeConsumer                 IXpsDocumentConsumer: `sent` records every Send* call
//                                {kind, part}; `closeCount`; failSendAt / failHr make the n-th
//                                send (counted over all kinds, 0-based) fail; onSend runs for
//                                every send before it is recorded; GetNewEmptyPart makes a
//                                FakeFixedPage, FakePrintTicketPart, FakeFontPart or
//                                FakeResourcePart by interface id, with a FakeWriteStream
//                                whose Close stores the bytes in the part (`newParts`);
//                                getNewEmptyPartHr forces a failure.
//   FakeCommunicator(reader, writer)  IInterFilterCommunicator: RequestReader / RequestWriter
//                                hand out the objects (new reference); readerHr / writerHr force
//                                failures; counts of both.
//   FakeManagerControl           IPrintPipelineManagerControl: `shutdownReasons` (each
//                                RequestShutdown HRESULT), FilterFinishedCount(); SetFilter(f)
//                                keeps a borrowed filter pointer and ShutdownFilter() calls its
//                                ShutdownOperation (ShutdownFilterOnThread() does it on another
//                                thread and joins); shutdownOnRequest makes RequestShutdown
//                                call ShutdownOperation as the pipeline does. Thread-safe.
//   FakePropertyBag              IPrintPipelinePropertyBag over a map name -> VARIANT;
//                                `gets`, `adds`, `deletes` record names; failGet[name] forces a
//                                GetProperty failure. SetTicket(xml) / SetPrinterName(name)
//                                fill "PerUserPrintTicket" and "PrinterName".
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/com.h"
#include "platform/pipeline/interfaces.h"

namespace testsupport {

// ---- call log ----------------------------------------------------------------------------
std::vector<std::string> CallLog();
void ClearCallLog();
void LogCall(const std::string& entry);
// Index of the first entry equal to `entry`, -1 when absent.
int CallLogIndex(const std::string& entry);

std::string Narrow(const WCHAR* text);
std::u16string Wide(const std::string& text);

// ---- COM base for fakes --------------------------------------------------------------------
// `Iface` is the most derived interface; `Chain` lists the interfaces it derives from (other
// than IUnknown) that QueryInterface also answers.
template <class Iface, class... Chain>
class FakeUnknown : public Iface {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IUnknown::kIid || riid == Iface::kIid || ((riid == Chain::kIid) || ...)) {
            *ppv = static_cast<Iface*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return static_cast<ULONG>(++refs_); }
    ULONG Release() override {
        LONG n = --refs_;
        if (n == 0) delete this;
        return static_cast<ULONG>(n);
    }
    LONG RefCount() const { return refs_.load(); }
    virtual ~FakeUnknown() = default;

private:
    std::atomic<LONG> refs_{1};
};

template <class T, class... Args>
ComPtr<T> MakeFake(Args&&... args) {
    ComPtr<T> p;
    p.Attach(new T(std::forward<Args>(args)...));
    return p;
}

// ---- streams -------------------------------------------------------------------------------
class FakeReadStream : public FakeUnknown<IPrintReadStream> {
public:
    explicit FakeReadStream(std::string bytes = {}) : data(std::move(bytes)) {}
    HRESULT Seek(LONGLONG move, DWORD origin, ULONGLONG* newPosition) override;
    HRESULT ReadBytes(void* buffer, ULONG cb, ULONG* read, BOOL* eof) override;

    std::string data;
    size_t position = 0;
    std::vector<ULONG> readSizes;  // sizes asked, in call order
    int seekCount = 0;
    int failReadAt = -1;
    int failSeekAt = -1;
    HRESULT failHr = E_FAIL;
};

class FakeWriteStream : public FakeUnknown<IPrintWriteStream> {
public:
    HRESULT WriteBytes(const void* buffer, ULONG cb, ULONG* written) override;
    HRESULT Close() override;

    std::string data;
    std::vector<ULONG> writeSizes;
    int closeCount = 0;
    int failWriteAt = -1;
    std::string failWriteContaining;  // a write whose bytes hold this text fails too
    HRESULT failHr = E_FAIL;
    std::function<void(const std::string&)> onClose;
};

class FakeReadStreamFactory : public FakeUnknown<IPrintReadStreamFactory> {
public:
    explicit FakeReadStreamFactory(std::string bytes) : data(std::move(bytes)) {}
    HRESULT GetStream(IPrintReadStream** stream) override;

    std::string data;
    int getCount = 0;
    HRESULT getHr = S_OK;
};

// ---- parts ---------------------------------------------------------------------------------
// Shared members of the part fakes that derive from IPartBase.
template <class Iface, class... Chain>
class FakePartBase : public FakeUnknown<Iface, Chain...> {
public:
    FakePartBase(std::u16string partName, std::string bytes)
        : name(std::move(partName)), content(std::move(bytes)) {}
    HRESULT GetUri(BSTR* uri) override {
        if (!uri) return E_POINTER;
        *uri = SysAllocString(name.c_str());
        return *uri ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT GetStream(IPrintReadStream** stream) override {
        if (!stream) return E_POINTER;
        ++streamCount;
        if (FAILED(getStreamHr)) {
            *stream = nullptr;
            return getStreamHr;
        }
        *stream = new FakeReadStream(content);
        return S_OK;
    }
    HRESULT GetPartCompression(EXpsCompression* compression) override {
        if (!compression) return E_POINTER;
        *compression = this->compression;
        return S_OK;
    }
    HRESULT SetPartCompression(EXpsCompression c) override {
        compression = c;
        return S_OK;
    }

    std::u16string name;
    std::string content;
    EXpsCompression compression = Compression_Normal;
    int streamCount = 0;
    HRESULT getStreamHr = S_OK;
};

class FakeResourcePart : public FakePartBase<IPartBase> {
public:
    explicit FakeResourcePart(std::u16string name = u"/Resources/res", std::string bytes = {})
        : FakePartBase(std::move(name), std::move(bytes)) {}
};

class FakeFontPart : public FakePartBase<IPartFont, IPartBase> {
public:
    explicit FakeFontPart(std::u16string name = u"/Resources/font.odttf", std::string bytes = {})
        : FakePartBase(std::move(name), std::move(bytes)) {}
    HRESULT GetFontProperties(BSTR* contentType, EXpsFontRestriction* restriction) override;
    HRESULT SetFontContent(BSTR contentType) override;
    HRESULT SetFontOptions(EXpsFontOptions options) override;

    std::u16string fontContentType;
    std::vector<EXpsFontOptions> optionsSet;
};

class FakePrintTicketPart : public FakePartBase<IPartPrintTicket, IPartBase> {
public:
    explicit FakePrintTicketPart(std::u16string name = u"/ticket.xml", std::string xml = {})
        : FakePartBase(std::move(name), std::move(xml)) {}
};

class FakePartIterator;

class FakeFixedPage : public FakePartBase<IFixedPage, IPartBase> {
public:
    struct Resource {
        std::u16string name;
        ComPtr<IUnknown> part;
    };
    explicit FakeFixedPage(std::u16string name = u"/Documents/1/Pages/1.fpage", std::string markup = {})
        : FakePartBase(std::move(name), std::move(markup)) {}
    ~FakeFixedPage() override;
    HRESULT GetPrintTicket(IPartPrintTicket** ticket) override;
    HRESULT GetPagePart(LPCWSTR uri, IUnknown** part) override;
    HRESULT GetWriteStream(IPrintWriteStream** stream) override;
    HRESULT SetPrintTicket(IPartPrintTicket* ticket) override;
    HRESULT SetPagePart(IUnknown* part) override;
    HRESULT DeleteResource(LPCWSTR uri) override;
    HRESULT GetXpsPartIterator(IXpsPartIterator** iterator) override;

    void AddResource(IUnknown* part, std::u16string resourceName);

    ComPtr<IPartPrintTicket> ticket;
    HRESULT getTicketHr = S_OK;  // a failure here is answered instead of the ticket
    std::vector<Resource> resources;
    std::vector<ComPtr<IUnknown>> attached;
    int setPagePartCount = 0;
    int failSetPagePartAt = -1;
    HRESULT failHr = E_FAIL;
    int failCurrentAt = -1;  // n-th Current call (0-based) fails with failHr
    std::vector<ComPtr<IPartPrintTicket>> ticketsSet;
    std::vector<ComPtr<FakeWriteStream>> writeStreams;
    std::vector<std::u16string> deleted;
    std::vector<std::string> iteratorLog;
    HRESULT getIteratorHr = S_OK;
};

// Members shared by the document and sequence fakes.
template <class Iface>
class FakeTicketHolder : public FakeUnknown<Iface> {
public:
    explicit FakeTicketHolder(std::u16string partName) : name(std::move(partName)) {}
    HRESULT GetUri(BSTR* uri) override {
        if (!uri) return E_POINTER;
        *uri = SysAllocString(name.c_str());
        return *uri ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT GetPrintTicket(IPartPrintTicket** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        ++getTicketCount;
        if (FAILED(getTicketHr)) return getTicketHr;
        if (!ticket) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        return ticket.CopyTo(out);
    }
    HRESULT SetPrintTicket(IPartPrintTicket* t) override {
        ticketsSet.emplace_back(t);
        ticket = t;
        return S_OK;
    }

    std::u16string name;
    ComPtr<IPartPrintTicket> ticket;
    HRESULT getTicketHr = S_OK;
    int getTicketCount = 0;
    std::vector<ComPtr<IPartPrintTicket>> ticketsSet;
};

class FakeFixedDocument : public FakeTicketHolder<IFixedDocument> {
public:
    explicit FakeFixedDocument(std::u16string name = u"/Documents/1/FixedDocument.fdoc")
        : FakeTicketHolder(std::move(name)) {}
};

class FakeFixedDocumentSequence : public FakeTicketHolder<IFixedDocumentSequence> {
public:
    explicit FakeFixedDocumentSequence(std::u16string name = u"/FixedDocumentSequence.fdseq")
        : FakeTicketHolder(std::move(name)) {}
};

class FakeXpsDocument : public FakeUnknown<IXpsDocument> {
public:
    HRESULT GetThumbnail(IPartThumbnail** thumbnail) override;
    HRESULT SetThumbnail(IPartThumbnail* thumbnail) override;
};

// Stands for a part of a kind the filters do not know.
class FakePlainUnknown : public FakeUnknown<IUnknown> {};

// Helpers to attach a ticket with the given XML to a part.
ComPtr<FakePrintTicketPart> MakeTicketPart(const std::string& xml, std::u16string name = u"/ticket.xml");

// ---- pipeline ------------------------------------------------------------------------------
class FakeProvider : public FakeUnknown<IXpsDocumentProvider> {
public:
    HRESULT GetXpsPart(IUnknown** part) override;
    void Add(IUnknown* part) { parts.emplace_back(part); }

    std::vector<ComPtr<IUnknown>> parts;
    size_t next = 0;
    int getCount = 0;
    int failAt = -1;
    HRESULT failHr = E_FAIL;
    std::function<void(int)> beforeGet;
};

class FakeConsumer : public FakeUnknown<IXpsDocumentConsumer> {
public:
    enum class Kind { Unknown, XpsDocument, Sequence, Document, Page };
    struct Sent {
        Kind kind;
        ComPtr<IUnknown> part;
    };
    struct NewPart {
        std::u16string name;
        IID iid;
        ComPtr<IUnknown> part;
        ComPtr<FakeWriteStream> stream;
    };

    HRESULT SendXpsUnknown(IUnknown* unknown) override;
    HRESULT SendXpsDocument(IXpsDocument* document) override;
    HRESULT SendFixedDocumentSequence(IFixedDocumentSequence* sequence) override;
    HRESULT SendFixedDocument(IFixedDocument* document) override;
    HRESULT SendFixedPage(IFixedPage* page) override;
    HRESULT CloseSender() override;
    HRESULT GetNewEmptyPart(LPCWSTR uri, REFIID riid, void** part, IPrintWriteStream** stream) override;

    // Number of sends of one kind.
    int CountOf(Kind kind) const;

    std::vector<Sent> sent;
    int closeCount = 0;
    int failSendAt = -1;
    HRESULT failHr = E_FAIL;
    std::function<void(Kind, IUnknown*)> onSend;
    std::vector<NewPart> newParts;
    HRESULT getNewEmptyPartHr = S_OK;

private:
    HRESULT Record(Kind kind, IUnknown* part, const char* what);
};

class FakeCommunicator : public FakeUnknown<IInterFilterCommunicator> {
public:
    FakeCommunicator(IUnknown* readerObject, IUnknown* writerObject)
        : reader(readerObject), writer(writerObject) {}
    HRESULT RequestReader(void** out) override;
    HRESULT RequestWriter(void** out) override;

    ComPtr<IUnknown> reader;
    ComPtr<IUnknown> writer;
    HRESULT readerHr = S_OK;
    HRESULT writerHr = S_OK;
    int readerCount = 0;
    int writerCount = 0;
};

class FakeManagerControl : public FakeUnknown<IPrintPipelineManagerControl> {
public:
    HRESULT RequestShutdown(HRESULT reason, IImgErrorInfo* errorInfo) override;
    HRESULT FilterFinished() override;

    std::vector<HRESULT> ShutdownReasons() const;
    int FilterFinishedCount() const { return finishedCount_.load(); }
    // Borrowed: the test keeps the filter alive while it may be called.
    void SetFilter(IPrintPipelineFilter* filter) { filter_ = filter; }
    HRESULT ShutdownFilter();
    HRESULT ShutdownFilterOnThread();

    std::atomic<bool> shutdownOnRequest{false};

private:
    mutable std::mutex mutex_;
    std::vector<HRESULT> reasons_;
    std::atomic<int> finishedCount_{0};
    IPrintPipelineFilter* filter_ = nullptr;
};

class FakePropertyBag : public FakeUnknown<IPrintPipelinePropertyBag> {
public:
    FakePropertyBag() = default;
    ~FakePropertyBag() override;
    HRESULT AddProperty(LPCWSTR name, const VARIANT* value) override;
    HRESULT GetProperty(LPCWSTR name, VARIANT* value) override;
    BOOL DeleteProperty(LPCWSTR name) override;

    // "PerUserPrintTicket" as a FakeReadStreamFactory over `xml`.
    void SetTicket(const std::string& xml);
    void SetPrinterName(const WCHAR* name);
    // Any value; the bag keeps a copy.
    void Set(const WCHAR* name, const VARIANT& value);
    bool Has(const WCHAR* name) const;
    // A copy of the stored value (VT_EMPTY when absent).
    ComVariant Get(const WCHAR* name) const;

    std::vector<std::u16string> gets;
    std::vector<std::u16string> adds;
    std::vector<std::u16string> deletes;
    std::map<std::u16string, HRESULT> failGet;

private:
    mutable std::mutex mutex_;
    std::map<std::u16string, ComVariant> values_;
};

}  // namespace testsupport
