// Interfaces of the XPS print filter pipeline: filters, the communicator, the manager control,
// the property bag, XPS part objects and byte streams.
#pragma once

#include "platform/com/com.h"

struct IPrintReadStream;
struct IPrintWriteStream;
struct IPartPrintTicket;
struct IPartThumbnail;
struct IXpsPartIterator;

// The values are spelled out because they cross a binary interface through GetPartCompression and
// SetPartCompression; renumbering one would change what separately built callers mean by it.
enum EXpsCompression {
    Compression_NotCompressed = 0,
    Compression_Normal = 1,
    Compression_Small = 2,
    Compression_Fast = 3,
};

// With int as the underlying type, a cast such as static_cast<EXpsFontOptions>(7) is well defined
// and reaches SetFontOptions as 7, where it can be tested. Without it, the enumerators 0 and 1
// would limit the valid values to 0..1, and the compiler could assume that nothing else arrives.
enum EXpsFontOptions : int {  // fixed type: callers may pass values outside the list
    Font_Normal = 0,
    Font_Obfusticate = 1,
};

// The nonzero values are single bits, and no enumerator has the value 1. The underlying type is
// not fixed, but the highest value, 8, makes 0..15 representable, so a combination such as 2 | 4 =
// 6 is still a valid value of the type.
enum EXpsFontRestriction {
    Xps_Restricted_Font_Installable = 0,
    Xps_Restricted_Font_NoEmbedding = 2,
    Xps_Restricted_Font_PreviewPrint = 4,
    Xps_Restricted_Font_Editable = 8,
};

// ---- byte streams ----------------------------------------------------------------------------
struct IPrintReadStream : IUnknown {
    static constexpr GUID kIid = {0x3F6A472B, 0x4B3A, 0x4B6D, {0xB7, 0x72, 0x1D, 0x27, 0xC0, 0x2C, 0x64, 0x2A}};
    // origin is STREAM_SEEK_SET, STREAM_SEEK_CUR or STREAM_SEEK_END.
    virtual HRESULT Seek(LONGLONG move, DWORD origin, ULONGLONG* newPosition) = 0;
    // Reads up to cb bytes; *eof becomes TRUE once the end has been reached (0 bytes read).
    virtual HRESULT ReadBytes(void* buffer, ULONG cb, ULONG* read, BOOL* eof) = 0;
};

// There is no Seek, so content is written front to back; a change to earlier bytes means writing
// the whole content again.
struct IPrintWriteStream : IUnknown {
    static constexpr GUID kIid = {0xC3002CBB, 0x143C, 0x4BF9, {0xA6, 0x46, 0xCB, 0xB8, 0x28, 0x10, 0xD4, 0xF2}};
    virtual HRESULT WriteBytes(const void* buffer, ULONG cb, ULONG* written) = 0;
    // Ends the stream; for a part, its new content replaces the old one now.
    virtual HRESULT Close() = 0;
};

struct IPrintReadStreamFactory : IUnknown {
    static constexpr GUID kIid = {0xACB971E3, 0xDF8D, 0x4FC2, {0xBE, 0xE6, 0x06, 0x09, 0xD1, 0x5F, 0x3C, 0xF9}};
    virtual HRESULT GetStream(IPrintReadStream** stream) = 0;
};

// ---- parts -----------------------------------------------------------------------------------
struct IPartBase : IUnknown {
    static constexpr GUID kIid = {0x36D51E28, 0x369E, 0x43BA, {0xA6, 0x66, 0x95, 0x40, 0xC6, 0x2C, 0x3F, 0x58}};
    // These four methods come first in the vtable of each interface derived from IPartBase. Adding
    // or reordering one here shifts the methods of IPartFont, IPartImage, IPartThumbnail and
    // IFixedPage as well, and breaks callers built against the old layout.
    virtual HRESULT GetUri(BSTR* uri) = 0;
    virtual HRESULT GetStream(IPrintReadStream** stream) = 0;
    virtual HRESULT GetPartCompression(EXpsCompression* compression) = 0;
    virtual HRESULT SetPartCompression(EXpsCompression compression) = 0;
};

