#pragma once
// Enlarges an image file on the processor: 512 x 512 source tiles, Lanczos-3, RGBA8 canvas.
#include <cstdint>
#include <filesystem>

#include "base/result.h"

namespace velmora::upscale {

Status cpu_upscale(const std::filesystem::path& input_path, const std::filesystem::path& output_path,
                   std::uint8_t scale);

}  // namespace velmora::upscale
