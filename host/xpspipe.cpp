// xpspipe: runs an XPS document through a pipeline of print filters and writes the bytes for
// the printer.
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "default_pipeline.h"
#include "host/config.h"
#include "platform/pipeline/package/package.h"
#include "platform/pipeline/runtime.h"
#include "platform/printticket/printticket.h"
#include "platform/trace/trace.h"
#include "platform/win32/win32.h"

#ifndef XPSPIPE_VERSION
#define XPSPIPE_VERSION "0"
#endif

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// Print tickets are a few kilobytes; every page merges the job's ticket again, so a huge one
// makes every page slow. The document's own tickets are held to the same bound.
constexpr uint64_t kTicketLimit = 1u << 20;

const char kUsage[] =
    "usage: xpspipe [options] INPUT.xps -o OUTPUT\n"
    "\n"
    "Runs an XPS or OpenXPS document through the print filter pipeline and writes the bytes\n"
    "for the printer to OUTPUT.\n"
    "\n"
    "options:\n"
    "  -o, --output FILE   where the job's bytes go (written only when the job succeeds)\n"
    "  --pipeline FILE     the pipeline configuration (default: the built-in one, the same as\n"
    "                      examples/pipeline.xml)\n"
    "  --printer DIR       the printer description folder (default: the built-in printer)\n"
    "  --ticket FILE       the job's print ticket, set on the document sequence in place of\n"
    "                      its own\n"
    "  --filters DIR       the folder of the filter libraries (default: the folder of xpspipe)\n"
    "  --trace             enables the filters' trace providers and prints their messages\n"
    "  --max-inflated N    the most bytes the input package may inflate to in all, with an\n"
    "                      optional K, M or G (default: 200 times its size, at least 1G)\n"
    "  -h, --help          shows this text\n"
    "  --version           shows the version\n";

// The temporary output, removed when a signal ends the process.
char g_tempPath[4096];
volatile sig_atomic_t g_tempSet = 0;

void OnSignal(int sig) {
    if (g_tempSet) ::unlink(g_tempPath);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void Error(const std::string& text) { std::fprintf(stderr, "xpspipe: error: %s\n", text.c_str()); }

bool ReadFile(const std::string& path, uint64_t limit, std::string* out, std::string* error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = path + ": not a regular file";
        return false;
    }
    if (static_cast<uint64_t>(st.st_size) > limit) {
        *error = path + ": larger than " + std::to_string(limit) + " bytes";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) {
        *error = path + ": read error";
        return false;
    }
    *out = ss.str();
    return true;
}

std::string RealPath(const std::string& path) {
    char* r = ::realpath(path.c_str(), nullptr);
    if (!r) return "";
    std::string out = r;
    std::free(r);
    return out;
}

std::string ExecutableFolder() {
    WCHAR buffer[4096];
    DWORD n = GetModuleFileNameW(nullptr, buffer, 4096);
    std::string path;
    if (n > 0 && n < 4096) path = pipeline::Narrow(buffer);
    if (path.empty()) path = RealPath("/proc/self/exe");
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

// A print ticket must at least be well-formed XML with a PrintTicket root element.
bool CheckTicket(const std::string& bytes, const std::string& path, std::string* error) {
    xmlDoc* doc = xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) {
        const xmlError* e = xmlGetLastError();
        std::string msg = e && e->message ? e->message : "not well-formed XML";
        while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
        *error = "ticket " + path + ": not well-formed XML" + (e ? " (line " + std::to_string(e->line) + ": " + msg + ")" : "");
        return false;
    }
    xmlNode* root = xmlDocGetRootElement(doc);
    bool ok = root && std::strcmp(reinterpret_cast<const char*>(root->name), "PrintTicket") == 0;
    if (!ok) *error = "ticket " + path + ": the root element is not a PrintTicket";
    xmlFreeDoc(doc);
    return ok;
}

