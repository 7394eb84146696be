// Baseline JPEG decoding: markers and tables, the Huffman entropy decoder, the float inverse
// DCT and the JFIF colour conversion.
//
// Units are decoded and transformed one row at a time into sample planes of that row, then
// converted into the output rows, so memory beyond the output stays one row of units.
#include "skin/jpeg.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "runtime/memory.h"

static const char* const kCoreSource = "jpeg";
extern const char JpegClass[] = "jpeg";

namespace {

// Huffman table: codes of up to 9 bits through one look-up of the next 9 bits, longer codes
// through the canonical code ranges per length.
struct HuffTable {
    int defined;
    uint16_t look[512];   // (length << 8) | symbol; 0 when the code is longer than 9 bits
    // For AC tables: codes whose magnitude bits also fit in the next 9 bits, decoded whole:
    // (value << 8) | (run << 4) | bits taken; 0 when the slow path must decode it.
    int32_t fastAc[512];
    int32_t maxCode[17];  // largest code of each length, -1 when there is none
    int32_t offset[17];   // symbol index = code + offset[length]
    uint8_t symbols[256];
};

struct QuantTable {
    int defined;
    float q[64];  // zigzag order, as stored
};

struct Component {
    int id;
    int h, v;   // sampling factors
    int tq;     // quantisation table
    int td, ta; // Huffman tables of the scan
    int32_t predictor;
};

// Position of each zigzag index in a block stored transposed (column-major: horizontal
// frequency u times 8 plus vertical frequency v), so the transform's second pass writes
// samples in row order.
constexpr uint8_t kZigzag[64] = { 0,  8,  1,  2,  9, 16, 24, 17, 10,  3,  4, 11, 18, 25, 32, 40,
                                 33, 26, 19, 12,  5,  6, 13, 20, 27, 34, 41, 48, 56, 49, 42, 35,
                                 28, 21, 14,  7, 15, 22, 29, 36, 43, 50, 57, 58, 51, 44, 37, 30,
                                 23, 31, 38, 45, 52, 59, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63};

}  // namespace

struct Jpeg {
    ClassHandle classHandle;
    int bottomUp;
    int width;
    int height;
    uint8_t* output;
    int64_t outputSize;
    int valid;  // the output holds the image of the last decode
    HuffTable huff[8];  // DC 0..3, AC 4..7
    QuantTable quant[4];
    Component comp[3];
    int frameCount;
    int restartInterval;
    int expectedRestart;
    // Colour conversion: red from Cr, blue from Cb, green from both; then limited by the
    // clamp table (index offset 384).
    int16_t redCr[256];
    int16_t blueCb[256];
    int32_t greenCb[256];  // 16-bit fixed point, the rounding half included in greenCb
    int32_t greenCr[256];
    uint8_t clamp[1024];
};
CORE_TAG_FIRST(Jpeg);

namespace {

constexpr int kClampOffset = 384;

uint32_t Be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }

void FreeOutput(Jpeg* j) {
    if (j->output) MEMORY_FREE(j->output, j->outputSize);
    j->output = nullptr;
    j->outputSize = 0;
    j->width = j->height = 0;
}

void BuildColourTables(Jpeg* j) {
    for (int i = 0; i < 256; ++i) {
        j->redCr[i] = int16_t(std::floor(1.402 * (i - 128) + 0.5));
        j->blueCb[i] = int16_t(std::floor(1.772 * (i - 128) + 0.5));
    }
    // Green takes both chroma values: their sum in 16-bit fixed point, so two tables of 256
    // serve instead of one of 65536.
    for (int i = 0; i < 256; ++i) {
        j->greenCb[i] = int32_t(std::floor(-0.34414 * (i - 128) * 65536.0 + 0.5)) + 32768;
        j->greenCr[i] = int32_t(std::floor(-0.71414 * (i - 128) * 65536.0 + 0.5));
    }
    for (int i = 0; i < 1024; ++i) j->clamp[i] = uint8_t(std::clamp(i - kClampOffset, 0, 255));
}

