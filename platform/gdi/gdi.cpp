// GDI fonts over fontconfig and FreeType. Handles are numbers in a process-wide table (never
// reused, never dereferenced), so a stale or foreign handle is recognised and refused. One
// recursive lock guards the tables, fontconfig and FreeType.
#include "platform/gdi/gdi.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// The kind sits in the low four bits of a handle, below a running number. If the first call
// creates a context, its stock font takes number 1 and becomes 0x12, and the context takes number
// 2 and becomes 0x21.
constexpr uintptr_t kKindDc = 1;
constexpr uintptr_t kKindFont = 2;
constexpr uint64_t kMaxFontFile = 1u << 30;  // larger files are not offered as faces
constexpr LONG kMaxPixelHeight = 16384;

// Entry points that touch the tables take this lock; the helpers between them rely on that and do
// not lock.
std::recursive_mutex& Lock() {
    static std::recursive_mutex lock;
    return lock;
}

std::u16string WideFromUtf8(const char* text) { return text ? Utf8ToUtf16(text, std::strlen(text)) : std::u16string(); }

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Halves go upwards: 2.5 gives 3 and -2.5 gives -2.
LONG Round(double v) { return static_cast<LONG>(std::floor(v + 0.5)); }

// ---- font files ----------------------------------------------------------------------------
struct FontFile {
    std::string path;
    // An open FreeType face reads straight from this buffer, so it must not change or move after
    // loading.
    std::vector<uint8_t> bytes;
    bool collection = false;
    std::vector<uint32_t> faceOffsets;  // offset table of each face
};

// Files in use are shared; the few used last stay loaded so that fonts made and deleted page
// after page do not read their file again.
void KeepRecent(const std::shared_ptr<const FontFile>& file) {
    // Ordered by last use. Removing a file before putting it in front keeps the list free of
    // duplicates; one pushed off the end is freed once no font shares it.
    static std::vector<std::shared_ptr<const FontFile>> recent;
    auto it = std::find(recent.begin(), recent.end(), file);
    if (it != recent.end()) recent.erase(it);
    recent.insert(recent.begin(), file);
    if (recent.size() > 4) recent.pop_back();
}

// The cache holds weak pointers, so it lets fonts share a file without keeping it alive. While a
// copy is alive it is returned without looking at the disk again. On failure the result is null
// and error says why.
std::shared_ptr<const FontFile> LoadFontFile(const std::string& path, DWORD& error) {
    static std::map<std::string, std::weak_ptr<const FontFile>> cache;
    auto found = cache.find(path);
    if (found != cache.end()) {
        if (auto alive = found->second.lock()) {
            KeepRecent(alive);
            return alive;
        }
    }
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        error = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    auto file = std::make_shared<FontFile>();
    file->path = path;
    bool ok = std::fseek(f, 0, SEEK_END) == 0;
    long length = ok ? std::ftell(f) : -1;
    // A collection header and a face's offset table both need 12 bytes, so the reads at fixed
    // positions below stay inside the buffer.
    ok = ok && length >= 12 && static_cast<uint64_t>(length) <= kMaxFontFile && std::fseek(f, 0, SEEK_SET) == 0;
    if (ok) {
        file->bytes.resize(static_cast<size_t>(length));
        ok = std::fread(file->bytes.data(), 1, file->bytes.size(), f) == file->bytes.size();
    }
    std::fclose(f);
    if (!ok) {
        error = ERROR_INVALID_DATA;
        return nullptr;
    }
    const uint8_t* b = file->bytes.data();
    const size_t n = file->bytes.size();
    if (std::memcmp(b, "ttcf", 4) == 0) {
        file->collection = true;
        uint32_t count = Be32(b + 8);
        // The count is checked before the offsets are read: a file of 100 bytes has room for (100
        // - 12) / 4 = 22 of them.
        if (count == 0 || count > (n - 12) / 4) {
            error = ERROR_INVALID_DATA;
            return nullptr;
        }
        for (uint32_t i = 0; i < count; ++i) file->faceOffsets.push_back(Be32(b + 12 + 4 * i));
    } else {
        file->faceOffsets.push_back(0);
    }
    for (uint32_t offset : file->faceOffsets) {
        // FindTable walks the table directory without bounds checks and depends on this test. A
        // face needs 12 bytes plus 16 per table: with 100 bytes left, (100 - 12) / 16 = 5 tables
        // fit and a count of 6 is refused. One bad face refuses the whole file.
        if (offset > n || n - offset < 12 || (n - offset - 12) / 16 < Be16(b + offset + 4)) {
            error = ERROR_INVALID_DATA;
            return nullptr;
        }
    }
    cache[path] = file;
    KeepRecent(file);
    // Entries of freed files go, so the map does not grow with each path ever opened.
    for (auto it = cache.begin(); it != cache.end();) it = it->second.expired() ? cache.erase(it) : std::next(it);
    return file;
}

// Created on first use. A failed start is remembered as null, so callers must check the result.
FT_Library FreeType() {
    static FT_Library library = [] {
        FT_Library lib = nullptr;
        if (FT_Init_FreeType(&lib) != 0) lib = nullptr;
        return lib;
    }();
    return library;
}

FcConfig* Fontconfig() {
    static FcConfig* config = [] {
        if (!FcInit()) return static_cast<FcConfig*>(nullptr);
        FcConfig* c = FcConfigGetCurrent();
        // Private font files live in this configuration: keep it (no rescans that replace it).
        if (c) FcConfigSetRescanInterval(c, 0);
        return c;
    }();
    return config;
}

