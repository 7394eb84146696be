// Skin pictures. Blends of 640 x 480 pictures per mode, the overlay and the alpha draw against
// memcpy of the same bytes (the floor of any row loop); the JPEG decoder against libjpeg-turbo
// in process (accurate integer transform, no fancy upsampling, BGR into memory: the settings
// of djpeg -dct int -nosmooth) on 1920 x 1080 and 4096 x 4096 images at 2x2 and 1x1 sampling,
// goal at least 0.5x its speed; and as whole processes, djpeg -dct int -nosmooth to /dev/null
// against this program decoding the same file, with a 1 x 1 image for the start-up cost.
// Text: a line drawn into a 300 x 20 box by our font with its glyph cache warm, against the
// same line loaded, rendered and laid into the same picture through FreeType glyph by glyph,
// the face found through fontconfig as ours is.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// libjpeg's header needs FILE and size_t first.
#include <jpeglib.h>

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H

#include "bench_files.h"
#include "ratio.h"
#include "skin/bitmap.h"
#include "skin/effect.h"
#include "skin/font.h"
#include "skin/jpeg.h"

namespace {

// main compares argv[1] with this flag, and ProcessOurs starts this same executable with it and an
// image path, so the child only decodes that one file and exits without running any benchmark.
constexpr const char* kDecodeOnly = "--decode-only";
constexpr int kW = 640, kH = 480;

// Set in main from /proc/self/exe and used as the program that ProcessOurs starts.
std::string g_self;
// The folder mkdtemp created for the JPEG files; main removes it after benchratio::Run returns,
// since the process benchmarks read the files by path.
std::string g_folder;

// --- Blends and drawing -------------------------------------------------------------------

// A picture with smooth and sharp parts, and an alpha picture with runs of every kind.
void Paint(Effect* e, int seed) {
    // Paint fills both bitmaps of the effect: the picture with 3 bytes per pixel, and the alpha
    // bitmap, which also takes 3 bytes per pixel, each set to the same value.
    Bitmap* p = Effect_Picture(e);
    Bitmap* a = Effect_Alpha(e);
    Bitmap_CreateBlank(p, kW, kH);
    Bitmap_CreateBlank(a, kW, kH);
    for (int y = 0; y < kH; ++y) {
        uint8_t* row = Bitmap_Row(p, y);
        uint8_t* alpha = Bitmap_Row(a, y);
        for (int x = 0; x < kW; ++x) {
            // The uint8_t casts wrap the channel values, and the seed shifts them so the two
            // pictures in Blend (seeds 0 and 77) differ everywhere.
            row[3 * x] = uint8_t(x + seed);
            row[3 * x + 1] = uint8_t(y * 3 + seed);
            row[3 * x + 2] = uint8_t((x ^ y) + seed);
            // Opaque and clear spans with soft edges between them.
            const int band = (x + y / 4) % 64;
            // For band = (x + y/4) % 64: 0..23 is opaque (255); 24..31 falls by 32 a step (24
            // gives 255, 31 gives 31); 32..55 is clear (0); 56..63 rises 0, 32, ... 224. The y/4
            // term shifts the bands one pixel every four rows, so the spans run diagonally.
            const uint8_t value = band < 24 ? 255 : band < 32 ? uint8_t(255 - (band - 24) * 32) : band < 56 ? 0 : uint8_t((band - 56) * 32);
            std::memset(alpha + 3 * x, value, 3);
        }
    }
}

// Rows are rounded up to a multiple of 4 bytes: (24*640 + 31)/32*4 = 1920 bytes a row, times 480
// rows = 921600 bytes. Blend, Draw and Memcpy all count this per call, so their speeds compare
// directly.
int64_t PictureBytes() { return int64_t((24 * kW + 31) / 32 * 4) * kH; }

// Each timed call blends picture t with picture s into r in the given mode. The two source effects
// are painted once, outside the loop.
void Blend(benchmark::State& state, int mode) {
    Effect *t = nullptr, *s = nullptr, *r = nullptr;
    Effect_Create(&t);
    Effect_Create(&s);
    Effect_Create(&r);
    Paint(t, 0);
    Paint(s, 77);
    Effect_SetBlendMode(r, mode);
    Effect_SetTransition(r, TRANSITION_SAWTOOTH);
    for (auto _ : state) {
        Effect_Blend(r, 0.3, t, s);
        benchmark::DoNotOptimize(Bitmap_Pixels(Effect_Picture(r)));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * PictureBytes());
    Effect_Delete(&t);
    Effect_Delete(&s);
    Effect_Delete(&r);
}

void Draw(benchmark::State& state) {
    Effect* e = nullptr;
    Effect_Create(&e);
    Paint(e, 5);
    Bitmap* canvas = nullptr;
    Bitmap_Create(&canvas);
    Bitmap_CreateBlank(canvas, kW, kH);
    for (auto _ : state) {
        // The effect's picture is drawn onto the same canvas on every call, so only the draw
        // itself is timed.
        Effect_Draw(e, canvas, 0, 0);
        benchmark::DoNotOptimize(Bitmap_Pixels(canvas));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * PictureBytes());
    Bitmap_Delete(&canvas);
    Effect_Delete(&e);
}

// The anchor for blends and the alpha draw. ClobberMemory makes the copied bytes count as used, so
// the copy cannot be dropped.
void Memcpy(benchmark::State& state) {
    const size_t bytes = size_t(PictureBytes());
    std::vector<uint8_t> from(bytes, 1), to(bytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), to.size());
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * PictureBytes());
}

