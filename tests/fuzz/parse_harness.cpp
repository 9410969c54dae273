// Runs the parsers of the platform libraries over files, one process for many inputs, for
// tests/fuzz/fuzz_parsers.py and the replay tests. It only says what each parser answered.
//   parse_harness MODE FILE...    MODE: sax, dom, ptmerge, ptcaps, package, zipdiff
// Prints one line per file: "<file> <hresult> <error text>". zipdiff reads the archive with the
// package reader's ZIP layer and with libzip and answers E_UNEXPECTED where libzip refuses and
// the ZIP layer does not (tests/support/ZipOracle.h).
// Built with PARSE_HARNESS_FUZZ_MODE defined, it is instead the libFuzzer target of that mode,
// and with PARSE_HARNESS_LIBFUZZER too, libFuzzer gives the main.
#include "platform/com/com.h"
#include "platform/pipeline/package/package.h"
#include "platform/pipeline/runtime.h"
#include "platform/printticket/printticket.h"
#include "platform/xml/msxml.h"
#include "tests/support/ZipOracle.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

[[maybe_unused]] std::string FileBytes(const char* path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

ComPtr<IStream> MemoryStream(const std::string& bytes) {
    ComPtr<IStream> s;
    if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &s))) return nullptr;
    ULONG written = 0;
    if (!bytes.empty()) s->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
    LARGE_INTEGER zero{};
    s->Seek(zero, STREAM_SEEK_SET, nullptr);
    return s;
}

// Touches every name, attribute and text the reader hands over.
class Walker : public ComObject<ISAXContentHandler> {
public:
    size_t seen = 0;
    HRESULT putDocumentLocator(ISAXLocator*) override { return S_OK; }
    HRESULT startDocument() override { return S_OK; }
    HRESULT endDocument() override { return S_OK; }
    HRESULT startPrefixMapping(const WCHAR* p, int pl, const WCHAR* u, int ul) override { return Touch(p, pl) + Touch(u, ul); }
    HRESULT endPrefixMapping(const WCHAR* p, int pl) override { return Touch(p, pl); }
    HRESULT startElement(const WCHAR* u, int ul, const WCHAR* l, int ll, const WCHAR* q, int ql, ISAXAttributes* a) override {
        TouchEnds(u, ul);
        Touch(l, ll);
        Touch(q, ql);
        int n = 0;
        if (!a || FAILED(a->getLength(&n))) return E_FAIL;
        for (int i = 0; i < n; ++i) {
            const WCHAR *au, *al, *aq, *v;
            int auL, alL, aqL, vL;
            if (FAILED(a->getName(i, &au, &auL, &al, &alL, &aq, &aqL)) || FAILED(a->getValue(i, &v, &vL))) return E_FAIL;
            TouchEnds(au, auL);
            Touch(al, alL);
            Touch(aq, aqL);
            Touch(v, vL);
        }
        return S_OK;
    }
    HRESULT endElement(const WCHAR* u, int ul, const WCHAR* l, int ll, const WCHAR* q, int ql) override {
        return TouchEnds(u, ul) + Touch(l, ll) + Touch(q, ql);
    }
    HRESULT characters(const WCHAR* c, int cl) override { return Touch(c, cl); }
    HRESULT ignorableWhitespace(const WCHAR* c, int cl) override { return Touch(c, cl); }
    HRESULT processingInstruction(const WCHAR* t, int tl, const WCHAR* d, int dl) override { return Touch(t, tl) + Touch(d, dl); }
    HRESULT skippedEntity(const WCHAR* n, int nl) override { return Touch(n, nl); }

private:
    HRESULT Touch(const WCHAR* s, int n) {
        if (n < 0 || (n > 0 && !s)) return E_FAIL;
        for (int i = 0; i < n; ++i) seen += s[i];
        return S_OK;
    }
    // Namespace names come again with every element and attribute that uses them (and are read
    // whole where they are declared): their two ends show the range is readable.
    HRESULT TouchEnds(const WCHAR* s, int n) {
        if (n <= 128) return Touch(s, n);
        return Touch(s, 64) + Touch(s + n - 64, 64);
    }
};

