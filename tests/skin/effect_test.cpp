/*
 * Tests of the Effect blending, drawing, greyscale and copy calls, run on fresh effects for each
 * test. Effect_Blend writes into its first effect from a target and a source at a given phase, and
 * the cases check its integer arithmetic against worked values. They also cover how the transition
 * reshapes the phase, how alpha is mixed, pictures of unequal size, and blending into one of the
 * inputs. Any diagnostic text goes to capture_, and tests compare it exactly, usually against the
 * empty string. DrawTest adds a 4 x 3 canvas and a fixed 2 x 2 source for the clipping and alpha
 * cases of Effect_Draw.
 */
#include "skin/effect.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "picture_fixtures.h"
#include "runtime/random.h"
#include "support/test_support.h"

namespace {

using picfix::Colours;
using picfix::Fill;
using Rows = std::vector<std::vector<uint32_t>>;

// Gives every test three new effects and a capture of diagnostics. result_ is where blends are
// written; target_ and source_ are the inputs, though some tests blend into an input too.
class EffectTest : public ::testing::Test {
protected:
    void SetUp() override {
        Effect_Create(&result_);
        Effect_Create(&target_);
        Effect_Create(&source_);
    }
    void TearDown() override {
        Effect_Delete(&result_);
        Effect_Delete(&target_);
        Effect_Delete(&source_);
    }
    // 1 x 1 pictures of one value per channel; alpha < 0: no alpha picture.
    static void Single(Effect* e, int value, int alpha = -1) {
        Fill(Effect_Picture(e), 1, 1, uint8_t(value));
        if (alpha >= 0)
            Fill(Effect_Alpha(e), 1, 1, uint8_t(alpha));
        else
            Bitmap_Clear(Effect_Alpha(e));
    }
    // Pixels are three bytes wide, so channel k of pixel x sits at byte 3x + k of row y.
    static int At(Bitmap* b, int x, int y, int channel = 0) { return Bitmap_Row(b, y)[3 * x + channel]; }
    int Result(int x = 0, int y = 0) { return At(Effect_Picture(result_), x, y); }
    int ResultAlpha(int x = 0, int y = 0) { return At(Effect_Alpha(result_), x, y); }