// --- Text -----------------------------------------------------------------------------------

constexpr int kTextW = 300, kTextH = 20;
constexpr const char* kLine = "Downloading: 42.7 MB of 118.3 MB at 1.2 MB/s, 3 peers";

// The same padded-row rule as PictureBytes: (24*300 + 31)/32*4 = 900 bytes a row, times 20 rows =
// 18000 bytes per draw.
int64_t TextBytes() { return int64_t((24 * kTextW + 31) / 32 * 4) * kTextH; }

void TextOurs(benchmark::State& state) {
    Font* font = nullptr;
    Font_Create(&font);
    Bitmap* box = nullptr;
    Bitmap_Create(&box);
    Bitmap_CreateBlank(box, kTextW, kTextH);
    // If SkipWithError is called before the loop, google benchmark runs no iterations, so a
    // missing face gives an error row instead of a time.
    if (!Font_Set(font, "Arial", 6, 14, 0)) state.SkipWithError("no face for Arial");
    // This draw happens before timing starts, so every timed draw finds its glyphs already cached.
    Font_Draw(font, box, 0, 3, kTextW, kTextH, kLine, 0xFFFFFF, 0);  // warms the cache
    for (auto _ : state) {
        Font_Draw(font, box, 0, 3, kTextW, kTextH, kLine, 0xFFFFFF, 0);
        benchmark::DoNotOptimize(Bitmap_Pixels(box));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * TextBytes());
    Bitmap_Delete(&box);
    Font_Delete(&font);
}

