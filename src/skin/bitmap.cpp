// 24-bit bottom-up pictures and the Windows bitmap reader and writer.
#include "skin/bitmap.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "runtime/memory.h"
#include "runtime/text.h"

// Holds a picture as 24-bit bottom-up rows together with the 40-byte BMP information header that
// describes them, and converts between that form and Windows bitmap files in memory. Bitmap_Decode
// checks the file and information headers, reads any palette and checks the data length. Allocate
// then makes the rows, which are filled either by a plain row copy or palette lookup or by
// DecodeRle. Bitmap_Encode writes a 14-byte file header followed by the stored header and rows.
// Pixels, size, the dimensions and info change together through Allocate and FreePixels (or a
// whole-struct swap), so they are either all empty or all describe the allocated rows.
static const char* const kCoreSource = "bitmap";
// Class tag given to MEMORY_NEW and checked by CORE_CHECK_CLASS in the public functions that take
// a bitmap.
extern const char BitmapClass[] = "bitmap";

struct Bitmap {
    ClassHandle classHandle;
    // One byte more than BITMAP_NAME so that a name cut to full length still has its terminator.
    char name[BITMAP_NAME + 1];
    // WriteInfo fills the first 40 bytes; the palette room after them stays zero, and Bitmap_Copy
    // copies all of it.
    uint8_t info[BITMAP_INFO_SIZE];
    // Owned block of exactly size bytes; FreePixels must hand MEMORY_FREE that same size, so size
    // changes only together with this pointer.
    uint8_t* pixels;
    int64_t size;
    int width;
    int height;
    // Bytes per stored row: 3 * width rounded up to a multiple of 4.
    int stride;
    // 24 while pixels exist, 0 after FreePixels.
    int depth;
};
CORE_TAG_FIRST(Bitmap);

namespace {

// Sizes of the BMP file header and of the information header that this code writes.
constexpr int kFileHeader = 14;
constexpr int kInfoHeader = 40;

// BMP fields are little-endian, built here byte by byte so that alignment and host order do not
// matter.
uint32_t Get16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t Get32(const uint8_t* p) { return Get16(p) | Get16(p + 2) << 16; }
void Put16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
    Put16(p, v);
    Put16(p + 2, v >> 16);
}

// Row size padded to 32 bits. For example, width 5 gives (120 + 31) / 32 * 4 = 16 bytes, which is
// 15 used and 1 padding, and width 1 gives 4.
int Stride24(int width) { return (24 * width + 31) / 32 * 4; }

// The information header of an uncompressed 24-bit picture of this size.
void WriteInfo(Bitmap* b) {
    std::memset(b->info, 0, sizeof b->info);
    // Field offsets: header size at 0, width at 4, a positive height at 8 (which marks the rows as
    // bottom-up), planes at 12, bit count at 14, and image size at 20; compression at 16 and the
    // colour counts stay 0 from the memset.
    Put32(b->info + 0, kInfoHeader);
    Put32(b->info + 4, uint32_t(b->width));
    Put32(b->info + 8, uint32_t(b->height));
    Put16(b->info + 12, 1);
    Put16(b->info + 14, 24);
    Put32(b->info + 20, uint32_t(b->size));
}

void FreePixels(Bitmap* b) {
    // Returns the whole picture to the empty state that Bitmap_Exists reports as 0; this is safe
    // to call on a picture that is already empty.
    if (b->pixels) MEMORY_FREE(b->pixels, b->size);
    b->pixels = nullptr;
    std::memset(b->info, 0, sizeof b->info);
    b->size = 0;
    b->width = b->height = b->stride = b->depth = 0;
}

// Zero-filled pixels for width x height (both 1..BITMAP_MAX_SIDE). 0, with the picture
// cleared, when they would pass the memory limit: a skin of many large pictures must fail to
// load, not end the process at the allocator's limit.
int Allocate(Bitmap* b, int width, int height) {
    // Clearing first means the old block is returned before the free room is measured, and a
    // refused request leaves an empty picture, not a stale one.
    FreePixels(b);
    // 64-bit product: the largest picture, 16384 x 16384, needs 49152 * 16384 = 805306368 bytes.
    const int64_t bytes = int64_t(Stride24(width)) * height;
    MemoryStats stats{};
    Memory_GetStats(&stats);
    if (Memory_BlockSize(bytes) > stats.limit - stats.bytes) {
        Debug_Print("Not enough memory for a picture of %d x %d\n", width, height);
        return 0;
    }
    b->width = width;
    b->height = height;
    b->stride = Stride24(width);
    b->depth = 24;
    b->size = int64_t(b->stride) * height;
    b->pixels = static_cast<uint8_t*>(MEMORY_ALLOC(b->size));
    WriteInfo(b);
    return 1;
}

