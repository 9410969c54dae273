// The print-ticket manager: the user's default ticket and one merged ticket per scope of the
// job (job, document, page), merged by the print-ticket provider.
//
// Scopes are numbered as EPrintTicketScope: 0 page, 1 document, 2 job. A part's own ticket is
// merged onto the merged ticket of its parent scope (page -> document -> job -> base); a part
// without one gets a copy of its parent's merged ticket, and a job or document without one
// drops the lower scopes, which are derived again when next needed.
#pragma once

#include "platform/com/com.h"
#include "platform/pipeline/interfaces.h"
#include "platform/printticket/printticket.h"
#include "platform/xml/msxml.h"

class PTManager {
public:
    PTManager();
    // Closes the provider and releases every ticket.
    virtual ~PTManager();

    PTManager(const PTManager&) = delete;
    PTManager& operator=(const PTManager&) = delete;

    // Opens the provider for the printer and loads the default ticket from the stream.
    // E_POINTER for a null stream, E_INVALIDARG for an empty printer name.
    HRESULT Initialize(IPrintReadStream* defaultTicket, BSTR printerName);

    // Bring the scope's ticket up to date for the part (E_POINTER for a null part).
    HRESULT UpdateJobTicket(IFixedDocumentSequence* sequence);
    HRESULT UpdateDocumentTicket(IFixedDocument* document);
    HRESULT UpdatePageTicket(IFixedPage* page);
    // Drops the scope and those below, derives them again, and merges the delta when given.
    HRESULT UpdateScopeTicket(int scope, IXMLDOMDocument2* delta);

    // The scope's merged ticket, derived when missing. The pointer is borrowed: no reference is
    // added; it stays valid until that scope is next updated, dropped or set. E_FAIL when it
    // cannot be had (out pointer then null).
    HRESULT GetScopeTicket(int scope, IXMLDOMDocument2** ticket);
    // Merges the delta onto the scope's parent and keeps the result as the scope's ticket.
    // E_POINTER (null delta), E_INVALIDARG (scope), E_PENDING (no parent ticket).
    virtual HRESULT SetScopeTicket(int scope, IXMLDOMDocument2* delta);
    // One merge by the provider; the caller owns the result.
    HRESULT GetMergedTicket(int scope, IXMLDOMDocument2* delta, IXMLDOMDocument2* parent,
                            IXMLDOMDocument2** merged);
    // Print capabilities for a ticket; the caller owns the result.
    HRESULT GetCapabilities(IXMLDOMDocument2* ticket, IXMLDOMDocument2** capabilities);
    HRESULT CloseProvider();

    // Steps used by the operations above and by the package pass.
    HRESULT LoadTicket(IStream* stream, IXMLDOMDocument2** document);
    HRESULT LoadBaseTicket(IStream* stream);
    HRESULT CloneTicket(IXMLDOMDocument2* parent, IXMLDOMDocument2** document);
    HRESULT EnsureScopes(int scope);
    void DropScopes(int scope);
    HRESULT LoadPartTicket(int scope, IPartPrintTicket* ticketPart);

    bool HasProvider() const { return provider != nullptr; }

    // Read by the filters; written only by the manager.
    ComPtr<IXMLDOMDocument2> baseTicket;
    ComPtr<IXMLDOMDocument2> jobTicket;
    ComPtr<IXMLDOMDocument2> documentTicket;
    ComPtr<IXMLDOMDocument2> pageTicket;
    HPTPROVIDER provider;
    // Whether the last sequence, document and page updated carried a ticket of their own.
    LONG jobHasTicket;
    LONG documentHasTicket;
    LONG pageHasTicket;

private:
    template <class Part>
    HRESULT UpdatePartScope(int scope, Part* part, LONG* mark);
};
