// The lyrfilt library: its class id, its trace provider and its filter object.
#include "xpsfilter/filters/lyrfilt/LayoutFilter.h"
#include "xpsfilter/framework/FilterLibrary.h"

namespace {

IUnknown* CreateLayoutFilter() { return static_cast<IPrintPipelineFilter*>(new CLayoutFilter); }

constexpr FilterLibraryInfo kLibrary = {kLyrfiltClassId, kLyrfiltTraceControlGuid, false, u"MirrorFilter",
                                        &CreateLayoutFilter};

}  // namespace

const FilterLibraryInfo& ThisFilterLibrary() { return kLibrary; }
