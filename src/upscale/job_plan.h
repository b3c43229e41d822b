#pragma once
// A job settled once from its request: every later stage reads the plan and works nothing out again.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "image/image_write.h"
#include "image/metadata.h"
#include "image/output_format.h"
#include "upscale/cpu_upscale.h"
#include "wire/records.h"

namespace velmora::upscale {

// What a request that leaves a setting out gets.
inline constexpr image::OutputFormat kDefaultOutputFormat = image::OutputFormat::jpg;
inline constexpr wire::FitMode kDefaultFitMode = wire::FitMode::fill_black;
inline constexpr std::uint8_t kDefaultQuality = image::kDefaultJpegQuality;

// Who enlarges the picture: the engine when it is there (the processor when it fails), or the
// processor alone.
enum class Upscaler : std::uint8_t { engine_first, processor };

// How the enlarged temporary PNG becomes the user's file.
enum class FinishRoute : std::uint8_t {
    fit,       // fitted into the target square, then encoded
    copy_png,  // already the user's PNG but for its band index: copied without it
    convert,   // decoded whole and encoded in the output format
};

struct FitPlan {
    std::uint32_t size = 0;  // the side of the target square
    wire::FitMode mode = kDefaultFitMode;
    bool too_large = false;  // a square the machine could not hold: refused before it is made
};

struct JobPlan {
    std::filesystem::path input;
    std::filesystem::path output;  // the requested path with the format's extension
    image::OutputFormat format = kDefaultOutputFormat;
    std::optional<FitPlan> fit;
    std::uint8_t quality = kDefaultQuality;
    Upscaler upscaler = Upscaler::engine_first;
    std::string model;
    std::uint8_t scale = 0;
    std::uint8_t engine_scale = 0;  // the model's own factor, at which the engine runs
    FinishRoute route = FinishRoute::convert;
    // The temporary file is the user's PNG to be (copy_png), or only read again.
    image::FileRole temp_role = image::FileRole::intermediate;
    // Only a PNG written as loaded keeps alpha; every other result starts from the picture's RGB.
    CanvasAlpha alpha = CanvasAlpha::drop;
    bool keep_metadata = true;
    // The input's, once read (see read_input_metadata): its orientation is applied, the rest
    // goes into the result unless it is stripped.
    image::ImageMetadata metadata;

    std::uint16_t orientation() const { return metadata.orientation; }
    const image::ImageMetadata* kept_metadata() const { return keep_metadata ? &metadata : nullptr; }
};

// The settings of a job's options, the same for every picture of a batch; paths left empty.
JobPlan plan_options(const wire::JobOptions& options);

// The plan of one request, its paths checked before anything is touched: the failure texts of
// paths that cannot be used, or of an input that is not there.
Result<JobPlan> plan_job(const wire::UpscaleRequest& request);

// Fills in the input's metadata; metadata that cannot be read is none (the upscale reports a file
// it cannot read).
void read_input_metadata(JobPlan& plan);

}  // namespace velmora::upscale
