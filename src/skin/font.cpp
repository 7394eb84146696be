// Fonts: fontconfig finds the face, FreeType renders grey coverage, glyphs are cached per font
// and laid into our pictures.
#include "skin/font.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include FT_SYNTHESIS_H
#include FT_TRUETYPE_TABLES_H
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include "runtime/memory.h"
#include "runtime/text.h"
#include "skin/bitmap.h"

static const char* const kCoreSource = "font";
// Class tag for fonts: MEMORY_NEW stamps it into each Font, and every public call checks it with
// CORE_CHECK_CLASS before touching the fields.
extern const char FontClass[] = "font";

namespace {

// One code point's advance and coverage, rendered with its pen at the origin on the baseline.
struct Glyph {
    // The code point this slot holds; in the high table it is what probing compares to find a
    // code's slot.
    uint32_t code;
    // Nonzero once Render has run, even when rendering produced nothing, so failed or blank glyphs
    // are cached rather than retried; zero marks an empty slot in the high table.
    int loaded;
    // Pen movement in whole pixels, rounded from FreeType's 26.6 advance; zero for control
    // characters and failed loads.
    int advance;
    int left, top;  // coverage's top-left corner from the pen (top counted upwards)
    int width, rows;
    // Allocated with MEMORY_ALLOC, width times rows bytes; null when there is nothing to draw, and
    // Blit is skipped then.
    uint8_t* coverage;  // width x rows, top row first
};

// The face behind a font: FreeType's, or the fixed metrics of the tests.
struct Face {
    // Null for the fixed test face, which fixedAdvance marks instead.
    FT_Face ft = nullptr;
    int fixedAdvance = 0;
    int ascent = 0;  // pixels from the cell's top to the baseline
    // The requested height in pixels: the line height Font_Measure reports and the tallest block
    // the test face fills.
    int cell = 0;
    int underlineTop = 0;  // pixels below the baseline
    int underlineThickness = 1;
    // Set when bold was asked for but the matched face is lighter than demibold, so Render
    // thickens outlines itself.
    bool embolden = false;
    // Set when italic was asked for but the matched face is upright, so Render shears outlines
    // itself.
    bool slant = false;
};

// On reaching this count the whole high table is freed and refilled from empty, which keeps its
// memory bounded without any eviction order.
constexpr int kHighLimit = 4096;  // cached code points above 255 before the table starts over

// Shared by every font: FreeType's library, fontconfig, and the faces already reported.
std::mutex gLock;
// Created on the first OpenFace, after FcInit succeeds.
FT_Library gLibrary = nullptr;
// Keys of family, style bits and file already printed, so each resolution is logged once; if it
// cannot be allocated, logging is skipped.
std::set<std::string>* gLogged = nullptr;

}  // namespace

// A font handle: the requested settings, the opened face and that face's glyph cache, with code
// points below 256 indexed directly in low.
struct Font {
    ClassHandle classHandle;
    // The name as given, cut to FONT_FACE_SIZE; Font_Set compares it without regard to ASCII case.
    char face[FONT_FACE_SIZE];
    // Null when the last Set failed; every measuring and drawing path checks it first.
    Face* impl;
    int style;
    // Width and height are kept as requested even when opening fails, so Font_Get still reports
    // them.
    int width;
    int height;
    int widthsWarned;  // "Unable to get width" already printed for this face
    Glyph low[256];
    Glyph* high;  // open addressing by code point, highCapacity slots (a power of two)
    int highCapacity;
    // Loaded slots in high; GetGlyph grows the table so at most half the slots are in use.
    int highCount;
};
CORE_TAG_FIRST(Font);

