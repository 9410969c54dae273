// Base of every filter object: keeps the pipeline objects, the print-ticket manager and the
// keyword namespaces, and reports the filter's end to the pipeline exactly once.
#pragma once

#include <atomic>

#include "platform/com/com.h"
#include "platform/pipeline/interfaces.h"
#include "xpsfilter/framework/PTManager.h"
#include "xpsfilter/framework/UnknownImpl.h"

// Published URI of the platform's XPS document writer keywords namespace.
inline constexpr const WCHAR* kWriterKeywordsNamespaceUri =
    u"http://schemas.microsoft.com/windows/2006/06/printing/printschemakeywords/microsoftxpsdocumentwriter";

class CPipelineFilterBase : public CUnknownImpl<IPrintPipelineFilter> {
public:
    // Raises CXDException(E_OUTOFMEMORY) when a namespace string cannot be allocated.
    CPipelineFilterBase();

    // E_POINTER when an argument is null (a shutdown is then requested from a control stored
    // earlier, if any, and nothing is stored); otherwise the three are kept.
    HRESULT InitializeFilter(IInterFilterCommunicator* communicator, IPrintPipelinePropertyBag* propertyBag,
                             IPrintPipelineManagerControl* control) override;
    // Reports FilterFinished (once) and sets the finished mark. May come on another thread.
    HRESULT ShutdownOperation() override;
    HRESULT StartOperation() override = 0;

    ~CPipelineFilterBase() override;

    // Loads the user's default ticket and the printer name into the ticket manager.
    virtual HRESULT ReadPipelineProperties();

    // FilterFinished to the pipeline control unless it was reported already.
    void NotifyFilterFinished();
    // RequestShutdown with the reason when a pipeline control is held.
    void RequestPipelineShutdown(HRESULT reason);

    bool IsFinished() const { return finished.load() != 0; }
    PTManager& GetTicketManager() { return ticketManager; }
    BSTR GetPrivateNamespace() const { return privateNamespace; }

protected:
    // The end of a StartOperation: a failure after the job was finished (a cancelled job) becomes
    // S_OK, any other failure asks the pipeline to shut down; then the apartment entered by
    // StartOperation is left and FilterFinished reported. Returns the operation's result.
    HRESULT EndOperation(HRESULT result, bool apartmentEntered);

    ComPtr<IInterFilterCommunicator> communicator;
    ComPtr<IPrintPipelineManagerControl> pipelineControl;
    ComPtr<IPrintPipelinePropertyBag> propertyBag;
    PTManager ticketManager;
    // 1 once FilterFinished has been reported; tested and set atomically, so that a
    // ShutdownOperation racing with the end of StartOperation reports it only once.
    std::atomic<LONG> finished;
    ComBstr privateNamespace;
    ComBstr writerNamespace;
};
