// The text watermark's settings as read from the print ticket, and the holder that turns them
// into the numbers and attribute texts of the watermark markup.
#pragma once

#include "platform/com/com.h"

enum EWatermarkText : INT {
    WatermarkNone = 0,
    WatermarkConfidential = 1,
    WatermarkCopy = 2,
    WatermarkDraft = 3,
};

// Private keyword of the watermark feature.
inline constexpr const WCHAR* kWatermarkFeature = u"PageKsWatermark";

class CWatermarkTextSettings {
public:
    // The defaults; a string that cannot be made raises CXDException(E_OUTOFMEMORY), one that
    // cannot be copied ComError(E_OUTOFMEMORY).
    CWatermarkTextSettings();

    INT offsetX = 0;          // percent of half the page width from the centre, to the right
    INT offsetY = 0;          // percent of half the page height from the centre, upwards
    UINT color = 0xC0C0C0;    // 0xRRGGBB
    INT pointSize = 72;
    ComBstr watermarkText;    // empty by default
    USHORT angle = 45;        // degrees, counter-clockwise
    ComBstr faceName;         // "Arial" by default
    INT italic = 0;
    INT bold = 0;
    INT charSet = 0;          // low byte: the font's character set
};

class CWatermarkSettings {
public:
    CWatermarkSettings() = default;

    // The option table: None, CONFIDENTIAL, COPY, DRAFT (names compared exactly). E_FAIL and
    // no change for a name outside it.
    HRESULT SetWatermarkOption(BSTR optionName);

    INT textOption = WatermarkNone;
    INT transparent = 1;
    INT outlined = 0;
    CWatermarkTextSettings textSettings;
};

// A copy of the settings with the accessors the watermark and its font part use. Out texts are
// new BSTRs that the caller frees.
class CWatermarkAttributes {
public:
    explicit CWatermarkAttributes(const CWatermarkSettings& settings);
    CWatermarkAttributes(const CWatermarkAttributes& other);
    CWatermarkAttributes& operator=(const CWatermarkAttributes&) = delete;
    virtual ~CWatermarkAttributes();

    HRESULT IsEnabled(INT* enabled) const;
    HRESULT GetAnchor(float width, float height, float* x, float* y) const;
    HRESULT GetAngle(float* angle) const;
    HRESULT IsTransparent(INT* transparent) const;
    HRESULT GetOpacity(float* opacity) const;
    HRESULT IsOutlined(INT* outlined) const;
    HRESULT GetPointSize(INT* pointSize) const;
    HRESULT IsItalic(INT* italic) const;
    HRESULT IsBold(INT* bold) const;
    HRESULT GetCharSet(BYTE* charSet) const;
    HRESULT GetText(BSTR* text) const;
    HRESULT GetFaceName(BSTR* faceName) const;
    HRESULT GetColorText(BSTR* text) const;
    HRESULT GetOpacityText(BSTR* text) const;
    HRESULT GetEmSizeText(BSTR* text) const;
    HRESULT GetStyleSimulations(BSTR* text) const;

    const CWatermarkSettings& Settings() const { return settings; }

private:
    CWatermarkSettings settings;
};
