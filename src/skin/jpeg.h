// The skin's JPEG decoder: baseline sequential Huffman JPEG (and its extended form with
// 16-bit quantisation tables), three components YCbCr with luminance sampling 1x1, 2x1, 1x2
// or 2x2 and chroma 1x1, in one interleaved scan. Everything else is refused with one line on
// the debug output. Files come from skins and are hostile: nothing is read or written
// outside the buffers whatever the headers say.
//
// Reconstruction: coefficients times their quantisation entries (in float), the float inverse
// DCT of the accurate integer method's factorisation, +128, rounded to nearest and limited to
// 0..255; chroma replicated over the luminance block (no interpolation); JFIF colour
// conversion through tables of 256 values, each channel rounded by adding 0.5 before
// truncation (green sums its two chroma terms in 16-bit fixed point). The
// decoder is built without floating-point contraction, so every machine and build gives the
// same bytes.
#pragma once

#include <cstdint>

#include "runtime/core.h"
#include "skin/bitmap.h"

inline constexpr int JPEG_MAX_SIDE = 4096;
inline constexpr int JPEG_MAX_ROW_BLOCKS = 1572;  // coefficient blocks in one row of units

struct Jpeg;
extern const char JpegClass[];

int Jpeg_Create(Jpeg** jpeg) noexcept;
void Jpeg_Delete(Jpeg** jpeg) noexcept;
// With the switch on, rows come out bottom-up in blue, green, red order (the bitmap layout);
// off (the default), top-down in red, green, blue order.
void Jpeg_SetBottomUp(Jpeg* jpeg, int bottomUp) noexcept;
// 1 and the image, or 0 (the reason on the debug output; no image).
int Jpeg_Decode(Jpeg* jpeg, const void* buffer, int64_t size) noexcept;
// The decoded image: width x height pixels of 3 bytes, rows unpadded.
void Jpeg_GetSize(const Jpeg* jpeg, int* width, int* height) noexcept;
const uint8_t* Jpeg_Pixels(const Jpeg* jpeg) noexcept;
// Makes the bitmap the image's size and copies the image into it. 0 without an image.
int Jpeg_ToBitmap(const Jpeg* jpeg, Bitmap* bitmap) noexcept;
