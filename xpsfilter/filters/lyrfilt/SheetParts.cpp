// Opening, completing and sending sheets and blank pages, with their print tickets.
#include "xpsfilter/filters/lyrfilt/SheetParts.h"

#include "xpsfilter/filters/lyrfilt/LayoutContext.h"
#include "xpsfilter/filters/lyrfilt/LayoutSettings.h"
#include "xpsfilter/filters/lyrfilt/NUpArrangement.h"
#include "xpsfilter/framework/HeapString.h"
#include "xpsfilter/framework/PrintTicketHandler.h"
#include "xpsfilter/framework/PrintTicketPart.h"
#include "xpsfilter/framework/StreamWriters.h"
#include "xpsfilter/framework/XDException.h"

namespace {

// Writes the FixedPage markup of sheets and blank pages and gives pages a print ticket. A sheet is
// written in two steps: CreateSheetPart writes the opening tags and leaves the stream open in the
// CPendingSheet for page content, and CompleteSheet adds borders and closing tags and closes the
// stream. The canvasOpen flag carries over whether a canvas has to be closed too. A blank page
// goes through both steps in one call. AttachSheetTicket works apart from these, on a page and
// ticket handed to it.
constexpr const WCHAR* kFixedPageNamespace = u"http://schemas.microsoft.com/xps/2005/06";

// Converts the first two area values from microns to 1/96 inch: 26458 becomes a Width of "100.00".
// The FixedPage element is left open for the caller to close.
void AppendPageHeader(CHeapStringW& text, const INT* area) {
    const float width = static_cast<float>(area[0]) / kMicronsPerPixel;
    const float height = static_cast<float>(area[1]) / kMicronsPerPixel;
    CHeapStringW header;
    header.Format(u"<?xml version=\"1.0\" encoding=\"utf-8\"?>"
                  u"<FixedPage Width=\"%.2f\" Height=\"%.2f\" xml:lang=\"en-US\" xmlns=\"%s\">",
                  static_cast<double>(width), static_cast<double>(height), kFixedPageNamespace);
    text.Append(header.GetText());
}

// A new part from the consumer named by the format and *counter, which is incremented.
HRESULT NewPagePart(IXpsDocumentConsumer* consumer, const WCHAR* format, INT* counter, IFixedPage** page,
                    IPrintWriteStream** stream) {
    CHeapStringW name;
    name.Format(format, *counter);
    // Counted up before the request, so a failed request uses up its number and the next part gets
    // a new name: 3 names "/LO_NUpPage_3.xml" and leaves 4.
    ++*counter;
    HRESULT hr = consumer->GetNewEmptyPart(name.GetText(), IID_IFixedPage, reinterpret_cast<void**>(page), stream);
    if (FAILED(hr)) return hr;
    // Callers use both interfaces without further checks, so a success that delivers a null one is
    // turned into a failure.
    if (!*page || !*stream) return E_POINTER;
    return S_OK;
}

}  // namespace

HRESULT FormatPageHeader(const INT* area, BSTR* text) {
    if (!area || !text) return E_POINTER;
    *text = nullptr;
    return ComBoundary([&]() -> HRESULT {
        CHeapStringW header;
        header.EnsureBuffer();
        AppendPageHeader(header, area);
        *text = AllocBstrOrThrow(header.GetText());
        return S_OK;
    });
}

HRESULT CreateSheetPart(IXpsDocumentConsumer* consumer, const INT* area, GpMatrix* sheetMatrix, CPendingSheet* sheet,
                        INT* counter) {
    if (!sheet || !area || !counter) return E_POINTER;
    // Cleared before anything can fail: a sheet that never got a stream is then one CompleteSheet
    // passes over with S_OK, and no canvas flag survives from the sheet before.
    sheet->page = nullptr;
    sheet->stream = nullptr;
    sheet->canvasOpen = false;
    if (!consumer) return E_PENDING;
    return ComBoundary([&]() -> HRESULT {
        HRESULT hr = NewPagePart(consumer, kSheetPartNameFormat, counter, &sheet->page, &sheet->stream);
        if (FAILED(hr)) return hr;

        CHeapStringW text;
        text.EnsureBuffer();
        AppendPageHeader(text, area);

        BOOL identity = TRUE;
        float e[6] = {};
        // A null matrix, the identity or a failed read all lead to a sheet without a canvas. The
        // identity flag starts as TRUE to match.
        if (sheetMatrix && GdipIsMatrixIdentity(sheetMatrix, &identity) == Ok && !identity &&
            GdipGetMatrixElements(sheetMatrix, e) == Ok) {
            const double width = static_cast<float>(area[0]) / kMicronsPerPixel;
            const double height = static_cast<float>(area[1]) / kMicronsPerPixel;
            CHeapStringW canvas;
            // The clip is the whole page rectangle from 0,0, given before the transform.
            canvas.Format(u"<Canvas RenderTransform=\"%.2f,%.2f,%.2f,%.2f,%.2f,%.2f\" "
                          u"Clip=\"M 0,0 L %.2f,0 L %.2f,%.2f L 0, %.2f Z\">",
                          static_cast<double>(e[0]), static_cast<double>(e[1]), static_cast<double>(e[2]),
                          static_cast<double>(e[3]), static_cast<double>(e[4]), static_cast<double>(e[5]), width,
                          width, height, height);
            text.Append(canvas.GetText());
            // CompleteSheet must write the matching end tag, or the page is not well-formed XML.
            sheet->canvasOpen = true;
        }
        return WriteUtf8(&text, sheet->stream);
    });
}

