/*
 * Gives each job a private folder whose name carries the process id, so a later job can tell whose
 * leftovers it finds. create_job_temp sweeps first, passing job_temp_owner to the platform to read
 * the owner out of a name, then makes its own folder and takes a hold on it. The parser rebuilds
 * names with temp_file_name, so the two must change together.
 */
#include "upscale/job_folders.h"

#include <charconv>
#include <chrono>
#include <string>

#include "platform/file_io.h"
#include "platform/platform.h"

namespace velmora::upscale {

std::string temp_file_name(std::uint64_t unix_ms, std::uint32_t pid, std::uint64_t counter) {
    return "vm_tmp_" + std::to_string(unix_ms) + "_" + std::to_string(pid) + "_" + std::to_string(counter) + ".png";
}

std::optional<std::uint32_t> job_temp_owner(std::string_view name) {
    constexpr std::string_view prefix = "vm_tmp_";
    if (!name.starts_with(prefix)) return std::nullopt;
    const char* const last = name.data() + name.size();
    std::uint64_t ms = 0, counter = 0;
    std::uint32_t pid = 0;
    // Reads one number and returns where the next begins, or null. A number too large for its type
    // fails, and `end` is compared with `last` before it is read, as a view need not end in a
    // terminator.
    auto field = [&](const char* from, auto& value, bool final) -> const char* {
        const auto [end, error] = std::from_chars(from, last, value);
        if (error != std::errc{} || (final ? end != last : end == last || *end != '_')) return nullptr;
        return final ? end : end + 1;
    };
    const char* at = field(name.data() + prefix.size(), ms, false);
    if (at) at = field(at, pid, false);
    if (at) at = field(at, counter, true);
    // Exactly as written (no leading zeros), nothing that merely parses the same.
    if (!at || std::string(name) + ".png" != temp_file_name(ms, pid, counter)) return std::nullopt;
    return pid;
}

Result<JobTemp> create_job_temp() {
    const std::filesystem::path temp = platform::temp_dir();
    platform::remove_stale_entries(temp, platform::EntryKind::folder, job_temp_owner, platform::kStaleAfter);
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    // A clock set before 1970 gives a negative count, which would wrap to a huge number.
    const std::uint64_t unix_ms = ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
    const std::uint32_t pid = platform::process_id();
    std::string png_name;
    // Each try overwrites png_name, so the PNG takes the counter of the folder finally made.
    VELMORA_ASSIGN_OR_RETURN(const std::filesystem::path dir, platform::create_private_dir(temp, [&](std::uint64_t n) {
                                 png_name = temp_file_name(unix_ms, pid, n);
                                 return png_name.substr(0, png_name.size() - 4);
                             }));
    return JobTemp{dir, dir / png_name, platform::FolderHold::take(dir)};
}

}  // namespace velmora::upscale
