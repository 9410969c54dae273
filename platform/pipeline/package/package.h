// XPS package reader and writer: an .xps/.oxps file into pipeline parts, and parts back into
// a package. Both stream: the reader hands on one page and its new resources at a time, the
// writer deflates each part's content into a temporary archive file as it arrives. Per part
// both keep only what the ZIP central directory needs until the end.
#pragma once

#include "platform/pipeline/interfaces.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// Failure codes of the package reader and writer (the error text says what was wrong).
inline constexpr HRESULT kPackageErrorFormat = HRESULT_FROM_WIN32(ERROR_BAD_FORMAT);       // not a ZIP, bad markup, bad structure
inline constexpr HRESULT kPackageErrorCorrupt = HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT);    // CRC or size mismatch, truncated entry
inline constexpr HRESULT kPackageErrorMissing = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);       // a referenced part is missing
inline constexpr HRESULT kPackageErrorPartName = HRESULT_FROM_WIN32(ERROR_INVALID_NAME);   // a name leaves the package, is invalid, is used twice
inline constexpr HRESULT kPackageErrorTooLarge = HRESULT_FROM_WIN32(223);                  // ERROR_FILE_TOO_LARGE: inflation limits
inline constexpr HRESULT kPackageErrorCancelled = HRESULT_FROM_WIN32(ERROR_CANCELLED);     // the cancel flag was set

// Optional interface of a font part: the options last set with SetFontOptions. The writer asks
// a font part for it; a part without it is obfuscated when its content type is the obfuscated
// font type.
struct IPartFontOptions : IUnknown {
    static constexpr GUID kIid = {0x7C3B1E52, 0x9A4D, 0x4F1E, {0x8B, 0x6A, 0x2D, 0x51, 0x0C, 0x94, 0xE3, 0x7F}};
    virtual HRESULT GetFontOptions(EXpsFontOptions* options) = 0;
};
inline constexpr const IID& IID_IPartFontOptions = IPartFontOptions::kIid;

enum class XpsFlavor {
    Auto,     // writer: OpenXPS when the first page uses the OpenXPS namespace, else XPS
    Xps,      // schemas.microsoft.com/xps/2005/06 relationship types
    OpenXps,  // schemas.openxps.org/oxps/v1.0 relationship types
};

struct PackageReadOptions {
    // When not empty: the bytes of a print ticket that replaces the sequence's ticket (the job
    // ticket). It becomes a part named jobTicketUri.
    std::string jobTicket;
    const WCHAR* jobTicketUri = u"/Metadata/Job_PT.xml";
    // Called after each page has been sent, with the number of pages sent so far.
    std::function<void(unsigned pagesRead)> onPage;
    // When set and true, reading stops before the next part with kPackageErrorCancelled.
    const std::atomic<bool>* cancel = nullptr;
    // Inflation limits, checked while inflating (the header sizes are not trusted): a part may
    // not grow beyond maxPartBytes, nor beyond maxRatio times its compressed size once it is
    // larger than ratioFloorBytes. The floor lies above what a real page's markup comes to:
    // below it, what the package may inflate to in all (maxPackageBytes) is the bound.
    uint64_t maxPartBytes = 1ull << 31;
    uint32_t maxRatio = 256;
    uint64_t ratioFloorBytes = 32ull << 20;
    // Bytes the whole read may inflate, over all parts (a part read again counts again); 0:
    // DefaultPackageInflateLimit of the package file's size.
    uint64_t maxPackageBytes = 0;
    // Shared resources (fonts, images, ...) are kept to be attached to later pages while their
    // content adds up to at most this many bytes; one dropped from the cache and used again is
    // made again under the same name (the writer writes a name once). A resource or ticket
    // that only one relationship in the package names leaves the cache once its page is sent.
    uint64_t resourceCacheBytes = 64ull << 20;
    // Set by the reader: the flavour of the package read.
    XpsFlavor* flavorRead = nullptr;
    // When set: called with the bytes of each print ticket of the package (read once each, at
    // most ticketCheckBytes) before it is sent; false fails the read with kPackageErrorFormat,
    // naming the ticket and `why`.
    std::function<bool(const std::string& ticket, std::string* why)> checkTicket;
    uint64_t ticketCheckBytes = 16ull << 20;
};

