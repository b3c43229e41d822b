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

// fit_to_target of the picture (as Rgb8) in one of our band PNGs, read from the file as the fit
// goes, band by band on all cores, so that only the bands in use are held. The same pixels.
// Fails for a file that is not one of ours or does not hold up, and for FitMode::none or a fit
// that keeps the size (the caller then reads the file whole). Up to max_threads threads (0 = all
// available); the pixels do not depend on it.
Result<image::RasterImage> fit_png_file(image::PngBandReader& reader, std::uint32_t target, wire::FitMode mode,
                                        unsigned max_threads = 0);

// Why fit_png_file_to failed: the writing (the writer's error text), or anything else, after
// which `path` is left as it was and the caller may read the file whole.
struct FitToFileError {
    bool writing = false;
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

// fit_png_file's picture encoded into the final file (JPEG at `quality`, or PNG) as the fit goes,
// band by band, so that the fitted picture is never held whole: the bytes save_output_image
// writes for it, `metadata` included. Comes back with every band in, for the caller to close().
std::expected<std::unique_ptr<FittedFile>, FitToFileError> fit_png_file_to(
    image::PngBandReader& reader, std::uint32_t target, wire::FitMode mode, const std::filesystem::path& path,
    image::OutputFormat format, std::uint8_t quality, const std::atomic<bool>* stop = nullptr,
    const BandProgress& progress = {}, unsigned max_threads = 0, const image::ImageMetadata* metadata = nullptr);

}  // namespace velmora::upscale
