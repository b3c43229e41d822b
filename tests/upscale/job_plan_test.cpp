// What a job's plan makes of its request: the defaults of what the request leaves out, and the
// route, role and alpha that follow from the format and the fit.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"
#include "upscale/job_plan.h"

namespace velmora::upscale {
namespace {

namespace fs = std::filesystem;
using image::FileRole;
using image::OutputFormat;
using wire::FitMode;

// Sets just the model and the scale; every other member keeps its own default, so a plan made from
// this shows what a request that leaves the rest out gets.
wire::JobOptions options(std::string model, std::uint8_t scale) { return {.model = std::move(model), .scale = scale}; }

// Each row pairs a request's options with the whole plan expected of them. The plans come from
// plan_options, which takes the options without any paths, so no row needs a file on disk.
TEST(JobPlan, SettlesEachOptionOnce) {
    struct Case {
        std::string name;
        wire::JobOptions options;
        OutputFormat format;
        // Empty when the request names no target size. With one it is set even for FitMode::none,
        // so the mode has to be looked at as well.
        std::optional<FitPlan> fit;
        std::uint8_t quality;
        Upscaler upscaler;
        // The factor the upscaler runs at, which can differ from the scale asked for: x4plus asked
        // for 2 still runs at 4.
        std::uint8_t engine_scale;
        // In the rows below, a target size gives fit, an unfitted PNG gives copy_png, and an
        // unfitted JPEG gives convert. Only the copy_png row expects a temporary role and kept
        // alpha.
        FinishRoute route;
        FileRole temp_role;
        CanvasAlpha alpha;
        bool keep_metadata;
    };
    // Takes the options by value, so each row changes a copy and x4 stays the same for the rows
    // after it.
    const auto with = [](wire::JobOptions o, auto change) {
        change(o);
        return o;
    };
    // Asks for 2 from a model that enlarges by 4, so a plan that mixed up scale and engine_scale
    // would fail the checks.
    const wire::JobOptions x4 = options("realesrgan-x4plus", 2);
    // Values are matched to the members of Case by position. A trailing value left out would still
    // compile and be expected as zero or false.
    const std::vector<Case> cases = {
        {"nothing given: a JPEG at 95 as enlarged, engine first", x4, OutputFormat::jpg, std::nullopt, 95,
         Upscaler::engine_first, 4, FinishRoute::convert, FileRole::intermediate, CanvasAlpha::drop, true},
        {"a PNG as enlarged is the temporary file itself, with alpha",
         with(x4, [](auto& o) { o.output_format = OutputFormat::png; }), OutputFormat::png, std::nullopt, 95,
         Upscaler::engine_first, 4, FinishRoute::copy_png, FileRole::temporary, CanvasAlpha::keep, true},
        {"a target without a mode fills black",
         with(x4, [](auto& o) { o.target_size = 3000; }), OutputFormat::jpg, FitPlan{3000, FitMode::fill_black, false},
         95, Upscaler::engine_first, 4, FinishRoute::fit, FileRole::intermediate, CanvasAlpha::drop, true},
        {"a fitted PNG drops alpha and is read again",
         with(x4,
              [](auto& o) {
                  o.target_size = 64;
                  o.fit_mode = FitMode::crop_center;
                  // PNG output alone does not select copy_png: with a fit the route is fit, and
                  // the alpha is dropped as for a JPEG.
                  o.output_format = OutputFormat::png;
              }),
         OutputFormat::png, FitPlan{64, FitMode::crop_center, false}, 95, Upscaler::engine_first, 4, FinishRoute::fit,
         FileRole::intermediate, CanvasAlpha::drop, true},
        {"the largest square the decoder reads back",
         with(x4, [](auto& o) { o.target_size = 13377; }), OutputFormat::jpg, FitPlan{13377, FitMode::fill_black, false},
         95, Upscaler::engine_first, 4, FinishRoute::fit, FileRole::intermediate, CanvasAlpha::drop, true},
        {"one pixel more is too large",
         with(x4, [](auto& o) { o.target_size = 13378; }), OutputFormat::jpg, FitPlan{13378, FitMode::fill_black, true},
         95, Upscaler::engine_first, 4, FinishRoute::fit, FileRole::intermediate, CanvasAlpha::drop, true},
        {"without fitting no square is too large",
         with(x4,
              [](auto& o) {
                  // Far above the 13377 limit, yet too_large stays false because the mode is none.
                  // The route is still fit.
                  o.target_size = 100000;
                  o.fit_mode = FitMode::none;
              }),
         OutputFormat::jpg, FitPlan{100000, FitMode::none, false}, 95, Upscaler::engine_first, 4, FinishRoute::fit,
         FileRole::intermediate, CanvasAlpha::drop, true},
        {"quality, processor and strip as given",
         with(x4,
              [](auto& o) {
                  // Replaces the default of 95 that the other rows expect.
                  o.jpg_quality = 60;
                  o.force_cpu = true;
                  // The plan holds the opposite sense: strip_metadata true becomes keep_metadata
                  // false.
                  o.strip_metadata = true;
              }),
         OutputFormat::jpg, std::nullopt, 60, Upscaler::processor, 4, FinishRoute::convert, FileRole::intermediate,
         CanvasAlpha::drop, false},
        {"force_cpu false is the engine", with(x4, [](auto& o) { o.force_cpu = false; }), OutputFormat::jpg,
         std::nullopt, 95, Upscaler::engine_first, 4, FinishRoute::convert, FileRole::intermediate, CanvasAlpha::drop,
         true},
        {"a model of unknown factor runs at the scale asked", options("custom-model", 3), OutputFormat::jpg,
         std::nullopt, 95, Upscaler::engine_first, 3, FinishRoute::convert, FileRole::intermediate, CanvasAlpha::drop,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const JobPlan plan = plan_options(c.options);
        EXPECT_EQ(plan.format, c.format);
        // Stops the test on a mismatch, so plan.fit can be dereferenced below whenever c.fit is
        // set.
        ASSERT_EQ(plan.fit.has_value(), c.fit.has_value());
        if (c.fit) {
            EXPECT_EQ(plan.fit->size, c.fit->size);
            EXPECT_EQ(plan.fit->mode, c.fit->mode);
            EXPECT_EQ(plan.fit->too_large, c.fit->too_large);
        }
        EXPECT_EQ(plan.quality, c.quality);
        EXPECT_EQ(plan.upscaler, c.upscaler);
        EXPECT_EQ(plan.model, c.options.model);
        // The scale asked for stays in the plan unchanged, beside the engine's own factor.
        EXPECT_EQ(plan.scale, c.options.scale);
        EXPECT_EQ(plan.engine_scale, c.engine_scale);
        EXPECT_EQ(plan.route, c.route);
        EXPECT_EQ(plan.temp_role, c.temp_role);
        EXPECT_EQ(plan.alpha, c.alpha);
        EXPECT_EQ(plan.keep_metadata, c.keep_metadata);
        // kept_metadata() must agree with the flag: a null pointer when the metadata is stripped,
        // and non-null otherwise.
        EXPECT_EQ(plan.kept_metadata() != nullptr, c.keep_metadata);
    }
}

// The final path carries the planned format's extension, the default one too.
TEST(JobPlan, OutputTakesThePlannedFormatsExtension) {
    const test::ScratchDir dir;
    // Holds a single letter and not a real PNG; planning still succeeds with it. The inner braces
    // close the stream, so the content is written out before plan_job runs.
    const fs::path input = dir / "in.png";
    { std::ofstream(input) << "x"; }
    // The first pair leaves the format unset, which plans a JPEG.
    for (const auto& [format, expected] : {std::pair{std::optional<OutputFormat>{}, "out.jpg"},
                                           std::pair{std::optional<OutputFormat>{OutputFormat::png}, "out.png"}}) {
        // The requested path ends in .png both times, so the unset format has to turn out.png into
        // out.jpg, while the PNG case keeps the name as it is.
        wire::UpscaleRequest request{input, dir / "out.png", options("realesrgan-x4plus", 4)};
        request.options.output_format = format;
        const auto plan = plan_job(request);
        ASSERT_TRUE(plan.has_value()) << plan.error();
        EXPECT_EQ(plan->input, input);
        EXPECT_EQ(plan->output, dir / expected);
    }
}

}  // namespace
}  // namespace velmora::upscale
