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
// Success of a merge whose validation replaced a setting the printer does not support.
constexpr HRESULT S_PT_CONFLICT_RESOLVED = MakeHr(0x00040002u);
// Unknown printer or a printer name that is refused.
constexpr DWORD ERROR_INVALID_PRINTER_NAME = 1801;

// Name of the built-in printer (it also answers "default").
inline constexpr const WCHAR* kPTDefaultPrinterName = u"XPS Filter Printer";

// Namespaces of the Print Schema (their published URIs).
#define PT_PRINT_SCHEMA_FRAMEWORK_URI "http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework"
#define PT_PRINT_SCHEMA_KEYWORDS_URI "http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords"
// The private keywords namespace with its default host; the host in force comes from the
// environment variable XPSFILTER_PRIVATE_NAMESPACE_HOST (see PTPrivateNamespaceUri).
#define PT_DEFAULT_PRIVATE_KEYWORDS_URI "http://schemas.example.com/oru/printing/2006/11/printschemakeywords"

// Printer names: "" is refused; the built-in default printer answers its own name and the
// name "default"; otherwise the printer is a description folder: an absolute path, or a relative
// name (plain segments, no "." or "..") below the search folders, which it may not leave (see
// examples/printers/README.md). Unknown or refused names give
// HRESULT_FROM_WIN32(ERROR_INVALID_PRINTER_NAME); PTGetLastErrorText says why.
HRESULT PTOpenProvider(LPCWSTR printerName, DWORD version, HPTPROVIDER* provider);
HRESULT PTCloseProvider(HPTPROVIDER provider);
// Reads the base and delta tickets from their streams (from the current position), writes the
// merged, validated ticket to `result` (UTF-8). Each Feature, ParameterInit and Property of the
// delta replaces the base's one of the same name (qualified names compared by namespace URI),
// the rest of the base is kept; delta settings outside `scope` are dropped (by keyword prefix:
// a page merge takes Page*, a document merge Document* and Page*, a job merge all). Feature
// options the printer does not list fall back to the base's option, else the printer's default,
// and integer parameters are held to the printer's range: the result is then
// S_PT_CONFLICT_RESOLVED instead of S_OK. A bad base gives E_PRINTTICKET_FORMAT, a bad delta
// E_DELTA_PRINTTICKET_FORMAT; on failure `errorMessage` (free with SysFreeString) says what was
// wrong and nothing is written.
HRESULT PTMergeAndValidatePrintTicket(HPTPROVIDER provider, IStream* baseTicket, IStream* deltaTicket,
                                      EPrintTicketScope scope, IStream* result, BSTR* errorMessage);
// The printer's capabilities with psk:PageImageableSize for the media size and orientation the
// ticket selects (a null ticket: the default ticket's). See examples/printers/README.md.
HRESULT PTGetPrintCapabilities(HPTPROVIDER provider, IStream* ticket, IStream* capabilities,
                               BSTR* errorMessage);
// The printer's default (per-user) ticket, for the host's property bag.
HRESULT PTGetDefaultPrintTicket(HPTPROVIDER provider, IStream* ticket);

// Most nodes (elements, attributes, namespace declarations, texts, comments and processing
// instructions) that a ticket given to the provider may hold: each costs memory in every filter
// that keeps the ticket. A ticket with more is refused, before it is read further, with its
// format error and a text naming the limit. Process-wide; 0 restores the default.
constexpr unsigned kPTDefaultMaxTicketNodes = 10000;
void PTSetMaxTicketNodes(unsigned count);
unsigned PTMaxTicketNodes();

// Folder that printer names are looked up in when they are not absolute (default: none;
// null or "" clears it). The folders of XPSFILTER_PRINTERS (':'-separated) are searched after it.
void PTSetPrinterSearchPath(const char* folder);

// Why the last PTOpenProvider of this thread failed ("" after a success). UTF-8; valid until
// the next PTOpenProvider on the thread.
const char* PTGetLastErrorText();

// URI of the private keywords namespace in force: "http://<host>/oru/printing/2006/11/
// printschemakeywords", host from XPSFILTER_PRIVATE_NAMESPACE_HOST or "schemas.example.com".
// UTF-8, valid until the next call on the thread.
const char* PTPrivateNamespaceUri();
