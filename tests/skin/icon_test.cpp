/*
 * Tests the icon loader by building icon files byte by byte in memory. BmpMember writes one BMP
 * image, and IcoFile puts members after a 6-byte header and one 16-byte directory entry per
 * member. Indexed and TrueColour fill members with pixels computable from x and y and mask the
 * diagonal. IconTest loads each file into a fresh set while capturing diagnostics, then reads
 * images back by first/next iteration and through handles holding ARGB pixels. Cases cover palette
 * sizes, header against directory bit counts, skipped bad members, refused files and single-byte
 * damage.
 */
#include "skin/icon.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "picture_fixtures.h"
#include "support/test_support.h"

namespace {

using picfix::Put16;
using picfix::Put32;

// One image of an icon file: its directory fields and its member's bytes.
struct Member {
    int width, height;  // 256 is written as 0
    int directoryColours;
    int directoryBits;
    std::string bytes;
};

// A BMP member: information header (height doubled), palette, colour rows of the given bit
// count (indices or 0xRRGGBB, top row first), mask rows (1 = transparent).
std::string BmpMember(int w, int h, int bits, const std::vector<uint32_t>& palette,
                      const std::vector<std::vector<uint32_t>>& pixels, const std::vector<std::vector<int>>& mask) {
    // 40-byte information header with the height doubled, because the colour rows are followed by
    // mask rows of the same height. Only size, width, height, planes (offset 12) and bit count
    // (offset 14) are set; the other fields stay zero.
    std::string m(40, '\0');
    Put32(m, 0, 40);
    Put32(m, 4, uint32_t(w));
    Put32(m, 8, uint32_t(2 * h));
    Put16(m, 12, 1);
    Put16(m, 14, uint32_t(bits));
    // Each palette entry is written low byte first, then a zero fourth byte.
    for (uint32_t c : palette) {
        m += char(c & 255);
        m += char((c >> 8) & 255);
        m += char((c >> 16) & 255);
        m += '\0';
    }
    // Rows go bottom-up, so the last vector row is written first. Each row is padded to a multiple
    // of 4 bytes: 16 pixels at 4 bits take (64+31)/32*4 = 8 bytes, and at 24 bits 48 bytes.
    for (int y = h - 1; y >= 0; --y) {
        std::string row((size_t(w) * bits + 31) / 32 * 4, '\0');
        for (int x = 0; x < w; ++x) {
            const uint32_t v = pixels[size_t(y)][size_t(x)];
            if (bits <= 8) {
                // At 8 bits or fewer the leftmost pixel takes a byte's high bits. At 4 bits, x = 1
                // gives bit 4 and shift 8-4-4 = 0, the low nibble. Values must already fit in the
                // bit count, as Indexed ensures.
                const int bit = x * bits;
                row[size_t(bit / 8)] = char(uint8_t(row[size_t(bit / 8)]) | (v << (8 - bits - bit % 8)));
            } else {
                // Above 8 bits each pixel takes bits/8 bytes, low byte first. A fourth byte at 32
                // bits is 0x7F, so a loader that took it as alpha would give partly transparent
                // pixels.
                for (int k = 0; k < bits / 8; ++k) row[size_t(x * bits / 8 + k)] = char(k < 3 ? (v >> (8 * k)) & 255 : 0x7F);
            }
        }
        m += row;
    }
    // Mask rows take one bit per pixel, highest bit leftmost, and are also bottom-up and padded to
    // 4 bytes.
    for (int y = h - 1; y >= 0; --y) {
        std::string row((size_t(w) + 31) / 32 * 4, '\0');
        for (int x = 0; x < w; ++x)
            if (mask[size_t(y)][size_t(x)]) row[size_t(x / 8)] = char(uint8_t(row[size_t(x / 8)]) | (0x80 >> (x % 8)));
        m += row;
    }
    return m;
}

// Each entry stores width and height masked to a byte, colours, planes 1, bit count, member size
// and offset. The offset is the string's length at that moment: it starts as the whole directory,
// so members lie back to back after it.
std::string IcoFile(const std::vector<Member>& members, int type = 1) {
    std::string f(6 + 16 * members.size(), '\0');
    Put16(f, 2, uint32_t(type));
    Put16(f, 4, uint32_t(members.size()));
    for (size_t i = 0; i < members.size(); ++i) {
        const Member& m = members[i];
        const size_t e = 6 + 16 * i;
        f[e] = char(m.width & 255);
        f[e + 1] = char(m.height & 255);
        f[e + 2] = char(m.directoryColours);
        Put16(f, e + 4, 1);
        Put16(f, e + 6, uint32_t(m.directoryBits));
        Put32(f, e + 8, uint32_t(m.bytes.size()));
        Put32(f, e + 12, uint32_t(f.size()));
        f += m.bytes;
    }
    return f;
}

// A square picture of side n: pixel value f(x, y), mask set on the diagonal.
std::vector<std::vector<uint32_t>> Pixels(int n, uint32_t (*f)(int, int)) {
    auto rows = std::vector<std::vector<uint32_t>>(size_t(n), std::vector<uint32_t>(size_t(n)));
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) rows[size_t(y)][size_t(x)] = f(x, y);
    return rows;
}
std::vector<std::vector<int>> Diagonal(int n) {
    auto rows = std::vector<std::vector<int>>(size_t(n), std::vector<int>(size_t(n)));
    for (int i = 0; i < n; ++i) rows[size_t(i)][size_t(i)] = 1;
    return rows;
}

