// Skin texts drawn by a font: UTF-8 or Windows-1252 bytes, fitted into lines and laid into a
// small picture from any anchor, box and alignment. The fixed test face stands in for
// FreeType, so the runs depend on our code alone.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "runtime/core.h"
#include "runtime/text.h"
#include "skin/bitmap.h"
#include "skin/font.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8 || size > (1 << 16)) return 0;
    const int align = data[0] & 63;
    const int advance = 1 + data[1] % 8, height = 1 + data[2] % 8;
    const int boxWidth = int8_t(data[3]), boxHeight = int8_t(data[4]);
    const int x = int8_t(data[5]), y = int8_t(data[6]);
    const bool lastLine = data[7] & 1, wordBreak = data[7] & 2;
    const std::string text(reinterpret_cast<const char*>(data + 8), size - 8);
    const char* s = text.c_str();  // up to the first NUL, as the callers pass texts
    const size_t length = std::char_traits<char>::length(s);

    Font* font = nullptr;
    Font_Create(&font);
    Font_SetFixed(font, "Arial", advance, height, data[7] >> 2 & 7);
    Bitmap* picture = nullptr;
    Bitmap_Create(&picture);
    Bitmap_CreateBlank(picture, 24, 16);

    const int n = Font_FitLine(font, boxWidth, s, lastLine, wordBreak);
    Check(n >= 0 && size_t(n) <= length);
    // A line never ends inside a UTF-8 character; any other text is one character per byte.
    if (Text_IsUtf8(s, int(length))) Check(size_t(n) == length || (uint8_t(s[n]) & 0xC0) != 0x80);
    int w = 0, h = 0;
    Font_Measure(font, s, &w, &h);
    Check(w >= 0 && w <= int(length) * advance && h == height);
    Font_Draw(font, picture, x, y, boxWidth, boxHeight, s, 0xFFFFFF, align);

    Bitmap_Delete(&picture);
    Font_Delete(&font);
    return 0;
}