// The job ticket merged into the printer's default ticket as the filters will: a ticket the
// merge refuses is refused here with the merge's reason, before any filter runs.
bool CheckTicketMerges(HPTPROVIDER provider, const std::string& base, const std::string& ticket, const std::string& path,
                       std::string* error) {
    ComPtr<IStream> baseStream, deltaStream, result;
    HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, &baseStream);
    if (SUCCEEDED(hr)) hr = CreateStreamOnHGlobal(nullptr, TRUE, &deltaStream);
    if (SUCCEEDED(hr)) hr = CreateStreamOnHGlobal(nullptr, TRUE, &result);
    ULONG written = 0;
    if (SUCCEEDED(hr)) hr = baseStream->Write(base.data(), static_cast<ULONG>(base.size()), &written);
    if (SUCCEEDED(hr)) hr = deltaStream->Write(ticket.data(), static_cast<ULONG>(ticket.size()), &written);
    LARGE_INTEGER zero{};
    if (SUCCEEDED(hr)) hr = baseStream->Seek(zero, STREAM_SEEK_SET, nullptr);
    if (SUCCEEDED(hr)) hr = deltaStream->Seek(zero, STREAM_SEEK_SET, nullptr);
    if (FAILED(hr)) {
        *error = "ticket " + path + ": cannot check it: " + pipeline::HresultWords(hr);
        return false;
    }
    BSTR message = nullptr;
    hr = PTMergeAndValidatePrintTicket(provider, baseStream, deltaStream, kPTJobScope, result, &message);
    std::string why = message ? pipeline::Narrow(message) : "";
    SysFreeString(message);
    if (FAILED(hr)) {
        *error = "ticket " + path + ": " + (why.empty() ? std::string("not a valid print ticket") : why) + ": " +
                 pipeline::HresultWords(hr);
        return false;
    }
    return true;
}

// The printer's default ticket and name for the property bag; the job ticket, when there is
// one, is checked against it.
bool SetUpPrinter(const std::string& printerDir, const std::string& jobTicket, const std::string& ticketPath,
                  IPrintPipelinePropertyBag* bag, std::u16string* printerName, std::string* defaultTicket,
                  std::string* error) {
    std::u16string name;
    std::string label;
    if (printerDir.empty()) {
        name = kPTDefaultPrinterName;
        label = "the built-in printer";
    } else {
        std::string real = RealPath(printerDir);
        struct stat st {};
        if (real.empty() || ::stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            *error = "printer " + printerDir + ": not a folder";
            return false;
        }
        name = pipeline::Widen(real);
        label = "printer " + printerDir;
    }
    HPTPROVIDER provider = nullptr;
    HRESULT hr = PTOpenProvider(name.c_str(), 1, &provider);
    if (FAILED(hr)) {
        std::string why = PTGetLastErrorText();
        *error = label + ": cannot open it: " + (why.empty() ? "" : why + ": ") + pipeline::HresultWords(hr);
        return false;
    }
    ComPtr<IStream> ticket;
    hr = CreateStreamOnHGlobal(nullptr, TRUE, &ticket);
    if (SUCCEEDED(hr)) hr = PTGetDefaultPrintTicket(provider, ticket);
    std::string bytes;
    if (SUCCEEDED(hr)) {
        LARGE_INTEGER zero{};
        hr = ticket->Seek(zero, STREAM_SEEK_SET, nullptr);
        char buf[65536];
        while (SUCCEEDED(hr)) {
            ULONG got = 0;
            hr = ticket->Read(buf, sizeof buf, &got);
            if (FAILED(hr) || got == 0) break;
            bytes.append(buf, got);
        }
    }
    if (FAILED(hr)) {
        PTCloseProvider(provider);
        *error = label + ": cannot read its default print ticket: " + pipeline::HresultWords(hr);
        return false;
    }
    bool merges = jobTicket.empty() || CheckTicketMerges(provider, bytes, jobTicket, ticketPath, error);
    PTCloseProvider(provider);
    if (!merges) return false;
    ComPtr<IPrintReadStreamFactory> factory;
    hr = pipeline::NewReadStreamFactory(bytes.data(), bytes.size(), &factory);
    if (SUCCEEDED(hr)) {
        ComVariant v(static_cast<IUnknown*>(factory.Get()));
        hr = bag->AddProperty(kPropertyPerUserPrintTicket, &v);
    }
    if (SUCCEEDED(hr)) {
        ComVariant v(name.c_str());
        hr = bag->AddProperty(kPropertyPrinterName, &v);
    }
    if (FAILED(hr)) {
        *error = "cannot fill the property bag: " + std::string(pipeline::HresultWords(hr));
        return false;
    }
    *printerName = name;
    *defaultTicket = bytes;
    return true;
}