// ---- objects -------------------------------------------------------------------------------
struct FontObject {
    LOGFONTW logFont{};
    bool stock = false;
    // Set once face, size and metrics are ready. Stock fonts stay unresolved until they are
    // needed.
    bool resolved = false;
    // Changes together with the font pointer in DcObject; DeleteObject refuses a font while this
    // is above zero.
    int selections = 0;  // device contexts that have it selected

    std::shared_ptr<const FontFile> file;
    int faceIndex = 0;
    uint32_t faceOffset = 0;
    FT_Face face = nullptr;
    int simulations = 0;  // bit 0 bold, bit 1 italic
    std::u16string family;
    TEXTMETRICW metrics{};
    std::unordered_map<uint32_t, LONG> advances;  // by glyph index

    // The destructor body runs before the members are destroyed, so the face is closed while the
    // bytes it reads still exist.
    ~FontObject() {
        if (face) FT_Done_Face(face);
    }
};

struct DcObject {
    uintptr_t fontHandle = 0;
    std::shared_ptr<FontObject> font;
};

struct Tables {
    // Only ever grows, and contexts and fonts draw on the same sequence.
    uintptr_t nextId = 1;
    std::unordered_map<uintptr_t, std::shared_ptr<DcObject>> dcs;
    std::unordered_map<uintptr_t, std::shared_ptr<FontObject>> fonts;
    std::map<int, uintptr_t> stock;
};

Tables& Objects() {
    static Tables* tables = new Tables;  // lives for the process: handles may be used at exit
    return *tables;
}

uintptr_t NewHandle(uintptr_t kind) { return (Objects().nextId++ << 4) | kind; }

std::shared_ptr<DcObject> FindDc(HDC dc) {
    auto& dcs = Objects().dcs;
    auto it = dcs.find(reinterpret_cast<uintptr_t>(dc));
    return it == dcs.end() ? nullptr : it->second;
}

std::shared_ptr<FontObject> FindFont(HGDIOBJ object) {
    auto& fonts = Objects().fonts;
    auto it = fonts.find(reinterpret_cast<uintptr_t>(object));
    return it == fonts.end() ? nullptr : it->second;
}

// ---- resolution ----------------------------------------------------------------------------
const char* GenericFamily(BYTE pitchAndFamily) {
    // Used when a request has no face name. The upper four bits give the family; if they do not
    // decide, the lower two give the pitch, so FIXED_PITCH without a family still gets a
    // monospaced face.
    switch (pitchAndFamily & 0xF0) {
        case FF_ROMAN: return "serif";
        case FF_MODERN: return "monospace";
        case FF_SCRIPT: return "cursive";
        case FF_DECORATIVE: return "fantasy";
        default: return (pitchAndFamily & 3) == FIXED_PITCH ? "monospace" : "sans-serif";
    }
}

// The language steers fontconfig towards faces that cover the script. Null, as for ANSI_CHARSET,
// leaves the pattern without a language.
const char* LanguageOfCharset(BYTE charset) {
    switch (charset) {
        case SHIFTJIS_CHARSET: return "ja";
        case HANGUL_CHARSET:
        case JOHAB_CHARSET: return "ko";
        case GB2312_CHARSET: return "zh-cn";
        case CHINESEBIG5_CHARSET: return "zh-tw";
        case GREEK_CHARSET: return "el";
        case TURKISH_CHARSET: return "tr";
        case VIETNAMESE_CHARSET: return "vi";
        case HEBREW_CHARSET: return "he";
        case ARABIC_CHARSET: return "ar";
        case BALTIC_CHARSET: return "lt";
        case RUSSIAN_CHARSET: return "ru";
        case THAI_CHARSET: return "th";
        case EASTEUROPE_CHARSET: return "pl";
        default: return nullptr;
    }
}

// Character set bits of the OS/2 code page ranges, in bit order.
BYTE CharsetOfFace(const TT_OS2* os2, BYTE requested) {
    static const struct { int bit; BYTE charset; } table[] = {
        {0, ANSI_CHARSET},      {1, EASTEUROPE_CHARSET}, {2, RUSSIAN_CHARSET},     {3, GREEK_CHARSET},
        {4, TURKISH_CHARSET},   {5, HEBREW_CHARSET},     {6, ARABIC_CHARSET},      {7, BALTIC_CHARSET},
        {8, VIETNAMESE_CHARSET}, {16, THAI_CHARSET},     {17, SHIFTJIS_CHARSET},   {18, GB2312_CHARSET},
        {19, HANGUL_CHARSET},   {20, CHINESEBIG5_CHARSET}, {21, JOHAB_CHARSET},    {31, SYMBOL_CHARSET},
    };
    // A specific charset is echoed back whatever the face covers; only DEFAULT_CHARSET lets the
    // face decide.
    if (requested != DEFAULT_CHARSET) return requested;
    if (!os2 || os2->version == 0xFFFF || (os2->ulCodePageRange1 == 0 && os2->ulCodePageRange2 == 0)) return ANSI_CHARSET;
    // The first match in table order wins: a face with bits 0 and 2 set reports ANSI_CHARSET, not
    // RUSSIAN_CHARSET.
    for (const auto& entry : table) {
        if (os2->ulCodePageRange1 & (1u << entry.bit)) return entry.charset;
    }
    return ANSI_CHARSET;
}

