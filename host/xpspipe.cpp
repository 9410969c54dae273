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
#include <optional>
#include <sstream>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "default_pipeline.h"
#include "host/config.h"
#include "host/messages.h"
#include "host/trace_lines.h"
#include "platform/pipeline/package/package.h"
#include "platform/pipeline/package/package_internal.h"
#include "platform/pipeline/runtime.h"
#include "platform/printticket/printticket.h"
#include "platform/trace/trace.h"
#include "platform/win32/win32.h"
#include "platform/xml/msxml.h"

#ifndef XPSPIPE_VERSION
#define XPSPIPE_VERSION "0"
#endif
// Where an installed xpspipe finds its filter libraries, from its own folder.
#ifndef XPSPIPE_FILTERS_FROM_BIN
#define XPSPIPE_FILTERS_FROM_BIN "../lib/xpspipe/filters"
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
    "  -o, --output FILE   where the job's bytes go (written only when the job succeeds); a\n"
    "                      device or FIFO is written in place, - is standard output\n"
    "  --pipeline FILE     the pipeline configuration (default: the built-in one, the same as\n"
    "                      examples/pipeline.xml)\n"
    "  --printer DIR       the printer description folder (default: the built-in printer)\n"
    "  --ticket FILE       the job's print ticket, set on the document sequence in place of\n"
    "                      its own\n"
    "  --filters DIR       the folder of the filter libraries (default: " XPSPIPE_FILTERS_FROM_BIN "\n"
    "                      from the folder of xpspipe when it is there, else that folder)\n"
    "  --trace             enables the filters' trace providers and prints each message as a\n"
    "                      line naming the filter, the event and the time since the job began\n"
    "  --memory-budget MIB part content the pipeline keeps in memory (default: 4); the\n"
    "                      content beyond it waits in a temporary file\n"
    "  --max-depth N       refuses pages whose elements nest deeper than N levels\n"
    "                      (default: 1000)\n"
    "  --max-inflated N    the most bytes the input package may inflate to in all, with an\n"
    "                      optional K, M or G (default: 200 times its size, at least 1G)\n"
    "  --max-attributes N  refuses pages and tickets with an element of more than N\n"
    "                      attributes (default: 2000)\n"
    "  --max-spool N       the most bytes the job may hold in temporary files at once, with\n"
    "                      an optional K, M or G (default: 16G)\n"
    "  --max-output N      the most bytes the job may write to OUTPUT, with an optional K,\n"
    "                      M or G (default: 16G)\n"
    "  --max-ticket-nodes N\n"
    "                      refuses tickets of more than N elements, attributes and other\n"
    "                      nodes (default: 10000)\n"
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

void Error(const std::string& text) { std::fputs(xpspipe::ErrorLine(text).c_str(), stderr); }

// Warnings of the filters, printed whether or not --trace is given.
void PrintWarning(const char* text) { std::fputs(xpspipe::WarningLine(text).c_str(), stderr); }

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