// Checks the print tickets of the document as the filters will merge them, on the reader's
// thread, so that a ticket the merge refuses is named with the reason (a filter only reports a
// failure code).
class TicketChecker {
public:
    TicketChecker(std::u16string printer, std::string base) : printer_(std::move(printer)), base_(std::move(base)) {}
    ~TicketChecker() {
        if (provider_) PTCloseProvider(provider_);
    }
    bool Check(const std::string& ticket, std::string* why) {
        if (!provider_ && FAILED(PTOpenProvider(printer_.c_str(), 1, &provider_))) {
            provider_ = nullptr;
            return true;  // the printer was opened before; the filters will say what is wrong
        }
        std::string error;
        if (CheckTicketMerges(provider_, base_, ticket, "", &error)) return true;
        // "ticket : <reason>: <HRESULT>": the reader names the part and gives its own code.
        const std::string prefix = "ticket : ";
        if (error.compare(0, prefix.size(), prefix) == 0) error.erase(0, prefix.size());
        size_t code = error.rfind(": ");
        if (code != std::string::npos) error.erase(code);
        *why = error;
        return false;
    }

private:
    std::u16string printer_;
    std::string base_;
    HPTPROVIDER provider_ = nullptr;
};

struct Options {
    std::string input, output, pipelineFile, printerDir, ticketFile, filtersDir;
    bool trace = false;
    uint64_t maxInflated = 0;  // 0: the reader's default
};

// A byte count: digits with an optional K, M or G (powers of 1024); false when it is not one.
bool ParseByteCount(const std::string& text, uint64_t* out) {
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0 || digits > 15 || text.size() - digits > 1) return false;
    uint64_t v = std::stoull(text.substr(0, digits));
    if (digits < text.size()) {
        size_t unit = std::string("KMG").find(static_cast<char>(std::toupper(static_cast<unsigned char>(text.back()))));
        if (unit == std::string::npos) return false;
        v <<= 10 * (unit + 1);
    }
    *out = v;
    return v > 0;
}

// 0 to go on, otherwise the exit status.
int ParseArguments(int argc, char** argv, Options* o) {
    std::vector<std::string> positional;
    bool noMoreOptions = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string* target) {
            if (i + 1 >= argc) {
                Error("option " + a + " needs a value");
                return false;
            }
            *target = argv[++i];
            return true;
        };
        if (noMoreOptions || a.empty() || a[0] != '-' || a == "-") {
            positional.push_back(a);
        } else if (a == "--") {
            noMoreOptions = true;
        } else if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return -1;
        } else if (a == "--version") {
            std::printf("xpspipe %s\n", XPSPIPE_VERSION);
            return -1;
        } else if (a == "-o" || a == "--output") {
            if (!value(&o->output)) return kExitUsage;
        } else if (a == "--pipeline") {
            if (!value(&o->pipelineFile)) return kExitUsage;
        } else if (a == "--printer") {
            if (!value(&o->printerDir)) return kExitUsage;
        } else if (a == "--ticket") {
            if (!value(&o->ticketFile)) return kExitUsage;
        } else if (a == "--filters") {
            if (!value(&o->filtersDir)) return kExitUsage;
        } else if (a == "--trace") {
            o->trace = true;
        } else if (a == "--max-inflated") {
            std::string n;
            if (!value(&n)) return kExitUsage;
            if (!ParseByteCount(n, &o->maxInflated)) {
                Error("option --max-inflated needs a byte count such as 2000000000 or 4G, not " + n);
                return kExitUsage;
            }
        } else {
            Error("unknown option " + a + " (see xpspipe --help)");
            return kExitUsage;
        }
    }
    if (positional.size() != 1) {
        Error(positional.empty() ? "no input document (see xpspipe --help)" : "more than one input document");
        return kExitUsage;
    }
    o->input = positional[0];
    if (o->output.empty()) {
        Error("no output file: give -o OUTPUT");
        return kExitUsage;
    }
    return 0;
}

