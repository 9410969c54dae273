// The print-ticket provider's entry points.
#include "platform/printticket/printticket.h"

#include <atomic>
#include <initializer_list>
#include <mutex>
#include <new>
#include <set>
#include <type_traits>

#include "platform/printticket/pt_cache.h"
#include "platform/printticket/pt_internal.h"
#include "platform/xml/msxml.h"

// Turns printer names into provider handles and, through an open handle, merges print tickets,
// lists print capabilities and hands out the default ticket, with streams for input and output.
// PTOpenProvider has to come first; it records the handle in a process-wide set that the other
// handle calls check before they touch the object. Merging and capabilities read their input
// whole, look for a kept answer under a key made of the input bytes and parse settings, and parse
// only when there is none. Errors raised on the way become an HRESULT and a text in Guard.
struct PTProviderObject {
    std::unique_ptr<pt::Printer> printer;
};

namespace {

std::mutex gHandlesMutex;
// The open handles. An entry is added by PTOpenProvider and removed by PTCloseProvider, both under
// gHandlesMutex.
std::set<const PTProviderObject*> gHandles;
// Written only by PTOpenProvider; the calls with an `errorMessage` parameter report their text
// there instead. Being per thread, it is not disturbed by an open on another thread.
thread_local std::string tLastError;
thread_local std::string tPrivateUri;

bool IsLive(const PTProviderObject* p) {
    std::lock_guard<std::mutex> lock(gHandlesMutex);
    // Only the pointer value is compared and nothing is read through it, so a handle that was
    // closed or never came from here can be tested too.
    return p && gHandles.count(p) != 0;
}

// Runs `body`, turning the provider's errors into an HRESULT and an error text.
template <class Body>
HRESULT Guard(std::string* errorText, Body body) {
    try {
        return body();
    } catch (const pt::Error& e) {
        *errorText = e.text;
        return e.hr;
    } catch (const std::bad_alloc&) {
        *errorText = "out of memory";
        return E_OUTOFMEMORY;
    } catch (const ComError& e) {
        *errorText = "out of memory";
        return e.hr;
    } catch (const std::exception& e) {
        *errorText = e.what();
        return E_FAIL;
    } catch (...) {
        *errorText = "unexpected failure";
        return E_FAIL;
    }
}

void SetErrorMessage(BSTR* errorMessage, HRESULT hr, const std::string& text) {
    // Success codes other than S_OK, such as a merge's resolved conflict, give no message either;
    // the pointer then stays null as the entry point set it.
    if (!errorMessage || SUCCEEDED(hr)) return;
    *errorMessage = pt::Utf8ToBstr(text.empty() ? std::string("the operation failed") : text);
}

std::atomic<unsigned> gMaxTicketNodes{kPTDefaultMaxTicketNodes};

pt::XmlDoc ParseTicket(const std::string& bytes, const char* what, HRESULT hrOnFail) {
    // Both steps fail with the caller's code, which is how a bad base ticket and a bad delta
    // ticket stay distinguishable. The node limit is read anew for each parse, so a change applies
    // from the next one on.
    pt::XmlDoc doc = pt::ParseXml(bytes, what, hrOnFail, gMaxTicketNodes.load());
    pt::CheckDocument(doc.get(), pt::DocKind::Ticket, what, hrOnFail);
    return doc;
}

// Every setting that can change what a ticket's parse answers: the XML library's and the
// provider's own. The cache keys on the whole record (its bytes), so a setting added here keys it.
struct TicketParseSettings {
    XmlParseSettings xml;
    uint32_t maxTicketNodes;
    static TicketParseSettings Current() { return {XmlParseSettings::Current(), gMaxTicketNodes.load()}; }
    bool operator==(const TicketParseSettings&) const = default;
    std::string Key() const { return std::string(reinterpret_cast<const char*>(this), sizeof *this); }
};
// Padding bytes may differ between two equal records, and the same call would then miss its kept
// answer. A new field that brings padding stops the build here.
static_assert(std::has_unique_object_representations_v<TicketParseSettings>, "Key() holds every field and no padding");

// The cache key of a call: its kind, the parse settings and the private namespace in force, and
// its inputs.
std::string AnswerKey(const char* kind, const TicketParseSettings& settings, std::initializer_list<const std::string*> inputs) {
    std::string key(kind);
    pt::AppendKeyField(&key, settings.Key());
    pt::AppendKeyField(&key, pt::PrivateNamespaceUri());
    for (const std::string* input : inputs) pt::AppendKeyField(&key, *input);
    return key;
}

// The kept answer for the call, else `compute`'s, kept for the next call with the same inputs
// and settings. Only successes are kept, and only when the settings did not change while
// `compute` ran; a failure is raised again on every call.
template <class Compute>
pt::CachedAnswer Answer(const pt::Printer& printer, const char* kind, std::initializer_list<const std::string*> inputs,
                        Compute compute) {
    // Taken before the lookup so that the key and the check after `compute` speak of the same
    // settings. If the node limit goes from 1000 to 2000 while `compute` runs, the parse may have
    // used either, so the answer is returned but not kept under the key for 1000.
    const TicketParseSettings settings = TicketParseSettings::Current();
    const std::string key = AnswerKey(kind, settings, inputs);
    pt::CachedAnswer answer;
    if (pt::CacheFind(printer.identity, key, &answer)) return answer;
    answer = compute();
    if (TicketParseSettings::Current() == settings) pt::CacheStore(printer.identity, key, answer);
    return answer;
}

}  // namespace