// The filter libraries of an installed xpspipe are in their own folder, found relative to
// xpspipe's; in the build tree they are next to it.
std::string DefaultFiltersFolder() {
    std::string folder = ExecutableFolder();
    std::string installed = folder + "/" XPSPIPE_FILTERS_FROM_BIN;
    struct stat st {};
    if (::stat(installed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return RealPath(installed);
    return folder;
}

// A print ticket must at least be well-formed XML with a PrintTicket root element; read by the
// scanner that reads the package's parts, so that its faults are named as theirs are.
bool CheckTicket(const std::string& bytes, const std::string& path, std::string* error) {
    if (bytes.find_first_not_of(" \t\r\n") == std::string::npos) {
        *error = "ticket " + path + ": the ticket is empty";
        return false;
    }
    std::string root;
    xpspackage::XmlScanner scanner([&root](std::string_view local, std::string_view, const std::vector<xpspackage::XmlAttr>&,
                                           int depth) {
        if (depth == 0) root = local;
    });
    if (!scanner.Feed(bytes.data(), bytes.size(), false) || !scanner.Feed(nullptr, 0, true)) {
        *error = "ticket " + path + ": " + scanner.Error();
        return false;
    }
    if (root != "PrintTicket") {
        *error = "ticket " + path + ": the root element is not a PrintTicket";
        return false;
    }
    return true;
}

// A ticket merged into the printer's default ticket as the filters will: false, with the
// merge's reason, when the merge refuses it.
bool CheckTicketMerges(HPTPROVIDER provider, const std::string& base, const std::string& ticket,
                       xpspipe::TicketRefusal* refusal) {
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
        *refusal = xpspipe::TicketRefusal{hr, false, ""};
        return false;
    }
    BSTR message = nullptr;
    hr = PTMergeAndValidatePrintTicket(provider, baseStream, deltaStream, kPTJobScope, result, &message);
    std::string why = message ? pipeline::Narrow(message) : "";
    SysFreeString(message);
    if (FAILED(hr)) {
        *refusal = xpspipe::TicketRefusal{hr, true, why};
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
    xpspipe::TicketRefusal refusal;
    bool merges = jobTicket.empty() || CheckTicketMerges(provider, bytes, jobTicket, &refusal);
    PTCloseProvider(provider);
    if (!merges) {
        *error = xpspipe::TicketRefusalText(ticketPath, refusal);
        return false;
    }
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
        xpspipe::TicketRefusal refusal;
        if (CheckTicketMerges(provider_, base_, ticket, &refusal)) return true;
        // The reader names the part and gives its own code.
        *why = xpspipe::TicketReason(refusal);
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
    uint64_t memoryBudget = 0;  // bytes; 0 for the default
    unsigned maxDepth = 0;  // 0: the XML library's default
    uint64_t maxInflated = 0;  // 0: the reader's default
    unsigned maxAttributes = 0;  // 0: the XML library's default
    uint64_t maxSpool = pipeline::kDefaultSpoolBudget;
    uint64_t maxOutput = pipeline::kDefaultOutputBudget;
    unsigned maxTicketNodes = 0;  // 0: the provider's default
};

// A whole number from 1 to max, digits only; false otherwise.
bool ParseCount(const std::string& text, uint64_t max, uint64_t* n) {
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    *n = std::stoull(text);
    return *n >= 1 && *n <= max;
}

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
        // A limit from 1 to 1000000 `what`.
        auto limit = [&](const char* what, unsigned* target) {
            std::string n;
            if (!value(&n)) return false;
            uint64_t count = 0;
            if (!ParseCount(n, 1000000, &count)) {
                Error("option " + a + " needs a number of " + what + " from 1 to 1000000, not '" + n + "'");
                return false;
            }
            *target = static_cast<unsigned>(count);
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
        } else if (a == "--memory-budget") {
            std::string text;
            if (!value(&text)) return kExitUsage;
            uint64_t mib = 0;
            if (!ParseCount(text, 1u << 20, &mib)) {
                Error("option --memory-budget needs a whole number of MiB from 1 to 1048576, not \"" + text + "\"");
                return kExitUsage;
            }
            o->memoryBudget = mib << 20;
        } else if (a == "--max-depth") {
            if (!limit("levels", &o->maxDepth)) return kExitUsage;
        } else if (a == "--max-inflated") {
            std::string n;
            if (!value(&n)) return kExitUsage;
            if (!ParseByteCount(n, &o->maxInflated)) {
                Error("option --max-inflated needs a byte count such as 2000000000 or 4G, not " + n);
                return kExitUsage;
            }
        } else if (a == "--max-spool" || a == "--max-output") {
            std::string n;
            if (!value(&n)) return kExitUsage;
            if (!ParseByteCount(n, a == "--max-spool" ? &o->maxSpool : &o->maxOutput)) {
                Error("option " + a + " needs a byte count such as 2000000000 or 4G, not " + n);
                return kExitUsage;
            }
        } else if (a == "--max-attributes") {
            if (!limit("attributes", &o->maxAttributes)) return kExitUsage;
        } else if (a == "--max-ticket-nodes") {
            if (!limit("nodes", &o->maxTicketNodes)) return kExitUsage;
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

// Signals that end the process while a named temporary output exists; each removes it first.
// A signal the caller ignores (nohup) stays ignored.
constexpr int kCleanupSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGUSR1, SIGUSR2,
                                   SIGALRM, SIGXFSZ, SIGXCPU, SIGVTALRM, SIGPROF};

void InstallCleanupHandlers() {
    for (int sig : kCleanupSignals) {
        struct sigaction now {};
        if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
        struct sigaction handler {};
        handler.sa_handler = OnSignal;
        sigemptyset(&handler.sa_mask);
        ::sigaction(sig, &handler, nullptr);
    }
}

// Holds back the cleanup signals while a temporary output is named but not yet recorded, or
// recorded but not yet renamed.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t block;
        sigemptyset(&block);
        for (int sig : kCleanupSignals) sigaddset(&block, sig);
        ::pthread_sigmask(SIG_BLOCK, &block, &previous_);
    }
    ~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

private:
    sigset_t previous_;
};

