// What the printer changed of a job ticket: the settings the filters act on, as the job's ticket
// asked for them and as the ticket merged with the printer's capabilities gives them.
#pragma once

#include <string>
#include <vector>

namespace xpspipe {

struct SettingChange {
    std::string setting;   // "pages per sheet", "copies", "paper size", ...
    std::string asked;     // as the message shows it: a number, or a name in quotes
    std::string printing;  // the same for what will be printed
    bool numeric = false;        // a count (copies, pages per sheet) rather than a named option
    bool askedIsNumber = false;  // a count that the ticket gives as a number
};

// The settings whose value in `merged` differs from the one `asked` gives, in a fixed order; a
// setting `asked` does not give is left out. `privateUri` is the namespace of the private
// keywords. Tickets that cannot be read give no changes.
std::vector<SettingChange> TicketChanges(const std::string& asked, const std::string& merged,
                                         const std::string& privateUri);

}  // namespace xpspipe
