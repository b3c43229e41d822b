#pragma once
// What a job needs to know about the running program.
#include <filesystem>
#include <optional>

namespace velmora::engine {

struct AppContext {
    // Folder holding the program's resources ("models" lies below it); none when unknown.
    std::optional<std::filesystem::path> resource_dir;
    // Folder of the running executable: the engine lies there, and tools started by bare
    // name are looked for there first. None when it cannot be determined.
    std::optional<std::filesystem::path> executable_dir;
};

// Both folders taken from the running executable.
AppContext default_app_context();

}  // namespace velmora::engine
