// The watermark's font part: the font, the text's measures and the obfuscated font data.
#include "xpsfilter/filters/prepfilt/FontPart.h"

#include <cstdlib>
#include <cstring>

#include "xpsfilter/filters/prepfilt/PageTransform.h"
#include "xpsfilter/framework/HeapString.h"
#include "xpsfilter/framework/StreamWriters.h"
#include "xpsfilter/framework/XDException.h"

namespace {

// Big-endian reads that stay inside the bytes; false past the end.
bool ReadU16(const BYTE* data, size_t size, size_t at, UINT* value) {
    // Testing at > size first keeps the unsigned subtraction from wrapping. With size 10, at 9
    // leaves one byte and fails, and at 12 fails before the subtraction. On failure the value is
    // untouched, so callers start it at 0.
    if (at > size || size - at < 2) return false;
    *value = static_cast<UINT>(data[at]) << 8 | data[at + 1];
    return true;
}

bool ReadU32(const BYTE* data, size_t size, size_t at, UINT* value) {
    if (at > size || size - at < 4) return false;
    *value = static_cast<UINT>(data[at]) << 24 | static_cast<UINT>(data[at + 1]) << 16 |
             static_cast<UINT>(data[at + 2]) << 8 | data[at + 3];
    return true;
}

// Big-endian like the reads, because the new offsets go straight into a font directory.
void WriteU32(BYTE* data, UINT value) {
    data[0] = static_cast<BYTE>(value >> 24);
    data[1] = static_cast<BYTE>(value >> 16);
    data[2] = static_cast<BYTE>(value >> 8);
    data[3] = static_cast<BYTE>(value);
}

constexpr UINT kNameTag = 0x6E616D65;  // 'name' as it stands in the directory

}  // namespace

CFontPart::CFontPart(const CWatermarkAttributes& attributes)
    : dc(nullptr),
      font(nullptr),
      previousFont(nullptr),
      watermarkAttributes(attributes),
      partGuid(GUID_NULL),
      textExtent{0, 0},
      textMetrics{},
      fontData(nullptr),
      fontDataSize(0) {
    dc = CreateDCW(u"DISPLAY", nullptr, nullptr, nullptr);
    HRESULT hr = dc ? S_OK : HresultFromLastError();
    if (SUCCEEDED(hr) && !dc) hr = E_FAIL;
    if (SUCCEEDED(hr)) hr = CoCreateGuid(&partGuid);
    INT enabled = 0;
    if (SUCCEEDED(hr)) hr = watermarkAttributes.IsEnabled(&enabled);
    if (SUCCEEDED(hr)) hr = watermarkAttributes.GetFaceName(&faceName);
    if (SUCCEEDED(hr) && !enabled) hr = E_INVALIDARG;
    if (SUCCEEDED(hr)) hr = MeasureText();
    if (FAILED(hr)) {
        Cleanup();
        throw CXDException(hr);
    }
}

CFontPart::~CFontPart() { Cleanup(); }

void CFontPart::Cleanup() noexcept {
    ReleaseFont();
    if (dc) DeleteDC(dc);
    dc = nullptr;
    faceName.Empty();
}

void CFontPart::ReleaseFont() {
    // GDI objects must not be deleted while selected, so the previous font returns to the context
    // first.
    if (font && dc) SelectObject(dc, previousFont);
    previousFont = nullptr;
    if (font) {
        DeleteObject(font);
        font = nullptr;
    }
    // The bytes belong to the selected font and go with it. LoadFontData must therefore run after
    // the last ReleaseFont of MeasureText.
    if (fontData) {
        std::free(fontData);
        fontData = nullptr;
        fontDataSize = 0;
    }
}

HRESULT CFontPart::SelectNewFont(const LOGFONTW& logFont) {
    font = CreateFontIndirectW(&logFont);
    if (!font) {
        HRESULT hr = HresultFromLastError();
        // A GDI call can fail without setting a last error; E_FAIL then keeps the failure from
        // reading as success.
        return FAILED(hr) ? hr : E_FAIL;
    }
    HGDIOBJ previous = SelectObject(dc, font);
    if (!previous) {
        HRESULT hr = HresultFromLastError();
        // Deleting the font at once keeps the rule that a non-null font is one currently selected
        // in dc, which ReleaseFont relies on.
        DeleteObject(font);
        font = nullptr;
        return FAILED(hr) ? hr : E_FAIL;
    }
    previousFont = previous;
    return S_OK;
}

