// Internals shared by the package reader and writer: failures, part names, markup constants,
// the XML scanner over libxml2's SAX push parser.
#pragma once

#include "platform/pipeline/package/package.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace xpspackage {

inline constexpr const char* kNsContentTypes = "http://schemas.openxmlformats.org/package/2006/content-types";
inline constexpr const char* kNsRelationships = "http://schemas.openxmlformats.org/package/2006/relationships";
inline constexpr const char* kNsXps = "http://schemas.microsoft.com/xps/2005/06";
inline constexpr const char* kNsOpenXps = "http://schemas.openxps.org/oxps/v1.0";
inline constexpr const char* kNsPrintSchema = "http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework";

inline constexpr const char* kRelFixedRepXps = "http://schemas.microsoft.com/xps/2005/06/fixedrepresentation";
inline constexpr const char* kRelFixedRepOxps = "http://schemas.openxps.org/oxps/v1.0/fixedrepresentation";
inline constexpr const char* kRelResourceXps = "http://schemas.microsoft.com/xps/2005/06/required-resource";
inline constexpr const char* kRelResourceOxps = "http://schemas.openxps.org/oxps/v1.0/required-resource";
inline constexpr const char* kRelTicketXps = "http://schemas.microsoft.com/xps/2005/06/printticket";
inline constexpr const char* kRelTicketOxps = "http://schemas.openxps.org/oxps/v1.0/printticket";
inline constexpr const char* kRelThumbnail = "http://schemas.openxmlformats.org/package/2006/relationships/metadata/thumbnail";

inline constexpr const char* kCtRelationships = "application/vnd.openxmlformats-package.relationships+xml";
inline constexpr const char* kCtSequence = "application/vnd.ms-package.xps-fixeddocumentsequence+xml";
inline constexpr const char* kCtDocument = "application/vnd.ms-package.xps-fixeddocument+xml";
inline constexpr const char* kCtPage = "application/vnd.ms-package.xps-fixedpage+xml";
inline constexpr const char* kCtTicket = "application/vnd.ms-printing.printticket+xml";
inline constexpr const char* kCtObfuscatedFont = "application/vnd.ms-package.obfuscated-opentype";
inline constexpr const char* kCtFont = "application/vnd.ms-opentype";
inline constexpr const char* kCtColorProfile = "application/vnd.ms-color.iccprofile";
inline constexpr const char* kCtDictionary = "application/vnd.ms-package.xps-resourcedictionary+xml";

// ---- failures --------------------------------------------------------------------------------
// What stops the reader or the writer: a result code and a message naming what was wrong.
struct Failure {
    HRESULT hr;
    std::string message;
    std::string part;  // the part it concerns, when known
};

[[noreturn]] inline void Fail(HRESULT hr, std::string message) { throw Failure{hr, std::move(message), {}}; }
[[noreturn]] inline void FailPart(HRESULT hr, std::string_view part, std::string message) {
    throw Failure{hr, std::move(message), std::string(part)};
}

// A name quoted for a message.
inline std::string Q(std::string_view s) { return "'" + std::string(s) + "'"; }

// Runs `work` (the whole read or write) and turns what it throws into the call's result, with
// the message and the part in `*failure` (when not null); `unexpected` is the message for an
// unknown throw.
template <class Work>
HRESULT RunPackageJob(PackageFailure* failure, const char* unexpected, Work&& work) {
    auto say = [&](const std::string& m) {
        if (failure) failure->detail = m;
    };
    try {
        work();
        return S_OK;
    } catch (const Failure& f) {
        say(f.message);
        if (failure) failure->part = f.part;
        return FAILED(f.hr) ? f.hr : E_FAIL;
    } catch (const std::bad_alloc&) {
        say("out of memory");
        return E_OUTOFMEMORY;
    } catch (const ComError& e) {
        say("out of memory");
        return FAILED(e.hr) ? e.hr : E_OUTOFMEMORY;
    } catch (...) {
        say(unexpected);
        return E_FAIL;
    }
}