// Tests take the path of file systems without unnamed files with this variable set.
bool UnnamedFilesAllowed() { return std::getenv("XPSPIPE_NO_TMPFILE") == nullptr; }

// An unnamed file in `folder`, opened for `flags` (-1 with errno set). EOPNOTSUPP, EISDIR or
// EINVAL say the file system cannot make one.
int OpenUnnamed(const std::string& folder, int flags) {
    if (!UnnamedFilesAllowed()) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return ::open(folder.c_str(), O_TMPFILE | flags | O_CLOEXEC, 0600);
}

bool NoUnnamedFiles(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

// Writes all of `size` bytes; 0 or the errno of the failed write.
int WriteFully(int fd, const void* bytes, size_t size) {
    const char* p = static_cast<const char*>(bytes);
    while (size > 0) {
        ssize_t w = ::write(fd, p, size);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return errno;
        p += w;
        size -= static_cast<size_t>(w);
    }
    return 0;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Where the job's bytes go. A regular file (or a new one) is written as an unnamed file in its
// folder and linked in place by rename when the job succeeded, so that nothing named exists
// before; where the file system cannot make unnamed files, a named temporary file next to it
// is removed again when a signal ends the process. Anything else (a device, a FIFO, standard
// output) is written in place and only when the job succeeded: the job is spooled to an
// unnamed file first and copied out; it is never renamed over or removed.
class Output {
public:
    ~Output() {
        Discard();
        if (target_ > 1) ::close(target_);
    }
    // `input` is the input document, which the output must not be.
    bool Open(const std::string& path, const struct stat& input, std::string* error) {
        path_ = path;
        label_ = path == "-" ? "standard output" : path;
        struct stat st {};
        if (path == "-") {
            if (::fstat(1, &st) != 0) return Fail("", errno, error);
            if (SameFile(st, input)) return Refuse("is the input document", error);
            target_ = 1;
            return OpenSpool(error);
        }
        if (::stat(path.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) return Refuse("is a folder", error);
            if (SameFile(st, input)) return Refuse("is the input document", error);
            if (!S_ISREG(st.st_mode)) return OpenDevice(st, input, error);
        }
        return OpenInFolder(error);
    }
    int Fd() const { return fd_; }
    const std::string& Label() const { return label_; }
    bool Commit(std::string* error) {
        bool ok = target_ >= 0 ? CopyOut(error) : (unnamed_ ? LinkInPlace(error) : RenameInPlace(error));
        Discard();
        return ok;
    }
    void Discard() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        if (g_tempSet) ::unlink(g_tempPath);
        g_tempSet = 0;
    }

private:
    bool Refuse(const std::string& why, std::string* error) {
        *error = "output " + label_ + ": " + why;
        return false;
    }
    bool Fail(const std::string& what, int e, std::string* error) {
        return Refuse(what + std::strerror(e), error);
    }
    // A device or FIFO, opened now (so that a reader of a FIFO sees the end of a failed job).
    bool OpenDevice(const struct stat& seen, const struct stat& input, std::string* error) {
        int fd = ::open(path_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return Fail("cannot open it: ", errno, error);
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !SameFile(st, seen)) {
            ::close(fd);
            return Refuse("changed while it was opened", error);
        }
        if (SameFile(st, input)) {
            ::close(fd);
            return Refuse("is the input document", error);
        }
        target_ = fd;
        return OpenSpool(error);
    }
    bool OpenSpool(std::string* error) {
        WCHAR wide[4096];
        DWORD n = GetTempPathW(4096, wide);
        std::string folder = n > 0 && n < 4096 ? pipeline::Narrow(wide) : "/tmp";
        fd_ = OpenUnnamed(folder, O_RDWR);
        if (fd_ < 0 && NoUnnamedFiles(errno)) {
            std::string name = folder + "/xpspipe-XXXXXX";
            SignalsHeld held;
            fd_ = ::mkostemp(name.data(), O_CLOEXEC);
            if (fd_ >= 0) ::unlink(name.c_str());
        }
        if (fd_ < 0) return Fail("cannot make a spool file in " + folder + ": ", errno, error);
        return true;
    }
    bool OpenInFolder(std::string* error) {
        size_t slash = path_.find_last_of('/');
        folder_ = slash == std::string::npos ? "." : path_.substr(0, slash == 0 ? 1 : slash);
        base_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
        if (!TempName(error)) return false;
        fd_ = OpenUnnamed(folder_, O_WRONLY);
        if (fd_ >= 0) {
            unnamed_ = true;
            return true;
        }
        if (!NoUnnamedFiles(errno)) return Fail("cannot create a file in " + folder_ + ": ", errno, error);
        InstallCleanupHandlers();
        SignalsHeld held;
        fd_ = ::mkostemp(g_tempPath, O_CLOEXEC);
        if (fd_ < 0) return Fail("cannot create a file in " + folder_ + ": ", errno, error);
        g_tempSet = 1;
        return true;
    }
    // ".NAME.XXXXXX" next to the output, in g_tempPath.
    bool TempName(std::string* error) {
        std::string temp = folder_ + "/." + base_ + ".XXXXXX";
        if (temp.size() >= sizeof g_tempPath) return Refuse("name too long", error);
        std::memcpy(g_tempPath, temp.c_str(), temp.size() + 1);
        return true;
    }
    void SetMode() {
        mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd_, 0666 & ~mask);
    }
    bool RenameInPlace(std::string* error) {
        SetMode();
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) return Fail("", errno, error);
        if (::rename(g_tempPath, path_.c_str()) != 0) return Fail("cannot rename the finished file: ", errno, error);
        g_tempSet = 0;
        return true;
    }
    // The unnamed file gets a temporary name in its folder, which then replaces the output.
    bool LinkInPlace(std::string* error) {
        SetMode();
        std::string proc = "/proc/self/fd/" + std::to_string(fd_);
        SignalsHeld held;
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (!TempName(error)) return false;
            RandomSuffix(g_tempPath + std::strlen(g_tempPath) - 6);
            int r = ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, g_tempPath, AT_SYMLINK_FOLLOW);
            if (r != 0 && errno == ENOENT) r = ::linkat(fd_, "", AT_FDCWD, g_tempPath, AT_EMPTY_PATH);
            if (r != 0 && errno == EEXIST) continue;
            if (r != 0) return Fail("cannot link the finished file into " + folder_ + ": ", errno, error);
            if (::rename(g_tempPath, path_.c_str()) != 0) {
                int e = errno;
                ::unlink(g_tempPath);
                return Fail("cannot rename the finished file: ", e, error);
            }
            return true;
        }
        return Refuse("cannot find a free temporary name in " + folder_, error);
    }
    // Six random letters and digits in place of "XXXXXX".
    static void RandomSuffix(char* x) {
        unsigned char bytes[6] = {};
        if (::getrandom(bytes, sizeof bytes, 0) != sizeof bytes)
            for (unsigned char& b : bytes) b = static_cast<unsigned char>(std::rand());
        for (int i = 0; i < 6; ++i) x[i] = "abcdefghijklmnopqrstuvwxyz0123456789"[bytes[i] % 36];
    }
    // The finished job, from the spool to the device, FIFO or standard output.
    bool CopyOut(std::string* error) {
        if (::lseek(fd_, 0, SEEK_SET) != 0) return Fail("cannot read the spooled job: ", errno, error);
        std::vector<char> buffer(1u << 16);
        for (;;) {
            ssize_t got = ::read(fd_, buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return Fail("cannot read the spooled job: ", errno, error);
            if (got == 0) break;
            if (int e = WriteFully(target_, buffer.data(), static_cast<size_t>(got)))
                return Fail("cannot write: ", e, error);
        }
        if (target_ > 1) {
            int fd = target_;
            target_ = -1;
            if (::close(fd) != 0) return Fail("cannot write: ", errno, error);
        }
        return true;
    }

    std::string path_, label_, folder_, base_;
    int fd_ = -1;      // what the job writes to
    int target_ = -1;  // a device, FIFO or standard output, written when the job succeeded
    bool unnamed_ = false;
};