namespace {

// --- Text --------------------------------------------------------------------------------

// Windows-1252's characters for the bytes 0x80..0x9F (its five unused bytes stay C1 codes).
constexpr uint16_t kCp1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Text_IsUtf8 takes an int length, so a longer text counts as not UTF-8 and is read one byte per
// character.
bool ValidUtf8(const uint8_t* s, int64_t n) {
    return n <= INT32_MAX && Text_IsUtf8(reinterpret_cast<const char*>(s), int(n));
}

// The character at s[i] (i < n) and the index after it.
int64_t Next(const uint8_t* s, int64_t n, int64_t i, bool utf8, uint32_t* cp) {
    // Outside UTF-8 every byte is one character: 0x80..0x9F go through kCp1252, and any other byte
    // is its own Latin-1 code point, so 0xE9 gives U+00E9.
    const uint8_t c = s[i];
    if (!utf8 || c < 0x80) {
        *cp = c >= 0x80 && c < 0xA0 && !utf8 ? kCp1252[c - 0x80] : c;
        return i + 1;
    }
    // Validated before: the lead byte tells the length.
    const int more = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : 3;
    // 0x3F >> more keeps the lead's 5, 4 or 3 payload bits; for C3 A9, v starts at 0x03 and
    // becomes 0x03 << 6 | 0x29 = 0xE9.
    uint32_t v = c & (0x3F >> more);
    // The i + k < n bound keeps decoding inside n even when the caller cuts n short mid-sequence,
    // as DrawRun does at a line's end.
    for (int k = 1; k <= more && i + k < n; ++k) v = v << 6 | (s[i + k] & 0x3F);
    *cp = v;
    // Clamped to n so a sequence cut by the end never steps past it.
    return std::min<int64_t>(i + 1 + more, n);
}

// C0 codes, DEL and C1 codes; Render gives them a loaded glyph with no advance and no coverage.
bool Control(uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp < 0xA0); }

// Case-insensitive only for ASCII letters; both strings must be NUL-terminated.
bool SameFace(const char* a, const char* b) {
    for (;; ++a, ++b) {
        char x = *a, y = *b;
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
        if (!x) return true;
    }
}

// --- Faces -------------------------------------------------------------------------------

// The average width as Windows faces of the skins' era carry it: lower-case letters and the
// blank weighted by their frequency in English text. A face made to the same advances as the
// one it stands in for gets that face's value this way, whatever its own table says.
int64_t WeightedAverage(FT_Face face, int fallback) {
    // The 26 letter weights sum to 834 and the blank adds 166, exactly 1000, so the division below
    // yields the weighted mean advance in font units.
    static constexpr int kWeights[26] = {64, 14, 27, 35, 100, 20, 14, 42, 63, 3, 6,  35, 20,
                                         56, 56, 17, 4,  49,  56, 71, 31, 10, 18, 3, 18, 2};
    int64_t sum = 0;
    for (int i = 0; i <= 26; ++i) {
        const FT_UInt index = FT_Get_Char_Index(face, i < 26 ? 'a' + i : ' ');
        FT_Fixed advance = 0;
        // A single missing letter or failed advance makes the whole result the fallback;
        // FT_LOAD_NO_SCALE keeps advances in font units, the same units as units_per_EM.
        if (!index || FT_Get_Advance(face, index, FT_LOAD_NO_SCALE, &advance) || advance <= 0) return fallback;
        sum += int64_t(advance) * (i < 26 ? kWeights[i] : 166);
    }
    return sum / 1000;
}

// Takes the pointer by reference and nulls it, so calling it again on the same field does nothing;
// FT_Done_Face runs under gLock because faces share gLibrary.
void FreeFace(Face*& face) {
    if (!face) return;
    if (face->ft) {
        std::lock_guard<std::mutex> guard(gLock);
        FT_Done_Face(face->ft);
    }
    delete face;
    face = nullptr;
}

// A face name fontconfig can take: its first 31 bytes, as a Windows logical font holds it,
// with non-ASCII bytes of a name that is not UTF-8 made '?'.
std::string FamilyName(const char* face) {
    // strnlen stops at 31 bytes even when face has no terminator within them.
    std::string name(face, strnlen(face, 31));
    // Validity is judged for the whole cut name, so one stray byte turns every non-ASCII byte into
    // '?'.
    if (!ValidUtf8(reinterpret_cast<const uint8_t*>(name.data()), int64_t(name.size())))
        for (char& c : name)
            if (uint8_t(c) >= 0x80) c = '?';
    return name;
}

