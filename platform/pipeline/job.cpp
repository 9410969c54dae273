// The filter runner: loads the filters, connects the stages, runs each on a thread of its own,
// carries shutdown requests to every stage and reports how each one ended.
#include <chrono>
#include <condition_variable>
#include <sys/stat.h>
#include <thread>

#include "platform/pipeline/queues.h"
#include "platform/win32/win32.h"

namespace pipeline {
namespace {

using DllGetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);
using DllCanUnloadNowFn = HRESULT (*)();

std::string HrText(HRESULT hr) { return HresultWords(hr); }

// The buffer fits the registry form of a GUID: 38 characters with braces and hyphens, and the
// terminator.
std::string ClsidText(REFCLSID clsid) {
    char text[39];
    GuidToString(clsid, text);
    return text;
}

// Forwards to the final output up to its budget, and remembers whether it was closed.
class TrackingWriteStream : public ComObject<IPrintWriteStream> {
public:
    TrackingWriteStream(IPrintWriteStream* inner, uint64_t budget) : inner_(inner), budget_(budget) {}
    HRESULT WriteBytes(const void* buffer, ULONG cb, ULONG* written) override {
        if (written) *written = 0;
        if (closed_) return E_UNEXPECTED;
        if (cb > budget_ - bytes_) {
            passed_ = true;
            return kBudgetPassed;
        }
        bytes_ += cb;
        return inner_->WriteBytes(buffer, cb, written);
    }
    HRESULT Close() override {
        if (closed_.exchange(true)) return S_OK;
        return inner_->Close();
    }
    bool Closed() const { return closed_; }
    bool BudgetPassed() const { return passed_; }

private:
    ComPtr<IPrintWriteStream> inner_;
    std::atomic<bool> closed_{false};
    const uint64_t budget_;
    uint64_t bytes_ = 0;  // written by the last stage only
    std::atomic<bool> passed_{false};
};

// Sets the job's print ticket on the document sequence as it passes from the source.
class JobTicketConsumer : public ComObject<IXpsDocumentConsumer> {
public:
    JobTicketConsumer(IXpsDocumentConsumer* next, std::string ticket) : next_(next), ticket_(std::move(ticket)) {}
    HRESULT SendXpsUnknown(IUnknown* unknown) override { return next_->SendXpsUnknown(unknown); }
    HRESULT SendXpsDocument(IXpsDocument* document) override { return next_->SendXpsDocument(document); }
    // The replacement ticket is made, written, closed and set before the sequence is passed on. If
    // one of these steps fails, the sequence is not forwarded and the source gets the error.
    HRESULT SendFixedDocumentSequence(IFixedDocumentSequence* sequence) override {
        if (!sequence) return E_POINTER;
        // The job ticket keeps the name of the ticket it replaces.
        std::u16string name = u"/Metadata/Job_PT.xml";
        ComPtr<IPartPrintTicket> old;
        if (SUCCEEDED(sequence->GetPrintTicket(&old)) && old) {
            ComBstr uri;
            // Without an old ticket, or with one whose URI is empty, the default name above stays.
            if (SUCCEEDED(old->GetUri(&uri)) && uri.Length() > 0) name = FromBstr(uri.Get());
        }
        ComPtr<IPartPrintTicket> ticket;
        ComPtr<IPrintWriteStream> stream;
        HRESULT hr = NewPart(name.c_str(), IID_IPartPrintTicket, reinterpret_cast<void**>(&ticket), &stream);
        if (SUCCEEDED(hr)) hr = WriteAll(stream, ticket_.data(), ticket_.size());
        if (SUCCEEDED(hr)) hr = stream->Close();
        if (SUCCEEDED(hr)) hr = sequence->SetPrintTicket(ticket);
        if (FAILED(hr)) return hr;
        return next_->SendFixedDocumentSequence(sequence);
    }
    HRESULT SendFixedDocument(IFixedDocument* document) override { return next_->SendFixedDocument(document); }
    HRESULT SendFixedPage(IFixedPage* page) override { return next_->SendFixedPage(page); }
    HRESULT CloseSender() override { return next_->CloseSender(); }
    HRESULT GetNewEmptyPart(LPCWSTR uri, REFIID riid, void** part, IPrintWriteStream** stream) override {
        return next_->GetNewEmptyPart(uri, riid, part, stream);
    }

private:
    ComPtr<IXpsDocumentConsumer> next_;
    std::string ticket_;
};

enum class StageType { Source, Filter, Serializer };

// How a filter's declared input or output kind is wrong, noted when it asks its connection for
// the other kind of stream.
struct KindMismatch {
    // Both probes of a stage share this object, and a filter may query them from threads of its
    // own, so the text is written and read under the lock.
    std::mutex mu;
    std::string text;
    std::string Text() {
        std::lock_guard<std::mutex> lock(mu);
        return text;
    }
};

// One link of the chain. RunJob fills it in before any thread starts; while the stage runs, its
// own thread writes the report, and RunJob reads the report after the join. What other threads
// touch meanwhile is atomic.
struct Stage {
    StageType type = StageType::Filter;
    StageReport report;
    // Points into the caller's filter list, so that list must outlive the run; null for the source
    // and the serialisers.
    const FilterStage* spec = nullptr;
    ComPtr<IPrintPipelineFilter> filter;
    // Stays null when the filter came as a ready object, and Unload then has no library to free.
    HMODULE module = nullptr;
    // Connections: the input and output of this stage (one of each kind at most).
    std::shared_ptr<PartQueue> inQueue, outQueue;
    std::shared_ptr<BytePipe> inPipe, outPipe;
    ComPtr<IUnknown> reader;  // provider or read stream
    ComPtr<IUnknown> writer;  // consumer or write stream
    // Set on the last stage alone, whose writer is the job's output and not a queue or pipe.
    bool writesOutput = false;
    // A count and not a flag, so the report can show a filter that reported more than once.
    std::atomic<unsigned> finished{0};
    std::atomic<bool> shutdownCalled{false};
    std::atomic<bool> shutdownRequested{false};
    // Holds the default id, which matches no running thread, until RunStage sets it.
    std::atomic<std::thread::id> thread{};  // the thread the stage runs on
    // How the filter's declared input or output kind is wrong, when it asked for the other one.
    std::shared_ptr<KindMismatch> kindMismatch = std::make_shared<KindMismatch>();
};

class Job : public std::enable_shared_from_this<Job> {
public:
    std::vector<std::unique_ptr<Stage>> stages;
    ComPtr<TrackingWriteStream> output;
    std::function<void(size_t)> connectionCancelled;

