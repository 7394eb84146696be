// Effect objects: blends, overlay, alpha drawing and greyscale on 24-bit pictures.
//
// Each blend works a row at a time: the rows of both pictures are first laid into scratch
// rows of the result's width (zero past a picture's edge, alpha 0 there), so the per-mode
// loops run over plain arrays with no test per pixel and one loop per mode.
#include "skin/effect.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "runtime/memory.h"
#include "runtime/text.h"
#include "runtime/random.h"
#include "runtime/thread.h"

static const char* const kCoreSource = "effect";
extern const char EffectClass[] = "effect";

struct Effect {
    ClassHandle classHandle;
    char name[EFFECT_NAME + 1];
    int blendMode;
    int transition;
    Random* random;
    Bitmap* picture;
    Bitmap* alpha;
};
CORE_TAG_FIRST(Effect);

namespace {

// --- Blend operators B(t, s), integer arithmetic, results 0..255 --------------------------
struct Opacity {
    static int B(int, int s) { return s; }
};
struct Lighten {
    static int B(int t, int s) { return std::max(t, s); }
};
struct Darken {
    static int B(int t, int s) { return std::min(t, s); }
};
struct Difference {
    static int B(int t, int s) { return t > s ? t - s : s - t; }
};
struct Screen {
    static int B(int t, int s) { return 255 - (((255 - t) * (255 - s)) >> 8); }
};
struct Multiply {
    static int B(int t, int s) { return (t * s) >> 8; }
};
struct Exclusion {
    static int B(int t, int s) { return std::min(255, s + t - 2 * ((t * s) >> 8)); }
};
struct ColorDodge {
    static int B(int t, int s) { return t == 255 ? 255 : std::min(255, (s << 8) / (255 - t)); }
};

// One output row of n channel bytes from the target and source rows at weight c (0..255).
template <class Op>
void MixRow(uint8_t* out, const uint8_t* t, const uint8_t* s, int n, int c) {
    if (c == 0) {
        for (int i = 0; i < n; ++i) out[i] = uint8_t(Op::B(t[i], s[i]));
    } else if (c == 255) {
        std::memmove(out, t, size_t(n));
    } else {
        const int k = 255 - c;
        for (int i = 0; i < n; ++i) out[i] = uint8_t((c * t[i] + k * Op::B(t[i], s[i])) >> 8);
    }
}

typedef void (*MixFunction)(uint8_t*, const uint8_t*, const uint8_t*, int, int);

MixFunction MixFor(int mode) {
    switch (mode) {
        case BLEND_NONE:
        case BLEND_OPACITY: return MixRow<Opacity>;
        case BLEND_LIGHTEN: return MixRow<Lighten>;
        case BLEND_DARKEN: return MixRow<Darken>;
        case BLEND_DIFFERENCE: return MixRow<Difference>;
        case BLEND_SCREEN: return MixRow<Screen>;
        case BLEND_MULTIPLY: return MixRow<Multiply>;
        case BLEND_EXCLUSION: return MixRow<Exclusion>;
        case BLEND_COLORDODGE: return MixRow<ColorDodge>;
        default: return nullptr;
    }
}

// The scratch rows of one output row: channels and alphas of both pictures at the result's
// width.
struct Rows {
    std::vector<uint8_t> t, s, at, as, alpha;
    explicit Rows(int width)
        : t(size_t(3) * width), s(size_t(3) * width), at(size_t(width)), as(size_t(width)), alpha(size_t(3) * width) {}
};

int Width(const Bitmap* b) {
    int w = 0;
    Bitmap_GetSize(b, &w, nullptr, nullptr);
    return Bitmap_Exists(b) ? w : 0;
}
int Height(const Bitmap* b) {
    int h = 0;
    Bitmap_GetSize(b, nullptr, &h, nullptr);
    return Bitmap_Exists(b) ? h : 0;
}

// Row y (from the top) of the picture into dst (3 * width bytes), zero past its edges.
void LayChannels(uint8_t* dst, const Bitmap* picture, int y, int width) {
    const int pw = std::min(Width(picture), width);
    int copied = 0;
    if (y < Height(picture) && pw > 0) {
        std::memcpy(dst, Bitmap_RowConst(picture, y), size_t(3) * pw);
        copied = 3 * pw;
    }
    std::memset(dst + copied, 0, size_t(3) * width - copied);
}

// The alphas of row y: the alpha picture's first byte per pixel inside the picture (255 where
// there is no alpha picture or it does not reach), 0 outside the picture.
void LayAlphas(uint8_t* dst, const Effect* e, int y, int width) {
    const int pw = y < Height(e->picture) ? std::min(Width(e->picture), width) : 0;
    int covered = 0;
    if (pw > 0 && y < Height(e->alpha)) {
        covered = std::min(pw, Width(e->alpha));
        const uint8_t* a = Bitmap_RowConst(e->alpha, y);
        for (int x = 0; x < covered; ++x) dst[x] = a[3 * x];
    }
    std::memset(dst + covered, 255, size_t(pw - covered));
    std::memset(dst + pw, 0, size_t(width - pw));
}

// Alpha values written into all three bytes of a pixel of the alpha picture.
void PutAlphas(uint8_t* out, const uint8_t* alpha, int width) {
    for (int x = 0; x < width; ++x) out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = alpha[x];
}

// The result's pictures at width x height. When the result is also an input and must change
// size, the rows go to fresh pictures that replace the result's at the end, so no input is
// freed while it is read.
struct Output {
    Effect* result;
    Bitmap* picture;
    Bitmap* alpha;
    bool scratch;
    Output(Effect* r, const Effect* a, const Effect* b, int width, int height) : result(r) {
        const bool aliased = r == a || r == b;
        scratch = aliased && (Width(r->picture) != width || Height(r->picture) != height ||
                              Width(r->alpha) != width || Height(r->alpha) != height);
        if (scratch) {
            Bitmap_Create(&picture);
            Bitmap_Create(&alpha);
        } else {
            picture = r->picture;
            alpha = r->alpha;
        }
        Bitmap_CreateBlank(picture, width, height);
        Bitmap_CreateBlank(alpha, width, height);
    }
    ~Output() {
        if (!scratch) return;
        Bitmap_Swap(result->picture, picture);
        Bitmap_Swap(result->alpha, alpha);
        Bitmap_Delete(&picture);
        Bitmap_Delete(&alpha);
    }
};

void CopyPictures(Effect* to, const Effect* from) {
    if (to == from) return;
    Bitmap_Copy(to->picture, from->picture);
    if (Bitmap_Exists(from->alpha))
        Bitmap_Copy(to->alpha, from->alpha);
    else
        Bitmap_Clear(to->alpha);
}

// Lays the rows of both pictures and their alphas out at the result's size (the larger width
// and height) and hands each to the row function with the result's rows.
template <class RowFunction>
int ForEachRow(Effect* r, const Effect* t, const Effect* s, RowFunction row) {
    const int width = std::max(Width(t->picture), Width(s->picture));
    const int height = std::max(Height(t->picture), Height(s->picture));
    if (width == 0 || height == 0) {
        Bitmap_Clear(r->picture);
        Bitmap_Clear(r->alpha);
        return 1;
    }
    Rows rows(width);
    Output out(r, t, s, width, height);
    for (int y = 0; y < height; ++y) {
        LayChannels(rows.t.data(), t->picture, y, width);
        LayChannels(rows.s.data(), s->picture, y, width);
        LayAlphas(rows.at.data(), t, y, width);
        LayAlphas(rows.as.data(), s, y, width);
        row(rows, width, Bitmap_Row(out.picture, y), Bitmap_Row(out.alpha, y));
    }
    return 1;
}

int Compose(Effect* r, const Effect* t, const Effect* s, int c, MixFunction mix) {
    const int k = 255 - c;
    return ForEachRow(r, t, s, [&](Rows& rows, int width, uint8_t* o, uint8_t* oa) {
        mix(o, rows.t.data(), rows.s.data(), 3 * width, c);
        uint8_t* alpha = rows.at.data();  // reused for the result's alphas
        if (c == 0) {
            std::memcpy(alpha, rows.as.data(), size_t(width));
        } else if (c != 255) {
            for (int x = 0; x < width; ++x) alpha[x] = uint8_t((c * rows.at[x] + k * rows.as[x]) >> 8);
        }
        PutAlphas(oa, alpha, width);
    });
}

// Blend mode 1: the target laid over the source by the target's alpha, faded towards the
// source alone as the phase goes to 1.
int Overlay(Effect* r, double x, const Effect* t, const Effect* s) {
    const int d = int(x * 255);
    const int k = 255 - d;
    return ForEachRow(r, t, s, [&](Rows& rows, int width, uint8_t* o, uint8_t* oa) {
        const uint8_t* tv = rows.t.data();
        const uint8_t* sv = rows.s.data();
        const uint8_t* w = rows.at.data();
        if (d == 255) {
            std::memcpy(o, sv, size_t(3) * width);
        } else if (d == 0) {
            for (int x = 0; x < width; ++x) {
                const int a = w[x], na = 255 - a;
                for (int i = 3 * x; i < 3 * x + 3; ++i) o[i] = uint8_t(((na * sv[i]) >> 8) + ((a * tv[i]) >> 8));
            }
        } else {
            for (int x = 0; x < width; ++x) {
                const int a = w[x], na = 255 - a;
                for (int i = 3 * x; i < 3 * x + 3; ++i) {
                    const int v = ((na * sv[i]) >> 8) + ((a * tv[i]) >> 8);
                    o[i] = uint8_t((k * v + d * sv[i]) >> 8);
                }
            }
        }
        uint8_t* alpha = rows.as.data();
        if (d != 0 && d != 255)
            for (int i = 0; i < width; ++i) alpha[i] = uint8_t((255 * alpha[i]) >> 8);
        PutAlphas(oa, alpha, width);
    });
}

}  // namespace