// The output is written to a temporary file next to it and renamed on success.
class OutputFile {
public:
    ~OutputFile() { Discard(); }
    bool Open(const std::string& path, std::string* error) {
        path_ = path;
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            *error = "output " + path + ": is a folder";
            return false;
        }
        size_t slash = path.find_last_of('/');
        std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
        std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
        std::string temp = folder + "/." + base + ".XXXXXX";
        if (temp.size() >= sizeof g_tempPath) {
            *error = "output " + path + ": name too long";
            return false;
        }
        // No signal may end the process between creating the file and recording its name.
        sigset_t block, previous;
        sigemptyset(&block);
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&block, sig);
        ::pthread_sigmask(SIG_BLOCK, &block, &previous);
        std::memcpy(g_tempPath, temp.c_str(), temp.size() + 1);
        fd_ = ::mkostemp(g_tempPath, O_CLOEXEC);
        if (fd_ >= 0) g_tempSet = 1;
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        if (fd_ < 0) {
            *error = "output " + path + ": cannot create a file in " + folder + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }
    int Fd() const { return fd_; }
    bool Commit(std::string* error) {
        mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd_, 0666 & ~mask);
        if (::close(fd_) != 0) {
            fd_ = -1;
            *error = "output " + path_ + ": " + std::strerror(errno);
            Discard();
            return false;
        }
        fd_ = -1;
        if (::rename(g_tempPath, path_.c_str()) != 0) {
            *error = "output " + path_ + ": cannot rename the finished file: " + std::strerror(errno);
            Discard();
            return false;
        }
        g_tempSet = 0;
        return true;
    }
    void Discard() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        if (g_tempSet) ::unlink(g_tempPath);
        g_tempSet = 0;
    }

private:
    std::string path_;
    int fd_ = -1;
};

