#include "engine/engine.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/utf8.h"
#include "platform/path_text.h"
#include "platform/platform.h"
#include "platform/tool_text.h"

namespace velmora::engine {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEngineName = "realesrgan-ncnn-vulkan";

// Relative fallbacks, resolved against the working directory: the source tree's models folder
// seen from a folder one level below the tree's top (build/, ui/, binaries/), a system-wide
// install, and a "models" folder right in the working directory.
constexpr std::string_view kFallbackModelDirs[] = {"../models", "/opt/realesrgan/models", "models"};

// Exists when its metadata can be read; a file counts as well as a folder.
bool metadata_readable(const fs::path& path) {
    std::error_code error;
    const auto status = fs::status(path, error);
    return !error && status.type() != fs::file_type::not_found && status.type() != fs::file_type::none;
}

Result<fs::path> find_models_dir(const AppContext& context) {
    if (context.resource_dir) {
        fs::path dir = *context.resource_dir / "models";
        if (metadata_readable(dir)) return dir;
    }
    for (std::string_view fallback : kFallbackModelDirs) {
        if (metadata_readable(fs::path(fallback))) return fs::path(fallback);
    }
    return fail("models/ Ordner nicht gefunden");
}

// The engine opens `{model}.param` and `{model}.bin` in the models folder ("-x{scale}" added for
// the one model family whose files are per scale). Given a model it cannot open, it still exits 0
// with a black picture, so a missing file must be caught here. A name that is not a plain file
// name is refused: it would make the engine open files outside the models folder.
Status check_model_files(const fs::path& models_dir, const std::string& model, std::uint8_t scale) {
    const bool plain_name = model != "." && model != ".." &&
                            model.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos
#ifdef _WIN32
                            && model.find(':') == std::string::npos
#endif
        ;
    const std::string stem = model == "realesr-animevideov3" ? model + "-x" + std::to_string(scale) : model;
    for (std::string_view extension : {".param", ".bin"}) {
        const fs::path file = models_dir / platform::path_from_utf8(stem + std::string(extension));
        if (!plain_name || !metadata_readable(file))
            return fail("Modell nicht gefunden: " + platform::path_to_utf8(file));
    }
    return {};
}

// Turns the engine's "N.NN%" lines into tile counts. The k-th line comes after tile k of n and
// reads (k - 1) / n, so n shows from the first line above 0 %; until then only k is known.
class TileCounter {
public:
    explicit TileCounter(JobControl& control) : control_(control) {}
    void line(std::string_view text) {
        const auto percent = engine_progress_percent(text);
        if (!percent) return;
        ++done_;
        if (total_ == 0 && *percent > 0) {
            total_ = static_cast<std::uint64_t>(std::llround(100.0 * static_cast<double>(done_ - 1) / *percent));
        }
        if (total_ != 0 && done_ > total_) total_ = done_;  // another pass (a second picture in the file)
        if (total_ != 0) {
            control_.report(Stage::upscale, done_, total_);
        } else {
            control_.report(Stage::upscale, done_, 0, 0.0);
        }
    }

private:
    JobControl& control_;
    std::uint64_t done_ = 0;
    std::uint64_t total_ = 0;
};

// The end of the engine's standard error, where it says why it failed: the whole lines of its
// last kErrorTextBytes, after "…" when there was more.
constexpr std::size_t kErrorTextBytes = 4096;

std::string error_lines(const platform::ProcessOutput& output) {
    std::string_view text = output.stderr_text;
    if (!output.stderr_truncated) return platform::normalise_lines(to_valid_utf8(text));
    const auto feed = text.find('\n');
    text.remove_prefix(feed == std::string_view::npos ? text.size() - std::min(text.size(), kErrorTextBytes)
                                                      : feed + 1);
    return "…\n" + platform::normalise_lines(to_valid_utf8(text));
}

}  // namespace

std::optional<double> engine_progress_percent(std::string_view line) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.size() < 2 || line.back() != '%') return std::nullopt;
    line.remove_suffix(1);
    const bool digits = line.find_first_not_of("0123456789.") == std::string_view::npos && line.front() != '.';
    if (!digits) return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (ec != std::errc{} || end != line.data() + line.size() || value > 100.0) return std::nullopt;
    return value;
}

