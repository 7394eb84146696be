// The text face of a skin text control: a face found through fontconfig and rendered with
// FreeType into our own pictures (the same pixels headless and on X11), placed in a box by
// alignment bits and broken into lines with "..." on the last line that fits.
//
// Sizes are those of a Windows logical font: the height is the character cell (ascent plus
// descent) and the width the average character width, both in pixels. Texts are bytes: a
// text that is valid UTF-8 is read as UTF-8, any other as Windows-1252, one character per
// byte. Glyph coverage and advances are cached per font and code point.
//
// A font belongs to the thread that uses it; creating faces takes the module's own lock.
#pragma once

#include <cstdint>

#include "runtime/core.h"

struct Bitmap;
struct Font;
extern const char FontClass[];

inline constexpr int FONT_FACE_SIZE = 80;  // 79 characters and the terminator

// Style bits.
enum : int { FONT_ITALIC = 1, FONT_BOLD = 2, FONT_UNDERLINE = 4 };

// Alignment bits (the skin's `Align`). The skin word `Up` is FONT_BOTTOM: it puts the text
// at the bottom of its box; no vertical bit (`Down`) puts it at the top.
enum : int {
    FONT_RIGHT = 1,
    FONT_BOTTOM = 2,
    FONT_CENTRE_X = 4,
    FONT_CENTRE_Y = 8,
    FONT_LINES = 16,
    FONT_WORD_BREAK = 32,
};

// A font without a face; nothing is drawn with it until Font_Set succeeds.
int Font_Create(Font** font) noexcept;
void Font_Delete(Font** font) noexcept;

// (Re)creates the face. Nothing is done when a face exists and the face name (ASCII letters
// compared without regard to case), width, height and style bits are unchanged. Width 0
// keeps the face's own proportions; heights outside 1..FONT_MAX_SIZE and widths outside
// 0..FONT_MAX_SIZE are refused. 0 when no face can be made ("Unable to create font ...");
// the next call with the same values tries again.
inline constexpr int FONT_MAX_SIZE = 512;
int Font_Set(Font* font, const char* face, int width, int height, int style) noexcept;
// The kept face (copied up to room bytes, always terminated), width, height and style bits;
// any output may be null.
void Font_Get(const Font* font, char* face, int room, int* width, int* height, int* style) noexcept;

// The anchor point inside a box of that size for the alignment bits.
void Font_Position(const Font* font, int boxWidth, int boxHeight, int align, int* x, int* y) noexcept;

// Draws the text (NUL-terminated) in the colour (a Windows colour value: red in the low byte)
// into the target, counted from its top-left corner, anchored at (x, y) by the alignment
// bits and clipped to the box (x, y, boxWidth, boxHeight) after the anchor's offset and to
// the target. Coverage is laid over what the target holds. The text is not changed: a last
// line's "..." is built in the font's own buffer.
void Font_Draw(Font* font, Bitmap* target, int x, int y, int boxWidth, int boxHeight, const char* text,
               uint32_t colour, int align) noexcept;

// The number of bytes of the text that make its first line in the available width: stops
// before the first character that does not fit, at a line feed or at the end; a last line
// leaves room for "..."; with word break a line cut for want of room ends before the last
// blank, tab or carriage return passed. Never ends inside a UTF-8 sequence. 0 without a face.
int Font_FitLine(Font* font, int width, const char* text, int lastLine, int wordBreak) noexcept;

// The width of the text as one line (the sum of advances, no kerning) and the cell height.
void Font_Measure(Font* font, const char* text, int* width, int* height) noexcept;

// For tests: a face of fixed metrics in place of FreeType. Every printable character is
// `advance` pixels wide and drawn as a block over its whole advance and the cell's height,
// of coverage equal to its code point's low 8 bits (at least 1); control characters have no
// width. The face name, width and height are kept as Font_Set keeps them (the width is the
// advance), so a later Font_Set with the same values keeps this face.
int Font_SetFixed(Font* font, const char* face, int advance, int height, int style) noexcept;