int Run(const Options& o) {
    std::string error;

    // The input must be there and readable before anything is set up.
    {
        struct stat st {};
        std::string why;
        if (::stat(o.input.c_str(), &st) != 0) why = std::strerror(errno);
        else if (!S_ISREG(st.st_mode)) why = "not a regular file";
        else if (::access(o.input.c_str(), R_OK) != 0) why = std::strerror(errno);
        if (!why.empty()) {
            Error("input " + o.input + ": " + why);
            return kExitFailed;
        }
    }

    std::string xml = kDefaultPipelineXml;
    std::string source = "(built-in)";
    if (!o.pipelineFile.empty()) {
        source = o.pipelineFile;
        if (!ReadFile(o.pipelineFile, 1u << 20, &xml, &error)) {
            Error("pipeline configuration " + error);
            return kExitFailed;
        }
    }
    xpspipe::PipelineConfig config;
    if (!xpspipe::ParsePipelineConfig(xml, source, &config, &error)) {
        Error(error);
        return kExitFailed;
    }

    std::string filtersDir = o.filtersDir.empty() ? ExecutableFolder() : o.filtersDir;
    std::string realFilters = RealPath(filtersDir);
    if (!config.filters.empty()) {
        struct stat st {};
        if (realFilters.empty() || ::stat(realFilters.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            Error("filters folder " + filtersDir + ": not a folder");
            return kExitFailed;
        }
    }
    std::vector<pipeline::FilterStage> stages;
    for (const auto& f : config.filters) {
        pipeline::FilterStage s;
        s.name = f.name;
        s.library = realFilters + "/" + f.library;
        s.clsid = f.clsid;
        s.input = f.input;
        s.output = f.output;
        if (::access(s.library.c_str(), R_OK) != 0) {
            Error("filter '" + f.name + "': library " + f.library + " is not in " + filtersDir);
            return kExitFailed;
        }
        stages.push_back(std::move(s));
    }

    std::string ticket;
    if (!o.ticketFile.empty()) {
        if (!ReadFile(o.ticketFile, kTicketLimit, &ticket, &error)) {
            Error("ticket " + error);
            return kExitFailed;
        }
        if (!CheckTicket(ticket, o.ticketFile, &error)) {
            Error(error);
            return kExitFailed;
        }
    }

    ComPtr<IPrintPipelinePropertyBag> bag;
    if (FAILED(pipeline::NewPropertyBag(&bag))) {
        Error("out of memory");
        return kExitFailed;
    }
    std::u16string printerName;
    std::string defaultTicket;
    if (!SetUpPrinter(o.printerDir, ticket, o.ticketFile, bag, &printerName, &defaultTicket, &error)) {
        Error(error);
        return kExitFailed;
    }

    if (o.trace) {
        TracePrintToStderr(true);
        for (const auto& f : config.filters)
            if (f.trace) TraceEnableProvider(*f.trace, 0xFF, 0xFFFFFFFFu);
    }

    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, OnSignal);
    ::signal(SIGPIPE, SIG_IGN);
    OutputFile output;
    if (!output.Open(o.output, &error)) {
        Error(error);
        return kExitFailed;
    }

    pipeline::JobOptions job;
    job.properties = bag;
    job.jobTicket = ticket;
    if (FAILED(pipeline::NewFileWriteStream(output.Fd(), &job.output))) {
        Error("out of memory");
        return kExitFailed;
    }
    std::string input = o.input;
    uint64_t maxInflated = o.maxInflated;
    job.source = [input, printerName, defaultTicket, maxInflated](IXpsDocumentConsumer* consumer, std::string& err) {
        PackageReadOptions read;
        read.maxPackageBytes = maxInflated;
        TicketChecker checker(printerName, defaultTicket);
        read.checkTicket = [&checker](const std::string& ticket, std::string* why) { return checker.Check(ticket, why); };
        read.ticketCheckBytes = kTicketLimit;
        // Shared resources kept for later pages: a fixed bound, whatever the page count. A
        // resource of one page only leaves with its page, so this holds what pages share;
        // it is large enough for a big shared font to stay while images come and go.
        read.resourceCacheBytes = 16u << 20;
        HRESULT hr = ReadXpsPackage(input.c_str(), consumer, read, &err);
        if (FAILED(hr) && err.empty()) err = input;
        else if (FAILED(hr) && err.find(input) == std::string::npos) err = input + ": " + err;
        return hr;
    };
    job.serializer = [](IXpsDocumentProvider* provider, IPrintWriteStream* out, std::string& err) {
        PackageWriteOptions write;
        return WriteXpsPackage(provider, out, write, &err);
    };
    bool terminal = ::isatty(2) != 0;
    bool shown = false;
    if (terminal) {
        job.progress = [&shown](const pipeline::JobProgress& p) {
            std::fprintf(stderr, "\rxpspipe: pages read %llu, pages written %llu",
                         static_cast<unsigned long long>(p.pagesRead), static_cast<unsigned long long>(p.pagesWritten));
            std::fflush(stderr);
            shown = true;
        };
    }

    pipeline::JobReport report = pipeline::RunJob(stages, job);
    job.output = nullptr;
    if (shown) std::fputc('\n', stderr);

    if (FAILED(report.result)) {
        output.Discard();
        Error(report.error.empty() ? std::string("the job failed: ") + pipeline::HresultWords(report.result) : report.error);
        // Further stages with something to say (the one the error names already said it).
        for (const auto& s : report.stages) {
            std::string label = s.isFilter ? "filter '" + s.name + "'"
                                           : (s.name == "reader" ? "reading the document" : "writing the package");
            bool notable = s.result != pipeline::kCancelled &&
                           (FAILED(s.result) || !s.error.empty() || (s.isFilter && !s.filterFinished));
            if (notable && report.error.find(label) == std::string::npos)
                std::fprintf(stderr, "xpspipe:   %s\n", pipeline::DescribeStage(s).c_str());
        }
        return kExitFailed;
    }
    if (!output.Commit(&error)) {
        Error(error);
        return kExitFailed;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    int status = ParseArguments(argc, argv, &options);
    if (status == -1) return 0;
    if (status != 0) return status;
    return Run(options);
}
