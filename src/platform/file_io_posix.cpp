#ifndef _WIN32

#include "platform/file_io.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <new>
#include <optional>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/unique_fd.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

std::string os_text(int error) { return std::system_category().message(error); }

std::atomic<bool> unnamed_allowed{true};

int as_fd(std::intptr_t handle) { return static_cast<int>(handle); }

// Read, not set: umask() would change it for every thread of the process for a moment.
mode_t process_umask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            try {
                return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8) & 0777);
            } catch (...) {
                break;
            }
        }
    }
    return 022;
}

// Hidden, and not derived from the destination's name, so it always fits the name limit.
fs::path temporary_name(const fs::path& dir) {
    static std::atomic<std::uint64_t> counter{0};
    return dir / (".vm_save_" + std::to_string(::getpid()) + "_" +
                  std::to_string(counter.fetch_add(1, std::memory_order_relaxed)) + ".tmp");
}

constexpr int kNameAttempts = 1 << 16;

Status write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t done = ::write(fd, bytes.data(), bytes.size());
        if (done < 0) {
            if (errno == EINTR) continue;
            return fail(os_text(errno));
        }
        bytes = bytes.subspan(static_cast<std::size_t>(done));
    }
    return {};
}

void sync_dir(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

namespace detail {
void allow_unnamed_files(bool allowed) { unnamed_allowed = allowed; }
}  // namespace detail

Result<InputFile> InputFile::open(const fs::path& path) {
    // O_NONBLOCK: opening a FIFO would otherwise wait for a writer, for ever if none comes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return fail(os_text(errno));
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        return fail(os_text(error));
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        if (S_ISDIR(info.st_mode)) return fail(os_text(EISDIR));
        return fail(std::string(kNotARegularFile));
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return InputFile(fd, static_cast<std::uint64_t>(info.st_size));
}

InputFile::~InputFile() {
    if (handle_ >= 0) ::close(as_fd(handle_));
}

Result<std::size_t> InputFile::read(std::span<std::uint8_t> buffer) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size_ - offset_));
    if (want == 0) return std::size_t{0};
    for (;;) {
        const ssize_t got = ::read(as_fd(handle_), buffer.data(), want);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(os_text(errno));
        }
        offset_ += static_cast<std::uint64_t>(got);
        if (got == 0) offset_ = size_;  // shrank: nothing more will come
        return static_cast<std::size_t>(got);
    }
}

Result<std::size_t> InputFile::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    if (offset >= size_) return std::size_t{0};
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size_ - offset));
    for (;;) {
        const ssize_t got = ::pread(as_fd(handle_), buffer.data(), want, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(os_text(errno));
        }
        return static_cast<std::size_t>(got);
    }
}

Result<ReplacingFile> ReplacingFile::create(const fs::path& destination, bool flush_to_device) {
    fs::path dir = destination.parent_path();
    if (dir.empty()) dir = ".";
    if (destination.filename().empty()) return fail(os_text(EISDIR));

    ReplacingFile file;
    file.destination_ = destination;
    file.flush_ = flush_to_device;
    file.mode_ = 0666 & ~process_umask();
    struct stat followed {};
    if (::stat(destination.c_str(), &followed) == 0) {
        if (S_ISDIR(followed.st_mode)) return fail(os_text(EISDIR));
        // A device or a FIFO is never replaced by a file (nor written: it could block for ever).
        if (!S_ISREG(followed.st_mode)) return fail(std::string(kNotARegularFile));
        // Replacing is allowed by the folder's permissions alone; a file we could not open for
        // writing is not ours to replace either.
        if (::access(destination.c_str(), W_OK) != 0 && errno == EACCES) return fail(os_text(EACCES));
    }
    struct stat own {};
    if (::lstat(destination.c_str(), &own) == 0 && S_ISREG(own.st_mode)) {
        file.mode_ = own.st_mode & 0777;
        file.owner_ = own.st_uid;
        file.group_ = own.st_gid;
    }

    // What a killed process left here goes first: a named file, or an unnamed one killed between
    // getting its name and its rename.
    detail::sweep_replacing_leftovers(dir);
#ifdef O_TMPFILE
    if (unnamed_allowed && ::access("/proc/self/fd", X_OK) == 0) {
        const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (fd >= 0) {
            file.handle_ = fd;
            return file;
        }
        // Only a file system without unnamed files falls through to a named one.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return fail(os_text(errno));
    }
#endif
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        fs::path name = temporary_name(dir);
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            file.handle_ = fd;
            file.temporary_ = std::move(name);
            return file;
        }
        if (errno != EEXIST) return fail(os_text(errno));
    }
    return fail(os_text(EEXIST));
}

void ReplacingFile::discard() {
    if (handle_ >= 0) ::close(as_fd(handle_));
    handle_ = -1;
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    temporary_.clear();
}

