// The lines --trace prints, and the filter each trace message came from.
#include "host/trace_lines.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "host/messages.h"
#include "xpsfilter/framework/FilterLibrary.h"

namespace xpspipe {
namespace {

// Resolves symbolic links so that one library reached by two paths gets one key. A path that
// cannot be resolved is returned unchanged. The buffer realpath allocates is freed here.
std::string RealPathOf(const std::string& path) {
    char* r = ::realpath(path.c_str(), nullptr);
    if (!r) return path;
    std::string out = r;
    std::free(r);
    return out;
}

// A data item as text when it is text (without its terminator and a closing line break),
// else as hexadecimal.
std::string ItemText(const std::string& item, bool* isText) {
    std::string text = item;
    while (!text.empty() && text.back() == '\0') text.pop_back();
    *isText = true;
    // Bytes from 0x80 up pass, so UTF-8 counts as text. The unsigned type matters: as negative
    // chars they would test below 0x20.
    for (unsigned char c : text)
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) *isText = false;
    if (*isText) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return text;
    }
    std::string hex;
    char b[3];
    // Walks `item`, not the shortened `text`, so trailing zero bytes still show: the bytes 01 00
    // give "0100".
    for (unsigned char c : item) {
        std::snprintf(b, sizeof b, "%02X", c);
        hex += b;
    }
    return hex;
}

// What happened: the filter framework's messages by their meaning, any other by its number
// and data.
std::string EventText(const TraceRecord& r) {
    bool framework = r.messageGuid == kFilterTraceMessageGuid;
    if (framework && r.number == kTraceMessageLoaded && r.data.empty()) return "loaded";
    if (framework && r.number == kTraceMessageUnloaded && r.data.empty()) return "unloaded";
    bool isText = false;
    // A debug message whose item is not text falls through to the general form below.
    if (framework && r.number == kTraceMessageDebugText && r.data.size() == 1) {
        std::string text = ItemText(r.data[0], &isText);
        if (isText) return text;
    }
    std::string event = "message " + std::to_string(r.number);
    for (const std::string& item : r.data) {
        std::string text = ItemText(item, &isText);
        // Quotes set text apart from hexadecimal, as in: message 12 "abc" 01FF.
        event += isText ? " \"" + text + "\"" : " " + text;
    }
    return event;
}

}  // namespace

std::string TraceLine(const TraceRecord& record, const std::string& source, double seconds) {
    char control[39], message[39];
    GuidToString(record.controlGuid, control);
    GuidToString(record.messageGuid, message);
    char time[32], tail[32];
    // A record stamped before the start would give a negative time, so it is shown as 0.000 s.
    std::snprintf(time, sizeof time, "%.3f s", seconds < 0 ? 0.0 : seconds);
    std::snprintf(tail, sizeof tail, " #%u 0x%X)", static_cast<unsigned>(record.number),
                  static_cast<unsigned>(record.flags));
    return "xpspipe: trace: " +
           OneLine(std::string(time) + " " + source + ": " + EventText(record) + " (" + control + " " + message + tail) +
           "\n";
}

TraceSources::TraceSources(const PipelineConfig& config, const std::string& filtersFolder) {
    for (const FilterEntry& f : config.filters) {
        // Filters that share a library gather under one key in configuration order, each name
        // once.
        std::vector<std::string>& names = byPath_[RealPathOf(filtersFolder + "/" + f.library)];
        if (std::find(names.begin(), names.end(), f.name) == names.end()) names.push_back(f.name);
    }
}

// Results are cached under the module's raw path, so realpath runs at most once for each. The
// returned reference stays valid as more are added, because std::map does not move its elements.
const std::string& TraceSources::NameOf(const std::string& module) {
    auto it = seen_.find(module);
    if (it != seen_.end()) return it->second;
    std::string name;
    auto known = module.empty() ? byPath_.end() : byPath_.find(RealPathOf(module));
    if (known != byPath_.end()) {
        for (const std::string& filter : known->second) name += (name.empty() ? "" : "/") + filter;
    } else if (module.empty()) name = "an unknown library";
    else name = module.substr(module.find_last_of('/') + 1);
    return seen_.emplace(module, name).first->second;
}

// The sink is set last, because Print uses `sources_` and `start_`. It holds a plain pointer to
// this object, which therefore must stay in place.
TracePrinter::TracePrinter(const PipelineConfig& config, const std::string& filtersFolder)
    : sources_(config, filtersFolder), start_(std::chrono::steady_clock::now()) {
    TraceSetRecordSink(Print, this);
}

// Unregisters before the members are destroyed, so that later messages are not sent to a dead
// object.
TracePrinter::~TracePrinter() { TraceSetRecordSink(nullptr, nullptr); }

// Static, because the sink takes a plain function; the object comes back through `context`.
void TracePrinter::Print(const TraceRecord& record, void* context) {
    auto* self = static_cast<TracePrinter*>(context);
    double seconds = std::chrono::duration<double>(record.time - self->start_).count();
    std::fputs(TraceLine(record, self->sources_.NameOf(record.module), seconds).c_str(), stderr);
}

}  // namespace xpspipe
