// Processors that turn tickets into layout-mode settings and send sequences and documents.
#pragma once

#include "platform/com/com.h"
#include "platform/pipeline/interfaces.h"
#include "xpsfilter/filters/lyrfilt/LayoutModes.h"
#include "xpsfilter/filters/lyrfilt/LayoutSettings.h"

class CLayoutContext;

// Print-ticket scopes of the processors.
constexpr INT kPageScope = 0;
constexpr INT kDocumentScope = 1;
constexpr INT kJobScope = 2;

// Reads the scope's settings from the context's current ticket and pushes them into the modes:
// at job and document scope duplex and N-up into the N-up arrangement, at page scope the
// poster tile count into the poster (0 while N-up puts more than one page on a sheet).
class CTicketProcessor : public CLayoutProcessor {
public:
    CTicketProcessor(IXpsDocumentConsumer* consumer, const WCHAR* privateNamespace, INT scope);
    // S_OK and nothing done without a current ticket.
    HRESULT Run(CLayoutContext* context);
    // The feature reads of the scope.
    HRESULT ReadTicket(CLayoutContext* context);

    HRESULT VisitPoster(CPosterLayout* poster) override;
    HRESULT VisitNUp(CNUpLayout* nup) override;
    ~CTicketProcessor() override;

    ComPtr<IXpsDocumentConsumer> consumer;
    const WCHAR* privateNamespace;  // borrowed
    INT scope;
    bool collecting = false;
    bool changed = false;
    CDuplexSettings duplex;
    CNUpSettings nup;
    CPosterSettings poster;
};

// Sends the job's sequence on, unchanged, and ends the job scope in the context.
class CSequenceProcessor : public CLayoutProcessor {
public:
    explicit CSequenceProcessor(IXpsDocumentConsumer* consumer);
    HRESULT Run(CLayoutContext* context);
    HRESULT VisitPoster(CPosterLayout* poster) override;
    HRESULT VisitNUp(CNUpLayout* nup) override;
    ~CSequenceProcessor() override;

    ComPtr<IXpsDocumentConsumer> consumer;
};

// Sends the document on unless job-wide N-up suppresses it (only the job's first document is
// sent then).
class CDocumentProcessor : public CLayoutProcessor {
public:
    explicit CDocumentProcessor(IXpsDocumentConsumer* consumer);
    HRESULT Run(CLayoutContext* context);
    HRESULT VisitPoster(CPosterLayout* poster) override;
    HRESULT VisitNUp(CNUpLayout* nup) override;
    ~CDocumentProcessor() override;

    ComPtr<IXpsDocumentConsumer> consumer;
    bool suppressed = false;
};
