// Filter libraries of the host tests: a pass-through filter on the part loop with its default
// hooks, and (TEST_FILTER_FAIL_PAGE) one whose page hook fails on that page.
#include "xpsfilter/framework/FilterLibrary.h"
#include "xpsfilter/framework/XpsPartFilterBase.h"

namespace {

#ifdef TEST_FILTER_FAIL_PAGE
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