// Selects two fonts in turn: the styled one for the measurements, then the regular one for the
// bytes to embed. The point size and character set are the same in both.
HRESULT CFontPart::MeasureText() {
    INT pointSize = 0, italic = 0, bold = 0;
    BYTE charSet = 0;
    ComBstr text;
    HRESULT hr = watermarkAttributes.GetPointSize(&pointSize);
    if (SUCCEEDED(hr)) hr = watermarkAttributes.IsItalic(&italic);
    if (SUCCEEDED(hr)) hr = watermarkAttributes.IsBold(&bold);
    if (SUCCEEDED(hr)) hr = watermarkAttributes.GetText(&text);
    if (SUCCEEDED(hr)) hr = watermarkAttributes.GetCharSet(&charSet);
    if (FAILED(hr)) return hr;

    LOGFONTW logFont = {};
    // A negative height asks GDI for the character height rather than the cell height. At 96
    // pixels per inch, 48 points give -(48 * 96 / 72) = -64.
    logFont.lfHeight = -MulDiv(pointSize, GetDeviceCaps(dc, LOGPIXELSY), 72);
    logFont.lfWeight = bold ? FW_BOLD : FW_NORMAL;
    logFont.lfItalic = italic ? 1 : 0;
    logFont.lfCharSet = charSet;
    logFont.lfOutPrecision = OUT_TT_ONLY_PRECIS;
    logFont.lfClipPrecision = CLIP_DEFAULT_PRECIS;
    logFont.lfQuality = CLEARTYPE_QUALITY;
    const size_t faceLength = faceName ? WideLength(faceName) : 0;
    // lfFaceName holds 32 units with its terminator, so 31 characters is the longest name that
    // fits the copy below.
    if (!faceName || faceLength >= static_cast<size_t>(LF_FACESIZE)) return E_INVALIDARG;
    std::memcpy(logFont.lfFaceName, faceName, (faceLength + 1) * sizeof(WCHAR));

    if (font) ReleaseFont();
    hr = SelectNewFont(logFont);
    if (FAILED(hr)) return hr;
    // Both measurements must be taken while the styled font is still selected; bold or italic
    // changes the widths.
    GetTextExtentPoint32W(dc, text.Get() ? text.Get() : u"", static_cast<int>(text.Length()), &textExtent);
    GetTextMetricsW(dc, &textMetrics);

    // The document gets the regular upright face; bold and italic are simulated on the page.
    logFont.lfWeight = FW_NORMAL;
    logFont.lfItalic = 0;
    // SelectNewFont overwrites font and previousFont without releasing them, so the styled font
    // has to go first.
    ReleaseFont();
    hr = SelectNewFont(logFont);
    if (FAILED(hr)) return hr;
    return LoadFontData();
}

