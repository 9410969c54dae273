// xpspipe: runs an XPS document through a pipeline of print filters and writes the bytes for
// the printer. The entry point: the command line, the memory budget, then the run.
#include "host/options.h"
#include "host/run.h"
#include "platform/pipeline/runtime.h"

int main(int argc, char** argv) {
    xpspipe::Options options;
    int status = xpspipe::ParseArguments(argc, argv, &options);
    if (status == -1) return 0;
    if (status != 0) return status;
    pipeline::SetMemoryBudget(options.memoryBudget);
    return xpspipe::Run(options);
}
