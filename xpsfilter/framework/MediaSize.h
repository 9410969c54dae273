// Media size and orientation of a page, as read from and written into a print ticket.
#pragma once

#include "platform/com/com.h"

// Index of the PageOrientation option.
enum EPageOrientation : INT {
    OrientationLandscape = 0,
    OrientationPortrait = 1,
    OrientationReverseLandscape = 2,
    OrientationReversePortrait = 3,
};

// Option names of PageOrientation, by EPageOrientation.
inline constexpr const WCHAR* kPageOrientationOptions[4] = {u"Landscape", u"Portrait",
                                                             u"ReverseLandscape",
                                                             u"ReversePortrait"};
// Option names of PageShortGrainPaper, by index.
inline constexpr const WCHAR* kShortGrainOptions[2] = {u"Off", u"On"};

class CMediaSize {
public:
    // "NorthAmericaLetter", 215900 x 279400 microns, not private, short grain off, portrait.
    // A name that cannot be had raises CXDException(E_OUTOFMEMORY), a copy that cannot get
    // memory for the name ComError(E_OUTOFMEMORY); a failed assignment changes nothing.
    CMediaSize();

    // S_FALSE and no change for a null name; otherwise the name (copied), the size and the
    // private flag are set. Short grain and orientation are left alone.
    HRESULT Init(const WCHAR* name, INT widthMicrons, INT heightMicrons, BOOL privateName);
    HRESULT SetDefault();
    // E_FAIL above 1.
    HRESULT SetShortGrain(UINT index);
    // "Off" or "On"; E_FAIL for another name.
    HRESULT SetShortGrainOption(const WCHAR* name);

    ComBstr optionName;         // without its prefix, e.g. "ISOA4" or "CustomMediaSize"
    INT isPrivate = 0;          // 1 when the option is in the private keywords namespace
    INT width = 0;              // microns
    INT height = 0;             // microns
    INT shortGrain = 0;         // PageShortGrainPaper: Off 0, On 1
    INT orientation = OrientationPortrait;  // EPageOrientation
};
