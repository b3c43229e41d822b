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
void weighted_rows(const float* base, std::size_t stride, std::uint32_t taps, const float* weights, std::size_t n,
                   float* out);

// Pixels [j0, j1) of the horizontal pass over interleaved f32 pixels of 3 or 4 channels: pixel j
// sums count[j] inputs from first[j] - lo with weights[offset[j] ...], in that order, each
// channel as the scalar code does; into sums[j * channels ...]. With 3 channels one float past
// the inputs read and past sums[j1 * 3] written must lie inside their buffers.
void pixel_taps(const float* inter, unsigned channels, const std::uint32_t* first, const std::uint32_t* count,
                const std::uint32_t* offset, const float* weights, std::uint32_t lo, std::uint32_t j0, std::uint32_t j1,
                float* sums);

// The horizontal pass's final step: clamped to the sample range, rounded to nearest with halves
// away from zero; float samples are copied as they are.
void to_samples(const float* in, std::size_t n, std::uint8_t* out);
void to_samples(const float* in, std::size_t n, std::uint16_t* out);
void to_samples(const float* in, std::size_t n, float* out);

// Rgb8 pixels to Rgba8 with alpha 255.
void expand_rgb8_to_rgba8(const std::uint8_t* rgb, std::size_t pixels, std::uint8_t* rgba);

}  // namespace velmora::image::simd
