#pragma once
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "engine/app_context.h"
#include "engine/job_control.h"
#include "wire/records.h"

namespace velmora::upscale {

// Told about each input as the batch works through it (the terminal front end shows progress).
struct BatchObserver {
    // The path each input's job will write, in input order; before any folder or file is made.
    std::function<void(const std::vector<std::filesystem::path>& outputs)> planned;
    // index counts from 0; total is the number of inputs.
    std::function<void(std::size_t index, std::size_t total, const std::filesystem::path& input_path)> started;
    std::function<void(std::size_t index, const wire::UpscaleResult& record)> finished;
};

// Upscales every input in order into one folder; a failed input never ends the batch. Each
// input is one job on `control` (restarted between inputs). A cancelled control ends the batch at
// once with kCancelledText: outputs already written stay, the input being worked on writes none,
// later inputs are not started.
Result<wire::BatchResult> upscale_batch(const engine::AppContext& context, wire::BatchRequest request,
                                        const BatchObserver* observer = nullptr, engine::JobControl* control = nullptr);

// The path the job of `input` writes: output_dir / "{stem}_{suffix}.{extension}", the suffix the
// target size or "upscaled", the extension the output format's.
std::filesystem::path batch_output_path(const wire::BatchRequest& request, const std::filesystem::path& input);

// The output name's stem: the input's final component without its last dot and what follows;
// a name without a dot, or whose only dot leads, is its own stem; no final component -> "".
std::filesystem::path::string_type batch_name_stem(const std::filesystem::path& input);

}  // namespace velmora::upscale
