#include "upscale/pipeline.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "base/failure.h"
#include "engine/engine.h"
#include "engine/gpu_detection.h"
#include "engine/model_factor.h"
#include "image/convert.h"
#include "image/file_format.h"
#include "image/image_io.h"
#include "image/image_write.h"
#include "image/metadata.h"
#include "image/orientation.h"
#include "image/png/png_stream.h"
#include "image/resample.h"
#include "platform/file_io.h"
#include "platform/memory.h"
#include "platform/path_text.h"
#include "upscale/cpu_upscale.h"
#include "upscale/fit_to_target.h"
#include "upscale/temp_name.h"

namespace velmora::upscale {
namespace {

namespace fs = std::filesystem;

bool path_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::status(path, ec)) && !ec;
}

bool names_regular_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(fs::status(path, ec));
}

// The engine's models are only correct at their own factor. It runs at that factor and its
// picture is brought to the requested size here, before anything reads the temporary file.
// Returns the resampled image (already written back) so it need not be decoded again; none
// when there was nothing to do or the engine's file cannot be read (the next stage reports that).
Result<std::optional<image::RasterImage>> rescale_engine_output(const fs::path& input, const fs::path& temp,
                                                                std::uint8_t engine_scale, std::uint8_t scale) {
    if (engine_scale == scale || !path_exists(temp)) return std::optional<image::RasterImage>{};
    auto produced = image::load_image_file(temp);
    if (!produced) return std::optional<image::RasterImage>{};
    std::uint64_t src_w = produced->width() / engine_scale;
    std::uint64_t src_h = produced->height() / engine_scale;
    if (auto dims = image::read_image_dimensions(input)) {
        src_w = dims->width;
        src_h = dims->height;
    }
    const auto width = static_cast<std::uint32_t>(src_w * scale);
    const auto height = static_cast<std::uint32_t>(src_h * scale);
    auto resized = image::resample(*produced, width, height, image::ResampleKernel::lanczos3);
    produced = {};
    if (!resized) return fail(std::move(resized.error()));
    if (auto written = image::write_image_file(*resized, temp, image::FileFormat::Png, image::FileRole::temporary);
        !written) {
        return fail(written.error());
    }
    return std::optional<image::RasterImage>(std::move(*resized));
}

// The fitted picture is at most T x T RGB; a square the machine could not hold (or the
// decoder could never read back) is refused before any memory is taken for it.
Status check_fit_size(std::uint32_t target, wire::FitMode mode) {
    if (mode == wire::FitMode::none) return {};
    const std::uint64_t side = target;
    if (side * side * 3 > image::kDecodeAllocationLimit) {
        return fail("Bild zu groß: " + std::to_string(side) + " × " + std::to_string(side) + " px");
    }
    return {};
}

// Runs one stage; an exception inside it (lack of memory above all) is that stage's failure.
template <class F>
auto guarded(F&& stage) -> decltype(stage()) {
    try {
        return stage();
    } catch (...) {
        return fail(current_exception_text());
    }
}

bool engine_available(const engine::AppContext& context, const engine::JobControl* control) {
    try {
        return engine::detect_engine(context, control ? &control->cancel_flag() : nullptr).available;
    } catch (...) {
        return false;  // a probe that cannot run finds no engine
    }
}

// A stage's view of the job's control: whether it was cancelled, and its reports.
struct Steering {
    engine::JobControl* control;
    bool cancelled() const { return control && control->cancelled(); }
    void report(engine::Stage stage, std::uint64_t done, std::uint64_t total) const {
        if (control) control->report(stage, done, total);
    }
    static std::unexpected<std::string> stop() { return fail(std::string(engine::kCancelledText)); }
};

// What the request names, checked before anything is touched.
struct JobTarget {
    fs::path input;
    fs::path output;  // the final path: the requested one with the format's extension
    image::OutputFormat format;
    image::ImageMetadata metadata;  // the input's: its orientation is applied, the rest goes into the result
    // What goes into the result: none with strip_metadata.
    const image::ImageMetadata* kept() const { return keep ? &metadata : nullptr; }
    bool keep = true;
};

