/*
 * Turns the text of a Vulkan summary into one chosen device. Lines after the "Devices:" heading
 * fill a record for each GPU header, and the records then compete by their type's position in a
 * fixed table. Nothing is kept between calls.
 */
#include "engine/vulkan_summary.h"

#include <array>
#include <vector>

#include "base/utf8.h"
#include "platform/tool_text.h"

namespace velmora::engine {
namespace {

// Row order is the preference: rank() returns the index, so moving a row changes which device
// wins.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kTypes = {{
    {"PHYSICAL_DEVICE_TYPE_DISCRETE_GPU", "discrete_gpu"},
    {"PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU", "integrated_gpu"},
    {"PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU", "virtual_gpu"},
    {"PHYSICAL_DEVICE_TYPE_CPU", "cpu"},
}};

// A type missing from the table, such as "other", gets 4 and so loses to "cpu" at 3.
std::size_t rank(std::string_view type) {
    for (std::size_t i = 0; i < kTypes.size(); ++i) {
        if (kTypes[i].second == type) return i;
    }
    return kTypes.size();
}

std::string type_name(std::string_view value) {
    // Older tools print the number after the name: "PHYSICAL_DEVICE_TYPE_CPU (4)".
    value = value.substr(0, value.find(' '));
    for (const auto& [printed, name] : kTypes) {
        if (value == printed) return std::string(name);
    }
    return "other";
}

}  // namespace

std::optional<VulkanDevice> pick_vulkan_device(std::string_view summary) {
    // The views below all point into this copy, so it must outlive the loop.
    const std::string text = to_valid_utf8(summary);
    std::vector<VulkanDevice> devices;
    bool in_devices = false;
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto feed = rest.find('\n');
        const std::string_view raw = rest.substr(0, feed);
        // A last line without a newline needs its own case: npos + 1 wraps to 0 and the loop would
        // never end.
        rest = feed == std::string_view::npos ? std::string_view{} : rest.substr(feed + 1);
        const std::string_view line = platform::trim_white_space(raw);
        if (line == "Devices:") {
            in_devices = true;
            continue;
        }
        if (!in_devices) continue;
        // Each device starts with "GPU0:", "GPU1:", ... and lists "key = value" lines.
        if (line.starts_with("GPU") && line.ends_with(':')) {
            devices.push_back({});
            continue;
        }
        const auto equals = line.find('=');
        // A key before the first GPU header has no record to go to, and back() on an empty vector
        // is undefined.
        if (devices.empty() || equals == std::string_view::npos) continue;
        const std::string_view key = platform::trim_white_space(line.substr(0, equals));
        const std::string_view value = platform::trim_white_space(line.substr(equals + 1));
        if (key == "deviceName") devices.back().name = std::string(value);
        if (key == "deviceType") devices.back().type = type_name(value);
    }
    std::optional<VulkanDevice> best;
    for (VulkanDevice& device : devices) {
        if (device.name.empty()) continue;
        if (device.type.empty()) device.type = "other";
        // The strict comparison keeps the earlier of two equals: with two discrete cards, both
        // rank 0, the first listed stays.
        if (!best || rank(device.type) < rank(best->type)) best = std::move(device);
    }
    return best;
}

}  // namespace velmora::engine