    testsupport::DiagnosticCapture capture_;
    Effect* result_ = nullptr;
    Effect* target_ = nullptr;
    Effect* source_ = nullptr;
};

// Each mode's B(t, s) and the mix with the target by c = trunc(phase x 255), under the
// sawtooth transition (the phase as given). Products are divided by 256.
TEST_F(EffectTest, BlendModesGiveTheirExactValues) {
    // The expected values use the rule the cases show: c = trunc(phase x 255), and the output is
    // (c x t + (255 - c) x B) / 256, except at c = 0, where B is taken unscaled. For example,
    // multiply on 200 and 100 gives B = 20000 / 256 = 78, and at phase 0.5 that is (127 x 200 +
    // 128 x 78) / 256 = 35384 / 256 = 138.
    struct Case {
        int mode;
        int t, s;
        double phase;
        int expected;
    } cases[] = {
        {BLEND_OPACITY, 255, 0, 0.5, 126},      // c = 127: (127 x 255) / 256
        {BLEND_OPACITY, 255, 0, 0.001, 0},      // c = 0: B alone
        {BLEND_OPACITY, 10, 200, 0.999, 10},    // c = 254: (254 x 10 + 1 x 200) / 256
        {BLEND_MULTIPLY, 255, 255, 0.001, 254},
        {BLEND_MULTIPLY, 200, 100, 0.5, 138},   // (127 x 200 + 128 x 78) / 256
        {BLEND_SCREEN, 128, 128, 0.001, 192},
        {BLEND_SCREEN, 0, 0, 0.001, 1},         // 255 - 65025 / 256
        {BLEND_EXCLUSION, 255, 255, 0.001, 2},
        {BLEND_EXCLUSION, 255, 1, 0.001, 255},  // 256, limited
        {BLEND_COLORDODGE, 255, 0, 0.001, 255},
        {BLEND_COLORDODGE, 100, 100, 0.001, 165},
        {BLEND_COLORDODGE, 250, 200, 0.001, 255},
        {BLEND_COLORDODGE, 0, 254, 0.001, 254},
        {BLEND_DIFFERENCE, 10, 200, 0.001, 190},
        {BLEND_DIFFERENCE, 200, 10, 0.001, 190},
        {BLEND_LIGHTEN, 10, 200, 0.001, 200},
        {BLEND_DARKEN, 10, 200, 0.001, 10},
        {BLEND_DARKEN, 10, 200, 0.5, 9},        // (127 x 10 + 128 x 10) / 256
        {BLEND_NONE, 200, 10, 0.49, 10},        // steps to the source
        {BLEND_NONE, 200, 10, 0.5, 200},        // and to the target from 0.5
    };
    // result_ is reused, so each case sets the mode, the transition and both 1 x 1 inputs again
    // before blending.
    for (const Case& c : cases) {
        Effect_SetBlendMode(result_, c.mode);
        Effect_SetTransition(result_, TRANSITION_SAWTOOTH);
        Single(target_, c.t);
        Single(source_, c.s);
        // Effect_Blend returns 1 for every known mode; UnknownModeLeavesTheResultAsItWas shows it
        // returns 0 otherwise.
        ASSERT_EQ(1, Effect_Blend(result_, c.phase, target_, source_));
        EXPECT_EQ(c.expected, Result()) << "mode " << c.mode << " t " << c.t << " s " << c.s << " phase " << c.phase;
        // Checking channel 2 as well as channel 0 shows that every channel gets the same
        // arithmetic.
        EXPECT_EQ(c.expected, At(Effect_Picture(result_), 0, 0, 2));
    }
    EXPECT_EQ("", capture_.text());
}

// A source whose alpha picture was cleared counts as alpha 255 in the mix. At phase 0.5 that gives
// (127 x 200 + 128 x 255) / 256 = 58040 / 256 = 226.
TEST_F(EffectTest, AlphasMixByTheSameWeight) {
    Effect_SetBlendMode(result_, BLEND_OPACITY);
    Effect_SetTransition(result_, TRANSITION_SAWTOOTH);
    Single(target_, 0, 200);
    Single(source_, 0);  // no alpha picture: 255
    struct Case {
        double phase;
        int alpha;
    } cases[] = {{0.001, 255}, {0.5, (127 * 200 + 128 * 255) / 256}, {0.999, (254 * 200 + 1 * 255) / 256}};
    for (const Case& c : cases) {
        ASSERT_EQ(1, Effect_Blend(result_, c.phase, target_, source_));
        EXPECT_EQ(c.alpha, ResultAlpha()) << c.phase;
        EXPECT_EQ(c.alpha, At(Effect_Alpha(result_), 0, 0, 2));
    }
    // The square transition reaches c = 255: the target and its alpha.
    Effect_SetTransition(result_, TRANSITION_SQUARE);
    Single(target_, 77, 200);
    // Square at 0.6 gives c = 255, so the result is exactly the target's 77 and its alpha 200,
    // with no division by 256 to shrink them.
    ASSERT_EQ(1, Effect_Blend(result_, 0.6, target_, source_));
    EXPECT_EQ(77, Result());
    EXPECT_EQ(200, ResultAlpha());
}

// Opacity on a target of 255 and a source of 0 makes the result show c directly. Triangle folds
// phases above 0.5 back down and exchanges the pictures below it. At 0.25 that gives c = 127 with
// t = 0 and s = 255: (128 x 255) / 256 = 127.
TEST_F(EffectTest, TransitionsShapeThePhase) {
    Effect_SetBlendMode(result_, BLEND_OPACITY);
    Single(target_, 255);
    Single(source_, 0);
    struct Case {
        int transition;
        double phase;
        int expected;
        const char* message;
    } cases[] = {
        {TRANSITION_SQUARE, 0.3, 0, ""},
        {TRANSITION_SQUARE, 0.5, 255, ""},
        {TRANSITION_SAWTOOTH, 0.25, 62, ""},           // c = 63: (63 x 255) / 256
        {TRANSITION_TRIANGLE, 0.75, 126, ""},          // phase 0.5
        {TRANSITION_TRIANGLE, 0.25, 127, ""},          // phase 0.5 with the pictures exchanged
        {TRANSITION_TRIANGLE, 0.5, 255, ""},           // phase 0, exchanged: B = the old target
        {0, 0.25, 62, "Unknown transition mode (0)\n"},  // never set: the phase itself
        {7, 0.25, 62, "Unknown transition mode (7)\n"},
    };
    for (const Case& c : cases) {
        // The capture is cleared for each case, so each expected message belongs to that case
        // alone.
        capture_.clear();
        Effect_SetTransition(result_, c.transition);
        ASSERT_EQ(1, Effect_Blend(result_, c.phase, target_, source_));
        EXPECT_EQ(c.expected, Result()) << c.transition << " " << c.phase;
        EXPECT_EQ(c.message, capture_.text());
    }
    // The ends copy a picture whatever the transition, and the phase is limited first.
    Effect_SetTransition(result_, TRANSITION_TRIANGLE);
    // Zero, negative and NaN phases all yield the source as it is: value 0 and no alpha picture,
    // since Single cleared the source's alpha.
    for (double phase : {0.0, -3.0, std::nan("")}) {
        ASSERT_EQ(1, Effect_Blend(result_, phase, target_, source_));
        EXPECT_EQ(0, Result()) << phase;
        EXPECT_EQ(0, Bitmap_Exists(Effect_Alpha(result_)));
    }
    // Phases of 1 and above, infinity included, yield the target unchanged.
    for (double phase : {1.0, 7.0, double(INFINITY)}) {
        ASSERT_EQ(1, Effect_Blend(result_, phase, target_, source_));
        EXPECT_EQ(255, Result()) << phase;
    }
}

// Under the random transition the phase passed in is not used. Each blend draws its own phase,
// (next % 1000) / 1000, from the effect's generator. A second generator with the same seed
// predicts each draw; a draw of 500, for instance, gives c = 127 and a result of (127 x 255) / 256
// = 126.
TEST_F(EffectTest, RandomTransitionDrawsItsPhasesFromTheSeededSource) {
    Effect_SetBlendMode(result_, BLEND_OPACITY);
    Effect_SetTransition(result_, TRANSITION_RANDOM);
    Effect_SeedRandom(result_, 1234);
    Random* random = nullptr;
    Random_Create(&random);
    Random_Seed(random, 1234);
    Single(target_, 255);
    Single(source_, 0);
    for (int i = 0; i < 20; ++i) {
        const int c = int(double(Random_Next(random) % 1000) / 1000.0 * 255.0);
        ASSERT_EQ(1, Effect_Blend(result_, 0.5, target_, source_));
        EXPECT_EQ(c == 0 ? 0 : (c * 255) / 256, Result()) << i;
    }
    Random_Delete(&random);
}

// An unknown mode is reported, Effect_Blend returns 0, and the 42 already in result_ stays in
// place.
TEST_F(EffectTest, UnknownModeLeavesTheResultAsItWas) {
    Single(result_, 42);
    Single(target_, 255);
    Single(source_, 0);
    Effect_SetTransition(result_, TRANSITION_SAWTOOTH);
    Effect_SetBlendMode(result_, 12);
    EXPECT_EQ(0, Effect_Blend(result_, 0.5, target_, source_));
    EXPECT_EQ("Unknown blending mode (12)\n", capture_.text());
    EXPECT_EQ(42, Result());
}

// 100 x 50 with 80 x 60: a 100 x 60 result, laid at the top-left corners; channels and alpha
// are 0 outside a picture.
TEST_F(EffectTest, PicturesOfUnequalSizeBlendWithBlackOutside) {
    // Neither effect has an alpha picture, so alpha is 255 wherever a picture covers the pixel.
    // Where both overlap, the value is (127 x 200 + 128 x 100) / 256 = 149 and the alpha is 255 x
    // 255 / 256 = 254.
    Fill(Effect_Picture(target_), 100, 50, 200);
    Fill(Effect_Picture(source_), 80, 60, 100);
    Effect_SetBlendMode(result_, BLEND_OPACITY);
    Effect_SetTransition(result_, TRANSITION_SAWTOOTH);
    ASSERT_EQ(1, Effect_Blend(result_, 0.5, target_, source_));
    int w = 0, h = 0;
    Bitmap_GetSize(Effect_Picture(result_), &w, &h, nullptr);
    EXPECT_EQ(100, w);
    EXPECT_EQ(60, h);
    struct Case {
        int x, y, value, alpha;
    } cases[] = {
        {10, 10, (127 * 200 + 128 * 100) / 256, (127 * 255 + 128 * 255) / 256},  // both
        {90, 10, (127 * 200) / 256, (127 * 255) / 256},                          // target only
        {10, 55, (128 * 100) / 256, (128 * 255) / 256},                          // source only
        {90, 55, 0, 0},                                                          // neither
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.value, Result(c.x, c.y)) << c.x << "," << c.y;
        EXPECT_EQ(c.alpha, ResultAlpha(c.x, c.y)) << c.x << "," << c.y;
    }
}

