// One run of xpspipe: the job set up from the options, run through the pipeline, and its output
// put in place.
#pragma once

#include "host/options.h"

namespace xpspipe {

// The exit status: 0 when the job succeeded and its output is in place, else kExitFailed with
// the failure printed.
int Run(const Options& o);

}  // namespace xpspipe
