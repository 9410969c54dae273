// The watermark's font: created on a display device context, used to measure the watermark
// text, and written as one obfuscated font part (a single font even when the face lives in a
// collection).
#pragma once

#include <cstddef>

#include "platform/com/com.h"
#include "platform/gdi/gdi.h"
#include "platform/pipeline/interfaces.h"
#include "xpsfilter/filters/prepfilt/SharedPart.h"
#include "xpsfilter/filters/prepfilt/WatermarkSettings.h"

inline constexpr const WCHAR* kObfuscatedFontContentType = u"application/vnd.ms-package.obfuscated-opentype";

class CFontPart : public CSharedPart {
public:
    // Measures the text with the styled font and loads the bytes of the regular face; every
    // failure raises CXDException (E_INVALIDARG for a disabled watermark or a face name of 32
    // characters or more).
    explicit CFontPart(const CWatermarkAttributes& attributes);
    CFontPart(const CFontPart&) = delete;
    CFontPart& operator=(const CFontPart&) = delete;
    ~CFontPart() override;

    HRESULT WritePart(IUnknown* part, IPrintWriteStream* stream) override;
    HRESULT GetKey(BSTR* key) override;
    // "/XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX.odttf" of the part's GUID.
    HRESULT GetPartName(BSTR* name) override;

    // In display pixels (1/96 inch).
    HRESULT GetTextExtent(SIZE* extent) const;
    HRESULT GetMetrics(TEXTMETRICW* metrics) const;

    const BYTE* FontData() const { return fontData; }
    UINT FontDataSize() const { return fontDataSize; }
    const GUID& PartGuid() const { return partGuid; }

    // ---- font collection walks (bytes of a whole collection, `size` long) ----------------
    // True when the font whose offset table starts at `offsetTable` has a Windows Unicode
    // full name (name id 4) equal to `faceName` (a leading '@' of the face name not compared).
    static bool FindFullName(const BYTE* collection, size_t size, DWORD offsetTable, const WCHAR* faceName);
    static bool MatchFullName(const BYTE* collection, size_t size, DWORD nameTable, const WCHAR* faceName);
    // Rebuilds that font as a font file into `output` (at least `size` bytes): its offset
    // table, its directory with new offsets and its tables back to back. Answers the byte
    // count, or 0 when the directory points outside the collection.
    static DWORD ExtractMember(const BYTE* collection, size_t size, DWORD offsetTable, BYTE* output);

private:
    HRESULT MeasureText();
    HRESULT LoadFontData();
    HRESULT SelectNewFont(const LOGFONTW& logFont);
    void ReleaseFont();
    void Cleanup() noexcept;

    HDC dc;
    HFONT font;
    HGDIOBJ previousFont;
    ComBstr faceName;
    CWatermarkAttributes watermarkAttributes;
    GUID partGuid;
    SIZE textExtent;
    TEXTMETRICW textMetrics;
    BYTE* fontData;
    UINT fontDataSize;
};