// The anchor: the face fontconfig gives for Arial at the same cell height, every glyph loaded
// and rendered on each draw, its coverage laid over the picture as ours is.
void TextFreeType(benchmark::State& state) {
    FcInit();
    // The parse, then the config and default substitutions, then the match: this is fontconfig's
    // usual order for turning a family name into the best installed font file.
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("Arial"));
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcChar8* file = nullptr;
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    FT_Init_FreeType(&library);
    if (!match || FcPatternGetString(match, FC_FILE, 0, &file) != FcResultMatch ||
        FT_New_Face(library, reinterpret_cast<const char*>(file), 0, &face)) {
        state.SkipWithError("no face for Arial");
    } else {
        const TT_OS2* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
        // The cell height comes from the OS/2 table's win ascent plus descent, or from the face's
        // ascender and descender if that table is missing. The size in 26.6 units maps the cell to
        // 14 pixels at 72 dpi. For example, with 1000 units per em and a 1250-unit cell:
        // 14*1000*64/1250 = 716 (11.2 px).
        const long cell = os2 ? os2->usWinAscent + os2->usWinDescent : face->ascender - face->descender;
        const long ascent = os2 ? os2->usWinAscent : face->ascender;
        FT_Set_Char_Size(face, 0, 14L * face->units_per_EM * 64 / cell, 72, 72);
        // The ascent scaled to the 14-pixel cell, below the same top offset of 3 that TextOurs
        // passes. With ascent 1000 and cell 1250, the baseline is 3 + 11 = 14.
        const int baseline = 3 + int(ascent * 14 / cell);
        Bitmap* box = nullptr;
        Bitmap_Create(&box);
        Bitmap_CreateBlank(box, kTextW, kTextH);
        for (auto _ : state) {
            int pen = 0;
            for (const char* c = kLine; *c; ++c) {
                // FT_LOAD_RENDER leaves an 8-bit coverage bitmap in face->glyph. A glyph that
                // fails to load is skipped, and the pen does not advance for it.
                if (FT_Load_Char(face, FT_ULong(uint8_t(*c)), FT_LOAD_RENDER)) continue;
                const FT_GlyphSlot g = face->glyph;
                const FT_Bitmap& b = g->bitmap;
                for (int r = 0; r < int(b.rows); ++r) {
                    // bitmap_top is measured upward from the baseline, so glyph row r lands at
                    // baseline - top + r. Rows outside the 20-pixel box are clipped.
                    const int y = baseline - g->bitmap_top + r;
                    if (y < 0 || y >= kTextH) continue;
                    uint8_t* row = Bitmap_Row(box, y);
                    for (int k = 0; k < int(b.width); ++k) {
                        const int x = pen + g->bitmap_left + k;
                        // Coverage bytes are read through the pitch, which can be larger than the
                        // width. Pixels with zero coverage, or outside the box, are left alone.
                        const unsigned a = b.buffer[r * b.pitch + k];
                        if (x < 0 || x >= kTextW || !a) continue;
                        // White is laid over the pixel with rounding: for a = 128 over 0, (255*128
                        // + 0 + 127)/255 = 128.
                        for (int ch = 0; ch < 3; ++ch) row[3 * x + ch] = uint8_t((255 * a + row[3 * x + ch] * (255 - a) + 127) / 255);
                    }
                }
                // The advance is in 26.6 fixed point; adding 32 before the shift rounds to the
                // nearest pixel (480, i.e. 7.5 px, becomes 512 >> 6 = 8).
                pen += int((g->advance.x + 32) >> 6);
            }
            benchmark::DoNotOptimize(Bitmap_Pixels(box));
        }
        state.SetBytesProcessed(int64_t(state.iterations()) * TextBytes());
        Bitmap_Delete(&box);
        FT_Done_Face(face);
    }
    FT_Done_FreeType(library);
    if (match) FcPatternDestroy(match);
    FcPatternDestroy(pattern);
}

// --- JPEG -----------------------------------------------------------------------------------

struct Image {
    std::string name;
    // This factor goes to comp_info[0] in Compress; it is 2 or 1.
    int width, height, sampling;  // sampling: horizontal = vertical factor of the luminance
    std::string file;
    std::string path;
};
// The benchmarks receive pointers into this vector, so it must not grow once those pointers are
// taken. main pushes all five images before taking any.
std::vector<Image> g_images;

// A photograph-like picture compressed by libjpeg at quality 85.
std::string Compress(int w, int h, int sampling) {
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    uint32_t noise = 1;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            noise = noise * 1664525u + 1013904223u;
            uint8_t* p = &rgb[(size_t(y) * w + x) * 3];
            // The top three bits of the generator add 0 to 7 of noise to the red gradient, and the
            // cast wraps the sum (254 + 7 becomes 5). Green forms a checkerboard of 40-pixel
            // squares with sharp edges, and blue is a vertical gradient.
            p[0] = uint8_t((x * 255) / w + (noise >> 29));
            p[1] = uint8_t(((x / 40 + y / 40) % 2) ? 200 : 60);
            p[2] = uint8_t((y * 255) / h);
        }
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    // jpeg_std_error's default error exit ends the process, so a failed compression never returns
    // here.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // libjpeg allocates the output buffer. It is copied into the returned string and then freed.
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = JDIMENSION(w);
    c.image_height = JDIMENSION(h);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 85, TRUE);
    // This is set after jpeg_set_defaults, which would otherwise reset it. 2 keeps the default 2x2
    // luminance sampling, and 1 makes all components 1x1.
    c.comp_info[0].h_samp_factor = sampling;
    c.comp_info[0].v_samp_factor = sampling;
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = &rgb[size_t(c.next_scanline) * w * 3];
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    std::string file(reinterpret_cast<char*>(out), size);
    jpeg_destroy_compress(&c);
    std::free(out);
    return file;
}