int Effect_Create(Effect** effect) noexcept {
    CORE_CHECK_POINTER(effect);
    Effect* e = MEMORY_NEW(Effect, EffectClass);
    Random_Create(&e->random);
    Random_Seed(e->random, uint32_t(uint64_t(Clock_Seconds() * 1000.0)));
    Bitmap_Create(&e->picture);
    Bitmap_Create(&e->alpha);
    *effect = e;
    return 1;
}

void Effect_Delete(Effect** effect) noexcept {
    CORE_CHECK_POINTER(effect);
    Effect* e = *effect;
    if (!e) return;
    CORE_CHECK_CLASS(e, EffectClass);
    Random_Delete(&e->random);
    Bitmap_Delete(&e->picture);
    Bitmap_Delete(&e->alpha);
    MEMORY_FREE(e, sizeof(Effect));
    *effect = nullptr;
}

void Effect_SetName(Effect* effect, const char* name) noexcept {
    CORE_CHECK_CLASS(effect, EffectClass);
    Text_Copy(effect->name, name ? name : "", EFFECT_NAME + 1);   // cut, always terminated
}

void Effect_SetBlendMode(Effect* effect, int mode) noexcept {
    CORE_CHECK_CLASS(effect, EffectClass);
    effect->blendMode = mode;
}

