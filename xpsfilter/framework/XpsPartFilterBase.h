// Base of the filters that work on XPS parts: StartOperation is the part loop, which hands every
// part of the job to an overridable hook or straight to the next filter.
#pragma once

#include "platform/com/com.h"
#include "platform/pipeline/interfaces.h"
#include "platform/xml/msxml.h"
#include "xpsfilter/framework/GdiplusSession.h"
#include "xpsfilter/framework/PartMap.h"
#include "xpsfilter/framework/PipelineFilterBase.h"

class CXpsPartFilterBase : public CPipelineFilterBase {
public:
    // Starts GDI+; the hooks are used only when it started.
    CXpsPartFilterBase();

    // The part loop, on the calling thread inside a single-threaded apartment.
    HRESULT StartOperation() override;

    ~CXpsPartFilterBase() override;

    // Hooks; the defaults pass the part on (documents and sequences after their ticket update).
    // Each gives E_POINTER for a null part.
    virtual HRESULT ProcessFixedPage(IFixedPage* page);
    virtual HRESULT ProcessFixedDocument(IFixedDocument* document);
    virtual HRESULT ProcessFixedDocumentSequence(IFixedDocumentSequence* sequence);
    virtual HRESULT ProcessXpsDocument(IXpsDocument* document);
    // After the last part, before CloseSender.
    virtual HRESULT OnPartsDone();
    // Connects the provider and the consumer through the communicator.
    virtual HRESULT ConnectReaderWriter();

    // A new print-ticket part from this filter's consumer holding the ticket (see
    // CreatePrintTicketPart); the caller owns the part.
    HRESULT MakeTicketPart(IXMLDOMDocument2* ticket, const WCHAR* tag, IPartPrintTicket** part);

    bool HooksEnabled() const { return hooksEnabled != 0; }

protected:
    // Steps 5 to 7 of the part loop: parts until none are left or the filter is finished.
    HRESULT RunPartLoop();
    HRESULT DispatchPart(IUnknown* part);

    ComPtr<IXpsDocumentProvider> provider;
    ComPtr<IXpsDocumentConsumer> consumer;
    CPartMap partMap;
    // Pages since the last fixed document (1 while its first page is processed).
    LONG pagesInDocument;
    LONG documentCount;
    LONG pageCount;
    CGdiplusSession gdiplus;
    LONG hooksEnabled;

private:
    // The objects the communicator handed out, kept also when they do not offer the XPS
    // interfaces.
    ComPtr<IUnknown> readerObject;
    ComPtr<IUnknown> writerObject;
};