HRESULT CompleteSheet(IXpsDocumentConsumer* consumer, CPendingSheet* sheet) {
    if (!consumer || !sheet) return E_POINTER;
    if (!sheet->stream) return S_OK;
    HRESULT hr = ComBoundary([&]() -> HRESULT {
        CHeapStringW text;
        text.EnsureBuffer();
        const CBorderLines& borders = sheet->borders;
        // The borders follow the page content, so they are painted over it, and they are still
        // inside the canvas, so its transform applies to them as well.
        if (borders.HasLines()) {
            CHeapStringW path;
            if (borders.style == 1) {
                path.Format(u"<Path Stroke=\"#000000\" StrokeThickness=\"%.2f\" ",
                            static_cast<double>(borders.thickness));
            } else {
                // Any style but 1 is dashed. XPS measures dashes in multiples of the stroke
                // thickness: a dash of 4 at thickness 0.5 gives dashes and gaps 2 units long.
                path.Format(u"<Path Stroke=\"#000000\" StrokeDashArray=\"%.2f %.2f\" StrokeThickness=\"%.2f\" ",
                            static_cast<double>(borders.dash), static_cast<double>(borders.dash),
                            static_cast<double>(borders.thickness));
            }
            text.Append(path.GetText());
            CHeapStringW data;
            data.EnsureBuffer();
            CHeapStringW segment;
            for (const BorderSegment& s : borders.horizontal) {
                // The end is an absolute coordinate, not a length: x 10, y 200, end 600 gives "M
                // 10.00,200.00 H 600.00 ". For the vertical lines below, end is a y value.
                segment.Format(u"M %.2f,%.2f H %.2f ", static_cast<double>(s.x), static_cast<double>(s.y),
                               static_cast<double>(s.end));
                data.Append(segment.GetText());
            }
            for (const BorderSegment& s : borders.vertical) {
                segment.Format(u"M %.2f,%.2f V %.2f ", static_cast<double>(s.x), static_cast<double>(s.y),
                               static_cast<double>(s.end));
                data.Append(segment.GetText());
            }
            CHeapStringW attribute;
            attribute.Format(u"Data=\"%s\"", data.GetText());
            text.Append(attribute.GetText());
            text.Append(u" />");
        }
        text.Append(sheet->canvasOpen ? u"</Canvas></FixedPage>" : u"</FixedPage>");
        return WriteUtf8(&text, sheet->stream);
    });
    // Closed even when the markup could not be written; the earlier error is then the one
    // returned. The stream pointer stays set, so call this once per opened sheet.
    HRESULT closed = sheet->stream->Close();
    if (SUCCEEDED(hr) && FAILED(closed)) hr = closed;
    return hr;
}

HRESULT CreateBlankPage(IXpsDocumentConsumer* consumer, const INT* area, IFixedPage** page, INT* counter) {
    if (!page || !area || !counter) return E_POINTER;
    *page = nullptr;
    if (!consumer) return E_PENDING;
    return ComBoundary([&]() -> HRESULT {
        // Local, unlike a sheet's stream: nothing more is added to a blank page, so the part is
        // finished and closed here.
        ComPtr<IPrintWriteStream> stream;
        HRESULT hr = NewPagePart(consumer, kBlankPartNameFormat, counter, page, &stream);
        if (FAILED(hr)) return hr;
        CHeapStringW text;
        text.EnsureBuffer();
        AppendPageHeader(text, area);
        text.Append(u"</FixedPage>");
        hr = WriteUtf8(&text, stream);
        HRESULT closed = stream->Close();
        // A failed close counts as a failure of the page, but does not hide an earlier write
        // error. Since *page may be set by then, go by the result and not by the pointer.
        if (SUCCEEDED(hr) && FAILED(closed)) hr = closed;
        return hr;
    });
}

HRESULT AttachSheetTicket(IXpsDocumentConsumer* consumer, const WCHAR* privateNamespace, IFixedPage* page,
                          IXMLDOMDocument2* ticket, CLayoutContext* context, INT selector) {
    // The selector is tested bit by bit, so extra bits do no harm; with both bits set (9) the
    // current sheet's records win below.
    if (!(selector & kSheetTicketCurrent) && !(selector & kSheetTicketPrevious)) return S_OK;
    if (!ticket) return S_OK;
    if (!context) return E_POINTER;
    return ComBoundary([&]() -> HRESULT {
        CMediaSize media;
        CMirrorSettings mirror;
        if (selector & kSheetTicketCurrent) {
            context->GetSheetMedia(&media);
            context->GetSheetMirror(&mirror);
        } else {
            context->GetPreviousSheetMedia(&media);
            context->GetPreviousSheetMirror(&mirror);
        }
        HRESULT hr;
        {
            // The inner blocks end each handler before the next one opens the same ticket, and
            // before the ticket is made into a part.
            CPrintTicketHandler handler(privateNamespace, ticket);
            hr = handler.WriteMediaSize(&media);
        }
        if (FAILED(hr)) return hr;
        {
            CPrintTicketHandler handler(privateNamespace, ticket);
            hr = handler.WriteMirrorSettings(&mirror);
        }
        if (FAILED(hr)) return hr;
        // Without a page the call still serves to update the caller's ticket.
        if (!page) return S_OK;

        ComPtr<IPartPrintTicket> ticketPart;
        // Comes after both writes so that the part carries the new media and mirror settings.
        hr = CreatePrintTicketPart(consumer, ticket, kSheetTicketTag, &ticketPart);
        if (SUCCEEDED(hr)) hr = page->SetPrintTicket(ticketPart);
        return hr;
    });
}
