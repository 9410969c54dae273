// Print-ticket provider over a printer description: open/close, merge and validate,
// capabilities.
#pragma once

#include "platform/com/com.h"

struct PTProviderObject;
using HPTPROVIDER = PTProviderObject*;

enum EPrintTicketScope {
    kPTPageScope = 0,
    kPTDocumentScope = 1,
    kPTJobScope = 2,
};

// Error codes of the provider.
constexpr HRESULT E_PRINTTICKET_FORMAT = MakeHr(0x80040001u);
constexpr HRESULT E_PRINTCAPABILITIES_FORMAT = MakeHr(0x80040002u);
constexpr HRESULT E_DELTA_PRINTTICKET_FORMAT = MakeHr(0x80040003u);

// Printer names: "" is refused; the built-in default printer answers its own name and the
// name "default"; otherwise the printer is looked up as a description folder (see README).
HRESULT PTOpenProvider(LPCWSTR printerName, DWORD version, HPTPROVIDER* provider);
HRESULT PTCloseProvider(HPTPROVIDER provider);
// Reads the base and delta tickets from their streams (from the current position), writes the
// merged, validated ticket to `result`. On failure `errorMessage` (free with SysFreeString) says
// what was wrong.
HRESULT PTMergeAndValidatePrintTicket(HPTPROVIDER provider, IStream* baseTicket, IStream* deltaTicket,
                                      EPrintTicketScope scope, IStream* result, BSTR* errorMessage);
HRESULT PTGetPrintCapabilities(HPTPROVIDER provider, IStream* ticket, IStream* capabilities,
                               BSTR* errorMessage);
// The printer's default (per-user) ticket, for the host's property bag.
HRESULT PTGetDefaultPrintTicket(HPTPROVIDER provider, IStream* ticket);

// Folder that printer names are looked up in when they are not absolute (default: none).
void PTSetPrinterSearchPath(const char* folder);