    // Records the first failure, stops every filter and cancels every connection.
    void RequestShutdown(size_t index, HRESULT reason, const std::string& message) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (index < stages.size()) stages[index]->shutdownRequested = true;
            if (shutdown_) return;
            shutdown_ = true;
            failure_ = FAILED(reason) ? reason : E_ABORT;
            failedStage_ = index;
            failureMessage_ = message;
        }
        // Unblock every stage first, whatever a filter's ShutdownOperation does. The last
        // connection goes first: a stage that a cancelled input wakes finds its output cancelled
        // already, so that what it closes on its way out reaches no later stage as an input
        // that ended.
        for (size_t i = stages.size(); i-- > 0;) {
            Stage& s = *stages[i];
            if (!s.outQueue && !s.outPipe) continue;
            if (s.outQueue) s.outQueue->Cancel();
            if (s.outPipe) s.outPipe->Cancel();
            if (connectionCancelled) connectionCancelled(i);
        }
        for (auto& s : stages) {
            if (s->filter && !s->shutdownCalled.exchange(true)) s->filter->ShutdownOperation();
        }
    }

    bool IsShutdown() {
        std::lock_guard<std::mutex> lock(mu_);
        return shutdown_;
    }
    HRESULT Failure(size_t* stage, std::string* message) {
        std::lock_guard<std::mutex> lock(mu_);
        *stage = failedStage_;
        *message = failureMessage_;
        // S_OK means that nobody asked for a shutdown; the stage and message mean something only
        // with a failed result.
        return shutdown_ ? failure_ : S_OK;
    }

private:
    std::mutex mu_;
    bool shutdown_ = false;
    HRESULT failure_ = S_OK;
    size_t failedStage_ = 0;
    std::string failureMessage_;
};

// The description the calling thread's error object holds ("" when none).
std::string TakeErrorInfoText() {
    ComPtr<IErrorInfo> info;
    // GetErrorInfo answers S_FALSE when the thread has no error object, so the test is against
    // S_OK and not FAILED. It also takes the object off the thread: a second call finds nothing.
    if (GetErrorInfo(0, &info) != S_OK || !info) return "";
    ComBstr description;
    if (FAILED(info->GetDescription(&description)) || !description.Get()) return "";
    return Narrow(description.Get());
}

