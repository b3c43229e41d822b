#pragma once
// Fits an Rgb8 image into a T x T square (black borders, centre crop, stretch or nothing).
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "image/image_write.h"
#include "image/output_format.h"
#include "image/png/png_stream.h"
#include "image/raster_image.h"
#include "wire/records.h"

namespace velmora::upscale {

// Fails only for lack of memory.
Result<image::RasterImage> fit_to_target(image::RasterImage rgb8, std::uint32_t target, wire::FitMode mode);

// Why fit_png_file_to failed. After any but `writing`, `path` is left as it was and the caller may
// read the file whole.
enum class FitFailure {
    writing,        // the writer's error, in `text`
    kept_size,      // FitMode::none, or a fit that keeps the size: nothing to stream
    band_not_read,  // a band of the file could not be read in the fit's order
    reading,        // anything else, in `text`: a file not ours or damaged, a file not begun, an exception
};

struct FitToFileError {
    FitFailure kind = FitFailure::reading;
    std::string text;
};

// A final file a streamed fit has put every band of; close() puts it in place, and dropped
// without it, the user's file is left as it was.
class FittedFile {
public:
    virtual ~FittedFile() = default;
    virtual std::uint32_t width() const = 0;
    virtual std::uint32_t height() const = 0;
    virtual Status close() = 0;
};

// Bands of the final file done so far, and all there are; called from any thread.
using BandProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// fit_to_target of the picture (as Rgb8) in one of our band PNGs, read from the file band by band
// on all cores and encoded into the final file (JPEG at `quality`, or PNG) as the fit goes, so that
// only the bands in use are held and the fitted picture never whole: the bytes save_output_image
// writes for fit_to_target's picture, `metadata` included. Comes back with every band in, for the
// caller to close(). Fails, without writing, for a file that is not one of ours or does not hold
// up, and for FitMode::none or a fit that keeps the size (the caller then reads the file whole).
// Up to max_threads threads (0 = all available); the bytes do not depend on it.
std::expected<std::unique_ptr<FittedFile>, FitToFileError> fit_png_file_to(
    image::PngBandReader& reader, std::uint32_t target, wire::FitMode mode, const std::filesystem::path& path,
    image::OutputFormat format, std::uint8_t quality, const std::atomic<bool>* stop = nullptr,
    const BandProgress& progress = {}, unsigned max_threads = 0, const image::ImageMetadata* metadata = nullptr);

}  // namespace velmora::upscale