HRESULT PTOpenProvider(LPCWSTR printerName, DWORD version, HPTPROVIDER* provider) {
    tLastError.clear();
    if (!provider) {
        tLastError = "no place for the provider handle";
        return E_POINTER;
    }
    *provider = nullptr;
    return Guard(&tLastError, [&]() -> HRESULT {
        if (!printerName || !*printerName) pt::Fail(E_INVALIDARG, "the printer name is empty");
        if (version != 1) pt::Fail(E_INVALIDARG, "provider version " + std::to_string(version) + " is not supported (expected 1)");
        auto object = std::make_unique<PTProviderObject>();
        object->printer = pt::OpenPrinter(Utf16ToUtf8(printerName));
        {
            // The object stays in the unique_ptr until the set has it: if the insert throws, the
            // object is freed and the caller's handle remains null.
            std::lock_guard<std::mutex> lock(gHandlesMutex);
            gHandles.insert(object.get());
        }
        *provider = object.release();
        return S_OK;
    });
}

HRESULT PTCloseProvider(HPTPROVIDER provider) {
    {
        std::lock_guard<std::mutex> lock(gHandlesMutex);
        // The erase decides who closes: of two threads closing the same handle, one removes the
        // entry and goes on to delete, the other gets E_HANDLE.
        if (!provider || gHandles.erase(provider) == 0) return E_HANDLE;
    }
    delete provider;
    return S_OK;
}

HRESULT PTMergeAndValidatePrintTicket(HPTPROVIDER provider, IStream* baseTicket, IStream* deltaTicket,
                                      EPrintTicketScope scope, IStream* result, BSTR* errorMessage) {
    if (errorMessage) *errorMessage = nullptr;
    std::string text;
    HRESULT hr = Guard(&text, [&]() -> HRESULT {
        if (!IsLive(provider)) pt::Fail(E_HANDLE, "the provider handle is not open");
        if (!baseTicket || !deltaTicket || !result) pt::Fail(E_POINTER, "a ticket stream is missing");
        if (scope != kPTPageScope && scope != kPTDocumentScope && scope != kPTJobScope)
            pt::Fail(E_INVALIDARG, "the merge scope " + std::to_string(static_cast<int>(scope)) +
                                       " is not page (0), document (1) or job (2)");
        // Both streams are read before the cache is asked, because their bytes are part of the
        // key. A kept answer therefore spares the parsing and merging, not the reading.
        const std::string baseBytes = pt::ReadStream(baseTicket, "base print ticket", E_PRINTTICKET_FORMAT);
        const std::string deltaBytes = pt::ReadStream(deltaTicket, "delta print ticket", E_DELTA_PRINTTICKET_FORMAT);
        // The scope is part of the kind, since the same two tickets may merge differently in each:
        // job scope (2) gives "M2". The check above keeps it to a single digit.
        const char kind[] = {'M', static_cast<char>('0' + scope), 0};
        const pt::CachedAnswer answer =
            Answer(*provider->printer, kind, {&baseBytes, &deltaBytes}, [&]() {
                pt::XmlDoc base = ParseTicket(baseBytes, "base print ticket", E_PRINTTICKET_FORMAT);
                pt::XmlDoc delta = ParseTicket(deltaBytes, "delta print ticket", E_DELTA_PRINTTICKET_FORMAT);
                bool conflicts = false;
                pt::XmlDoc merged = pt::MergeTickets(*provider->printer, base.get(), delta.get(), scope, &conflicts);
                // The code is kept with the bytes, so a repeated merge that had conflicts reports
                // S_PT_CONFLICT_RESOLVED again without merging.
                return pt::CachedAnswer{conflicts ? S_PT_CONFLICT_RESOLVED : S_OK,
                                        std::make_shared<const std::string>(pt::Serialize(merged.get()))};
            });
        // Nothing is written until the whole answer exists, so a failed parse or merge leaves
        // `result` untouched.
        pt::WriteStream(result, *answer.bytes);
        return answer.hr;
    });
    SetErrorMessage(errorMessage, hr, text);
    return hr;
}