// Adds no methods, so the interface id alone tells a ticket from other parts. The id must be
// declared again here: without it, IPartPrintTicket::kIid would still compile but name the id of
// IPartBase, and a query for a ticket would ask for any part.
struct IPartPrintTicket : IPartBase {
    static constexpr GUID kIid = {0x4A0F50F6, 0xF9A2, 0x41F0, {0x99, 0xE7, 0x5A, 0xE9, 0x55, 0xBE, 0x8E, 0x9E}};
};

struct IPartFont : IPartBase {
    static constexpr GUID kIid = {0xE07FE0AB, 0x1124, 0x43D0, {0xA8, 0x65, 0xE8, 0xFF, 0xB6, 0xA3, 0xEA, 0x82}};
    // The restriction can only be read and has no setter, while the options of SetFontOptions can
    // only be set and have no getter.
    virtual HRESULT GetFontProperties(BSTR* contentType, EXpsFontRestriction* restriction) = 0;
    virtual HRESULT SetFontContent(BSTR contentType) = 0;
    virtual HRESULT SetFontOptions(EXpsFontOptions options) = 0;
};

struct IPartImage : IPartBase {
    static constexpr GUID kIid = {0x91196C79, 0xFE24, 0x468E, {0xA2, 0x85, 0x5C, 0x3D, 0x86, 0x3C, 0x67, 0x36}};
    virtual HRESULT GetImageProperties(BSTR* contentType) = 0;
    virtual HRESULT SetImageContent(BSTR contentType) = 0;
};

struct IPartThumbnail : IPartBase {
    static constexpr GUID kIid = {0xCF55FD96, 0x36C4, 0x4E42, {0x8A, 0x39, 0x8D, 0x34, 0x65, 0x06, 0xAF, 0xA4}};
    virtual HRESULT GetThumbnailProperties(BSTR* contentType) = 0;
    virtual HRESULT SetThumbnailContent(BSTR contentType) = 0;
};

struct IPartColorProfile : IPartBase {
    static constexpr GUID kIid = {0xE980BDBB, 0xA2B2, 0x4464, {0x98, 0xA4, 0x2B, 0x57, 0x70, 0x6E, 0x35, 0x9F}};
};

struct IPartResourceDictionary : IPartBase {
    static constexpr GUID kIid = {0x31BB93A8, 0xDC6B, 0x41AB, {0x82, 0x8B, 0x6D, 0x70, 0x93, 0x68, 0xE7, 0xBF}};
};

// Walks the resource parts of one fixed page.
struct IXpsPartIterator : IUnknown {
    static constexpr GUID kIid = {0x61C95D52, 0x0BB2, 0x465A, {0x94, 0x11, 0xA5, 0x95, 0x48, 0x62, 0xFC, 0xF1}};
    // Current does not advance and Next reports nothing, so a walk tests IsDone before each
    // Current. For two resources: Reset, IsDone FALSE, Current, Next, IsDone FALSE, Current, Next,
    // IsDone TRUE.
    virtual void Reset() = 0;
    virtual HRESULT Current(BSTR* uri, IUnknown** part) = 0;
    virtual BOOL IsDone() = 0;
    virtual void Next() = 0;
};

struct IFixedPage : IPartBase {
    static constexpr GUID kIid = {0x3D9F6448, 0x7E95, 0x4CB5, {0x94, 0xFB, 0x01, 0x80, 0xC2, 0x88, 0x3A, 0x57}};
    // HRESULT_FROM_WIN32(ERROR_NOT_FOUND) when the page has no ticket.
    virtual HRESULT GetPrintTicket(IPartPrintTicket** ticket) = 0;
    // The part comes back untyped; the caller queries it for the kind it needs, such as IPartFont,
    // and releases both pointers.
    virtual HRESULT GetPagePart(LPCWSTR uri, IUnknown** part) = 0;
    // The inherited GetStream reads the page and this stream replaces it. The replacement happens
    // at Close, so a page can be read while its new markup is being written.
    virtual HRESULT GetWriteStream(IPrintWriteStream** stream) = 0;
    virtual HRESULT SetPrintTicket(IPartPrintTicket* ticket) = 0;
    virtual HRESULT SetPagePart(IUnknown* part) = 0;
    virtual HRESULT DeleteResource(LPCWSTR uri) = 0;
    virtual HRESULT GetXpsPartIterator(IXpsPartIterator** iterator) = 0;
};

