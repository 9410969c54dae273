// The printer of the job: its default ticket, the job ticket's check and merge, and the check of
// the document's own tickets.
#include "host/printer.h"

#include <sys/stat.h>
#include <vector>

#include "host/files.h"
#include "host/messages.h"
#include "host/ticket_changes.h"
#include "platform/pipeline/package/package_internal.h"

namespace xpspipe {
namespace {

// All of a stream from its start.
HRESULT ReadStream(IStream* stream, std::string* bytes) {
    LARGE_INTEGER zero{};
    // The stream stands wherever its last user left it, usually behind the last byte written, so
    // reading starts with a rewind.
    HRESULT hr = stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    char buf[65536];
    while (SUCCEEDED(hr)) {
        ULONG got = 0;
        hr = stream->Read(buf, sizeof buf, &got);
        // A successful read of no bytes is the end. On a failure `bytes` keeps what was read so
        // far, so callers must look at the result first.
        if (FAILED(hr) || got == 0) break;
        bytes->append(buf, got);
    }
    return hr;
}

// A ticket merged into the printer's default ticket as the filters will: false, with the
// merge's reason, when the merge refuses it. `merged`, when given, receives the merged ticket.
bool CheckTicketMerges(HPTPROVIDER provider, const std::string& base, const std::string& ticket,
                       TicketRefusal* refusal, std::string* merged = nullptr) {
    ComPtr<IStream> baseStream, deltaStream, result;
    HRESULT hr = CreateStreamOnHGlobal(nullptr, TRUE, &baseStream);
    if (SUCCEEDED(hr)) hr = CreateStreamOnHGlobal(nullptr, TRUE, &deltaStream);
    if (SUCCEEDED(hr)) hr = CreateStreamOnHGlobal(nullptr, TRUE, &result);
    ULONG written = 0;
    if (SUCCEEDED(hr)) hr = baseStream->Write(base.data(), static_cast<ULONG>(base.size()), &written);
    if (SUCCEEDED(hr)) hr = deltaStream->Write(ticket.data(), static_cast<ULONG>(ticket.size()), &written);
    LARGE_INTEGER zero{};
    // The writes left both streams at their ends; the merge is to read them from the first byte.
    if (SUCCEEDED(hr)) hr = baseStream->Seek(zero, STREAM_SEEK_SET, nullptr);
    if (SUCCEEDED(hr)) hr = deltaStream->Seek(zero, STREAM_SEEK_SET, nullptr);
    if (FAILED(hr)) {
        *refusal = TicketRefusal{hr, false, ""};
        return false;
    }
    BSTR message = nullptr;
    hr = PTMergeAndValidatePrintTicket(provider, baseStream, deltaStream, kPTJobScope, result, &message);
    // The text is copied before the BSTR is freed, and freed before the result is tested, so both
    // outcomes release it. SysFreeString accepts null.
    std::string why = message ? pipeline::Narrow(message) : "";
    SysFreeString(message);
    // The true here marks a refusal by the merge itself, with its reason; the false above marks
    // streams that could not be prepared.
    if (FAILED(hr)) {
        *refusal = TicketRefusal{hr, true, why};
        return false;
    }
    // The ticket is accepted even when the result cannot be read back; `merged` is then emptied so
    // that no half-read ticket reaches the caller.
    if (merged && FAILED(ReadStream(result, merged))) merged->clear();
    return true;
}

}  // namespace

bool CheckTicket(const std::string& bytes, const std::string& path, std::string* error) {
    // Blank input gets a message of its own instead of the scanner's complaint about a missing
    // root.
    if (bytes.find_first_not_of(" \t\r\n") == std::string::npos) {
        *error = TicketEmptyText(path);
        return false;
    }
    std::string root;
    xpspackage::XmlScanner scanner([&root](std::string_view local, std::string_view, const std::vector<xpspackage::XmlAttr>&,
                                           int depth) {
        // Depth 0 is the root element; the elements inside it have greater depths and leave `root`
        // alone.
        if (depth == 0) root = local;
    });
    // The second call passes no bytes and marks the end of the input, so that a ticket cut off in
    // the middle is refused too.
    if (!scanner.Feed(bytes.data(), bytes.size(), false) || !scanner.Feed(nullptr, 0, true)) {
        *error = TicketFaultText(path, scanner.Error());
        return false;
    }
    if (root != "PrintTicket") {
        *error = TicketNotPrintTicketText(path);
        return false;
    }
    return true;
}

bool SetUpPrinter(const std::string& printerDir, const std::string& jobTicket, const std::string& ticketPath,
                  IPrintPipelinePropertyBag* bag, PrinterProvider* provider, std::string* defaultTicket,
                  std::string* error) {
    std::u16string name = kPTDefaultPrinterName;
    std::string label = PrinterLabel(printerDir);
    if (!printerDir.empty()) {
        // The resolved path becomes the printer's name, both for opening the provider here and for
        // the filters in the property bag, so both mean the same folder.
        std::string real = RealPath(printerDir);
        struct stat st {};
        if (real.empty() || ::stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            *error = FileText(FileRole::Printer, printerDir, FileFault::NotAFolder);
            return false;
        }
        name = pipeline::Widen(real);
    }
    HPTPROVIDER opened = nullptr;
    HRESULT hr = PTOpenProvider(name.c_str(), 1, &opened);
    if (FAILED(hr)) {
        *error = PrinterOpenText(label, PTGetLastErrorText(), hr);
        return false;
    }
    // From here on each return closes the provider through its holder. The wrapping comes after
    // the check above, so a failed open is never passed to PTCloseProvider.
    PrinterProvider open(opened, PTCloseProvider);
    ComPtr<IStream> ticket;
    hr = CreateStreamOnHGlobal(nullptr, TRUE, &ticket);
    if (SUCCEEDED(hr)) hr = PTGetDefaultPrintTicket(opened, ticket);
    std::string bytes;
    if (SUCCEEDED(hr)) hr = ReadStream(ticket, &bytes);
    if (FAILED(hr)) {
        *error = PrinterDefaultTicketText(label, hr);
        return false;
    }
    TicketRefusal refusal;
    std::string merged;
    // Without a job ticket there is nothing to merge and the default ticket stands. With one,
    // `merged` is kept for the comparison that yields the warnings.
    bool merges = jobTicket.empty() || CheckTicketMerges(opened, bytes, jobTicket, &refusal, &merged);
    if (!merges) {
        *error = TicketRefusalText(ticketPath, refusal);
        return false;
    }
    // What the printer changed of the job's ticket, said once for the job.
    if (!jobTicket.empty())
        for (const SettingChange& c : TicketChanges(jobTicket, merged, PTPrivateNamespaceUri()))
            PrintWarning(PrinterChangeText(c));
    ComPtr<IPrintReadStreamFactory> factory;
    // The bag receives the printer's default ticket, not the merged one. The job's ticket travels
    // separately in JobOptions, and the filters do the merge themselves.
    hr = pipeline::NewReadStreamFactory(bytes.data(), bytes.size(), &factory);
    if (SUCCEEDED(hr)) {
        ComVariant v(static_cast<IUnknown*>(factory.Get()));
        hr = bag->AddProperty(kPropertyPerUserPrintTicket, &v);
    }
    if (SUCCEEDED(hr)) {
        ComVariant v(name.c_str());
        hr = bag->AddProperty(kPropertyPrinterName, &v);
    }
    // Catches a failure of any step since the factory was made, as each step runs only when the
    // one before it succeeded.
    if (FAILED(hr)) {
        *error = PropertyBagText(hr);
        return false;
    }
    *provider = std::move(open);
    *defaultTicket = bytes;
    // The provider and default ticket are handed over only at this point, so a failed set-up
    // leaves the caller's values untouched.
    return true;
}

bool TicketChecker::Check(const std::string& ticket, std::string* why) {
    TicketRefusal refusal;
    // The base is always the printer's default ticket, so each document ticket is judged alone,
    // whatever was checked before it. No merged text is asked for, since only the verdict counts.
    if (CheckTicketMerges(provider_.get(), base_, ticket, &refusal)) return true;
    // The reader names the part and gives its own code.
    *why = TicketReason(refusal);
    return false;
}

}  // namespace xpspipe
