// The pjlfilt library: its class id, its trace provider and its filter object.
#include "xpsfilter/filters/pjlfilt/PjlFilter.h"
#include "xpsfilter/framework/FilterLibrary.h"

namespace {

IUnknown* CreatePjlFilter() { return static_cast<IPrintPipelineFilter*>(new CPjlFilter); }

constexpr FilterLibraryInfo kLibrary = {kPjlfiltClassId, kMessageFiltersTraceControlGuid, true, nullptr,
                                        &CreatePjlFilter};

}  // namespace

const FilterLibraryInfo& ThisFilterLibrary() { return kLibrary; }
