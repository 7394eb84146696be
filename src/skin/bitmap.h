// Pictures of the skin: 24-bit device-independent bitmaps, rows stored bottom-up, each row
// padded to a multiple of 4 bytes, pixels in blue, green, red order (the layout of a 24-bit
// BMP file's pixel array, so reading and writing BMP files and putting a frame copy rows).
//
// Decoding takes Windows bitmap files from outside (a skin): 24-bit, 8 and 4-bit palette
// images uncompressed, and 8/4-bit run-length encoded ones. Every other kind is refused with
// one line; nothing is read outside the buffer whatever the headers say.
#pragma once

#include <cstdint>

#include "runtime/core.h"

inline constexpr int BITMAP_NAME = 239;
inline constexpr int BITMAP_INFO_SIZE = 1068;   // information header + 256 palette entries
inline constexpr int BITMAP_MAX_SIDE = 16384;   // larger pictures are refused

struct Bitmap;
extern const char BitmapClass[];

int Bitmap_Create(Bitmap** bitmap) noexcept;
void Bitmap_Delete(Bitmap** bitmap) noexcept;
// Frees the pixels and zeroes the header and sizes.
void Bitmap_Clear(Bitmap* bitmap) noexcept;

// A Windows bitmap file held in memory ("BM" first). On success the picture is 24-bit and
// named "Buffer"; on failure it is cleared and the reason is on the debug output.
int Bitmap_Decode(Bitmap* bitmap, const void* buffer, int64_t size) noexcept;
// A picture of that size filled with zero bytes, named "Generated.bmp"; nothing is done when
// it already has that size (its pixels are kept). 0 for either side only clears it. Sides
// outside 0..BITMAP_MAX_SIDE are refused.
int Bitmap_CreateBlank(Bitmap* bitmap, int width, int height) noexcept;
// The target takes the source's header and pixels (resized to the source's size first when
// any of width, height, stride or depth differ). Copying a picture onto itself does nothing.
int Bitmap_Copy(Bitmap* target, const Bitmap* source) noexcept;
// Exchanges the pictures (pixels, header, sizes, names) of two bitmaps.
void Bitmap_Swap(Bitmap* a, Bitmap* b) noexcept;
void Bitmap_SetName(Bitmap* bitmap, const char* name) noexcept;
const char* Bitmap_GetName(const Bitmap* bitmap) noexcept;

// Accessors. A bitmap exists when it has pixels.
int Bitmap_Exists(const Bitmap* bitmap) noexcept;
uint8_t* Bitmap_Pixels(Bitmap* bitmap) noexcept;
const uint8_t* Bitmap_PixelsConst(const Bitmap* bitmap) noexcept;
void Bitmap_GetSize(const Bitmap* bitmap, int* width, int* height, int* stride) noexcept;
// The 40-byte information header (and palette room) as a BMP file would carry it.
const uint8_t* Bitmap_Info(const Bitmap* bitmap) noexcept;
// Row y counted from the top of the picture (0 <= y < height).
uint8_t* Bitmap_Row(Bitmap* bitmap, int y) noexcept;
const uint8_t* Bitmap_RowConst(const Bitmap* bitmap, int y) noexcept;

// A rectangle of a picture, counted from its top-left corner.
struct BitmapRect {
    int x, y, width, height;
};

// Puts the source rectangle of one picture into the target rectangle of another (the frame):
// rows copied when both have the same size, otherwise stretched by taking the nearest source
// pixel. Whatever falls outside either picture is left out; empty rectangles draw nothing.
void Bitmap_Draw(Bitmap* target, BitmapRect to, const Bitmap* source, BitmapRect from) noexcept;

// The picture as a 24-bit BMP file (14-byte file header, 40-byte information header, the
// rows as stored). Bitmap_EncodedSize gives the bytes needed (0 without a picture);
// Bitmap_Encode fills out and returns 1 when room was enough.
int64_t Bitmap_EncodedSize(const Bitmap* bitmap) noexcept;
int Bitmap_Encode(const Bitmap* bitmap, void* out, int64_t room) noexcept;
