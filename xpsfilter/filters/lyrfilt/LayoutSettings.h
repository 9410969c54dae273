// Settings records of the layout filter, their setters and option matchers. The readers that
// fill them from a print ticket are CPrintTicketHandler::ReadMirrorSettings,
// ReadPosterSettings, ReadNUpSettings and ReadDuplexSettings (LayoutSettings.cpp).
#pragma once

#include "platform/com/com.h"
#include "xpsfilter/framework/PrintTicketHandler.h"

// PageMirrorImage option index.
enum EMirrorMode : INT {
    MirrorImageWidth = 0,
    MirrorImageHeight = 1,
    MirrorNone = 2,
};

// PageReverseImage option index.
enum EReverseImage : INT {
    ReverseImageOff = 0,
    ReverseImageOn = 1,
};

// PageKsPoster: the number of tiles, 0 for no poster.
enum EPosterTiles : INT {
    PosterNormal = 0,
    Poster2x2 = 4,
    Poster3x3 = 9,
    Poster4x4 = 16,
    Poster5x5 = 25,
};

// JobPresentationDirection option index.
enum EPresentationDirection : INT {
    DirectionRightBottom = 0,
    DirectionBottomRight = 1,
    DirectionLeftBottom = 2,
    DirectionBottomLeft = 3,
};

// JobDuplexAllDocumentsContiguously option index.
enum EDuplexMode : INT {
    DuplexOneSided = 0,
    DuplexTwoSidedShortEdge = 1,
    DuplexTwoSidedLongEdge = 2,
};

// Option names, by index (mirror, reverse, direction, duplex) or in table order (poster).
inline constexpr const WCHAR* kMirrorModeOptions[3] = {u"MirrorImageWidth", u"MirrorImageHeight",
                                                       u"None"};
inline constexpr const WCHAR* kReverseImageOptions[2] = {u"Off", u"On"};
inline constexpr const WCHAR* kPresentationDirectionOptions[4] = {u"RightBottom", u"BottomRight",
                                                                  u"LeftBottom", u"BottomLeft"};
inline constexpr const WCHAR* kDuplexModeOptions[3] = {u"OneSided", u"TwoSidedShortEdge",
                                                       u"TwoSidedLongEdge"};
struct PosterOption {
    const WCHAR* name;
    INT tiles;
};
inline constexpr PosterOption kPosterOptions[5] = {
    {u"Normal", PosterNormal},   {u"Poster2x2", Poster2x2}, {u"Poster3x3", Poster3x3},
    {u"Poster4x4", Poster4x4}, {u"Poster5x5", Poster5x5},
};

// Feature names; the second entry of the N-up and duplex tables is the document-scope feature,
// which the readers do not read.
inline constexpr const WCHAR* kMirrorFeature = u"PageMirrorImage";
inline constexpr const WCHAR* kReverseImageFeature = u"PageReverseImage";  // private
inline constexpr const WCHAR* kPosterFeature = u"PageKsPoster";            // private
inline constexpr const WCHAR* kNUpFeatures[2] = {u"JobNUpAllDocumentsContiguously",
                                                 u"DocumentNUp"};
inline constexpr const WCHAR* kPagesPerSheetProperty = u"PagesPerSheet";
inline constexpr const WCHAR* kPresentationDirectionFeature = u"JobPresentationDirection";  // private
inline constexpr const WCHAR* kDuplexFeatures[2] = {u"JobDuplexAllDocumentsContiguously",
                                                    u"DocumentDuplex"};

class CMirrorSettings {
public:
    INT mirrorMode = MirrorNone;        // EMirrorMode
    INT reverseImage = ReverseImageOff; // 0 Off, 1 On
};

class CPosterSettings {
public:
    INT tiles = PosterNormal;  // EPosterTiles
};

class CNUpSettings {
public:
    INT scope = -1;          // -1 none, 0 JobNUpAllDocumentsContiguously
    INT pagesPerSheet = 0;   // 0: no N-up
    INT direction = DirectionRightBottom;  // EPresentationDirection
    INT borderStyle = 0;     // 0 none, 1 solid, other values dashed
};

class CDuplexSettings {
public:
    INT scope = -1;              // -1 none, 0 JobDuplexAllDocumentsContiguously
    INT mode = DuplexOneSided;   // EDuplexMode
};

// Setters: E_FAIL (record unchanged) for a value above the range, E_POINTER for a null record.
HRESULT SetMirrorMode(CMirrorSettings* settings, INT value);
HRESULT SetReverseImage(CMirrorSettings* settings, INT value);
HRESULT SetPresentationDirection(CNUpSettings* settings, INT value);
HRESULT SetDuplexMode(CDuplexSettings* settings, INT value);

// Option matchers: the first exactly equal name of the table decides; E_FAIL (record unchanged)
// when no name matches.
HRESULT SetMirrorOption(CMirrorSettings* settings, const WCHAR* optionName);
HRESULT SetReverseOption(CMirrorSettings* settings, const WCHAR* optionName);
HRESULT SetPosterOption(CPosterSettings* settings, const WCHAR* optionName);
HRESULT SetDirectionOption(CNUpSettings* settings, const WCHAR* optionName);
HRESULT SetDuplexOption(CDuplexSettings* settings, const WCHAR* optionName);
