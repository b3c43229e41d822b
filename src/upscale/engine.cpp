/*
 * Answers each call with a failed Status, without reading its arguments or touching files.
 */
#include "upscale/engine.h"

namespace velmora::upscale {

Status run_engine(const AppContext&, const std::filesystem::path&, const std::filesystem::path&, const std::string&,
                  std::uint8_t) {
    return fail("not implemented");
}

}  // namespace velmora::upscale
