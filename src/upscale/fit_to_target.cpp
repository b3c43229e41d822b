#include "upscale/fit_to_target.h"

namespace velmora::upscale {

image::RasterImage fit_to_target(image::RasterImage rgb8, std::uint32_t, FitMode) { return rgb8; }

}  // namespace velmora::upscale
