#include "upscale/pipeline.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <expected>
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
#include "image/image_read.h"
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
#include "upscale/job_folders.h"
#include "upscale/job_plan.h"

namespace velmora::upscale {
namespace {

namespace fs = std::filesystem;

// The engine's models are only correct at their own factor. It runs at that factor and its
// picture is brought to the requested size here, before anything reads the temporary file.
// Returns the resampled image (already written back) so it need not be decoded again; none
// when there was nothing to do or the engine's file cannot be read (the next stage reports that).
Result<std::optional<image::RasterImage>> rescale_engine_output(const fs::path& input, const fs::path& temp,
                                                                std::uint8_t engine_scale, std::uint8_t scale) {
    if (engine_scale == scale || !platform::path_exists(temp)) return std::optional<image::RasterImage>{};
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
    VELMORA_ASSIGN_OR_RETURN(auto resized, image::resample(*produced, width, height, image::ResampleKernel::lanczos3));
    produced = {};
    VELMORA_TRY(image::write_image_file(resized, temp, image::FileFormat::Png, image::FileRole::temporary));
    return std::optional<image::RasterImage>(std::move(resized));
}

bool engine_available(const engine::AppContext& context, platform::CancelToken cancel) {
    try {
        return engine::detect_engine(context, cancel).available;
    } catch (...) {
        return false;  // a probe that cannot run finds no engine
    }
}

// A stage's view of the job's control: whether it was cancelled, and its reports.
struct Steering {
    explicit Steering(engine::JobControl* job_control)
        : control(job_control), cancel(job_control ? job_control->cancel_token() : nullptr) {}
    engine::JobControl* control;
    platform::CancelToken cancel;
    bool cancelled() const { return cancel.requested(); }
    void report(engine::Stage stage, std::uint64_t done, std::uint64_t total) const {
        if (control) control->report(stage, done, total);
    }
    // Stops the writing of a file: a cancel that comes while it is written leaves none.
    const std::atomic<bool>* stop_flag() const { return cancel.flag(); }
    static std::unexpected<std::string> stop() { return fail(std::string(engine::kCancelledText)); }
};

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

// The processor's upscale into the temporary PNG; `prefix` tells what was tried before it.
Result<Upscaled> upscale_on_processor(const JobPlan& plan, const fs::path& temp, const Steering& job,
                                      const std::string& prefix) {
    if (auto done = cpu_upscale(plan.input, temp, image::FileFormat::Png, plan.scale, plan.temp_role, plan.alpha,
                                job.control, plan.orientation());
        !done) {
        if (job.cancelled()) return job.stop();
        return fail(prefix + done.error());
    }
    return Upscaled{"cpu", std::nullopt};
}

// The engine's picture of `engine_input` (or a batch's) in the temporary file at the requested
// scale; the processor's when the engine fails.
Result<Upscaled> upscale_on_engine(const engine::AppContext& context, const JobPlan& plan, const fs::path& engine_input,
                                   const fs::path& temp, const Steering& job, const EngineOutcome* engine_outcome) {
    std::string engine_words;
    Status engine = engine_outcome ? take_engine_outcome(*engine_outcome, temp) : guarded([&] {
        return engine::run_engine(context, engine_input, temp, plan.model, plan.engine_scale, job.control,
                                  &engine_words);
    });
    // A cancelled engine (or one that died of the same terminal signal) is no reason to fall back.
    if (job.cancelled()) return job.stop();
    std::optional<image::RasterImage> upscaled;
    if (engine) {
        auto rescaled =
            guarded([&] { return rescale_engine_output(engine_input, temp, plan.engine_scale, plan.scale); });
        if (!rescaled) {
            engine = fail(rescaled.error());
        } else {
            upscaled = std::move(*rescaled);
        }
    }
    if (engine) return Upscaled{"gpu", std::move(upscaled), std::move(engine_words)};
    const std::string line = "[Upscaler] GPU fehlgeschlagen (" + engine.error() + "), nutze CPU...\n";
    std::fputs(line.c_str(), stderr);
    return upscale_on_processor(plan, temp, job, "GPU: " + engine.error() + " | CPU: ");
}

// A turned picture's upright copy for the engine; removed once the engine's picture is in.
struct Upright {
    std::optional<fs::path> path;
    Upright() = default;
    Upright(const Upright&) = delete;
    Upright& operator=(const Upright&) = delete;
    ~Upright() {
        std::error_code ignored;
        if (path) fs::remove(*path, ignored);
    }
};

// The engine when the plan allows it and it is there (and the processor when it fails), or the
// processor alone.
Result<Upscaled> upscale_stage(const engine::AppContext& context, const JobPlan& plan, const fs::path& temp,
                               const Steering& job, const EngineOutcome* engine_outcome) {
    // A batch's engine that saw a turned picture as stored: that one runs the engine on its own,
    // upright. The batch gives the engine an upright copy, so this is for callers that do not.
    if (engine_outcome && plan.orientation() != 1 && !engine_outcome->upright) engine_outcome = nullptr;
    if (plan.upscaler == Upscaler::processor) return upscale_on_processor(plan, temp, job, "CPU Upscale: ");
    // Only a regular file goes to the engine (a FIFO would keep it waiting for ever); the
    // processor upscaler refuses anything else with its own text.
    if (!engine_outcome && (!platform::names_regular_file(plan.input) || !engine_available(context, job.cancel))) {
        if (job.cancelled()) return job.stop();
        return upscale_on_processor(plan, temp, job, "CPU: ");
    }
    if (job.cancelled()) return job.stop();
    // Named after the job's folder, as everything in it is, so that a killed job's folder is swept.
    if (engine_outcome && engine_outcome->upright) {
        return upscale_on_engine(context, plan, *engine_outcome->upright, temp, job, engine_outcome);
    }
    Upright upright;
    if (plan.orientation() != 1) {
        const fs::path at = fs::path(temp).replace_extension(".upright.png");
        auto written = guarded([&] { return write_upright(plan.input, plan.orientation(), at); });
        if (!written) return upscale_on_processor(plan, temp, job, "GPU: " + written.error() + " | CPU: ");
        upright.path = std::move(*written);
    }
    return upscale_on_engine(context, plan, upright.path ? *upright.path : plan.input, temp, job, engine_outcome);
}

// Our own temporary file fitted and encoded into the final file band by band, so that the fitted
// picture is never held whole; the encode stage is reported before the file is closed. None when that
// cannot be done and the file is to be read the usual way; else the picture's size or the error.
std::optional<Result<image::Dimensions>> fit_temp_to_file(const JobPlan& plan, const fs::path& temp,
                                                          const Steering& job) {
    const BandProgress progress = [&](std::uint64_t done, std::uint64_t total) {
        job.report(engine::Stage::fit, done, total);
    };
    std::expected<std::unique_ptr<FittedFile>, FitToFileError> streamed;
    try {
        auto reader = image::PngBandReader::open(temp);
        if (!reader) return std::nullopt;
        streamed = fit_png_file_to(**reader, plan.fit->size, plan.fit->mode, plan.output, plan.format, plan.quality,
                                   job.stop_flag(), progress, 0, plan.kept_metadata());
    } catch (...) {
        return std::nullopt;
    }
    if (!streamed) {
        if (streamed.error().kind != FitFailure::writing) return std::nullopt;
        return fail(std::move(streamed.error().text));
    }
    job.report(engine::Stage::encode, 0, 1);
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

// The temporary file's picture: the one in memory, else our own colour-only file read band by
// band (never held whole), else any other read the usual way.
Result<image::RasterImage> load_temp(const fs::path& temp, std::optional<image::RasterImage>& upscaled) {
    if (upscaled) return std::move(*upscaled);
    if (auto reader = image::PngBandReader::open(temp); reader && (*reader)->layout() == image::PixelLayout::Rgb8) {
        auto whole = image::read_band_png(**reader);
        if (whole || whole.error() == kMemoryLimitText) return whole;
    }
    return image::load_image_file(temp);
}

// The size of the picture written into the final file (from the picture itself: read back from
// the file it could be another job's by now), or the failure.
using Written = Result<image::Dimensions>;

// The picture encoded into the final file; `prefix` names the stage in a failure.
Written encode_final(const image::RasterImage& picture, const JobPlan& plan, const Steering& job,
                     const std::string& prefix) {
    job.report(engine::Stage::encode, 0, 1);
    if (auto saved = image::save_output_image(picture, plan.output, plan.format, plan.quality, job.stop_flag(),
                                              plan.kept_metadata());
        !saved) {
        if (job.cancelled()) return job.stop();
        return fail(prefix + saved.error());
    }
    return image::Dimensions{picture.width(), picture.height()};
}

// The picture in memory, else the temporary file's read whole, fitted to the plan's size.
Result<image::RasterImage> fit_whole(const FitPlan& fit, const fs::path& temp,
                                     std::optional<image::RasterImage>& upscaled) {
    VELMORA_ASSIGN_OR_RETURN(
        auto rgb8, upscaled ? image::convert_to_rgb8(std::move(*upscaled)) : image::load_image_file_rgb8(temp));
    return fit_to_target(std::move(rgb8), fit.size, fit.mode);
}

Written finish_by_fit(const JobPlan& plan, const fs::path& temp, std::optional<image::RasterImage>& upscaled,
                      const Steering& job) {
    const FitPlan& fit = *plan.fit;
    if (fit.too_large) return fail("Post-Processing: " + too_large_text(fit.size, fit.size));
    job.report(engine::Stage::fit, 0, 1);
    if (!upscaled) {
        if (auto streamed = fit_temp_to_file(plan, temp, job)) {
            if (*streamed) return **streamed;
            if (job.cancelled()) return job.stop();
            return fail("Post-Processing: " + streamed->error());
        }
    }
    // Not our own temporary file, or one the streamed fit could not take: read whole.
    VELMORA_ASSIGN_OR_RETURN_PREFIXED(const image::RasterImage fitted,
                                      guarded([&] { return fit_whole(fit, temp, upscaled); }), "Post-Processing: ");
    if (job.cancelled()) return job.stop();
    return encode_final(fitted, plan, job, "Post-Processing: ");
}

Written finish_by_convert(const JobPlan& plan, const fs::path& temp, std::optional<image::RasterImage>& upscaled,
                          const Steering& job) {
    if (job.cancelled()) return job.stop();
    VELMORA_ASSIGN_OR_RETURN_PREFIXED(const image::RasterImage loaded, load_temp(temp, upscaled),
                                      "Format-Konvertierung: ");
    if (job.cancelled()) return job.stop();
    return encode_final(loaded, plan, job, "Format-Konvertierung: ");
}

Written finish_by_copy(const JobPlan& plan, const fs::path& temp, std::optional<image::RasterImage>& upscaled,
                       const Steering& job) {
    if (!upscaled) {
        if (auto copied = copy_our_png(temp, plan.output, job.stop_flag(), plan.kept_metadata())) return *copied;
    }
    return finish_by_convert(plan, temp, upscaled, job);
}

// From the temporary file to the final one by the plan's route, then the job's result.
Result<wire::UpscaleResult> finish_stage(const JobPlan& plan, const fs::path& temp, Upscaled upscaled,
                                         const Steering& job) {
    if (job.cancelled()) return job.stop();
    if (!upscaled.image && !platform::path_exists(temp)) {
        wire::UpscaleResult none;
        none.error = "Kein Output" + no_output_cause(plan.input, upscaled.engine_words);
        none.mode = std::move(upscaled.mode);
        return none;
    }
    platform::release_free_memory();  // the upscale's band buffers, before the fit takes its own
    Written written = fail(std::string());
    switch (plan.route) {
        case FinishRoute::fit: written = finish_by_fit(plan, temp, upscaled.image, job); break;
        case FinishRoute::copy_png: written = finish_by_copy(plan, temp, upscaled.image, job); break;
        case FinishRoute::convert: written = finish_by_convert(plan, temp, upscaled.image, job); break;
    }
    VELMORA_ASSIGN_OR_RETURN(const image::Dimensions size, std::move(written));

    std::error_code ignored;
    fs::remove(temp, ignored);

    wire::UpscaleResult result;
    result.success = true;
    result.output_path = plan.output;
    result.width = size.width;
    result.height = size.height;
    result.mode = std::move(upscaled.mode);
    return result;
}

Result<wire::UpscaleResult> run_job(const engine::AppContext& context, const wire::UpscaleRequest& request,
                                    engine::JobControl* control, const EngineOutcome* engine_outcome) {
    const Steering job{control};
    VELMORA_ASSIGN_OR_RETURN(JobPlan plan, plan_job(request));

    VELMORA_ASSIGN_OR_RETURN_PREFIXED(const JobTemp job_temp, create_job_temp(), "Temporärer Ordner Fehler: ");
    // Removes the job's folder when nothing is left in it; a PNG kept after a failure keeps it.
    // A cancelled job takes the folder with it, whatever it holds.
    struct FolderCleanup {
        fs::path dir;
        platform::CancelToken cancel;
        ~FolderCleanup() {
            std::error_code ignored;
            if (cancel.requested()) {
                fs::remove_all(dir, ignored);
            } else {
                fs::remove(dir, ignored);
            }
        }
    } cleanup{job_temp.dir, job.cancel};
    if (job.cancelled()) return job.stop();
    read_input_metadata(plan);
    job.report(engine::Stage::start, 0, 0);
    VELMORA_ASSIGN_OR_RETURN(Upscaled upscaled, upscale_stage(context, plan, job_temp.png, job, engine_outcome));
    return finish_stage(plan, job_temp.png, std::move(upscaled), job);
}

}  // namespace

// The job's one boundary: whatever a stage throws (lack of memory above all) is the job's failure.
Result<wire::UpscaleResult> run_upscale(const engine::AppContext& context, wire::UpscaleRequest request,
                                        engine::JobControl* control) {
    return guarded([&] { return run_job(context, request, control, nullptr); });
}

Result<wire::UpscaleResult> run_upscale(const engine::AppContext& context, wire::UpscaleRequest request,
                                        engine::JobControl* control, const EngineOutcome& engine_outcome) {
    return guarded([&] { return run_job(context, request, control, &engine_outcome); });
}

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

}  // namespace velmora::upscale
