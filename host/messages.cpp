// The words xpspipe prints for failures and warnings.
#include "host/messages.h"

#include <cstdio>

namespace xpspipe {
namespace {

std::string Words(HRESULT hr) { return pipeline::HresultWords(hr); }

std::string StageLabel(pipeline::StageKind kind, const std::string& filter) {
    switch (kind) {
    case pipeline::StageKind::Reader: return "reading the document";
    case pipeline::StageKind::Writer: return "writing the package";
    case pipeline::StageKind::Filter: break;
    }
    return "filter '" + filter + "'";
}

// A stage's failure while the job ran.
std::string RunText(const pipeline::JobFailure& f) {
    std::string text = StageLabel(f.stageKind, f.filter);
    if (f.stageKind == pipeline::StageKind::Filter) {
        text += " failed";
        if (!f.part.empty()) text += " on part " + f.part;
    }
    if (!f.file.empty()) text += ": " + f.file;
    if (!f.detail.empty()) text += ": " + f.detail;
    return text + ": " + Words(f.hr);
}

}  // namespace

std::string TicketReason(const TicketRefusal& refusal) {
    if (!refusal.checked) return "cannot check it";
    return refusal.reason.empty() ? std::string("not a valid print ticket") : refusal.reason;
}

std::string TicketRefusalText(const std::string& path, const TicketRefusal& refusal) {
    return "ticket " + path + ": " + TicketReason(refusal) + ": " + Words(refusal.hr);
}

std::string JobFailureText(const pipeline::JobFailure& f) {
    using pipeline::FailureKind;
    std::string filter = "filter '" + f.filter + "'";
    switch (f.kind) {
    case FailureKind::None: break;
    case FailureKind::Setup: return f.filter.empty() ? f.detail : filter + " " + f.detail;
    case FailureKind::Load: return filter + ": " + f.detail;
    case FailureKind::Initialize: return filter + ": InitializeFilter failed: " + Words(f.hr);
    case FailureKind::Run: return RunText(f);
    case FailureKind::NotFinished: return filter + " never reported FilterFinished";
    case FailureKind::SpoolBudget:
        return "the job's temporary files passed their budget of " + std::to_string(f.budget) + " bytes (option --max-spool)";
    case FailureKind::OutputBudget:
        return "the job's output passed its budget of " + std::to_string(f.budget) + " bytes (option --max-output)";
    }
    return "the job failed: " + Words(f.hr);
}

std::string StageText(const pipeline::StageReport& stage) {
    std::string text = stage.name + ": " + Words(stage.result);
    if (stage.isFilter) text += stage.filterFinished ? ", FilterFinished reported" : ", FilterFinished never reported";
    if (!stage.lastPart.empty()) text += ", last part " + stage.lastPart;
    if (!stage.file.empty()) text += ", " + stage.file;
    if (!stage.detail.empty()) text += ", " + stage.detail;
    return text;
}

std::string OneLine(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string ErrorLine(const std::string& text) { return "xpspipe: error: " + OneLine(text) + "\n"; }
std::string MoreLine(const std::string& text) { return "xpspipe:   " + OneLine(text) + "\n"; }
std::string WarningLine(const std::string& text) { return "xpspipe: warning: " + OneLine(text) + "\n"; }

}  // namespace xpspipe