class FilterControl : public ComObject<IPrintPipelineManagerControl> {
public:
    FilterControl(std::shared_ptr<Job> job, size_t index) : job_(std::move(job)), index_(index) {}
    HRESULT RequestShutdown(HRESULT reason, IImgErrorInfo*) override {
        // A filter asks from its own thread, where a failed call left its error object.
        Stage& s = *job_->stages[index_];
        // Error objects belong to a thread, so on another thread the text could come from an
        // unrelated call. The check also keeps the write to the report on the stage's own thread.
        // Text already there is kept.
        if (FAILED(reason) && s.thread.load() == std::this_thread::get_id() && s.report.detail.empty())
            s.report.detail = TakeErrorInfoText();
        // The empty message makes RunJob look for words itself: first the kind mismatch, then the
        // detail saved above.
        job_->RequestShutdown(index_, reason, "");
        return S_OK;
    }
    HRESULT FilterFinished() override {
        ++job_->stages[index_]->finished;
        return S_OK;
    }

private:
    std::shared_ptr<Job> job_;
    size_t index_;
};

// A stage's connection as its filter gets it; it answers what the connection answers.
class ConnectionProbe : public ComObject<IUnknown> {
public:
    ConnectionProbe(IUnknown* inner, bool input, std::shared_ptr<KindMismatch> mismatch)
        : inner_(inner), input_(input), mismatch_(std::move(mismatch)) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        // Only IUnknown is answered by the probe. Any other interface comes straight from the
        // connection, so reads and writes don't pass through here.
        if (riid == IID_IUnknown) return ComObject<IUnknown>::QueryInterface(riid, ppv);
        HRESULT hr = inner_->QueryInterface(riid, ppv);
        if (hr == E_NOINTERFACE) Note(riid);
        return hr;
    }

private:
    void Note(REFIID riid) {
        // The connection has just refused this interface, so the declared kind must be the other
        // one. For example, a filter with input="bytes" that asks for IID_IXpsDocumentProvider
        // gives: it takes XPS parts, but the pipeline configuration declares input="bytes".
        bool parts = riid == (input_ ? IID_IXpsDocumentProvider : IID_IXpsDocumentConsumer);
        bool bytes = riid == (input_ ? IID_IPrintReadStream : IID_IPrintWriteStream);
        // Other interfaces say nothing about the kind of stream, and a filter may probe for them
        // freely.
        if (!parts && !bytes) return;
        std::string text = std::string(input_ ? "it takes " : "it gives ") + (parts ? "XPS parts" : "bytes") +
                           ", but the pipeline configuration declares " + (input_ ? "input" : "output") + "=\"" +
                           (parts ? "bytes" : "parts") + "\"";
        std::lock_guard<std::mutex> lock(mismatch_->mu);
        // The first mismatch is kept, whether it came from the input or the output.
        if (mismatch_->text.empty()) mismatch_->text = text;
    }
    ComPtr<IUnknown> inner_;
    bool input_;
    std::shared_ptr<KindMismatch> mismatch_;
};

ComPtr<IUnknown> Probe(IUnknown* connection, bool input, const std::shared_ptr<KindMismatch>& mismatch) {
    ComPtr<IUnknown> probe;
    // A null connection gives a null probe, which the Communicator then answers with E_PENDING.
    if (connection) probe.Attach(new ConnectionProbe(connection, input, mismatch));
    return probe;
}

class Communicator : public ComObject<IInterFilterCommunicator> {
public:
    Communicator(IUnknown* reader, IUnknown* writer) : reader_(reader), writer_(writer) {}
    HRESULT RequestReader(void** reader) override { return Hand(reader_, reader); }
    HRESULT RequestWriter(void** writer) override { return Hand(writer_, writer); }

private:
    // Gives the filter a counted IUnknown that it must release; it has to query that for the
    // stream interface it wants, which is where ConnectionProbe notices a wrong kind.
    static HRESULT Hand(const ComPtr<IUnknown>& what, void** out) {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (!what) return E_PENDING;
        what->AddRef();
        *out = what.Get();
        return S_OK;
    }
    ComPtr<IUnknown> reader_, writer_;
};

