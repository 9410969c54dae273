// The lines --trace prints: one per trace message, naming the filter that sent it, the event
// and the time since the job began, with the raw identifiers at the end.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "host/config.h"
#include "platform/trace/trace.h"

namespace xpspipe {

// "xpspipe: trace: 0.004 s colfilt: loaded ({CONTROL} {MESSAGE} #10 0x2B)\n". `source` names
// the filter; `seconds` is the time since the job began.
std::string TraceLine(const TraceRecord& record, const std::string& source, double seconds);

// Which filter of a pipeline a registering module is: its name, or the names of every filter
// that uses that library ("a/b"), else the library's file name.
class TraceSources {
public:
    // `filtersFolder` is the folder the libraries are loaded from.
    TraceSources(const PipelineConfig& config, const std::string& filtersFolder);
    const std::string& NameOf(const std::string& module);

private:
    std::map<std::string, std::vector<std::string>> byPath_;  // real path of a library -> filters
    std::map<std::string, std::string> seen_;    // module as the loader gives it -> name
};

// Prints every trace message on stderr from now on, timed from now.
class TracePrinter {
public:
    TracePrinter(const PipelineConfig& config, const std::string& filtersFolder);
    ~TracePrinter();
    TracePrinter(const TracePrinter&) = delete;
    TracePrinter& operator=(const TracePrinter&) = delete;

private:
    static void Print(const TraceRecord& record, void* context);
    TraceSources sources_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace xpspipe
