#pragma once
// The probes with their time limits and the Vulkan driver manifest folders given, so that tests
// can replace them.
#include <chrono>
#include <filesystem>
#include <span>

#include "engine/app_context.h"
#include "platform/cancel_token.h"
#include "wire/records.h"

namespace velmora::engine {

struct ProbeLimits {
    std::chrono::milliseconds nvidia_smi;
    std::chrono::milliseconds vulkaninfo;
    std::chrono::milliseconds engine;
};

// nvidia-smi and vulkaninfo may set up every card and driver when first asked (seconds on a
// machine with several cards); the engine prints its usage before it touches any device.
inline constexpr ProbeLimits kProbeLimits{std::chrono::seconds(10), std::chrono::seconds(10),
                                          std::chrono::seconds(5)};

wire::EngineStatus detect_engine_with(const AppContext& context, platform::CancelToken cancel,
                                      const ProbeLimits& limits);
wire::GpuInfo detect_gpu_with(const AppContext& context, std::span<const std::filesystem::path> manifest_dirs,
                              platform::CancelToken cancel = {}, const ProbeLimits& limits = kProbeLimits);

}  // namespace velmora::engine
