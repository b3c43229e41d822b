#include "upscale/batch.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "image/file_format.h"
#include "image/output_format.h"
#include "platform/file_io.h"
#include "platform/path_text.h"
#include "upscale/engine_batch.h"
#include "upscale/job_plan.h"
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

bool is_hidden(const fs::path& name) {
    const string_type& text = name.native();
    return !text.empty() && text.front() == '.';
}

// An image by its leading bytes; a format without a signature (TGA) by a header that reads.
bool is_image_file(const fs::path& path) {
    auto file = platform::InputFile::open(path);
    if (!file) return false;
    std::array<std::uint8_t, 16> head{};
    auto got = file->read(head);
    if (!got) return false;
    if (image::guess_format(std::span(head.data(), *got))) return true;
    const auto extension = image::path_extension(path);
    return extension && image::format_from_extension(*extension) && image::read_image_dimensions(path);
}

bool lies_below(const fs::path& root, const fs::path& target) {
    const fs::path relative = target.lexically_relative(root);
    return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

// Depth first, each folder's entries in name order, so a tree comes out in the order of its
// relative paths compared component by component.
void walk_folder(const fs::path& root, const fs::path& dir, const fs::path& subdir, BatchInputs& out) {
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    if (ec) {
        ++out.skipped;
        out.unreadable.push_back(dir);
        return;
    }
    std::sort(entries.begin(), entries.end(),
              [](const fs::directory_entry& a, const fs::directory_entry& b) {
                  return a.path().filename() < b.path().filename();
              });
    for (const fs::directory_entry& entry : entries) {
        const fs::path name = entry.path().filename();
        std::error_code type_ec;
        const fs::file_status own = entry.symlink_status(type_ec);
        if (is_hidden(name) || type_ec) {
            ++out.skipped;
            continue;
        }
        if (fs::is_symlink(own)) {
            // Followed only to a regular file inside the tree: a link to a folder would walk
            // parts of the tree twice (or for ever).
            std::error_code link_ec;
            const fs::path target = fs::canonical(entry.path(), link_ec);
            if (link_ec || !lies_below(root, target) || !fs::is_regular_file(target, link_ec) ||
                !is_image_file(entry.path())) {
                ++out.skipped;
            } else {
                out.files.push_back(entry.path());
                out.subdirs.push_back(subdir);
            }
        } else if (fs::is_directory(own)) {
            walk_folder(root, entry.path(), subdir / name, out);
        } else if (fs::is_regular_file(own) && is_image_file(entry.path())) {
            out.files.push_back(entry.path());
            out.subdirs.push_back(subdir);
        } else {
            ++out.skipped;
        }
    }
}

Status check_subdir(const fs::path& subdir) {
    const bool plain = !subdir.has_root_name() && !subdir.has_root_directory() &&
                       std::none_of(subdir.begin(), subdir.end(), [](const fs::path& part) { return part == ".."; });
    if (!plain) return fail("Unterordner muss relativ sein: " + platform::path_to_utf8(subdir));
    return {};
}

}  // namespace

Result<BatchInputs> expand_batch_inputs(const std::vector<fs::path>& paths, const std::vector<fs::path>& subdirs) {
    BatchInputs out;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const fs::path& path = paths[i];
        std::error_code ec;
        if (!fs::is_directory(path, ec)) {
            const fs::path subdir = i < subdirs.size() ? subdirs[i] : fs::path();
            VELMORA_TRY(check_subdir(subdir));
            out.files.push_back(path);
            out.subdirs.push_back(subdir);
            continue;
        }
        const fs::path root = fs::canonical(path, ec);
        if (ec) {
            ++out.skipped;
            out.unreadable.push_back(path);
            continue;
        }
        walk_folder(root, path, fs::path(), out);
    }
    return out;
}

