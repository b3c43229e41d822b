/*
 * Turns a request into the plan that the later stages follow. plan_options settles what follows
 * from the options alone; plan_job wraps it with the path checks and adds the paths.
 * read_input_metadata is a separate step that must run before the upscale, because orientation()
 * answers from what it stores.
 */
#include "upscale/job_plan.h"

#include <system_error>
#include <utility>

#include "base/failure.h"
#include "engine/model_factor.h"
#include "image/image_read.h"
#include "platform/file_io.h"
#include "platform/path_text.h"

namespace velmora::upscale {
namespace {

namespace fs = std::filesystem;


// The fitted picture is at most T x T RGB; a square the decoder could never read back is too large.
bool fit_too_large(std::uint32_t side, wire::FitMode mode) {
    if (mode == wire::FitMode::none) return false;
    // Widened before multiplying: a side of 40000 needs 4,800,000,000 bytes, already past 32 bits.
    const std::uint64_t s = side;
    return s * s * 3 > image::kDecodeAllocationLimit;
}

}  // namespace

JobPlan plan_options(const wire::JobOptions& options) {
    JobPlan plan;
    plan.format = options.output_format.value_or(kDefaultOutputFormat);
    if (options.target_size) {
        const wire::FitMode mode = options.fit_mode.value_or(kDefaultFitMode);
        // A square too large does not fail the plan; the flag travels to the fit stage, which
        // reports it.
        plan.fit = FitPlan{*options.target_size, mode, fit_too_large(*options.target_size, mode)};
    }
    plan.quality = options.jpg_quality.value_or(kDefaultQuality);
    plan.upscaler = options.force_cpu.value_or(false) ? Upscaler::processor : Upscaler::engine_first;
    plan.model = options.model;
    plan.scale = options.scale;
    // With a model factor of 4 and a scale of 2, the engine runs at 4 and its picture is resampled
    // to 2. A model without a known factor runs at the requested scale, so no resampling follows.
    plan.engine_scale = engine::model_factor(options.model).value_or(options.scale);
    // A target size wins over the format, even with FitMode::none, so a PNG is copied only when no
    // target was given.
    plan.route = plan.fit                                   ? FinishRoute::fit
                 : plan.format == image::OutputFormat::png ? FinishRoute::copy_png
                                                           : FinishRoute::convert;
    const bool as_loaded = plan.route == FinishRoute::copy_png;
    plan.temp_role = as_loaded ? image::FileRole::temporary : image::FileRole::intermediate;
    plan.alpha = as_loaded ? CanvasAlpha::keep : CanvasAlpha::drop;
    plan.keep_metadata = !options.strip_metadata;
    return plan;
}

Result<JobPlan> plan_job(const wire::UpscaleRequest& request) {
    if (!platform::path_exists(request.input_path))
        return fail("Input not found: " + platform::path_as_given(request.input_path));
    if (request.output_path.empty()) return fail("Output-Pfad ist leer");
    // Comes before the output path is settled, since the extension depends on the chosen format.
    JobPlan plan = plan_options(request.options);
    auto output = platform::with_output_extension(request.output_path, image::output_extension(plan.format));
    if (!output) return fail("Output-Pfad ohne Dateinamen: " + platform::path_as_given(request.output_path));
    plan.input = request.input_path;
    plan.output = std::move(*output);
    return plan;
}

void read_input_metadata(JobPlan& plan) {
    // A failed read leaves the plan's metadata as it was and is not reported here.
    if (auto bytes = image::read_file_bytes(plan.input)) plan.metadata = image::read_image_metadata(*bytes);
}

}  // namespace velmora::upscale
