// The pages the layout filter writes itself: sheets, blank pages, and their print tickets.
#pragma once

#include "platform/com/com.h"
#include "platform/gdiplus/gdiplus.h"
#include "platform/pipeline/interfaces.h"
#include "platform/xml/msxml.h"
#include "xpsfilter/filters/lyrfilt/LayoutModes.h"

class CLayoutContext;

// Selectors of AttachSheetTicket: the context's sheet records, or the previous sheet's.
constexpr INT kSheetTicketCurrent = 1;
constexpr INT kSheetTicketPrevious = 8;

// Name formats of the parts; the counter is printed with "%d".
inline constexpr const WCHAR* kSheetPartNameFormat = u"/LO_NUpPage_%d.xml";
inline constexpr const WCHAR* kBlankPartNameFormat = u"/LO_Empty_%d.xml";
inline constexpr const WCHAR* kSheetTicketTag = u"LO";

// Opens a new sheet part named from *counter (which is then incremented) and writes its page
// header (Width and Height from the area's imageable size) and, for a matrix that is not the
// identity, a sheet canvas. The stream stays open in *sheet. E_PENDING without a consumer.
HRESULT CreateSheetPart(IXpsDocumentConsumer* consumer, const INT* area, GpMatrix* sheetMatrix, CPendingSheet* sheet,
                        INT* counter);
// Writes the border path (when the record has lines) and the closing tags, then closes the
// stream in every case. E_POINTER without a consumer; S_OK without a stream.
HRESULT CompleteSheet(IXpsDocumentConsumer* consumer, CPendingSheet* sheet);
// A new empty page of the area's size, named from *counter; its stream is closed.
HRESULT CreateBlankPage(IXpsDocumentConsumer* consumer, const INT* area, IFixedPage** page, INT* counter);
// Writes the selected sheet media into `ticket` (which keeps the change) and, with a page,
// attaches the whole ticket to it as a new "LO" ticket part. S_OK and nothing done without a
// ticket or for another selector.
HRESULT AttachSheetTicket(IXpsDocumentConsumer* consumer, const WCHAR* privateNamespace, IFixedPage* page,
                          IXMLDOMDocument2* ticket, CLayoutContext* context, INT selector);

// The page header text for an area (exposed for the sheet writer and tests).
HRESULT FormatPageHeader(const INT* area, BSTR* text);