// A fixed-width face is FF_MODERN whatever its tables say. Otherwise the PANOSE bytes are tried
// first, and the family class only if they leave the family open.
BYTE PitchAndFamilyOfFace(FT_Face face, const TT_OS2* os2) {
    BYTE family = FF_DONTCARE;
    const bool fixed = FT_IS_FIXED_WIDTH(face);
    if (fixed) {
        family = FF_MODERN;
    } else if (os2 && os2->version != 0xFFFF) {
        const FT_Byte* panose = os2->panose;
        if (panose[0] == 2) {
            family = (panose[1] >= 11 && panose[1] <= 13) ? FF_SWISS : (panose[1] != 0 && panose[1] != 1) ? FF_ROMAN : FF_DONTCARE;
        } else if (panose[0] == 3) {
            family = FF_SCRIPT;
        } else if (panose[0] == 4) {
            family = FF_DECORATIVE;
        }
        if (family == FF_DONTCARE) {
            // The class is the high byte: 0x0802 gives 8 and so FF_SWISS.
            int cls = os2->sFamilyClass >> 8;
            family = cls == 8 ? FF_SWISS : (cls >= 1 && cls <= 7) ? FF_ROMAN : cls == 10 ? FF_SCRIPT : cls == 9 ? FF_DECORATIVE : FF_DONTCARE;
        }
    }
    BYTE bits = TMPF_VECTOR | TMPF_TRUETYPE;
    if (!fixed) bits |= TMPF_FIXED_PITCH;  // the bit means variable pitch
    return static_cast<BYTE>(family | bits);
}

// Here em is the pixel size set on the face, and cellHeight is non-zero only if the request gave a
// cell height. Simulations must be decided before the call, because weight, widths and slant
// depend on them.
void ComputeMetrics(FontObject& font, LONG em, LONG cellHeight) {
    FT_Face face = font.face;
    const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
    const auto* hhea = static_cast<const TT_HoriHeader*>(FT_Get_Sfnt_Table(face, FT_SFNT_HHEA));
    if (os2 && os2->version == 0xFFFF) os2 = nullptr;
    const double upem = face->units_per_EM ? face->units_per_EM : 1000;
    // Extents in font units from the first source present: OS/2, then hhea, then the bounding box.
    // Descent is positive here but negative below the baseline in the other two sources, hence the
    // minus signs.
    double winAscent = os2 ? os2->usWinAscent : hhea ? hhea->Ascender : face->bbox.yMax;
    double winDescent = os2 ? os2->usWinDescent : hhea ? -hhea->Descender : -face->bbox.yMin;
    if (winAscent + winDescent <= 0) {
        winAscent = upem * 0.8;
        winDescent = upem * 0.2;
    }
    const double scale = em / upem;
    TEXTMETRICW& tm = font.metrics;
    tm = {};
    // Taking the descent as the remainder makes both parts add up to the requested cell exactly.
    // With extents of 900 and 300 and a cell of 16, they are 12 and 4.
    if (cellHeight > 0) {
        tm.tmHeight = cellHeight;
        tm.tmAscent = Round(winAscent * cellHeight / (winAscent + winDescent));
        tm.tmDescent = cellHeight - tm.tmAscent;
    } else {
        // Here the rounded parts decide the height. With 1000 units per em and an em of 16,
        // extents of 900 and 300 give 14 + 5 = 19, and so 3 pixels of internal leading.
        tm.tmAscent = Round(winAscent * scale);
        tm.tmDescent = Round(winDescent * scale);
        tm.tmHeight = tm.tmAscent + tm.tmDescent;
    }
    tm.tmInternalLeading = std::max<LONG>(0, tm.tmHeight - em);
    if (hhea) {
        // Where the OS/2 extents exceed those of hhea, they have already used up part of the line
        // gap. A gap of 200 with extents of 1200 against 1100 leaves 100 units; at 0.016 pixels
        // per unit that is 1.6, rounded to 2.
        const double lineGap = hhea->Line_Gap - ((winAscent + winDescent) - (hhea->Ascender - hhea->Descender));
        tm.tmExternalLeading = std::max<LONG>(0, Round(lineGap * scale));
        tm.tmMaxCharWidth = Round(hhea->advance_Width_Max * scale);
    }
    if (os2 && os2->xAvgCharWidth > 0) {
        tm.tmAveCharWidth = Round(os2->xAvgCharWidth * scale);
    } else {
        // With no average in OS/2, the letter x stands in for it. FT_LOAD_NO_SCALE gives its width
        // in font units, as the scale expects.
        FT_UInt glyph = FT_Get_Char_Index(face, 'x');
        if (glyph && FT_Load_Glyph(face, glyph, FT_LOAD_NO_SCALE) == 0) tm.tmAveCharWidth = Round(face->glyph->advance.x * scale);
    }
    // Simulated bold widens glyphs by one pixel. Advance adds the same amount, and the two must
    // stay in step.
    const bool bold = font.simulations & 1;
    if (bold) {
        tm.tmAveCharWidth += 1;
        tm.tmMaxCharWidth += 1;
    }
    tm.tmWeight = bold ? FW_BOLD : (os2 && os2->usWeightClass) ? os2->usWeightClass : (face->style_flags & FT_STYLE_FLAG_BOLD) ? FW_BOLD : FW_NORMAL;
    tm.tmOverhang = 0;
    tm.tmDigitizedAspectX = 96;
    tm.tmDigitizedAspectY = 96;
    if (os2) {
        tm.tmFirstChar = os2->usFirstCharIndex;
        tm.tmLastChar = os2->usLastCharIndex;
    } else {
        FT_UInt glyph = 0;
        FT_ULong c = FT_Get_First_Char(face, &glyph);
        tm.tmFirstChar = static_cast<WCHAR>(std::min<FT_ULong>(c, 0xFFFF));
        FT_ULong last = c;
        // Finds the last mapped character that fits in 16 bits. The variable last trails c, so a
        // step past 0xFFFF or off the end of the map does not overwrite it.
        while (glyph != 0 && c <= 0xFFFF) {
            last = c;
            c = FT_Get_Next_Char(face, c, &glyph);
        }
        tm.tmLastChar = static_cast<WCHAR>(std::min<FT_ULong>(last, 0xFFFF));
    }
    // OS/2 has these two fields from version 2 on. Without them the break character is a space and
    // the default character the one before it, 0x1F.
    tm.tmBreakChar = (os2 && os2->version >= 2 && os2->usBreakChar) ? os2->usBreakChar : 0x20;
    tm.tmDefaultChar = (os2 && os2->version >= 2 && os2->usDefaultChar) ? os2->usDefaultChar : static_cast<WCHAR>(tm.tmBreakChar - 1);
    tm.tmItalic = ((face->style_flags & FT_STYLE_FLAG_ITALIC) || (font.simulations & 2)) ? 1 : 0;
    tm.tmUnderlined = font.logFont.lfUnderline ? 1 : 0;
    tm.tmStruckOut = font.logFont.lfStrikeOut ? 1 : 0;
    tm.tmPitchAndFamily = PitchAndFamilyOfFace(face, os2);
    tm.tmCharSet = CharsetOfFace(os2, font.logFont.lfCharSet);
}