int Run(const Options& o) {
    std::string error;
    if (o.maxAttributes) XmlSetMaxAttributes(o.maxAttributes);
    if (o.maxTicketNodes) PTSetMaxTicketNodes(o.maxTicketNodes);

    // The input must be there and readable before anything is set up.
    struct stat inputStat {};
    {
        struct stat& st = inputStat;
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

    std::string filtersDir = o.filtersDir.empty() ? DefaultFiltersFolder() : o.filtersDir;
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

    if (o.maxDepth) XmlSetMaxDepth(o.maxDepth);

    TraceSetWarningSink(PrintWarning);
    std::optional<xpspipe::TracePrinter> tracePrinter;
    if (o.trace) {
        tracePrinter.emplace(config, realFilters);
        for (const auto& f : config.filters)
            if (f.trace) TraceEnableProvider(*f.trace, 0xFF, 0xFFFFFFFFu);
    }

    ::signal(SIGPIPE, SIG_IGN);
    Output output;
    if (!output.Open(o.output, inputStat, &error)) {
        Error(error);
        return kExitFailed;
    }

    pipeline::JobOptions job;
    job.properties = bag;
    job.jobTicket = ticket;
    job.spoolBudget = o.maxSpool;
    job.outputBudget = o.maxOutput;
    std::atomic<int> writeError{0};
    if (FAILED(pipeline::NewFileWriteStream(output.Fd(), &job.output, &writeError))) {
        Error("out of memory");
        return kExitFailed;
    }
    std::string input = o.input;
    uint64_t maxInflated = o.maxInflated;
    job.source = [input, printerName, defaultTicket, maxInflated](IXpsDocumentConsumer* consumer,
                                                                 pipeline::StageFailure& failure) {
        PackageReadOptions read;
        read.maxPackageBytes = maxInflated;
        TicketChecker checker(printerName, defaultTicket);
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
    job.serializer = [](IXpsDocumentProvider* provider, IPrintWriteStream* out, pipeline::StageFailure& failure) {
        PackageWriteOptions write;
        return WriteXpsPackage(provider, out, write, &failure.detail);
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
        std::string why = xpspipe::JobFailureText(report.failure);
        if (int e = writeError.load()) {
            Error("output " + output.Label() + ": cannot write: " + std::strerror(e));
            std::fputs(xpspipe::MoreLine(why).c_str(), stderr);
        } else {
            Error(why);
        }
        // Further stages with something to say (the failed one has said it); a budget passed
        // stops the stages at whatever they were doing.
        bool budget = report.failure.kind == pipeline::FailureKind::SpoolBudget ||
                      report.failure.kind == pipeline::FailureKind::OutputBudget;
        for (size_t i = 0; i < report.stages.size() && !budget; ++i) {
            const pipeline::StageReport& s = report.stages[i];
            bool notable = s.result != pipeline::kCancelled &&
                           (FAILED(s.result) || !s.detail.empty() || (s.isFilter && !s.filterFinished));
            if (notable && i != report.failure.stage) std::fputs(xpspipe::MoreLine(xpspipe::StageText(s)).c_str(), stderr);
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
    pipeline::SetMemoryBudget(options.memoryBudget);
    return Run(options);
}