HRESULT CFontPart::LoadFontData() {
    // This query succeeds only for a font stored in a collection; a plain font file answers
    // GDI_ERROR and takes the path further down.
    DWORD collectionSize = GetFontData(dc, FONT_TABLE_TTCF, 0, nullptr, 0);
    if (collectionSize != GDI_ERROR && collectionSize != 0) {
        BYTE* collection = static_cast<BYTE*>(std::malloc(collectionSize));
        // The collection's size is enough for the rebuilt font, since ExtractMember refuses to
        // write more than that.
        BYTE* output = static_cast<BYTE*>(std::malloc(collectionSize));
        if (!collection || !output) {
            std::free(collection);
            std::free(output);
            return E_OUTOFMEMORY;
        }
        HRESULT hr = E_FAIL;
        if (GetFontData(dc, FONT_TABLE_TTCF, 0, collection, collectionSize) == GDI_ERROR) {
            hr = HresultFromLastError();
            if (SUCCEEDED(hr)) hr = E_FAIL;
        } else {
            UINT count = 0;
            // The font count fills bytes 8 to 11 of the header, and this reads its low half. With
            // no fonts, or none matching the face, hr stays E_FAIL.
            ReadU16(collection, collectionSize, 10, &count);
            for (UINT i = 0; i < count; ++i) {
                UINT offsetTable = 0;
                // Offsets of four bytes each follow the 12-byte header, so the third font's (i =
                // 2) is at byte 20.
                if (!ReadU32(collection, collectionSize, 12 + 4 * static_cast<size_t>(i), &offsetTable)) break;
                if (!FindFullName(collection, collectionSize, offsetTable, faceName)) continue;
                DWORD written = ExtractMember(collection, collectionSize, offsetTable, output);
                if (written == 0) {
                    hr = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
                    break;
                }
                fontData = output;
                // Ownership has moved to fontData; the null makes the shared free below harmless.
                output = nullptr;
                fontDataSize = written;
                hr = S_OK;
                break;
            }
        }
        std::free(collection);
        std::free(output);
        return hr;
    }

    // Table 0 stands for the whole font file.
    DWORD size = GetFontData(dc, 0, 0, nullptr, 0);
    if (size == GDI_ERROR) {
        HRESULT hr = HresultFromLastError();
        return FAILED(hr) ? hr : E_FAIL;
    }
    if (size == 0) return E_FAIL;
    fontData = static_cast<BYTE*>(std::malloc(size));
    if (!fontData) return E_OUTOFMEMORY;
    DWORD got = GetFontData(dc, 0, 0, fontData, size);
    if (got == GDI_ERROR || got != size) {
        HRESULT hr = got == GDI_ERROR ? HresultFromLastError() : HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
        std::free(fontData);
        // Clearing the pointer keeps a partly read font from being written, as WritePart takes a
        // non-null fontData as complete.
        fontData = nullptr;
        return FAILED(hr) ? hr : E_FAIL;
    }
    fontDataSize = size;
    return S_OK;
}

bool CFontPart::FindFullName(const BYTE* data, size_t size, DWORD offsetTable, const WCHAR* face) {
    UINT tables = 0;
    if (!data || !ReadU16(data, size, static_cast<size_t>(offsetTable) + 4, &tables)) return false;
    for (UINT t = 0; t < tables; ++t) {
        // Directory records are 16 bytes each after a 12-byte header. For an offset table at 100,
        // record 2 starts at 144 and its table offset is at 152.
        const size_t record = static_cast<size_t>(offsetTable) + 12 + 16 * static_cast<size_t>(t);
        UINT tag = 0, tableOffset = 0;
        if (!ReadU32(data, size, record, &tag) || !ReadU32(data, size, record + 8, &tableOffset)) return false;
        // Table offsets count from the start of the collection, not from this font's offset table,
        // so the value is passed on unadjusted.
        if (tag == kNameTag && MatchFullName(data, size, tableOffset, face)) return true;
    }
    return false;
}

bool CFontPart::MatchFullName(const BYTE* data, size_t size, DWORD nameTable, const WCHAR* face) {
    if (!data || !face) return false;
    if (face[0] == u'@') ++face;
    const size_t faceLength = WideLength(face);
    UINT count = 0, storage = 0;
    if (!ReadU16(data, size, static_cast<size_t>(nameTable) + 2, &count) ||
        !ReadU16(data, size, static_cast<size_t>(nameTable) + 4, &storage))
        return false;
    for (UINT r = 0; r < count; ++r) {
        // The 6-byte table header is followed by 12-byte records. A record cut off by the end of
        // the data ends the search, while one whose text lies outside is merely skipped.
        const size_t record = static_cast<size_t>(nameTable) + 6 + 12 * static_cast<size_t>(r);
        UINT platform = 0, encoding = 0, nameId = 0, length = 0, offset = 0;
        if (!ReadU16(data, size, record, &platform) || !ReadU16(data, size, record + 2, &encoding) ||
            !ReadU16(data, size, record + 6, &nameId) || !ReadU16(data, size, record + 8, &length) ||
            !ReadU16(data, size, record + 10, &offset))
            return false;
        // The language is not checked, so a full name in any language can match.
        if (platform != 3 || encoding != 1 || nameId != 4) continue;
        const size_t start = static_cast<size_t>(nameTable) + storage + offset;
        if (start > size || size - start < length) continue;
        // The length is in bytes and the text in 16-bit units: a five-letter name takes 10 bytes.
        // The comparison that follows is exact, including case.
        const size_t units = length / 2;
        if (units != faceLength) continue;
        bool same = true;
        for (size_t i = 0; i < units && same; ++i) {
            WCHAR c = static_cast<WCHAR>(data[start + 2 * i] << 8 | data[start + 2 * i + 1]);
            same = c == face[i];
        }
        if (same) return true;
    }
    return false;
}

