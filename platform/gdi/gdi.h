// GDI fonts: a display device context of 96 pixels per inch, fonts created from a LOGFONTW and
// resolved through fontconfig, text extents and metrics from FreeType, and the font's bytes.
// Every call is safe from any thread; a device context is used by one thread at a time.
#pragma once

#include "platform/com/com.h"

// ---- handles -------------------------------------------------------------------------------
struct HDC__;
struct HFONT__;
using HDC = HDC__*;
using HFONT = HFONT__*;
using HGDIOBJ = void*;

// Answer of the selection of a region that fails; kept for callers that test for it.
inline HGDIOBJ const HGDI_ERROR = reinterpret_cast<HGDIOBJ>(static_cast<intptr_t>(-1));
constexpr DWORD GDI_ERROR = 0xFFFFFFFFu;

struct SIZE {
    LONG cx;
    LONG cy;
};

struct POINT {
    LONG x;
    LONG y;
};

// ---- device context ------------------------------------------------------------------------
struct DEVMODEW;  // not used: the display has one mode

// The display device context: driver "DISPLAY" (any case), or a null driver with the device
// "DISPLAY" or "\\.\DISPLAY<n>". Anything else: null, ERROR_INVALID_PARAMETER. A new context has
// the stock SYSTEM_FONT selected.
HDC CreateDCW(LPCWSTR driver, LPCWSTR device, LPCWSTR port, const DEVMODEW* initData);
// FALSE with ERROR_INVALID_HANDLE for a null or deleted context. Objects selected into the
// context stay valid (they are only deselected).
BOOL DeleteDC(HDC dc);

constexpr int DRIVERVERSION = 0;
constexpr int TECHNOLOGY = 2;
constexpr int HORZSIZE = 4;   // millimetres
constexpr int VERTSIZE = 6;
constexpr int HORZRES = 8;    // pixels
constexpr int VERTRES = 10;
constexpr int BITSPIXEL = 12;
constexpr int PLANES = 14;
constexpr int NUMCOLORS = 24;
constexpr int LOGPIXELSX = 88;
constexpr int LOGPIXELSY = 90;
constexpr int DT_RASDISPLAY = 1;

// LOGPIXELSX and LOGPIXELSY answer 96; the display is 1920 x 1080 pixels, 32 bits per pixel.
// Unknown index or bad context: 0.
int GetDeviceCaps(HDC dc, int index);

// number * numerator / denominator rounded half away from zero; -1 when the denominator is 0 or
// the result does not fit in 32 bits.
int MulDiv(int number, int numerator, int denominator);

// ---- fonts ---------------------------------------------------------------------------------
constexpr int LF_FACESIZE = 32;

struct LOGFONTW {
    LONG lfHeight;       // < 0: character (em) height in pixels; > 0: cell height; 0: default
    LONG lfWidth;        // 0: natural width (other values are accepted and not applied)
    LONG lfEscapement;
    LONG lfOrientation;
    LONG lfWeight;       // FW_*; 0 is FW_NORMAL
    BYTE lfItalic;
    BYTE lfUnderline;
    BYTE lfStrikeOut;
    BYTE lfCharSet;
    BYTE lfOutPrecision;
    BYTE lfClipPrecision;
    BYTE lfQuality;
    BYTE lfPitchAndFamily;
    WCHAR lfFaceName[LF_FACESIZE];  // null-terminated; "" picks by pitch and family
};

struct TEXTMETRICW {
    LONG tmHeight;
    LONG tmAscent;
    LONG tmDescent;
    LONG tmInternalLeading;
    LONG tmExternalLeading;
    LONG tmAveCharWidth;
    LONG tmMaxCharWidth;
    LONG tmWeight;
    LONG tmOverhang;
    LONG tmDigitizedAspectX;
    LONG tmDigitizedAspectY;
    WCHAR tmFirstChar;
    WCHAR tmLastChar;
    WCHAR tmDefaultChar;
    WCHAR tmBreakChar;
    BYTE tmItalic;
    BYTE tmUnderlined;
    BYTE tmStruckOut;
    BYTE tmPitchAndFamily;
    BYTE tmCharSet;
};

