// The words xpspipe prints for failures and warnings: every record of what went wrong is put
// into text here, and only here.
#pragma once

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

}  // namespace xpspipe