Result<JobTarget> job_target(const wire::UpscaleRequest& request) {
    if (!path_exists(request.input_path))
        return fail("Input not found: " + platform::path_as_given(request.input_path));
    if (request.output_path.empty()) return fail("Output-Pfad ist leer");
    const image::OutputFormat format = wire::output_format_of(request.options);
    auto output = platform::with_output_extension(request.output_path, image::output_extension(format));
    if (!output) return fail("Output-Pfad ohne Dateinamen: " + platform::path_as_given(request.output_path));
    return JobTarget{request.input_path, std::move(*output), format, {}, !request.options.strip_metadata};
}

// The picture as shown, for the engine, which knows nothing of orientations: the input turned
// upright, as a PNG in the job's folder. Its path, or the failure to read or write it.
Result<fs::path> write_upright(const fs::path& input, std::uint16_t orientation, const fs::path& path) {
    VELMORA_ASSIGN_OR_RETURN(auto stored, image::load_image_file(input));
    if (image::is_float(stored.layout())) {
        stored = image::has_alpha(stored.layout()) ? image::convert_to_rgba8(std::move(stored))
                                                   : image::convert_to_rgb8(std::move(stored));
    }
    const image::RasterImage shown = image::apply_orientation(stored, orientation);
    stored = {};
    VELMORA_TRY(image::write_image_file(shown, path, image::FileFormat::Png, image::FileRole::intermediate));
    return path;
}

// Our own temporary PNG is already the user's PNG but for its band index: it is copied without
// it. Its size when that worked; none otherwise (the file is then decoded and written anew).
std::optional<image::Dimensions> copy_our_png(const fs::path& temp, const fs::path& final_path,
                                              const std::atomic<bool>* stop, const image::ImageMetadata* metadata) {
    auto reader = image::PngBandReader::open(temp);
    if (!reader) return std::nullopt;
    const image::Dimensions size{(*reader)->width(), (*reader)->height()};
    reader->reset();
    if (!image::copy_png_without_index(temp, final_path, stop, metadata)) return std::nullopt;
    return size;
}

// The enlarged picture in the temporary file, and which path made it.
struct Upscaled {
    std::string mode;
    std::optional<image::RasterImage> image;  // the temporary file's picture when already in memory
    std::string engine_words;                 // the engine's last words (see run_engine)
};

// The engine when it is there (and the processor when it fails), or the processor alone.
// The PNG of a batch's engine run moved into the job's own folder.
Status take_engine_outcome(const EngineOutcome& outcome, const fs::path& temp) {
    if (!outcome.png) return fail(outcome.error);
    std::error_code ec;
    fs::rename(*outcome.png, temp, ec);
    if (ec) {
        ec.clear();
        fs::copy_file(*outcome.png, temp, fs::copy_options::overwrite_existing, ec);
        if (ec) return fail("Engine-Fehler: " + ec.message());
    }
    return {};
}