// Finds and sizes the face; null with *error set when there is none.
Face* OpenFace(const char* faceName, int width, int height, int style, int* error) {
    // Fontconfig picks the file from family, weight and slant; FreeType then sizes it so the cell
    // is height pixels and the weighted average advance is width pixels.
    const bool bold = style & FONT_BOLD, italic = style & FONT_ITALIC;
    std::string file;
    // Defaults kept when the match lacks a property, which then counts as regular and upright for
    // synthesis.
    int index = 0, weight = FC_WEIGHT_REGULAR, slant = FC_SLANT_ROMAN;
    FT_Face ft = nullptr;
    {
        // Everything that touches fontconfig or gLibrary, including FT_New_Face, stays inside this
        // lock.
        std::lock_guard<std::mutex> guard(gLock);
        if (!gLibrary) {
            if (!FcInit()) {
                *error = -1;
                return nullptr;
            }
            if (const FT_Error e = FT_Init_FreeType(&gLibrary)) {
                *error = e;
                return nullptr;
            }
        }
        FcPattern* pattern = FcPatternCreate();
        if (!pattern) {
            *error = -1;
            return nullptr;
        }
        const std::string family = FamilyName(faceName);
        // An empty family leaves the pattern without one, so fontconfig chooses its default face.
        if (!family.empty()) FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
        FcPatternAddInteger(pattern, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
        FcPatternAddInteger(pattern, FC_SLANT, italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
        // Only scalable faces are asked for, since sizing below scales outlines.
        FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
        // Configuration substitution runs before default substitution, then matching, as
        // fontconfig's matching sequence takes them.
        FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
        FcDefaultSubstitute(pattern);
        FcResult result = FcResultNoMatch;
        FcPattern* match = FcFontMatch(nullptr, pattern, &result);
        FcPatternDestroy(pattern);
        FcChar8* path = nullptr;
        if (!match || FcPatternGetString(match, FC_FILE, 0, &path) != FcResultMatch || !path) {
            if (match) FcPatternDestroy(match);
            *error = -1;
            return nullptr;
        }
        file = reinterpret_cast<const char*>(path);
        // The index selects a face within a collection file; weight and slant are those of the
        // face actually matched, used below to decide on synthesis.
        FcPatternGetInteger(match, FC_INDEX, 0, &index);
        FcPatternGetInteger(match, FC_WEIGHT, 0, &weight);
        FcPatternGetInteger(match, FC_SLANT, 0, &slant);
        FcPatternDestroy(match);
        if (const FT_Error e = FT_New_Face(gLibrary, file.c_str(), index, &ft)) {
            *error = e;
            return nullptr;
        }
        if (!gLogged) gLogged = new (std::nothrow) std::set<std::string>;
        // The key holds style bits 0..3, so bold and regular of one family are logged apart;
        // insert's second is true only on first sight.
        if (gLogged && gLogged->insert(family + "|" + char('0' + (style & 3)) + "|" + file).second)
            Debug_Print("Font [%s]%s%s is %s\n", faceName, bold ? " bold" : "", italic ? " italic" : "", file.c_str());
    }
    // Allocated outside the lock; the failure path takes gLock again just to close the FreeType
    // face.
    Face* face = new (std::nothrow) Face;
    if (!face) {
        std::lock_guard<std::mutex> guard(gLock);
        FT_Done_Face(ft);
        *error = -1;
        return nullptr;
    }
    face->ft = ft;
    // A zero em would divide by zero in the sizing below.
    if (!FT_IS_SCALABLE(ft) || ft->units_per_EM == 0) {
        FreeFace(face);
        *error = FT_Err_Invalid_File_Format;
        return nullptr;
    }
    // Selects a Unicode charmap so FT_Load_Char takes code points directly.
    FT_Select_Charmap(ft, FT_ENCODING_UNICODE);
    const TT_OS2* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(ft, FT_SFNT_OS2));
    int64_t ascent = ft->ascender, cell = int64_t(ft->ascender) - ft->descender;
    // The OS/2 win ascent and descent define the cell when present and nonzero; otherwise the hhea
    // ascender and descender do.
    if (os2 && os2->version != 0xFFFF && os2->usWinAscent + os2->usWinDescent > 0) {
        ascent = os2->usWinAscent;
        cell = int64_t(os2->usWinAscent) + os2->usWinDescent;
    }
    if (cell <= 0) cell = ft->units_per_EM;
    const int64_t average = WeightedAverage(ft, os2 && os2->xAvgCharWidth > 0 ? os2->xAvgCharWidth : ft->units_per_EM / 2);
    // 26.6 pixels per em: the cell is `height` pixels, the average advance `width`.
    const int64_t sizeY = std::max<int64_t>(1, int64_t(height) * ft->units_per_EM * 64 / cell);
    // With width 0 the horizontal size equals the vertical one; width 7 with average 1000 gives
    // 7*2048*64/1000 = 917.
    const int64_t sizeX = width > 0 && average > 0 ? std::max<int64_t>(1, int64_t(width) * ft->units_per_EM * 64 / average) : sizeY;
    // At 72 dpi a point is a pixel, so the 26.6 values are pixels per em.
    if (const FT_Error e = FT_Set_Char_Size(ft, FT_F26Dot6(sizeX), FT_F26Dot6(sizeY), 72, 72)) {
        FreeFace(face);
        *error = e;
        return nullptr;
    }
    face->cell = height;
    // Rounded to nearest: ascent 1900, cell 2400, height 16 gives (30400+1200)/2400 = 13.
    face->ascent = int((ascent * height + cell / 2) / cell);
    // underline_position is negative below the baseline, hence the negation; both underline values
    // are at least one pixel.
    face->underlineTop = std::max(1, int((-int64_t(ft->underline_position) * height + cell / 2) / cell));
    face->underlineThickness = std::max(1, int((int64_t(ft->underline_thickness) * height + cell / 2) / cell));
    face->embolden = bold && weight < FC_WEIGHT_DEMIBOLD;
    face->slant = italic && slant == FC_SLANT_ROMAN;
    return face;
}

// --- Glyph cache -------------------------------------------------------------------------

void FreeGlyph(Glyph& g) {
    // MEMORY_FREE is given the same width times rows size the allocation used; the reset leaves
    // the slot unloaded.
    if (g.coverage) MEMORY_FREE(g.coverage, int64_t(g.width) * g.rows);
    g = Glyph{};
}

// Frees each slot's coverage and then the table, and sets both counts to zero.
void ClearHigh(Font* font) {
    if (font->high) {
        for (int i = 0; i < font->highCapacity; ++i) FreeGlyph(font->high[i]);
        MEMORY_FREE(font->high, int64_t(font->highCapacity) * int64_t(sizeof(Glyph)));
    }
    font->highCapacity = 0;
    font->highCount = 0;
}

void ClearGlyphs(Font* font) {
    for (Glyph& g : font->low) FreeGlyph(g);
    ClearHigh(font);
}

// loaded is set before any early return, so a character that fails to render stays cached with
// zero advance and no coverage.
void Render(const Face* face, uint32_t cp, Glyph& g) {
    g.code = cp;
    g.loaded = 1;
    if (Control(cp)) return;
    // The test face fills the whole cell with the code's low byte, at least 1, so every glyph has
    // ink and glyphs can be told apart.
    if (face->fixedAdvance) {
        g.advance = face->fixedAdvance;
        g.left = 0;
        g.top = face->ascent;
        g.width = face->fixedAdvance;
        g.rows = face->cell;
        g.coverage = static_cast<uint8_t*>(MEMORY_ALLOC(int64_t(g.width) * g.rows));
        std::memset(g.coverage, std::max<int>(1, int(cp & 255)), size_t(g.width) * size_t(g.rows));
        return;
    }
    FT_Face ft = face->ft;
    // NO_BITMAP forces outlines so embedded bitmaps cannot bypass the sizing and the synthesis
    // below; a failed load leaves advance 0.
    if (FT_Load_Char(ft, cp, FT_LOAD_DEFAULT | FT_LOAD_NO_BITMAP)) return;
    FT_GlyphSlot slot = ft->glyph;
    if (face->slant) FT_GlyphSlot_Oblique(slot);
    if (face->embolden) FT_GlyphSlot_Embolden(slot);
    // Read after emboldening, which can widen the advance; +32 >> 6 rounds 26.6, so 450 gives 7.
    g.advance = int((slot->advance.x + 32) >> 6);
    // A slot already holding a bitmap is not rendered again.
    if (slot->format != FT_GLYPH_FORMAT_BITMAP && FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL)) return;
    const FT_Bitmap& b = slot->bitmap;
    // Only 8-bit grey bitmaps are copied; a blank such as the space keeps its advance with no
    // coverage.
    if (b.pixel_mode != FT_PIXEL_MODE_GRAY || !b.buffer || b.width == 0 || b.rows == 0) return;
    g.left = slot->bitmap_left;
    g.top = slot->bitmap_top;
    g.width = int(b.width);
    g.rows = int(b.rows);
    g.coverage = static_cast<uint8_t*>(MEMORY_ALLOC(int64_t(g.width) * g.rows));
    for (int r = 0; r < g.rows; ++r) {
        // A negative pitch stores the bottom row first, so rows are read in reverse to keep
        // coverage top row first.
        const uint8_t* src = b.pitch >= 0 ? b.buffer + int64_t(r) * b.pitch : b.buffer + int64_t(g.rows - 1 - r) * -b.pitch;
        std::memcpy(g.coverage + int64_t(r) * g.width, src, size_t(g.width));
    }
}

