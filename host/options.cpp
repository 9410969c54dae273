// Reads the command line of xpspipe into its options; --help and --version.
#include "host/options.h"

#include <cctype>
#include <cstdio>
#include <vector>

#include "host/files.h"
#include "host/messages.h"

#ifndef XPSPIPE_VERSION
// Turns the command line into an Options record and tells the caller whether to go on: 0 to run
// the job, -1 once help or the version has been printed, kExitUsage after an error already
// reported on stderr. ParseArguments goes through the arguments from left to right, takes values
// through two local helpers and checks numbers with ParseDigits and the functions built on it.
// Fields are set as options are met, so a repeated option overwrites the earlier value and a
// failed call can leave the record partly filled.
#define XPSPIPE_VERSION "0"
#endif

namespace xpspipe {
namespace {

// The pieces are joined at compile time, so XPSPIPE_FILTERS_FROM_BIN has to be a string literal.
// The limits and defaults named here are plain text: changing one in the code means changing it
// here too.
const char kUsage[] =
    "usage: xpspipe [options] INPUT.xps -o OUTPUT\n"
    "\n"
    "Runs an XPS or OpenXPS document through the print filter pipeline and writes the bytes\n"
    "for the printer to OUTPUT.\n"
    "\n"
    "options:\n"
    "  -o, --output FILE   where the job's bytes go (written only when the job succeeds); a\n"
    "                      device or FIFO is written in place, - is standard output\n"
    "  --pipeline FILE     the pipeline configuration (default: the built-in one, the same as\n"
    "                      examples/pipeline.xml)\n"
    "  --printer DIR       the printer description folder (default: the built-in printer)\n"
    "  --ticket FILE       the job's print ticket, set on the document sequence in place of\n"
    "                      its own\n"
    "  --filters DIR       the folder of the filter libraries (default: " XPSPIPE_FILTERS_FROM_BIN "\n"
    "                      from the folder of xpspipe when it is there, else that folder)\n"
    "  --trace             enables the filters' trace providers and prints each message as a\n"
    "                      line naming the filter, the event and the time since the job began\n"
    "  --memory-budget MIB part content the pipeline keeps in memory (default: 4); the\n"
    "                      content beyond it waits in a temporary file\n"
    "  --max-depth N       refuses pages whose elements nest deeper than N levels\n"
    "                      (default: 1000)\n"
    "  --max-inflated N    the most bytes the input package may inflate to in all, with an\n"
    "                      optional K, M or G (default: 200 times its size, at least 1G)\n"
    "  --max-attributes N  refuses pages and tickets with an element of more than N\n"
    "                      attributes (default: 2000)\n"
    "  --max-spool N       the most bytes the job may hold in temporary files at once, with\n"
    "                      an optional K, M or G (default: 16G)\n"
    "  --max-output N      the most bytes the job may write to OUTPUT, with an optional K,\n"
    "                      M or G (default: 16G)\n"
    "  --max-ticket-nodes N\n"
    "                      refuses tickets of more than N elements, attributes and other\n"
    "                      nodes (default: 10000)\n"
    "  -h, --help          shows this text\n"
    "  --version           shows the version\n";

}  // namespace

// Accepts decimal digits only: no sign, blank or prefix. *n is written only on success.
bool ParseDigits(const std::string& text, uint64_t max, uint64_t* n) {
    if (text.empty()) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        unsigned digit = static_cast<unsigned>(c - '0');
        // Tests that v * 10 + digit stays within max before computing it, so nothing can overflow.
        // With max 1000000 and v 100000, digit 0 passes (1000000 / 10 is 100000) but digit 1 fails
        // (999999 / 10 is 99999). The first test keeps max - digit from wrapping when max is below
        // 9.
        if (digit > max || v > (max - digit) / 10) return false;
        v = v * 10 + digit;
    }
    *n = v;
    return true;
}

// The && matters: *n is read only once ParseDigits has set it. For "0" the result is false
// although *n is now 0.
bool ParseCount(const std::string& text, uint64_t max, uint64_t* n) { return ParseDigits(text, max, n) && *n >= 1; }