// Opens one fontconfig candidate; false when it is not a usable OpenType/TrueType face.
bool OpenCandidate(FcPattern* match, FontObject& font, DWORD& error) {
    // Changes font only after the checks have passed, so the caller can try one candidate after
    // another on the same object. A face of the wrong kind leaves error as it was.
    FcChar8* file = nullptr;
    int index = 0;
    if (FcPatternGetString(match, FC_FILE, 0, &file) != FcResultMatch || !file) return false;
    if (FcPatternGetInteger(match, FC_INDEX, 0, &index) != FcResultMatch) index = 0;
    auto data = LoadFontFile(reinterpret_cast<const char*>(file), error);
    if (!data) return false;
    // The low 16 bits select the face in the file, the higher ones a named instance: 0x20001 is
    // face 1, instance 2. FreeType gets the full index, the lookup of the offset table only the
    // member.
    const int member = index & 0xFFFF;
    if (member < 0 || static_cast<size_t>(member) >= data->faceOffsets.size()) return false;
    FT_Library library = FreeType();
    FT_Face face = nullptr;
    if (!library || FT_New_Memory_Face(library, data->bytes.data(), static_cast<FT_Long>(data->bytes.size()), index, &face) != 0) {
        error = ERROR_INVALID_DATA;
        return false;
    }
    // A Unicode character map is preferred and a symbol map accepted. Select_Charmap also makes
    // the map current, which the later character lookups depend on.
    if (!FT_IS_SFNT(face) || !FT_IS_SCALABLE(face) || FT_Select_Charmap(face, FT_ENCODING_UNICODE) != 0) {
        if (!FT_IS_SFNT(face) || !FT_IS_SCALABLE(face) || FT_Select_Charmap(face, FT_ENCODING_MS_SYMBOL) != 0) {
            FT_Done_Face(face);
            return false;
        }
    }
    // The old face must be closed before font.file is replaced, since that may free the bytes it
    // reads.
    if (font.face) FT_Done_Face(font.face);
    font.face = face;
    font.file = std::move(data);
    font.faceIndex = member;
    font.faceOffset = font.file->faceOffsets[static_cast<size_t>(member)];
    FcChar8* family = nullptr;
    font.family = FcPatternGetString(match, FC_FAMILY, 0, &family) == FcResultMatch && family
                      ? WideFromUtf8(reinterpret_cast<const char*>(family))
                      : WideFromUtf8(face->family_name);
    return true;
}

