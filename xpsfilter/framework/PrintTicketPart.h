// Writing a print ticket into a new part, and attaching one page's resources to another.
#pragma once

#include "platform/com/com.h"
#include "platform/pipeline/interfaces.h"
#include "platform/xml/msxml.h"

// A new print-ticket part named "/PT_<tag>_<tick count>_<random>.xml" holding the ticket's
// XML. E_POINTER for a null ticket or out pointer, E_PENDING for a null consumer. Once the
// part is made it is handed out, also when writing it fails later; the caller owns it.
HRESULT CreatePrintTicketPart(IXpsDocumentConsumer* consumer, IXMLDOMDocument2* ticket, const WCHAR* tag,
                              IPartPrintTicket** ticketPart);

// Attaches every resource part of `source` to `target`, in the iterator's order. Stops at the
// first failure; the parts attached before stay attached.
HRESULT CopyPageParts(IFixedPage* source, IFixedPage* target);