// Derives from IUnknown and not from IPartBase, so it offers no stream and no compression, only a
// name and a ticket. Tickets exist at three levels: sequence, document and page.
struct IFixedDocument : IUnknown {
    static constexpr GUID kIid = {0xF222CA9F, 0x9968, 0x4DB9, {0x81, 0xBD, 0xAB, 0xAE, 0xBF, 0x15, 0xF9, 0x3F}};
    virtual HRESULT GetUri(BSTR* uri) = 0;
    virtual HRESULT GetPrintTicket(IPartPrintTicket** ticket) = 0;
    virtual HRESULT SetPrintTicket(IPartPrintTicket* ticket) = 0;
};

struct IFixedDocumentSequence : IUnknown {
    static constexpr GUID kIid = {0x8028D181, 0x2C32, 0x4249, {0x84, 0x93, 0x1B, 0xFB, 0x22, 0x04, 0x55, 0x74}};
    virtual HRESULT GetUri(BSTR* uri) = 0;
    virtual HRESULT GetPrintTicket(IPartPrintTicket** ticket) = 0;
    virtual HRESULT SetPrintTicket(IPartPrintTicket* ticket) = 0;
};

struct IXpsDocument : IUnknown {
    static constexpr GUID kIid = {0xE8D907DB, 0x62A9, 0x4A95, {0xAB, 0xE7, 0xE0, 0x17, 0x63, 0xDD, 0x30, 0xF8}};
    virtual HRESULT GetThumbnail(IPartThumbnail** thumbnail) = 0;
    virtual HRESULT SetThumbnail(IPartThumbnail* thumbnail) = 0;
};

// ---- provider and consumer -------------------------------------------------------------------
struct IXpsDocumentProvider : IUnknown {
    static constexpr GUID kIid = {0xB8CF8530, 0x5562, 0x47C4, {0xAB, 0x67, 0xB1, 0xF6, 0x9E, 0xCF, 0x96, 0x1E}};
    // S_OK with a null part when there are no more parts.
    virtual HRESULT GetXpsPart(IUnknown** part) = 0;
};

struct IXpsDocumentConsumer : IUnknown {
    static constexpr GUID kIid = {0x4368D8A2, 0x4181, 0x4A9F, {0xB2, 0x95, 0x3D, 0x9A, 0x38, 0xBB, 0x9B, 0xA0}};
    // Takes the untyped pointer as GetXpsPart delivers it, so a filter can pass on a part whose
    // kind it does not handle. The null that ends the provider's parts is not a part to send; it
    // is the cue for CloseSender.
    virtual HRESULT SendXpsUnknown(IUnknown* unknown) = 0;
    virtual HRESULT SendXpsDocument(IXpsDocument* document) = 0;
    virtual HRESULT SendFixedDocumentSequence(IFixedDocumentSequence* sequence) = 0;
    virtual HRESULT SendFixedDocument(IFixedDocument* document) = 0;
    // Neither this call nor IFixedPage names the parent document, so the order of sends matters:
    // the sequence, then a document, then its pages.
    virtual HRESULT SendFixedPage(IFixedPage* page) = 0;
    virtual HRESULT CloseSender() = 0;
    // A new part of the kind `riid` (IFixedPage, IPartPrintTicket, IPartFont, IPartImage, ...)
    // named `uri`; its content is what is written to the stream until it is closed.
    virtual HRESULT GetNewEmptyPart(LPCWSTR uri, REFIID riid, void** part,
                                    IPrintWriteStream** stream) = 0;
};

// ---- pipeline --------------------------------------------------------------------------------
struct IImgErrorInfo : IUnknown {
    static constexpr GUID kIid = {0x24CFC501, 0x4729, 0x4A63, {0x8B, 0xFE, 0xAC, 0x35, 0x94, 0x3A, 0x6B, 0x3E}};
};

// Both results are void**, so the compiler cannot check their use. Treat them as IUnknown and
// query for the interface wanted; a direct cast to the wrong one would call through a foreign
// vtable.
struct IInterFilterCommunicator : IUnknown {
    static constexpr GUID kIid = {0xBD058932, 0x6ACD, 0x44FB, {0xB2, 0x3F, 0xEB, 0x0E, 0x79, 0x1B, 0xCE, 0x8D}};
    // The returned object answers IXpsDocumentProvider or IPrintReadStream (IUnknown-based).
    virtual HRESULT RequestReader(void** reader) = 0;
    // The returned object answers IXpsDocumentConsumer or IPrintWriteStream.
    virtual HRESULT RequestWriter(void** writer) = 0;
};