Status ReplacingFile::write(std::span<const std::uint8_t> bytes) {
    if (handle_ < 0) return fail(os_text(EBADF));
    VELMORA_TRY(write_all(as_fd(handle_), bytes));
    written_ += bytes.size();
#if defined(__linux__)
    // A file forced to the device at commit starts its writeback as it is written, so that the
    // device works while the rest is made and commit waits for little.
    constexpr std::uint64_t kWritebackStep = std::uint64_t{1} << 20;
    if (flush_ && written_ - flushing_from_ >= kWritebackStep) {
        ::sync_file_range(as_fd(handle_), static_cast<off_t>(flushing_from_),
                          static_cast<off_t>(written_ - flushing_from_), SYNC_FILE_RANGE_WRITE);
        flushing_from_ = written_;
    }
#endif
    return {};
}

Status ReplacingFile::commit() {
    if (handle_ < 0) return fail(os_text(EBADF));
    const int fd = as_fd(handle_);
    if (::fchmod(fd, static_cast<mode_t>(mode_)) != 0) {
        const Status failed = fail(os_text(errno));
        discard();
        return failed;
    }
    if (owner_ >= 0 && (static_cast<uid_t>(owner_) != ::geteuid() || static_cast<gid_t>(group_) != ::getegid())) {
        // Only allowed to some (the owner's group, or root); otherwise the file is simply ours.
        if (::fchown(fd, static_cast<uid_t>(owner_), static_cast<gid_t>(group_)) == 0) {
            ::fchmod(fd, static_cast<mode_t>(mode_));  // a change of owner may clear set-id bits
        }
    }
    if (flush_ && ::fsync(fd) != 0) {
        const Status failed = fail(os_text(errno));
        discard();
        return failed;
    }
    fs::path dir = destination_.parent_path();
    if (dir.empty()) dir = ".";
    if (temporary_.empty()) {
        // An unnamed file gets a name only now, for the moment until the rename.
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        for (int attempt = 0; attempt < kNameAttempts && temporary_.empty(); ++attempt) {
            fs::path name = temporary_name(dir);
            if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                temporary_ = std::move(name);
            } else if (errno != EEXIST) {
                const Status failed = fail(os_text(errno));
                discard();
                return failed;
            }
        }
        if (temporary_.empty()) {
            discard();
            return fail(os_text(EEXIST));
        }
    }
    const int closed = ::close(fd);
    const int close_error = errno;
    handle_ = -1;
    if (closed != 0 && close_error != EINTR) {
        discard();
        return fail(os_text(close_error));
    }
    if (::rename(temporary_.c_str(), destination_.c_str()) != 0) {
        const Status failed = fail(os_text(errno));
        discard();
        return failed;
    }
    temporary_.clear();
    if (flush_) sync_dir(dir);
    return {};
}

Result<fs::path> create_private_dir(const fs::path& parent, const std::function<std::string(std::uint64_t)>& name) {
    for (std::uint64_t n = 0; n < kNameAttempts; ++n) {
        fs::path dir = parent / name(n);
        // mkdir never follows a link at the new name: whatever exists there makes it fail.
        if (::mkdir(dir.c_str(), 0700) == 0) {
            ::chmod(dir.c_str(), 0700);  // a umask cannot leave us without access
            return dir;
        }
        if (errno != EEXIST) return fail(os_text(errno));
    }
    return fail(os_text(EEXIST));
}

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// The names in the open folder `fd` but "." and ".."; none when it cannot be read.
std::optional<std::vector<std::string>> names_in(int fd) {
    // A description of its own: listing moves the position, which a dup would share.
    UniqueFd own(::openat(fd, ".", kFolderFlags));
    if (own.get() < 0) return std::nullopt;
    DIR* const dir = ::fdopendir(own.get());
    if (!dir) return std::nullopt;
    own.release();
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) break;
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    const bool complete = errno == 0;
    ::closedir(dir);
    if (!complete) return std::nullopt;
    return names;
}

bool ours_and_aged(const struct stat& info, std::chrono::seconds min_age) {
    const std::time_t now = std::time(nullptr);
    return info.st_uid == ::geteuid() && info.st_mtime <= now && now - info.st_mtime >= min_age.count();
}

bool same_entry(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

void remove_stale_file(int parent, const fs::path& path, std::chrono::seconds min_age) {
    const fs::path name = path.filename();
    struct stat info {};
    if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISREG(info.st_mode) || !ours_and_aged(info, min_age)) return;
    detail::at_race_point(detail::RacePoint::checked, path);
    // Removing a name follows no link: whatever has its place now goes from this folder only.
    ::unlinkat(parent, name.c_str(), 0);
}

// One of a stale job folder's own subfolders, open, with the names in it.
struct StaleSubfolder {
    std::string name;
    UniqueFd fd;
    struct stat info {};
    std::vector<std::string> files;
};

