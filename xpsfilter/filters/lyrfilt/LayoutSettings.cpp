// Setters and option matchers of the layout settings, and the ticket readers that fill them.
#include "xpsfilter/filters/lyrfilt/LayoutSettings.h"

#include <algorithm>

#include "xpsfilter/framework/PrintSchemaInternal.h"
#include "xpsfilter/framework/XDException.h"

using printschema_detail::BstrEquals;

namespace {

// Turns print ticket options into the numeric fields of the settings records. A reader fetches an
// option name from the ticket, a matcher looks up its index in the name table, and a setter checks
// the range and stores it. Index and enum value are the same number, so the tables must keep the
// order of the enums; the poster table instead carries the tile count beside each name. The
// readers report a feature that is not found as S_OK.
constexpr INT kLargestNUpCount = 25;  // cells of the largest N-up grid, 5 x 5

// Index of the first table entry equal to `name`, or -1.
template <size_t N>
INT FindOption(const WCHAR* const (&table)[N], const WCHAR* name) {
    for (size_t i = 0; i < N; ++i) {
        if (BstrEquals(table[i], name)) return static_cast<INT>(i);
    }
    // Not 0, because 0 is a valid index in these tables, such as OneSided for duplex.
    return -1;
}

}  // namespace

HRESULT SetMirrorMode(CMirrorSettings* settings, INT value) {
    if (!settings) return E_POINTER;
    // Negative values are refused too. The upper bound is the last enum value, so a value added
    // after MirrorNone needs this test changed.
    if (value < 0 || value > MirrorNone) return E_FAIL;
    settings->mirrorMode = value;
    return S_OK;
}

HRESULT SetReverseImage(CMirrorSettings* settings, INT value) {
    if (!settings) return E_POINTER;
    if (value < 0 || value > ReverseImageOn) return E_FAIL;
    settings->reverseImage = value;
    return S_OK;
}

HRESULT SetPresentationDirection(CNUpSettings* settings, INT value) {
    if (!settings) return E_POINTER;
    if (value < 0 || value > DirectionBottomLeft) return E_FAIL;
    settings->direction = value;
    return S_OK;
}

HRESULT SetDuplexMode(CDuplexSettings* settings, INT value) {
    if (!settings) return E_POINTER;
    if (value < 0 || value > DuplexTwoSidedLongEdge) return E_FAIL;
    settings->mode = value;
    return S_OK;
}

HRESULT SetMirrorOption(CMirrorSettings* settings, const WCHAR* optionName) {
    return ComBoundary([&]() -> HRESULT {
        // An unknown name gives E_FAIL before the record pointer is looked at; a null record is
        // noticed only by the setter, once a name has matched.
        INT index = FindOption(kMirrorModeOptions, optionName);
        return index < 0 ? E_FAIL : SetMirrorMode(settings, index);
    });
}

HRESULT SetReverseOption(CMirrorSettings* settings, const WCHAR* optionName) {
    return ComBoundary([&]() -> HRESULT {
        INT index = FindOption(kReverseImageOptions, optionName);
        return index < 0 ? E_FAIL : SetReverseImage(settings, index);
    });
}

HRESULT SetPosterOption(CPosterSettings* settings, const WCHAR* optionName) {
    // Tested here because tiles is written directly, without a setter.
    if (!settings) return E_POINTER;
    return ComBoundary([&]() -> HRESULT {
        for (const PosterOption& option : kPosterOptions) {
            if (BstrEquals(option.name, optionName)) {
                // The count from the table is stored, not the position: Poster3x3 gives 9, not 2.
                settings->tiles = option.tiles;
                return S_OK;
            }
        }
        return E_FAIL;
    });
}

HRESULT SetDirectionOption(CNUpSettings* settings, const WCHAR* optionName) {
    return ComBoundary([&]() -> HRESULT {
        INT index = FindOption(kPresentationDirectionOptions, optionName);
        return index < 0 ? E_FAIL : SetPresentationDirection(settings, index);
    });
}

