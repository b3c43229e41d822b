#include "upscale/pipeline.h"

#include <cstdio>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "base/failure.h"
#include "image/convert.h"
#include "image/image_io.h"
#include "image/image_write.h"
#include "image/png_stream.h"
#include "image/resample.h"
#include "platform/memory.h"
#include "upscale/cpu_upscale.h"
#include "upscale/engine.h"
#include "upscale/fit_to_target.h"
#include "upscale/gpu_detection.h"
#include "upscale/model_factor.h"
#include "upscale/path_text.h"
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

// Our own temporary PNG is already the user's PNG but for its band index: it is copied without
// it. Its size when that worked; none otherwise (the file is then decoded and written anew).
std::optional<image::Dimensions> copy_our_png(const fs::path& temp, const fs::path& final_path,
                                              const std::atomic<bool>* stop) {
    auto reader = image::PngBandReader::open(temp);
    if (!reader) return std::nullopt;
    const image::Dimensions size{(*reader)->width(), (*reader)->height()};
    reader->reset();
    if (!image::copy_png_without_index(temp, final_path, stop)) return std::nullopt;
    return size;
}

// The fitted picture is at most T x T RGB; a square the machine could not hold (or the
// decoder could never read back) is refused before any memory is taken for it.
Status check_fit_size(std::uint32_t target, FitMode mode) {
    if (mode == FitMode::none) return {};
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

bool engine_available(const AppContext& context) {
    try {
        return detect_engine(context).available;
    } catch (...) {
        return false;  // a probe that cannot run finds no engine
    }
}

}  // namespace

