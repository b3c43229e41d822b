// The parts of the platform layer that are the same on every system.
#include "platform/platform.h"

namespace velmora::platform {

Result<std::filesystem::path> executable_dir() {
    VELMORA_ASSIGN_OR_RETURN(auto path, executable_path());
    return path.parent_path();
}

}  // namespace velmora::platform
