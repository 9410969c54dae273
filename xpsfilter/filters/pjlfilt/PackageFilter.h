// Base of the byte-stream filters: the pipeline's reader and writer streams and their
// connection through the communicator. Its own StartOperation is the package pass, which walks
// the incoming XPS package and hands each page to the object's page hook.
#pragma once

#include "platform/com/com.h"
#include "platform/pipeline/interfaces.h"
#include "xpsfilter/filters/pjlfilt/PageHook.h"
#include "xpsfilter/framework/PipelineFilterBase.h"

class CPackageFilter : public CPipelineFilterBase, public CPageHook {
public:
    CPackageFilter();
    // Releases the writer, then the reader.
    ~CPackageFilter() override;

    // Connects `reader` and `writer` through the communicator. E_PENDING without one; the
    // failure of RequestReader or RequestWriter (both then released); E_FAIL, after a shutdown
    // request, when the objects are not byte streams (they stay held).
    HRESULT ConnectStreams();

    // The package pass (PackagePass.cpp): reads the pipeline properties, copies the package to
    // the output part by part with each page through ProcessPage; without the archive library
    // the input is copied unchanged.
    HRESULT StartOperation() override;
    // Writes nothing: E_POINTER for a null argument, else S_OK.
    HRESULT ProcessPage(IXMLDOMDocument2* ticket, ISequentialStream* input, ISequentialStream* output) override;

protected:
    // The objects the communicator handed out, used as IPrintReadStream and IPrintWriteStream.
    ComPtr<IUnknown> reader;
    ComPtr<IUnknown> writer;
};