// Takes every part and keeps none.
class DropConsumer : public ComObject<IXpsDocumentConsumer> {
public:
    HRESULT SendXpsUnknown(IUnknown*) override { return S_OK; }
    HRESULT SendXpsDocument(IXpsDocument*) override { return S_OK; }
    HRESULT SendFixedDocumentSequence(IFixedDocumentSequence*) override { return S_OK; }
    HRESULT SendFixedDocument(IFixedDocument*) override { return S_OK; }
    HRESULT SendFixedPage(IFixedPage*) override { return S_OK; }
    HRESULT CloseSender() override { return S_OK; }
    HRESULT GetNewEmptyPart(LPCWSTR uri, REFIID riid, void** part, IPrintWriteStream** stream) override {
        return pipeline::NewPart(uri, riid, part, stream);
    }
};

std::string Take(BSTR b) {
    std::string s = b ? pipeline::Narrow(b) : "";
    SysFreeString(b);
    return s;
}

// `bytes` are the input; the package reader reads them from `path`.
HRESULT RunOne(const std::string& mode, const std::string& bytes, const char* path, HPTPROVIDER provider,
               const std::string& base, std::string* why) {
    if (mode == "sax") {
        ComPtr<ISAXXMLReader> reader;
        HRESULT hr = CoCreateInstance(CLSID_SAXXMLReader60, nullptr, CLSCTX_ALL, uuidof<ISAXXMLReader>(),
                                      reinterpret_cast<void**>(&reader));
        if (FAILED(hr)) return hr;
        auto* walker = new Walker;
        reader->putContentHandler(walker);
        walker->Release();
        ComVariant v(static_cast<IUnknown*>(MemoryStream(bytes).Get()));
        hr = reader->parse(v);
        if (FAILED(hr)) *why = XmlLastErrorText();
        return hr;
    }
    if (mode == "dom") {
        ComPtr<IXMLDOMDocument2> doc;
        HRESULT hr = CoCreateInstance(CLSID_DOMDocument60, nullptr, CLSCTX_ALL, uuidof<IXMLDOMDocument2>(),
                                      reinterpret_cast<void**>(&doc));
        if (FAILED(hr)) return hr;
        ComVariant v(static_cast<IUnknown*>(MemoryStream(bytes).Get()));
        VARIANT_BOOL ok = VARIANT_FALSE;
        hr = doc->load(v, &ok);
        if (hr != S_OK || ok != VARIANT_TRUE) {
            *why = XmlLastErrorText();
            return FAILED(hr) ? hr : S_FALSE;
        }
        ComBstr all(u"//*|//@*");
        ComPtr<IXMLDOMNodeList> list;
        hr = doc->selectNodes(all.Get(), &list);
        if (FAILED(hr)) return hr;
        LONG n = 0;
        list->get_length(&n);
        for (LONG i = 0; i < n && i < 2000; ++i) {
            ComPtr<IXMLDOMNode> node;
            if (FAILED(list->get_item(i, &node)) || !node) return E_FAIL;
            BSTR name = nullptr, text = nullptr;
            node->get_nodeName(&name);
            node->get_text(&text);
            SysFreeString(name);
            SysFreeString(text);
        }
        BSTR xml = nullptr;
        hr = doc->get_xml(&xml);
        SysFreeString(xml);
        return hr;
    }
    if (mode == "ptmerge") {
        HRESULT last = S_OK;
        for (EPrintTicketScope scope : {kPTPageScope, kPTDocumentScope, kPTJobScope}) {
            ComPtr<IStream> result = MemoryStream("");
            BSTR message = nullptr;
            HRESULT hr = PTMergeAndValidatePrintTicket(provider, MemoryStream(base), MemoryStream(bytes), scope, result, &message);
            std::string text = Take(message);
            if (FAILED(hr)) {
                *why = text;
                last = hr;
                continue;
            }
            // The result must merge again as a base.
            BSTR again = nullptr;
            ComPtr<IStream> result2 = MemoryStream("");
            LARGE_INTEGER zero{};
            result->Seek(zero, STREAM_SEEK_SET, nullptr);
            HRESULT hr2 = PTMergeAndValidatePrintTicket(provider, result, MemoryStream(base), scope, result2, &again);
            std::string text2 = Take(again);
            if (FAILED(hr2)) {
                *why = "its merged ticket does not merge again: " + text2;
                return E_UNEXPECTED;
            }
        }
        return last;
    }
    if (mode == "ptcaps") {
        ComPtr<IStream> caps = MemoryStream("");
        BSTR message = nullptr;
        HRESULT hr = PTGetPrintCapabilities(provider, MemoryStream(bytes), caps, &message);
        *why = Take(message);
        return hr;
    }
    if (mode == "package") {
        auto* sink = new DropConsumer;
        PackageReadOptions options;
        options.resourceCacheBytes = 16u << 20;
        HRESULT hr = ReadXpsPackage(path, sink, options, why);
        sink->Release();
        return hr;
    }
    if (mode == "zipdiff") {
        *why = ziporacle::Difference(path, std::string(path) + ".copy");
        std::remove((std::string(path) + ".copy").c_str());
        return why->empty() ? S_OK : E_UNEXPECTED;
    }
    *why = "unknown mode";
    return E_INVALIDARG;
}

