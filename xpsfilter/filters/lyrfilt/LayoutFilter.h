// The layout filter object: passes the job on, replacing pages by N-up or poster sheets.
#pragma once

#include "platform/com/com.h"
#include "platform/pipeline/interfaces.h"
#include "xpsfilter/filters/lyrfilt/LayoutContext.h"
#include "xpsfilter/framework/XpsPartFilterBase.h"

class CLayoutFilter : public CXpsPartFilterBase {
public:
    CLayoutFilter();
    ~CLayoutFilter() override;

    HRESULT ProcessFixedPage(IFixedPage* page) override;
    HRESULT ProcessFixedDocument(IFixedDocument* document) override;
    HRESULT ProcessFixedDocumentSequence(IFixedDocumentSequence* sequence) override;
    HRESULT OnPartsDone() override;
    HRESULT ConnectReaderWriter() override;

    CLayoutContext& GetContext() { return context; }

private:
    CLayoutContext context;
};