// Loads one filter library and gets its filter object; `error` says what was wrong.
HRESULT LoadFilter(Stage& s, std::string& error) {
    const FilterStage& spec = *s.spec;
    // A filter passed in as an object skips the library steps, and its path and class id are not
    // looked at.
    if (spec.filter) {
        s.filter = spec.filter;
        return S_OK;
    }
    const std::string& path = spec.library;
    if (path.empty() || path[0] != '/') {
        error = "library path '" + path + "' is not absolute";
        return E_INVALIDARG;
    }
    struct stat st {};
    // Checked before loading so that a missing file, or a path that names a directory, gets a
    // clearer message than the loader's.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "library " + path + " does not exist";
        return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
    }
    std::u16string wide = Widen(path);
    s.module = LoadLibraryW(wide.c_str());
    if (!s.module) {
        error = "cannot load " + path + ": " + LoadLibraryErrorText();
        return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
    }
    auto get = reinterpret_cast<DllGetClassObjectFn>(GetProcAddress(s.module, "DllGetClassObject"));
    if (!get) {
        error = path + " does not export DllGetClassObject";
        return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    }
    IPrintPipelineFilter* filter = nullptr;
    // The filter interface is requested directly from DllGetClassObject, with no class factory in
    // between. On failure s.module stays set, and Unload frees the library when RunJob gives up.
    HRESULT hr = get(spec.clsid, IID_IPrintPipelineFilter, reinterpret_cast<void**>(&filter));
    if (SUCCEEDED(hr) && !filter) hr = E_POINTER;
    if (FAILED(hr)) {
        error = "DllGetClassObject(" + ClsidText(spec.clsid) + ") of " + path + " failed: " + HrText(hr);
        return hr;
    }
    // Attach takes over the reference the library returned, without adding another.
    s.filter.Attach(filter);
    return S_OK;
}

void Unload(Stage& s) {
    // The filter must go first: its Release runs code inside the library, which FreeLibrary may
    // unmap.
    s.filter = nullptr;
    if (!s.module) return;
    auto canUnload = reinterpret_cast<DllCanUnloadNowFn>(GetProcAddress(s.module, "DllCanUnloadNow"));
    // A library whose objects are still alive stays loaded.
    if (!canUnload || canUnload() == S_OK) FreeLibrary(s.module);
    s.module = nullptr;
}

// After a stage's thread has ended: close what it left open and check it used its connections
// fully. Returns a problem to report, "" when none.
std::string FinishConnections(Job& job, Stage& s, HRESULT result) {
    std::string problem;
    // After a failure or a shutdown, unread input and unclosed output are to be expected, so they
    // are reported only for a stage that succeeded in a job still running. The connections are
    // closed in either case.
    bool ok = SUCCEEDED(result) && !job.IsShutdown();
    if (s.inQueue) {
        if (ok && !s.inQueue->Drained()) problem = "stopped before the end of its input";
        s.inQueue->AbandonReader();
    }
    if (s.inPipe) {
        if (ok && !s.inPipe->EofSeen()) problem = "stopped before the end of its input";
        s.inPipe->AbandonReader();
    }
    if (s.outQueue && !s.outQueue->Closed()) {
        // A problem with the input is found first and is not replaced by one with the output.
        if (ok && problem.empty()) problem = "did not close its output (CloseSender)";
        s.outQueue->Close();
    }
    if (s.outPipe && !s.outPipe->Closed()) {
        if (ok && problem.empty()) problem = "did not close its output stream";
        s.outPipe->Close();
    }
    // The final output is only checked; unlike a queue or pipe, it is not closed on the stage's
    // behalf.
    if (s.writesOutput && job.output && !job.output->Closed() && ok && problem.empty())
        problem = "did not close its output stream";
    return problem;
}

// A filter's StartOperation, with the error object it leaves on failure as `detail` (unless
// its shutdown request took it). The thread's error object is cleared first, so that no
// earlier one is taken for its own.
HRESULT StartFilter(IPrintPipelineFilter* filter, std::string& detail) {
    SetErrorInfo(0, nullptr);
    HRESULT hr = filter->StartOperation();
    if (FAILED(hr)) detail = TakeErrorInfoText();
    SetErrorInfo(0, nullptr);
    return hr;
}

