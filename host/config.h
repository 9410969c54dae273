// The pipeline configuration: which filters run, in which order, with what input and output.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/pipeline/runtime.h"

namespace xpspipe {

struct FilterEntry {
    std::string name;
    std::string library;  // a plain file name
    CLSID clsid = GUID_NULL;
    pipeline::StreamKind input = pipeline::StreamKind::Parts;
    pipeline::StreamKind output = pipeline::StreamKind::Parts;
    std::optional<GUID> trace;  // control GUID of the filter's trace provider
};

struct PipelineConfig {
    std::vector<FilterEntry> filters;
};

// Parses a configuration; false with `error` saying what is wrong (`source` names the file).
bool ParsePipelineConfig(const std::string& xml, const std::string& source, PipelineConfig* config,
                         std::string* error);

// libxml2's last error on one line ("line N: message"), "" when there is none.
std::string LastXmlError();

// True when `name` is a plain file name: not empty, no '/' or '\\', not "." or "..", no NUL.
bool IsPlainFileName(const std::string& name);

}  // namespace xpspipe