// The subfolder `path` of the open job folder `parent`, opened without following a link, when
// it holds regular files only and is as stale as the folder; none otherwise, and then the job
// folder stays whole (the engine writing into it changes it, not the job folder).
std::optional<StaleSubfolder> open_stale_subfolder(int parent, const fs::path& path, std::chrono::seconds min_age) {
    StaleSubfolder sub;
    sub.name = path.filename().native();
    detail::at_race_point(detail::RacePoint::checked, path);
    sub.fd = UniqueFd(::openat(parent, sub.name.c_str(), kFolderFlags | O_NOFOLLOW));
    if (sub.fd.get() < 0 || ::fstat(sub.fd.get(), &sub.info) != 0 || !ours_and_aged(sub.info, min_age)) {
        return std::nullopt;
    }
    auto names = names_in(sub.fd.get());
    if (!names) return std::nullopt;
    for (const std::string& entry : *names) {
        struct stat entry_info {};
        if (::fstatat(sub.fd.get(), entry.c_str(), &entry_info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
        if (!S_ISREG(entry_info.st_mode)) return std::nullopt;
    }
    sub.files = std::move(*names);
    detail::at_race_point(detail::RacePoint::opened, path);
    return sub;
}

// Removes the folder `name` from `parent`, but only while that name is still the folder opened.
void remove_folder_opened(int parent, const std::string& name, const struct stat& opened) {
    struct stat named {};
    if (::fstatat(parent, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_entry(named, opened)) {
        ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
    }
}

void remove_stale_folder(int parent, const fs::path& path, std::chrono::seconds min_age) {
    const fs::path name = path.filename();
    detail::at_race_point(detail::RacePoint::checked, path);
    UniqueFd folder(::openat(parent, name.c_str(), kFolderFlags | O_NOFOLLOW));
    if (folder.get() < 0) return;
    struct stat info {};
    if (::fstat(folder.get(), &info) != 0 || !ours_and_aged(info, min_age)) return;
    // A job that runs holds its folder, also one whose process id names nothing here.
    if (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return;
    const auto names = names_in(folder.get());
    if (!names) return;
    std::vector<std::string> files;
    std::vector<StaleSubfolder> subfolders;
    for (const std::string& entry : *names) {
        struct stat entry_info {};
        if (!detail::named_after_folder(name.native(), entry)) return;
        if (::fstatat(folder.get(), entry.c_str(), &entry_info, AT_SYMLINK_NOFOLLOW) != 0) return;
        if (S_ISREG(entry_info.st_mode)) {
            files.push_back(entry);
        } else if (S_ISDIR(entry_info.st_mode) && detail::subfolder_named_after(name.native(), entry)) {
            auto sub = open_stale_subfolder(folder.get(), path / entry, min_age);
            if (!sub) return;
            subfolders.push_back(std::move(*sub));
        } else {
            return;
        }
    }
    detail::at_race_point(detail::RacePoint::opened, path);
    for (const StaleSubfolder& sub : subfolders) {
        for (const std::string& file : sub.files) ::unlinkat(sub.fd.get(), file.c_str(), 0);
        remove_folder_opened(folder.get(), sub.name, sub.info);
    }
    for (const std::string& file : files) ::unlinkat(folder.get(), file.c_str(), 0);
    remove_folder_opened(parent, name.native(), info);
}

}  // namespace

void remove_stale_entries(const fs::path& dir, EntryKind kind, const NameOwner& owner,
                          std::chrono::seconds min_age) noexcept {
    try {
        const UniqueFd folder(::open(dir.empty() ? "." : dir.c_str(), kFolderFlags));
        if (folder.get() < 0) return;
        const auto names = names_in(folder.get());
        if (!names) return;
        for (const std::string& name : *names) {
            const auto pid = owner(name);
            if (!pid || process_running(*pid)) continue;
            if (kind == EntryKind::folder) {
                remove_stale_folder(folder.get(), dir / name, min_age);
            } else {
                remove_stale_file(folder.get(), dir / name, min_age);
            }
        }
    } catch (...) {
        // Housekeeping: whatever stays is tried again next time.
    }
}

Result<FolderRemoval> remove_file_in_folder(const fs::path& folder, const fs::path& path) {
    const fs::path name = path.filename();
    if (name.empty() || name == "." || name == "..") return FolderRemoval::elsewhere;
    const UniqueFd dir(::open(folder.c_str(), kFolderFlags));
    struct stat opened {};
    struct stat named {};
    if (dir.get() < 0 || ::fstat(dir.get(), &opened) != 0) return FolderRemoval::elsewhere;
    if (::stat(path.parent_path().c_str(), &named) != 0 || !same_entry(opened, named)) return FolderRemoval::elsewhere;
    detail::at_race_point(detail::RacePoint::checked, path);
    struct stat info {};
    if (::fstatat(dir.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return FolderRemoval::missing;
        return fail(os_text(errno));
    }
    if (!S_ISREG(info.st_mode)) return FolderRemoval::not_a_file;
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0) {
        if (errno == ENOENT) return FolderRemoval::missing;
        return fail(os_text(errno));
    }
    return FolderRemoval::removed;
}

FolderHold FolderHold::take(const fs::path& dir) {
    UniqueFd folder(::open(dir.c_str(), kFolderFlags | O_NOFOLLOW));
    if (folder.get() < 0 || ::flock(folder.get(), LOCK_SH | LOCK_NB) != 0) return {};
    return FolderHold(folder.release());
}

FolderHold::~FolderHold() {
    if (handle_ >= 0) ::close(as_fd(handle_));
}

}  // namespace velmora::platform

#endif
