// JPEG files from skins: decode in either row order and copy into a bitmap. A decoded image
// has the size its frame gave; a refused one leaves no image.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "runtime/core.h"
#include "skin/bitmap.h"
#include "skin/jpeg.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 20)) return 0;
    static Jpeg* jpeg = [] {
        Jpeg* j = nullptr;
        Jpeg_Create(&j);
        return j;
    }();
    std::vector<uint8_t> bytes(data, data + size);
    Jpeg_SetBottomUp(jpeg, size & 1);
    if (Jpeg_Decode(jpeg, bytes.data(), int64_t(bytes.size()))) {
        int w = 0, h = 0;
        Jpeg_GetSize(jpeg, &w, &h);
        Check(w >= 1 && w <= JPEG_MAX_SIDE && h >= 1 && h <= JPEG_MAX_SIDE && Jpeg_Pixels(jpeg));
        Bitmap* bitmap = nullptr;
        Bitmap_Create(&bitmap);
        Check(Jpeg_ToBitmap(jpeg, bitmap) == 1);
        Bitmap_Delete(&bitmap);
    } else {
        Check(Jpeg_Pixels(jpeg) == nullptr);
    }
    return 0;
}
