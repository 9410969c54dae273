// The PJL filter: spools the finished job from its input stream into a temporary file, then
// writes to its output a PJL job around it, with the paper of the "PaperSize" property.
#pragma once

#include <cstddef>

#include "platform/com/com.h"
#include "xpsfilter/filters/pjlfilt/PackageFilter.h"

// One row of the paper table: a Print Schema media-size option and its PJL paper word.
struct PjlPaperRow {
    const WCHAR* optionName;
    const char* paperWord;
};
extern const PjlPaperRow kPjlPaperTable[18];

// Option name used when "PaperSize" cannot be read.
inline constexpr const WCHAR* kPjlDefaultPaper = u"NorthAmericaLetter";
inline constexpr const WCHAR* kPaperSizeProperty = u"PaperSize";
inline constexpr const WCHAR* kPjlSpoolPrefix = u"KSPJL";
inline constexpr unsigned long kPjlTransferBytes = 65536;

// Envelope pieces.
inline constexpr char kPjlJobHeader[] = "\x1B%-12345X@PJL JOB\n";
inline constexpr char kPjlPaperFormat[] = "@PJL SET PAPER=%s\n";
inline constexpr char kPjlEnterLanguage[] = "@PJL ENTER LANGUAGE=XPS\n";
inline constexpr char kPjlTrailer[] = "\x1B%-12345X@PJL EOJ\n\x1B%-12345X";

// The PJL paper word for an option name into word (size bytes, terminated, truncated at
// size - 1); the empty word when no row matches (case-sensitive). E_OUTOFMEMORY when a
// comparison string cannot be had.
HRESULT LookUpPjlPaper(const WCHAR* optionName, char* word, size_t size);

class CPjlFilter : public CPackageFilter {
public:
    CPjlFilter();
    ~CPjlFilter() override;

    // The whole job on the calling thread.
    HRESULT StartOperation() override;

private:
    HRESULT RunJob();
};