HRESULT SetDuplexOption(CDuplexSettings* settings, const WCHAR* optionName) {
    return ComBoundary([&]() -> HRESULT {
        INT index = FindOption(kDuplexModeOptions, optionName);
        return index < 0 ? E_FAIL : SetDuplexMode(settings, index);
    });
}

// ---- readers --------------------------------------------------------------------------------
// An unknown option leaves the record as it was: the matchers' results are not used.

HRESULT CPrintTicketHandler::ReadMirrorSettings(CMirrorSettings* settings) {
    if (!settings) return E_POINTER;
    return ComBoundary([&]() -> HRESULT {
        ComBstr mirror;
        // A failed mirror lookup is not reported; the reverse lookup further down alone decides
        // the result.
        if (SUCCEEDED(GetKeywordFeatureOption(kMirrorFeature, &mirror))) {
            (void)SetMirrorOption(settings, mirror);
        }

        // Only an option of the private namespace counts.
        ComBstr reverse;
        BOOL privateOption = FALSE;
        HRESULT hr = GetPrivateFeatureOption(kReverseImageFeature, &reverse, &privateOption);
        if (SUCCEEDED(hr) && privateOption) {
            (void)SetReverseOption(settings, reverse);
        }
        return hr == kPrintSchemaNotFound ? S_OK : hr;
    });
}

HRESULT CPrintTicketHandler::ReadPosterSettings(CPosterSettings* settings) {
    if (!settings) return E_POINTER;
    return ComBoundary([&]() -> HRESULT {
        // The flag is asked for so that the private prefix is stripped; it is not tested.
        ComBstr poster;
        BOOL privateOption = FALSE;
        HRESULT hr = GetPrivateFeatureOption(kPosterFeature, &poster, &privateOption);
        if (SUCCEEDED(hr)) {
            (void)SetPosterOption(settings, poster);
        } else if (hr == kPrintSchemaNotFound) {
            // A ticket without the feature switches the poster off, so a tile count from an
            // earlier ticket does not carry over. The other readers leave their record alone in
            // this case.
            settings->tiles = PosterNormal;
            hr = S_OK;
        }
        return hr;
    });
}

HRESULT CPrintTicketHandler::ReadNUpSettings(CNUpSettings* settings) {
    if (!settings) return E_POINTER;
    return ComBoundary([&]() -> HRESULT {
        // Failures of these two lookups are not reported.
        INT pages = 0;
        if (SUCCEEDED(FindFeature(kNUpFeatures[0])) &&
            SUCCEEDED(GetScoredPropertyInt(kNUpFeatures[0], kPagesPerSheetProperty, &pages))) {
            // A count of 0 or less becomes 1 and leaves scope as it was, while a positive count
            // also sets scope to 0. So 0 gives 1, 6 stays 6 and 40 becomes 25. A count of 1 still
            // makes CNUpLayout active, since that tests for more than 0.
            if (pages <= 0) {
                settings->pagesPerSheet = 1;
            } else {
                // The largest grid has 25 cells: a sheet closes after 25 pages at most.
                settings->pagesPerSheet = std::min(pages, kLargestNUpCount);
                settings->scope = 0;
            }
        }

        ComBstr direction;
        BOOL privateOption = FALSE;
        HRESULT hr =
            GetPrivateFeatureOption(kPresentationDirectionFeature, &direction, &privateOption);
        if (SUCCEEDED(hr)) {
            (void)SetDirectionOption(settings, direction);
        }
        // The page count may already be stored here, so a returned failure can come with a partly
        // updated record.
        return hr == kPrintSchemaNotFound ? S_OK : hr;
    });
}

HRESULT CPrintTicketHandler::ReadDuplexSettings(CDuplexSettings* settings) {
    if (!settings) return E_POINTER;
    return ComBoundary([&]() -> HRESULT {
        ComBstr duplex;
        HRESULT hr = GetKeywordFeatureOption(kDuplexFeatures[0], &duplex);
        if (SUCCEEDED(hr)) {
            // Set once the feature is found, before its name is matched: an unknown option gives
            // scope 0 with the old mode.
            settings->scope = 0;
            (void)SetDuplexOption(settings, duplex);
        }
        return hr == kPrintSchemaNotFound ? S_OK : hr;
    });
}