// Overlay: the target laid over the source by the target's alpha at phase 0, the source
// alone at phase 1.
TEST_F(EffectTest, OverlayLaysTheTargetOverTheSourceByItsAlpha) {
    // The target is 2 x 1 with alpha 64 over a 1 x 1 source. Pixel 0 is covered by both; pixel 1
    // only by the target. At phase 0 pixel 0 is 191 x 100 / 256 + 64 x 200 / 256 = 74 + 50 = 124.
    // At phase 0.5 the weights are 128 for the overlay and 127 for the source.
    Effect_SetBlendMode(result_, BLEND_OVERLAY);
    Fill(Effect_Picture(target_), 2, 1, 200);
    Fill(Effect_Alpha(target_), 2, 1, 64);
    Single(source_, 100);
    const int v = ((255 - 64) * 100) / 256 + (64 * 200) / 256;  // 124
    struct Case {
        double phase;
        int inside, insideAlpha, outside, outsideAlpha;
    } cases[] = {
        {0.0, v, 255, (64 * 200) / 256, 0},
        {1.0, 100, 255, 0, 0},
        {0.5, (128 * v + 127 * 100) / 256, 254, (128 * ((64 * 200) / 256)) / 256, 0},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(1, Effect_Blend(result_, c.phase, target_, source_));
        EXPECT_EQ(c.inside, Result(0)) << c.phase;
        EXPECT_EQ(c.insideAlpha, ResultAlpha(0)) << c.phase;
        EXPECT_EQ(c.outside, Result(1)) << c.phase;
        EXPECT_EQ(c.outsideAlpha, ResultAlpha(1)) << c.phase;
    }
    EXPECT_EQ("", capture_.text());  // overlay takes no transition
}