// The returned reference can be invalidated by the next call for a code of 256 or above, since
// that can rebuild the table; callers use it before asking again.
const Glyph& GetGlyph(Font* font, uint32_t cp) {
    if (cp < 256) {
        Glyph& g = font->low[cp];
        if (!g.loaded) Render(font->impl, cp, g);
        return g;
    }
    if (font->highCount >= kHighLimit) ClearHigh(font);
    // Grows when count+1 would pass half the capacity, doubling from 64, so probing always finds
    // an empty slot.
    if (2 * (font->highCount + 1) > font->highCapacity) {
        const int capacity = font->highCapacity ? 2 * font->highCapacity : 64;
        Glyph* table = static_cast<Glyph*>(MEMORY_ALLOC(int64_t(capacity) * int64_t(sizeof(Glyph))));
        std::memset(static_cast<void*>(table), 0, size_t(capacity) * sizeof(Glyph));
        for (int i = 0; i < font->highCapacity; ++i) {
            const Glyph& old = font->high[i];
            if (!old.loaded) continue;
            // Each loaded entry is rehashed into the new table with linear probing; coverage
            // pointers move with it, not its bytes.
            uint32_t slot = (old.code * 2654435761u) & uint32_t(capacity - 1);
            while (table[slot].loaded) slot = (slot + 1) & uint32_t(capacity - 1);
            table[slot] = old;
        }
        if (font->high) MEMORY_FREE(font->high, int64_t(font->highCapacity) * int64_t(sizeof(Glyph)));
        font->high = table;
        font->highCapacity = capacity;
    }
    uint32_t slot = (cp * 2654435761u) & uint32_t(font->highCapacity - 1);
    while (font->high[slot].loaded && font->high[slot].code != cp) slot = (slot + 1) & uint32_t(font->highCapacity - 1);
    Glyph& g = font->high[slot];
    if (!g.loaded) {
        // highCount rises only when a new slot is filled.
        Render(font->impl, cp, g);
        ++font->highCount;
    }
    return g;
}