// The provider and the default ticket the merge and capabilities modes use as the base.
bool OpenPrinter(const std::string& mode, HPTPROVIDER* provider, std::string* base) {
    if (mode != "ptmerge" && mode != "ptcaps") return true;
    if (FAILED(PTOpenProvider(kPTDefaultPrinterName, 1, provider))) {
        std::fprintf(stderr, "cannot open the built-in printer: %s\n", PTGetLastErrorText());
        return false;
    }
    ComPtr<IStream> t = MemoryStream("");
    PTGetDefaultPrintTicket(*provider, t);
    LARGE_INTEGER zero{};
    t->Seek(zero, STREAM_SEEK_SET, nullptr);
    char buf[65536];
    ULONG got = 0;
    while (SUCCEEDED(t->Read(buf, sizeof buf, &got)) && got > 0) base->append(buf, got);
    return true;
}

}  // namespace

#ifdef PARSE_HARNESS_FUZZ_MODE

// One target per mode: each parser keeps its own corpus, and a find belongs to one replay folder.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string mode = PARSE_HARNESS_FUZZ_MODE;
    static HPTPROVIDER provider = nullptr;
    static std::string base;
    static std::string path;
    static bool ready = [] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        if (!OpenPrinter(mode, &provider, &base)) std::abort();
        const char* dir = std::getenv("TMPDIR");
        path = std::string(dir && *dir ? dir : "/tmp") + "/parse_fuzz." + std::to_string(getpid()) + ".xps";
        return true;
    }();
    (void)ready;
    std::string bytes(reinterpret_cast<const char*>(data), size);
    if (mode == "package") {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
    std::string why;
    HRESULT hr = RunOne(mode, bytes, path.c_str(), provider, base, &why);
    if (mode == "package") unlink(path.c_str());
    // E_UNEXPECTED is a fault of the code, not of the input: a merged ticket that does not
    // merge again, or a state the parsers hold cannot happen.
    if (hr == E_UNEXPECTED) {
        std::fprintf(stderr, "parse_harness %s: %s\n", mode.c_str(), why.c_str());
        std::abort();
    }
    return 0;
}

#endif

#if defined(PARSE_HARNESS_FUZZ_MODE) && !defined(PARSE_HARNESS_LIBFUZZER)

// Without libFuzzer: the target once over each file given.
int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string bytes = FileBytes(argv[i]);
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        std::printf("%s ran\n", argv[i]);
    }
    return 0;
}

#elif !defined(PARSE_HARNESS_FUZZ_MODE)

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: parse_harness sax|dom|ptmerge|ptcaps|package|zipdiff FILE...\n");
        return 2;
    }
    std::string mode = argv[1];
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    HPTPROVIDER provider = nullptr;
    std::string base;
    if (!OpenPrinter(mode, &provider, &base)) return 1;
    for (int i = 2; i < argc; ++i) {
        std::string why;
        HRESULT hr = RunOne(mode, FileBytes(argv[i]), argv[i], provider, base, &why);
        for (char& c : why)
            if (c == '\n' || c == '\r') c = ' ';
        std::printf("%s 0x%08X %s\n", argv[i], static_cast<unsigned>(hr), why.c_str());
        std::fflush(stdout);
    }
    if (provider) PTCloseProvider(provider);
    CoUninitialize();
    return 0;
}

#endif
