#include "image/resample.h"

namespace velmora::image {

RasterImage resample(const RasterImage& source, std::uint32_t, std::uint32_t, ResampleKernel) { return source.clone(); }
void overlay(RasterImage&, const RasterImage&, std::uint32_t, std::uint32_t) {}

}  // namespace velmora::image
