// What the printer changed of a job ticket: the settings the filters act on, as the job's ticket
// asked for them and as the ticket merged with the printer's capabilities gives them.
#pragma once

#include <string>
#include <vector>

namespace xpspipe {

// One side of a setting: a count, or an option's name (with the media size of a paper option).
struct SettingValue {
    std::string text;     // the count as written (sign and leading zeros dropped), or the name
    bool number = false;  // `text` is a whole number
    bool named = true;    // false: an option without a name
    std::string width, height;  // microns, when a paper option gives them
};

struct SettingChange {
    std::string setting;   // "pages per sheet", "copies", "paper size", ...
    bool numeric = false;  // a count (copies, pages per sheet) rather than a named option
    SettingValue asked, printing;
};

// The settings whose value in `merged` differs from the one `asked` gives, in a fixed order; a
// setting `asked` does not give is left out. `privateUri` is the namespace of the private
// keywords. Tickets that cannot be read give no changes.
std::vector<SettingChange> TicketChanges(const std::string& asked, const std::string& merged,
                                         const std::string& privateUri);

}  // namespace xpspipe
