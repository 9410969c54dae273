// Pipeline runtime: part objects, queues and byte pipes between stages, the property bag, the
// manager control and the filter runner. Used by the package reader and writer, the host and
// the tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/pipeline/interfaces.h"

// ---- details of this pipeline's part objects -------------------------------------------------
// Every part object made here (by NewPart or a consumer's GetNewEmptyPart) answers this
// interface in addition to its platform interface; the package reader and writer use it for
// what the platform interfaces do not carry.
struct IPipelinePart : IUnknown {
    static constexpr GUID kIid = {0x6B1F3E0A, 0x52C4, 0x4D7E, {0x9A, 0x1D, 0x3C, 0x58, 0xE2, 0x07, 0xB4, 0x91}};
    // The part name ("/Documents/1/Pages/1.fpage"); "/" for an IXpsDocument made without one.
    virtual HRESULT GetPartUri(BSTR* uri) = 0;
    virtual HRESULT GetContentType(BSTR* contentType) = 0;
    virtual HRESULT SetContentType(LPCWSTR contentType) = 0;
    // Font_Normal for every part that is not a font.
    virtual HRESULT GetFontOptions(EXpsFontOptions* options) = 0;
    virtual HRESULT SetFontRestriction(EXpsFontRestriction restriction) = 0;
    // Content of any part kind (also documents, sequences and the XPS document): a new,
    // independent, seekable read stream over the current content.
    virtual HRESULT GetContentStream(IPrintReadStream** stream) = 0;
    // A write stream whose bytes replace the content when it is closed.
    virtual HRESULT GetContentWriter(IPrintWriteStream** stream) = 0;
    virtual HRESULT GetContentSize(ULONGLONG* size) = 0;
    // Relationships the platform interfaces do not model (core properties, story fragments,
    // signatures, hyperlinks...). `part` is the target part object (may be null, e.g. for an
    // external target); `target` is the target as written (a part name or an external URI).
    virtual HRESULT AddRelationship(LPCWSTR type, LPCWSTR target, IUnknown* part, BOOL external) = 0;
    virtual ULONG GetRelationshipCount() = 0;
    virtual HRESULT GetRelationship(ULONG index, BSTR* type, BSTR* target, IUnknown** part,
                                    BOOL* external) = 0;
    virtual HRESULT ClearRelationships() = 0;
};

inline constexpr const IID& IID_IPipelinePart = IPipelinePart::kIid;
inline constexpr const IID& IID_IPartImage = IPartImage::kIid;
inline constexpr const IID& IID_IPartThumbnail = IPartThumbnail::kIid;
inline constexpr const IID& IID_IPartColorProfile = IPartColorProfile::kIid;
inline constexpr const IID& IID_IPartResourceDictionary = IPartResourceDictionary::kIid;

