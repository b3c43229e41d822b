#pragma once
// Files as the core reads and writes them: inputs only when they are regular files, outputs that
// replace their destination only once complete, and folders only we can enter.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velmora::platform {

// The description for a path that names a FIFO, a device, a socket or the like.
inline constexpr std::string_view kNotARegularFile = "Keine reguläre Datei";

// Whether `path` names something (a link: what it points to), and whether a regular file; false
// also where that cannot be told. Neither throws.
bool path_exists(const std::filesystem::path& path);
bool names_regular_file(const std::filesystem::path& path);

// A regular file open for reading. Opening never waits (a FIFO without a writer is refused, not
// waited on), and reading never goes past the size the file had when it was opened, so a file
// that keeps growing cannot make a reader take more than that.
class InputFile {
public:
    static Result<InputFile> open(const std::filesystem::path& path);
    // `relative` (no "..") below the folder `root`, opened in one go so that a name swapped for
    // a link meanwhile cannot lead outside: POSIX follows no symbolic link below `root`;
    // Windows checks the final path of what it opened against that of `root`.
    static Result<InputFile> open_below(const std::filesystem::path& root, const std::filesystem::path& relative);
    InputFile(InputFile&& other) noexcept;
    InputFile& operator=(InputFile&&) = delete;
    ~InputFile();

    std::uint64_t size() const { return size_; }
    // Up to buffer.size() bytes; 0 at the end (also when the file shrank meanwhile).
    Result<std::size_t> read(std::span<std::uint8_t> buffer);
    // Up to buffer.size() bytes from `offset` on, leaving the position read() goes on from alone
    // on POSIX; 0 at the end. Several threads may read at once.
    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const;

private:
    InputFile(std::intptr_t handle, std::uint64_t size) : handle_(handle), size_(size) {}
    std::intptr_t handle_;
    std::uint64_t size_;
    std::uint64_t offset_ = 0;
};

// The rest of an open file, up to its size at opening.
Result<std::vector<std::uint8_t>> read_all(InputFile& file);
// The whole of a regular file; errors are the operating system's descriptions.
Result<std::vector<std::uint8_t>> read_regular_file(const std::filesystem::path& path);

// Copies the bytes of the regular file `from` into a ReplacingFile for `to`.
Status copy_regular_file(const std::filesystem::path& from, const std::filesystem::path& to);

// A new file in the destination's folder that takes the destination's place only on commit(),
// after everything has been written and flushed to the device. Until then, and whenever any step
// fails, the destination stays exactly as it was and the new file is removed (where the system
// offers unnamed files it never has a name before commit, so even a killed process leaves
// nothing behind). A destination that exists keeps its permission bits; an existing one that we
// may not write is refused, as opening it for writing would be, and so is one that is no
// regular file (a device, a FIFO). A symbolic link at the destination is replaced, not written
// through.
class ReplacingFile {
public:
    // Without flush_to_device the data is not forced to the device first (for files nobody
    // needs after a crash); the replacing itself is the same.
    static Result<ReplacingFile> create(const std::filesystem::path& destination, bool flush_to_device = true);
    ReplacingFile(ReplacingFile&& other) noexcept;
    ReplacingFile& operator=(ReplacingFile&&) = delete;
    ~ReplacingFile();

    Status write(std::span<const std::uint8_t> bytes);
    // Flushes the data to the device and moves the file over the destination.
    Status commit();

private:
    ReplacingFile() = default;
    void discard();

    std::intptr_t handle_ = -1;
    std::filesystem::path destination_;
    std::filesystem::path temporary_;  // empty while the file has no name
    std::uint32_t mode_ = 0;
    bool flush_ = true;
    std::uint64_t written_ = 0, flushing_from_ = 0;  // bytes written; where writeback was last started
    std::int64_t owner_ = -1, group_ = -1;           // an existing destination's, to carry over where allowed
};

