// Picture fixtures for the skin tests: a small Windows bitmap file generator and readers of
// our bitmaps as rows counted from the top.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "skin/bitmap.h"

namespace picfix {

inline void Put16(std::string& s, size_t at, uint32_t v) {
    s[at] = char(v & 255);
    s[at + 1] = char((v >> 8) & 255);
}
inline void Put32(std::string& s, size_t at, uint32_t v) {
    Put16(s, at, v & 0xFFFF);
    Put16(s, at + 2, v >> 16);
}

// A BMP file: file header, an information header of infoSize bytes (40, or 108/124 for the
// version 4 and 5 headers of today's tools), the palette (B, G, R, 0 per entry), then the
// pixel bytes as given. offset < 0 places the pixels right after the palette.
struct Bmp {
    int width = 1;
    int height = 1;  // negative: rows stored top-down
    int bits = 24;
    int compression = 0;
    int infoSize = 40;
    uint32_t colours = 0;  // the header's colour count
    std::vector<uint32_t> palette;  // 0xRRGGBB
    std::string pixels;
    int64_t offset = -1;

    std::string File() const {
        std::string f(size_t(14 + std::max(infoSize, 40)), '\0');
        f[0] = 'B';
        f[1] = 'M';
        Put32(f, 14, uint32_t(infoSize));
        Put32(f, 18, uint32_t(width));
        Put32(f, 22, uint32_t(height));
        Put16(f, 26, 1);
        Put16(f, 28, uint32_t(bits));
        Put32(f, 30, uint32_t(compression));
        Put32(f, 34, uint32_t(pixels.size()));
        Put32(f, 46, colours);
        f.resize(size_t(14 + infoSize));
        for (uint32_t c : palette) {
            f += char(c & 255);
            f += char((c >> 8) & 255);
            f += char((c >> 16) & 255);
            f += '\0';
        }
        const size_t start = offset < 0 ? f.size() : size_t(offset);
        if (f.size() < start) f.resize(start, '\0');
        Put32(f, 10, uint32_t(start));
        // An offset inside the palette cuts it there; one inside the header only says so.
        if (start >= size_t(14 + infoSize)) f.resize(start);
        f += pixels;
        Put32(f, 2, uint32_t(f.size()));
        return f;
    }
};

// Rows of indices (top row first) packed as a bottom-up BMP pixel array of 4 or 8 bits.
inline std::string PackIndices(const std::vector<std::vector<int>>& rows, int bits) {
    std::string out;
    for (size_t r = rows.size(); r-- > 0;) {
        const auto& row = rows[r];
        std::string line;
        for (size_t x = 0; x < row.size(); ++x) {
            if (bits == 8) {
                line += char(row[x]);
            } else if (x % 2 == 0) {
                line += char(row[x] << 4);
            } else {
                line.back() = char(uint8_t(line.back()) | row[x]);
            }
        }
        while (line.size() % 4) line += '\0';
        out += line;
    }
    return out;
}

// Rows of 0xRRGGBB pixels (top row first) as a bottom-up 24-bit pixel array.
inline std::string PackColours(const std::vector<std::vector<uint32_t>>& rows) {
    std::string out;
    for (size_t r = rows.size(); r-- > 0;) {
        std::string line;
        for (uint32_t c : rows[r]) {
            line += char(c & 255);
            line += char((c >> 8) & 255);
            line += char((c >> 16) & 255);
        }
        while (line.size() % 4) line += '\0';
        out += line;
    }
    return out;
}

// The picture as rows of 0xRRGGBB, top row first.
inline std::vector<std::vector<uint32_t>> Colours(const Bitmap* b) {
    int w = 0, h = 0;
    Bitmap_GetSize(b, &w, &h, nullptr);
    std::vector<std::vector<uint32_t>> rows;
    if (!Bitmap_Exists(b)) return rows;
    for (int y = 0; y < h; ++y) {
        const uint8_t* p = Bitmap_RowConst(b, y);
        std::vector<uint32_t> row;
        for (int x = 0; x < w; ++x) row.push_back(uint32_t(p[3 * x + 2]) << 16 | uint32_t(p[3 * x + 1]) << 8 | p[3 * x]);
        rows.push_back(row);
    }
    return rows;
}

// A picture of w x h whose every channel byte is value.
inline void Fill(Bitmap* b, int w, int h, uint8_t value) {
    Bitmap_CreateBlank(b, w, h);
    for (int y = 0; y < h; ++y) std::fill_n(Bitmap_Row(b, y), 3 * w, value);
}

}  // namespace picfix
