#include "upscale/batch.h"

#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "image/output_format.h"
#include "platform/path_text.h"
#include "upscale/pipeline.h"

namespace velmora::upscale {
namespace {

namespace fs = std::filesystem;
using string_type = fs::path::string_type;

// The last named component; "." steps are no components ("a/b/." names b), ".." names nothing.
std::optional<string_type> final_component(const fs::path& path) {
    std::optional<fs::path> last;
    for (const fs::path& part : path.relative_path()) {
        if (part.empty() || part == ".") continue;
        last = part;
    }
    if (!last || *last == "..") return std::nullopt;
    return last->native();
}

// The name a path resolves to; for a file still to come, the resolved folder and its name.
fs::path resolved(const fs::path& path) {
    std::error_code ec;
    fs::path name = fs::weakly_canonical(path, ec);
    return ec ? path.lexically_normal() : name;
}

// For each input, its output when that path is one of the batch's own inputs (which the job
// must then not overwrite), else none. Names are compared once resolved, links and "." steps
// followed. (A further hard link to an input keeps its content: the output replaces the name,
// not the file.)
std::vector<std::optional<fs::path>> outputs_on_inputs(const wire::BatchRequest& request,
                                                       const std::vector<fs::path>& outputs) {
    std::set<fs::path> input_names;
    for (const fs::path& input : request.input_paths) input_names.insert(resolved(input));
    std::vector<std::optional<fs::path>> clashes(outputs.size());
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        if (input_names.contains(resolved(outputs[i]))) clashes[i] = outputs[i];
    }
    return clashes;
}

}  // namespace

string_type batch_name_stem(const fs::path& input) {
    auto name = final_component(input);
    if (!name) return {};
    const auto dot = name->rfind('.');
    if (dot == string_type::npos || dot == 0) return *name;
    return name->substr(0, dot);
}

fs::path batch_output_path(const wire::BatchRequest& request, const fs::path& input) {
    const wire::JobOptions& options = request.options;
    const std::string suffix = options.target_size ? std::to_string(*options.target_size) : "upscaled";
    const std::string extension(image::output_extension(wire::output_format_of(options)));
    fs::path name(batch_name_stem(input));
    name += platform::path_from_utf8("_" + suffix + "." + extension).native();
    return request.output_dir / name;
}

Result<wire::BatchResult> upscale_batch(const engine::AppContext& context, wire::BatchRequest request,
                                        const BatchObserver* observer, engine::JobControl* control) {
    const auto cancelled = [control] { return control && control->cancelled(); };
    VELMORA_TRY(platform::check_path(request.output_dir));
    for (const fs::path& input : request.input_paths) VELMORA_TRY(platform::check_path(input));
    std::vector<fs::path> outputs;
    outputs.reserve(request.input_paths.size());
    for (const fs::path& input : request.input_paths) outputs.push_back(batch_output_path(request, input));
    if (observer && observer->planned) observer->planned(outputs);

    std::error_code ec;
    fs::create_directories(request.output_dir, ec);
    if (!ec && !fs::is_directory(request.output_dir, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) return fail("Output-Ordner Fehler: " + ec.message());

    const auto clashes = outputs_on_inputs(request, outputs);
    wire::BatchResult batch;
    batch.total = request.input_paths.size();
    batch.results.reserve(request.input_paths.size());
    for (std::size_t i = 0; i < request.input_paths.size(); ++i) {
        const fs::path& input = request.input_paths[i];
        if (cancelled()) return fail(std::string(engine::kCancelledText));
        if (control && i > 0) control->restart();
        if (observer && observer->started) observer->started(i, request.input_paths.size(), input);

        wire::UpscaleResult record;
        if (clashes[i]) {
            record.error = "Output würde Eingabe überschreiben: " + platform::path_to_utf8(*clashes[i]);
        } else if (auto outcome = upscale::run_upscale(context, {input, outputs[i], request.options}, control);
                   outcome) {
            record = std::move(*outcome);
        } else {
            // The input being worked on when the batch was cancelled is no result of it.
            if (cancelled()) return fail(std::string(engine::kCancelledText));
            record.error = std::move(outcome.error());
        }
        if (record.success) ++batch.success;
        if (observer && observer->finished) observer->finished(i, record);
        batch.results.push_back(std::move(record));
    }
    batch.failed = batch.total - batch.success;
    return batch;
}

}  // namespace velmora::upscale