std::optional<image::Dimensions> complete_result_size(const fs::path& path) {
    auto bytes = platform::read_regular_file(path);
    if (!bytes) return std::nullopt;
    const std::span<const std::uint8_t> all(*bytes);
    const auto format = image::guess_format(all.first(std::min<std::size_t>(all.size(), 16)));
    static constexpr std::uint8_t png_end[] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    static constexpr std::uint8_t jpeg_end[] = {0xFF, 0xD9};
    const auto ends_with = [&](std::span<const std::uint8_t> tail) {
        return all.size() >= tail.size() && std::equal(tail.begin(), tail.end(), all.end() - tail.size());
    };
    const bool whole = (format == image::FileFormat::Png && ends_with(png_end)) ||
                       (format == image::FileFormat::Jpeg && ends_with(jpeg_end));
    if (!whole) return std::nullopt;
    auto size = image::image_bytes_dimensions(all);
    if (!size) return std::nullopt;
    return *size;
}

string_type batch_name_stem(const fs::path& input) {
    auto name = final_component(input);
    if (!name) return {};
    const auto dot = name->rfind('.');
    if (dot == string_type::npos || dot == 0) return *name;
    return name->substr(0, dot);
}

fs::path batch_output_path(const wire::BatchRequest& request, const fs::path& input, const fs::path& subdir) {
    const wire::JobOptions& options = request.options;
    const std::string suffix = options.target_size ? std::to_string(*options.target_size) : "upscaled";
    const std::string extension(image::output_extension(plan_options(options).format));
    fs::path name(batch_name_stem(input));
    name += platform::path_from_utf8("_" + suffix + "." + extension).native();
    return subdir.empty() ? request.output_dir / name : request.output_dir / subdir / name;
}

namespace {

// Result folders below the output folder, made before a job writes into one.
class ResultFolders {
public:
    ResultFolders(const wire::BatchRequest& request, const std::vector<fs::path>& outputs)
        : request_(request), outputs_(outputs) {}
    Status make(std::size_t i) {
        const fs::path parent = outputs_[i].parent_path();
        if (request_.output_subdirs[i].empty() || made_.contains(parent)) return {};
        std::error_code dir_ec;
        fs::create_directories(parent, dir_ec);
        if (dir_ec) return fail("Output-Ordner Fehler: " + dir_ec.message());
        made_.insert(parent);
        return {};
    }

private:
    const wire::BatchRequest& request_;
    const std::vector<fs::path>& outputs_;
    std::set<fs::path> made_;
};

Status make_output_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!ec && !fs::is_directory(dir, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) return fail("Output-Ordner Fehler: " + ec.message());
    return {};
}

// Settled before anything runs: an output that would overwrite an input, and one that is there
// already when the request says to keep it. Which inputs are settled.
std::vector<bool> settle_before_running(const wire::BatchRequest& request, const std::vector<fs::path>& outputs,
                                        wire::BatchResult& batch) {
    const std::size_t count = outputs.size();
    std::vector<bool> settled(count, false);
    const auto clashes = outputs_on_inputs(request, outputs);
    for (std::size_t i = 0; i < count; ++i) {
        wire::UpscaleResult& record = batch.results[i];
        if (clashes[i]) {
            record.error = "Output würde Eingabe überschreiben: " + platform::path_to_utf8(*clashes[i]);
            settled[i] = true;
        } else if (request.skip_existing) {
            if (const auto size = complete_result_size(outputs[i])) {
                record = {.success = true, .output_path = outputs[i], .width = size->width, .height = size->height,
                          .error = std::nullopt, .mode = std::string(kExistingMode)};
                settled[i] = true;
            }
        }
    }
    return settled;
}

