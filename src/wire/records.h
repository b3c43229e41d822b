#pragma once
// The records of one upscale job, a batch and the hardware probes. Plain values.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/name_table.h"
#include "image/output_format.h"

namespace velmora::wire {

enum class FitMode : std::uint8_t { fill_black, crop_center, stretch, none };

// The wire names, in the order messages list them.
inline constexpr std::array<EnumName<FitMode>, 4> kFitModeNames = {{
    {"fill_black", FitMode::fill_black},
    {"crop_center", FitMode::crop_center},
    {"stretch", FitMode::stretch},
    {"none", FitMode::none},
}};

// What a job does with each picture; a single request and a batch request carry the same.
struct JobOptions {
    std::string model;
    std::uint8_t scale = 0;
    std::optional<std::uint32_t> target_size;
    std::optional<FitMode> fit_mode;
    std::optional<image::OutputFormat> output_format;
    std::optional<std::uint8_t> jpg_quality;
    std::optional<bool> force_cpu;
    // Results without the input's profile, EXIF and XMP. Only the terminal asks for it, so it is
    // not part of the messages.
    bool strip_metadata = false;
    friend bool operator==(const JobOptions&, const JobOptions&) = default;
};

// Paths are what the caller named; the pipeline checks them before it touches anything.
struct UpscaleRequest {
    std::filesystem::path input_path;
    std::filesystem::path output_path;
    JobOptions options;
    friend bool operator==(const UpscaleRequest&, const UpscaleRequest&) = default;
};

struct UpscaleResult {
    bool success = false;
    std::filesystem::path output_path;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::optional<std::string> error;
    std::optional<std::string> mode;
    friend bool operator==(const UpscaleResult&, const UpscaleResult&) = default;
};

struct BatchRequest {
    std::vector<std::filesystem::path> input_paths;
    std::filesystem::path output_dir;
    JobOptions options;
    // Not in the record's wire form (the command takes them as arguments of their own):
    // for input i, the folder below output_dir its result goes into (none or empty: output_dir);
    std::vector<std::filesystem::path> output_subdirs;
    // an input whose result is there already as a complete file is not run again.
    bool skip_existing = false;
    friend bool operator==(const BatchRequest&, const BatchRequest&) = default;
};

struct BatchResult {
    std::uint64_t total = 0;
    std::uint64_t success = 0;
    std::uint64_t failed = 0;
    std::vector<UpscaleResult> results;
    std::uint64_t skipped = 0;  // files below the folders given that are hidden or no image
    friend bool operator==(const BatchResult&, const BatchResult&) = default;
};

struct EngineStatus {
    bool available = false;
    std::string name;
    std::string mode;
    friend bool operator==(const EngineStatus&, const EngineStatus&) = default;
};

struct GpuInfo {
    bool has_cuda = false;
    bool has_vulkan = false;
    std::optional<std::string> gpu_name;
    std::optional<std::uint64_t> vram_mb;
    std::string recommended_engine;
    // The Vulkan device the engine runs on, as `vulkaninfo --summary` names it, and its kind
    // ("discrete_gpu", "integrated_gpu", "virtual_gpu", "cpu", "other"); null when none is listed.
    std::optional<std::string> vulkan_device;
    std::optional<std::string> vulkan_device_type;
    friend bool operator==(const GpuInfo&, const GpuInfo&) = default;
};

}  // namespace velmora::wire
