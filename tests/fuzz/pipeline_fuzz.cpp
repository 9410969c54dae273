// The libFuzzer entry point over whole jobs: each input becomes a package that runs in this
// process through the built-in filter chain, as xpspipe runs it.
//
// An input that starts with "PK" is the package itself. Any other input is a list of entries
// packed into a stored ZIP, so that mutations reach the markup behind the archive's checks:
//   @@ NAME\n BYTES   (up to the next "\n@@ " or the end; NAME "ticket" is the job ticket)
// Built with PIPELINE_FUZZ_LIBFUZZER, libFuzzer gives the main; otherwise it runs its entry
// point once per file given (CTest runs it over the replay packages), and
// `pipeline_fuzz --pack IN OUT.xps [OUT.ticket.xml]` writes the package (and ticket) of an input.
#include "default_pipeline.h"
#include "host/config.h"
#include "platform/com/com.h"
#include "platform/pipeline/package/package.h"
#include "platform/pipeline/runtime.h"
#include "platform/printticket/printticket.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Entry {
    std::string name;
    std::string bytes;
};

// The entries of a list input; the job ticket goes to `ticket`.
std::vector<Entry> SplitEntries(const std::string& input, std::string* ticket) {
    std::vector<Entry> entries;
    size_t at = input.rfind("@@ ", 0) == 0 ? 0 : input.find("\n@@ ");
    if (at != std::string::npos && at != 0) ++at;
    while (at != std::string::npos && at < input.size()) {
        size_t line = input.find('\n', at);
        if (line == std::string::npos) break;
        std::string name = input.substr(at + 3, line - at - 3);
        size_t next = input.find("\n@@ ", line);
        std::string bytes = input.substr(line + 1, (next == std::string::npos ? input.size() : next) - line - 1);
        if (name == "ticket") *ticket = std::move(bytes);
        else entries.push_back({std::move(name), std::move(bytes)});
        at = next == std::string::npos ? next : next + 1;
    }
    return entries;
}

// Writes the entries as a stored ZIP at `path`; false when libzip refuses (a name it cannot
// take). Repeated names keep the first.
bool PackEntries(const std::vector<Entry>& entries, const std::string& path) {
    int error = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!zip) return false;
    std::set<std::string> seen;
    for (const Entry& e : entries) {
        std::string name = e.name.rfind('/', 0) == 0 ? e.name.substr(1) : e.name;
        if (name.empty() || !seen.insert(name).second) continue;
        zip_source_t* source = zip_source_buffer(zip, e.bytes.data(), e.bytes.size(), 0);
        if (!source) continue;
        zip_int64_t index = zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_RAW);
        if (index < 0) {
            zip_source_free(source);
            continue;
        }
        zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    if (zip_close(zip) != 0) {
        zip_discard(zip);
        return false;
    }
    return true;
}

bool WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
    return static_cast<bool>(f);
}