int Advance(Font* font, uint32_t cp) { return GetGlyph(font, cp).advance; }

// --- Lines -------------------------------------------------------------------------------

struct Text {
    const uint8_t* s;
    int64_t n;
    bool utf8;
};

// UTF-8 is decided once for the whole string: one invalid sequence sends every byte through the
// byte-per-character path.
Text MakeText(const char* text) {
    const uint8_t* s = reinterpret_cast<const uint8_t*>(text);
    const int64_t n = int64_t(std::strlen(text));
    return {s, n, ValidUtf8(s, n)};
}

// Returns how many bytes from `from` fit in width, stopping before a line feed; lastLine reserves
// room for three dots. Example: width 50, every advance 10, "ab cdef": "ab cd" fills it, 'e' does
// not fit, so word breaking returns 2 and otherwise 5.
int64_t Fit(Font* font, const Text& t, int64_t from, int width, bool lastLine, bool wordBreak) {
    int64_t avail = width;
    if (lastLine) avail -= 3 * int64_t(Advance(font, '.'));
    int64_t i = from, breakAt = -1;
    bool full = false;
    while (i < t.n) {
        uint32_t cp;
        const int64_t next = Next(t.s, t.n, i, t.utf8, &cp);
        if (cp == '\n') break;
        const int w = Advance(font, cp);
        if (avail - w < 0) {
            full = true;
            break;
        }
        avail -= w;
        // breakAt is the blank's own index, so a word-broken line ends before the blank.
        if (cp == ' ' || cp == '\r' || cp == '\t') breakAt = i;
        i = next;
    }
    if (wordBreak && full && breakAt >= 0) return breakAt - from;
    // Returns 0 when even the first character does not fit.
    return i - from;
}

