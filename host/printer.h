// The printer of the job and the print tickets checked against it before the filters see them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/pipeline/runtime.h"
#include "platform/printticket/printticket.h"

namespace xpspipe {

// Print tickets are a few kilobytes; every page merges the job's ticket again, so a huge one
// makes every page slow. The document's own tickets are held to the same bound.
constexpr uint64_t kTicketLimit = 1u << 20;

// A print ticket must at least be well-formed XML with a PrintTicket root element; read by the
// scanner that reads the package's parts, so that its faults are named as theirs are.
bool CheckTicket(const std::string& bytes, const std::string& path, std::string* error);

// The printer's provider, open, and closed with its last holder.
using PrinterProvider = std::shared_ptr<PTProviderObject>;

// The printer's default ticket and name for the property bag; the job ticket, when there is
// one, is checked against it, and what the printer changes of it is printed as warnings.
// `provider` receives the printer's provider, left open for the document's tickets.
bool SetUpPrinter(const std::string& printerDir, const std::string& jobTicket, const std::string& ticketPath,
                  IPrintPipelinePropertyBag* bag, PrinterProvider* provider, std::string* defaultTicket,
                  std::string* error);

// Checks the print tickets of the document as the filters will merge them, on the reader's
// thread, so that a ticket the merge refuses is named with the reason (a filter only reports a
// failure code).
class TicketChecker {
public:
    TicketChecker(PrinterProvider provider, std::string base) : provider_(std::move(provider)), base_(std::move(base)) {}
    bool Check(const std::string& ticket, std::string* why);

private:
    PrinterProvider provider_;
    std::string base_;
};

}  // namespace xpspipe
