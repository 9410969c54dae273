// The built-in default printer: the files of examples/printers/default, embedded at build time.
#pragma once

#include <cstddef>

namespace pt::builtin {
extern const unsigned char kPrinterXml[];
extern const size_t kPrinterXmlSize;
extern const unsigned char kCapabilitiesXml[];
extern const size_t kCapabilitiesXmlSize;
extern const unsigned char kDefaultTicketXml[];
extern const size_t kDefaultTicketXmlSize;
}  // namespace pt::builtin
