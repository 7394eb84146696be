// Icon files: directory, BMP members with their palette, colour and mask rows.
#include "skin/icon.h"

#include <algorithm>
#include <cstring>

#include "runtime/memory.h"

static const char* const kCoreSource = "icon";
extern const char IconClass[] = "icon";
extern const char IconHandleClass[] = "iconhandle";

// One member of an icon file, decoded by ReadMember into plain arrays. Images are chained through
// next in the order they were read, and the chain is owned by an IconSet. offset and size record
// where the member lay in the file, and paletteCount entries of palette are filled only for depths
// of 8 or less.
struct IconImage {
    ClassHandle classHandle;
    int width;
    int height;
    int depth;
    uint32_t offset;
    uint32_t size;
    // For depths up to 8 each colour byte is one unpacked palette index. For 24 and 32 the b bytes
    // of a pixel are kept as stored, blue first. Each mask byte is 0 or 1.
    uint8_t* pixels;  // colour array (width x height x b bytes) then mask array (width x height)
    // This count is passed back to MEMORY_FREE, so it must stay equal to the size given to
    // MEMORY_ALLOC.
    int64_t pixelsSize;
    uint8_t palette[256][3];  // red, green, blue
    int paletteCount;
    IconImage* next;
};
CORE_TAG_FIRST(IconImage);

// The list runs from first to last. Keeping last lets Icon_Load append each image without walking
// the list, so images from several loads collect in one set.
struct IconSet {
    ClassHandle classHandle;
    IconImage* first;
    IconImage* last;
};
CORE_TAG_FIRST(IconSet);