// The focus fade blends a composite into itself: the result may be the source (or the
// target), also when the result has to grow.
TEST_F(EffectTest, BlendIntoAnInputGivesTheSameAsIntoAnotherEffect) {
    // The expected pixels come from blending into the separate result_. The same blend is then run
    // with source_ as both the result and an input. With sourceWidth 2 the result must grow to 3
    // wide while it is still being read.
    for (int mode : {BLEND_OVERLAY, BLEND_SCREEN}) {
        for (int sourceWidth : {3, 2}) {
            Effect_SetBlendMode(result_, mode);
            Effect_SetTransition(result_, TRANSITION_SAWTOOTH);
            Fill(Effect_Picture(target_), 3, 2, 180);
            Fill(Effect_Alpha(target_), 3, 2, 90);
            Fill(Effect_Picture(source_), sourceWidth, 2, 60);
            // One distinct pixel in the source makes the comparison depend on where each source
            // pixel is read from.
            Bitmap_Row(Effect_Picture(source_), 1)[0] = 250;
            ASSERT_EQ(1, Effect_Blend(result_, 0.3, target_, source_));
            const Rows expected = Colours(Effect_Picture(result_));
            const Rows expectedAlpha = Colours(Effect_Alpha(result_));
            Effect_SetBlendMode(source_, mode);
            Effect_SetTransition(source_, TRANSITION_SAWTOOTH);
            ASSERT_EQ(1, Effect_Blend(source_, 0.3, target_, source_));
            EXPECT_EQ(expected, Colours(Effect_Picture(source_))) << mode << " " << sourceWidth;
            EXPECT_EQ(expectedAlpha, Colours(Effect_Alpha(source_))) << mode << " " << sourceWidth;
        }
    }
}