void RunStage(Job& job, size_t index, JobOptions& options) {
    Stage& s = *job.stages[index];
    // Set before the stage's work starts, because FilterControl compares it when the filter asks
    // for shutdown.
    s.thread = std::this_thread::get_id();
    HRESULT hr = S_OK;
    StageFailure failure;
    // An alias, so words from StartFilter or the catch below land in the same field that the
    // source and serialiser callbacks fill.
    std::string& error = failure.detail;
    // An exception that left the thread's function would end the whole process through
    // std::terminate; here it becomes the stage's failure.
    try {
        switch (s.type) {
        case StageType::Source: {
            ComPtr<IXpsDocumentConsumer> consumer = ComQuery<IXpsDocumentConsumer>(s.writer.Get());
            hr = options.source ? options.source(consumer, failure) : E_PENDING;
            // The end is signalled only after success. When the source fails, the shutdown below
            // cancels the queues before FinishConnections closes them.
            if (SUCCEEDED(hr)) hr = consumer->CloseSender();
            break;
        }
        case StageType::Serializer: {
            ComPtr<IXpsDocumentProvider> provider = ComQuery<IXpsDocumentProvider>(s.reader.Get());
            ComPtr<IPrintWriteStream> out = ComQuery<IPrintWriteStream>(s.writer.Get());
            hr = options.serializer ? options.serializer(provider, out, failure) : E_PENDING;
            if (SUCCEEDED(hr)) hr = out->Close();
            break;
        }
        case StageType::Filter:
            hr = StartFilter(s.filter, error);
            break;
        }
    } catch (const std::bad_alloc&) {
        hr = E_OUTOFMEMORY;
    } catch (...) {
        hr = E_UNEXPECTED;
        error = "an exception left the stage";
    }
    s.report.result = hr;
    if (FAILED(hr)) {
        s.report.file = failure.file;
        s.report.part = failure.part;
        // Text that FilterControl already took from the error object is kept, since StartFilter
        // then finds none.
        if (s.report.detail.empty()) s.report.detail = error;
        // A filter's own words come with the report, not with its shutdown request.
        job.RequestShutdown(index, hr, s.type == StageType::Filter ? std::string() : error);
    }
    // Runs after the shutdown request, so a failed stage has already stopped the job when its
    // connections are closed.
    std::string problem = FinishConnections(job, s, hr);
    if (!problem.empty()) {
        s.report.detail = problem;
        // The stage's own result stays a success code here; the job fails with E_UNEXPECTED and
        // names this stage, unless another failure was recorded first.
        job.RequestShutdown(index, E_UNEXPECTED, problem);
    }
}

// The failure of stage `index` as its report tells it.
JobFailure Described(FailureKind kind, size_t index, const StageReport& stage, HRESULT hr) {
    JobFailure f;
    f.kind = kind;
    f.stage = index;
    f.stageKind = stage.kind;
    if (stage.isFilter) f.filter = stage.name;
    f.part = stage.part;
    f.file = stage.file;
    f.hr = hr;
    return f;
}

// One job, step by step from its set-up to its report; a step that fails records the failure
// and answers false.
class JobRun {
public:
    explicit JobRun(JobOptions& options) : options_(options), job_(std::make_shared<Job>()) {}

    // The output, its budget, the spool budget and the property bag.
    bool SetUp() {
        if (!options_.output) return Fail(FailureKind::Setup, E_POINTER, "no output stream");
        if (!options_.source) return Fail(FailureKind::Setup, E_POINTER, "no source stage");
        outputBudget_ = options_.outputBudget ? options_.outputBudget : kDefaultOutputBudget;
        job_->output.Attach(new TrackingWriteStream(options_.output, outputBudget_));
        SetSpoolBudget(options_.spoolBudget);
        job_->connectionCancelled = options_.connectionCancelled;
        properties_ = options_.properties;
        if (!properties_) {
            HRESULT hr = NewPropertyBag(&properties_);
            if (FAILED(hr)) return Fail(FailureKind::Setup, hr, "cannot make the property bag");
        }
        return true;
    }

