#pragma once
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "engine/app_context.h"
#include "engine/job_control.h"
#include "image/image_read.h"
#include "wire/records.h"

namespace velmora::upscale {

// The inputs of a batch with its folders replaced by the image files below them.
struct BatchInputs {
    std::vector<std::filesystem::path> files;
    // For each file, the folder below the output folder its result goes into ("" for none).
    std::vector<std::filesystem::path> subdirs;
    // Hidden entries, files that are no image by their content, links that lead out of their
    // folder or to a folder, anything that is no regular file; unreadable folders count too.
    std::uint64_t skipped = 0;
    std::vector<std::filesystem::path> unreadable;  // folders that could not be listed
};

// A path naming a folder stands for the image files below it, found recursively in name order;
// their results mirror the structure below the folder in the output folder. Any other
// path is kept as it is, with its entry of `subdirs` (relative, without ".."), if any.
Result<BatchInputs> expand_batch_inputs(const std::vector<std::filesystem::path>& paths,
                                        const std::vector<std::filesystem::path>& subdirs = {});

// The size of `path` when it is a complete PNG or JPEG file (its end marker in place); none for
// anything else, a file cut short among them.
std::optional<image::Dimensions> complete_result_size(const std::filesystem::path& path);

// The text of a record kept because its result was there already (its `mode`).
inline constexpr std::string_view kExistingMode = "existing";

// Told about each input as the batch works through it (the terminal front end shows progress).
// The calls come one at a time, from the batch's thread or a worker of it; on the engine an
// input may be started before the one before it has finished.
struct BatchObserver {
    // The path each input's job will write, in input order; before any folder or file is made.
    std::function<void(const std::vector<std::filesystem::path>& outputs)> planned;
    // index counts from 0; total is the number of inputs.
    std::function<void(std::size_t index, std::size_t total, const std::filesystem::path& input_path)> started;
    std::function<void(std::size_t index, const wire::UpscaleResult& record)> finished;
};

// Upscales every input (folders expanded) into the output folder; a failed input never ends the
// batch. On the engine, two or more regular files go through one engine process (see
// run_engine_batch); otherwise each input is one job on `control` (restarted between inputs). A cancelled control ends the batch at
// once with kCancelledText: outputs already written stay, the input being worked on writes none,
// later inputs are not started.
Result<wire::BatchResult> upscale_batch(const engine::AppContext& context, wire::BatchRequest request,
                                        const BatchObserver* observer = nullptr, engine::JobControl* control = nullptr);

// The path the job of `input` writes: output_dir / subdir / "{stem}_{suffix}.{extension}", the suffix the
// target size or "upscaled", the extension the output format's.
std::filesystem::path batch_output_path(const wire::BatchRequest& request, const std::filesystem::path& input,
                                        const std::filesystem::path& subdir = {});

// The output name's stem: the input's final component without its last dot and what follows;
// a name without a dot, or whose only dot leads, is its own stem; no final component -> "".
std::filesystem::path::string_type batch_name_stem(const std::filesystem::path& input);

}  // namespace velmora::upscale