void Effect_SetTransition(Effect* effect, int transition) noexcept {
    CORE_CHECK_CLASS(effect, EffectClass);
    effect->transition = transition;
}

void Effect_SeedRandom(Effect* effect, uint32_t seed) noexcept {
    CORE_CHECK_CLASS(effect, EffectClass);
    Random_Seed(effect->random, seed);
}

int Effect_SetPictures(Effect* effect, const Bitmap* picture, const Bitmap* alpha) noexcept {
    CORE_CHECK_CLASS(effect, EffectClass);
    int ok = 1;
    if (picture)
        ok = Bitmap_Copy(effect->picture, picture);
    else
        Bitmap_Clear(effect->picture);
    if (alpha)
        ok &= Bitmap_Copy(effect->alpha, alpha);
    else
        Bitmap_Clear(effect->alpha);
    return ok;
}

Bitmap* Effect_Picture(Effect* effect) noexcept {
    CORE_CHECK_CLASS(effect, EffectClass);
    return effect->picture;
}

Bitmap* Effect_Alpha(Effect* effect) noexcept {
    CORE_CHECK_CLASS(effect, EffectClass);
    return effect->alpha;
}

int Effect_Exists(const Effect* effect) noexcept {
    CORE_CHECK_CLASS(effect, EffectClass);
    return Bitmap_Exists(effect->picture);
}

int Effect_Copy(Effect* target, const Effect* source) noexcept {
    CORE_CHECK_CLASS(target, EffectClass);
    CORE_CHECK_CLASS(source, EffectClass);
    if (target == source) return 1;
    target->blendMode = source->blendMode;
    std::memcpy(target->name, source->name, sizeof target->name);
    CopyPictures(target, source);
    return 1;
}

void Effect_Greyscale(Effect* effect) noexcept {
    CORE_CHECK_CLASS(effect, EffectClass);
    const int width = Width(effect->picture), height = Height(effect->picture);
    for (int y = 0; y < height; ++y) {
        uint8_t* p = Bitmap_Row(effect->picture, y);
        for (int x = 0; x < width; ++x, p += 3) p[0] = p[1] = p[2] = uint8_t((p[0] + p[1] + p[2]) / 3);
    }
}