// Canonical codes from the 16 counts; 0 when the counts ask for more codes than their
// lengths hold (the all-ones code of a length is reserved, as in the standard).
int BuildHuffman(HuffTable* t, const uint8_t* counts, const uint8_t* symbols, int total) {
    std::memset(t, 0, sizeof *t);
    std::memcpy(t->symbols, symbols, size_t(total));
    int32_t code = 0;
    int k = 0;
    for (int length = 1; length <= 16; ++length) {
        const int n = counts[length - 1];
        // Checked before any code of this length is placed: an over-subscribed length would
        // otherwise index past the look-up table.
        if (n && code + n >= (1 << length)) return 0;
        t->offset[length] = k - code;
        t->maxCode[length] = n ? code + n - 1 : -1;
        for (int i = 0; i < n; ++i, ++k, ++code) {
            if (length > 9) continue;
            const int shift = 9 - length;
            const int run = symbols[k] >> 4, size = symbols[k] & 15;
            for (int fill = 0; fill < (1 << shift); ++fill) {
                const int index = (code << shift) | fill;
                t->look[index] = uint16_t(length << 8 | symbols[k]);
                // The magnitude's bits follow the code within the same 9 bits.
                if (size && size <= 10 && length + size <= 9) {
                    int value = (fill >> (shift - size)) & ((1 << size) - 1);
                    if (value < (1 << (size - 1))) value -= (1 << size) - 1;
                    t->fastAc[index] = value * 256 + run * 16 + length + size;
                }
            }
        }
        code <<= 1;
    }
    t->defined = 1;
    return 1;
}

// The entropy-coded bits of a scan. Reading stops at a marker or the buffer's end and feeds
// zero bits from there; taking any of those zero bits marks the data as run out.
struct BitReader {
    const uint8_t* data;
    int64_t size;
    int64_t pos;
    uint64_t acc;  // next bits at the top
    int bits;
    int pad;       // zero bits at the tail of acc that are not data
    bool stopped;
    bool overrun;

    void Reset(int64_t at) {
        pos = at;
        acc = 0;
        bits = pad = 0;
        stopped = overrun = false;
    }
    void Fill() {
        if (bits > 56) return;
        // Whole bytes at once while the next eight hold no 0xFF (no stuffing, no marker).
        if (!stopped && pos + 8 <= size) {
            uint64_t word;
            std::memcpy(&word, data + pos, 8);
            const uint64_t inverse = ~word;
            if (((inverse - 0x0101010101010101ull) & ~inverse & 0x8080808080808080ull) == 0) {
                const int n = (64 - bits) >> 3;
                if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
                const uint64_t next = word & (n == 8 ? ~0ull : ~(~0ull >> (8 * n)));
                acc |= next >> bits;
                bits += 8 * n;
                pos += n;
                return;
            }
        }
        while (bits <= 56) {
            uint32_t byte = 0;
            if (!stopped && pos < size) {
                byte = data[pos];
                if (byte != 0xFF) {
                    ++pos;
                } else if (pos + 1 < size && data[pos + 1] == 0) {
                    pos += 2;
                } else {
                    stopped = true;  // a marker: pos stays on it
                }
            } else {
                stopped = true;
            }
            if (stopped) {
                byte = 0;
                pad += 8;
            }
            acc |= uint64_t(byte) << (56 - bits);
            bits += 8;
        }
    }
    uint32_t Peek(int n) const { return uint32_t(acc >> (64 - n)); }
    void Skip(int n) {
        acc <<= n;
        bits -= n;
        if (bits < pad) {
            overrun = true;
            pad = bits;
        }
    }
    // s magnitude bits (1..16) as a signed value.
    int32_t Receive(int s) {
        if (bits < s) Fill();
        int32_t v = int32_t(Peek(s));
        Skip(s);
        if (v < (1 << (s - 1))) v -= (1 << s) - 1;
        return v;
    }
    // The next symbol, or -1 for a code the table does not have.
    int Decode(const HuffTable& t) {
        if (bits < 16) Fill();
        const uint32_t look = t.look[Peek(9)];
        if (look) {
            Skip(int(look >> 8));
            return int(look & 255);
        }
        const uint32_t peek = Peek(16);
        for (int length = 10; length <= 16; ++length) {
            const int32_t code = int32_t(peek >> (16 - length));
            if (code <= t.maxCode[length]) {
                Skip(length);
                return t.symbols[code + t.offset[length]];
            }
        }
        return -1;
    }
};

// Four floats processed as one (GCC and Clang vector extensions): the same operations per
// lane as scalar code, in the same order, so the results are those of the scalar form.
typedef float F4 __attribute__((vector_size(16)));
typedef int32_t I4 __attribute__((vector_size(16)));