bool ParseByteCount(const std::string& text, uint64_t* out) {
    if (text.empty()) return false;
    unsigned shift = 0;
    // The position in "KMG" gives the shift: K 10, M 20, G 30, in either case. The cast to
    // unsigned char is needed because toupper is undefined for negative values.
    size_t unit = std::string("KMG").find(static_cast<char>(std::toupper(static_cast<unsigned char>(text.back()))));
    if (unit != std::string::npos) shift = 10 * static_cast<unsigned>(unit + 1);
    uint64_t v = 0;
    // Lowering the maximum by the same shift ensures that v << shift loses no bits. "4G" parses 4
    // and gives 4 << 30, or 4294967296. A unit alone, such as "K", leaves no digits and is
    // refused.
    if (!ParseDigits(text.substr(0, text.size() - (shift ? 1 : 0)), UINT64_MAX >> shift, &v)) return false;
    *out = v << shift;
    return v > 0;
}

int ParseArguments(int argc, char** argv, Options* o) {
    std::vector<std::string> positional;
    bool noMoreOptions = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Advancing `i` here makes the loop skip the value. The next argument is taken whatever it
        // looks like, so "-o -" works, and "-o --trace" names a file called "--trace".
        auto value = [&](std::string* target) {
            if (i + 1 >= argc) {
                PrintError(OptionNeedsValueText(a));
                return false;
            }
            *target = argv[++i];
            return true;
        };
        // A limit from 1 to 1000000 `what`.
        auto limit = [&](const char* what, unsigned* target) {
            std::string n;
            if (!value(&n)) return false;
            uint64_t count = 0;
            if (!ParseCount(n, 1000000, &count)) {
                PrintError(OptionNumberText(a, what, 1000000, n));
                return false;
            }
            *target = static_cast<unsigned>(count);
            return true;
        };
        // A lone "-" and an empty argument count as positional, as does everything after "--",
        // which lets an input name begin with a dash.
        if (noMoreOptions || a.empty() || a[0] != '-' || a == "-") {
            positional.push_back(a);
        } else if (a == "--") {
            noMoreOptions = true;
        } else if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            // Returns at once: later arguments are not looked at, and the missing input or output
            // is no error. A bad option further left has already ended the call.
            return -1;
        } else if (a == "--version") {
            std::printf("xpspipe %s\n", XPSPIPE_VERSION);
            return -1;
        } else if (a == "-o" || a == "--output") {
            if (!value(&o->output)) return kExitUsage;
        } else if (a == "--pipeline") {
            if (!value(&o->pipelineFile)) return kExitUsage;
        } else if (a == "--printer") {
            if (!value(&o->printerDir)) return kExitUsage;
        } else if (a == "--ticket") {
            if (!value(&o->ticketFile)) return kExitUsage;
        } else if (a == "--filters") {
            if (!value(&o->filtersDir)) return kExitUsage;
        } else if (a == "--trace") {
            o->trace = true;
        } else if (a == "--memory-budget") {
            std::string text;
            if (!value(&text)) return kExitUsage;
            uint64_t mib = 0;
            if (!ParseCount(text, 1u << 20, &mib)) {
                PrintError(OptionNumberText(a, "MiB", 1u << 20, text));
                return kExitUsage;
            }
            // At most 1048576 MiB gets here, so the product in bytes is at most 2 to the power 40
            // and the 64-bit shift cannot overflow.
            o->memoryBudget = mib << 20;
        } else if (a == "--max-depth") {
            if (!limit("levels", &o->maxDepth)) return kExitUsage;
        } else if (a == "--max-inflated") {
            std::string n;
            if (!value(&n)) return kExitUsage;
            if (!ParseByteCount(n, &o->maxInflated)) {
                PrintError(OptionByteCountText(a, n));
                return kExitUsage;
            }
        } else if (a == "--max-spool" || a == "--max-output") {
            std::string n;
            if (!value(&n)) return kExitUsage;
            // Both options share one check; the option's name picks the field that receives the
            // count.
            if (!ParseByteCount(n, a == "--max-spool" ? &o->maxSpool : &o->maxOutput)) {
                PrintError(OptionByteCountText(a, n));
                return kExitUsage;
            }
        } else if (a == "--max-attributes") {
            if (!limit("attributes", &o->maxAttributes)) return kExitUsage;
        } else if (a == "--max-ticket-nodes") {
            if (!limit("nodes", &o->maxTicketNodes)) return kExitUsage;
        } else {
            PrintError(UnknownOptionText(a));
            return kExitUsage;
        }
    }
    // Checked after the loop because options may stand before or after the input.
    if (positional.size() != 1) {
        PrintError(positional.empty() ? NoInputText() : MoreThanOneInputText());
        return kExitUsage;
    }
    o->input = positional[0];
    // An output given as an empty string counts as missing too.
    if (o->output.empty()) {
        PrintError(NoOutputText());
        return kExitUsage;
    }
    return 0;
}

}  // namespace xpspipe