// The inputs an engine run over many files may take, their result folders made; an input whose
// folder cannot be made is settled with that failure.
std::vector<std::size_t> engine_inputs(const wire::BatchRequest& request, ResultFolders& folders,
                                       wire::BatchResult& batch, std::vector<bool>& settled) {
    std::vector<std::size_t> on_engine;
    if (plan_options(request.options).upscaler != Upscaler::engine_first) return on_engine;
    for (std::size_t i = 0; i < settled.size(); ++i) {
        if (settled[i]) continue;
        if (auto folder = folders.make(i); !folder) {
            batch.results[i].error = folder.error();
            settled[i] = true;
        } else if (platform::names_regular_file(request.input_paths[i])) {
            on_engine.push_back(i);  // only regular files: a FIFO would keep the engine waiting
        }
    }
    return on_engine;
}

// Every input in order: a settled one only told (unless it was told already), the others run as
// jobs of their own. Fails only when the batch is cancelled.
Status run_each(const engine::AppContext& context, const wire::BatchRequest& request,
                const std::vector<fs::path>& outputs, ResultFolders& folders, const std::vector<bool>& settled,
                const std::vector<bool>& told, const BatchNotice& notice, engine::JobControl* control,
                wire::BatchResult& batch) {
    const auto cancelled = [control] { return control && control->cancel_token().requested(); };
    const std::size_t count = outputs.size();
    bool first_job = true;
    for (std::size_t i = 0; i < count; ++i) {
        if (cancelled()) return fail(std::string(engine::kCancelledText));
        if (settled[i]) {
            if (!told[i]) {
                notice.started(i, count, request.input_paths[i]);
                notice.finished(i, batch.results[i]);
            }
            continue;
        }
        if (control && !first_job) control->restart();
        first_job = false;
        notice.started(i, count, request.input_paths[i]);
        wire::UpscaleResult record;
        if (auto folder = folders.make(i); !folder) {
            record.error = folder.error();
        } else if (auto outcome = upscale::run_upscale(context, {request.input_paths[i], outputs[i], request.options},
                                                       control);
                   outcome) {
            record = std::move(*outcome);
        } else {
            // The input being worked on when the batch was cancelled is no result of it.
            if (cancelled()) return fail(std::string(engine::kCancelledText));
            record.error = std::move(outcome.error());
        }
        notice.finished(i, record);
        batch.results[i] = std::move(record);
    }
    return {};
}

}  // namespace

Result<wire::BatchResult> upscale_batch(const engine::AppContext& context, wire::BatchRequest request,
                                        const BatchObserver* observer, engine::JobControl* control) {
    VELMORA_ASSIGN_OR_RETURN(BatchInputs inputs, expand_batch_inputs(request.input_paths, request.output_subdirs));
    request.input_paths = std::move(inputs.files);
    request.output_subdirs = std::move(inputs.subdirs);
    const std::size_t count = request.input_paths.size();
    std::vector<fs::path> outputs;
    outputs.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        outputs.push_back(batch_output_path(request, request.input_paths[i], request.output_subdirs[i]));
    }
    if (observer && observer->planned) observer->planned(outputs);
    VELMORA_TRY(make_output_dir(request.output_dir));

    wire::BatchResult batch;
    batch.total = count;
    batch.skipped = inputs.skipped;
    batch.results.resize(count);
    std::vector<bool> settled = settle_before_running(request, outputs, batch);
    ResultFolders folders(request, outputs);
    std::mutex observer_mutex;
    BatchNotice notice{observer, &observer_mutex};

    const std::vector<std::size_t> on_engine = engine_inputs(request, folders, batch, settled);
    std::vector<bool> told(count, false);
    if (on_engine.size() >= 2) {
        VELMORA_ASSIGN_OR_RETURN(const std::vector<std::size_t> done,
                                 run_engine_batch(context, request, outputs, on_engine, batch.results, notice, control));
        for (std::size_t i : done) settled[i] = told[i] = true;
    }
    VELMORA_TRY(run_each(context, request, outputs, folders, settled, told, notice, control, batch));
    for (const wire::UpscaleResult& record : batch.results) {
        if (record.success) ++batch.success;
    }
    batch.failed = batch.total - batch.success;
    return batch;
}

}  // namespace velmora::upscale
