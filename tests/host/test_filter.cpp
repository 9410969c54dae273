// Filter libraries of the host tests: a pass-through filter on the part loop with its default
// hooks, (TEST_FILTER_FAIL_PAGE) one whose page hook fails on that page, and
// (TEST_FILTER_BAD_MARKUP_PAGE) one whose page hook fails there with the SAX reader's refusal.
#include "platform/xml/msxml.h"
#include "xpsfilter/framework/FilterLibrary.h"
#include "xpsfilter/framework/XpsPartFilterBase.h"

namespace {

#if defined(TEST_FILTER_BAD_MARKUP_PAGE)
constexpr CLSID kClassId = {0x5E0C27A1, 0x6F0B, 0x4C4A, {0x9D, 0x31, 0x22, 0x7B, 0x40, 0x1E, 0x88, 0x03}};
constexpr GUID kTraceGuid = {0x5E0C27A1, 0x6F0B, 0x4C4A, {0x9D, 0x31, 0x22, 0x7B, 0x40, 0x1E, 0x88, 0x13}};

// Parses markup that is not well-formed, as a page handler would parse a page.
HRESULT ParseBadMarkup() {
    ComPtr<ISAXXMLReader> reader;
    HRESULT hr = CoCreateInstance(CLSID_SAXXMLReader60, nullptr, CLSCTX_ALL, ISAXXMLReader::kIid,
                                  reinterpret_cast<void**>(&reader));
    if (FAILED(hr)) return hr;
    ComPtr<IStream> markup;
    hr = CreateStreamOnHGlobal(nullptr, TRUE, &markup);
    if (FAILED(hr)) return hr;
    const char text[] = "<FixedPage><Path></FixedPage>";
    ULONG written = 0;
    hr = markup->Write(text, sizeof text - 1, &written);
    LARGE_INTEGER zero{};
    if (SUCCEEDED(hr)) hr = markup->Seek(zero, STREAM_SEEK_SET, nullptr);
    if (FAILED(hr)) return hr;
    ComVariant input(static_cast<IUnknown*>(markup.Get()));
    return reader->parse(input);
}

class CTestFilter : public CXpsPartFilterBase {
public:
    HRESULT ProcessFixedPage(IFixedPage* page) override {
        if (pageCount == TEST_FILTER_BAD_MARKUP_PAGE) {
            HRESULT hr = ParseBadMarkup();
            return FAILED(hr) ? hr : E_UNEXPECTED;
        }
        return CXpsPartFilterBase::ProcessFixedPage(page);
    }
};
#elif defined(TEST_FILTER_FAIL_PAGE)
constexpr CLSID kClassId = {0x5E0C27A1, 0x6F0B, 0x4C4A, {0x9D, 0x31, 0x22, 0x7B, 0x40, 0x1E, 0x88, 0x02}};
constexpr GUID kTraceGuid = {0x5E0C27A1, 0x6F0B, 0x4C4A, {0x9D, 0x31, 0x22, 0x7B, 0x40, 0x1E, 0x88, 0x12}};

class CTestFilter : public CXpsPartFilterBase {
public:
    HRESULT ProcessFixedPage(IFixedPage* page) override {
        if (pageCount == TEST_FILTER_FAIL_PAGE) return E_ACCESSDENIED;
        return CXpsPartFilterBase::ProcessFixedPage(page);
    }
};
#else
constexpr CLSID kClassId = {0x5E0C27A1, 0x6F0B, 0x4C4A, {0x9D, 0x31, 0x22, 0x7B, 0x40, 0x1E, 0x88, 0x01}};
constexpr GUID kTraceGuid = {0x5E0C27A1, 0x6F0B, 0x4C4A, {0x9D, 0x31, 0x22, 0x7B, 0x40, 0x1E, 0x88, 0x11}};

class CTestFilter : public CXpsPartFilterBase {};
#endif

IUnknown* CreateTestFilter() { return static_cast<IPrintPipelineFilter*>(new CTestFilter()); }

}  // namespace

const FilterLibraryInfo& ThisFilterLibrary() {
    static const FilterLibraryInfo info{kClassId, kTraceGuid, true, u"TestFilter", &CreateTestFilter};
    return info;
}
