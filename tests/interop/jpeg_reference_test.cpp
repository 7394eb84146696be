// Our JPEG decoder against libjpeg-turbo's tools: files made by cjpeg with each sampling,
// odd sizes, restart intervals, optimised tables, 16-bit quantisation tables and the size
// limits decode within a small tolerance of djpeg -dct int -nosmooth (the same factorisation
// in fixed point, chroma replicated as ours); what we refuse is refused with its message.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "skin/bitmap.h"
#include "skin/jpeg.h"
#include "support/test_support.h"

namespace {

using testsupport::TempDir;

bool HaveTools() { return access("/usr/bin/cjpeg", X_OK) == 0 && access("/usr/bin/djpeg", X_OK) == 0; }

// A picture with smooth gradients, hard edges and noise, as a binary PPM.
std::string Pattern(int w, int h) {
    std::string ppm = "P6 " + std::to_string(w) + " " + std::to_string(h) + " 255\n";
    uint32_t noise = 12345;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            noise = noise * 1103515245u + 12345u;
            const bool square = ((x / 7) + (y / 5)) % 2;
            ppm += char((x * 255) / std::max(1, w - 1));
            ppm += char(square ? 230 : 20);
            ppm += char(((y * 255) / std::max(1, h - 1) + (noise >> 27)) & 255);
        }
    return ppm;
}

int Shell(const std::string& command) { return std::system((command + " 2>/dev/null").c_str()); }

class JpegReferenceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveTools()) GTEST_SKIP() << "cjpeg/djpeg not installed (libjpeg-turbo-progs)";
        Jpeg_Create(&jpeg_);
        Jpeg_SetBottomUp(jpeg_, 1);
        Bitmap_Create(&ours_);
        Bitmap_Create(&theirs_);
    }
    void TearDown() override {
        Jpeg_Delete(&jpeg_);
        Bitmap_Delete(&ours_);
        Bitmap_Delete(&theirs_);
    }
    // cjpeg of the pattern with these options; the file's bytes.
    std::string Make(int w, int h, const std::string& options) {
        const std::string ppm = dir_.file("in.ppm"), jpg = dir_.file("out.jpg");
        testsupport::WriteFile(ppm, Pattern(w, h));
        EXPECT_EQ(0, Shell("/usr/bin/cjpeg " + options + " -outfile '" + jpg + "' '" + ppm + "'")) << options;
        return testsupport::ReadFile(jpg);
    }
    int Decode(const std::string& file) {
        std::vector<char> exact(file.begin(), file.end());
        return Jpeg_Decode(jpeg_, exact.data(), int64_t(exact.size()));
    }
    // Decodes the last made file both ways and compares them per channel.
    void ExpectCloseToReference(const std::string& file, const std::string& what) {
        capture_.clear();
        ASSERT_EQ(1, Decode(file)) << what << ": " << capture_.text();
        ASSERT_EQ(1, Jpeg_ToBitmap(jpeg_, ours_));
        const std::string bmp = dir_.file("ref.bmp");
        ASSERT_EQ(0, Shell("/usr/bin/djpeg -dct int -nosmooth -bmp -outfile '" + bmp + "' '" + dir_.file("out.jpg") + "'"));
        const std::string reference = testsupport::ReadFile(bmp);
        ASSERT_EQ(1, Bitmap_Decode(theirs_, reference.data(), int64_t(reference.size()))) << what;
        int w = 0, h = 0, w2 = 0, h2 = 0;
        Bitmap_GetSize(ours_, &w, &h, nullptr);
        Bitmap_GetSize(theirs_, &w2, &h2, nullptr);
        ASSERT_EQ(w2, w) << what;
        ASSERT_EQ(h2, h) << what;
        int largest = 0;
        int64_t sum = 0, beyondTwo = 0;
        for (int y = 0; y < h; ++y) {
            const uint8_t* a = Bitmap_RowConst(ours_, y);
            const uint8_t* b = Bitmap_RowConst(theirs_, y);
            for (int i = 0; i < 3 * w; ++i) {
                const int d = std::abs(int(a[i]) - int(b[i]));
                largest = std::max(largest, d);
                sum += d;
                beyondTwo += d > 2;
            }
        }
        const double channels = 3.0 * w * h;
        // Both transforms may round a sample one step apart (the fixed-point one keeps two
        // fraction bits between its passes); the colour conversion adds a luminance and a
        // 1.402 or 1.772 times chroma step, so a rare 3 is expected. djpeg's own float
        // transform differs from its integer one by as much.
        EXPECT_LE(largest, 3) << what;
        EXPECT_LE(double(beyondTwo) / channels, 0.001) << what;
        EXPECT_LE(double(sum) / channels, 0.5) << what;
        std::printf("%-24s largest %d, mean %.4f, beyond 2: %lld of %.0f\n", what.c_str(), largest, double(sum) / channels,
                    static_cast<long long>(beyondTwo), channels);
    }

    testsupport::DiagnosticCapture capture_;
    TempDir dir_;
    Jpeg* jpeg_ = nullptr;
    Bitmap* ours_ = nullptr;
    Bitmap* theirs_ = nullptr;
};