// Works in three steps: ask fontconfig for candidates, open the first usable one, then settle
// simulated styles, pixel size and metrics. On failure it fills error and leaves SetLastError to
// the caller.
bool Resolve(FontObject& font, DWORD& error) {
    const LOGFONTW& lf = font.logFont;
    FcConfig* config = Fontconfig();
    if (!config) {
        error = ERROR_NOT_SUPPORTED;
        return false;
    }
    // The name may fill the whole array without a terminator, so the search for its end is
    // bounded.
    size_t length = 0;
    while (length < LF_FACESIZE && lf.lfFaceName[length]) ++length;
    const WCHAR* name = lf.lfFaceName;
    // A leading @ asks for the vertical form of a font, which is looked up under its plain name.
    // An @ alone counts as no name.
    if (length > 0 && name[0] == u'@') {
        ++name;
        --length;
    }
    std::string family = length ? Utf16ToUtf8(name, length) : GenericFamily(lf.lfPitchAndFamily);
    // Zero means no preference and becomes normal weight.
    LONG weight = lf.lfWeight <= 0 ? FW_NORMAL : std::min<LONG>(lf.lfWeight, 1000);

    FcPattern* pattern = FcPatternCreate();
    if (!pattern) {
        error = ERROR_NOT_ENOUGH_MEMORY;
        return false;
    }
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcPatternAddInteger(pattern, FC_WEIGHT, FcWeightFromOpenType(weight));
    FcPatternAddInteger(pattern, FC_SLANT, lf.lfItalic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
    FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
    if ((lf.lfPitchAndFamily & 3) == FIXED_PITCH) FcPatternAddInteger(pattern, FC_SPACING, FC_MONO);
    if (const char* lang = LanguageOfCharset(lf.lfCharSet)) FcPatternAddString(pattern, FC_LANG, reinterpret_cast<const FcChar8*>(lang));
    // Fontconfig requires both substitutions before matching: the first applies the configured
    // aliases and rules, the second fills in values the request left open.
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);

    DWORD lastError = ERROR_NOT_FOUND;
    FcPattern* chosen = nullptr;
    FcResult result = FcResultNoMatch;
    // The match belongs to this function, so a refused one is destroyed at once and a chosen one
    // further down.
    if (FcPattern* match = FcFontMatch(config, pattern, &result)) {
        if (OpenCandidate(match, font, lastError)) chosen = match;
        else FcPatternDestroy(match);
    }
    if (!chosen) {
        // The best match is not usable (a bitmap or Type 1 face): take the nearest one that is.
        if (FcFontSet* set = FcFontSort(config, pattern, FcFalse, nullptr, &result)) {
            for (int i = 0; i < set->nfont && !chosen; ++i) {
                if (OpenCandidate(set->fonts[i], font, lastError)) {
                    chosen = set->fonts[i];
                    // Destroying the set drops its references, so the chosen pattern needs one of
                    // its own.
                    FcPatternReference(chosen);
                }
            }
            FcFontSetDestroy(set);
        }
    }
    FcPatternDestroy(pattern);
    if (!chosen) {
        error = lastError;
        return false;
    }
    FcPatternDestroy(chosen);
    // Styles from the face itself: the prepared match already carries fontconfig's own
    // synthetic emboldening and slant.
    const auto* faceOs2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(font.face, FT_SFNT_OS2));
    const int faceWeight = faceOs2 && faceOs2->version != 0xFFFF && faceOs2->usWeightClass
                               ? faceOs2->usWeightClass
                               : (font.face->style_flags & FT_STYLE_FLAG_BOLD) ? FW_BOLD : FW_NORMAL;
    const bool faceItalic = (font.face->style_flags & FT_STYLE_FLAG_ITALIC) != 0;
    font.simulations = 0;
    // Asking for 700 and getting a face of 400 sets bit 0; a face of 600 already counts as bold.
    if (weight >= FW_SEMIBOLD && faceWeight < FW_SEMIBOLD) font.simulations |= 1;
    if (lf.lfItalic && !faceItalic) font.simulations |= 2;

    // Size: a negative height is the em height, a positive one the cell height.
    const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(font.face, FT_SFNT_OS2));
    const auto* hhea = static_cast<const TT_HoriHeader*>(FT_Get_Sfnt_Table(font.face, FT_SFNT_HHEA));
    double cellUnits = os2 && os2->version != 0xFFFF ? os2->usWinAscent + os2->usWinDescent
                       : hhea                        ? hhea->Ascender - hhea->Descender
                                                     : font.face->units_per_EM;
    if (cellUnits <= 0) cellUnits = font.face->units_per_EM;
    // No height means a cell of 16 pixels. The clamp comes before the negation below, which would
    // overflow for the lowest LONG.
    LONG height = lf.lfHeight == 0 ? 16 : lf.lfHeight;
    height = std::clamp<LONG>(height, -kMaxPixelHeight, kMaxPixelHeight);
    LONG em;
    LONG cell = 0;
    if (height < 0) {
        em = -height;
    } else {
        cell = height;
        // Converts cell height to em height: with 1000 units per em and a cell of 1200 units, 16
        // pixels give 16 * 1000 / 1200 = 13.3, so an em of 13. The lower limit keeps tiny cells
        // from ending at 0.
        em = std::max<LONG>(1, Round(height * font.face->units_per_EM / cellUnits));
    }
    // Advance loads glyphs at the size set here and caches their widths, so the face must not be
    // resized later.
    if (FT_Set_Pixel_Sizes(font.face, 0, static_cast<FT_UInt>(em)) != 0) {
        error = ERROR_INVALID_DATA;
        return false;
    }
    ComputeMetrics(font, em, cell);
    font.resolved = true;
    return true;
}

// CreateFontIndirectW resolves before it gives out a handle, so the work here falls to stock
// fonts. A failure is not remembered: the next use tries again and may find a font added since.
bool EnsureResolved(FontObject& font) {
    if (font.resolved) return true;
    DWORD error = ERROR_NOT_FOUND;
    if (!Resolve(font, error)) {
        SetLastError(error);
        return false;
    }
    return true;
}

// No face name is set, so Resolve takes a generic family from lfPitchAndFamily. A height of -11 is
// an em height, 16 a cell height.
LOGFONTW StockLogFont(int index) {
    LOGFONTW lf{};
    lf.lfWeight = FW_NORMAL;
    lf.lfCharSet = ANSI_CHARSET;
    switch (index) {
        case OEM_FIXED_FONT:
        case ANSI_FIXED_FONT:
        case SYSTEM_FIXED_FONT:
            lf.lfHeight = 16;
            lf.lfPitchAndFamily = FIXED_PITCH | FF_MODERN;
            break;
        case DEFAULT_GUI_FONT:
            lf.lfHeight = -11;
            lf.lfPitchAndFamily = VARIABLE_PITCH | FF_SWISS;
            break;
        default:
            lf.lfHeight = 16;
            lf.lfWeight = FW_BOLD;
            lf.lfPitchAndFamily = VARIABLE_PITCH | FF_SWISS;
            break;
    }
    return lf;
}

// Keeps other stock objects, such as pens and brushes, from reaching StockLogFont, whose default
// case would describe them as fonts.
bool IsStockIndex(int index) {
    return index == OEM_FIXED_FONT || index == ANSI_FIXED_FONT || index == ANSI_VAR_FONT || index == SYSTEM_FONT ||
           index == DEVICE_DEFAULT_FONT || index == SYSTEM_FIXED_FONT || index == DEFAULT_GUI_FONT;
}