// Weights.
constexpr LONG FW_DONTCARE = 0;
constexpr LONG FW_THIN = 100;
constexpr LONG FW_EXTRALIGHT = 200;
constexpr LONG FW_LIGHT = 300;
constexpr LONG FW_NORMAL = 400;
constexpr LONG FW_REGULAR = 400;
constexpr LONG FW_MEDIUM = 500;
constexpr LONG FW_SEMIBOLD = 600;
constexpr LONG FW_BOLD = 700;
constexpr LONG FW_EXTRABOLD = 800;
constexpr LONG FW_HEAVY = 900;

// Character sets.
constexpr BYTE ANSI_CHARSET = 0;
constexpr BYTE DEFAULT_CHARSET = 1;
constexpr BYTE SYMBOL_CHARSET = 2;
constexpr BYTE MAC_CHARSET = 77;
constexpr BYTE SHIFTJIS_CHARSET = 128;
constexpr BYTE HANGUL_CHARSET = 129;
constexpr BYTE JOHAB_CHARSET = 130;
constexpr BYTE GB2312_CHARSET = 134;
constexpr BYTE CHINESEBIG5_CHARSET = 136;
constexpr BYTE GREEK_CHARSET = 161;
constexpr BYTE TURKISH_CHARSET = 162;
constexpr BYTE VIETNAMESE_CHARSET = 163;
constexpr BYTE HEBREW_CHARSET = 177;
constexpr BYTE ARABIC_CHARSET = 178;
constexpr BYTE BALTIC_CHARSET = 186;
constexpr BYTE RUSSIAN_CHARSET = 204;
constexpr BYTE THAI_CHARSET = 222;
constexpr BYTE EASTEUROPE_CHARSET = 238;
constexpr BYTE OEM_CHARSET = 255;

// Output precision.
constexpr BYTE OUT_DEFAULT_PRECIS = 0;
constexpr BYTE OUT_STRING_PRECIS = 1;
constexpr BYTE OUT_CHARACTER_PRECIS = 2;
constexpr BYTE OUT_STROKE_PRECIS = 3;
constexpr BYTE OUT_TT_PRECIS = 4;
constexpr BYTE OUT_DEVICE_PRECIS = 5;
constexpr BYTE OUT_RASTER_PRECIS = 6;
constexpr BYTE OUT_TT_ONLY_PRECIS = 7;
constexpr BYTE OUT_OUTLINE_PRECIS = 8;

// Clip precision.
constexpr BYTE CLIP_DEFAULT_PRECIS = 0;
constexpr BYTE CLIP_CHARACTER_PRECIS = 1;
constexpr BYTE CLIP_STROKE_PRECIS = 2;

// Quality.
constexpr BYTE DEFAULT_QUALITY = 0;
constexpr BYTE DRAFT_QUALITY = 1;
constexpr BYTE PROOF_QUALITY = 2;
constexpr BYTE NONANTIALIASED_QUALITY = 3;
constexpr BYTE ANTIALIASED_QUALITY = 4;
constexpr BYTE CLEARTYPE_QUALITY = 5;

// Pitch (low two bits) and family (high four bits) of lfPitchAndFamily.
constexpr BYTE DEFAULT_PITCH = 0;
constexpr BYTE FIXED_PITCH = 1;
constexpr BYTE VARIABLE_PITCH = 2;
constexpr BYTE FF_DONTCARE = 0x00;
constexpr BYTE FF_ROMAN = 0x10;
constexpr BYTE FF_SWISS = 0x20;
constexpr BYTE FF_MODERN = 0x30;
constexpr BYTE FF_SCRIPT = 0x40;
constexpr BYTE FF_DECORATIVE = 0x50;

// tmPitchAndFamily bits (TMPF_FIXED_PITCH set means a variable-pitch font).
constexpr BYTE TMPF_FIXED_PITCH = 0x01;
constexpr BYTE TMPF_VECTOR = 0x02;
constexpr BYTE TMPF_TRUETYPE = 0x04;
constexpr BYTE TMPF_DEVICE = 0x08;

// Resolves the face through fontconfig (family from lfFaceName, a leading '@' ignored; weight;
// slant; scalable OpenType/TrueType faces only) and loads it with FreeType. A face missing from
// the system is replaced by the nearest installed one, as the font mapper does; bold and italic
// are simulated when the matched face lacks them. Null with the last error set when no usable
// face exists (ERROR_INVALID_PARAMETER for a null LOGFONTW).
HFONT CreateFontIndirectW(const LOGFONTW* logFont);