// Sums every character's advance; line feeds and other control codes add nothing.
int64_t Measure(Font* font, const Text& t) {
    int64_t width = 0;
    for (int64_t i = 0; i < t.n;) {
        uint32_t cp;
        i = Next(t.s, t.n, i, t.utf8, &cp);
        width += Advance(font, cp);
    }
    return width;
}

struct Clip {
    int x0, y0, x1, y1;  // x1 and y1 exclusive
};

struct Ink {
    Bitmap* target;
    Clip clip;
    // Blue, green, red: the byte order Blit and Rule write into each three-byte pixel.
    uint8_t bgr[3];
};

void Blit(const Ink& ink, const Glyph& g, int x, int y) {
    // Limits the glyph's columns and rows to the part inside the clip; a glyph at x = -3 with clip
    // x0 = 0 starts at column 3.
    const int c0 = std::max(ink.clip.x0 - x, 0), c1 = std::min(ink.clip.x1 - x, g.width);
    const int r0 = std::max(ink.clip.y0 - y, 0), r1 = std::min(ink.clip.y1 - y, g.rows);
    for (int r = r0; r < r1; ++r) {
        const uint8_t* cov = g.coverage + int64_t(r) * g.width;
        uint8_t* dst = Bitmap_Row(ink.target, y + r) + int64_t(x) * 3;
        for (int c = c0; c < c1; ++c) {
            const unsigned a = cov[c];
            if (!a) continue;
            uint8_t* p = dst + c * 3;
            // Rounded blend of ink over the pixel by coverage: 255 gives pure ink, 0 is skipped,
            // 128 gives about the midpoint.
            for (int k = 0; k < 3; ++k) p[k] = uint8_t((ink.bgr[k] * a + p[k] * (255 - a) + 127) / 255);
        }
    }
}

// A solid clipped fill; nothing is drawn when the clipped range is empty.
void Rule(const Ink& ink, int x0, int x1, int y0, int y1) {
    x0 = std::max(x0, ink.clip.x0);
    x1 = std::min(x1, ink.clip.x1);
    y0 = std::max(y0, ink.clip.y0);
    y1 = std::min(y1, ink.clip.y1);
    for (int y = y0; y < y1; ++y) {
        uint8_t* p = Bitmap_Row(ink.target, y) + int64_t(x0) * 3;
        for (int x = x0; x < x1; ++x, p += 3) std::memcpy(p, ink.bgr, 3);
    }
}

// Draws n bytes of the text from `from`, then "..." when asked, with the cell's top at y.
void DrawRun(Font* font, const Ink& ink, const Text& t, int64_t from, int64_t n, bool ellipsis, int x, int y) {
    const Face* face = font->impl;
    const int baseline = y + face->ascent;
    // Left bearings never reach back a cell; past that nothing more can land in the clip.
    const int64_t stop = int64_t(ink.clip.x1) + face->cell;
    int64_t pen = x;
    auto put = [&](uint32_t cp) {
        const Glyph& g = GetGlyph(font, cp);
        // Glyphs at or past stop are not blitted but still move the pen, which ends the loop.
        if (g.coverage && pen < stop) Blit(ink, g, int(pen + g.left), baseline - g.top);
        pen += g.advance;
    };
    for (int64_t i = from; i < from + n && pen < stop;) {
        uint32_t cp;
        // Decoding is bounded by from + n so it never reads into the next line.
        i = Next(t.s, from + n, i, t.utf8, &cp);
        put(cp);
    }
    // The dots go through the same clipping and stop as the text.
    if (ellipsis)
        for (int k = 0; k < 3; ++k) put('.');
    if (font->style & FONT_UNDERLINE) {
        // Centres the rule on underlineTop: thickness 3 starts one pixel above it.
        const int top = baseline + face->underlineTop - face->underlineThickness / 2;
        // The underline spans from x to the pen, ellipsis included, capped at stop.
        Rule(ink, x, int(std::min(pen, stop)), top, top + face->underlineThickness);
    }
}

// Glyphs belong to the old face, so both go before the new values are stored; widthsWarned resets
// so each new setting can warn once.
void KeepValues(Font* font, const char* face, int width, int height, int style) {
    FreeFace(font->impl);
    ClearGlyphs(font);
    font->widthsWarned = 0;
    std::snprintf(font->face, sizeof font->face, "%s", face);
    font->width = width;
    font->height = height;
    font->style = style;
}

}  // namespace