Result<Upscaled> upscale_stage(const engine::AppContext& context, const JobTarget& target,
                               const wire::JobOptions& options, const fs::path& temp, CanvasAlpha alpha,
                               const Steering& job, const EngineOutcome* engine_outcome) {
    const fs::path& input = target.input;
    const std::uint8_t scale = options.scale;
    // A PNG result is the temporary file as the user's PNG (see copy_our_png); any other result
    // only decodes it again, so it is written for speed.
    const image::FileRole role = !options.target_size && target.format == image::OutputFormat::png
                                     ? image::FileRole::temporary
                                     : image::FileRole::intermediate;
    const std::uint16_t orientation = target.metadata.orientation;
    // A batch's engine saw a turned picture as stored: that one runs the engine on its own, upright.
    if (engine_outcome && orientation != 1) engine_outcome = nullptr;
    const auto on_cpu = [&](const std::string& prefix) -> Result<Upscaled> {
        if (auto done = cpu_upscale(input, temp, scale, role, alpha, job.control, orientation); !done) {
            if (job.cancelled()) return job.stop();
            return fail(prefix + done.error());
        }
        return Upscaled{"cpu", std::nullopt};
    };
    if (options.force_cpu.value_or(false)) return on_cpu("CPU Upscale: ");
    // Only a regular file goes to the engine (a FIFO would keep it waiting for ever); the
    // processor upscaler refuses anything else with its own text.
    if (!engine_outcome && (!names_regular_file(input) || !engine_available(context, job.control))) {
        if (job.cancelled()) return job.stop();
        return on_cpu("CPU: ");
    }
    if (job.cancelled()) return job.stop();
    // A turned picture goes to the engine upright; removed once the engine's picture is in. Named
    // after the job's folder, as everything in it is, so that a killed job's folder is swept.
    struct Upright {
        std::optional<fs::path> path;
        ~Upright() {
            std::error_code ignored;
            if (path) fs::remove(*path, ignored);
        }
    } upright;
    if (orientation != 1) {
        const fs::path at = fs::path(temp).replace_extension(".upright.png");
        auto written = guarded([&] { return write_upright(input, orientation, at); });
        if (!written) return on_cpu("GPU: " + written.error() + " | CPU: ");
        upright.path = std::move(*written);
    }
    const fs::path& engine_input = upright.path ? *upright.path : input;
    const std::uint8_t engine_scale = engine::model_factor(options.model).value_or(scale);
    std::string engine_words;
    Status engine = engine_outcome ? take_engine_outcome(*engine_outcome, temp) : guarded([&] {
        return engine::run_engine(context, engine_input, temp, options.model, engine_scale, job.control, &engine_words);
    });
    // A cancelled engine (or one that died of the same terminal signal) is no reason to fall back.
    if (job.cancelled()) return job.stop();
    std::optional<image::RasterImage> upscaled;
    if (engine) {
        auto rescaled = guarded([&] { return rescale_engine_output(engine_input, temp, engine_scale, scale); });
        if (!rescaled) {
            engine = fail(rescaled.error());
        } else {
            upscaled = std::move(*rescaled);
        }
    }
    if (engine) return Upscaled{"gpu", std::move(upscaled), std::move(engine_words)};
    const std::string line = "[Upscaler] GPU fehlgeschlagen (" + engine.error() + "), nutze CPU...\n";
    std::fputs(line.c_str(), stderr);
    return on_cpu("GPU: " + engine.error() + " | CPU: ");
}

// Our own temporary file fitted and encoded into the final file band by band, so that the fitted
// picture is never held whole; `encoding` is called before the file is closed. None when that
// cannot be done and the file is to be read the usual way; else the picture's size or the error.
std::optional<Result<image::Dimensions>> fit_temp_to_file(const fs::path& temp, std::uint32_t target_size,
                                                          wire::FitMode fit_mode, const fs::path& final_path,
                                                          image::OutputFormat format, std::uint8_t quality,
                                                          const std::atomic<bool>* stop_flag,
                                                          const BandProgress& progress,
                                                          const std::function<void()>& encoding,
                                                          const image::ImageMetadata* metadata) {
    std::expected<std::unique_ptr<FittedFile>, FitToFileError> streamed;
    try {
        auto reader = image::PngBandReader::open(temp);
        if (!reader) return std::nullopt;
        streamed = fit_png_file_to(**reader, target_size, fit_mode, final_path, format, quality, stop_flag, progress, 0,
                                   metadata);
    } catch (...) {
        return std::nullopt;
    }
    if (!streamed) {
        if (!streamed.error().writing) return std::nullopt;
        return fail(std::move(streamed.error().text));
    }
    encoding();
    VELMORA_TRY((*streamed)->close());
    return image::Dimensions{(*streamed)->width(), (*streamed)->height()};
}