namespace {

// The engine and its arguments for one input and output (a file each, or a folder each), once
// its models folder and model files are found.
Result<std::pair<fs::path, std::vector<std::string>>> engine_command(const AppContext& context, const fs::path& in,
                                                                     const fs::path& out, const std::string& model,
                                                                     std::uint8_t scale) {
    VELMORA_ASSIGN_OR_RETURN(const fs::path models_dir, find_models_dir(context));
    VELMORA_TRY(check_model_files(models_dir, model, scale));
    if (!context.executable_dir) {
        return fail("Sidecar nicht gefunden: the folder of the running program is unknown");
    }
    fs::path engine = *context.executable_dir / (std::string(kEngineName) + platform::executable_suffix());
    std::vector<std::string> args = {"-i", platform::path_to_argument(in),
                                     "-o", platform::path_to_argument(out),
                                     "-n", model,
                                     "-s", std::to_string(scale),
                                     "-m", platform::path_to_argument(models_dir),
                                     "-f", "png"};
    return std::pair{std::move(engine), std::move(args)};
}

// One run of the engine's process: that it could not run, was cancelled or failed, each in its text.
Status run_engine_process(const fs::path& engine, std::span<const std::string> args,
                          const platform::ProcessOptions& options) {
    VELMORA_ASSIGN_OR_RETURN_PREFIXED(const auto output, platform::run_process(engine, args, options),
                                      "Engine-Fehler: ");
    if (output.cancelled) return fail(std::string(kCancelledText));
    if (output.exit_code != 0) return fail("Real-ESRGAN Fehler: " + error_lines(output));
    return {};
}

}  // namespace

Status run_engine(const AppContext& context, const fs::path& input_path, const fs::path& temp_path,
                  const std::string& model, std::uint8_t scale, JobControl* control, std::string* last_words) {
    VELMORA_ASSIGN_OR_RETURN(const auto command, engine_command(context, input_path, temp_path, model, scale));
    const auto& [engine, args] = command;
    platform::ProcessOptions options;
    // One byte more than the error text shows tells whether the kept text starts a line.
    options.stderr_limit = kErrorTextBytes + 1;
    options.stdout_limit = 0;  // nothing the engine prints there is used
    std::optional<TileCounter> tiles;
    if (control) {
        tiles.emplace(*control);
        options.cancel = control->cancel_token();
        control->report(Stage::engine, 0, 0);
    }
    if (last_words) last_words->clear();
    if (control || last_words) {
        options.stderr_line = [&tiles, last_words](std::string_view line) {
            if (tiles) tiles->line(line);
            // Device lines read "[0 name]  key=value ...".
            if (!last_words || engine_progress_percent(line) || line.starts_with('[')) return;
            std::string text = to_valid_utf8(line);
            if (!platform::trim_white_space(text).empty()) *last_words = std::move(text);
        };
    }
    return run_engine_process(engine, args, options);
}

bool engine_takes_folders(const AppContext& context, platform::CancelToken cancel) {
    if (!context.executable_dir) return false;
    const fs::path engine = *context.executable_dir / (std::string(kEngineName) + platform::executable_suffix());
    const std::vector<std::string> help = {"-h"};
    platform::ProcessOptions options;
    options.cancel = cancel;
    auto output = platform::run_process(engine, help, options);
    if (!output || output->cancelled) return false;
    // The help goes to standard error: "-i ... or directory" and a -v option.
    bool folders = false, verbose = false;
    for (const std::string* text : {&output->stderr_text, &output->stdout_text}) {
        std::string_view rest(*text);
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
            while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
            if (line.starts_with("-i ") && line.find("directory") != std::string_view::npos) folders = true;
            if (line.starts_with("-v ")) verbose = true;
        }
    }
    return folders && verbose;
}

Status run_engine_folder(const AppContext& context, const fs::path& in_dir, const fs::path& out_dir,
                         const std::string& model, std::uint8_t scale, JobControl* control,
                         const std::function<void(std::string_view line)>& line) {
    VELMORA_ASSIGN_OR_RETURN(auto command, engine_command(context, in_dir, out_dir, model, scale));
    auto& [engine, args] = command;
    args.push_back("-v");
    platform::ProcessOptions options;
    // A line per file and per tile: only the end is kept for an error text.
    options.stderr_limit = kErrorTextBytes + 1;
    options.stdout_limit = 0;
    std::optional<TileCounter> tiles;
    if (control) {
        tiles.emplace(*control);
        options.cancel = control->cancel_token();
        control->report(Stage::engine, 0, 0);
    }
    options.stderr_line = [&](std::string_view text) {
        if (tiles) {
            if (engine_done_line(text)) {
                tiles.emplace(*control);  // the next file's tiles
            } else {
                tiles->line(text);
            }
        }
        if (line) line(text);
    };
    return run_engine_process(engine, args, options);
}

std::optional<EngineDone> engine_done_line(std::string_view line) {
    constexpr std::string_view arrow = " -> ", done = " done";
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (!line.ends_with(done)) return std::nullopt;
    line.remove_suffix(done.size());
    const auto at = line.find(arrow);
    if (at == std::string_view::npos || at == 0 || at + arrow.size() >= line.size()) return std::nullopt;
    return EngineDone{std::string(line.substr(0, at)), std::string(line.substr(at + arrow.size()))};
}

}  // namespace velmora::engine