void DecodeOurs(benchmark::State& state, const Image* image) {
    Jpeg* jpeg = nullptr;
    Jpeg_Create(&jpeg);
    // Both decoders are credited with width*height*3 output bytes, so their bytes-per-second
    // values compare directly.
    Jpeg_SetBottomUp(jpeg, 1);
    for (auto _ : state) {
        if (!Jpeg_Decode(jpeg, image->file.data(), int64_t(image->file.size()))) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(Jpeg_Pixels(jpeg));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * image->width * image->height * 3);
    Jpeg_Delete(&jpeg);
}

void DecodeLibjpeg(benchmark::State& state, const Image* image) {
    std::vector<uint8_t> out(size_t(image->width) * image->height * 3);
    for (auto _ : state) {
        // The decompressor is created and destroyed inside the loop, so libjpeg's per-image setup
        // falls inside every timed decode.
        jpeg_decompress_struct d{};
        jpeg_error_mgr err{};
        d.err = jpeg_std_error(&err);
        jpeg_create_decompress(&d);
        jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(image->file.data()), (unsigned long)image->file.size());
        jpeg_read_header(&d, TRUE);
        // These are set after jpeg_read_header, which resets them to defaults, and before
        // jpeg_start_decompress, which uses them.
        d.dct_method = JDCT_ISLOW;
        d.do_fancy_upsampling = FALSE;
        d.out_color_space = JCS_EXT_BGR;
        jpeg_start_decompress(&d);
        while (d.output_scanline < d.output_height) {
            // Rows go top-down into an unpadded buffer with a width*3 stride.
            JSAMPROW row = &out[size_t(d.output_scanline) * image->width * 3];
            jpeg_read_scanlines(&d, &row, 1);
        }
        jpeg_finish_decompress(&d);
        jpeg_destroy_decompress(&d);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * image->width * image->height * 3);
}

bool Quiet(const std::vector<std::string>& args) { return benchfiles::RunProgram(args, {STDOUT_FILENO, STDERR_FILENO}); }

void ProcessOurs(benchmark::State& state, const Image* image) {
    // Each iteration starts a whole process of this program, so start-up, reading the file and
    // decoding are all timed in wall time.
    for (auto _ : state)
        if (!Quiet({g_self, kDecodeOnly, image->path})) {
            state.SkipWithError("the decode process failed");
            break;
        }
    state.SetBytesProcessed(int64_t(state.iterations()) * image->width * image->height * 3);
}

void ProcessDjpeg(benchmark::State& state, const Image* image) {
    for (auto _ : state)
        if (!Quiet({"djpeg", "-dct", "int", "-nosmooth", "-outfile", "/dev/null", image->path})) {
            state.SkipWithError("djpeg is missing (scripts/deps installs libjpeg-turbo-progs)");
            break;
        }
    state.SetBytesProcessed(int64_t(state.iterations()) * image->width * image->height * 3);
}