TEST_F(JpegReferenceTest, EverySamplingAndSizeMatchesDjpeg) {
    for (const char* sampling : {"1x1", "2x1", "1x2", "2x2"})
        for (const auto& size : std::vector<std::pair<int, int>>{{64, 48}, {17, 13}, {1, 1}, {33, 9}}) {
            const std::string what = std::string(sampling) + " " + std::to_string(size.first) + "x" +
                                     std::to_string(size.second);
            ExpectCloseToReference(Make(size.first, size.second, std::string("-sample ") + sampling), what);
        }
}

TEST_F(JpegReferenceTest, RestartsOptimisedTablesAndWideQuantisationMatchDjpeg) {
    struct Case {
        const char* options;
    } cases[] = {
        {"-sample 2x2 -restart 1"},      // every row of units
        {"-sample 1x1 -restart 1B"},     // every unit: restart numbers wrap past 7
        {"-sample 2x1 -restart 3B"},
        {"-sample 2x2 -optimize"},
        {"-sample 1x2 -quality 5"},      // quantisation entries above 255: 16-bit tables
        {"-sample 1x1 -quality 100"},
    };
    for (const Case& c : cases) ExpectCloseToReference(Make(75, 41, c.options), c.options);
    // The 16-bit tables make an extended (SOF1) file.
    const std::string wide = Make(75, 41, "-sample 1x2 -quality 5");
    EXPECT_NE(std::string::npos, wide.find("\xFF\xC1"));
}

TEST_F(JpegReferenceTest, SizeLimits) {
    // The widest row of units each sampling allows is accepted.
    ExpectCloseToReference(Make(3144, 8, "-sample 1x2"), "1x2 3144 wide");
    ExpectCloseToReference(Make(4096, 4096, "-sample 2x2"), "2x2 4096 x 4096");
    struct Case {
        int w, h;
        const char* options;
        const char* message;
    } cases[] = {
        {3145, 8, "-sample 1x2", "Image too wide for its sampling (1576 blocks > 1572)\n"},
        {4097, 8, "-sample 2x2", "StartOfFrame width invalid (4097)\n"},
        {8, 4097, "-sample 2x2", "StartOfFrame height invalid (4097)\n"},
    };
    for (const Case& c : cases) {
        capture_.clear();
        EXPECT_EQ(0, Decode(Make(c.w, c.h, c.options))) << c.message;
        EXPECT_EQ(c.message, capture_.text());
    }
}

TEST_F(JpegReferenceTest, RefusedKindsSayWhy) {
    testsupport::WriteFile(dir_.file("scans.txt"), "0: 0 63 0 0;\n1: 0 63 0 0;\n2: 0 63 0 0;\n");
    struct Case {
        std::string options;
        const char* message;
    } cases[] = {
        {"-grayscale", "Invalid colorspace (1)\n"},
        {"-progressive", "Progressive is not supported\n"},
        {"-arithmetic", "Arithmetic is not supported\n"},
        {"-scans '" + dir_.file("scans.txt") + "'", "Only one interleaved scan of all three components is supported\n"},
    };
    for (const Case& c : cases) {
        capture_.clear();
        EXPECT_EQ(0, Decode(Make(40, 24, c.options))) << c.options;
        EXPECT_EQ(c.message, capture_.text()) << c.options;
    }
}

}  // namespace
