// The filter object base: pipeline objects, ticket manager, the one report of the end.
#include "xpsfilter/framework/PipelineFilterBase.h"

#include "xpsfilter/framework/FilterLibrary.h"
#include "xpsfilter/framework/PrintSchemaSettings.h"
#include "xpsfilter/framework/XDException.h"

// Carries a filter from its initialization to the one report of its end. InitializeFilter stores
// the pipeline objects, ReadPipelineProperties then uses the property bag to set up the ticket
// manager, and EndOperation closes the run. The finished mark is shared by EndOperation,
// ShutdownOperation and the destructor, each of which may be the one that reports.
CPipelineFilterBase::CPipelineFilterBase()
    : CUnknownImpl<IPrintPipelineFilter>(IID_IPrintPipelineFilter), finished(0) {
    privateNamespace.Attach(AllocBstrOrThrow(GetPrivateNamespaceUri()));
    writerNamespace.Attach(AllocBstrOrThrow(kWriterKeywordsNamespaceUri));
    // Counted last: a constructor that raises above leaves no object behind.
    FilterObjectCreated();
}

CPipelineFilterBase::~CPipelineFilterBase() {
    // The report needs the pipeline control, so it comes before that pointer is released.
    NotifyFilterFinished();
    privateNamespace.Empty();
    writerNamespace.Empty();
    ticketManager.CloseProvider();
    propertyBag = nullptr;
    pipelineControl = nullptr;
    communicator = nullptr;
    FilterObjectDestroyed();
}

HRESULT CPipelineFilterBase::InitializeFilter(IInterFilterCommunicator* newCommunicator,
                                              IPrintPipelinePropertyBag* newPropertyBag,
                                              IPrintPipelineManagerControl* control) {
    return ComBoundary([&]() -> HRESULT {
        // Clears the mark so that the end of this run can be reported.
        finished.store(0);
        if (!newCommunicator || !newPropertyBag || !control) {
            RequestPipelineShutdown(E_POINTER);
            return E_POINTER;
        }
        communicator = newCommunicator;
        propertyBag = newPropertyBag;
        pipelineControl = control;
        return S_OK;
    });
}

HRESULT CPipelineFilterBase::ShutdownOperation() {
    return ComBoundary([&]() -> HRESULT {
        NotifyFilterFinished();
        return S_OK;
    });
}

void CPipelineFilterBase::NotifyFilterFinished() {
    IPrintPipelineManagerControl* control = pipelineControl;
    if (!control) return;
    LONG expected = 0;
    // Only the caller that changes the mark from 0 to 1 reports; a second one finds 1 and does
    // nothing. Without a control the method returns earlier and the mark stays 0.
    if (finished.compare_exchange_strong(expected, 1)) control->FilterFinished();
}

HRESULT CPipelineFilterBase::EndOperation(HRESULT result, bool apartmentEntered) {
    if (FAILED(result)) {
        // The mark has to be read before NotifyFilterFinished below sets it, or every failure
        // would pass for a cancelled job. After ShutdownOperation an E_FAIL returns as S_OK;
        // without it, E_FAIL is returned and a shutdown requested.
        if (IsFinished())
            result = S_OK;
        else
            RequestPipelineShutdown(result);
    }
    if (apartmentEntered) CoUninitialize();
    NotifyFilterFinished();
    return result;
}

void CPipelineFilterBase::RequestPipelineShutdown(HRESULT reason) {
    if (pipelineControl) pipelineControl->RequestShutdown(reason, nullptr);
}

HRESULT CPipelineFilterBase::ReadPipelineProperties() {
    if (!propertyBag) return E_PENDING;
    ComVariant ticketValue;
    HRESULT hr = propertyBag->GetProperty(kPropertyPerUserPrintTicket, &ticketValue);
    if (FAILED(hr)) return hr;
    ComVariant printerValue;
    hr = propertyBag->GetProperty(kPropertyPrinterName, &printerValue);
    if (FAILED(hr)) return hr;

    // The pipeline delivers the ticket as an object and the printer name as a string; any
    // other kind of value is refused rather than read as one.
    if (ticketValue.vt != VT_UNKNOWN && ticketValue.vt != VT_DISPATCH) return E_INVALIDARG;
    if (printerValue.vt != VT_BSTR) return E_INVALIDARG;
    // This pointer is borrowed from the variant, which keeps the object alive until the method
    // returns.
    IUnknown* ticketObject = ticketValue.vt == VT_UNKNOWN ? ticketValue.punkVal : ticketValue.pdispVal;
    if (!ticketObject) return E_POINTER;

    ComPtr<IPrintReadStreamFactory> factory;
    hr = ticketObject->QueryInterface(IID_IPrintReadStreamFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) return hr;
    ComPtr<IPrintReadStream> stream;
    hr = factory->GetStream(&stream);
    if (FAILED(hr)) return hr;
    // A null or empty printer string passes the type check above and is refused by Initialize with
    // E_INVALIDARG.
    return ticketManager.Initialize(stream, printerValue.bstrVal);
}