// Creates the font on first request and returns the same handle from then on. Only the description
// is stored; no font file is opened yet.
uintptr_t StockHandle(int index) {
    auto& objects = Objects();
    auto found = objects.stock.find(index);
    if (found != objects.stock.end()) return found->second;
    auto font = std::make_shared<FontObject>();
    font->logFont = StockLogFont(index);
    font->stock = true;
    uintptr_t handle = NewHandle(kKindFont);
    objects.fonts[handle] = font;
    objects.stock[index] = handle;
    return handle;
}

// The selected font of a context, resolved; null with the last error set.
std::shared_ptr<FontObject> SelectedFont(HDC dc) {
    auto object = FindDc(dc);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // When resolving fails, EnsureResolved has already set the last error, so only a missing font
    // is reported here.
    if (!object->font || !EnsureResolved(*object->font)) {
        if (!object->font) SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return object->font;
}

// Gives the width of one character in whole pixels. The font must be resolved, as the face and its
// size are used unchecked.
LONG Advance(FontObject& font, uint32_t codePoint) {
    FT_Face face = font.face;
    FT_UInt glyph;
    if (face->charmap && face->charmap->encoding == FT_ENCODING_MS_SYMBOL) {
        // Symbol fonts commonly keep their characters from 0xF000 up, so 0x41 is looked up as
        // 0xF041.
        glyph = FT_Get_Char_Index(face, codePoint < 0x100 ? (codePoint | 0xF000) : codePoint);
    } else {
        glyph = FT_Get_Char_Index(face, codePoint);
    }
    // Keyed by glyph, so characters that share one also share an entry, as do those the font
    // lacks, which map to glyph 0.
    auto cached = font.advances.find(glyph);
    if (cached != font.advances.end()) return cached->second;
    LONG advance = 0;
    if (FT_Load_Glyph(face, glyph, FT_LOAD_DEFAULT | FT_LOAD_NO_BITMAP) == 0) {
        // FreeType counts in 1/64 pixel: 480 is 7.5 pixels, and (480 + 32) >> 6 gives 8.
        advance = static_cast<LONG>((face->glyph->advance.x + 32) >> 6);
    }
    if (font.simulations & 1) advance += 1;
    if (font.advances.size() < 65536) font.advances.emplace(glyph, advance);
    return advance;
}

// Where the bytes of `table` lie in the font file.
bool FindTable(const FontObject& font, DWORD table, size_t& start, size_t& length, DWORD& error) {
    const auto& bytes = font.file->bytes;
    // Table 0 stands for the face: from its offset table to the end of the file, which in a
    // collection can take in data of other faces.
    if (table == 0) {
        start = font.faceOffset;
        length = bytes.size() - start;
        return true;
    }
    if (table == FONT_TABLE_TTCF) {
        if (!font.file->collection) {
            error = ERROR_NOT_FOUND;
            return false;
        }
        start = 0;
        length = bytes.size();
        return true;
    }
    // Callers pass the four letters as a little-endian number, while the file is read as
    // big-endian. "head" comes in as 0x64616568 and becomes 0x68656164.
    const uint32_t tag = (table & 0xFF) << 24 | ((table >> 8) & 0xFF) << 16 | ((table >> 16) & 0xFF) << 8 | (table >> 24);
    // LoadFontFile has checked that the directory, with the count it states, lies inside the file.
    const uint8_t* directory = bytes.data() + font.faceOffset;
    const uint16_t count = Be16(directory + 4);
    for (uint16_t i = 0; i < count; ++i) {
        const uint8_t* record = directory + 12 + 16 * i;
        if (Be32(record) != tag) continue;
        const uint64_t offset = Be32(record + 8);
        const uint64_t size = Be32(record + 12);
        // Loading did not check where the entries point, so one that leads outside the file is
        // caught here. Offsets count from the start of the file even in a collection, so
        // faceOffset is not added.
        if (offset > bytes.size() || size > bytes.size() - offset) {
            error = ERROR_INVALID_DATA;
            return false;
        }
        start = static_cast<size_t>(offset);
        length = static_cast<size_t>(size);
        return true;
    }
    error = ERROR_NOT_FOUND;
    return false;
}

}  // namespace

// ---- device context ------------------------------------------------------------------------
namespace {
// Only text is folded, so ascii must be in upper case. Too short a text stops the loop at its
// terminator; too long a one fails the final check.
bool EqualsNoCase(const WCHAR* text, const char* ascii) {
    for (; *ascii; ++text, ++ascii) {
        WCHAR c = *text;
        if (c >= u'a' && c <= u'z') c = static_cast<WCHAR>(c - u'a' + u'A');
        if (c != static_cast<WCHAR>(*ascii)) return false;
    }
    return *text == 0;
}

// Besides DISPLAY itself, the prefix must be followed by digits and nothing else: \\.\DISPLAY1
// passes, \\.\DISPLAY and \\.\DISPLAY1x do not.
bool IsDisplayDevice(const WCHAR* device) {
    if (EqualsNoCase(device, "DISPLAY")) return true;
    const char* prefix = "\\\\.\\DISPLAY";
    const WCHAR* p = device;
    for (const char* q = prefix; *q; ++q, ++p) {
        WCHAR c = *p;
        if (c >= u'a' && c <= u'z') c = static_cast<WCHAR>(c - u'a' + u'A');
        if (c != static_cast<WCHAR>(*q)) return false;
    }
    if (*p < u'0' || *p > u'9') return false;
    while (*p >= u'0' && *p <= u'9') ++p;
    return *p == 0;
}
}  // namespace

