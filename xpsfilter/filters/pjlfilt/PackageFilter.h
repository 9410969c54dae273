// Base of the byte-stream filters: the pipeline's reader and writer streams and their
// connection through the communicator.
#pragma once

#include "platform/com/com.h"
#include "platform/pipeline/interfaces.h"
#include "xpsfilter/framework/PipelineFilterBase.h"

class CPackageFilter : public CPipelineFilterBase {
public:
    CPackageFilter();
    // Releases the writer, then the reader.
    ~CPackageFilter() override;

    // Connects `reader` and `writer` through the communicator. E_PENDING without one; the
    // failure of RequestReader or RequestWriter (both then released); E_FAIL, after a shutdown
    // request, when the objects are not byte streams (they stay held).
    HRESULT ConnectStreams();

protected:
    // The objects the communicator handed out, used as IPrintReadStream and IPrintWriteStream.
    ComPtr<IUnknown> reader;
    ComPtr<IUnknown> writer;
};