namespace pipeline {

// ---- part content ----------------------------------------------------------------------------
// Content larger than this many bytes is kept in an unlinked temporary file instead of memory.
constexpr uint64_t kDefaultSpillThreshold = 8u << 20;
void SetSpillThreshold(uint64_t bytes);  // tests; 0 restores the default
uint64_t SpillThreshold();
// Part content kept in memory, over all parts of the process, stays near this many bytes; the
// content of parts finished beyond it goes to a shared unlinked temporary file. The queues hold
// a few parts each, so what passes a few MiB is content that waits (collated copies, resources
// kept for the job), and it waits in the page cache as well as in the heap.
constexpr uint64_t kDefaultMemoryBudget = 4u << 20;
void SetMemoryBudget(uint64_t bytes);  // 0 restores the default
uint64_t MemoryBudget();
uint64_t ContentBytesInMemory();

// ---- temporary files -------------------------------------------------------------------------
// The bytes held in temporary files at once (the spilled part content and the package's spool
// and archive files), over the process, against a budget: a charge that would pass it is
// refused (with kBudgetPassed), and every charge after it. The runner sets the budget for each
// job (one job at a time), so that it fails the job as soon as the budget is passed.
constexpr uint64_t kDefaultSpoolBudget = uint64_t(16) << 30;
constexpr HRESULT kBudgetPassed = STG_E_MEDIUMFULL;
void SetSpoolBudget(uint64_t bytes);  // 0 restores the default; also forgets a budget passed
uint64_t SpoolBudget();
bool ChargeSpool(uint64_t bytes);  // false when the budget is (or was) passed
void ReleaseSpool(uint64_t bytes);
bool SpoolBudgetPassed();
uint64_t SpooledBytes();

// A new part object of the kind `riid` (IXpsDocument, IFixedDocumentSequence, IFixedDocument,
// IFixedPage, IPartPrintTicket, IPartFont, IPartImage, IPartThumbnail, IPartColorProfile,
// IPartResourceDictionary, IPartBase or IPipelinePart for a plain part) named `uri`, with
// empty content and the usual content type of its kind (from the name's extension for images
// and thumbnails). `stream` (may be null) receives a write stream for its content.
// E_NOINTERFACE for another kind, E_INVALIDARG for an empty name.
HRESULT NewPart(LPCWSTR uri, REFIID riid, void** part, IPrintWriteStream** stream);

// A read stream over a copy of `bytes`; a factory that hands out a new one per GetStream.
HRESULT NewMemoryReadStream(const void* bytes, size_t size, IPrintReadStream** stream);
HRESULT NewReadStreamFactory(const void* bytes, size_t size, IPrintReadStreamFactory** factory);

// A write stream onto an open file descriptor (not closed by the stream; Close flushes).
// `writeError` (may be null; must outlive the stream) receives the errno of the first failure.
HRESULT NewFileWriteStream(int fd, IPrintWriteStream** stream, std::atomic<int>* writeError = nullptr);

HRESULT NewPropertyBag(IPrintPipelinePropertyBag** bag);

// Reads a whole stream (from its current position) into `out`, at most `limit` bytes
// (E_OUTOFMEMORY beyond).
HRESULT ReadAll(IPrintReadStream* stream, std::string* out, uint64_t limit = uint64_t(1) << 30);
// Writes all bytes, in blocks.
HRESULT WriteAll(IPrintWriteStream* stream, const void* bytes, size_t size);

// An HRESULT in words ("E_INVALIDARG (0x80070057)"), also for system error codes that
// HresultToText does not name ("HRESULT_FROM_WIN32(ERROR_INVALID_NAME) (0x8007007B)").
std::string HresultWords(HRESULT hr);

// A UTF-8 copy of a wide text and back.
std::string Narrow(const WCHAR* text);
std::u16string Widen(const std::string& text);

// ---- stage connections -----------------------------------------------------------------------
// HRESULT of every call blocked on (or made after) a cancelled queue or pipe.
constexpr HRESULT kCancelled = HRESULT_FROM_WIN32(ERROR_CANCELLED);

// A bounded queue of parts: the consumer end blocks while `capacity` parts wait, the provider
// end while none waits; after CloseSender the provider answers S_OK with a null part.
class PartQueue;
struct PartQueueEnds {
    std::shared_ptr<PartQueue> queue;
    ComPtr<IXpsDocumentConsumer> consumer;
    ComPtr<IXpsDocumentProvider> provider;
};
PartQueueEnds NewPartQueue(size_t capacity);

// A bounded byte pipe: WriteBytes blocks while `capacity` bytes wait; ReadBytes blocks until
// bytes arrive or the writer closes (then end of file).
class BytePipe;
struct BytePipeEnds {
    std::shared_ptr<BytePipe> pipe;
    ComPtr<IPrintWriteStream> writer;
    ComPtr<IPrintReadStream> reader;
};
BytePipeEnds NewBytePipe(size_t capacity);

// Cancels a queue or pipe: every blocked call returns kCancelled at once, and so does every
// later call.
void Cancel(PartQueue& queue);
void Cancel(BytePipe& pipe);
size_t QueueLength(PartQueue& queue);
bool QueueClosed(PartQueue& queue);

// ---- the runner ------------------------------------------------------------------------------
constexpr uint64_t kDefaultOutputBudget = uint64_t(16) << 30;

enum class StreamKind { Parts, Bytes };

struct FilterStage {
    std::string name;     // for reports ("colfilt")
    std::string library;  // absolute path of the filter library; unused when `filter` is set
    CLSID clsid = GUID_NULL;
    ComPtr<IPrintPipelineFilter> filter;  // an object made in this process (tests)
    StreamKind input = StreamKind::Parts;
    StreamKind output = StreamKind::Parts;
};

// What the source or the serialiser says about its failure; the host words it.
struct StageFailure {
    std::string file;    // the file it concerns ("" when none)
    std::string part;    // the part it concerns ("" when none)
    std::string detail;  // what was wrong ("" when only the code is known)
};

// The source stage: sends the document's parts to `consumer`; the runner closes the consumer
// when it returns. On failure `failure` may name the part or file that was wrong.
using PartSource = std::function<HRESULT(IXpsDocumentConsumer* consumer, StageFailure& failure)>;
// The serialiser stage: turns the parts of `provider` into a package written to `output`; the
// runner closes the output when it returns with success.
using PartSerializer =
    std::function<HRESULT(IXpsDocumentProvider* provider, IPrintWriteStream* output, StageFailure& failure)>;

struct JobProgress {
    uint64_t pagesRead = 0;     // fixed pages the source sent
    uint64_t pagesWritten = 0;  // fixed pages the serialiser took
};

struct JobOptions {
    PartSource source;
    PartSerializer serializer;
    ComPtr<IPrintWriteStream> output;              // where the job's bytes go
    ComPtr<IPrintPipelinePropertyBag> properties;  // a new empty bag when null
    // When not empty: the job's print ticket, set on the document sequence in place of its own.
    std::string jobTicket;
    size_t queueCapacity = 8;       // parts
    size_t pipeCapacity = 1 << 20;  // bytes
    // Called on the runner's thread about every `progressIntervalMs` while the job runs, and
    // once at the end.
    std::function<void(const JobProgress&)> progress;
    unsigned progressIntervalMs = 200;
    // Bytes the job may hold in temporary files at once (see SetSpoolBudget), and bytes it may
    // write to `output`. The job fails as soon as either is passed.
    uint64_t spoolBudget = kDefaultSpoolBudget;
    uint64_t outputBudget = kDefaultOutputBudget;
    // Tests: called on the failing stage's thread as the job shuts down, after the output of
    // stage `stage` (an index into JobReport::stages) is cancelled.
    std::function<void(size_t stage)> connectionCancelled;
};

enum class StageKind { Reader, Filter, Writer };

struct StageReport {
    std::string name;                // "reader", a filter's name, "writer"
    StageKind kind = StageKind::Filter;
    bool isFilter = false;
    HRESULT result = S_OK;           // StartOperation's (or the stage function's) result
    bool filterFinished = false;     // FilterFinished came (filters only)
    unsigned filterFinishedCount = 0;
    bool shutdownOperationCalled = false;
    std::string lastPart;            // the last part it took from its provider, if any
    std::string file;                // the file its failure concerns, if any
    std::string part;                // the part its failure concerns, as the stage said
    // A problem found with this stage, or what it said about its failure: the source's or the
    // serialiser's words, the filter thread's error object ("" when none).
    std::string detail;
};

// How a job failed.
enum class FailureKind {
    None,
    Setup,        // before any stage ran: options or the chain of stream kinds
    Load,         // a filter library or object could not be had
    Initialize,   // InitializeFilter failed
    Run,          // a stage failed while the job ran
    NotFinished,  // a filter never reported FilterFinished
    SpoolBudget,  // the job's temporary files passed JobOptions::spoolBudget
    OutputBudget, // the job's output passed JobOptions::outputBudget
};

constexpr size_t kNoStage = static_cast<size_t>(-1);

// The first failure of a job, as fields; the host puts them into words.
struct JobFailure {
    FailureKind kind = FailureKind::None;
    size_t stage = kNoStage;              // index into JobReport::stages
    StageKind stageKind = StageKind::Filter;
    std::string filter;                   // the filter's name, for a filter
    std::string part;                     // the last part a failed filter took
    std::string file;                     // the file the failure concerns
    HRESULT hr = S_OK;
    std::string detail;                   // what was wrong ("" when only the code is known)
    uint64_t budget = 0;                  // the budget passed, in bytes
};

struct JobReport {
    HRESULT result = S_OK;  // S_OK only when every stage succeeded and reported properly
    JobFailure failure;     // the first failure
    std::vector<StageReport> stages;
    JobProgress progress;
};

// Loads each filter library (absolute path, must exist), gets its filter object with
// DllGetClassObject (clsid, IPrintPipelineFilter), initialises it, runs the source, every
// filter and the serialiser on threads of their own with bounded queues and pipes between
// them, joins, checks that every filter reported FilterFinished, releases and unloads.
JobReport RunJob(const std::vector<FilterStage>& filters, JobOptions& options);

}  // namespace pipeline
