// Effect objects: a picture with an optional alpha picture (a 24-bit picture whose first
// byte of each pixel is the alpha), blended with another by a phase under a transition shape
// and a blend mode, drawn onto pictures with alpha and clipping.
//
// Pixel positions are counted from the top-left corner of each picture: pictures of unequal
// size are laid over each other at their top-left corners, and a draw position (x, y) is the
// effect's top-left corner in the target, counted from the target's top.
#pragma once

#include <cstdint>

#include "runtime/core.h"
#include "skin/bitmap.h"

inline constexpr int EFFECT_NAME = 80;

// Blend modes.
enum : int {
    BLEND_NONE = 0,
    BLEND_OVERLAY = 1,
    BLEND_OPACITY = 2,
    BLEND_LIGHTEN = 3,
    BLEND_DARKEN = 4,
    BLEND_DIFFERENCE = 5,
    BLEND_SCREEN = 6,
    BLEND_MULTIPLY = 7,
    BLEND_EXCLUSION = 8,
    BLEND_COLORDODGE = 9,
};

// Transition shapes.
enum : int {
    TRANSITION_SQUARE = 1,
    TRANSITION_SAWTOOTH = 2,
    TRANSITION_TRIANGLE = 3,
    TRANSITION_RANDOM = 4,
};

struct Effect;
extern const char EffectClass[];

// A new effect: no pictures, blend mode 0, transition 0, its random source seeded with the
// tick clock in milliseconds.
int Effect_Create(Effect** effect) noexcept;
void Effect_Delete(Effect** effect) noexcept;

void Effect_SetName(Effect* effect, const char* name) noexcept;
void Effect_SetBlendMode(Effect* effect, int mode) noexcept;
void Effect_SetTransition(Effect* effect, int transition) noexcept;
// Reseeds the random source of the random transition (tests, repeatable runs).
void Effect_SeedRandom(Effect* effect, uint32_t seed) noexcept;
// Copies of the pictures; a null alpha removes the alpha picture.
int Effect_SetPictures(Effect* effect, const Bitmap* picture, const Bitmap* alpha) noexcept;
// The effect's own pictures, to decode into or read. The alpha picture exists only when the
// image has alpha.
Bitmap* Effect_Picture(Effect* effect) noexcept;
Bitmap* Effect_Alpha(Effect* effect) noexcept;
// An effect exists when it has a picture.
int Effect_Exists(const Effect* effect) noexcept;
// The target takes the source's blend mode, name and pictures.
int Effect_Copy(Effect* target, const Effect* source) noexcept;
// Every pixel of the picture becomes the average of its channels.
void Effect_Greyscale(Effect* effect) noexcept;

// Blends source and target into result by the phase (limited to 0..1; NaN is 0) under the
// result's transition and blend mode. The result may be the source or the target. The
// overlay (mode 1) lays the target over the source by the target's own alpha at phase 0 and
// shows the source alone at phase 1; it takes no transition.
// 0 when the blend mode is unknown (the result is left as it was).
int Effect_Blend(Effect* result, double phase, const Effect* target, const Effect* source) noexcept;

// Draws the effect onto the picture with its top-left corner at (x, y) counted from the
// picture's top-left; whatever falls outside the picture, on any side, is left out.
void Effect_Draw(const Effect* effect, Bitmap* target, int x, int y) noexcept;
