// The words xpspipe prints for failures and warnings.
#include "host/messages.h"

#include <cstdio>
#include <cstring>

namespace xpspipe {
namespace {

// Puts failures, warnings and progress into words. The text builders take a record or plain values
// and return a string without printing it; the line builders add the program's prefix, and the
// Print functions send those lines to stderr. Control characters from quoted input are not handled
// in the text builders but in OneLine, which ErrorLine, MoreLine and WarningLine call, so text
// printed by another route has to pass through it first.
std::string Words(HRESULT hr) { return pipeline::HresultWords(hr); }

// The filter name matters only for a Filter stage. That case leaves the switch for the shared
// return, which also covers a value outside the enumeration.
std::string StageLabel(pipeline::StageKind kind, const std::string& filter) {
    switch (kind) {
    case pipeline::StageKind::Reader: return "reading the document";
    case pipeline::StageKind::Writer: return "writing the package";
    case pipeline::StageKind::Filter: break;
    }
    return "filter " + Quoted(filter);
}

// A stage's failure while the job ran.
std::string RunText(const pipeline::JobFailure& f) {
    std::string text = StageLabel(f.stageKind, f.filter);
    // The part is named only for filters; for the reader and the writer f.part is ignored. A
    // filter failure with a part and a detail reads "filter 'x' failed on part P: DETAIL:
    // HRESULT", and empty fields drop out together with their separators.
    if (f.stageKind == pipeline::StageKind::Filter) {
        text += " failed";
        if (!f.part.empty()) text += " on part " + f.part;
    }
    if (!f.file.empty()) text += ": " + f.file;
    if (!f.detail.empty()) text += ": " + f.detail;
    return text + ": " + Words(f.hr);
}

}  // namespace

// Adds the quotes and nothing else; the value itself is not changed or escaped.
std::string Quoted(const std::string& value) { return "'" + value + "'"; }

std::string UnknownOptionText(const std::string& option) { return "unknown option " + option + " (see xpspipe --help)"; }

std::string OptionNeedsValueText(const std::string& option) { return "option " + option + " needs a value"; }

// The upper bound comes from the caller, which should pass the same number it checked against so
// that the message stays true.
std::string OptionNumberText(const std::string& option, const std::string& unit, uint64_t max, const std::string& value) {
    return "option " + option + " needs a whole number of " + unit + " from 1 to " + std::to_string(max) + ", not " +
           Quoted(value);
}

std::string OptionByteCountText(const std::string& option, const std::string& value) {
    return "option " + option + " needs a byte count such as 2000000000 or 4G, not " + Quoted(value);
}

std::string NoInputText() { return "no input document (see xpspipe --help)"; }
std::string MoreThanOneInputText() { return "more than one input document"; }
std::string NoOutputText() { return "no output file: give -o OUTPUT"; }

// `detail` has two meanings, chosen by `fault`: an error number or a limit in bytes. The other
// faults ignore it. Neither switch has a default, so a compiler can warn when a new enumerator has
// no words yet.
std::string FileText(FileRole role, const std::string& path, FileFault fault, uint64_t detail) {
    std::string what;
    switch (role) {
    case FileRole::Input: what = "input"; break;
    case FileRole::Ticket: what = "ticket"; break;
    case FileRole::PipelineConfiguration: what = "pipeline configuration"; break;
    case FileRole::Printer: what = "printer"; break;
    case FileRole::FiltersFolder: what = "filters folder"; break;
    }
    std::string why;
    switch (fault) {
    // The error number arrives by value, so library calls made while the message is built cannot
    // change it.
    case FileFault::System: why = std::strerror(static_cast<int>(detail)); break;
    case FileFault::NotARegularFile: why = "not a regular file"; break;
    case FileFault::TooLarge: why = "larger than " + std::to_string(detail) + " bytes"; break;
    case FileFault::ReadError: why = "read error"; break;
    case FileFault::NotAFolder: why = "not a folder"; break;
    }
    return what + " " + path + ": " + why;
}

std::string LibraryMissingText(const std::string& filter, const std::string& library, const std::string& folder) {
    return "filter " + Quoted(filter) + ": library " + library + " is not in " + folder;
}

std::string TicketFaultText(const std::string& path, const std::string& fault) { return "ticket " + path + ": " + fault; }

std::string TicketEmptyText(const std::string& path) { return "ticket " + path + ": the ticket is empty"; }

std::string TicketNotPrintTicketText(const std::string& path) {
    return "ticket " + path + ": the root element is not a PrintTicket";
}

std::string PrinterLabel(const std::string& printerDir) {
    return printerDir.empty() ? "the built-in printer" : "printer " + printerDir;
}

std::string PrinterOpenText(const std::string& label, const std::string& why, HRESULT hr) {
    // An empty `why` drops out with its separator, leaving "LABEL: cannot open it: HRESULT".
    return label + ": cannot open it: " + (why.empty() ? "" : why + ": ") + Words(hr);
}

std::string PrinterDefaultTicketText(const std::string& label, HRESULT hr) {
    return label + ": cannot read its default print ticket: " + Words(hr);
}

std::string PropertyBagText(HRESULT hr) { return "cannot fill the property bag: " + Words(hr); }

std::string OutOfMemoryText() { return "out of memory"; }

std::string OutputLabel(const std::string& path) { return path == "-" ? "standard output" : path; }

// `folder` is used only by the faults whose words end in it; for the others it may stay empty.
std::string OutputText(const std::string& output, OutputFault fault, int error, const std::string& folder) {
    std::string why;
    switch (fault) {
    case OutputFault::IsTheInput: why = "is the input document"; break;
    case OutputFault::IsAFolder: why = "is a folder"; break;
    case OutputFault::LinkToFifo: why = "is a symbolic link to a FIFO; name it directly, or give '-o -' for standard output"; break;
    case OutputFault::LinkToDevice: why = "is a symbolic link to a device; name it directly, or give '-o -' for standard output"; break;
    case OutputFault::LinkToSocket: why = "is a symbolic link to a socket"; break;
    case OutputFault::LinkToOther: why = "is a symbolic link to something other than a regular file"; break;
    case OutputFault::NoReader: why = "the FIFO has no reader: start its reader first"; break;
    case OutputFault::Changed: why = "changed while it was opened"; break;
    case OutputFault::CannotOpen: why = "cannot open it"; break;
    case OutputFault::CannotSpool: why = "cannot make a spool file in " + folder; break;
    case OutputFault::CannotCreate: why = "cannot create a file in " + folder; break;
    case OutputFault::NameTooLong: why = "name too long"; break;
    case OutputFault::CannotRename: why = "cannot rename the finished file"; break;
    case OutputFault::CannotLink: why = "cannot link the finished file into " + folder; break;
    case OutputFault::NoFreeName: why = "cannot find a free temporary name in " + folder; break;
    case OutputFault::CannotReadSpool: why = "cannot read the spooled job"; break;
    case OutputFault::CannotWrite: why = "cannot write"; break;
    // Leaves `why` empty, so the text of `error` alone follows the output's name.
    case OutputFault::Failed: break;
    }
    // An error of 0 adds nothing. With CannotWrite and ENOSPC the result is "cannot write: No
    // space left on device". The std::string around strerror is needed because both operands would
    // otherwise be plain char pointers, which cannot be added.
    if (error) why += (why.empty() ? "" : ": ") + std::string(std::strerror(error));
    return "output " + output + ": " + why;
}

std::string ProgressLine(uint64_t pagesRead, uint64_t pagesWritten) {
    // The carriage return goes back to the start of the line and no newline follows, so each
    // progress line overwrites the one before. OneLine would turn that \r into visible text, so
    // this string must not go through the line builders.
    return "\rxpspipe: pages read " + std::to_string(pagesRead) + ", pages written " + std::to_string(pagesWritten);
}

std::string TicketReason(const TicketRefusal& refusal) {
    // When the check could not be made, a stored reason is ignored.
    if (!refusal.checked) return "cannot check it";
    return refusal.reason.empty() ? std::string("not a valid print ticket") : refusal.reason;
}

std::string TicketRefusalText(const std::string& path, const TicketRefusal& refusal) {
    return "ticket " + path + ": " + TicketReason(refusal) + ": " + Words(refusal.hr);
}

std::string JobFailureText(const pipeline::JobFailure& f) {
    using pipeline::FailureKind;
    std::string filter = "filter " + Quoted(f.filter);
    switch (f.kind) {
    case FailureKind::None: break;
    // With a filter, the detail follows its name without a colon, so it has to read on from
    // "filter 'x'". Without one, the detail is the whole message. Load, in contrast, puts a colon
    // between them.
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
    // Reached for FailureKind::None and for values outside the enumeration, so a caller still gets
    // a sentence with the HRESULT.
    return "the job failed: " + Words(f.hr);
}

std::string StageText(const pipeline::StageReport& stage) {
    std::string text = stage.name + ": " + Words(stage.result);
    // Only filters report FilterFinished, so the note is left out for other stages.
    if (stage.isFilter) text += stage.filterFinished ? ", FilterFinished reported" : ", FilterFinished never reported";
    if (!stage.lastPart.empty()) text += ", last part " + stage.lastPart;
    if (!stage.file.empty()) text += ", " + stage.file;
    if (!stage.detail.empty()) text += ", " + stage.detail;
    return text;
}

namespace {

std::string SettingText(const SettingValue& v) {
    // A number is shown bare, a named option in quotes, and for anything else v.text is not used
    // at all. With sizes, a named value reads like "'A4' of 210000 x 297000 microns".
    std::string text = v.number ? v.text : v.named ? Quoted(v.text) : "an option without a name";
    if (!v.width.empty()) text += " of " + v.width + " x " + v.height + " microns";
    return text;
}

}  // namespace

std::string PrinterChangeText(const SettingChange& c) {
    std::string asked = SettingText(c.asked), printing = SettingText(c.printing);
    // This has to come first: the wording below would otherwise say that the printer offers no
    // 'abc' copies, though 'abc' was never a count.
    if (c.numeric && !c.asked.number) return c.setting + " " + asked + " is not a number; printing " + printing;
    // A numeric value goes before the setting, as in "6 pages per sheet"; a named one goes after
    // it, as in "orientation 'Sideways'".
    return "the printer offers no " + (c.numeric ? asked + " " + c.setting : c.setting + " " + asked) + "; printing " +
           printing;
}

std::string OneLine(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // As unsigned char, the bytes of UTF-8 text are 0x80 or more and pass unchanged. As signed
    // char they could be negative and would be taken for control characters below 0x20.
    for (unsigned char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            // A tab is the one character below 0x20 that stays as it is. Others become four
            // characters, such as \x1B for escape, which fit the buffer with their NUL.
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

// The final newline is added after OneLine has run; put in earlier, it would be escaped like any
// other.
std::string ErrorLine(const std::string& text) { return "xpspipe: error: " + OneLine(text) + "\n"; }
std::string MoreLine(const std::string& text) { return "xpspipe:   " + OneLine(text) + "\n"; }
std::string WarningLine(const std::string& text) { return "xpspipe: warning: " + OneLine(text) + "\n"; }

// The text goes out through fputs, not as a printf format, so a '%' in a file name prints as
// itself.
void PrintError(const std::string& text) { std::fputs(ErrorLine(text).c_str(), stderr); }
void PrintMore(const std::string& text) { std::fputs(MoreLine(text).c_str(), stderr); }
void PrintWarning(const std::string& text) { std::fputs(WarningLine(text).c_str(), stderr); }

}  // namespace xpspipe
