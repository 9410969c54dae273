// The run of a job: the set-up phases (input, pipeline, filters, ticket, printer, tracing,
// output), the job through the pipeline, and what is reported when it fails.
#include "host/run.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "default_pipeline.h"
#include "host/config.h"
#include "host/files.h"
#include "host/messages.h"
#include "host/output.h"
#include "host/printer.h"
#include "host/trace_lines.h"
#include "platform/pipeline/package/package.h"
#include "platform/pipeline/runtime.h"
#include "platform/printticket/printticket.h"
#include "platform/trace/trace.h"
#include "platform/xml/msxml.h"

namespace xpspipe {
namespace {

// What the job is set up with, filled in phase by phase. Each phase prints what stops the job
// and answers false.
struct Setup {
    struct stat input {};
    PipelineConfig config;
    std::string realFilters;
    std::vector<pipeline::FilterStage> stages;
    std::string ticket;
    ComPtr<IPrintPipelinePropertyBag> bag;
    PrinterProvider provider;
    std::string defaultTicket;
};

// Warnings of the filters, printed whether or not --trace is given.
void PrintFilterWarning(const char* text) { PrintWarning(text); }

// The input must be there and readable before anything is set up.
bool CheckInput(const Options& o, Setup* s) {
    struct stat& st = s->input;
    if (::stat(o.input.c_str(), &st) != 0 || (S_ISREG(st.st_mode) && ::access(o.input.c_str(), R_OK) != 0)) {
        PrintError(FileText(FileRole::Input, o.input, FileFault::System, static_cast<uint64_t>(errno)));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        PrintError(FileText(FileRole::Input, o.input, FileFault::NotARegularFile));
        return false;
    }
    return true;
}

bool ReadPipeline(const Options& o, Setup* s) {
    std::string xml = kDefaultPipelineXml;
    std::string source = "(built-in)";
    std::string error;
    if (!o.pipelineFile.empty()) {
        source = o.pipelineFile;
        if (!ReadFile(FileRole::PipelineConfiguration, o.pipelineFile, 1u << 20, &xml, &error)) {
            PrintError(error);
            return false;
        }
    }
    if (!ParsePipelineConfig(xml, source, &s->config, &error)) {
        PrintError(error);
        return false;
    }
    return true;
}

// Each filter's library in the filters folder.
bool FindFilters(const Options& o, Setup* s) {
    std::string filtersDir = o.filtersDir.empty() ? DefaultFiltersFolder() : o.filtersDir;
    s->realFilters = RealPath(filtersDir);
    if (!s->config.filters.empty()) {
        struct stat st {};
        if (s->realFilters.empty() || ::stat(s->realFilters.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            PrintError(FileText(FileRole::FiltersFolder, filtersDir, FileFault::NotAFolder));
            return false;
        }
    }
    for (const auto& f : s->config.filters) {
        pipeline::FilterStage stage;
        stage.name = f.name;
        stage.library = s->realFilters + "/" + f.library;
        stage.clsid = f.clsid;
        stage.input = f.input;
        stage.output = f.output;
        if (::access(stage.library.c_str(), R_OK) != 0) {
            PrintError(LibraryMissingText(f.name, f.library, filtersDir));
            return false;
        }
        s->stages.push_back(std::move(stage));
    }
    return true;
}

bool ReadJobTicket(const Options& o, Setup* s) {
    if (o.ticketFile.empty()) return true;
    std::string error;
    if (!ReadFile(FileRole::Ticket, o.ticketFile, kTicketLimit, &s->ticket, &error) ||
        !CheckTicket(s->ticket, o.ticketFile, &error)) {
        PrintError(error);
        return false;
    }
    return true;
}

// The property bag with the printer's name and default ticket.
bool OpenPrinter(const Options& o, Setup* s) {
    if (FAILED(pipeline::NewPropertyBag(&s->bag))) {
        PrintError(OutOfMemoryText());
        return false;
    }
    std::string error;
    if (!SetUpPrinter(o.printerDir, s->ticket, o.ticketFile, s->bag, &s->provider, &s->defaultTicket, &error)) {
        PrintError(error);
        return false;
    }
    return true;
}

// The filters' warnings, and with --trace their trace messages, printed by `printer` for as
// long as it lives.
void StartTracing(const Options& o, const Setup& s, std::optional<TracePrinter>* printer) {
    TraceSetWarningSink(PrintFilterWarning);
    if (o.trace) {
        printer->emplace(s.config, s.realFilters);
        for (const auto& f : s.config.filters)
            if (f.trace) TraceEnableProvider(*f.trace, 0xFF, 0xFFFFFFFFu);
    }
}

// The job's ticket and properties, its output stream, and the package reader and writer at
// either end of the filters.
bool PrepareJob(const Options& o, const Setup& s, const Output& output, std::atomic<int>* writeError,
                pipeline::JobOptions* job) {
    job->properties = s.bag;
    job->jobTicket = s.ticket;
    job->spoolBudget = o.maxSpool;
    job->outputBudget = o.maxOutput;
    if (FAILED(pipeline::NewFileWriteStream(output.Fd(), &job->output, writeError))) {
        PrintError(OutOfMemoryText());
        return false;
    }
    std::string input = o.input;
    uint64_t maxInflated = o.maxInflated;
    job->source = [input, provider = s.provider, defaultTicket = s.defaultTicket, maxInflated](
                      IXpsDocumentConsumer* consumer, pipeline::StageFailure& failure) {
        PackageReadOptions read;
        read.maxPackageBytes = maxInflated;
        TicketChecker checker(provider, defaultTicket);
        read.checkTicket = [&checker](const std::string& ticket, std::string* why) { return checker.Check(ticket, why); };
        read.ticketCheckBytes = kTicketLimit;
        // Shared resources kept for later pages: a fixed bound, whatever the page count. A
        // resource of one page only leaves with its page, so this holds what pages share;
        // it is large enough for a big shared font to stay while images come and go.
        read.resourceCacheBytes = 16u << 20;
        PackageFailure readFailure;
        HRESULT hr = ReadXpsPackage(input.c_str(), consumer, read, &readFailure);
        failure = pipeline::StageFailure{readFailure.file, readFailure.part, readFailure.detail};
        return hr;
    };
    job->serializer = [](IXpsDocumentProvider* provider, IPrintWriteStream* out, pipeline::StageFailure& failure) {
        PackageWriteOptions write;
        return WriteXpsPackage(provider, out, write, &failure.detail);
    };
    return true;
}

// Pages read and written, on a terminal; `shown` tells that a progress line is open.
void ShowProgress(pipeline::JobOptions* job, bool* shown) {
    job->progress = [shown](const pipeline::JobProgress& p) {
        std::fputs(ProgressLine(p.pagesRead, p.pagesWritten).c_str(), stderr);
        std::fflush(stderr);
        *shown = true;
    };
}

// The failure, led by the output's own when writing it failed, then the other stages with
// something to say (the failed one has said it); a budget passed stops the stages at whatever
// they were doing, so they have nothing to add.
void ReportFailure(const pipeline::JobReport& report, const std::string& output, int writeError) {
    std::string why = JobFailureText(report.failure);
    if (writeError) {
        PrintError(OutputText(output, OutputFault::CannotWrite, writeError));
        PrintMore(why);
    } else {
        PrintError(why);
    }
    bool budget = report.failure.kind == pipeline::FailureKind::SpoolBudget ||
                  report.failure.kind == pipeline::FailureKind::OutputBudget;
    for (size_t i = 0; i < report.stages.size() && !budget; ++i) {
        const pipeline::StageReport& s = report.stages[i];
        bool notable = s.result != pipeline::kCancelled &&
                       (FAILED(s.result) || !s.detail.empty() || (s.isFilter && !s.filterFinished));
        if (notable && i != report.failure.stage) PrintMore(StageText(s));
    }
}

}  // namespace

int Run(const Options& o) {
    if (o.maxAttributes) XmlSetMaxAttributes(o.maxAttributes);
    if (o.maxTicketNodes) PTSetMaxTicketNodes(o.maxTicketNodes);
    Setup s;
    if (!CheckInput(o, &s) || !ReadPipeline(o, &s) || !FindFilters(o, &s) || !ReadJobTicket(o, &s) ||
        !OpenPrinter(o, &s))
        return kExitFailed;
    if (o.maxDepth) XmlSetMaxDepth(o.maxDepth);
    std::optional<TracePrinter> tracePrinter;
    StartTracing(o, s, &tracePrinter);

    ::signal(SIGPIPE, SIG_IGN);
    Output output;
    std::string error;
    if (!output.Open(o.output, s.input, &error)) {
        PrintError(error);
        return kExitFailed;
    }
    pipeline::JobOptions job;
    std::atomic<int> writeError{0};
    if (!PrepareJob(o, s, output, &writeError, &job)) return kExitFailed;
    bool shown = false;
    if (::isatty(2) != 0) ShowProgress(&job, &shown);

    pipeline::JobReport report = pipeline::RunJob(s.stages, job);
    job.output = nullptr;
    if (shown) std::fputc('\n', stderr);

    if (FAILED(report.result)) {
        output.Discard();
        ReportFailure(report, output.Label(), writeError.load());
        return kExitFailed;
    }
    if (!output.Commit(&error)) {
        PrintError(error);
        return kExitFailed;
    }
    return 0;
}

}  // namespace xpspipe
