// The parts of the platform layer that are the same on every system.
#include "platform/platform.h"

namespace velmora::platform {

Result<std::filesystem::path> executable_dir() {
    auto path = executable_path();
    if (!path) return fail(path.error());
    return path->parent_path();
}

}  // namespace velmora::platform
