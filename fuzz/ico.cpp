// Icon files from skins: load, walk the images, pick the widest and make an ARGB picture of
// every image read.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "runtime/core.h"
#include "skin/icon.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 20)) return 0;
    std::vector<uint8_t> bytes(data, data + size);
    IconSet* set = nullptr;
    Icon_Create(&set);
    Icon_Load(set, bytes.data(), int64_t(bytes.size()));
    IconImage* image = nullptr;
    for (int more = Icon_FirstImage(set, &image); more; more = Icon_NextImage(set, &image)) {
        int w = 0, h = 0, depth = 0;
        Icon_GetImageInfo(image, &w, &h, &depth);
        Check(w >= 1 && w <= 256 && h >= 1 && h <= 256);
        IconHandle* handle = nullptr;
        if (Icon_MakeHandle(set, image, &handle)) {
            Check(handle->width == w && handle->height == h);
            Icon_DestroyHandle(&handle);
        }
    }
    Icon_Widest(set);
    Icon_Delete(&set);
    return 0;
}