// Creates parent / name(n), for n = 0, 1, 2, ..., as a new folder that only this user can enter
// (mode 0700). A name that already exists, as anything at all (a symbolic link included), is
// never used: the next n is tried.
Result<std::filesystem::path> create_private_dir(const std::filesystem::path& parent,
                                                 const std::function<std::string(std::uint64_t)>& name);

// What remove_file_in_folder found at the name.
enum class FolderRemoval { removed, missing, not_a_file, elsewhere };
// Removes `path` when it is a regular file directly in `folder` (the same folder, whatever links
// either path goes through; `elsewhere` when that cannot be shown). The folder is opened once,
// and the name is checked and removed relative to it, so a link in `path` that changes meanwhile
// cannot lead the removal anywhere else; a link at the name is no file and is not followed.
Result<FolderRemoval> remove_file_in_folder(const std::filesystem::path& folder, const std::filesystem::path& path);

// Removes what killed processes left in `dir`: each entry whose name `owner` maps to the id of a
// process that no longer runs, of the kind given, this user's, last changed min_age ago or
// earlier; a folder with its files when each is named after it (its name and an extension) or
// is one of ReplacingFile's temporary files, so that another folder merely given such a name
// keeps what it holds (one holding anything else stays, and so does one a FolderHold holds).
// A subfolder named after it the same way goes too when it holds regular files only, whatever
// their names, and is as old (one level: a subfolder holding a folder, a link or the like, or
// changed lately, keeps the whole folder as it is).
// One listing of `dir`; each entry is opened without following a link and checked as opened, and what it holds
// is removed relative to it, so a name swapped for a link meanwhile never leads the removal
// anywhere else. A failure only ends the sweep.
enum class EntryKind { file, folder };
using NameOwner = std::function<std::optional<std::uint32_t>(std::string_view name)>;
void remove_stale_entries(const std::filesystem::path& dir, EntryKind kind, const NameOwner& owner,
                          std::chrono::seconds min_age) noexcept;
// How long what a dead process left must be unchanged before it is removed.
inline constexpr std::chrono::seconds kStaleAfter = std::chrono::minutes(10);

// Held by a job for as long as it uses its folder: remove_stale_entries leaves a held folder
// alone whatever process id its name holds, so a job the sweeping process cannot see (one in
// another pid namespace sharing the temporary folder) keeps it. A lock on the open folder on
// POSIX, taken where the file system has locks (an empty hold otherwise); on Windows, which has
// no such namespaces, the process id alone decides and the hold is empty.
class FolderHold {
public:
    static FolderHold take(const std::filesystem::path& dir);
    FolderHold() = default;
    FolderHold(FolderHold&& other) noexcept;
    FolderHold& operator=(FolderHold&&) = delete;
    ~FolderHold();

private:
    explicit FolderHold(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_ = -1;
};

// The process id in the name of one of ReplacingFile's named temporary files,
// ".vm_save_{pid}_{n}.tmp"; none for any other name.
std::optional<std::uint32_t> replacing_file_owner(std::string_view name);

namespace detail {
// Whether ReplacingFile may use unnamed files (on by default where the system has them); tests
// turn it off to exercise the named temporary files used elsewhere.
void allow_unnamed_files(bool allowed);
// Test seam for races: called between a name's check and its use (checked) and, for a folder,
// once it is open (opened), so that a test can swap the name for a link at exactly that moment.
enum class RacePoint { checked, opened };
using RaceHook = std::function<void(RacePoint, const std::filesystem::path&)>;
void set_race_hook(RaceHook hook);
void at_race_point(RacePoint point, const std::filesystem::path& path);

// What killed writers left in `dir` (remove_stale_entries of ReplacingFile's names), at most once
// a minute per folder.
void sweep_replacing_leftovers(const std::filesystem::path& dir);

// Whether a stale folder's entry `file` is one its job wrote (see remove_stale_entries).
bool named_after_folder(std::string_view folder, std::string_view file);
// Whether a stale folder's entry `name` may be a subfolder its job made: "{folder}.{anything}".
bool subfolder_named_after(std::string_view folder, std::string_view name);
}  // namespace detail

}  // namespace velmora::platform
