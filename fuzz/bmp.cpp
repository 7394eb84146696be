// Windows bitmap files from skins: decode, write back and read again (the same picture), then
// use the picture as an effect: blend it with itself and draw it (as an effect, and copied or
// stretched) onto a small canvas at positions taken from the input, partly outside on every
// side.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/core.h"
#include "skin/bitmap.h"
#include "skin/effect.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 20)) return 0;
    // Run-length files may name pictures of up to 16384 x 16384 from a few bytes; that is a
    // legitimate large picture, but too slow for the fuzzer to make on every run.
    if (size >= 26) {
        const int64_t w = int32_t(Get32(data + 18)), h = int32_t(Get32(data + 22));
        if (std::llabs(w) * std::llabs(h) > (int64_t(1) << 22)) return 0;
    }
    std::vector<uint8_t> bytes(data, data + size);
    Bitmap* bitmap = nullptr;
    Bitmap_Create(&bitmap);
    if (Bitmap_Decode(bitmap, bytes.data(), int64_t(bytes.size()))) {
        int w = 0, h = 0, stride = 0;
        Bitmap_GetSize(bitmap, &w, &h, &stride);
        Check(w > 0 && h > 0 && stride >= 3 * w && stride % 4 == 0);
        std::vector<uint8_t> file(size_t(Bitmap_EncodedSize(bitmap)));
        Check(Bitmap_Encode(bitmap, file.data(), int64_t(file.size())) == 1);
        Bitmap* again = nullptr;
        Bitmap_Create(&again);
        Check(Bitmap_Decode(again, file.data(), int64_t(file.size())) == 1);
        Check(std::memcmp(Bitmap_PixelsConst(again), Bitmap_PixelsConst(bitmap), size_t(stride) * h) == 0);

        Effect* effect = nullptr;
        Effect* other = nullptr;
        Effect_Create(&effect);
        Effect_Create(&other);
        Effect_SetPictures(effect, bitmap, (size & 1) ? again : nullptr);
        Effect_SetBlendMode(effect, int(size % 11));
        Effect_SetTransition(effect, int(size % 5));
        Effect_SeedRandom(effect, uint32_t(size));
        Effect_Blend(effect, double(data[size - 1]) / 200.0, other, effect);
        Bitmap* canvas = nullptr;
        Bitmap_Create(&canvas);
        Bitmap_CreateBlank(canvas, 13, 7);
        const int x = int(int8_t(data[size / 2])), y = int(int8_t(data[size / 3]));
        Effect_Draw(effect, canvas, x, y);
        Effect_Draw(effect, canvas, -w + 1, -h + 1);
        Bitmap_Draw(canvas, {x, y, 2 * w + 1, h / 2 + 1}, bitmap, {-1, 1, w, h});
        Bitmap_Draw(canvas, {x, -y, w, h}, bitmap, {y, x, w, h});
        Effect_Greyscale(effect);
        Bitmap_Delete(&canvas);
        Effect_Delete(&other);
        Effect_Delete(&effect);
        Bitmap_Delete(&again);
    } else {
        Check(!Bitmap_Exists(bitmap));
    }
    Bitmap_Delete(&bitmap);
    return 0;
}