std::string FileBytes(const char* path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The package file and job ticket of an input; false when it makes no package.
bool MakeJob(const std::string& input, const std::string& path, std::string* ticket) {
    if (input.rfind("PK", 0) == 0) return WriteFile(path, input);
    std::vector<Entry> entries = SplitEntries(input, ticket);
    return !entries.empty() && PackEntries(entries, path);
}

// The built-in chain, with each filter library held loaded for the whole run: the pipeline's
// unload after each job would take the library's coverage counters with it.
struct Chain {
    std::vector<pipeline::FilterStage> stages;
    ComPtr<IPrintPipelinePropertyBag> bag;
    std::string path;  // the package file of the job
    int sink = -1;     // /dev/null
};

Chain& TheChain() {
    static Chain chain = [] {
        Chain c;
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        xpspipe::PipelineConfig config;
        std::string error;
        if (!xpspipe::ParsePipelineConfig(kDefaultPipelineXml, "(built-in)", &config, &error)) {
            std::fprintf(stderr, "pipeline_fuzz: %s\n", error.c_str());
            std::abort();
        }
        for (const auto& f : config.filters) {
            pipeline::FilterStage s;
            s.name = f.name;
            s.library = std::string(PIPELINE_FUZZ_FILTERS_DIR) + "/" + f.library;
            s.clsid = f.clsid;
            s.input = f.input;
            s.output = f.output;
            if (!dlopen(s.library.c_str(), RTLD_NOW | RTLD_NODELETE)) {
                std::fprintf(stderr, "pipeline_fuzz: %s\n", dlerror());
                std::abort();
            }
            c.stages.push_back(std::move(s));
        }
        // The printer's default ticket and name, as the host gives them.
        HPTPROVIDER provider = nullptr;
        ComPtr<IStream> ticket;
        std::string bytes;
        HRESULT hr = PTOpenProvider(kPTDefaultPrinterName, 1, &provider);
        if (SUCCEEDED(hr)) hr = CreateStreamOnHGlobal(nullptr, TRUE, &ticket);
        if (SUCCEEDED(hr)) hr = PTGetDefaultPrintTicket(provider, ticket);
        LARGE_INTEGER zero{};
        if (SUCCEEDED(hr)) hr = ticket->Seek(zero, STREAM_SEEK_SET, nullptr);
        for (char buf[65536]; SUCCEEDED(hr);) {
            ULONG got = 0;
            hr = ticket->Read(buf, sizeof buf, &got);
            if (FAILED(hr) || got == 0) break;
            bytes.append(buf, got);
        }
        if (provider) PTCloseProvider(provider);
        ComPtr<IPrintReadStreamFactory> factory;
        if (SUCCEEDED(hr)) hr = pipeline::NewPropertyBag(&c.bag);
        if (SUCCEEDED(hr)) hr = pipeline::NewReadStreamFactory(bytes.data(), bytes.size(), &factory);
        if (SUCCEEDED(hr)) {
            ComVariant v(static_cast<IUnknown*>(factory.Get()));
            hr = c.bag->AddProperty(kPropertyPerUserPrintTicket, &v);
        }
        if (SUCCEEDED(hr)) {
            ComVariant v(kPTDefaultPrinterName);
            hr = c.bag->AddProperty(kPropertyPrinterName, &v);
        }
        if (FAILED(hr)) {
            std::fprintf(stderr, "pipeline_fuzz: no printer: %s\n", pipeline::HresultWords(hr).c_str());
            std::abort();
        }
        const char* dir = std::getenv("TMPDIR");
        c.path = std::string(dir && *dir ? dir : "/tmp") + "/pipeline_fuzz." + std::to_string(getpid()) + ".xps";
        c.sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        std::atexit([] { std::remove(TheChain().path.c_str()); });
        return c;
    }();
    return chain;
}

// Thousands of copies or poster tiles are long jobs, not hangs: such tickets are not run.
bool LongJob(const std::string& ticket) {
    static const std::regex many(R"((Copies|Poster|Tile|Pages?PerSheet)[^<]*<[^>]*Value[^>]*>\s*([0-9]{3,}|[1-9]\s*e))",
                                 std::regex::icase);
    return ticket.find("Value") != std::string::npos && std::regex_search(ticket, many);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Chain& chain = TheChain();
    std::string ticket;
    if (!MakeJob(std::string(reinterpret_cast<const char*>(data), size), chain.path, &ticket)) return 0;
    if (LongJob(ticket)) return 0;
    pipeline::JobOptions job;
    job.properties = chain.bag;
    job.jobTicket = ticket;
    if (FAILED(pipeline::NewFileWriteStream(chain.sink, &job.output))) std::abort();
    std::string path = chain.path;
    job.source = [path](IXpsDocumentConsumer* consumer, pipeline::StageFailure& failure) {
        PackageReadOptions read;
        read.maxPackageBytes = 256u << 20;
        read.resourceCacheBytes = 16u << 20;
        return ReadXpsPackage(path.c_str(), consumer, read, &failure.detail);
    };
    job.serializer = [](IXpsDocumentProvider* provider, IPrintWriteStream* out, pipeline::StageFailure& failure) {
        PackageWriteOptions write;
        return WriteXpsPackage(provider, out, write, &failure.detail);
    };
    pipeline::JobReport report = pipeline::RunJob(chain.stages, job);
    if (std::getenv("PIPELINE_FUZZ_VERBOSE"))
        std::fprintf(stderr, "job: %s stage %zu: %s\n", pipeline::HresultWords(report.result).c_str(), report.failure.stage,
                     report.failure.detail.c_str());
    // A failed job fails as a whole: a failure must have its stage.
    if (FAILED(report.result) && report.failure.kind == pipeline::FailureKind::None) std::abort();
    return 0;
}

#ifndef PIPELINE_FUZZ_LIBFUZZER
int main(int argc, char** argv) {
    if (argc >= 4 && std::string(argv[1]) == "--pack") {
        std::string ticket;
        if (!MakeJob(FileBytes(argv[2]), argv[3], &ticket)) {
            std::fprintf(stderr, "pipeline_fuzz: %s makes no package\n", argv[2]);
            return 1;
        }
        if (argc >= 5 && !ticket.empty() && !WriteFile(argv[4], ticket)) return 1;
        return 0;
    }
    for (int i = 1; i < argc; ++i) {
        std::string bytes = FileBytes(argv[i]);
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        std::printf("%s ran\n", argv[i]);
    }
    return 0;
}
#endif
