#include "platform/platform.h"

namespace velmora::platform {

Result<ProcessOutput> run_process(const std::filesystem::path&, std::span<const std::string>, const ProcessOptions&) {
    return fail("not implemented");
}
Result<std::filesystem::path> executable_path() { return fail("not implemented"); }
Result<std::filesystem::path> executable_dir() { return fail("not implemented"); }
std::filesystem::path temp_dir() { return std::filesystem::temp_directory_path(); }
std::optional<std::filesystem::path> home_dir() { return std::nullopt; }
std::string executable_suffix() { return ""; }
std::uint32_t process_id() { return 0; }

}  // namespace velmora::platform