int Font_Create(Font** font) noexcept {
    CORE_CHECK_POINTER(font);
    *font = MEMORY_NEW(Font, FontClass);
    return 1;
}

// Face and glyphs are freed before the Font memory itself, and the caller's pointer is nulled.
void Font_Delete(Font** font) noexcept {
    CORE_CHECK_POINTER(font);
    Font* f = *font;
    if (!f) return;
    CORE_CHECK_CLASS(f, FontClass);
    FreeFace(f->impl);
    ClearGlyphs(f);
    MEMORY_FREE(f, sizeof(Font));
    *font = nullptr;
}

int Font_Set(Font* font, const char* face, int width, int height, int style) noexcept {
    CORE_CHECK_CLASS(font, FontClass);
    CORE_CHECK_POINTER(face);
    char name[FONT_FACE_SIZE];
    std::snprintf(name, sizeof name, "%s", face);
    // Nothing changes when the same settings already have an open face; names are compared after
    // cutting to FONT_FACE_SIZE.
    if (font->impl && width == font->width && height == font->height && style == font->style && SameFace(name, font->face))
        return 1;
    KeepValues(font, name, width, height, style);
    int error = 87;  // sizes out of range: an invalid parameter, as the platform would say
    // Width 0 is allowed and means the face's own proportions; a failed open still keeps the new
    // values with impl null.
    if (height >= 1 && height <= FONT_MAX_SIZE && width >= 0 && width <= FONT_MAX_SIZE) font->impl = OpenFace(name, width, height, style, &error);
    if (!font->impl) {
        Debug_Print("Unable to create font [%s][%d/%.8X]\n", name, error, unsigned(error));
        return 0;
    }
    return 1;
}

int Font_SetFixed(Font* font, const char* face, int advance, int height, int style) noexcept {
    CORE_CHECK_CLASS(font, FontClass);
    CORE_CHECK_POINTER(face);
    if (advance < 1 || advance > FONT_MAX_SIZE || height < 1 || height > FONT_MAX_SIZE) return 0;
    KeepValues(font, face, advance, height, style);
    Face* f = new (std::nothrow) Face;
    if (!f) return 0;
    f->fixedAdvance = advance;
    f->cell = height;
    // Ascent is four fifths of the cell, rounded down: height 10 gives 8.
    f->ascent = height * 4 / 5;
    font->impl = f;
    return 1;
}

// Reports the stored settings even when no face is open.
void Font_Get(const Font* font, char* face, int room, int* width, int* height, int* style) noexcept {
    CORE_CHECK_CLASS(font, FontClass);
    if (face && room > 0) std::snprintf(face, size_t(room), "%s", font->face);
    if (width) *width = font->width;
    if (height) *height = font->height;
    if (style) *style = font->style;
}

void Font_Position(const Font* font, int boxWidth, int boxHeight, int align, int* x, int* y) noexcept {
    CORE_CHECK_CLASS(font, FontClass);
    CORE_CHECK_POINTER(x);
    CORE_CHECK_POINTER(y);
    *x = 0;
    *y = 0;
    if (align & FONT_RIGHT) *x = boxWidth;
    if (align & FONT_BOTTOM) *y = boxHeight;
    // Later flags win: FONT_RIGHT with FONT_CENTRE_X gives boxWidth >> 1.
    if (align & FONT_CENTRE_X) *x = boxWidth >> 1;
    if (align & FONT_CENTRE_Y) *y = boxHeight >> 1;
}

int Font_FitLine(Font* font, int width, const char* text, int lastLine, int wordBreak) noexcept {
    CORE_CHECK_CLASS(font, FontClass);
    CORE_CHECK_POINTER(text);
    if (!font->impl) {
        if (!font->widthsWarned) Debug_Print("Unable to get width for [%s][%d/%.8X]\n", font->face, 6, 6u);
        font->widthsWarned = 1;
        return 0;
    }
    // Counts bytes, not characters, so the caller can split the string there.
    const int64_t n = Fit(font, MakeText(text), 0, width, lastLine != 0, wordBreak != 0);
    return int(std::min<int64_t>(n, INT32_MAX));
}

