#pragma once
// Names of the pipeline's temporary PNG files.
#include <cstdint>
#include <filesystem>
#include <string>

namespace velmora::upscale {

// "vm_tmp_{ms}_{pid}_{n}.png": milliseconds since 1970, the process id and a per-process
// counter, so jobs started in the same millisecond, in one process or several, never share one.
std::string temp_file_name(std::uint64_t unix_ms, std::uint32_t pid, std::uint64_t counter);

// A fresh name for this moment, joined to the system temporary folder.
std::filesystem::path next_temp_path();

}  // namespace velmora::upscale
