// The copy/collate filter: every fixed page is followed by copies - 1 duplicates of itself,
// right behind it (uncollated) or set after set once the run of pages is through (collated).
// The copy count comes from the job ticket, the collation from each document's ticket.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/com/com.h"
#include "platform/pipeline/interfaces.h"
#include "xpsfilter/framework/PrintSchemaDocument.h"
#include "xpsfilter/framework/XpsPartFilterBase.h"

// Options of the "DocumentCollate" keyword feature.
enum ECollateMode : int32_t {
    Uncollated = 0,
    Collated = 1,
};

// What ReadCopyCollateSettings found; a field the ticket does not set keeps its preset.
struct CCopyCollateSettings {
    ECollateMode collate = Uncollated;
    int16_t copies = 1;
};

// Collation ("DocumentCollate") and copies ("JobCopiesAllDocuments") from a ticket. The result
// is that of the copies lookup: S_OK also when the parameter is absent; an unknown or absent
// collation leaves the preset. E_POINTER for a null record.
HRESULT ReadCopyCollateSettings(CPrintTicketDocument* ticket, CCopyCollateSettings* settings);
// "Uncollated" or "Collated" into settings->collate; E_FAIL (record unchanged) for any other name.
HRESULT SetCollateOption(CCopyCollateSettings* settings, BSTR optionName);

class CCopyCollateFilter : public CXpsPartFilterBase {
public:
    CCopyCollateFilter();
    ~CCopyCollateFilter() override;

    HRESULT ProcessFixedPage(IFixedPage* page) override;
    HRESULT ProcessFixedDocument(IFixedDocument* document) override;
    HRESULT ProcessFixedDocumentSequence(IFixedDocumentSequence* sequence) override;
    HRESULT OnPartsDone() override;

    // Sends the pending duplicates in collated order (copy 2 of every page, then copy 3, ...)
    // and empties the list. Each pending duplicate is sent at most once.
    HRESULT FlushPendingCopies();

    IXpsDocumentConsumer* GetConsumer() const { return consumer; }
    int16_t GetCopies() const { return copies; }
    ECollateMode GetCollateMode() const { return collateMode; }
    size_t PendingCount() const { return pendingCopies.size(); }

private:
    // One duplicate waiting to be sent, with the copy it is (2 .. copies).
    struct PendingCopy {
        ComPtr<IFixedPage> page;
        int copyNumber;
    };

    // Makes one duplicate of the page with its own "CO" ticket and the page's resources.
    HRESULT MakeCopy(IFixedPage* page, IXMLDOMDocument2* pageTicket, IFixedPage** copy);
    HRESULT SendPendingInListOrder();

    std::vector<PendingCopy> pendingCopies;
    int32_t collateChanged;
    ECollateMode collateMode;
    int16_t copies;
};