void SetNameText(Bitmap* b, const char* name) {
    Text_Copy(b->name, name ? name : "", BITMAP_NAME + 1);   // cut, always terminated
}

// A palette of 256 entries as blue, green, red; entries the file does not give stay black, so
// any index is safe.
struct Palette {
    uint8_t bgr[256][3];
};

// Run-length decoding (8 or 4 bits per index) into a zeroed bottom-up picture. Bounded by the
// input as much as by the picture; 0 when a run is cut by the end of the data.
int DecodeRle(Bitmap* b, const Palette& pal, const uint8_t* in, int64_t n, int bits) {
    // p is the read position in the encoded data, and x and y give where the next pixel goes.
    int64_t p = 0;
    int x = 0, y = 0;  // y counts rows from the bottom, as stored
    const int w = b->width, h = b->height;
    auto put = [&](int index) {
        // An index comes from one byte or one nibble, so it is below 256 and always names a
        // palette entry.
        if (x < w && y < h) std::memcpy(b->pixels + int64_t(y) * b->stride + 3 * x, pal.bgr[index], 3);
        if (x < w) ++x;  // past the right edge everything is dropped; x stays bounded
    };
    while (p < n) {
        // Every record starts with two bytes: a count and either a value or an escape code.
        if (p + 2 > n) return 0;
        const int count = in[p], value = in[p + 1];
        p += 2;
        if (count > 0) {
            // For 4-bit data a run alternates the high and low nibble. For example, count 5 with
            // value 0x12 gives indices 1, 2, 1, 2, 1.
            for (int i = 0; i < count; ++i) put(bits == 8 ? value : (i & 1) ? (value & 15) : (value >> 4));
            continue;
        }
        if (value == 0) {  // end of line
            x = 0;
            // y stops at h, so records after the last row move nothing and put() drops them.
            if (y < h) ++y;
        } else if (value == 1) {  // end of bitmap
            return 1;
        } else if (value == 2) {  // move right and up
            if (p + 2 > n) return 0;
            // The offsets are clamped to the picture, so a large jump only places later pixels out
            // of reach.
            x = std::min(w, x + in[p]);
            y = std::min(h, y + in[p + 1]);
            p += 2;
        } else {  // absolute run of value indices, padded to an even number of bytes
            // Values 0 to 2 are escapes, so an absolute run has at least 3 indices. For example,
            // 4-bit with value 5 needs 3 bytes, padded to 4; 8-bit with value 3 needs 3 bytes,
            // also padded to 4.
            const int64_t bytes = bits == 8 ? value : (value + 1) / 2;
            const int64_t padded = bytes + (bytes & 1);
            // Only the index bytes must be present; padding that the end of the data cuts off is
            // tolerated by the clamp below.
            if (p + bytes > n) return 0;
            for (int i = 0; i < value; ++i) {
                const int index = bits == 8 ? in[p + i] : (i & 1) ? (in[p + i / 2] & 15) : (in[p + i / 2] >> 4);
                put(index);
            }
            p = std::min(n, p + padded);
        }
    }
    // Data that ends between runs without the end-of-bitmap escape keeps what was drawn.
    return 1;
}

// Prints the reason and empties the picture; it returns 0 so that callers can return its result
// directly.
int Refuse(Bitmap* b, const char* why) {
    Debug_Print("%s", why);
    FreePixels(b);
    return 0;
}

}  // namespace

int Bitmap_Create(Bitmap** bitmap) noexcept {
    CORE_CHECK_POINTER(bitmap);
    *bitmap = MEMORY_NEW(Bitmap, BitmapClass);
    return 1;
}

void Bitmap_Delete(Bitmap** bitmap) noexcept {
    CORE_CHECK_POINTER(bitmap);
    Bitmap* b = *bitmap;
    // A null *bitmap is a no-op. The pixels are freed before the struct that holds their size.
    if (!b) return;
    CORE_CHECK_CLASS(b, BitmapClass);
    FreePixels(b);
    MEMORY_FREE(b, sizeof(Bitmap));
    *bitmap = nullptr;
}

void Bitmap_Clear(Bitmap* bitmap) noexcept {
    CORE_CHECK_CLASS(bitmap, BitmapClass);
    FreePixels(bitmap);
}

