// The prepfilt library: its class id, its trace provider and its filter object.
#include "xpsfilter/filters/prepfilt/PreparationFilter.h"
#include "xpsfilter/framework/FilterLibrary.h"

namespace {

IUnknown* CreatePreparationFilter() { return static_cast<IPrintPipelineFilter*>(new CPreparationFilter); }

constexpr FilterLibraryInfo kLibrary = {kPrepfiltClassId, kPrepfiltTraceControlGuid, false, u"WatermarkFilter",
                                        &CreatePreparationFilter};

}  // namespace

const FilterLibraryInfo& ThisFilterLibrary() { return kLibrary; }