    // The stage chain: the source gives parts; a serialiser goes wherever parts must become
    // bytes.
    bool ChainStages(const std::vector<FilterStage>& filters) {
        Add(StageType::Source, "reader", nullptr);
        StreamKind current = StreamKind::Parts;
        for (const FilterStage& f : filters) {
            if (f.input == StreamKind::Parts && current == StreamKind::Bytes)
                return Fail(FailureKind::Setup, E_INVALIDARG, "takes XPS parts but the stage before it gives bytes", f.name);
            if (f.input == StreamKind::Bytes && current == StreamKind::Parts) Add(StageType::Serializer, "writer", nullptr);
            Add(StageType::Filter, f.name, &f);
            current = f.output;
        }
        if (current == StreamKind::Parts) Add(StageType::Serializer, "writer", nullptr);
        if (!options_.serializer) return Fail(FailureKind::Setup, E_POINTER, "no package writer stage");
        return true;
    }

    // Connections between neighbours; the last stage writes the output, and the job ticket
    // goes onto the sequence as it leaves the source.
    void Connect() {
        for (size_t i = 0; i + 1 < job_->stages.size(); ++i) {
            Stage& a = *job_->stages[i];
            Stage& b = *job_->stages[i + 1];
            bool parts = a.type == StageType::Source || (a.type == StageType::Filter && a.spec->output == StreamKind::Parts);
            if (parts) {
                PartQueueEnds ends = NewPartQueue(options_.queueCapacity);
                a.outQueue = ends.queue;
                b.inQueue = ends.queue;
                a.writer = ends.consumer;
                b.reader = ends.provider;
                if (!firstQueue_) firstQueue_ = ends.queue;
                if (b.type == StageType::Serializer) lastQueue_ = ends.queue;
            } else {
                BytePipeEnds ends = NewBytePipe(options_.pipeCapacity);
                a.outPipe = ends.pipe;
                b.inPipe = ends.pipe;
                a.writer = ends.writer;
                b.reader = ends.reader;
            }
        }
        Stage& last = *job_->stages.back();
        last.writer = job_->output;
        last.writesOutput = true;
        if (!options_.jobTicket.empty()) {
            ComPtr<IXpsDocumentConsumer> next = ComQuery<IXpsDocumentConsumer>(job_->stages[0]->writer.Get());
            ComPtr<IXpsDocumentConsumer> wrapped;
            wrapped.Attach(new JobTicketConsumer(next, options_.jobTicket));
            job_->stages[0]->writer = wrapped;
        }
    }

    // Filter objects: loaded and initialised before anything runs.
    bool LoadFilters() {
        for (size_t i = 0; i < job_->stages.size(); ++i) {
            Stage& s = *job_->stages[i];
            if (s.type != StageType::Filter) continue;
            std::string error;
            HRESULT hr = LoadFilter(s, error);
            if (FAILED(hr)) {
                s.report.result = hr;
                s.report.detail = error;
                return Fail(FailureKind::Load, hr, error, s.report.name, i);
            }
            ComPtr<IInterFilterCommunicator> communicator;
            communicator.Attach(
                new Communicator(Probe(s.reader, true, s.kindMismatch), Probe(s.writer, false, s.kindMismatch)));
            ComPtr<IPrintPipelineManagerControl> control;
            control.Attach(new FilterControl(job_, i));
            hr = s.filter->InitializeFilter(communicator, properties_, control);
            if (FAILED(hr)) {
                s.report.result = hr;
                s.report.detail = "InitializeFilter failed";
                return Fail(FailureKind::Initialize, hr, "", s.report.name, i);
            }
        }
        return true;
    }

    // Every stage on its own thread, with the progress told while they run and once at the end.
    void RunStages() {
        std::mutex doneMu;
        std::condition_variable doneCv;
        size_t running = job_->stages.size();
        std::vector<std::thread> threads;
        for (size_t i = 0; i < job_->stages.size(); ++i) {
            threads.emplace_back([&, i] {
                RunStage(*job_, i, options_);
                std::lock_guard<std::mutex> lock(doneMu);
                --running;
                doneCv.notify_all();
            });
        }
        {
            std::unique_lock<std::mutex> lock(doneMu);
            auto interval = std::chrono::milliseconds(options_.progressIntervalMs ? options_.progressIntervalMs : 200);
            while (running > 0) {
                if (!doneCv.wait_for(lock, interval, [&] { return running == 0; })) {
                    lock.unlock();
                    // A budget passed where nothing could fail with it (content kept in memory
                    // instead) stops the job here.
                    if (SpoolBudgetPassed()) job_->RequestShutdown(kNoStage, kBudgetPassed, "");
                    Progress();
                    lock.lock();
                }
            }
        }
        for (auto& t : threads) t.join();
        Progress();
    }

