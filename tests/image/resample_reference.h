/*
 * Computes the expected pixels for the resampling and overlay tests and supplies their random
 * input and their comparison. A resize is separable: one output coordinate becomes a run of source
 * indices with normalised weights, applied down the columns first, then along the rows of the
 * float intermediate, and converted to the stored sample type at the very end. Since results are
 * compared byte for byte, the order of the float operations is part of the result: regrouping a
 * sum or swapping the passes can change the last bit.
 */
#pragma once
// A deliberately plain resampler and compositor written straight from the formulas, with a
// whole-image f32 intermediate, one pixel at a time. The fast code must match it bit for bit.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "image/raster_image.h"
#include "image/resample.h"

namespace velmora::test::reference {

using image::PixelLayout;
using image::RasterImage;
using image::ResampleKernel;

// Normalised sinc, sin(pi t) / (pi t); zero is handled apart because 0 / 0 would give NaN at the
// kernel's peak.
inline float sinc(float t) {
    if (t == 0.0f) return 1.0f;
    const float a = t * 3.1415927f;
    return std::sin(a) / a;
}

// x is a distance in kernel units, zero at the centre. A kernel other than lanczos3 is taken as
// the triangle, where x = 0.25 gives 0.75.
inline float kernel_at(ResampleKernel k, float x) {
    if (k == ResampleKernel::lanczos3) return std::fabs(x) < 3.0f ? sinc(x) * sinc(x / 3.0f) : 0.0f;
    return std::fabs(x) < 1.0f ? 1.0f - std::fabs(x) : 0.0f;
}

struct Window {
    std::int64_t first = 0;
    std::vector<float> weights;
};

// Weights for output o of m from n source pixels. Triangle, n = 4, m = 2, o = 0: ratio 2, support
// 2, centre 1, so the range -1 to 3 is cut to 0 to 3; the weights 0.75, 0.75, 0.25 are divided by
// 1.75. n and m must not be zero.
inline Window window(ResampleKernel k, std::uint32_t n, std::uint32_t m, std::uint32_t o) {
    const float radius = k == ResampleKernel::lanczos3 ? 3.0f : 1.0f;
    const float ratio = (float)n / (float)m;
    // When reducing, the kernel is stretched by the ratio so that source pixels between output
    // centres still count; when enlarging it keeps its own width.
    const float s = ratio < 1.0f ? 1.0f : ratio;
    const float support = radius * s;
    const float c = ((float)o + 0.5f) * ratio;
    std::int64_t i0 = (std::int64_t)std::floor(c - support);
    i0 = std::clamp<std::int64_t>(i0, 0, (std::int64_t)n - 1);
    std::int64_t i1 = (std::int64_t)std::ceil(c + support);
    i1 = std::clamp<std::int64_t>(i1, i0 + 1, n);
    Window win;
    win.first = i0;
    float sum = 0.0f;
    for (std::int64_t i = i0; i < i1; ++i) {
        // Pixel i has its centre at i + 0.5, hence the half taken from c.
        const float w = kernel_at(k, ((float)i - (c - 0.5f)) / s);
        win.weights.push_back(w);
        sum = sum + w;
    }
    // Normalising keeps a flat area flat, also at the borders where the window was cut.
    for (float& w : win.weights) w = w / sum;
    return win;
}

inline float get(const RasterImage& img, std::size_t index) {
    switch (image::bytes_per_sample(img.layout())) {
        case 1: return (float)img.samples<std::uint8_t>()[index];
        case 2: return (float)img.samples<std::uint16_t>()[index];
        default: return img.samples<float>()[index];
    }
}

inline void put(RasterImage& img, std::size_t index, float t) {
    switch (image::bytes_per_sample(img.layout())) {
        // Lanczos has negative lobes and can overshoot, so the value is clamped before the cast;
        // std::round takes halves away from zero, so 2.5 becomes 3.
        case 1: img.samples<std::uint8_t>()[index] = (std::uint8_t)std::round(std::clamp(t, 0.0f, 255.0f)); break;
        case 2: img.samples<std::uint16_t>()[index] = (std::uint16_t)std::round(std::clamp(t, 0.0f, 65535.0f)); break;
        default: img.samples<float>()[index] = t; break;
    }
}

inline RasterImage resample(const RasterImage& src, std::uint32_t w, std::uint32_t h, ResampleKernel k) {
    const std::uint32_t sw = src.width(), sh = src.height();
    const unsigned ch = src.channels();
    // Without this shortcut the kernel would run even at ratio 1, and sinc at whole numbers is not
    // exactly zero in f32, so samples could change.
    if (w == sw && h == sh) return src.clone();
    std::vector<float> mid(std::size_t{sw} * h * 4, 0.0f);
    for (std::uint32_t y = 0; y < h; ++y) {
        const Window win = window(k, sh, h, y);
        for (std::uint32_t x = 0; x < sw; ++x) {
            for (unsigned c = 0; c < ch; ++c) {
                float t = 0.0f;
                for (std::size_t i = 0; i < win.weights.size(); ++i) {
                    const std::size_t row = (std::size_t)win.first + i;
                    t = t + get(src, (row * sw + x) * ch + c) * win.weights[i];
                }
                mid[((std::size_t)y * sw + x) * 4 + c] = t;
            }
        }
    }
    RasterImage out(w, h, src.layout());
    for (std::uint32_t x = 0; x < w; ++x) {
        const Window win = window(k, sw, w, x);
        for (std::uint32_t y = 0; y < h; ++y) {
            for (unsigned c = 0; c < ch; ++c) {
                float t = 0.0f;
                for (std::size_t i = 0; i < win.weights.size(); ++i) {
                    const std::size_t col = (std::size_t)win.first + i;
                    t = t + mid[((std::size_t)y * sw + col) * 4 + c] * win.weights[i];
                }
                put(out, ((std::size_t)y * w + x) * ch + c, t);
            }
        }
    }
    return out;
}

// One output sample of resample(src, w, h, k), computed from its two windows alone.
inline float sample(const RasterImage& src, std::uint32_t w, std::uint32_t h, ResampleKernel k, std::uint32_t x,
                    std::uint32_t y, unsigned c) {
    const unsigned ch = src.channels();
    const Window vy = window(k, src.height(), h, y);
    const Window hx = window(k, src.width(), w, x);
    float t = 0.0f;
    // Columns outside, rows inside: each v is what resample() would hold in mid, and the additions
    // run in the same order, so the bits agree.
    for (std::size_t j = 0; j < hx.weights.size(); ++j) {
        const std::size_t col = (std::size_t)hx.first + j;
        float v = 0.0f;
        for (std::size_t i = 0; i < vy.weights.size(); ++i) {
            const std::size_t row = (std::size_t)vy.first + i;
            v = v + get(src, (row * src.width() + col) * ch + c) * vy.weights[i];
        }
        t = t + v * hx.weights[j];
    }
    RasterImage one(1, 1, src.layout());
    put(one, 0, t);
    return get(one, 0);
}

inline void overlay(RasterImage& canvas, const RasterImage& tile, std::uint32_t x, std::uint32_t y) {
    for (std::uint32_t ty = 0; ty < tile.height() && y + ty < canvas.height(); ++ty) {
        for (std::uint32_t tx = 0; tx < tile.width() && x + tx < canvas.width(); ++tx) {
            const std::uint8_t* t = tile.row(ty) + std::size_t{tx} * 4;
            std::uint8_t* c = canvas.row(y + ty) + std::size_t{x + tx} * 4;
            if (t[3] == 0) continue;
            if (t[3] == 255) {
                for (int i = 0; i < 4; ++i) c[i] = t[i];
                continue;
            }
            const float at = t[3] / 255.0f, ac = c[3] / 255.0f;
            const float a = at + ac - at * ac;
            if (a == 0.0f) continue;
            for (int i = 0; i < 3; ++i) {
                const float ct = t[i] / 255.0f, cc = c[i] / 255.0f;
                // The cast truncates. Tile colour 200 at alpha 128 over canvas colour 100 at alpha
                // 255: 200 * 0.502 + 100 * 0.498 is about 150.2, stored as 150.
                c[i] = (std::uint8_t)(255.0f * ((ct * at + cc * ac * (1.0f - at)) / a));
            }
            c[3] = (std::uint8_t)(255.0f * a);
        }
    }
}

// Random samples over the whole range; alpha is often 0 or 255 and otherwise anything.
inline RasterImage random_image(std::uint32_t w, std::uint32_t h, PixelLayout layout, std::uint32_t seed) {
    RasterImage img(w, h, layout);
    std::mt19937 rng(seed);
    const unsigned ch = img.channels();
    const std::size_t n = std::size_t{w} * h * ch;
    for (std::size_t i = 0; i < n; ++i) {
        const bool alpha = image::has_alpha(layout) && i % ch == ch - 1;
        const unsigned pick = rng() % 4;
        const float unit = alpha && pick == 0 ? 0.0f : alpha && pick == 1 ? 1.0f : (rng() % 100001) / 100000.0f;
        switch (image::bytes_per_sample(layout)) {
            case 1: img.samples<std::uint8_t>()[i] = (std::uint8_t)std::lround(unit * 255.0f); break;
            case 2: img.samples<std::uint16_t>()[i] = (std::uint16_t)std::lround(unit * 65535.0f); break;
            // Float colours run from -0.25 to 1.25, beyond the unit range, while alpha stays
            // within 0 to 1.
            default: img.samples<float>()[i] = alpha ? unit : unit * 1.5f - 0.25f; break;
        }
    }
    return img;
}

// Compares bytes, so -0.0 differs from 0.0 and a NaN equals the same NaN, unlike a float
// comparison.
inline bool same_pixels(const RasterImage& a, const RasterImage& b) {
    return a.width() == b.width() && a.height() == b.height() && a.layout() == b.layout() &&
           (a.size_bytes() == 0 || std::memcmp(a.data(), b.data(), a.size_bytes()) == 0);
}

}  // namespace velmora::test::reference
