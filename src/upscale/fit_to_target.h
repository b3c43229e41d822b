#pragma once
// Fits an Rgb8 image into a T x T square (black borders, centre crop, stretch or nothing).
#include <cstdint>

#include "base/result.h"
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

}  // namespace velmora::upscale