Result<UpscaleResult> run_upscale(const AppContext& context, UpscaleRequest request, JobControl* control) {
    const auto cancelled = [control] { return control && control->cancelled(); };
    // Stops the writing of the final file: a cancel that comes while it is written leaves none.
    const std::atomic<bool>* stop_flag = control ? &control->cancel_flag() : nullptr;
    const auto report = [control](Stage stage, std::uint64_t done, std::uint64_t total) {
        if (control) control->report(stage, done, total);
    };
    const JobOptions& options = request.options;
    for (const std::string* text : {&request.input_path, &request.output_path}) {
        if (auto checked = check_path_text(*text); !checked) return fail(checked.error());
    }
    const fs::path input = path_from_utf8(request.input_path);
    if (!path_exists(input)) return fail("Input not found: " + request.input_path);
    if (request.output_path.empty()) return fail("Output-Pfad ist leer");
    const std::string extension = image::output_extension(options.output_format);
    const auto final_path = with_output_extension(path_from_utf8(request.output_path), extension);
    if (!final_path) return fail("Output-Pfad ohne Dateinamen: " + request.output_path);

    auto job_temp = create_job_temp();
    if (!job_temp) return fail("Temporärer Ordner Fehler: " + job_temp.error());
    // Removes the job's folder when nothing is left in it; a PNG kept after a failure keeps it.
    // A cancelled job takes the folder with it, whatever it holds.
    struct FolderCleanup {
        fs::path dir;
        JobControl* control;
        ~FolderCleanup() {
            std::error_code ignored;
            if (control && control->cancelled()) {
                fs::remove_all(dir, ignored);
            } else {
                fs::remove(dir, ignored);
            }
        }
    } cleanup{job_temp->dir, control};
    const auto stop = [] { return fail(std::string(kCancelledText)); };
    if (cancelled()) return stop();
    report(Stage::start, 0, 0);
    const fs::path& temp = job_temp->png;
    // A PNG result is the temporary file as the user's PNG (see copy_our_png); any other result
    // only decodes it again, so it is written for speed.
    const image::FileRole kTemporary = !options.target_size && extension == "png" ? image::FileRole::temporary
                                                                                  : image::FileRole::intermediate;
    const std::uint8_t scale = options.scale;
    std::string mode;
    std::optional<image::RasterImage> upscaled;  // the temporary file's picture when already in memory
    // Only a PNG written as loaded keeps alpha; every other result starts from the picture's RGB.
    const CanvasAlpha alpha = !options.target_size && extension == "png" ? CanvasAlpha::keep : CanvasAlpha::drop;

    if (options.force_cpu.value_or(false)) {
        if (auto done = cpu_upscale(input, temp, scale, kTemporary, alpha, control); !done) {
            if (cancelled()) return stop();
            return fail("CPU Upscale: " + done.error());
        }
        mode = "cpu";
    } else if (!names_regular_file(input) || !engine_available(context)) {
        // Only a regular file goes to the engine (a FIFO would keep it waiting for ever); the
        // processor upscaler refuses anything else with its own text.
        if (cancelled()) return stop();
        if (auto done = cpu_upscale(input, temp, scale, kTemporary, alpha, control); !done) {
            if (cancelled()) return stop();
            return fail("CPU: " + done.error());
        }
        mode = "cpu";
    } else {
        if (cancelled()) return stop();
        const std::uint8_t engine_scale = model_factor(options.model).value_or(scale);
        Status engine =
            guarded([&] { return run_engine(context, input, temp, options.model, engine_scale, control); });
        // A cancelled engine (or one that died of the same terminal signal) is no reason to fall back.
        if (cancelled()) return stop();
        if (engine) {
            auto rescaled = guarded([&] { return rescale_engine_output(input, temp, engine_scale, scale); });
            if (!rescaled) {
                engine = fail(rescaled.error());
            } else {
                upscaled = std::move(*rescaled);
            }
        }
        if (engine) {
            mode = "gpu";
        } else {
            const std::string line = "[Upscaler] GPU fehlgeschlagen (" + engine.error() + "), nutze CPU...\n";
            std::fputs(line.c_str(), stderr);
            if (auto done = cpu_upscale(input, temp, scale, kTemporary, alpha, control); !done) {
                if (cancelled()) return stop();
                return fail("GPU: " + engine.error() + " | CPU: " + done.error());
            }
            mode = "cpu";
        }
    }

    if (cancelled()) return stop();
    if (!upscaled && !path_exists(temp)) {
        UpscaleResult none;
        none.error = "Kein Output";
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
        const FitMode fit_mode = options.fit_mode.value_or(FitMode::fill_black);
        if (auto fits = check_fit_size(*options.target_size, fit_mode); !fits) {
            return fail("Post-Processing: " + fits.error());
        }
        report(Stage::fit, 0, 1);
        Result<image::RasterImage> fitted = guarded([&]() -> Result<image::RasterImage> {
            // Our own temporary file is read band by band as the fit goes; any other is read whole.
            if (!upscaled) {
                if (auto reader = image::PngBandReader::open(temp)) {
                    if (auto streamed = fit_png_file(**reader, *options.target_size, fit_mode)) return streamed;
                }
            }
            auto rgb8 = upscaled ? image::convert_to_rgb8(std::move(*upscaled)) : image::load_image_file_rgb8(temp);
            if (!rgb8) return rgb8;
            return fit_to_target(std::move(*rgb8), *options.target_size, fit_mode);
        });
        if (!fitted) return fail("Post-Processing: " + fitted.error());
        if (cancelled()) return stop();
        report(Stage::encode, 0, 1);
        if (auto saved = image::save_output_image(*fitted, *final_path, quality, stop_flag); !saved) {
            if (cancelled()) return stop();
            return fail("Post-Processing: " + saved.error());
        }
        written = {fitted->width(), fitted->height()};
    } else if (const auto copied = !upscaled && extension == "png" ? copy_our_png(temp, *final_path, stop_flag)
                                                                      : std::nullopt) {
        written = *copied;
    } else {
        if (cancelled()) return stop();
        auto loaded = load();
        if (!loaded) return fail("Format-Konvertierung: " + loaded.error());
        if (cancelled()) return stop();
        report(Stage::encode, 0, 1);
        if (auto saved = image::save_output_image(*loaded, *final_path, quality, stop_flag); !saved) {
            if (cancelled()) return stop();
            return fail("Format-Konvertierung: " + saved.error());
        }
        written = {loaded->width(), loaded->height()};
    }

    std::error_code ignored;
    fs::remove(temp, ignored);

    UpscaleResult result;
    result.success = true;
    result.output_path = path_to_utf8(*final_path);
    result.width = written.width;
    result.height = written.height;
    result.mode = mode;
    return result;
}

}  // namespace velmora::upscale