HDC CreateDCW(LPCWSTR driver, LPCWSTR device, LPCWSTR, const DEVMODEW*) {
    // A given driver decides alone; the device name counts only when driver is null.
    const bool display = driver ? EqualsNoCase(driver, "DISPLAY") : (device && IsDisplayDevice(device));
    if (!display) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> hold(Lock());
    try {
        auto object = std::make_shared<DcObject>();
        // The system font is selected but not resolved, so creating a context needs no font file.
        object->fontHandle = StockHandle(SYSTEM_FONT);
        object->font = Objects().fonts[object->fontHandle];
        object->font->selections++;
        uintptr_t handle = NewHandle(kKindDc);
        Objects().dcs[handle] = object;
        return reinterpret_cast<HDC>(handle);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

BOOL DeleteDC(HDC dc) {
    std::lock_guard<std::recursive_mutex> hold(Lock());
    auto object = FindDc(dc);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Gives up the selection; otherwise DeleteObject would go on refusing the font.
    if (object->font) object->font->selections--;
    object->font.reset();
    Objects().dcs.erase(reinterpret_cast<uintptr_t>(dc));
    return TRUE;
}

// Describes a fixed screen of 1920 by 1080 pixels. An unknown index also returns 0, but only a bad
// handle sets the last error.
int GetDeviceCaps(HDC dc, int index) {
    std::lock_guard<std::recursive_mutex> hold(Lock());
    if (!FindDc(dc)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    switch (index) {
        case DRIVERVERSION: return 0x4000;
        case TECHNOLOGY: return DT_RASDISPLAY;
        case HORZRES: return 1920;
        case VERTRES: return 1080;
        case HORZSIZE: return MulDiv(1920, 254, 960);  // millimetres at 96 pixels per inch
        // 1080 * 254 / 960 is 285.75, which MulDiv rounds to 286.
        case VERTSIZE: return MulDiv(1080, 254, 960);
        case BITSPIXEL: return 32;
        case PLANES: return 1;
        case NUMCOLORS: return -1;
        case LOGPIXELSX:
        case LOGPIXELSY: return 96;
        default: return 0;
    }
}

// The product is formed in 64 bits and cannot overflow. A zero denominator or a result outside 32
// bits gives -1, which looks the same as a true result of -1.
int MulDiv(int number, int numerator, int denominator) {
    if (denominator == 0) return -1;
    const int64_t product = static_cast<int64_t>(number) * numerator;
    int64_t quotient = product / denominator;
    const int64_t remainder = product % denominator;
    // Division cuts towards zero, so a remainder of at least half the denominator moves the result
    // one step away from zero: 7 / 2 becomes 4 and -7 / 2 becomes -4. The denominator is widened
    // before negation because -INT32_MIN does not fit in an int.
    if (2 * (remainder < 0 ? -remainder : remainder) >= (denominator < 0 ? -static_cast<int64_t>(denominator) : denominator)) {
        quotient += ((product < 0) != (denominator < 0)) ? -1 : 1;
    }
    if (quotient > INT32_MAX || quotient < INT32_MIN) return -1;
    return static_cast<int>(quotient);
}

// ---- fonts ---------------------------------------------------------------------------------
HFONT CreateFontIndirectW(const LOGFONTW* logFont) {
    if (!logFont) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> hold(Lock());
    try {
        auto font = std::make_shared<FontObject>();
        font->logFont = *logFont;
        DWORD error = ERROR_NOT_FOUND;
        // Resolving at once lets a request that no font can meet fail here; the font enters the
        // table only when it is usable.
        if (!Resolve(*font, error)) {
            SetLastError(error);
            return nullptr;
        }
        uintptr_t handle = NewHandle(kKindFont);
        Objects().fonts[handle] = std::move(font);
        return reinterpret_cast<HFONT>(handle);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

HGDIOBJ GetStockObject(int index) {
    if (!IsStockIndex(index)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> hold(Lock());
    return reinterpret_cast<HGDIOBJ>(StockHandle(index));
}

// Returns the handle selected before, so the caller can restore it later. The font is not resolved
// here, so one that cannot be opened shows up only when it is measured.
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object) {
    std::lock_guard<std::recursive_mutex> hold(Lock());
    auto context = FindDc(dc);
    if (!context) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!object) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto font = FindFont(object);
    if (!font) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    const uintptr_t previous = context->fontHandle;
    if (previous == reinterpret_cast<uintptr_t>(object)) return object;
    if (context->font) context->font->selections--;
    font->selections++;
    context->font = std::move(font);
    context->fontHandle = reinterpret_cast<uintptr_t>(object);
    return reinterpret_cast<HGDIOBJ>(previous);
}

BOOL DeleteObject(HGDIOBJ object) {
    std::lock_guard<std::recursive_mutex> hold(Lock());
    auto font = FindFont(object);
    if (!font) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Contexts share stock fonts, so deleting one reports success but keeps it.
    if (font->stock) return TRUE;
    // A selected font cannot go until each context that holds it selects another or is deleted.
    if (font->selections > 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Objects().fonts.erase(reinterpret_cast<uintptr_t>(object));
    return TRUE;
}

// Returns the request as it was made, not the face chosen for it. A null buffer asks for the size
// needed, and a short buffer receives the leading part.
int GetObjectW(HGDIOBJ object, int size, void* buffer) {
    std::lock_guard<std::recursive_mutex> hold(Lock());
    auto font = FindFont(object);
    if (!font) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (!buffer) return static_cast<int>(sizeof(LOGFONTW));
    if (size <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const size_t count = std::min(static_cast<size_t>(size), sizeof(LOGFONTW));
    std::memcpy(buffer, &font->logFont, count);
    return static_cast<int>(count);
}

// Adds up single advances without kerning. An empty text has width 0 but still the full font
// height.
BOOL GetTextExtentPoint32W(HDC dc, LPCWSTR text, int count, SIZE* size) {
    std::lock_guard<std::recursive_mutex> hold(Lock());
    auto font = SelectedFont(dc);
    if (!font) return FALSE;
    if (!size || count < 0 || (!text && count > 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int64_t width = 0;
    for (int i = 0; i < count; ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < count && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            // Joins a surrogate pair: 0xD83D and 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600. The second unit is skipped so that the pair counts once.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0;  // lone surrogate: the missing glyph
        }
        width += Advance(*font, c);
    }
    // A sum too large for a LONG is cut to the maximum instead of wrapping.
    size->cx = static_cast<LONG>(std::min<int64_t>(width, INT32_MAX));
    size->cy = font->metrics.tmHeight;
    return TRUE;
}

BOOL GetTextMetricsW(HDC dc, TEXTMETRICW* metrics) {
    std::lock_guard<std::recursive_mutex> hold(Lock());
    auto font = SelectedFont(dc);
    if (!font) return FALSE;
    if (!metrics) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *metrics = font->metrics;
    return TRUE;
}

// Reports the family that was opened, which may differ from the name requested. Both the length
// asked for with a null name and the returned count include the terminator.
int GetTextFaceW(HDC dc, int count, LPWSTR name) {
    std::lock_guard<std::recursive_mutex> hold(Lock());
    auto font = SelectedFont(dc);
    if (!font) return 0;
    const int needed = static_cast<int>(font->family.size()) + 1;
    if (!name) return needed;
    if (count <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // One place is kept for the terminator: "Arial" into 5 characters gives "Aria" and returns 5.
    const int copied = std::min(count - 1, needed - 1);
    std::memcpy(name, font->family.data(), static_cast<size_t>(copied) * sizeof(WCHAR));
    name[copied] = 0;
    return copied + 1;
}

// Serves bytes of the font file as loaded. Sizes fit in a DWORD and cannot be mistaken for
// GDI_ERROR, because LoadFontFile takes no file above kMaxFontFile.
DWORD GetFontData(HDC dc, DWORD table, DWORD offset, void* buffer, DWORD size) {
    std::lock_guard<std::recursive_mutex> hold(Lock());
    auto font = SelectedFont(dc);
    if (!font) return GDI_ERROR;
    size_t start = 0;
    size_t length = 0;
    DWORD error = ERROR_NOT_FOUND;
    if (!FindTable(*font, table, start, length, error)) {
        SetLastError(error);
        return GDI_ERROR;
    }
    // An offset exactly at the end is allowed and leaves 0 bytes.
    if (offset > length) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return GDI_ERROR;
    }
    const size_t available = length - offset;
    // The size reported is what remains after offset, not the whole table.
    if (!buffer || size == 0) return static_cast<DWORD>(available);
    const size_t copied = std::min<size_t>(size, available);
    std::memcpy(buffer, font->file->bytes.data() + start + offset, copied);
    return static_cast<DWORD>(copied);
}

// Adds the file to the configuration that Resolve searches, so later requests can find it while
// fonts already resolved keep their face. Returns the number of faces, or 0 on failure.
int AddFontResourceExW(LPCWSTR fileName, DWORD, void*) {
    if (!fileName || !*fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::string path = Utf16ToUtf8(fileName);
    std::lock_guard<std::recursive_mutex> hold(Lock());
    FcConfig* config = Fontconfig();
    FT_Library library = FreeType();
    if (!config || !library) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return 0;
    }
    FT_Face probe = nullptr;
    // Index -1 only checks the file and counts its faces. Coming first, it keeps a file FreeType
    // cannot read from reaching fontconfig.
    if (FT_New_Face(library, path.c_str(), -1, &probe) != 0) {
        // Opening the file again tells one that cannot be opened from one whose content is
        // unusable.
        std::FILE* f = std::fopen(path.c_str(), "rb");
        SetLastError(f ? ERROR_INVALID_DATA : ERROR_FILE_NOT_FOUND);
        if (f) std::fclose(f);
        return 0;
    }
    const int faces = static_cast<int>(probe->num_faces);
    FT_Done_Face(probe);
    if (!FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(path.c_str()))) {
        SetLastError(ERROR_INVALID_DATA);
        return 0;
    }
    return faces;
}

// The outputs are optional. The face index is the member within the file, and simulations name the
// requested styles the face lacks: 1 is bold, 2 italic, 3 both.
BOOL GdiGetFontFile(HGDIOBJ object, char* path, DWORD pathSize, int* faceIndex, int* simulations) {
    std::lock_guard<std::recursive_mutex> hold(Lock());
    auto font = FindFont(object);
    if (!font || !EnsureResolved(*font)) {
        if (!font) SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (path && pathSize > 0) {
        // A path that does not fit is cut and still terminated, and the call succeeds all the
        // same.
        const size_t n = std::min<size_t>(pathSize - 1, font->file->path.size());
        std::memcpy(path, font->file->path.data(), n);
        path[n] = 0;
    }
    if (faceIndex) *faceIndex = font->faceIndex;
    if (simulations) *simulations = font->simulations;
    return TRUE;
}
