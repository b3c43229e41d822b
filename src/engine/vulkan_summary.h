#pragma once
// The device the engine will run on, read from `vulkaninfo --summary`.
#include <optional>
#include <string>
#include <string_view>

namespace velmora::engine {

struct VulkanDevice {
    std::string name;
    // "discrete_gpu", "integrated_gpu", "virtual_gpu", "cpu" (a software driver such as
    // llvmpipe) or "other".
    std::string type;
};

// Of the devices listed, the one the engine picks by default: a discrete card before an
// integrated one, before a virtual one, before a software driver. None when no device is listed.
std::optional<VulkanDevice> pick_vulkan_device(std::string_view summary);

}  // namespace velmora::engine
