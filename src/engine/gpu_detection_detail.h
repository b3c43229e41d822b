#pragma once
// detect_gpu with the Vulkan driver manifest folders given, so they can be replaced in tests.
#include <filesystem>
#include <span>

#include "engine/app_context.h"
#include "wire/records.h"

namespace velmora::engine {

wire::GpuInfo detect_gpu_with(const AppContext& context, std::span<const std::filesystem::path> manifest_dirs);

}  // namespace velmora::engine
