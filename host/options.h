// The command line of xpspipe: its options, their numbers, and the exit statuses.
#pragma once

#include <cstdint>
#include <string>

#include "platform/pipeline/runtime.h"

namespace xpspipe {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

struct Options {
    std::string input, output, pipelineFile, printerDir, ticketFile, filtersDir;
    bool trace = false;
    uint64_t memoryBudget = 0;  // bytes; 0 for the default
    unsigned maxDepth = 0;  // 0: the XML library's default
    uint64_t maxInflated = 0;  // 0: the reader's default
    unsigned maxAttributes = 0;  // 0: the XML library's default
    uint64_t maxSpool = pipeline::kDefaultSpoolBudget;
    uint64_t maxOutput = pipeline::kDefaultOutputBudget;
    unsigned maxTicketNodes = 0;  // 0: the provider's default
};

// Digits only, and no larger than max; false otherwise (empty, a sign, junk, too large).
bool ParseDigits(const std::string& text, uint64_t max, uint64_t* n);
// A whole number from 1 to max, digits only; false otherwise.
bool ParseCount(const std::string& text, uint64_t max, uint64_t* n);
// A byte count: digits with an optional K, M or G (powers of 1024); false when it is not one or
// does not fit in 64 bits.
bool ParseByteCount(const std::string& text, uint64_t* out);

// 0 to go on, -1 after --help or --version, otherwise the exit status of a usage error (which
// is printed).
int ParseArguments(int argc, char** argv, Options* o);

}  // namespace xpspipe
