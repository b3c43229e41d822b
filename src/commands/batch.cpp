/*
 * Sends a list of images through the upscale pipeline one after the other and collects a record
 * for each. The output folder is prepared first, and trouble there is the only error returned for
 * the batch as a whole. After that each input becomes its own job, named by batch_output_path from
 * the input's stem, the target size and the format. The optional observer is called before and
 * after each job.
 */
#include "commands/batch.h"

#include <system_error>
#include <utility>
#include <vector>

#include "base/failure.h"
#include "upscale/path_text.h"
#include "upscale/pipeline.h"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;
using string_type = fs::path::string_type;

// The last named component; "." steps are no components ("a/b/." names b), ".." names nothing.
std::optional<string_type> final_component(const fs::path& path) {
    // relative_path() leaves out the root, so "/" has no component. "a/b/" ends in an empty part,
    // which is skipped and leaves b.
    std::optional<fs::path> last;
    for (const fs::path& part : path.relative_path()) {
        if (part.empty() || part == ".") continue;
        last = part;
    }
    if (!last || *last == "..") return std::nullopt;
    return last->native();
}

}  // namespace

string_type batch_name_stem(const fs::path& input) {
    auto name = final_component(input);
    if (!name) return {};
    const auto dot = name->rfind('.');
    // A dot at position 0 belongs to a name like ".hidden", which is kept whole; "photo.tar.gz"
    // gives "photo.tar".
    if (dot == string_type::npos || dot == 0) return *name;
    return name->substr(0, dot);
}

fs::path batch_output_path(const upscale::BatchRequest& request, const std::string& input_path) {
    const std::string suffix = request.target_size ? std::to_string(*request.target_size) : "upscaled";
    fs::path name(batch_name_stem(upscale::path_from_utf8(input_path)));
    // Appending leaves dots in the stem alone: "a.b.png" with target 3000 and no format becomes
    // "a.b_3000.jpg".
    name += upscale::path_from_utf8("_" + suffix + "." + request.output_format.value_or("jpg")).native();
    return upscale::path_from_utf8(request.output_dir) / name;
}

Result<upscale::BatchResult> upscale_batch(const upscale::AppContext& context, upscale::BatchRequest request,
                                           const BatchObserver* observer) {
    const fs::path output_dir = upscale::path_from_utf8(request.output_dir);
    std::error_code ec;
    fs::create_directories(output_dir, ec);
    // Checks that the path really is a folder. The second !ec keeps an error from is_directory
    // itself from being replaced by not_a_directory.
    if (!ec && !fs::is_directory(output_dir, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) return fail("Output-Ordner Fehler: " + ec.message());

    upscale::BatchResult batch;
    batch.total = request.input_paths.size();
    batch.results.reserve(request.input_paths.size());
    for (std::size_t i = 0; i < request.input_paths.size(); ++i) {
        const std::string& input = request.input_paths[i];
        if (observer && observer->started) observer->started(i, request.input_paths.size(), input);

        upscale::UpscaleRequest job;
        job.input_path = input;
        job.output_path = upscale::path_to_utf8(batch_output_path(request, input));
        job.model = request.model;
        job.scale = request.scale;
        job.target_size = request.target_size;
        job.fit_mode = request.fit_mode;
        job.output_format = request.output_format;
        job.jpg_quality = request.jpg_quality;
        job.force_cpu = request.force_cpu;

        // Whatever goes wrong with one input becomes its record; the batch goes on.
        Result<upscale::UpscaleResult> outcome = fail("");
        try {
            outcome = upscale::run_upscale(context, std::move(job));
        } catch (...) {
            outcome = fail(current_exception_text());
        }
        upscale::UpscaleResult record;
        if (outcome) {
            record = std::move(*outcome);
        } else {
            record.error = std::move(outcome.error());
        }
        if (record.success) ++batch.success;
        // The observer has to see the record before the next line moves it away.
        if (observer && observer->finished) observer->finished(i, record);
        batch.results.push_back(std::move(record));
    }
    // Derived from the other two counts, so success and failed add up to total.
    batch.failed = batch.total - batch.success;
    return batch;
}

}  // namespace velmora::commands