class DrawTest : public EffectTest {
protected:
    void SetUp() override {
        EffectTest::SetUp();
        Bitmap_Create(&canvas_);
        Fill(canvas_, 4, 3, 10);
        // A 2 x 2 effect whose rows differ: top row 200, bottom row 100; alphas (from the top)
        // 0 255 / 128 64.
        Fill(Effect_Picture(source_), 2, 2, 200);
        // Row 1 of a 2-pixel picture is 6 bytes, so this sets the bottom row to 100 on every
        // channel.
        std::fill_n(Bitmap_Row(Effect_Picture(source_), 1), 6, 100);
        Fill(Effect_Alpha(source_), 2, 2, 0);
        const int alphas[2][2] = {{0, 255}, {128, 64}};
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 2; ++x) std::fill_n(Bitmap_Row(Effect_Alpha(source_), y) + 3 * x, 3, alphas[y][x]);
    }
    void TearDown() override {
        Bitmap_Delete(&canvas_);
        EffectTest::TearDown();
    }
    // The canvas's first channel, rows from the top.
    std::vector<std::vector<int>> Canvas() {
        std::vector<std::vector<int>> out;
        for (int y = 0; y < 3; ++y) {
            std::vector<int> row;
            for (int x = 0; x < 4; ++x) {
                const uint8_t* p = Bitmap_Row(canvas_, y) + 3 * x;
                EXPECT_TRUE(p[0] == p[1] && p[1] == p[2]);
                row.push_back(p[0]);
            }
            out.push_back(row);
        }
        return out;
    }
    Bitmap* canvas_ = nullptr;
};

// Drawing mixes the canvas by (255 - a) and the picture by a, over 256. Alpha 0 keeps the canvas
// and alpha 255 replaces it. Alpha 128 gives half = (1270 + 12800) / 256 = 54, and alpha 64 gives
// low = (1910 + 6400) / 256 = 32. Offsets that put the picture wholly outside the canvas, INT_MIN
// and INT_MAX included, leave it untouched.
TEST_F(DrawTest, AlphaKeepsReplacesOrMixesAndIsClippedOnEverySide) {
    const int half = (10 * 127 + 100 * 128) / 256;  // alpha 128
    const int low = (10 * 191 + 100 * 64) / 256;    // alpha 64
    struct Case {
        int x, y;
        std::vector<std::vector<int>> expected;
    } cases[] = {
        {0, 0, {{10, 200, 10, 10}, {half, low, 10, 10}, {10, 10, 10, 10}}},
        {2, 1, {{10, 10, 10, 10}, {10, 10, 10, 200}, {10, 10, half, low}}},
        {-1, -1, {{low, 10, 10, 10}, {10, 10, 10, 10}, {10, 10, 10, 10}}},
        {3, 2, {{10, 10, 10, 10}, {10, 10, 10, 10}, {10, 10, 10, 10}}},  // alpha 0 there
        {-1, 2, {{10, 10, 10, 10}, {10, 10, 10, 10}, {200, 10, 10, 10}}},
        {4, 0, {{10, 10, 10, 10}, {10, 10, 10, 10}, {10, 10, 10, 10}}},
        {0, -2, {{10, 10, 10, 10}, {10, 10, 10, 10}, {10, 10, 10, 10}}},
        {INT_MIN, INT_MAX, {{10, 10, 10, 10}, {10, 10, 10, 10}, {10, 10, 10, 10}}},
        {INT_MAX, INT_MIN, {{10, 10, 10, 10}, {10, 10, 10, 10}, {10, 10, 10, 10}}},
    };
    for (const Case& c : cases) {
        Fill(canvas_, 4, 3, 10);
        Effect_Draw(source_, canvas_, c.x, c.y);
        EXPECT_EQ(c.expected, Canvas()) << c.x << "," << c.y;
    }
}