// The same, with the message only in `*error` (when not null).
template <class Work>
HRESULT RunPackageJob(std::string* error, const char* unexpected, Work&& work) {
    PackageFailure failure;
    HRESULT hr = RunPackageJob(&failure, unexpected, std::forward<Work>(work));
    if (error && FAILED(hr)) *error = failure.detail;
    return hr;
}

// A 64 KiB work buffer, left uninitialised. The thread keeps a few given back for the next ones.
class WorkBuffer {
public:
    WorkBuffer();
    ~WorkBuffer();
    WorkBuffer(const WorkBuffer&) = delete;
    WorkBuffer& operator=(const WorkBuffer&) = delete;
    char* data() { return bytes_.get(); }
    static constexpr size_t size() { return 64 * 1024; }

private:
    std::unique_ptr<char[]> bytes_;
};

// ---- text ------------------------------------------------------------------------------------
std::string ToLowerAscii(std::string_view s);
bool EqualsNoCase(std::string_view a, std::string_view b);
std::string Utf8FromWide(const WCHAR* s);
std::u16string WideFromUtf8(std::string_view s);
std::string EscapeXmlAttr(std::string_view s);
std::string HrText(HRESULT hr);

// ---- part names ------------------------------------------------------------------------------
// Resolves a URI reference (a relationship Target, a Source, a markup URI; no fragment) against
// the part `base` ("/" for the package) by ResolveReference. False, with a reason in `why`,
// when the reference is not a part name of this package (absolute URI, network path, climbing
// above the root, query or fragment, folder, invalid segment or character).
bool ResolvePartName(std::string_view base, std::string_view reference, std::string* out, std::string* why);
// Checks a part name handed to the writer and gives its ZIP item name (without the leading
// slash; characters outside the URI set percent-encoded). False with a reason otherwise.
bool ZipNameForPart(std::string_view name, std::string* zipName, std::string* why);
// PartKey(name) == key, without making the key.
bool HasPartKey(std::string_view name, std::string_view key);
// "/a/b/c.x" -> "/a/b/_rels/c.x.rels"; "/" -> "/_rels/.rels".
std::string RelsNameFor(std::string_view partName);
// Extension of the last segment without the dot ("" when none).
std::string ExtensionOf(std::string_view name);

// ---- XML -------------------------------------------------------------------------------------
struct XmlAttr {
    std::string_view local;
    std::string_view ns;
    std::string_view value;
};

// A SAX scanner: well-formedness checked by libxml2, no DTD (a DOCTYPE is refused), no entity
// declarations, no network. Reports start elements with their depth (0 for the root).
class XmlScanner {
public:
    using StartFn = std::function<void(std::string_view local, std::string_view ns,
                                       const std::vector<XmlAttr>& attrs, int depth)>;
    explicit XmlScanner(StartFn onStart);
    ~XmlScanner();
    XmlScanner(const XmlScanner&) = delete;
    XmlScanner& operator=(const XmlScanner&) = delete;
    // Feeds the next bytes; `last` on the final call. False once the markup is malformed or the
    // callback called Fail; Error() says why.
    bool Feed(const char* data, size_t size, bool last);
    // Stops the scan with a reason of the caller's (from inside the callback too).
    void Fail(const std::string& why);
    // Stops scanning without an error (the caller has seen what it needed).
    void Stop();
    bool Failed() const { return failed_; }
    bool Stopped() const { return stopped_; }
    bool SawRoot() const { return sawRoot_; }
    const std::string& Error() const { return error_; }
    // Inside the callback: the namespace prefix of the element started ("" when none) and the
    // line it is on.
    std::string_view Prefix() const { return prefix_; }
    int Line() const;

private:
    struct Impl;
    friend struct Impl;
    std::unique_ptr<Impl> impl_;
    StartFn onStart_;
    bool failed_ = false;
    bool stopped_ = false;
    bool sawRoot_ = false;
    int depth_ = 0;
    std::string_view prefix_;
    std::string error_;
};

}  // namespace xpspackage
