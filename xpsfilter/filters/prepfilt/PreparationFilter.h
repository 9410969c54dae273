// The preparation filter: every fixed page is rewritten to the paper size and orientation of
// its ticket, its content clipped to its content box, with the ticket's text watermark; the
// first page of each document publishes its paper size as "PaperSize".
#pragma once

#include "platform/com/com.h"
#include "platform/pipeline/interfaces.h"
#include "xpsfilter/framework/XpsPartFilterBase.h"

class CPreparationFilter : public CXpsPartFilterBase {
public:
    CPreparationFilter();
    ~CPreparationFilter() override;

    HRESULT ProcessFixedPage(IFixedPage* page) override;
    HRESULT ProcessFixedDocument(IFixedDocument* document) override;
    HRESULT ProcessFixedDocumentSequence(IFixedDocumentSequence* sequence) override;

private:
    // For a sequence or document with a ticket of its own: reads the settings of a copy of the
    // merged ticket and, were they to change it, sets a new ticket part on the part.
    template <class Part>
    void ReviewScopeTicket(Part* part, int scope, const WCHAR* tag);
    // Parses the page and re-emits it through the page rewriter into the write stream.
    HRESULT RewritePage(IFixedPage* page, IPrintWriteStream* output, class CPageSettings* settings);
};