    // How each stage ended, and the job's first failure. Every filter must have reported
    // FilterFinished; checked before release, since a filter's destructor may report it late.
    void Describe() {
        size_t missing = kNoStage;
        for (size_t i = 0; i < job_->stages.size(); ++i) {
            auto& s = job_->stages[i];
            s->report.filterFinishedCount = s->finished;
            s->report.filterFinished = s->finished > 0;
            s->report.shutdownOperationCalled = s->shutdownCalled;
            if (s->inQueue) s->report.lastPart = s->inQueue->LastPart();
            if (s->type == StageType::Filter && !s->report.filterFinished) {
                if (s->report.detail.empty()) s->report.detail = "never reported FilterFinished";
                if (missing == kNoStage) missing = i;
            }
        }

        size_t failedStage = 0;
        std::string message;
        HRESULT hr = job_->Failure(&failedStage, &message);
        bool spool = SpoolBudgetPassed();
        if (spool || job_->output->BudgetPassed()) {
            // Whatever stage met it, the budget is the failure.
            report_.failure.kind = spool ? FailureKind::SpoolBudget : FailureKind::OutputBudget;
            report_.failure.budget = spool ? SpoolBudget() : outputBudget_;
            report_.failure.hr = kBudgetPassed;
            report_.result = kBudgetPassed;
        } else if (FAILED(hr)) {
            Stage& s = *job_->stages[failedStage];
            bool filter = s.type == StageType::Filter;
            if (message.empty() && filter) message = s.kindMismatch->Text();
            if (message.empty() && filter) message = s.report.detail;
            report_.failure = Described(FailureKind::Run, failedStage, s.report, hr);
            report_.failure.detail = message;
            if (filter) report_.failure.part = s.report.lastPart;
            report_.result = hr;
        } else if (missing != kNoStage) {
            report_.failure = Described(FailureKind::NotFinished, missing, job_->stages[missing]->report, E_FAIL);
            report_.result = E_FAIL;
        }
    }

    // The stages' reports; the filters (each stage's objects) released and their libraries
    // unloaded.
    JobReport Finish() {
        for (auto& s : job_->stages) report_.stages.push_back(s->report);
        for (auto& s : job_->stages) {
            s->reader = nullptr;
            s->writer = nullptr;
        }
        for (auto& s : job_->stages) Unload(*s);
        job_->stages.clear();
        return std::move(report_);
    }

private:
    bool Fail(FailureKind kind, HRESULT hr, const std::string& detail, const std::string& filter = "",
              size_t stage = kNoStage) {
        report_.result = hr;
        report_.failure.kind = kind;
        report_.failure.hr = hr;
        report_.failure.detail = detail;
        report_.failure.filter = filter;
        report_.failure.stage = stage;
        return false;
    }

    void Add(StageType type, const std::string& name, const FilterStage* spec) {
        auto s = std::make_unique<Stage>();
        s->type = type;
        s->spec = spec;
        s->report.name = name;
        s->report.isFilter = type == StageType::Filter;
        s->report.kind = type == StageType::Source   ? StageKind::Reader
                         : type == StageType::Filter ? StageKind::Filter
                                                     : StageKind::Writer;
        job_->stages.push_back(std::move(s));
    }

    void Progress() {
        report_.progress.pagesRead = firstQueue_ ? firstQueue_->PagesIn() : 0;
        report_.progress.pagesWritten = lastQueue_ ? lastQueue_->PagesOut() : 0;
        if (options_.progress) options_.progress(report_.progress);
    }

    JobOptions& options_;
    std::shared_ptr<Job> job_;
    JobReport report_;
    ComPtr<IPrintPipelinePropertyBag> properties_;
    std::shared_ptr<PartQueue> firstQueue_, lastQueue_;
    uint64_t outputBudget_ = kDefaultOutputBudget;
};

}  // namespace

JobReport RunJob(const std::vector<FilterStage>& filters, JobOptions& options) {
    JobRun run(options);
    if (run.SetUp() && run.ChainStages(filters)) {
        run.Connect();
        if (run.LoadFilters()) {
            run.RunStages();
            run.Describe();
        }
    }
    return run.Finish();
}

}  // namespace pipeline
