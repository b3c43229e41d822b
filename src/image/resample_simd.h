#pragma once
// Vectorised inner loop of both passes, chosen for the running processor:
// out[k] = sum over t in [0, taps) of base[t * stride + k] * weights[t], for k in [0, n).
// Each sum starts at 0 and adds its products in order of t, as the scalar code does.
#include <cstddef>
#include <cstdint>

namespace velmora::image::simd {

void weighted_rows(const std::uint8_t* base, std::size_t stride, std::uint32_t taps, const float* weights,
                   std::size_t n, float* out);
void weighted_rows(const std::uint16_t* base, std::size_t stride, std::uint32_t taps, const float* weights,
                   std::size_t n, float* out);
void weighted_rows(const float* base, std::size_t stride, std::uint32_t taps, const float* weights,
                   std::size_t n, float* out);

// The horizontal pass's final step: clamped to the sample range, rounded to nearest with halves
// away from zero; float samples are copied as they are.
void to_samples(const float* in, std::size_t n, std::uint8_t* out);
void to_samples(const float* in, std::size_t n, std::uint16_t* out);
void to_samples(const float* in, std::size_t n, float* out);

// Rgb8 pixels to Rgba8 with alpha 255.
void expand_rgb8_to_rgba8(const std::uint8_t* rgb, std::size_t pixels, std::uint8_t* rgba);

}  // namespace velmora::image::simd