// With no alpha picture, the rows are copied as they are. At (3, -1) only the picture's
// bottom-left 100 lands on the canvas, at (3, 0).
TEST_F(DrawTest, WithoutAlphaTheRowsAreCopied) {
    Bitmap_Clear(Effect_Alpha(source_));
    Effect_Draw(source_, canvas_, 3, -1);
    EXPECT_EQ((std::vector<std::vector<int>>{{10, 10, 10, 100}, {10, 10, 10, 10}, {10, 10, 10, 10}}), Canvas());
    Fill(canvas_, 4, 3, 10);
    Effect_Draw(source_, canvas_, 1, 1);
    EXPECT_EQ((std::vector<std::vector<int>>{{10, 10, 10, 10}, {10, 200, 200, 10}, {10, 100, 100, 10}}), Canvas());
}

// The average of the three channels is truncated: (10 + 20 + 31) / 3 = 20 = 0x14, (255 + 255 +
// 254) / 3 = 254 = 0xFE, and 2 / 3 = 0.
TEST_F(EffectTest, GreyscaleAveragesTheChannels) {
    Bitmap* p = Effect_Picture(source_);
    Bitmap_CreateBlank(p, 3, 1);
    const uint8_t bytes[9] = {10, 20, 31, 255, 255, 254, 0, 0, 2};
    std::memcpy(Bitmap_Row(p, 0), bytes, 9);
    Effect_Greyscale(source_);
    EXPECT_EQ((Rows{{0x141414, 0xFEFEFE, 0x000000}}), Colours(p));
}

// Copying takes the mode, the name and both pictures but not the transition. The copy's blend
// therefore reports transition 0 and uses the phase as given: 0.001 gives c = 0, so the result is
// screen's B alone, 192.
TEST_F(EffectTest, CopyTakesModeNamePicturesButNotTheTransition) {
    Effect_SetBlendMode(source_, BLEND_SCREEN);
    Effect_SetTransition(source_, TRANSITION_TRIANGLE);
    Effect_SetName(source_, "Pulse");
    Single(source_, 33, 44);
    Single(result_, 1, 2);
    ASSERT_EQ(1, Effect_Copy(result_, source_));
    EXPECT_EQ(33, Result());
    EXPECT_EQ(44, ResultAlpha());
    EXPECT_EQ(1, Effect_Exists(result_));
    // The copy blends as a screen: its transition is still the unset one.
    Single(target_, 128);
    Single(source_, 128);
    capture_.clear();
    Effect_Blend(result_, 0.001, target_, source_);
    EXPECT_EQ(192, Result());
    EXPECT_EQ("Unknown transition mode (0)\n", capture_.text());
    // Pictures of the copy are its own.
    Single(source_, 5);
    // Copying a source without alpha leaves the copy without alpha as well, even though result_
    // had one before.
    ASSERT_EQ(1, Effect_Copy(result_, source_));
    EXPECT_EQ(0, Bitmap_Exists(Effect_Alpha(result_)));
    // After target_ takes result_'s picture, refilling result_ leaves target_ at 5, so target_
    // holds pixels of its own.
    ASSERT_EQ(1, Effect_SetPictures(target_, Effect_Picture(result_), nullptr));
    Fill(Effect_Picture(result_), 1, 1, 9);
    EXPECT_EQ(5, At(Effect_Picture(target_), 0, 0));
}

}  // namespace
