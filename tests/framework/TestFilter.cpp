// A minimal filter library for the entry point tests. Its filter methods report what
// DebugPrint answered: S_OK for TRUE, S_FALSE for FALSE.
#include <string>

#include "platform/pipeline/interfaces.h"
#include "tests/framework/TestFilterIds.h"
#include "xpsfilter/framework/DebugTrace.h"
#include "xpsfilter/framework/FilterLibrary.h"
#include "xpsfilter/framework/UnknownImpl.h"

namespace {

class CTestFilter : public CUnknownImpl<IPrintPipelineFilter> {
public:
    CTestFilter() : CUnknownImpl<IPrintPipelineFilter>(IID_IPrintPipelineFilter) { FilterObjectCreated(); }
    ~CTestFilter() override { FilterObjectDestroyed(); }

    // Exactly the largest text that fits.
    HRESULT InitializeFilter(IInterFilterCommunicator*, IPrintPipelinePropertyBag*,
                             IPrintPipelineManagerControl*) override {
        std::string text(kDebugPrintMaxChars, 'i');
        return DebugPrint("%s", text.c_str()) ? S_OK : S_FALSE;
    }
    // One character too many.
    HRESULT ShutdownOperation() override {
        std::string text(kDebugPrintMaxChars, 'c');
        return DebugPrint("%s+", text.c_str()) ? S_OK : S_FALSE;
    }
    HRESULT StartOperation() override { return DebugPrint("started %d", 42) ? S_OK : S_FALSE; }
};

IUnknown* CreateTestFilter() { return static_cast<IPrintPipelineFilter*>(new CTestFilter); }

#ifdef TEST_FILTER_QUIET
constexpr FilterLibraryInfo kLibrary = {kQuietFilterClassId, kQuietFilterTraceGuid, false, u"QuietFilter",
                                        &CreateTestFilter};
#else
constexpr FilterLibraryInfo kLibrary = {kTestFilterClassId, kTestFilterTraceGuid, true, nullptr, &CreateTestFilter};
#endif

}  // namespace

const FilterLibraryInfo& ThisFilterLibrary() { return kLibrary; }