namespace {

const char kImageClass[] = "iconimage";
constexpr int kInfoHeader = 40;

// Little-endian reads, as icon and BMP headers store their fields.
uint32_t Get16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t Get32(const uint8_t* p) { return Get16(p) | Get16(p + 2) << 16; }

// Bytes per stored pixel for a depth.
int BytesPerPixel(int depth) { return depth < 16 ? 1 : depth >= 32 ? 4 : depth / 8; }

void FreeImage(IconImage* image) {
    if (image->pixels) MEMORY_FREE(image->pixels, image->pixelsSize);
    MEMORY_FREE(image, sizeof(IconImage));
}

// One directory entry's member into a new image; null (with the reason printed) when it
// cannot be read.
IconImage* ReadMember(const uint8_t* file, int64_t length, const uint8_t* entry) {
    // A directory byte of 0 stands for 256 pixels, so width and height lie in 1..256.
    const int width = entry[0] ? entry[0] : 256;
    const int height = entry[1] ? entry[1] : 256;
    const int colours = entry[2];
    const uint32_t size = Get32(entry + 8);
    const uint32_t offset = Get32(entry + 12);
    // The sum is taken in 64 bits so offset plus size cannot wrap. For example, offset 100 and
    // size 50 in a 120-byte file give 150 > 120, and the member is refused.
    if (int64_t(offset) >= length || int64_t(offset) + size > length) {
        Debug_Print("Icon member past boundary (%u > %lld)\n", offset, static_cast<long long>(length));
        return nullptr;
    }
    const uint8_t* m = file + offset;
    // size is tested first: with a member under 4 bytes, Get32(m) could read past the end of the
    // file.
    if (size < 4 || Get32(m) != kInfoHeader) {
        // Also the 256-pixel images stored as PNG.
        Debug_Print("File bitmap field appears corrupt [%d != %d]\n", size < 4 ? 0 : int(Get32(m)), kInfoHeader);
        return nullptr;
    }
    // The whole 40-byte header must lie inside the member before the depth at byte 14 and the
    // compression field at byte 16 are read.
    if (size < kInfoHeader) {
        Debug_Print("Icon member is cut short (%u < %d)\n", size, kInfoHeader);
        return nullptr;
    }
    // The header's bit count is what the rows are stored at; the directory's is often 0.
    const int depth = int(Get16(m + 14));
    if (depth != 1 && depth != 4 && depth != 8 && depth != 24 && depth != 32) {
        Debug_Print("Unsupported depth [%d]\n", depth);
        return nullptr;
    }
    if (Get32(m + 16) != 0) {
        Debug_Print("Icon member is compressed (%u)\n", Get32(m + 16));
        return nullptr;
    }
    // At depth 4 a count of 0 gives 16, and a count of 200 is cut to 16. At depth 8 a count of 0
    // gives 256. Depths above 8 have no palette.
    const int paletteCount = depth > 8 ? 0 : std::min(colours ? colours : 1 << depth, 1 << depth);
    // Rows are padded to 4 bytes. For width 20 at depth 4: (80 + 31) / 32 * 4 = 12 colour bytes
    // and (20 + 31) / 32 * 4 = 4 mask bytes.
    const int64_t colourRow = (int64_t(width) * depth + 31) / 32 * 4;
    const int64_t maskRow = (int64_t(width) + 31) / 32 * 4;
    // Once the header, the 4-byte palette entries and height rows of both arrays fit in the
    // member, every read in the loops below stays inside it. For 32 x 32 at depth 8: 40 + 1024 +
    // 32 * (32 + 4) = 2216 bytes.
    const int64_t need = kInfoHeader + 4 * int64_t(paletteCount) + height * (colourRow + maskRow);
    if (need > size) {
        Debug_Print("Icon member is cut short (%u < %lld)\n", size, static_cast<long long>(need));
        return nullptr;
    }

    IconImage* image = MEMORY_NEW(IconImage, kImageClass);
    image->width = width;
    image->height = height;
    image->depth = depth;
    image->offset = offset;
    image->size = size;
    image->paletteCount = paletteCount;
    const int b = BytesPerPixel(depth);
    // Each pixel takes b colour bytes plus one mask byte.
    image->pixelsSize = int64_t(width) * height * (b + 1);
    image->pixels = static_cast<uint8_t*>(MEMORY_ALLOC(image->pixelsSize));
    const uint8_t* p = m + kInfoHeader;
    // Palette entries are stored as blue, green, red and an unused byte; they are kept as red,
    // green, blue.
    for (int i = 0; i < paletteCount; ++i, p += 4) {
        image->palette[i][0] = p[2];
        image->palette[i][1] = p[1];
        image->palette[i][2] = p[0];
    }
    const uint8_t* colour = p;
    const uint8_t* mask = p + height * colourRow;
    uint8_t* colourOut = image->pixels;
    uint8_t* maskOut = image->pixels + int64_t(width) * height * b;
    for (int y = 0; y < height; ++y) {
        // Stored bottom row first; kept top row first.
        const uint8_t* c = colour + (height - 1 - y) * colourRow;
        const uint8_t* k = mask + (height - 1 - y) * maskRow;
        uint8_t* co = colourOut + int64_t(y) * width * b;
        uint8_t* ko = maskOut + int64_t(y) * width;
        if (depth <= 8) {
            // The leftmost pixel sits in the high bits of its byte. At depth 4, perByte is 2, top
            // is 4 and bits is 15, so x = 3 reads byte 1 shifted by 0, its low nibble.
            const int perByte = 8 / depth, top = 8 - depth, bits = (1 << depth) - 1;
            for (int x = 0; x < width; ++x) co[x] = uint8_t((c[x / perByte] >> (top - (x % perByte) * depth)) & bits);
        } else {
            // Row padding past width * b bytes is not copied.
            std::memcpy(co, c, size_t(width) * b);
        }
        // The mask uses one bit per pixel, most significant bit first.
        for (int x = 0; x < width; ++x) ko[x] = uint8_t((k[x / 8] >> (7 - x % 8)) & 1);
    }
    return image;
}

}  // namespace

int Icon_Create(IconSet** set) noexcept {
    CORE_CHECK_POINTER(set);
    *set = MEMORY_NEW(IconSet, IconClass);
    return 1;
}

void Icon_Delete(IconSet** set) noexcept {
    CORE_CHECK_POINTER(set);
    IconSet* s = *set;
    if (!s) return;
    CORE_CHECK_CLASS(s, IconClass);
    // next is saved before the image is freed.
    for (IconImage* image = s->first; image;) {
        IconImage* next = image->next;
        FreeImage(image);
        image = next;
    }
    MEMORY_FREE(s, sizeof(IconSet));
    *set = nullptr;
}