int Bitmap_Decode(Bitmap* bitmap, const void* buffer, int64_t size) noexcept {
    CORE_CHECK_CLASS(bitmap, BitmapClass);
    Bitmap* b = bitmap;
    const uint8_t* in = static_cast<const uint8_t*>(buffer);
    // At least 18 bytes, so that the information-header size at offset 14 can be read.
    if (!in || size < kFileHeader + 4 || in[0] != 'B' || in[1] != 'M') return Refuse(b, "Invalid header for buffer\n");
    // The offset of the pixel data, stored at byte 10 of the file header.
    const int64_t infoSize = Get32(in + kFileHeader);
    const int64_t offset = Get32(in + 10);
    // 40 bytes and the larger version 4 and 5 headers share the first 40 bytes; older core
    // headers have other fields.
    if (infoSize < kInfoHeader || infoSize > 1024) return Refuse(b, "Unsupported bitmap header\n");
    // The whole declared information header lies inside the buffer, so every field read below, up
    // to offset 36, is in bounds.
    if (kFileHeader + infoSize > size) return Refuse(b, "Bitmap header is cut short\n");
    const uint8_t* info = in + kFileHeader;
    const int32_t width = int32_t(Get32(info + 4));
    const int32_t rawHeight = int32_t(Get32(info + 8));
    // Bit count at 14, compression at 16 (1 for 8-bit run-length, 2 for 4-bit), and number of
    // palette colours at 32.
    const int bits = int(Get16(info + 14));
    const uint32_t compression = Get32(info + 16);
    const uint32_t colours = Get32(info + 32);
    const bool topDown = rawHeight < 0;
    // A negative height marks top-down rows; negating in 64 bits keeps INT32_MIN from overflowing
    // before the range check rejects it.
    const int64_t height = topDown ? -int64_t(rawHeight) : rawHeight;
    if (width < 1 || width > BITMAP_MAX_SIDE || height < 1 || height > BITMAP_MAX_SIDE) {
        Debug_Print("Unsupported bitmap size (%d x %lld)\n", width, static_cast<long long>(height));
        FreePixels(b);
        return 0;
    }
    const bool rle = (bits == 8 && compression == 1) || (bits == 4 && compression == 2);
    const bool plain = compression == 0 && (bits == 24 || bits == 8 || bits == 4);
    // Run-length data is accepted only bottom-up, since DecodeRle counts rows from the bottom.
    if ((!rle && !plain) || (rle && topDown)) {
        Debug_Print("Unsupported bitmap format (%d bits, compression %u)\n", bits, compression);
        FreePixels(b);
        return 0;
    }
    // The pixel data starts after the information header, so any palette lies in the gap between
    // them.
    if (offset < kFileHeader + infoSize || offset > size) return Refuse(b, "Bitmap pixel offset is invalid\n");

    Palette pal{};
    if (bits <= 8) {
        // A colour count of 0 means the full 2^bits. Each entry takes 4 bytes (blue, green, red,
        // unused), so the gap limits the count. For example, infoSize 40 and offset 118 allow (118
        // - 54) / 4 = 16 entries.
        int64_t entries = colours ? std::min<int64_t>(colours, int64_t(1) << bits) : int64_t(1) << bits;
        const int64_t start = kFileHeader + infoSize;
        entries = std::min(entries, (offset - start) / 4);
        for (int64_t i = 0; i < entries; ++i) std::memcpy(pal.bgr[i], in + start + 4 * i, 3);
    }

    const uint8_t* data = in + offset;
    const int64_t available = size - offset;
    // File rows are padded to 32 bits whatever the depth. For example, 4 bits and width 7 give (28
    // + 31) / 32 * 4 = 4 bytes.
    const int64_t rowBytes = (int64_t(bits) * width + 31) / 32 * 4;
    // Checked before the picture is made: a short file never costs a large allocation.
    if (!rle && rowBytes * height > available) return Refuse(b, "Bitmap data is cut short\n");
    // Allocate reports its own failure and has already cleared the picture.
    if (!Allocate(b, width, int(height))) return 0;
    if (rle) {
        if (!DecodeRle(b, pal, data, available, bits)) return Refuse(b, "Bitmap data is cut short\n");
    } else {
        for (int64_t row = 0; row < height; ++row) {
            const uint8_t* src = data + row * rowBytes;
            // Top-down file rows are stored in reverse so that storage stays bottom-up.
            uint8_t* dst = b->pixels + (topDown ? height - 1 - row : row) * b->stride;
            if (bits == 24) {
                // Only the 3 * width pixel bytes are copied; the destination's padding keeps the
                // allocation's contents.
                std::memcpy(dst, src, size_t(3) * width);
            } else if (bits == 8) {
                for (int x = 0; x < width; ++x) std::memcpy(dst + 3 * x, pal.bgr[src[x]], 3);
            } else {
                for (int x = 0; x < width; ++x) {
                    // Two pixels per byte, the left one in the high nibble.
                    const uint8_t pair = src[x / 2];
                    std::memcpy(dst + 3 * x, pal.bgr[(x & 1) ? (pair & 15) : (pair >> 4)], 3);
                }
            }
        }
    }
    SetNameText(b, "Buffer");
    return 1;
}