void Font_Measure(Font* font, const char* text, int* width, int* height) noexcept {
    CORE_CHECK_CLASS(font, FontClass);
    CORE_CHECK_POINTER(text);
    const int64_t w = font->impl ? Measure(font, MakeText(text)) : 0;
    if (width) *width = int(std::min<int64_t>(w, INT32_MAX));
    // The height is the cell, never the text's own ink.
    if (height) *height = font->impl ? font->impl->cell : 0;
}

void Font_Draw(Font* font, Bitmap* target, int x, int y, int boxWidth, int boxHeight, const char* text,
               uint32_t colour, int align) noexcept {
    CORE_CHECK_CLASS(font, FontClass);
    CORE_CHECK_POINTER(target);
    CORE_CHECK_POINTER(text);
    if (!font->impl) {
        // No face to draw with; multi-line texts would not even know their widths.
        if (!font->widthsWarned) Debug_Print("Unable to get width for [%s][%d/%.8X]\n", font->face, 6, 6u);
        font->widthsWarned = 1;
        return;
    }
    const Text t = MakeText(text);
    // The whole text is measured for alignment even in multi-line mode; FONT_RIGHT at x = 100 with
    // width 40 starts at 60.
    const int64_t cx = Measure(font, t), cy = font->impl->cell;
    int64_t ax = x, ay = y;
    if (align & FONT_RIGHT) ax -= cx;
    if (align & FONT_BOTTOM) ay -= cy;
    if (align & FONT_CENTRE_X) ax -= cx / 2;
    if (align & FONT_CENTRE_Y) ay -= cy / 2;
    int tw = 0, th = 0, stride = 0;
    Bitmap_GetSize(target, &tw, &th, &stride);
    // Size is read before the existence check; nothing is drawn into a picture that does not
    // exist.
    if (!Bitmap_Exists(target)) return;
    // Positions far outside any picture draw nothing; keeping them in int range keeps the sums
    // below exact.
    if (ax < -(int64_t(1) << 28) || ax > (int64_t(1) << 28) || ay < -(int64_t(1) << 28) || ay > (int64_t(1) << 28)) return;
    const int bx = int(ax), by = int(ay);
    Ink ink{};
    ink.target = target;
    // The box from the aligned origin, cut to the picture; negative box sizes count as zero.
    ink.clip = {std::max(bx, 0), std::max(by, 0), int(std::min<int64_t>(int64_t(bx) + std::max(boxWidth, 0), tw)),
                int(std::min<int64_t>(int64_t(by) + std::max(boxHeight, 0), th))};
    // Blue comes from bits 16..23 and red from the low byte, so colour's layout is the reverse of
    // bgr's.
    ink.bgr[0] = uint8_t(colour >> 16);
    ink.bgr[1] = uint8_t(colour >> 8);
    ink.bgr[2] = uint8_t(colour);
    if (!(align & FONT_LINES)) {
        // A single run for the whole text; line feeds are control glyphs, drawn as nothing.
        if (ink.clip.x0 < ink.clip.x1 && ink.clip.y0 < ink.clip.y1) DrawRun(font, ink, t, 0, t.n, false, bx, by);
        return;
    }
    // Lines step by the requested height rather than the face's cell.
    const int64_t H = font->height, bottom = int64_t(by) + boxHeight;
    const bool wordBreak = align & FONT_WORD_BREAK;
    int64_t line = by, from = 0;
    while (from < t.n) {
        // A line is last when two more lines would not fit above bottom: with top 0, box 50 and H
        // 16, lines at 0 and 16 are not last, the one at 32 is.
        const bool last = !(line < bottom - 2 * H);
        const int64_t n = Fit(font, t, from, boxWidth, last, wordBreak);
        const bool follows = from + n < t.n;
        if (line < ink.clip.y1 && line + H > ink.clip.y0 && ink.clip.x0 < ink.clip.x1)
            DrawRun(font, ink, t, from, n, last && follows, bx, int(line));
        line += H;
        // Lines only move down: past the clip nothing more can be seen.
        if (line >= bottom - H || !follows || line >= ink.clip.y1) break;
        // The character after the line (line feed, break blank, or the one that did not fit)
        // is left out.
        uint32_t cp;
        // Skips exactly one character past the line; when nothing fit, that character is dropped,
        // so the loop always advances.
        from = Next(t.s, t.n, from + n, t.utf8, &cp);
    }
}