std::vector<uint32_t> Palette(int n) {
    std::vector<uint32_t> p;
    // Entry i is 0x100000 + i * 0x010203; entry 7 is 0x100000 + 0x070E15 = 0x170E15.
    for (int i = 0; i < n; ++i) p.push_back(uint32_t(i) * 0x010203u + 0x100000u);
    return p;
}

// Pixel value is (x + 3y) mod 2^bits, so at 4 bits (1, 2) holds index 7. A directoryBits of -1
// writes the real bit count, and paletteEntries may differ from the directory's colour count.
Member Indexed(int n, int bits, int directoryColours, int paletteEntries, int directoryBits = -1) {
    const int count = 1 << bits;
    auto pixels = Pixels(n, [](int x, int y) { return uint32_t(x + 3 * y); });
    for (auto& row : pixels)
        for (auto& v : row) v %= uint32_t(count);
    return {n, n, directoryColours, directoryBits < 0 ? bits : directoryBits,
            BmpMember(n, n, bits, Palette(paletteEntries), pixels, Diagonal(n))};
}

// Red is x, green is y and blue is x + y: (5, 3) gives 0x050308.
Member TrueColour(int n, int bits, int directoryBits = -1) {
    return {n, n, 0, directoryBits < 0 ? bits : directoryBits,
            BmpMember(n, n, bits, {}, Pixels(n, [](int x, int y) { return uint32_t(x * 0x10000 + y * 0x100 + x + y); }),
                      Diagonal(n))};
}

class IconTest : public ::testing::Test {
protected:
    void SetUp() override { Icon_Create(&set_); }
    void TearDown() override { Icon_Delete(&set_); }
    // Copies into a vector sized exactly to the file, so the loader gets no bytes past its length.
    int Load(const std::string& file) {
        std::vector<char> exact(file.begin(), file.end());
        return Icon_Load(set_, exact.data(), int64_t(exact.size()));
    }
    std::vector<std::vector<int>> Images() {
        std::vector<std::vector<int>> out;
        IconImage* image = nullptr;
        // Collects width, height and depth for each image until the iterator returns 0.
        for (int more = Icon_FirstImage(set_, &image); more; more = Icon_NextImage(set_, &image)) {
            int w = 0, h = 0, d = 0;
            Icon_GetImageInfo(image, &w, &h, &d);
            out.push_back({w, h, d});
        }
        return out;
    }
    // The ARGB pixel at (x, y) from the top of the n-th image.
    uint32_t Pixel(int n, int x, int y) {
        IconImage* image = nullptr;
        Icon_FirstImage(set_, &image);
        while (n-- > 0) Icon_NextImage(set_, &image);
        IconHandle* handle = nullptr;
        EXPECT_EQ(1, Icon_MakeHandle(set_, image, &handle));
        // Handle pixels are row-major from the top; the handle is destroyed once the value is
        // read.
        const uint32_t v = handle->argb[y * handle->width + x];
        Icon_DestroyHandle(&handle);
        return v;
    }

