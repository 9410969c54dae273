// The watermark settings, the ticket read that fills them and the attribute accessors.
#include "xpsfilter/filters/prepfilt/WatermarkSettings.h"

#include "platform/gdi/gdi.h"
#include "xpsfilter/framework/HeapString.h"
#include "xpsfilter/framework/PrintTicketHandler.h"
#include "xpsfilter/framework/XDException.h"

namespace {

// Turns the watermark option named in the print ticket into settings, and those settings into
// numbers and attribute texts for the markup. ReadWatermarkSettings fetches the option name, and
// SetWatermarkOption looks it up in a fixed table and stores the text and its index.
// CWatermarkAttributes then works on its own copy of the settings, and its accessors reject a null
// out pointer with E_POINTER. Whether a watermark is enabled depends solely on the stored index.
struct WatermarkOption {
    const WCHAR* option;
    const WCHAR* text;
};
// The position in this table is stored as textOption, so the order must match EWatermarkText: COPY
// stands at index 2, which is WatermarkCopy. A new entry needs its enum value at the same place.
constexpr WatermarkOption kWatermarkOptions[] = {
    {u"None", u""},
    {u"CONFIDENTIAL", u"CONFIDENTIAL"},
    {u"COPY", u"COPY"},
    {u"DRAFT", u"DRAFT"},
};

// Frees what *out holds and stores a copy of the text.
HRESULT ReplaceOut(BSTR* out, const WCHAR* text) {
    // The pointer must be null or hold a valid BSTR on entry, because it is freed here. If the
    // allocation fails it is left null, not dangling.
    SysFreeString(*out);
    *out = SysAllocString(text ? text : u"");
    return *out ? S_OK : E_OUTOFMEMORY;
}

// Stores a formatted text in *out (which is overwritten); null after a failure.
template <class... Args>
HRESULT FormatOut(BSTR* out, const WCHAR* format, Args... args) {
    *out = nullptr;
    // The pointer is cleared without being freed, so a caller that passes an old string in has to
    // free it beforehand.
    return ComBoundary([&]() -> HRESULT {
        CHeapStringW s;
        s.Format(format, args...);
        *out = SysAllocString(s.GetText());
        return *out ? S_OK : E_OUTOFMEMORY;
    });
}

}  // namespace

// ---- text settings -----------------------------------------------------------------------------

CWatermarkTextSettings::CWatermarkTextSettings() {
    watermarkText.Attach(AllocBstrOrThrow(u""));
    faceName.Attach(AllocBstrOrThrow(u"Arial"));
}

// ---- settings ----------------------------------------------------------------------------------

HRESULT CWatermarkSettings::SetWatermarkOption(BSTR optionName) {
    for (size_t i = 0; i < sizeof kWatermarkOptions / sizeof kWatermarkOptions[0]; ++i) {
        ComBstr option(kWatermarkOptions[i].option);
        // With flags of 0 the comparison respects case, so "copy" does not match COPY.
        if (VarBstrCmp(option, optionName, LOCALE_USER_DEFAULT, 0) != VARCMP_EQ) continue;
        BSTR text = SysAllocString(kWatermarkOptions[i].text);
        // The new text is allocated before either field changes, so when memory runs out the old
        // text and the old index still belong together.
        if (!text) return E_OUTOFMEMORY;
        textSettings.watermarkText.Attach(text);
        textOption = static_cast<INT>(i);
        return S_OK;
    }
    return E_FAIL;
}

// A ticket without the feature is no error: the settings keep their values, by default None, and
// the result is S_OK. An option name outside the table leaves them alone as well.
HRESULT CPrintTicketHandler::ReadWatermarkSettings(CWatermarkSettings* settings) {
    if (!settings) return E_POINTER;
    return ComBoundary([&]() -> HRESULT {
        ComBstr option;
        BOOL isPrivate = FALSE;
        // The flag is asked for so that a private prefix is stripped too.
        HRESULT hr = GetPrivateFeatureOption(kWatermarkFeature, &option, &isPrivate);
        if (SUCCEEDED(hr)) {
            settings->SetWatermarkOption(option);
            return hr;
        }
        if (hr == HRESULT_FROM_WIN32(ERROR_NOT_FOUND)) return S_OK;
        return hr;
    });
}

// ---- attributes --------------------------------------------------------------------------------

CWatermarkAttributes::CWatermarkAttributes(const CWatermarkSettings& s) : settings(s) {}
CWatermarkAttributes::CWatermarkAttributes(const CWatermarkAttributes& other) : settings(other.settings) {}
CWatermarkAttributes::~CWatermarkAttributes() = default;

HRESULT CWatermarkAttributes::IsEnabled(INT* enabled) const {
    if (!enabled) return E_POINTER;
    *enabled = settings.textOption != WatermarkNone ? 1 : 0;
    return S_OK;
}

