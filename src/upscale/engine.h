#pragma once
// The outside neural engine, started once per image.
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.h"
#include "upscale/app_context.h"

namespace velmora::upscale {

Status run_engine(const AppContext& context, const std::filesystem::path& input_path,
                  const std::filesystem::path& temp_path, const std::string& model, std::uint8_t scale);

}  // namespace velmora::upscale
