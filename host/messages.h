// The words xpspipe prints for failures and warnings: every record of what went wrong is put
// into text here, and only here.
#pragma once

#include <cstdint>
#include <string>

#include "host/ticket_changes.h"
#include "platform/pipeline/runtime.h"

namespace xpspipe {

// Why the print-ticket merge refused a ticket.
struct TicketRefusal {
    HRESULT hr = S_OK;
    bool checked = true;  // false: the check itself could not be made
    std::string reason;   // the merge's own words ("" when it gave none)
};

// A value the user gave (an option's value, a name from a file), as every message quotes it:
// 'VALUE'.
std::string Quoted(const std::string& value);

// Usage errors.
std::string UnknownOptionText(const std::string& option);     // "unknown option --x (see xpspipe --help)"
std::string OptionNeedsValueText(const std::string& option);  // "option -o needs a value"
// "option --max-depth needs a whole number of levels from 1 to 1000000, not 'x'".
std::string OptionNumberText(const std::string& option, const std::string& unit, uint64_t max, const std::string& value);
// "option --max-inflated needs a byte count such as 2000000000 or 4G, not 'x'".
std::string OptionByteCountText(const std::string& option, const std::string& value);
std::string NoInputText();           // "no input document (see xpspipe --help)"
std::string MoreThanOneInputText();  // "more than one input document"
std::string NoOutputText();          // "no output file: give -o OUTPUT"

// What is wrong with a file or folder the job names.
enum class FileFault {
    System,           // `detail` is the errno
    NotARegularFile,
    TooLarge,         // `detail` is the limit in bytes
    ReadError,
    NotAFolder,
};
// What the file or folder is to the job.
enum class FileRole { Input, Ticket, PipelineConfiguration, Printer, FiltersFolder };
// "ROLE PATH: <fault>": "input in.xps: No such file or directory", "ticket job.xml: larger than
// 1048576 bytes", "filters folder lib: not a folder".
std::string FileText(FileRole role, const std::string& path, FileFault fault, uint64_t detail = 0);
// "filter 'x': library x.so is not in FOLDER".
std::string LibraryMissingText(const std::string& filter, const std::string& library, const std::string& folder);
// "ticket PATH: <what the scanner found>", "ticket PATH: the ticket is empty", "ticket PATH:
// the root element is not a PrintTicket".
std::string TicketFaultText(const std::string& path, const std::string& fault);
std::string TicketEmptyText(const std::string& path);
std::string TicketNotPrintTicketText(const std::string& path);
// "the built-in printer" or "printer DIR".
std::string PrinterLabel(const std::string& printerDir);
// "LABEL: cannot open it: <why>: <HRESULT>", "LABEL: cannot read its default print ticket: ...".
std::string PrinterOpenText(const std::string& label, const std::string& why, HRESULT hr);
std::string PrinterDefaultTicketText(const std::string& label, HRESULT hr);
std::string PropertyBagText(HRESULT hr);  // "cannot fill the property bag: <HRESULT>"
std::string OutOfMemoryText();            // "out of memory"

// What is wrong with the output, or with writing it.
enum class OutputFault {
    IsTheInput,
    IsAFolder,
    LinkToFifo,
    LinkToDevice,
    LinkToSocket,
    LinkToOther,
    NoReader,         // a FIFO nobody reads
    Changed,          // not what was checked when it was opened
    CannotOpen,
    CannotSpool,      // in `folder`
    CannotCreate,     // in `folder`
    NameTooLong,
    CannotRename,
    CannotLink,       // into `folder`
    NoFreeName,       // in `folder`
    CannotReadSpool,
    CannotWrite,
    Failed,           // only the errno says what
};
// How the output is named in messages: its path, or "standard output" for "-".
std::string OutputLabel(const std::string& path);
// "output OUTPUT: <fault>[: <strerror(error)>]"; OUTPUT is a path or "standard output".
std::string OutputText(const std::string& output, OutputFault fault, int error = 0, const std::string& folder = "");

// The progress shown on a terminal: "\rxpspipe: pages read N, pages written M".
std::string ProgressLine(uint64_t pagesRead, uint64_t pagesWritten);

// "typed xsd:integer but holds ..." / "not a valid print ticket" / "cannot check it".
std::string TicketReason(const TicketRefusal& refusal);
// "ticket PATH: <reason>: <HRESULT>".
std::string TicketRefusalText(const std::string& path, const TicketRefusal& refusal);

// "reading the document: FILE: <detail>: <HRESULT>", "filter 'x' failed on part P: ...",
// "writing the package: ...", "filter 'x' never reported FilterFinished", ...
std::string JobFailureText(const pipeline::JobFailure& failure);
// One stage's report: "colfilt: E_FAIL (0x80004005), FilterFinished reported, last part P".
std::string StageText(const pipeline::StageReport& stage);

// "the printer offers no 6 pages per sheet; printing 1", "copies 'abc' is not a number;
// printing 1", "the printer offers no orientation 'Sideways'; printing 'Portrait'".
std::string PrinterChangeText(const SettingChange& change);

// The lines on stderr.
// Control characters of TEXT (which may quote the input) are written as \n, \r or \xHH, so
// that every message stays one line of its own.
std::string OneLine(const std::string& text);
std::string ErrorLine(const std::string& text);    // "xpspipe: error: TEXT\n"
std::string MoreLine(const std::string& text);     // "xpspipe:   TEXT\n"
std::string WarningLine(const std::string& text);  // "xpspipe: warning: TEXT\n"
// Each writes its line to stderr.
void PrintError(const std::string& text);
void PrintMore(const std::string& text);
void PrintWarning(const std::string& text);

}  // namespace xpspipe