int Bitmap_CreateBlank(Bitmap* bitmap, int width, int height) noexcept {
    CORE_CHECK_CLASS(bitmap, BitmapClass);
    // A zero side is a valid request for an empty picture and succeeds.
    if (width == 0 || height == 0) {
        FreePixels(bitmap);
        return 1;
    }
    if (width < 0 || height < 0 || width > BITMAP_MAX_SIDE || height > BITMAP_MAX_SIDE) {
        Debug_Print("Unsupported bitmap size (%d x %d)\n", width, height);
        return 0;
    }
    // The size already matches, so the existing pixels and name are kept unchanged.
    if (bitmap->pixels && bitmap->width == width && bitmap->height == height && bitmap->depth == 24) return 1;
    if (!Allocate(bitmap, width, height)) return 0;
    SetNameText(bitmap, "Generated.bmp");
    return 1;
}

int Bitmap_Copy(Bitmap* target, const Bitmap* source) noexcept {
    CORE_CHECK_CLASS(target, BitmapClass);
    CORE_CHECK_CLASS(source, BitmapClass);
    if (target == source) return 1;
    // An empty source empties the target but still gives it the source's name.
    if (!source->pixels) {
        FreePixels(target);
        SetNameText(target, source->name);
        return 1;
    }
    // Any difference in shape, not only depth or stride, means new pixels: a target of the
    // same stride and fewer rows would otherwise be written past its end.
    if (target->depth != source->depth || target->stride != source->stride || target->width != source->width ||
        target->height != source->height || !target->pixels)
        if (!Allocate(target, source->width, source->height)) return 0;
    if (target->depth != source->depth || target->stride != source->stride) {
        Debug_Print("Depth/Scanline mismatch %d != %d / %d != %d\n", target->depth, source->depth, target->stride,
                    source->stride);
        return 0;
    }
    // The whole info array is copied, palette room included, so the target's header matches the
    // source byte for byte.
    std::memcpy(target->info, source->info, sizeof target->info);
    // After the shape checks above, both blocks are source->size bytes.
    std::memcpy(target->pixels, source->pixels, size_t(source->size));
    SetNameText(target, source->name);
    return 1;
}

void Bitmap_Swap(Bitmap* a, Bitmap* b) noexcept {
    CORE_CHECK_CLASS(a, BitmapClass);
    CORE_CHECK_CLASS(b, BitmapClass);
    // Swaps whole structs, so only the pixel pointers move, not the pixel data. The class handles
    // are equal after the checks above.
    std::swap(*a, *b);
}

void Bitmap_SetName(Bitmap* bitmap, const char* name) noexcept {
    CORE_CHECK_CLASS(bitmap, BitmapClass);
    SetNameText(bitmap, name);
}

const char* Bitmap_GetName(const Bitmap* bitmap) noexcept {
    CORE_CHECK_CLASS(bitmap, BitmapClass);
    return bitmap->name;
}

int Bitmap_Exists(const Bitmap* bitmap) noexcept {
    CORE_CHECK_CLASS(bitmap, BitmapClass);
    return bitmap->pixels != nullptr;
}

uint8_t* Bitmap_Pixels(Bitmap* bitmap) noexcept {
    CORE_CHECK_CLASS(bitmap, BitmapClass);
    return bitmap->pixels;
}

const uint8_t* Bitmap_PixelsConst(const Bitmap* bitmap) noexcept {
    CORE_CHECK_CLASS(bitmap, BitmapClass);
    return bitmap->pixels;
}

void Bitmap_GetSize(const Bitmap* bitmap, int* width, int* height, int* stride) noexcept {
    CORE_CHECK_CLASS(bitmap, BitmapClass);
    if (width) *width = bitmap->width;
    if (height) *height = bitmap->height;
    if (stride) *stride = bitmap->stride;
}

const uint8_t* Bitmap_Info(const Bitmap* bitmap) noexcept {
    CORE_CHECK_CLASS(bitmap, BitmapClass);
    return bitmap->info;
}