// The default limit on what one package may inflate to: 200 times its size (far above what
// markup and images compress by), and at least 1 GiB.
inline uint64_t DefaultPackageInflateLimit(uint64_t packageBytes) {
    constexpr uint64_t kFloor = 1ull << 30, kRatio = 200;
    return packageBytes > kFloor / kRatio ? (packageBytes > UINT64_MAX / kRatio ? UINT64_MAX : packageBytes * kRatio) : kFloor;
}

struct PackageWriteOptions {
    // Folder of the spool and archive temporary files; empty: $TMPDIR, else /tmp.
    std::string tempFolder;
    XpsFlavor flavor = XpsFlavor::Auto;
    // Called after each page has been taken, with the number of pages so far.
    std::function<void(unsigned pagesWritten)> onPage;
    const std::atomic<bool>* cancel = nullptr;
    // Compression of parts that ask for Compression_Normal (deflate level 1-9, 0 zlib's default).
    int deflateLevel = 0;
};

// A failure of the reader, as fields.
struct PackageFailure {
    std::string file;    // the package read
    std::string part;    // the part it concerns, when the reader knows it ("" otherwise)
    std::string detail;  // what was wrong, in words (it names the part too)
};

// Reads the package at `path` and sends its parts to `sink` in document order:
//   IXpsDocument (uri "/", with its thumbnail when the package has one),
//   IFixedDocumentSequence (with its print ticket),
//   for each document: IFixedDocument (with its ticket), then each IFixedPage (with its ticket
//   and its resources attached with SetPagePart).
// Parts are made with sink->GetNewEmptyPart(part name, riid, &part, &stream), riid being one of
// IID_IXpsDocument, IID_IFixedDocumentSequence, IID_IFixedDocument, IID_IFixedPage,
// IID_IPartPrintTicket, IPartFont::kIid, IPartImage::kIid, IPartColorProfile::kIid,
// IPartResourceDictionary::kIid, IPartThumbnail::kIid; the content is written to the stream,
// which is then closed (for the document, sequence and fixed documents it is closed empty: the
// writer makes their markup again). Fonts arrive de-obfuscated, with SetFontContent(content
// type of the package) and, when they were obfuscated, SetFontOptions(Font_Obfusticate);
// images and thumbnails get SetImageContent/SetThumbnailContent. Part names are the package's
// names ("/Documents/1/Pages/1.fpage"). CloseSender is not called (the caller does).
// On failure: a failed HRESULT (kPackageError* or the sink's), `*error` (when not null) says
// what was wrong and names the part; the parts sent before stay sent.
HRESULT ReadXpsPackage(const char* path, IXpsDocumentConsumer* sink, const PackageReadOptions& options,
                       std::string* error);
// The same, with the failure as fields in `*failure` (when not null).
HRESULT ReadXpsPackage(const char* path, IXpsDocumentConsumer* sink, const PackageReadOptions& options,
                       PackageFailure* failure);

// Takes parts from `source` until it gives a null part and writes them as an XPS package to
// `out` (which is not closed). Each part is written once under its name; pages are written in
// the order they arrive, each document's pages after it; tickets at every level, resources
// with RequiredResource relationships, thumbnails; fonts obfuscated when their options (or
// their content type) ask it, with the key from the GUID in the part name.
// Each part is deflated into a temporary archive file as it arrives (no part is kept in
// memory); at the end [Content_Types].xml and the package relationships, then the archive
// file in 64 KiB blocks, then the central directory go to `out`. Temporary files are unlinked
// as soon as they are made.
HRESULT WriteXpsPackage(IXpsDocumentProvider* source, IPrintWriteStream* out, const PackageWriteOptions& options,
                        std::string* error);

// Helpers shared by the reader, the writer and tests.
namespace xpspackage {
// The 16-byte key of an obfuscated font from the GUID in its part name (the last segment
// without its extension, with or without braces and hyphens); false when there is none.
bool FontKeyFromPartName(const std::string& partName, uint8_t key[16]);
// XORs the first 32 bytes of `data` (when present) with the key; its own inverse.
void ObfuscateFontHead(uint8_t* data, size_t size, const uint8_t key[16]);
// The comparison key of a part name: percent-decoded and ASCII letters folded to lower case.
// Two names with one key name the same part.
std::string PartKey(std::string_view name);
}  // namespace xpspackage