    // Built with each test, it holds the loader's messages for the tests to match or require
    // empty.
    testsupport::DiagnosticCapture capture_;
    IconSet* set_ = nullptr;
};

TEST_F(IconTest, ReadsPaletteAndTrueColourImages) {
    ASSERT_EQ(1, Load(IcoFile({Indexed(16, 4, 16, 16), Indexed(32, 8, 0, 256), TrueColour(48, 24), TrueColour(16, 32),
                               Indexed(32, 1, 2, 2)})))
        << capture_.text();
    EXPECT_EQ((std::vector<std::vector<int>>{{16, 16, 4}, {32, 32, 8}, {48, 48, 24}, {16, 16, 32}, {32, 32, 1}}), Images());
    // Palette entries come out as their colours; the mask makes a pixel transparent.
    const uint32_t entry7 = 0xFF000000u | (7 * 0x010203u + 0x100000u);
    EXPECT_EQ(entry7, Pixel(0, 1, 2));  // index 1 + 3 x 2
    EXPECT_EQ(0u, Pixel(0, 5, 5));
    // (30, 31) gives index 30 + 93 = 123.
    EXPECT_EQ(0xFF000000u | (123u * 0x010203u + 0x100000u), Pixel(1, 30, 31));
    EXPECT_EQ(0xFF050308u, Pixel(2, 5, 3));  // x = 5, y = 3 counted from the top
    // Red 10, green 1, blue 11; (15, 15) below is on the masked diagonal, so it reads as 0.
    EXPECT_EQ(0xFF000000u | 0x0A010Bu, Pixel(3, 10, 1));
    EXPECT_EQ(0u, Pixel(3, 15, 15));
    EXPECT_EQ(0xFF000000u | (1u * 0x010203u + 0x100000u), Pixel(4, 1, 0));
    EXPECT_EQ("", capture_.text());
}

TEST_F(IconTest, PaletteCountsFollowTheDepth) {
    // Colour count 0: 256 entries at 8 bits, 16 at 4 bits (not 256, which would take the
    // pixel rows for palette entries and run past the member).
    ASSERT_EQ(1, Load(IcoFile({Indexed(16, 4, 0, 16), Indexed(16, 8, 0, 256)}))) << capture_.text();
    EXPECT_EQ(2u, Images().size());
    EXPECT_EQ(0xFF000000u | (7 * 0x010203u + 0x100000u), Pixel(0, 1, 2));
    EXPECT_EQ(0xFF000000u | (7 * 0x010203u + 0x100000u), Pixel(1, 1, 2));
}

// The rows are stored at the information header's bit count: a directory saying 0 (common)
// or 8 must not size the arrays for one byte per pixel when the header says 32.
TEST_F(IconTest, HeaderBitCountSizesTheArrays) {
    ASSERT_EQ(1, Load(IcoFile({TrueColour(32, 32, 0), TrueColour(16, 32, 8)}))) << capture_.text();
    EXPECT_EQ((std::vector<std::vector<int>>{{32, 32, 32}, {16, 16, 32}}), Images());
    EXPECT_EQ(0xFF1F0221u, Pixel(0, 31, 2));  // the fourth byte of each pixel is not alpha
    // Red 15, green 1, blue 16, with alpha full even though the stored fourth byte is 0x7F.
    EXPECT_EQ(0xFF0F0110u, Pixel(1, 15, 1));
}