// Stock objects (never deleted; DeleteObject answers TRUE and does nothing).
constexpr int OEM_FIXED_FONT = 10;
constexpr int ANSI_FIXED_FONT = 11;
constexpr int ANSI_VAR_FONT = 12;
constexpr int SYSTEM_FONT = 13;
constexpr int DEVICE_DEFAULT_FONT = 14;
constexpr int SYSTEM_FIXED_FONT = 16;
constexpr int DEFAULT_GUI_FONT = 17;
HGDIOBJ GetStockObject(int index);

// Selects a font into the context and answers the previously selected one. Failure (null or
// deleted context or object): null with ERROR_INVALID_HANDLE (ERROR_INVALID_PARAMETER for a
// null object), as the platform answers for objects that are not regions.
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
// FALSE for a null or already deleted handle (ERROR_INVALID_HANDLE) and for a font still
// selected into a context (ERROR_INVALID_PARAMETER; the font stays valid).
BOOL DeleteObject(HGDIOBJ object);
// Copies the LOGFONTW of a font (size sizeof(LOGFONTW), or a null buffer to ask the size).
int GetObjectW(HGDIOBJ object, int size, void* buffer);

// Extent of `count` UTF-16 units of `text` with the selected font: cx is the sum of the glyph
// advances in pixels (hinted, no kerning; a surrogate pair is one glyph, a lone surrogate the
// missing glyph), cy the font's tmHeight. FALSE on a bad context (ERROR_INVALID_HANDLE), a null
// size or negative count, or null text with a positive count (ERROR_INVALID_PARAMETER).
BOOL GetTextExtentPoint32W(HDC dc, LPCWSTR text, int count, SIZE* size);
// Metrics of the selected font, in pixels. FALSE on a bad context or null output.
BOOL GetTextMetricsW(HDC dc, TEXTMETRICW* metrics);
// Face name of the selected font (the resolved family): characters copied, terminator included
// (the name is cut to fit `count`), or the size needed with the terminator when `name` is null.
// 0 on failure.
int GetTextFaceW(HDC dc, int count, LPWSTR name);

// Tag of a font table as the platform packs it: the first character in the low byte.
constexpr DWORD MakeFontTableTag(char a, char b, char c, char d) {
    return static_cast<DWORD>(static_cast<uint8_t>(a)) | static_cast<DWORD>(static_cast<uint8_t>(b)) << 8 |
           static_cast<DWORD>(static_cast<uint8_t>(c)) << 16 | static_cast<DWORD>(static_cast<uint8_t>(d)) << 24;
}
constexpr DWORD FONT_TABLE_TTCF = 0x66637474u;  // 'ttcf': the whole collection

// Bytes of the selected font. `table` 0: the font file (for a face in a collection, from the
// face's offset table to the end of the collection, the table offsets counting from the start
// of the collection); FONT_TABLE_TTCF: the whole collection file, only when the face comes
// from one; another tag: that table of the face. Data start at `offset` into the table.
// A null buffer or size 0 asks for the size (the table's size less `offset`); otherwise
// min(size, table size - offset) bytes are copied and their count answered.
// GDI_ERROR on failure, last error: ERROR_INVALID_HANDLE (bad context), ERROR_NOT_FOUND (no
// such table, or 'ttcf' for a face that is not in a collection), ERROR_INVALID_PARAMETER
// (offset beyond the table), ERROR_INVALID_DATA (a damaged font file).
DWORD GetFontData(HDC dc, DWORD table, DWORD offset, void* buffer, DWORD size);

// Private font files (fontconfig application fonts) for this process: answers the number of
// faces added, 0 on failure. `flags` FR_PRIVATE (other values accepted).
constexpr DWORD FR_PRIVATE = 0x10;
constexpr DWORD FR_NOT_ENUM = 0x20;
int AddFontResourceExW(LPCWSTR fileName, DWORD flags, void* reserved);

// Test hook: the file and face index a font resolved to (UTF-8 path); FALSE for a bad handle.
// `path` receives up to `pathSize` bytes including the terminator; `simulations` bit 0 bold,
// bit 1 italic.
BOOL GdiGetFontFile(HGDIOBJ font, char* path, DWORD pathSize, int* faceIndex, int* simulations);
