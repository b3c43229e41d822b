#pragma once
// The jobs' temporary folders: a new one for each job (its PNG inside), and the sweep of those
// that jobs of dead processes left behind.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/file_io.h"

namespace velmora::upscale {

// "vm_tmp_{ms}_{pid}_{n}.png": milliseconds since 1970, the process id and a counter.
std::string temp_file_name(std::uint64_t unix_ms, std::uint32_t pid, std::uint64_t counter);

// Where one job's upscaler writes: a PNG named by temp_file_name inside a new folder of the same
// name without ".png", in the system temporary folder, that only this user can enter. The counter
// starts at 0 and moves on past every name that exists already, whatever it is, so a name planted
// there in advance is never opened.
// Before that, the job folders of processes that no longer run, untouched for
// platform::kStaleAfter, are removed (a killed job leaves its folder behind); the job holds its
// own folder for as long as it keeps this, so no other process's sweep takes it meanwhile.
struct JobTemp {
    std::filesystem::path dir;
    std::filesystem::path png;
    platform::FolderHold hold;
};
Result<JobTemp> create_job_temp();

// The process id in the name of a job folder (temp_file_name without ".png"); none for any
// other name.
std::optional<std::uint32_t> job_temp_owner(std::string_view name);

}  // namespace velmora::upscale