int Icon_Load(IconSet* set, const void* bytes, int64_t length) noexcept {
    CORE_CHECK_CLASS(set, IconClass);
    const uint8_t* file = static_cast<const uint8_t*>(bytes);
    if (!file || length < 6) {
        Debug_Print("Icon file is cut short (%lld)\n", static_cast<long long>(length));
        return 0;
    }
    const int type = int(Get16(file + 2));
    if (type != 1) {
        Debug_Print("File does not appear to be an icon file [%d != 1]\n", type);
        return 0;
    }
    // The count is read as signed, so values above 32767 are negative. Like 0, they return success
    // with nothing appended.
    const int count = int16_t(Get16(file + 4));
    if (count <= 0) return 1;
    // The 6-byte header is followed by one 16-byte entry per image, and all entries must lie in
    // the file.
    if (6 + 16 * int64_t(count) > length) {
        Debug_Print("Icon directory past boundary (%lld > %lld)\n", static_cast<long long>(6 + 16 * int64_t(count)),
                    static_cast<long long>(length));
        return 0;
    }
    int read = 0;
    for (int i = 0; i < count; ++i) {
        IconImage* image = ReadMember(file, length, file + 6 + 16 * i);
        // A member that cannot be read is skipped and the rest are still tried. Only images read
        // in this call count toward the result.
        if (!image) continue;
        if (set->last)
            set->last->next = image;
        else
            set->first = image;
        set->last = image;
        ++read;
    }
    return read > 0;
}

int Icon_FirstImage(IconSet* set, IconImage** image) noexcept {
    CORE_CHECK_CLASS(set, IconClass);
    CORE_CHECK_POINTER(image);
    *image = set->first;
    return *image != nullptr;
}

int Icon_NextImage(IconSet* set, IconImage** image) noexcept {
    CORE_CHECK_CLASS(set, IconClass);
    CORE_CHECK_POINTER(image);
    // With *image already null it stays null and 0 is returned.
    if (*image) *image = (*image)->next;
    return *image != nullptr;
}

void Icon_GetImageInfo(const IconImage* image, int* width, int* height, int* depth) noexcept {
    CORE_CHECK_RECORD(image, kImageClass);
    if (width) *width = image->width;
    if (height) *height = image->height;
    if (depth) *depth = image->depth;
}

IconImage* Icon_Widest(IconSet* set) noexcept {
    CORE_CHECK_CLASS(set, IconClass);
    IconImage* widest = nullptr;
    for (IconImage* image = set->first; image; image = image->next)
        if (!widest || image->width > widest->width) widest = image;
    return widest;
}

int Icon_MakeHandle(IconSet* set, const IconImage* image, IconHandle** handle) noexcept {
    CORE_CHECK_CLASS(set, IconClass);
    CORE_CHECK_RECORD(image, kImageClass);
    CORE_CHECK_POINTER(handle);
    *handle = nullptr;
    const int depth = image->depth;
    if (depth > 8 && depth != 24 && depth != 32) {
        Debug_Print("Unsupported icon depth (%d)\n", depth);
        return 0;
    }
    const int w = image->width, h = image->height, b = BytesPerPixel(depth);
    IconHandle* out = MEMORY_NEW(IconHandle, IconHandleClass);
    out->width = w;
    out->height = h;
    out->argb = static_cast<uint32_t*>(MEMORY_ALLOC(int64_t(w) * h * 4));
    const uint8_t* colour = image->pixels;
    const uint8_t* mask = image->pixels + int64_t(w) * h * b;
    // i is y * w + x over rows kept top first, so the picture needs no flipping.
    for (int64_t i = 0; i < int64_t(w) * h; ++i) {
        if (mask[i]) {
            out->argb[i] = 0;  // transparent black
            continue;
        }
        uint32_t r, g, bl;
        if (depth <= 8) {
            // An index beyond the palette's entries finds a zeroed entry: black.
            const uint8_t* e = image->palette[colour[i]];
            r = e[0];
            g = e[1];
            bl = e[2];
        } else {
            // Stored blue, green, red. A 32-bit pixel's fourth byte is ignored and alpha is always
            // 255.
            const uint8_t* c = colour + i * b;
            bl = c[0];
            g = c[1];
            r = c[2];
        }
        // Red 0x12, green 0x34, blue 0x56 give 0xFF123456.
        out->argb[i] = 0xFF000000u | r << 16 | g << 8 | bl;
    }
    *handle = out;
    return 1;
}

void Icon_DestroyHandle(IconHandle** handle) noexcept {
    CORE_CHECK_POINTER(handle);
    IconHandle* h = *handle;
    if (!h) return;
    CORE_CHECK_CLASS(h, IconHandleClass);
    // The size is worked out again from width and height and must match the allocation in
    // Icon_MakeHandle.
    MEMORY_FREE(h->argb, int64_t(h->width) * h->height * 4);
    MEMORY_FREE(h, sizeof(IconHandle));
    *handle = nullptr;
}