struct IPrintPipelineManagerControl : IUnknown {
    static constexpr GUID kIid = {0x0BF05089, 0x1E87, 0x4F07, {0x92, 0x47, 0xB0, 0xD6, 0xF8, 0xD9, 0x76, 0x1A}};
    // IImgErrorInfo declares no methods of its own, so the failure has to be expressed in the
    // reason code.
    virtual HRESULT RequestShutdown(HRESULT reason, IImgErrorInfo* errorInfo) = 0;
    virtual HRESULT FilterFinished() = 0;
};

struct IPrintPipelinePropertyBag : IUnknown {
    static constexpr GUID kIid = {0x680A2E5D, 0xE04A, 0x4A4B, {0xA0, 0x83, 0xEE, 0xFA, 0xBF, 0x8E, 0xF6, 0x5C}};
    virtual HRESULT AddProperty(LPCWSTR name, const VARIANT* value) = 0;
    // HRESULT_FROM_WIN32(ERROR_NOT_FOUND) for an unknown name; the caller owns the copy.
    virtual HRESULT GetProperty(LPCWSTR name, VARIANT* value) = 0;
    // Returns a BOOL, not an HRESULT: SUCCEEDED would accept both TRUE (1) and FALSE (0).
    virtual BOOL DeleteProperty(LPCWSTR name) = 0;
};

struct IPrintPipelineFilter : IUnknown {
    static constexpr GUID kIid = {0xCDB62FC0, 0x8BED, 0x434E, {0x86, 0xFB, 0xA2, 0xCA, 0xE5, 0x5F, 0x19, 0xEA}};
    // StartOperation takes no parameters, so a filter must keep what it needs from these three
    // pointers, with a reference of its own on each one it stores.
    virtual HRESULT InitializeFilter(IInterFilterCommunicator* communicator,
                                     IPrintPipelinePropertyBag* propertyBag,
                                     IPrintPipelineManagerControl* control) = 0;
    // Declared before StartOperation although it is called after it. The declaration order fixes
    // the vtable slots, so sorting the methods by call order would make existing callers start a
    // filter when they mean to shut it down.
    virtual HRESULT ShutdownOperation() = 0;
    virtual HRESULT StartOperation() = 0;
};

// These are references to the kIid members, not copies, so the two spellings cannot drift apart.
// Not every interface has such a name; IPartImage and IXpsPartIterator, for example, are reached
// through kIid.
inline constexpr const IID& IID_IPrintPipelineFilter = IPrintPipelineFilter::kIid;
inline constexpr const IID& IID_IXpsDocumentProvider = IXpsDocumentProvider::kIid;
inline constexpr const IID& IID_IXpsDocumentConsumer = IXpsDocumentConsumer::kIid;
inline constexpr const IID& IID_IXpsDocument = IXpsDocument::kIid;
inline constexpr const IID& IID_IFixedDocumentSequence = IFixedDocumentSequence::kIid;
inline constexpr const IID& IID_IFixedDocument = IFixedDocument::kIid;
inline constexpr const IID& IID_IFixedPage = IFixedPage::kIid;
inline constexpr const IID& IID_IPartBase = IPartBase::kIid;
inline constexpr const IID& IID_IPartPrintTicket = IPartPrintTicket::kIid;
inline constexpr const IID& IID_IPartFont = IPartFont::kIid;
inline constexpr const IID& IID_IPrintReadStream = IPrintReadStream::kIid;
inline constexpr const IID& IID_IPrintWriteStream = IPrintWriteStream::kIid;
inline constexpr const IID& IID_IPrintReadStreamFactory = IPrintReadStreamFactory::kIid;

// Property names of the pipeline's property bag.
inline constexpr const WCHAR* kPropertyPerUserPrintTicket = u"PerUserPrintTicket";
// The u prefix gives 16-bit characters, as WCHAR requires here; an L literal has another type and
// would not convert.
inline constexpr const WCHAR* kPropertyPrinterName = u"PrinterName";