// Why the upscaler left no file, after ": ": that the input is no picture (its leading bytes name
// no format we know) or cannot be read, else the engine's last words; nothing when neither says
// anything. Looked for only on this path, so a job that works pays nothing for it.
std::string no_output_cause(const fs::path& input, const std::string& engine_words) {
    auto file = platform::InputFile::open(input);
    if (!file) return ": " + file.error();
    std::array<std::uint8_t, 16> head{};
    const auto got = file->read(head);
    if (!got) return ": " + got.error();
    const auto leading = std::span<const std::uint8_t>(head).first(*got);
    if (!image::guess_format(leading)) return ": " + image::image_bytes_dimensions(leading).error();
    return engine_words.empty() ? std::string() : ": " + engine_words;
}

// From the temporary file to the final one: fit, encode, read back, report.
Result<wire::UpscaleResult> finish_stage(const JobTarget& target, const wire::JobOptions& options, const fs::path& temp,
                                         Upscaled upscaled_stage, const Steering& job) {
    const auto cancelled = [&] { return job.cancelled(); };
    const auto stop = [] { return Steering::stop(); };
    const auto report = [&](engine::Stage stage, std::uint64_t done, std::uint64_t total) {
        job.report(stage, done, total);
    };
    // Stops the writing of the final file: a cancel that comes while it is written leaves none.
    const std::atomic<bool>* stop_flag = job.control ? &job.control->cancel_flag() : nullptr;
    const fs::path* final_path = &target.output;
    const std::string mode = std::move(upscaled_stage.mode);
    std::optional<image::RasterImage> upscaled = std::move(upscaled_stage.image);

    if (cancelled()) return stop();
    if (!upscaled && !path_exists(temp)) {
        wire::UpscaleResult none;
        none.error = "Kein Output" + no_output_cause(target.input, upscaled_stage.engine_words);
        none.mode = mode;
        return none;
    }

    const std::uint8_t quality = options.jpg_quality.value_or(image::kDefaultJpegQuality);
    platform::release_free_memory();  // the upscale's band buffers, before the fit takes its own

    const auto load = [&]() -> Result<image::RasterImage> {
        if (upscaled) return std::move(*upscaled);
        // Our own colour-only temporary file is read band by band, the file never held whole; any
        // other the usual way.
        if (auto reader = image::PngBandReader::open(temp); reader && (*reader)->layout() == image::PixelLayout::Rgb8) {
            auto whole = image::read_band_png(**reader);
            if (whole || whole.error() == kMemoryLimitText) return whole;
        }
        return image::load_image_file(temp);
    };
    // The size of the picture written: read back from the file it could be another job's by now.
    image::Dimensions written;
    if (options.target_size) {
        const wire::FitMode fit_mode = options.fit_mode.value_or(wire::FitMode::fill_black);
        if (auto fits = check_fit_size(*options.target_size, fit_mode); !fits) {
            return fail("Post-Processing: " + fits.error());
        }
        report(engine::Stage::fit, 0, 1);
        const auto streamed =
            upscaled ? std::nullopt
                     : fit_temp_to_file(
                           temp, *options.target_size, fit_mode, *final_path, target.format, quality, stop_flag,
                           [&](std::uint64_t done, std::uint64_t total) { report(engine::Stage::fit, done, total); },
                           [&] { report(engine::Stage::encode, 0, 1); }, target.kept());
        if (streamed) {
            if (!*streamed) {
                if (cancelled()) return stop();
                return fail("Post-Processing: " + streamed->error());
            }
            written = **streamed;
        } else {
            // Not our own temporary file, or one the streamed fit could not take: read whole.
            Result<image::RasterImage> fitted = guarded([&]() -> Result<image::RasterImage> {
                auto rgb8 = upscaled ? image::convert_to_rgb8(std::move(*upscaled)) : image::load_image_file_rgb8(temp);
                if (!rgb8) return rgb8;
                return fit_to_target(std::move(*rgb8), *options.target_size, fit_mode);
            });
            if (!fitted) return fail("Post-Processing: " + fitted.error());
            if (cancelled()) return stop();
            report(engine::Stage::encode, 0, 1);
            if (auto saved =
                    image::save_output_image(*fitted, *final_path, target.format, quality, stop_flag, target.kept());
                !saved) {
                if (cancelled()) return stop();
                return fail("Post-Processing: " + saved.error());
            }
            written = {fitted->width(), fitted->height()};
        }
    } else if (const auto copied = !upscaled && target.format == image::OutputFormat::png
                                       ? copy_our_png(temp, *final_path, stop_flag, target.kept())
                                       : std::nullopt) {
        written = *copied;
    } else {
        if (cancelled()) return stop();
        auto loaded = load();
        if (!loaded) return fail("Format-Konvertierung: " + loaded.error());
        if (cancelled()) return stop();
        report(engine::Stage::encode, 0, 1);
        if (auto saved =
                image::save_output_image(*loaded, *final_path, target.format, quality, stop_flag, target.kept());
            !saved) {
            if (cancelled()) return stop();
            return fail("Format-Konvertierung: " + saved.error());
        }
        written = {loaded->width(), loaded->height()};
    }

    std::error_code ignored;
    fs::remove(temp, ignored);

    wire::UpscaleResult result;
    result.success = true;
    result.output_path = *final_path;
    result.width = written.width;
    result.height = written.height;
    result.mode = mode;
    return result;
}