uint8_t* Bitmap_Row(Bitmap* bitmap, int y) noexcept {
    CORE_CHECK_CLASS(bitmap, BitmapClass);
    CORE_ASSERT(bitmap->pixels && y >= 0 && y < bitmap->height, "Row %d of %d\n", y, bitmap->height);
    // Rows are stored bottom-up. For example, with height 10, y = 0 is stored row 9 at offset 9 *
    // stride.
    return bitmap->pixels + int64_t(bitmap->height - 1 - y) * bitmap->stride;
}

const uint8_t* Bitmap_RowConst(const Bitmap* bitmap, int y) noexcept {
    return Bitmap_Row(const_cast<Bitmap*>(bitmap), y);
}

void Bitmap_Draw(Bitmap* target, BitmapRect to, const Bitmap* source, BitmapRect from) noexcept {
    CORE_CHECK_CLASS(target, BitmapClass);
    CORE_CHECK_CLASS(source, BitmapClass);
    if (!target->pixels || !source->pixels || to.width <= 0 || to.height <= 0 || from.width <= 0 || from.height <= 0)
        return;
    const bool same = to.width == from.width && to.height == from.height;
    // Columns: for each target column inside the target, the source column (nearest), or -1
    // when it lies outside the source. 64-bit so no position can overflow.
    std::vector<int> columns;
    // Columns of the target rectangle that fall inside the target. For example, to.x = -3 makes
    // first 3.
    int64_t first = std::max<int64_t>({0, -int64_t(to.x)});
    int64_t last = std::min<int64_t>(to.width, int64_t(target->width) - to.x);  // exclusive
    if (same) {
        // Same-size copying also clips against the source, because its columns map one to one.
        first = std::max<int64_t>(first, -int64_t(from.x));
        last = std::min<int64_t>(last, int64_t(source->width) - from.x);
    } else if (first < last) {
        columns.resize(size_t(last - first));
        for (int64_t i = first; i < last; ++i) {
            // Nearest source column by flooring. For example, from.width 10 and to.width 4 map
            // columns 0 to 3 onto source offsets 0, 2, 5 and 7 from from.x.
            const int64_t sx = from.x + i * from.width / to.width;
            columns[size_t(i - first)] = sx >= 0 && sx < source->width ? int(sx) : -1;
        }
    }
    if (first >= last) return;
    for (int64_t j = 0; j < to.height; ++j) {
        const int64_t ty = to.y + j;
        // Rows are scaled the same way as columns, and rows outside either picture are skipped one
        // at a time.
        const int64_t sy = same ? from.y + j : from.y + j * from.height / to.height;
        if (ty < 0 || ty >= target->height || sy < 0 || sy >= source->height) continue;
        uint8_t* dst = Bitmap_Row(target, int(ty)) + 3 * (to.x + first);
        const uint8_t* src = Bitmap_RowConst(source, int(sy));
        if (same) {
            // memmove keeps a copy within one picture correct when the two rectangles overlap
            // inside a row.
            std::memmove(dst, src + 3 * (from.x + first), size_t(3 * (last - first)));
            continue;
        }
        for (size_t i = 0; i < columns.size(); ++i, dst += 3)
            if (columns[i] >= 0) std::memcpy(dst, src + 3 * columns[i], 3);
    }
}

int64_t Bitmap_EncodedSize(const Bitmap* bitmap) noexcept {
    CORE_CHECK_CLASS(bitmap, BitmapClass);
    // The total of headers and rows. For example, a 2 x 2 picture has stride 8 and 16 bytes of
    // rows, giving 14 + 40 + 16 = 70.
    return bitmap->pixels ? kFileHeader + kInfoHeader + bitmap->size : 0;
}

int Bitmap_Encode(const Bitmap* bitmap, void* out, int64_t room) noexcept {
    CORE_CHECK_CLASS(bitmap, BitmapClass);
    const int64_t total = Bitmap_EncodedSize(bitmap);
    // The BMP file-size field is 32 bits, so larger totals cannot be written.
    if (total == 0 || room < total || !out || total > 0xFFFFFFFFll) return 0;
    uint8_t* o = static_cast<uint8_t*>(out);
    std::memset(o, 0, kFileHeader);
    o[0] = 'B';
    o[1] = 'M';
    Put32(o + 2, uint32_t(total));
    // Pixel data follows the two headers directly at offset 54, because no palette is written.
    Put32(o + 10, kFileHeader + kInfoHeader);
    // Only the 40-byte header goes out; the palette room in info is not written.
    std::memcpy(o + kFileHeader, bitmap->info, kInfoHeader);
    std::memcpy(o + kFileHeader + kInfoHeader, bitmap->pixels, size_t(bitmap->size));
    return 1;
}