// Tables are packed in directory order. Two tables of 100 and 50 bytes start at 12 + 32 = 44 and
// at 144, and the result is 194.
DWORD CFontPart::ExtractMember(const BYTE* data, size_t size, DWORD offsetTable, BYTE* output) {
    UINT tables = 0;
    if (!data || !output || !ReadU16(data, size, static_cast<size_t>(offsetTable) + 4, &tables)) return 0;
    const size_t directory = static_cast<size_t>(offsetTable) + 12;
    const size_t directoryBytes = 16 * static_cast<size_t>(tables);
    if (directory > size || size - directory < directoryBytes) return 0;
    std::memcpy(output, data + offsetTable, 12);
    size_t running = 12 + directoryBytes;
    if (running > size) return 0;
    for (UINT t = 0; t < tables; ++t) {
        const size_t record = directory + 16 * static_cast<size_t>(t);
        UINT tableOffset = 0, length = 0;
        // These reads cannot fail, because the whole directory was checked against size above.
        ReadU32(data, size, record + 8, &tableOffset);
        ReadU32(data, size, record + 12, &length);
        // Checks the source range and the room left in output. running never exceeds size, so the
        // last subtraction cannot wrap.
        if (tableOffset > size || size - tableOffset < length || size - running < length) return 0;
        std::memcpy(output + running, data + tableOffset, length);
        std::memcpy(output + 12 + 16 * static_cast<size_t>(t), data + record, 16);
        // Only the offset field changes; tag, checksum and length stay as copied from the source
        // record.
        WriteU32(output + 12 + 16 * static_cast<size_t>(t) + 8, static_cast<UINT>(running));
        running += length;
    }
    return static_cast<DWORD>(running);
}

HRESULT CFontPart::WritePart(IUnknown* part, IPrintWriteStream* stream) {
    if (!part || !stream || !fontData) return E_POINTER;
    ComPtr<IPartFont> fontPart = ComQuery<IPartFont>(part);
    if (!fontPart) return E_NOINTERFACE;
    ComBstr contentType;
    HRESULT hr = ComBoundary([&]() -> HRESULT {
        contentType = kObfuscatedFontContentType;
        return S_OK;
    });
    if (FAILED(hr)) return hr;
    hr = fontPart->SetFontContent(contentType);
    if (FAILED(hr)) return hr;
    fontPart->SetFontOptions(Font_Obfusticate);
    ULONG written = 0;
    return WriteAllBytes(stream, fontData, fontDataSize, &written);
}

HRESULT CFontPart::GetKey(BSTR* key) {
    if (!key) return E_POINTER;
    *key = SysAllocString(faceName ? faceName.Get() : u"");
    return *key ? S_OK : E_OUTOFMEMORY;
}

// The GUID is fixed at construction, so repeated calls give the same name, each time as a new
// string the caller frees.
HRESULT CFontPart::GetPartName(BSTR* name) {
    if (!name) return E_POINTER;
    *name = nullptr;
    return ComBoundary([&]() -> HRESULT {
        const GUID& g = partGuid;
        CHeapStringW text;
        text.Format(u"/%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X.odttf", static_cast<unsigned>(g.Data1),
                    static_cast<unsigned>(g.Data2), static_cast<unsigned>(g.Data3), g.Data4[0], g.Data4[1],
                    g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
        *name = SysAllocString(text.GetText());
        return *name ? S_OK : E_OUTOFMEMORY;
    });
}

HRESULT CFontPart::GetTextExtent(SIZE* extent) const {
    if (!extent) return E_POINTER;
    *extent = textExtent;
    return S_OK;
}

HRESULT CFontPart::GetMetrics(TEXTMETRICW* metrics) const {
    if (!metrics) return E_POINTER;
    *metrics = textMetrics;
    return S_OK;
}