// Offsets run from -100 at the left or bottom edge to 100 at the right or top edge. On a page 800
// wide and 1000 high, offsets of 50 and 50 give x = 150 * 800 / 200 = 600 and y = 50 * 1000 / 200
// = 250; y is measured from the top, so the anchor moves up.
HRESULT CWatermarkAttributes::GetAnchor(float width, float height, float* x, float* y) const {
    if (!x || !y) return E_POINTER;
    const long double w = width, h = height;
    *x = static_cast<float>((settings.textSettings.offsetX + 100) * w / 200);
    *y = static_cast<float>((100 - settings.textSettings.offsetY) * h / 200);
    return S_OK;
}

HRESULT CWatermarkAttributes::GetAngle(float* angle) const {
    if (!angle) return E_POINTER;
    *angle = settings.textSettings.angle;
    return S_OK;
}

HRESULT CWatermarkAttributes::IsTransparent(INT* transparent) const {
    if (!transparent) return E_POINTER;
    *transparent = settings.transparent == 1 ? 1 : 0;
    return S_OK;
}

HRESULT CWatermarkAttributes::GetOpacity(float* opacity) const {
    if (!opacity) return E_POINTER;
    *opacity = settings.transparent == 1 ? 0.5f : 1.0f;
    return S_OK;
}

// A watermark that is not enabled reports no outline, even if the outline setting is 1.
HRESULT CWatermarkAttributes::IsOutlined(INT* outlined) const {
    if (!outlined) return E_POINTER;
    INT enabled = 0;
    IsEnabled(&enabled);
    *outlined = enabled == 1 && settings.outlined == 1 ? 1 : 0;
    return S_OK;
}

HRESULT CWatermarkAttributes::GetPointSize(INT* pointSize) const {
    if (!pointSize) return E_POINTER;
    *pointSize = settings.textSettings.pointSize;
    return S_OK;
}

HRESULT CWatermarkAttributes::IsItalic(INT* italic) const {
    if (!italic) return E_POINTER;
    *italic = settings.textSettings.italic;
    return S_OK;
}

HRESULT CWatermarkAttributes::IsBold(INT* bold) const {
    if (!bold) return E_POINTER;
    *bold = settings.textSettings.bold;
    return S_OK;
}

// Higher bits are dropped: a stored 0x1B2 yields 0xB2.
HRESULT CWatermarkAttributes::GetCharSet(BYTE* charSet) const {
    if (!charSet) return E_POINTER;
    *charSet = static_cast<BYTE>(settings.textSettings.charSet & 0xFF);
    return S_OK;
}

HRESULT CWatermarkAttributes::GetText(BSTR* text) const {
    if (!text) return E_POINTER;
    return ReplaceOut(text, settings.textSettings.watermarkText);
}

HRESULT CWatermarkAttributes::GetFaceName(BSTR* faceName) const {
    if (!faceName) return E_POINTER;
    return ReplaceOut(faceName, settings.textSettings.faceName);
}

HRESULT CWatermarkAttributes::GetColorText(BSTR* text) const {
    if (!text) return E_POINTER;
    // FormatOut overwrites the pointer without freeing it, so the old text is released here.
    SysFreeString(*text);
    // Six digits are padded with zeros, so that 0x0000FF becomes "#0000FF" and not "#FF".
    return FormatOut(text, u"#%06X", static_cast<unsigned>(settings.textSettings.color));
}

// The text is "0.50" for a transparent watermark and "1.00" otherwise.
HRESULT CWatermarkAttributes::GetOpacityText(BSTR* text) const {
    if (!text) return E_POINTER;
    float opacity = 1.0f;
    GetOpacity(&opacity);
    return FormatOut(text, u"%.2f", static_cast<double>(opacity));
}

HRESULT CWatermarkAttributes::GetEmSizeText(BSTR* text) const {
    if (!text) return E_POINTER;
    // Points are converted to units of 1/96 inch: the default 72 becomes 96. MulDiv rounds to the
    // nearest integer, so 10 points give 13.
    return FormatOut(text, u"%d", MulDiv(settings.textSettings.pointSize, 96, 72));
}

HRESULT CWatermarkAttributes::GetStyleSimulations(BSTR* text) const {
    if (!text) return E_POINTER;
    INT italic = 0, bold = 0;
    HRESULT hr = IsItalic(&italic);
    if (SUCCEEDED(hr)) hr = IsBold(&bold);
    const WCHAR* style = u"None";
    if (SUCCEEDED(hr)) {
        if (italic)
            style = bold ? u"BoldItalicSimulation" : u"ItalicSimulation";
        else if (bold)
            style = u"BoldSimulation";
    }
    // The style is stored even if a flag could not be read, and is then "None". A failed store
    // takes precedence over the earlier result.
    HRESULT stored = ReplaceOut(text, style);
    return FAILED(stored) ? stored : hr;
}
