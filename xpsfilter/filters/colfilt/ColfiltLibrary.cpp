// The colfilt library: its class id, its trace provider and its filter object.
#include "xpsfilter/filters/colfilt/CopyCollateFilter.h"
#include "xpsfilter/framework/FilterLibrary.h"

namespace {

IUnknown* CreateCopyCollateFilter() { return static_cast<IPrintPipelineFilter*>(new CCopyCollateFilter); }

constexpr FilterLibraryInfo kLibrary = {kColfiltClassId, kMessageFiltersTraceControlGuid, true, nullptr,
                                        &CreateCopyCollateFilter};

}  // namespace

const FilterLibraryInfo& ThisFilterLibrary() { return kLibrary; }
