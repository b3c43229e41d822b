#pragma once
// One image from request to written file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "engine/app_context.h"
#include "engine/job_control.h"
#include "wire/records.h"

namespace velmora::upscale {

// With a control, the job reports its stages to it and stops when it is cancelled: then it fails
// with kCancelledText, has written no output (an existing file stays as it was) and has removed
// its temporary folder. It throws nothing: an exception inside is its failure text.
Result<wire::UpscaleResult> run_upscale(const engine::AppContext& context, wire::UpscaleRequest request,
                                        engine::JobControl* control = nullptr);

// What an engine run over many files (a batch) made of this job's input: its PNG, which the job
// takes over, or the reason there is none. The job then goes on as after its own engine run.
struct EngineOutcome {
    std::optional<std::filesystem::path> png;
    std::string error;
    // The upright copy the engine was given instead of a turned input; none for any other input.
    std::optional<std::filesystem::path> upright;
};
Result<wire::UpscaleResult> run_upscale(const engine::AppContext& context, wire::UpscaleRequest request,
                                        engine::JobControl* control, const EngineOutcome& engine_outcome);

// The picture as shown, for the engine, which knows nothing of orientations: `input` turned
// upright by `orientation`, as a PNG at `path`. The path, or the failure to read or write it.
Result<std::filesystem::path> write_upright(const std::filesystem::path& input, std::uint16_t orientation,
                                            const std::filesystem::path& path);

}  // namespace velmora::upscale