Result<wire::UpscaleResult> run_job(const engine::AppContext& context, const wire::UpscaleRequest& request,
                                    engine::JobControl* control, const EngineOutcome* engine_outcome) {
    const Steering job{control};
    VELMORA_ASSIGN_OR_RETURN(JobTarget target, job_target(request));

    auto job_temp = create_job_temp();
    if (!job_temp) return fail("Temporärer Ordner Fehler: " + job_temp.error());
    // Removes the job's folder when nothing is left in it; a PNG kept after a failure keeps it.
    // A cancelled job takes the folder with it, whatever it holds.
    struct FolderCleanup {
        fs::path dir;
        engine::JobControl* control;
        ~FolderCleanup() {
            std::error_code ignored;
            if (control && control->cancelled()) {
                fs::remove_all(dir, ignored);
            } else {
                fs::remove(dir, ignored);
            }
        }
    } cleanup{job_temp->dir, control};
    if (job.cancelled()) return job.stop();
    // Metadata that cannot be read is none; the upscale reports a file it cannot read.
    if (auto bytes = image::read_file_bytes(target.input)) target.metadata = image::read_image_metadata(*bytes);
    job.report(engine::Stage::start, 0, 0);
    // Only a PNG written as loaded keeps alpha; every other result starts from the picture's RGB.
    const CanvasAlpha alpha = !request.options.target_size && target.format == image::OutputFormat::png
                                  ? CanvasAlpha::keep
                                  : CanvasAlpha::drop;
    VELMORA_ASSIGN_OR_RETURN(Upscaled upscaled,
                             upscale_stage(context, target, request.options, job_temp->png, alpha, job, engine_outcome));
    return finish_stage(target, request.options, job_temp->png, std::move(upscaled), job);
}

}  // namespace

// The job's one boundary: whatever a stage throws (lack of memory above all) is the job's failure.
Result<wire::UpscaleResult> run_upscale(const engine::AppContext& context, wire::UpscaleRequest request,
                                        engine::JobControl* control) {
    try {
        return run_job(context, request, control, nullptr);
    } catch (...) {
        return fail(current_exception_text());
    }
}

Result<wire::UpscaleResult> run_upscale(const engine::AppContext& context, wire::UpscaleRequest request,
                                        engine::JobControl* control, const EngineOutcome& engine_outcome) {
    try {
        return run_job(context, request, control, &engine_outcome);
    } catch (...) {
        return fail(current_exception_text());
    }
}

}  // namespace velmora::upscale