TEST_F(IconTest, UnreadableMembersAreLeftOutAndTheRestLoads) {
    // Its bytes do not start with a 40-byte information header, so the loader reports the first
    // four bytes read as a size against 40.
    Member png{0, 0, 0, 32, std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, 'p')};
    Member sixteen = TrueColour(16, 24);
    sixteen.bytes[14] = 16;  // header bit count 16
    Member cut = TrueColour(16, 24);
    cut.bytes.resize(cut.bytes.size() - 1);  // the mask's last row incomplete
    ASSERT_EQ(1, Load(IcoFile({TrueColour(16, 24), TrueColour(32, 24), TrueColour(48, 32), png, sixteen, cut})));
    // Only the three well-formed members remain, in file order.
    EXPECT_EQ((std::vector<std::vector<int>>{{16, 16, 24}, {32, 32, 24}, {48, 48, 32}}), Images());
    const std::string log = capture_.text();
    EXPECT_NE(std::string::npos, log.find("File bitmap field appears corrupt [1196314761 != 40]\n")) << log;
    EXPECT_NE(std::string::npos, log.find("Unsupported depth [16]\n")) << log;
    EXPECT_NE(std::string::npos, log.find("Icon member is cut short")) << log;
    int w = 0;
    Icon_GetImageInfo(Icon_Widest(set_), &w, nullptr, nullptr);
    EXPECT_EQ(48, w);
}

TEST_F(IconTest, TheFirstOfEquallyWideImagesIsTheWidest) {
    ASSERT_EQ(1, Load(IcoFile({TrueColour(16, 24), TrueColour(32, 24), TrueColour(32, 32)})));
    int depth = 0;
    // Both 32-wide images tie, and the first, at 24 bits, is the one returned.
    Icon_GetImageInfo(Icon_Widest(set_), nullptr, nullptr, &depth);
    EXPECT_EQ(24, depth);
}

TEST_F(IconTest, RefusesFilesItCannotRead) {
    const std::string good = IcoFile({TrueColour(16, 24)});
    std::string pastEnd = good;
    // The first entry's offset field is at 6 + 12; moving it 10 bytes before the end makes offset
    // plus size overrun the file.
    Put32(pastEnd, 6 + 12, uint32_t(good.size() - 10));  // offset + size past the end
    std::string offsetPast = good;
    Put32(offsetPast, 6 + 12, uint32_t(good.size()));
    std::string hugeCount = good;
    // A count of 4000 needs a 6 + 16 * 4000 = 64006-byte directory.
    Put16(hugeCount, 4, 4000);
    struct Case {
        const char* name;
        std::string file;
        const char* message;
    } cases[] = {
        {"cursor", IcoFile({TrueColour(16, 24)}, 2), "File does not appear to be an icon file [2 != 1]\n"},
        {"member past the end", pastEnd, "Icon member past boundary"},
        {"member offset at the end", offsetPast, "Icon member past boundary"},
        {"directory past the end", hugeCount, "Icon directory past boundary (64006 > "},
        {"short header", good.substr(0, 4), "Icon file is cut short (4)\n"},
    };
    for (const Case& c : cases) {
        capture_.clear();
        EXPECT_EQ(0, Load(c.file)) << c.name;
        EXPECT_NE(std::string::npos, capture_.text().find(c.message)) << c.name << ": " << capture_.text();
    }
    // After only failed loads the set holds no images.
    EXPECT_EQ(0u, Images().size());
    // A file that lists no images is read without error.
    std::string none = good.substr(0, 6);
    Put16(none, 4, 0);
    EXPECT_EQ(1, Load(none));
}

TEST_F(IconTest, DamagedFilesNeverReadOutside) {
    // Each byte in turn is set to four values. Results are not checked: the test asks only that
    // every load completes.
    const std::string file = IcoFile({Indexed(8, 4, 0, 16), TrueColour(8, 32, 0)});
    for (size_t at = 0; at < file.size(); ++at)
        for (int value : {0x00, 0x01, 0x20, 0xFF}) {
            std::string damaged = file;
            damaged[at] = char(value);
            Load(damaged);
        }
    // Prefixes every 7 bytes long, from empty up.
    for (size_t n = 0; n < file.size(); n += 7) Load(file.substr(0, n));
}

}  // namespace
