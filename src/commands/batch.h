#pragma once
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

#include "base/result.h"
#include "upscale/app_context.h"
#include "upscale/job_control.h"
#include "upscale/records.h"

namespace velmora::commands {

// Told about each input as the batch works through it (the terminal front end shows progress).
struct BatchObserver {
    // index counts from 0; total is the number of inputs.
    std::function<void(std::size_t index, std::size_t total, const std::string& input_path)> started;
    std::function<void(std::size_t index, const upscale::UpscaleResult& record)> finished;
};

// Upscales every input in order into one folder; a failed input never ends the batch. Each
// input is one job on `control` (restarted between inputs). A cancelled control ends the batch at
// once with kCancelledText: outputs already written stay, the input being worked on writes none,
// later inputs are not started.
Result<upscale::BatchResult> upscale_batch(const upscale::AppContext& context, upscale::BatchRequest request,
                                           const BatchObserver* observer = nullptr,
                                           upscale::JobControl* control = nullptr);

// The output path the batch asks the pipeline for: output_dir / "{stem}_{suffix}.{extension}".
std::filesystem::path batch_output_path(const upscale::BatchRequest& request, const std::string& input_path);

// The output name's stem: the input's final component without its last dot and what follows;
// a name without a dot, or whose only dot leads, is its own stem; no final component -> "".
std::filesystem::path::string_type batch_name_stem(const std::filesystem::path& input);

}  // namespace velmora::commands