int Effect_Blend(Effect* result, double phase, const Effect* target, const Effect* source) noexcept {
    CORE_CHECK_CLASS(result, EffectClass);
    CORE_CHECK_CLASS(target, EffectClass);
    CORE_CHECK_CLASS(source, EffectClass);
    // Written so that NaN fails the first test and becomes 0.
    double x = phase >= 0.0 ? std::min(phase, 1.0) : 0.0;
    if (result->blendMode == BLEND_OVERLAY) return Overlay(result, x, target, source);
    if (x == 1.0) {
        CopyPictures(result, target);
        return 1;
    }
    if (x == 0.0) {
        CopyPictures(result, source);
        return 1;
    }
    const Effect* t = target;
    const Effect* s = source;
    switch (result->transition) {
        case TRANSITION_SQUARE: x = x < 0.5 ? 0.0 : 1.0; break;
        case TRANSITION_SAWTOOTH: break;
        case TRANSITION_TRIANGLE:
            if (x > 0.5) {
                x = 2.0 * x - 1.0;
            } else {
                x = 1.0 - 2.0 * x;
                std::swap(t, s);
            }
            break;
        case TRANSITION_RANDOM: x = double(Random_Next(result->random) % 1000) / 1000.0; break;
        default: Debug_Print("Unknown transition mode (%d)\n", result->transition); break;
    }
    if (result->blendMode == BLEND_NONE) x = x < 0.5 ? 0.0 : 1.0;
    const MixFunction mix = MixFor(result->blendMode);
    if (!mix) {
        Debug_Print("Unknown blending mode (%d)\n", result->blendMode);
        return 0;
    }
    const int c = std::clamp(int(x * 255.0), 0, 255);
    return Compose(result, t, s, c, mix);
}

void Effect_Draw(const Effect* effect, Bitmap* target, int x, int y) noexcept {
    CORE_CHECK_CLASS(effect, EffectClass);
    const Bitmap* picture = effect->picture;
    const int pw = Width(picture), ph = Height(picture);
    const int tw = Width(target), th = Height(target);
    // The part of the picture inside the target, in the picture's own coordinates; 64-bit so
    // positions near the int limits cannot overflow.
    const int x0 = int(std::max<int64_t>(0, -int64_t(x)));
    const int y0 = int(std::max<int64_t>(0, -int64_t(y)));
    const int x1 = int(std::min<int64_t>(pw, int64_t(tw) - x));
    const int y1 = int(std::min<int64_t>(ph, int64_t(th) - y));
    if (x0 >= x1 || y0 >= y1) return;
    const int n = x1 - x0;
    const bool withAlpha = Bitmap_Exists(effect->alpha);
    std::vector<uint8_t> alphas(withAlpha ? size_t(n) : 0);
    const int aw = Width(effect->alpha), ah = Height(effect->alpha);
    for (int sy = y0; sy < y1; ++sy) {
        const uint8_t* src = Bitmap_RowConst(picture, sy) + 3 * x0;
        uint8_t* dst = Bitmap_Row(target, y + sy) + 3 * (int64_t(x) + x0);
        if (!withAlpha) {
            std::memcpy(dst, src, size_t(3) * n);
            continue;
        }
        // Alphas of this row; 255 where the alpha picture does not reach.
        int covered = 0;
        if (sy < ah) {
            covered = std::clamp(aw - x0, 0, n);
            const uint8_t* a = Bitmap_RowConst(effect->alpha, sy) + 3 * x0;
            for (int i = 0; i < covered; ++i) alphas[i] = a[3 * i];
        }
        std::memset(alphas.data() + covered, 255, size_t(n - covered));
        // Runs of equal alpha: skipped, copied, or mixed with one weight.
        for (int i = 0; i < n;) {
            const int a = alphas[i];
            int j = i + 1;
            while (j < n && alphas[j] == a) ++j;
            if (a == 255) {
                std::memcpy(dst + 3 * i, src + 3 * i, size_t(3) * (j - i));
            } else if (a != 0) {
                const int k = 255 - a;
                for (int b = 3 * i; b < 3 * j; ++b) dst[b] = uint8_t((dst[b] * k + src[b] * a) >> 8);
            }
            i = j;
        }
    }
}