F4 Load4(const float* p) {
    F4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
void Store4(float* p, F4 v) { std::memcpy(p, &v, sizeof v); }

// One dimension of the inverse DCT on eight lanes at once: in[k * 8 + lane] are the eight
// coefficients of each lane, out[n * 8 + lane] its eight samples (scaled by 8 over both
// passes): the factorisation of the accurate integer method, in float.
void Idct8(const float* in, float* out) {
    for (int c = 0; c < 8; c += 4) {
        F4 z2 = Load4(in + 2 * 8 + c), z3 = Load4(in + 6 * 8 + c);
        F4 z1 = (z2 + z3) * 0.541196100f;
        F4 tmp2 = z1 + z3 * -1.847759065f;
        F4 tmp3 = z1 + z2 * 0.765366865f;
        z2 = Load4(in + 0 * 8 + c);
        z3 = Load4(in + 4 * 8 + c);
        F4 tmp0 = z2 + z3;
        F4 tmp1 = z2 - z3;
        const F4 tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3;
        const F4 tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;

        tmp0 = Load4(in + 7 * 8 + c);
        tmp1 = Load4(in + 5 * 8 + c);
        tmp2 = Load4(in + 3 * 8 + c);
        tmp3 = Load4(in + 1 * 8 + c);
        z1 = tmp0 + tmp3;
        z2 = tmp1 + tmp2;
        z3 = tmp0 + tmp2;
        F4 z4 = tmp1 + tmp3;
        const F4 z5 = (z3 + z4) * 1.175875602f;
        tmp0 = tmp0 * 0.298631336f;
        tmp1 = tmp1 * 2.053119869f;
        tmp2 = tmp2 * 3.072711026f;
        tmp3 = tmp3 * 1.501321110f;
        z1 = z1 * -0.899976223f;
        z2 = z2 * -2.562915447f;
        z3 = z3 * -1.961570560f + z5;
        z4 = z4 * -0.390180644f + z5;
        tmp0 += z1 + z3;
        tmp1 += z2 + z4;
        tmp2 += z2 + z3;
        tmp3 += z1 + z4;

        Store4(out + 0 * 8 + c, tmp10 + tmp3);
        Store4(out + 7 * 8 + c, tmp10 - tmp3);
        Store4(out + 1 * 8 + c, tmp11 + tmp2);
        Store4(out + 6 * 8 + c, tmp11 - tmp2);
        Store4(out + 2 * 8 + c, tmp12 + tmp1);
        Store4(out + 5 * 8 + c, tmp12 - tmp1);
        Store4(out + 3 * 8 + c, tmp13 + tmp0);
        Store4(out + 4 * 8 + c, tmp13 - tmp0);
    }
}

// Level shift, round to nearest and limit to 0..255 (before the conversion, so no value is
// out of the integer range).
uint8_t Sample(float v) {
    const float r = std::min(std::max(v * 0.125f + 128.5f, 0.0f), 255.0f);
    return uint8_t(int(r));
}

// Sample on four values at once; the same results.
void Sample4(const float* in, uint8_t* dst) {
    F4 r = Load4(in) * 0.125f + 128.5f;
    const I4 low = r < 0.0f, high = r > 255.0f;
    // Vector casts reinterpret the bits.
    const F4 top = {255.0f, 255.0f, 255.0f, 255.0f};
    const I4 bits = ((I4)r & ~low & ~high) | ((I4)top & high);
    r = (F4)bits;
    const I4 n = __builtin_convertvector(r, I4);
    const uint32_t packed = uint32_t(n[0]) | uint32_t(n[1]) << 8 | uint32_t(n[2]) << 16 | uint32_t(n[3]) << 24;
    std::memcpy(dst, &packed, 4);
}

// The samples of one block (coefficients transposed, dequantised) into dst.
void InverseDct(const float* coef, bool acZero, uint8_t* dst, int stride) {
    if (acZero) {
        const uint8_t v = Sample(coef[0]);
        for (int y = 0; y < 8; ++y) std::memset(dst + y * stride, v, 8);
        return;
    }
    // coef[u * 8 + v]: the first pass runs along u for each v, giving across[x * 8 + v]; the
    // second along v for each x, giving out[y * 8 + x].
    alignas(16) float across[64], down[64], out[64];
    Idct8(coef, across);
    for (int x = 0; x < 8; ++x)
        for (int v = 0; v < 8; ++v) down[v * 8 + x] = across[x * 8 + v];
    Idct8(down, out);
    for (int y = 0; y < 8; ++y) {
        Sample4(out + y * 8, dst + y * stride);
        Sample4(out + y * 8 + 4, dst + y * stride + 4);
    }
}

// One output row from its luminance and chroma samples (chroma replicated over 1 << S
// pixels), red at byte R and blue at byte B of each pixel. The chroma terms are looked up
// once per chroma sample.
template <int R, int B, int S>
void ConvertRow(const Jpeg* j, uint8_t* out, const uint8_t* luma, const uint8_t* cb, const uint8_t* cr) {
    const uint8_t* clamp = j->clamp + kClampOffset;
    const int width = j->width;
    // A pixel is written as four bytes, the fourth overwritten by the next pixel; the last
    // pixel of the row is written byte by byte so nothing lands past the row.
    auto put = [&](uint8_t* o, int l, int red, int green, int blue) {
        const uint32_t v = uint32_t(clamp[l + red]) << (8 * R) | uint32_t(clamp[l + green]) << 8 |
                           uint32_t(clamp[l + blue]) << (8 * B);
        std::memcpy(o, &v, 4);
    };
    int x = 0;
    if (S == 1) {
        for (; x + 2 < width; x += 2, out += 6) {
            const int b = cb[x >> 1], r = cr[x >> 1];
            const int red = j->redCr[r], green = (j->greenCb[b] + j->greenCr[r]) >> 16, blue = j->blueCb[b];
            put(out, luma[x], red, green, blue);
            put(out + 3, luma[x + 1], red, green, blue);
        }
    } else {
        for (; x + 1 < width; ++x, out += 3) {
            const int b = cb[x], r = cr[x];
            put(out, luma[x], j->redCr[r], (j->greenCb[b] + j->greenCr[r]) >> 16, j->blueCb[b]);
        }
    }
    for (; x < width; ++x, out += 3) {
        const int b = cb[x >> S], r = cr[x >> S];
        const int l = luma[x];
        out[R] = clamp[l + j->redCr[r]];
        out[1] = clamp[l + ((j->greenCb[b] + j->greenCr[r]) >> 16)];
        out[B] = clamp[l + j->blueCb[b]];
    }
}

int Fail(const char* text) {
    Debug_Print("%s", text);
    return 0;
}

// A segment's length field at pos (the byte after the marker), checked against the buffer.
// 0 when it is missing or runs past the end.
int SegmentLength(const uint8_t* d, int64_t size, int64_t pos, int* length) {
    if (pos + 2 > size) return Fail("JPEG data ends inside a segment\n");
    *length = int(Be16(d + pos));
    if (*length >= 2 && pos + *length > size) {
        Debug_Print("Segment length past the end (%d > %lld)\n", *length, static_cast<long long>(size - pos));
        return 0;
    }
    return 1;
}

int ReadDht(Jpeg* j, const uint8_t* d, int64_t pos, int length) {
    if (length < 2) {
        Debug_Print("DHT marker was incorrect (%d)\n", length);
        return 0;
    }
    int64_t p = pos + 2;
    const int64_t end = pos + length;
    while (p < end) {
        if (end - p < 17) {
            Debug_Print("DHT marker was incorrect (%d < %d)\n", int(end - p), 17);
            return 0;
        }
        const int tc = d[p] >> 4, th = d[p] & 15;
        // Only classes 0 and 1 and identifiers 0..3 name a table; anything else would land on
        // another table's slot.
        if (tc > 1 || th > 3) {
            Debug_Print("DHT Index is too large (%d >= %d)\n", tc > 1 ? th + 4 * tc : th, tc > 1 ? 8 : 4);
            return 0;
        }
        int total = 0;
        for (int i = 0; i < 16; ++i) total += d[p + 1 + i];
        if (total > 255) {
            Debug_Print("DHT Count was too high (%d)\n", total);
            return 0;
        }
        if (end - p < 17 + total) {
            Debug_Print("DHT marker was incorrect (%d < %d)\n", int(end - p), 17 + total);
            return 0;
        }
        if (!BuildHuffman(&j->huff[th + 4 * tc], d + p + 1, d + p + 17, total)) {
            Debug_Print("DHT table is over-subscribed (%d)\n", th + 4 * tc);
            return 0;
        }
        p += 17 + total;
    }
    return 1;
}

int ReadDqt(Jpeg* j, const uint8_t* d, int64_t pos, int length) {
    if (length < 2) {
        Debug_Print("Quantization marker was incorrect (%d)\n", length);
        return 0;
    }
    int64_t p = pos + 2;
    const int64_t end = pos + length;
    while (p < end) {
        const int pq = d[p] >> 4, tq = d[p] & 15;
        if (tq > 3) {
            Debug_Print("Quantization table too large (%d >= %d)\n", tq, 4);
            return 0;
        }
        const int need = pq ? 129 : 65;
        if (end - p < need) {
            Debug_Print("Quantization length is invalid (%d < %d)\n", int(end - p), need);
            return 0;
        }
        QuantTable& t = j->quant[tq];
        for (int i = 0; i < 64; ++i) t.q[i] = float(pq ? Be16(d + p + 1 + 2 * i) : d[p + 1 + i]);
        t.defined = 1;
        p += need;
    }
    return 1;
}

int ReadSof(Jpeg* j, const uint8_t* d, int64_t pos, int length) {
    if (length < 8) {
        Debug_Print("StartOfFrame length invalid (%d != %d)\n", length, 8);
        return 0;
    }
    const uint8_t* s = d + pos + 2;
    const int precision = s[0], height = int(Be16(s + 1)), width = int(Be16(s + 3)), count = s[5];
    if (precision != 8) {
        Debug_Print("StartOfFrame precision invalid (%d)\n", precision);
        return 0;
    }
    if (height < 1 || height > JPEG_MAX_SIDE) {
        Debug_Print("StartOfFrame height invalid (%d)\n", height);
        return 0;
    }
    if (width < 1 || width > JPEG_MAX_SIDE) {
        Debug_Print("StartOfFrame width invalid (%d)\n", width);
        return 0;
    }
    if (count > 4) {
        Debug_Print("StartOfFrame count too large (%d)\n", count);
        return 0;
    }
    if (length != 8 + 3 * count) {
        Debug_Print("StartOfFrame length invalid (%d != %d)\n", length, 8 + 3 * count);
        return 0;
    }
    if (count != 3) {
        Debug_Print("Invalid colorspace (%d)\n", count);
        return 0;
    }
    for (int i = 0; i < 3; ++i) {
        Component& c = j->comp[i];
        c.id = s[6 + 3 * i];
        c.h = s[7 + 3 * i] >> 4;
        c.v = s[7 + 3 * i] & 15;
        c.tq = s[8 + 3 * i];
    }
    const Component& y = j->comp[0];
    for (int i = 1; i < 3; ++i) {
        const Component& c = j->comp[i];
        if (c.h != 1 || c.v != 1 || y.h < 1 || y.h > 2 || y.v < 1 || y.v > 2) {
            Debug_Print("Invalid sample factor (%d:%d / %d:%d)\n", y.h, y.v, c.h, c.v);
            return 0;
        }
    }
    const int unitsAcross = (width + 8 * y.h - 1) / (8 * y.h);
    const int blocks = unitsAcross * (y.h * y.v + 2);
    if (blocks > JPEG_MAX_ROW_BLOCKS) {
        Debug_Print("Image too wide for its sampling (%d blocks > %d)\n", blocks, JPEG_MAX_ROW_BLOCKS);
        return 0;
    }
    j->frameCount = 3;
    // The buffer of the previous image is kept when the size is the same.
    const int64_t bytes = int64_t(width) * height * 3;
    if (j->output && j->outputSize != bytes) FreeOutput(j);
    if (!j->output) {
        // Past the memory limit the allocator would end the process: refuse the image.
        MemoryStats stats{};
        Memory_GetStats(&stats);
        if (Memory_BlockSize(bytes) > stats.limit - stats.bytes) {
            Debug_Print("Not enough memory for an image of %d x %d\n", width, height);
            return 0;
        }
        j->outputSize = bytes;
        j->output = static_cast<uint8_t*>(MEMORY_ALLOC(bytes));
    }
    j->width = width;
    j->height = height;
    return 1;
}

// Resynchronises on the restart marker that must follow an interval.
int Restart(Jpeg* j, BitReader& bits) {
    int64_t p = bits.pos;
    if (p >= bits.size || bits.data[p] != 0xFF) return Fail("Bad restart marker 1\n");
    while (p < bits.size && bits.data[p] == 0xFF) ++p;
    if (p >= bits.size || bits.data[p] < 0xD0 || bits.data[p] > 0xD7) return Fail("Bad restart marker 2\n");
    const int number = bits.data[p] - 0xD0;
    if (number != j->expectedRestart) {
        Debug_Print("Invalid restart marker (%d != %d)\n", number, j->expectedRestart);
        return 0;
    }
    j->expectedRestart = (j->expectedRestart + 1) & 7;
    bits.Reset(p + 1);
    for (Component& c : j->comp) c.predictor = 0;
    return 1;
}

// One block: coefficients dequantised into coef (natural order). 0 on a bad code or a run
// past the block's end.
// coef must be all zero on entry (the caller clears it after use).
int DecodeBlock(Jpeg* j, BitReader& bits, Component& c, float* coef, int* last) {
    const HuffTable& dc = j->huff[c.td];
    const HuffTable& ac = j->huff[4 + c.ta];
    const float* q = j->quant[c.tq].q;
    const int s = bits.Decode(dc);
    // Categories above 11 cannot occur at 8-bit precision.
    if (s < 0 || s > 11) return Fail("Bad huffman code\n");
    const int32_t diff = s ? bits.Receive(s) : 0;
    c.predictor = int32_t(uint32_t(c.predictor) + uint32_t(diff));  // wraps, never undefined
    coef[0] = float(c.predictor) * q[0];
    *last = 0;
    for (int k = 1; k < 64;) {
        if (bits.bits < 16) bits.Fill();
        const int fast = ac.fastAc[bits.Peek(9)];
        if (fast) {
            bits.Skip(fast & 15);
            k += (fast >> 4) & 15;
            if (k > 63) {
                Debug_Print("Decoder failed 1 (%d / %d)\n", k, (fast >> 4) & 15);
                return 0;
            }
            coef[kZigzag[k]] = float(fast >> 8) * q[k];
            *last = k;
            ++k;
            continue;
        }
        const int rs = bits.Decode(ac);
        if (rs < 0) return Fail("Bad huffman code\n");
        const int r = rs >> 4, size = rs & 15;
        if (size == 0) {
            if (r != 15) break;  // end of block
            k += 16;
            if (k > 64) {
                Debug_Print("Decoder failed 2 (%d)\n", k);
                return 0;
            }
            continue;
        }
        if (size > 10) return Fail("Bad huffman code\n");
        k += r;
        if (k > 63) {
            Debug_Print("Decoder failed 1 (%d / %d)\n", k, r);
            return 0;
        }
        coef[kZigzag[k]] = float(bits.Receive(size)) * q[k];
        *last = k;
        ++k;
    }
    return 1;
}

int ReadScanAndDecode(Jpeg* j, const uint8_t* d, int64_t size, int64_t pos, int length) {
    if (length < 3) {
        Debug_Print("StartOfScan length invalid (%d / %d)\n", length, 3);
        return 0;
    }
    const int count = d[pos + 2];
    if (count < 1 || count > 4 || length != 6 + 2 * count) {
        Debug_Print("StartOfScan length invalid (%d / %d)\n", length, 6 + 2 * count);
        return 0;
    }
    int order[3] = {-1, -1, -1};
    for (int i = 0; i < count; ++i) {
        const int id = d[pos + 3 + 2 * i];
        int index = 0;
        while (index < j->frameCount && j->comp[index].id != id) ++index;
        if (index >= j->frameCount) {
            Debug_Print("StartOfScan component frame count bad (%d >= %d)\n", index, j->frameCount);
            return 0;
        }
        // Pictures are rebuilt from one row of units of all three components at once, so only
        // one interleaved scan of all of them can be decoded.
        if (count != 3 || std::count(order, order + i, index)) return Fail("Only one interleaved scan of all three components is supported\n");
        order[i] = index;
        Component& c = j->comp[index];
        c.td = d[pos + 4 + 2 * i] >> 4;
        c.ta = d[pos + 4 + 2 * i] & 15;
        if (c.td > 3 || !j->huff[c.td].defined) {
            Debug_Print("No huffman table available 1 (%d)\n", c.td);
            return 0;
        }
        if (c.ta > 3 || !j->huff[4 + c.ta].defined) {
            Debug_Print("No huffman table available 2 (%d)\n", c.ta);
            return 0;
        }
        if (c.tq > 3 || !j->quant[c.tq].defined) {
            Debug_Print("No quantization table available (%d / %d)\n", index, c.tq);
            return 0;
        }
        c.predictor = 0;
    }

    const int hs = j->comp[0].h, vs = j->comp[0].v;
    const int unitW = 8 * hs, unitH = 8 * vs;
    const int across = (j->width + unitW - 1) / unitW;
    const int down = (j->height + unitH - 1) / unitH;
    const int lumaStride = across * unitW, chromaStride = across * 8;
    std::vector<uint8_t> planes(size_t(lumaStride) * unitH + 2 * size_t(chromaStride) * 8);
    uint8_t* plane[3] = {planes.data(), planes.data() + size_t(lumaStride) * unitH,
                         planes.data() + size_t(lumaStride) * unitH + size_t(chromaStride) * 8};
    const int stride[3] = {lumaStride, chromaStride, chromaStride};

    BitReader bits{};
    bits.data = d;
    bits.size = size;
    bits.Reset(pos + length);
    j->expectedRestart = 0;
    alignas(32) float coef[64] = {};
    const int64_t units = int64_t(across) * down;
    int64_t unit = 0;
    for (int row = 0; row < down; ++row) {
        for (int col = 0; col < across; ++col, ++unit) {
            if (j->restartInterval && unit > 0 && unit % j->restartInterval == 0 && !Restart(j, bits)) return 0;
            for (int i = 0; i < 3; ++i) {
                const int index = order[i];
                Component& c = j->comp[index];
                for (int by = 0; by < c.v; ++by)
                    for (int bx = 0; bx < c.h; ++bx) {
                        int last = 0;  // zigzag index of the last coefficient set
                        if (!DecodeBlock(j, bits, c, coef, &last)) return 0;
                        uint8_t* dst = plane[index] + size_t(by) * 8 * stride[index] + (size_t(col) * c.h + bx) * 8;
                        InverseDct(coef, last == 0, dst, stride[index]);
                        for (int k = 0; k <= last; ++k) coef[kZigzag[k]] = 0;
                    }
            }
            if (bits.overrun) {
                Debug_Print("JPEG data ends before the image does (%lld of %lld units)\n",
                            static_cast<long long>(unit), static_cast<long long>(units));
                return 0;
            }
        }
        // Colour conversion of this row of units into the output rows.
        const int rows = std::min(unitH, j->height - row * unitH);
        for (int y = 0; y < rows; ++y) {
            const int line = row * unitH + y;
            uint8_t* out = j->output + int64_t(j->bottomUp ? j->height - 1 - line : line) * j->width * 3;
            const uint8_t* luma = plane[0] + size_t(y) * lumaStride;
            const uint8_t* cb = plane[1] + size_t(y / vs) * chromaStride;
            const uint8_t* cr = plane[2] + size_t(y / vs) * chromaStride;
            if (j->bottomUp)
                (hs == 2 ? ConvertRow<2, 0, 1> : ConvertRow<2, 0, 0>)(j, out, luma, cb, cr);
            else
                (hs == 2 ? ConvertRow<0, 2, 1> : ConvertRow<0, 2, 0>)(j, out, luma, cb, cr);
        }
    }
    return 1;
}

int DecodeBuffer(Jpeg* j, const uint8_t* d, int64_t size) {
    int64_t pos = -1;
    // The start of image, at the start or within the next 511 bytes.
    for (int64_t i = 0; i < 512 && i + 1 < size; ++i)
        if (d[i] == 0xFF && d[i + 1] == 0xD8) {
            pos = i + 2;
            break;
        }
    if (pos < 0) return Fail("Unable to locate StartOfImage\n");
    for (;;) {
        if (pos >= size) return Fail("JPEG data ends before the image\n");
        if (d[pos] != 0xFF) {
            Debug_Print("Marker expected (%d)\n", d[pos]);
            return 0;
        }
        while (pos < size && d[pos] == 0xFF) ++pos;  // fill bytes
        if (pos >= size) return Fail("JPEG data ends before the image\n");
        const int marker = d[pos++];
        switch (marker) {
            case 0x01:
            case 0xC8:
            case 0xD0: case 0xD1: case 0xD2: case 0xD3: case 0xD4: case 0xD5: case 0xD6: case 0xD7:
            case 0xD8:
                Debug_Print("Unexpected marker (%d)\n", marker);
                return 0;
            case 0xC2: return Fail("Progressive is not supported\n");
            case 0xC9:
            case 0xCC: return Fail("Arithmetic is not supported\n");
            case 0xD9: return Fail("Unexpected EndOfImage\n");
            default: break;
        }
        const bool segment = marker == 0xC4 || marker == 0xDB || marker == 0xDD || marker == 0xC0 || marker == 0xC1 ||
                             marker == 0xDA || (marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE;
        if (!segment) {
            Debug_Print("Unsupported marker (%d)\n", marker);
            return 0;
        }
        int length = 0;
        if (!SegmentLength(d, size, pos, &length)) return 0;
        int ok = 1;
        if (marker == 0xC4) {
            ok = ReadDht(j, d, pos, length);
        } else if (marker == 0xDB) {
            ok = ReadDqt(j, d, pos, length);
        } else if (marker == 0xDD) {
            if (length != 4) return Fail("Restart length was invalid\n");
            j->restartInterval = int(Be16(d + pos + 2));
        } else if (marker == 0xC0 || marker == 0xC1) {
            if (j->frameCount) {
                Debug_Print("Unexpected marker (%d)\n", marker);
                return 0;
            }
            ok = ReadSof(j, d, pos, length);
        } else if (marker == 0xDA) {
            if (!j->frameCount) return Fail("StartOfScan before StartOfFrame\n");
            // Decoding ends with the frame's last unit; what follows (normally the end of
            // image) is not needed.
            return ReadScanAndDecode(j, d, size, pos, length);
        } else if (length < 2) {
            Debug_Print("Unknown marker was incorrect (%d)\n", length);
            return 0;
        }
        if (!ok) return 0;
        pos += length;
    }
}

}  // namespace

int Jpeg_Create(Jpeg** jpeg) noexcept {
    CORE_CHECK_POINTER(jpeg);
    Jpeg* j = MEMORY_NEW(Jpeg, JpegClass);
    BuildColourTables(j);
    *jpeg = j;
    return 1;
}

void Jpeg_Delete(Jpeg** jpeg) noexcept {
    CORE_CHECK_POINTER(jpeg);
    Jpeg* j = *jpeg;
    if (!j) return;
    CORE_CHECK_CLASS(j, JpegClass);
    FreeOutput(j);
    MEMORY_FREE(j, sizeof(Jpeg));
    *jpeg = nullptr;
}

void Jpeg_SetBottomUp(Jpeg* jpeg, int bottomUp) noexcept {
    CORE_CHECK_CLASS(jpeg, JpegClass);
    jpeg->bottomUp = bottomUp ? 1 : 0;
}

int Jpeg_Decode(Jpeg* jpeg, const void* buffer, int64_t size) noexcept {
    CORE_CHECK_CLASS(jpeg, JpegClass);
    Jpeg* j = jpeg;
    j->valid = 0;
    j->width = j->height = 0;
    std::memset(j->huff, 0, sizeof j->huff);
    std::memset(j->quant, 0, sizeof j->quant);
    std::memset(j->comp, 0, sizeof j->comp);
    j->frameCount = 0;
    j->restartInterval = 0;
    j->expectedRestart = 0;
    if (!buffer || size <= 0) {
        FreeOutput(j);
        return Fail("Unable to locate StartOfImage\n");
    }
    if (DecodeBuffer(j, static_cast<const uint8_t*>(buffer), size)) {
        j->valid = 1;
        return 1;
    }
    FreeOutput(j);
    return 0;
}

void Jpeg_GetSize(const Jpeg* jpeg, int* width, int* height) noexcept {
    CORE_CHECK_CLASS(jpeg, JpegClass);
    if (width) *width = jpeg->width;
    if (height) *height = jpeg->height;
}

const uint8_t* Jpeg_Pixels(const Jpeg* jpeg) noexcept {
    CORE_CHECK_CLASS(jpeg, JpegClass);
    return jpeg->valid ? jpeg->output : nullptr;
}

int Jpeg_ToBitmap(const Jpeg* jpeg, Bitmap* bitmap) noexcept {
    CORE_CHECK_CLASS(jpeg, JpegClass);
    if (!jpeg->valid) return 0;
    if (!Bitmap_CreateBlank(bitmap, jpeg->width, jpeg->height)) return 0;
    const int64_t rowBytes = int64_t(jpeg->width) * 3;
    for (int y = 0; y < jpeg->height; ++y) {
        // Output row y is counted from the bottom when bottom-up, else from the top.
        const uint8_t* src = jpeg->output + int64_t(y) * rowBytes;
        uint8_t* dst = Bitmap_Row(bitmap, jpeg->bottomUp ? jpeg->height - 1 - y : y);
        if (jpeg->bottomUp) {
            std::memcpy(dst, src, size_t(rowBytes));
        } else {
            for (int x = 0; x < jpeg->width; ++x) {
                dst[3 * x] = src[3 * x + 2];
                dst[3 * x + 1] = src[3 * x + 1];
                dst[3 * x + 2] = src[3 * x];
            }
        }
    }
    return 1;
}
