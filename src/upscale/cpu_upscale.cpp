#include "upscale/cpu_upscale.h"

namespace velmora::upscale {

Status cpu_upscale(const std::filesystem::path&, const std::filesystem::path&, std::uint8_t) { return fail("not implemented"); }

}  // namespace velmora::upscale