HRESULT PTGetPrintCapabilities(HPTPROVIDER provider, IStream* ticket, IStream* capabilities, BSTR* errorMessage) {
    if (errorMessage) *errorMessage = nullptr;
    std::string text;
    HRESULT hr = Guard(&text, [&]() -> HRESULT {
        if (!IsLive(provider)) pt::Fail(E_HANDLE, "the provider handle is not open");
        if (!capabilities) pt::Fail(E_POINTER, "the capabilities stream is missing");
        std::string ticketBytes;
        if (ticket) ticketBytes = pt::ReadStream(ticket, "print ticket", E_PRINTTICKET_FORMAT);
        // "C0" and "C1" keep a missing ticket apart from an empty stream, as both give empty
        // ticketBytes. Without a ticket the printer's default is used, and that enters the key
        // only through printer.identity.
        const pt::CachedAnswer answer =
            Answer(*provider->printer, ticket ? "C1" : "C0", {&ticketBytes}, [&]() {
                pt::XmlDoc doc;
                if (ticket) doc = ParseTicket(ticketBytes, "print ticket", E_PRINTTICKET_FORMAT);
                // Borrowed from `doc` or from the printer, so it must not be freed here.
                xmlDoc* selected = doc ? doc.get() : provider->printer->defaultTicket.get();
                pt::XmlDoc caps = pt::CapabilitiesFor(*provider->printer, selected);
                return pt::CachedAnswer{S_OK, std::make_shared<const std::string>(pt::Serialize(caps.get()))};
            });
        pt::WriteStream(capabilities, *answer.bytes);
        return S_OK;
    });
    SetErrorMessage(errorMessage, hr, text);
    return hr;
}

HRESULT PTGetDefaultPrintTicket(HPTPROVIDER provider, IStream* ticket) {
    std::string text;
    // There is no parameter for a message, so `text` is dropped and the caller learns only the
    // code.
    return Guard(&text, [&]() -> HRESULT {
        if (!IsLive(provider)) pt::Fail(E_HANDLE, "the provider handle is not open");
        if (!ticket) pt::Fail(E_POINTER, "the ticket stream is missing");
        pt::WriteStream(ticket, pt::Serialize(provider->printer->defaultTicket.get()));
        return S_OK;
    });
}

void PTSetPrinterSearchPath(const char* folder) { pt::SetSearchPath(folder); }

// Kept answers stay: their keys hold the limit they were computed under.
void PTSetMaxTicketNodes(unsigned count) { gMaxTicketNodes = count ? count : kPTDefaultMaxTicketNodes; }

unsigned PTMaxTicketNodes() { return gMaxTicketNodes.load(); }

// The pointer holds until this thread calls PTOpenProvider again or ends; the text is empty after
// a successful open.
const char* PTGetLastErrorText() { return tLastError.c_str(); }

const char* PTPrivateNamespaceUri() {
    // The copy in thread storage keeps the returned pointer usable after the call, until this
    // thread asks again or ends.
    tPrivateUri = pt::PrivateNamespaceUri();
    return tPrivateUri.c_str();
}