int DecodeOnly(const char* path) {
    std::ifstream in(path, std::ios::binary);
    // If the file cannot be read, the string is empty and the decode result alone decides the exit
    // code.
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Jpeg* jpeg = nullptr;
    Jpeg_Create(&jpeg);
    Jpeg_SetBottomUp(jpeg, 1);
    const int ok = Jpeg_Decode(jpeg, file.data(), int64_t(file.size()));
    Jpeg_Delete(&jpeg);
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // This check comes first, so a child process creates no temp folder and registers no
    // benchmarks.
    if (argc == 3 && std::strcmp(argv[1], kDecodeOnly) == 0) return DecodeOnly(argv[2]);
    g_self = std::filesystem::read_symlink("/proc/self/exe").string();
    // mkdtemp replaces the XXXXXX in place and needs a writable, NUL-terminated buffer, hence the
    // vector.
    const std::string base = (std::filesystem::temp_directory_path() / "skin_bench.XXXXXX").string();
    std::vector<char> folder(base.begin(), base.end());
    folder.push_back(0);
    if (!mkdtemp(folder.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    g_folder = folder.data();

    // The names are indexed by the blend constant itself, so this list must follow the constants'
    // order, starting at BLEND_NONE.
    static const char* const kModes[] = {"none", "overlay", "opacity", "lighten", "darken", "difference",
                                         "screen", "multiply", "exclusion", "colordodge"};
    std::vector<benchratio::Pair> pairs;
    benchmark::RegisterBenchmark("Picture/memcpy", Memcpy);
    for (int mode = BLEND_NONE; mode <= BLEND_COLORDODGE; ++mode) {
        const std::string name = std::string("Blend/") + kModes[mode];
        // The extra argument is passed on to Blend as its mode.
        benchmark::RegisterBenchmark(name.c_str(), Blend, mode);
        pairs.emplace_back(std::string("blend 640x480 ") + kModes[mode], name, "Picture/memcpy");
    }
    benchmark::RegisterBenchmark("Draw/alpha", Draw);
    pairs.emplace_back("alpha draw 640x480", "Draw/alpha", "Picture/memcpy");
    benchmark::RegisterBenchmark("Text/ours", TextOurs);
    benchmark::RegisterBenchmark("Text/freetype", TextFreeType);
    pairs.emplace_back("text draw 300x20", "Text/ours", "Text/freetype");

    g_images.reserve(5);
    for (const auto& [w, h] : std::vector<std::pair<int, int>>{{1920, 1080}, {4096, 4096}})
        for (int sampling : {2, 1}) {
            // For example, 1920 x 1080 at sampling 2 gives "1920x1080/2x2", which is used in the
            // benchmark and pair names.
            const std::string name = std::to_string(w) + "x" + std::to_string(h) + "/" + std::to_string(sampling) + "x" +
                                     std::to_string(sampling);
            g_images.push_back({name, w, h, sampling, Compress(w, h, sampling), ""});
        }
    // The 1 x 1 image is used only in the process pair (see the width check below), where it
    // measures start-up cost.
    g_images.push_back({"1x1/2x2", 1, 1, 2, Compress(1, 1, 2), ""});
    for (Image& image : g_images) {
        std::string file = image.name;
        for (char& c : file)
            if (c == '/') c = '_';
        image.path = g_folder + "/" + file + ".jpg";
        std::ofstream(image.path, std::ios::binary) << image.file;
        const Image* p = &image;
        if (image.width > 1) {
            benchmark::RegisterBenchmark(("Jpeg/ours/" + image.name).c_str(), DecodeOurs, p)->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("Jpeg/libjpeg/" + image.name).c_str(), DecodeLibjpeg, p)->Unit(benchmark::kMillisecond);
            // A goal of 0.5 is met when our decode reaches at least half of libjpeg's bytes per
            // second.
            pairs.emplace_back("JPEG decode " + image.name, "Jpeg/ours/" + image.name, "Jpeg/libjpeg/" + image.name, 0.5);
        }
        benchmark::RegisterBenchmark(("Process/ours/" + image.name).c_str(), ProcessOurs, p)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("Process/djpeg/" + image.name).c_str(), ProcessDjpeg, p)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        // Whole processes, start-up included (the 1x1 image is little else).
        pairs.emplace_back("process " + image.name, "Process/ours/" + image.name, "Process/djpeg/" + image.name);
    }
    const int code = benchratio::Run(argc, argv, {benchratio::Measure::kBytesPerSecond, pairs});
    // The folder is removed only after every benchmark has run, since the process benchmarks read
    // its files.
    std::filesystem::remove_all(g_folder);
    return code;
}
