// The state of the layout filter between parts: parts and merged tickets of the current job,
// document and page, the layout modes, the placements of the current page, the sheet being
// filled, and the media, imageable area and mirror settings of the page and of the sheets.
#pragma once

#include "platform/com/com.h"
#include "platform/pipeline/interfaces.h"
#include "platform/xml/msxml.h"
#include "xpsfilter/filters/lyrfilt/LayoutModes.h"
#include "xpsfilter/filters/lyrfilt/LayoutSettings.h"
#include "xpsfilter/filters/lyrfilt/MediaChangeTracker.h"
#include "xpsfilter/filters/lyrfilt/NUpArrangement.h"
#include "xpsfilter/filters/lyrfilt/PosterTiling.h"
#include "xpsfilter/framework/MediaSize.h"

class PTManager;

class CLayoutContext {
public:
    // `manager` and `privateNamespace` are borrowed from the filter base and outlive the context.
    CLayoutContext(PTManager* manager, const WCHAR* privateNamespace);
    CLayoutContext(const CLayoutContext&) = delete;
    CLayoutContext& operator=(const CLayoutContext&) = delete;
    virtual ~CLayoutContext();

    // ---- scopes ------------------------------------------------------------------------------
    // Releases tickets and parts, resets the modes, empties the placements, repeat count 0.
    // The pending sheet, the media, area and mirror records and the N-up-changed flag stay.
    HRESULT ResetForJob();
    // E_POINTER for a null part; a failed ticket merge is returned.
    HRESULT SetJob(IFixedDocumentSequence* sequence);
    // While N-up is active the current ticket stays null.
    HRESULT SetDocument(IFixedDocument* document);
    HRESULT SetPage(IFixedPage* page);
    void EndSequence();
    void EndDocument();
    // Keeps the ticket of a page that opened its sheet as the saved page ticket, then releases
    // the page and the current ticket.
    void EndPage();
    bool HasTicket() const { return currentTicket != nullptr; }
    // Page scope: media, imageable area and mirror settings of the page; job scope: the N-up
    // rotation sign; every scope: the media-change tracker.
    HRESULT ReadScopeSettings(INT scope);

    // ---- modes and flags ---------------------------------------------------------------------
    // Appends N-up, then poster.
    void GetAllModes(CLayoutModeList* modes);
    // The same, each only while active.
    void GetActiveModes(CLayoutModeList* modes);
    // Each active mode accepts the processor, in that order, up to the first failure; the last
    // result (S_OK with no active mode).
    HRESULT AcceptActiveModes(CLayoutProcessor* processor);
    void SetNUpChanged() { nupChanged = 1; }
    bool TakeNUpChanged();
    void SetRepeatCount(INT count) { repeatCount = count; }
    // Counts down; true when it reached 0.
    bool DecrementRepeatCount();
    bool IsMediaChanged() const { return mediaTracker.mediaChanged != 0; }
    // Drops the saved page ticket and resets the previous-sheet records.
    void ResetAfterFlush();

    // ---- records (plain copies in and out; areas are six ints in microns) ---------------------
    void GetPageMedia(CMediaSize* media) const { *media = pageMedia; }
    void GetPageArea(INT* area) const { CopyArea(area, pageArea); }
    void GetPageMirror(CMirrorSettings* mirror) const { *mirror = pageMirror; }
    void GetSheetMedia(CMediaSize* media) const { *media = sheetMedia; }
    void GetSheetArea(INT* area) const { CopyArea(area, sheetArea); }
    void GetSheetMirror(CMirrorSettings* mirror) const { *mirror = sheetMirror; }
    void SetSheetMedia(const CMediaSize& media) { sheetMedia = media; }
    void SetSheetArea(const INT* area) { CopyArea(sheetArea, area); }
    void SetSheetMirror(const CMirrorSettings& mirror) { sheetMirror = mirror; }
    void GetPreviousSheetMedia(CMediaSize* media) const { *media = previousSheetMedia; }
    void GetPreviousSheetArea(INT* area) const { CopyArea(area, previousSheetArea); }
    void GetPreviousSheetMirror(CMirrorSettings* mirror) const { *mirror = previousSheetMirror; }
    void SetPreviousSheetMedia(const CMediaSize& media) { previousSheetMedia = media; }
    void SetPreviousSheetArea(const INT* area) { CopyArea(previousSheetArea, area); }
    void SetPreviousSheetMirror(const CMirrorSettings& mirror) { previousSheetMirror = mirror; }
    void GetPendingSheet(CPendingSheet* sheet) const { *sheet = pendingSheet; }
    void SetPendingSheet(const CPendingSheet& sheet) { pendingSheet = sheet; }
    void ClearPendingSheet() { pendingSheet = CPendingSheet(); }
    CPlacementList GetPlacements() const { return placements; }
    void SetPlacements(const CPlacementList& list) { placements = list; }
    void ClearPlacements() { placements.clear(); }

    static void CopyArea(INT* to, const INT* from) {
        for (int i = 0; i < 6; ++i) to[i] = from[i];
    }

    // Members, read directly by the processors.
    ComPtr<IXMLDOMDocument2> currentTicket;
    ComPtr<IXMLDOMDocument2> savedPageTicket;
    PTManager* ticketManager = nullptr;  // borrowed
    INT repeatCount = 0;
    bool nupChanged = false;
    ComPtr<IFixedDocumentSequence> jobPart;
    ComPtr<IFixedDocument> documentPart;
    ComPtr<IFixedPage> pagePart;
    CPendingSheet pendingSheet;
    CPlacementList placements;
    CNUpLayout nup;
    CPosterLayout poster;
    CMediaChangeTracker mediaTracker;
    CMediaSize pageMedia;
    INT pageArea[6] = {0, 0, 0, 0, 0, 0};
    CMediaSize sheetMedia;
    INT sheetArea[6] = {0, 0, 0, 0, 0, 0};
    CMediaSize previousSheetMedia;
    INT previousSheetArea[6] = {0, 0, 0, 0, 0, 0};
    CMirrorSettings pageMirror;
    CMirrorSettings sheetMirror;
    CMirrorSettings previousSheetMirror;
    INT angle = 270;
    const WCHAR* privateNamespace = nullptr;  // borrowed
};
