// The parts of the file services that are the same on every system.
#include "platform/file_io.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>

namespace velmora::platform {

// Holds the system-independent half of the file services: path queries, moves of the handle-owning
// types, whole-file reading and copying, a test hook for races, and the clean-up of abandoned
// temporary files. Reading and copying build on InputFile and ReplacingFile and pass on the first
// error they meet. The clean-up recognises its files by parsing their names, and it shares a table
// of recently swept folders between threads under a mutex.
bool path_exists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::status(path, ec)) && !ec;
}

// On an error status() yields a type that is not regular, so ec needs no test of its own; passing
// it only keeps the call from throwing.
bool names_regular_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(std::filesystem::status(path, ec));
}

namespace fs = std::filesystem;

// Setting the source to -1 leaves the handle with a single owner.
InputFile::InputFile(InputFile&& other) noexcept : handle_(other.handle_), size_(other.size_), offset_(other.offset_) {
    other.handle_ = -1;
}

ReplacingFile::ReplacingFile(ReplacingFile&& other) noexcept
    : handle_(other.handle_),
      destination_(std::move(other.destination_)),
      temporary_(std::move(other.temporary_)),
      mode_(other.mode_),
      flush_(other.flush_),
      written_(other.written_),
      flushing_from_(other.flushing_from_),
      owner_(other.owner_),
      group_(other.group_) {
    other.handle_ = -1;
    // A moved-from path has an unspecified value, and an empty one means there is no named file.
    // Clearing it keeps the source's destructor from acting on the file that now belongs to the
    // new object.
    other.temporary_.clear();
}

// Runs for moved-from objects too, and for any file whose writing was given up by an early return.
ReplacingFile::~ReplacingFile() { discard(); }

FolderHold::FolderHold(FolderHold&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

Result<std::vector<std::uint8_t>> read_regular_file(const std::filesystem::path& path) {
    VELMORA_ASSIGN_OR_RETURN(auto file, InputFile::open(path));
    return read_all(file);
}

Result<std::vector<std::uint8_t>> read_all(InputFile& file) {
    std::vector<std::uint8_t> bytes;
    try {
        // The clamp matters where size_t is narrower than 64 bits. A size the vector cannot hold
        // throws length_error rather than bad_alloc, so both become the same out-of-memory
        // failure.
        bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(file.size(), SIZE_MAX)));
    } catch (const std::bad_alloc&) {
        return fail(std::make_error_code(std::errc::not_enough_memory).message());
    } catch (const std::length_error&) {
        return fail(std::make_error_code(std::errc::not_enough_memory).message());
    }
    std::size_t have = 0;
    // A read may return less than asked, so it repeats until the buffer is full or nothing more
    // comes. If a file of 1000 bytes shrinks to 600 meanwhile, the result is cut to 600 below; the
    // same cut applies when part was read before the call.
    while (have < bytes.size()) {
        VELMORA_ASSIGN_OR_RETURN(const std::size_t got, file.read(std::span(bytes).subspan(have)));
        if (got == 0) break;
        have += got;
    }
    bytes.resize(have);
    return bytes;
}

Status copy_regular_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    VELMORA_ASSIGN_OR_RETURN(auto source, InputFile::open(from));
    VELMORA_ASSIGN_OR_RETURN(auto target, ReplacingFile::create(to));
    // Copies in pieces of 1 MiB, so memory use does not grow with the file. Any failure returns
    // before commit(), leaving the destination as it was.
    std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
    for (;;) {
        VELMORA_ASSIGN_OR_RETURN(const std::size_t got, source.read(buffer));
        if (got == 0) break;
        VELMORA_TRY(target.write(std::span(buffer).first(got)));
    }
    return target.commit();
}

namespace {

std::mutex race_hook_mutex;
std::shared_ptr<detail::RaceHook> race_hook;  // shared, not copied: a hook may keep state

}  // namespace

void detail::set_race_hook(RaceHook hook) {
    // An empty function is stored as null, which at_race_point skips; calling an empty
    // std::function would throw.
    auto shared = hook ? std::make_shared<RaceHook>(std::move(hook)) : nullptr;
    const std::lock_guard lock(race_hook_mutex);
    race_hook = std::move(shared);
}

void detail::at_race_point(RacePoint point, const fs::path& path) {
    std::shared_ptr<RaceHook> hook;
    {
        // Only the pointer is taken under the lock. The hook runs outside it, so it may itself
        // call set_race_hook, and the copy keeps it alive if another thread replaces it.
        const std::lock_guard lock(race_hook_mutex);
        hook = race_hook;
    }
    if (hook) (*hook)(point, path);
}

void detail::sweep_replacing_leftovers(const fs::path& dir) {
    // What is stale has been untouched for ten minutes: sweeping a folder again within a minute
    // finds nothing new, and a batch writing thousands of files into one folder would list it for
    // each of them.
    constexpr auto kAgain = std::chrono::minutes(1);
    static std::mutex mutex;
    static std::map<fs::path, std::chrono::steady_clock::time_point> swept;
    const auto now = std::chrono::steady_clock::now();
    {
        const std::lock_guard lock(mutex);
        if (const auto it = swept.find(dir); it != swept.end() && now - it->second < kAgain) return;
        // Once 256 folders are listed, those swept a minute or more ago are dropped, since their
        // entries no longer hold back a sweep. Recent ones stay, so the table can exceed 256.
        if (swept.size() >= 256) std::erase_if(swept, [&](const auto& entry) { return now - entry.second >= kAgain; });
        // Recorded before the sweep and under the lock, so a second thread arriving now returns at
        // once. The slow listing itself runs unlocked.
        swept[dir] = now;
    }
    remove_stale_entries(dir, EntryKind::file, replacing_file_owner, kStaleAfter);
}

bool detail::subfolder_named_after(std::string_view folder, std::string_view name) {
    // At least one character must follow the dot. For folder "job_1", "job_1.x" passes, while
    // "job_1." is too short and "job_12.x" has no dot at that place.
    return name.size() > folder.size() + 1 && name.starts_with(folder) && name[folder.size()] == '.';
}

bool detail::named_after_folder(std::string_view folder, std::string_view file) {
    return subfolder_named_after(folder, file) || replacing_file_owner(file).has_value();
}

// ".vm_save_12_3.tmp" gives 12. ".vm_save_007_3.tmp" parses as 7 but is rebuilt without the zeros,
// differs from the name, and gives none.
std::optional<std::uint32_t> replacing_file_owner(std::string_view name) {
    constexpr std::string_view prefix = ".vm_save_", suffix = ".tmp";
    // The length test keeps prefix and suffix from overlapping, so the digit range below never has
    // a negative length.
    if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
        return std::nullopt;
    }
    const char* last = name.data() + name.size() - suffix.size();
    std::uint32_t pid = 0;
    std::uint64_t counter = 0;
    const auto [after_pid, pid_error] = std::from_chars(name.data() + prefix.size(), last, pid);
    // The test against last comes before the dereference. A number too large for 32 bits or an
    // empty digit range sets pid_error.
    if (pid_error != std::errc{} || after_pid == last || *after_pid != '_') return std::nullopt;
    const auto [end, counter_error] = std::from_chars(after_pid + 1, last, counter);
    if (counter_error != std::errc{} || end != last) return std::nullopt;
    // Exactly as written (no leading zeros), nothing that merely parses the same.
    if (name != std::string(prefix) + std::to_string(pid) + "_" + std::to_string(counter) + std::string(suffix)) {
        return std::nullopt;
    }
    return pid;
}

}  // namespace velmora::platform
