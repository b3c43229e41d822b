/*
 * Gives the Windows side of file reading, file replacement and leftover removal, on Win32 handles.
 * A replacement goes through create, write and commit: the bytes land in a temporary beside the
 * destination, which keeps its old content until commit renames the temporary over it. Commit and
 * discard both give up the handle, after which write and commit fail with ERROR_INVALID_HANDLE.
 * Leftover removal picks candidates by name and process id, then opens each entry without shared
 * delete, checks it through that handle and marks it for deletion through the same handle, so the
 * thing checked is the thing removed.
 */
#ifdef _WIN32

#include "platform/file_io.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/windows_text.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

using windows::os_text;
using windows::utf8;

HANDLE as_handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
std::intptr_t from_handle(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }
// CreateFileW reports failure as -1 and discard stores -1, while 0 is a null handle; neither may
// reach CloseHandle.
bool valid(std::intptr_t handle) { return handle != -1 && handle != 0; }

// The process id separates running processes and the counter separates calls within one: process
// 1234 gets .vm_save_1234_0.tmp, then .vm_save_1234_1.tmp. A reused process id can still meet an
// old leftover, so create must cope with a taken name. Relaxed order is enough because only the
// uniqueness of the number matters.
fs::path temporary_name(const fs::path& dir) {
    static std::atomic<std::uint64_t> counter{0};
    return dir / (L".vm_save_" + std::to_wstring(::GetCurrentProcessId()) + L"_" +
                  std::to_wstring(counter.fetch_add(1, std::memory_order_relaxed)) + L".tmp");
}

constexpr int kNameAttempts = 1 << 16;

}  // namespace

namespace detail {
// Nothing to switch here: create uses a named temporary in every case.
void allow_unnamed_files(bool) {}
}  // namespace detail

// Kind and size are read from the open handle, so they describe the file that will be read even if
// the path is changed meanwhile. The share flags let others write, rename or delete the file while
// it is open.
Result<InputFile> InputFile::open(const fs::path& path) {
    // Backup semantics open folders too, so that a folder is named as one below, not "Access denied.".
    HANDLE handle = ::CreateFileW(
        path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return fail(os_text(::GetLastError()));
    // Devices (CON, NUL, COM1) and pipes are no files to load.
    if (::GetFileType(handle) != FILE_TYPE_DISK) {
        ::CloseHandle(handle);
        return fail(std::string(kNotARegularFile));
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info)) {
        // Saved first, because CloseHandle may change the thread's last error.
        const DWORD error = ::GetLastError();
        ::CloseHandle(handle);
        return fail(os_text(error));
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        ::CloseHandle(handle);
        return fail(os_text(ERROR_DIRECTORY));
    }
    // Widened to 64 bits before the shift, since shifting a 32-bit value by 32 is undefined. High
    // 1 and low 5 give 4294967301.
    const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    return InputFile(from_handle(handle), size);
}

InputFile::~InputFile() {
    if (valid(handle_)) ::CloseHandle(as_handle(handle_));
}

Result<std::size_t> InputFile::read(std::span<std::uint8_t> buffer) {
    // The smallest of buffer, rest of the file and 1 GiB, so the cast to DWORD loses nothing. With
    // size 10, offset 8 and a buffer of 4, it asks for 2. The subtraction cannot wrap because
    // offset_ grows by at most what was asked for. Bytes appended after open are not returned.
    const auto want = static_cast<DWORD>(std::min<std::uint64_t>({buffer.size(), size_ - offset_, 1u << 30}));
    if (want == 0) return std::size_t{0};
    DWORD got = 0;
    if (!::ReadFile(as_handle(handle_), buffer.data(), want, &got, nullptr)) return fail(os_text(::GetLastError()));
    offset_ += got;
    // Getting nothing although something was asked for means that the file shrank; with the offset
    // at the end, later calls return 0 at once.
    if (got == 0) offset_ = size_;
    return static_cast<std::size_t>(got);
}

Result<std::size_t> InputFile::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    // Must come before the subtraction below, which would wrap for an offset past the end.
    if (offset >= size_) return std::size_t{0};
    const auto want = static_cast<DWORD>(std::min<std::uint64_t>({buffer.size(), size_ - offset, 1u << 30}));
    OVERLAPPED at{};
    // The position is passed in two halves: offset 4294967301 becomes OffsetHigh 1 and Offset 5.
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (!::ReadFile(as_handle(handle_), buffer.data(), want, &got, &at)) {
        // A read given an explicit position reports the end of the file as an error, not as zero
        // bytes. A file cut short since it was opened gets here, and the caller sees an ordinary
        // end.
        if (::GetLastError() == ERROR_HANDLE_EOF) return std::size_t{0};
        return fail(os_text(::GetLastError()));
    }
    return static_cast<std::size_t>(got);
}

// Refuses unsuitable destinations before anything is created. The temporary goes into the
// destination's own folder, so that the rename in commit stays within one volume.
Result<ReplacingFile> ReplacingFile::create(const fs::path& destination, bool flush_to_device) {
    fs::path dir = destination.parent_path();
    // A bare name such as save.dat has no parent path; the temporary then goes into the current
    // folder.
    if (dir.empty()) dir = L".";
    // A path that ends in a separator has no file name and can only mean a folder.
    if (destination.filename().empty()) return fail(os_text(ERROR_DIRECTORY));
    const DWORD attributes = ::GetFileAttributesW(destination.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) return fail(os_text(ERROR_DIRECTORY));
        if (attributes & FILE_ATTRIBUTE_READONLY) return fail(os_text(ERROR_ACCESS_DENIED));
    } else if (::GetLastError() != ERROR_FILE_NOT_FOUND && ::GetLastError() != ERROR_PATH_NOT_FOUND) {
        // Device names (CON, NUL, COM1) have no attributes to read; they are no files to replace.
        HANDLE probe = ::CreateFileW(destination.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
        // A probe that cannot be opened is no error yet: creating the temporary, or the rename in
        // commit, will report what is wrong.
        if (probe != INVALID_HANDLE_VALUE) {
            const DWORD type = ::GetFileType(probe);
            ::CloseHandle(probe);
            if (type != FILE_TYPE_DISK) return fail(std::string(kNotARegularFile));
        }
    }
    ReplacingFile file;
    file.destination_ = destination;
    file.flush_ = flush_to_device;
    // The named files are what a killed process leaves behind here: those of dead ones go first.
    detail::sweep_replacing_leftovers(dir);
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        fs::path name = temporary_name(dir);
        // CREATE_NEW fails on any existing name, a reparse point included.
        HANDLE handle =
            ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            file.handle_ = from_handle(handle);
            file.temporary_ = std::move(name);
            return file;
        }
        const DWORD error = ::GetLastError();
        // Only a taken name is worth another number; an error such as denied access would repeat
        // for each of the 65536 attempts.
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return fail(os_text(error));
    }
    return fail(os_text(ERROR_FILE_EXISTS));
}

// The handle must be closed first: it was opened with no sharing, so DeleteFileW would fail while
// it is open. Both fields are reset, which makes a second call do nothing.
void ReplacingFile::discard() {
    if (valid(handle_)) ::CloseHandle(as_handle(handle_));
    handle_ = -1;
    if (!temporary_.empty()) ::DeleteFileW(temporary_.c_str());
    temporary_.clear();
}

// WriteFile takes a 32-bit count, so large input goes in pieces: 2.5 GiB is written as 1, 1 and
// 0.5 GiB. An error leaves the handle and the partly written temporary in place, for discard to
// remove. Empty input succeeds without a call.
Status ReplacingFile::write(std::span<const std::uint8_t> bytes) {
    if (!valid(handle_)) return fail(os_text(ERROR_INVALID_HANDLE));
    while (!bytes.empty()) {
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD done = 0;
        if (!::WriteFile(as_handle(handle_), bytes.data(), chunk, &done, nullptr))
            return fail(os_text(::GetLastError()));
        bytes = bytes.subspan(done);
    }
    return {};
}

// The order is flush, close, rename: flushing needs the open handle, and the rename needs it
// closed. A failed flush or rename discards the temporary. The error text is built before discard
// runs, since its calls may change the last error.
Status ReplacingFile::commit() {
    if (!valid(handle_)) return fail(os_text(ERROR_INVALID_HANDLE));
    if (flush_ && !::FlushFileBuffers(as_handle(handle_))) {
        const Status failed = fail(os_text(::GetLastError()));
        discard();
        return failed;
    }
    ::CloseHandle(as_handle(handle_));
    // The handle denied all sharing, so the move would fail if it were still open. Resetting the
    // field keeps discard from closing it a second time when the move fails.
    handle_ = -1;
    // Write-through makes the move return only once it has reached the disk, which is asked for
    // only along with the flush. Copying is not allowed by the flags, so the move is a rename or
    // an error.
    const DWORD move_flags = MOVEFILE_REPLACE_EXISTING | (flush_ ? MOVEFILE_WRITE_THROUGH : 0);
    if (!::MoveFileExW(temporary_.c_str(), destination_.c_str(), move_flags)) {
        const Status failed = fail(os_text(::GetLastError()));
        discard();
        return failed;
    }
    // The name no longer belongs to this object; kept, it would make a later discard delete
    // whatever has that name by then.
    temporary_.clear();
    return {};
}

// CreateDirectoryW fails on an existing name, so the folder returned is one that this call made.
// If name(0) is taken, name(1) is tried, and so on.
Result<fs::path> create_private_dir(const fs::path& parent, const std::function<std::string(std::uint64_t)>& name) {
    for (std::uint64_t n = 0; n < kNameAttempts; ++n) {
        const std::string text = name(n);
        // The text is taken as UTF-8; a path built from plain char would be read in the system's
        // code page instead.
        fs::path dir = parent / fs::path(std::u8string(text.begin(), text.end()));
        // The per-user temporary folder's inherited permissions already keep others out.
        if (::CreateDirectoryW(dir.c_str(), nullptr)) return dir;
        const DWORD error = ::GetLastError();
        if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) return fail(os_text(error));
    }
    return fail(os_text(ERROR_FILE_EXISTS));
}

namespace {

// Closes its handle exactly once: a move leaves the source invalid. Closing matters beyond the
// resource itself, because an entry marked by remove_on_close goes only then.
class UniqueHandle {
public:
    explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.handle_) { other.handle_ = INVALID_HANDLE_VALUE; }
    UniqueHandle& operator=(UniqueHandle&&) = delete;
    ~UniqueHandle() {
        if (valid()) ::CloseHandle(handle_);
    }
    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_;
};

// The entry itself, never what a link or junction at its name points to, open for removal
// through the handle. Without shared delete, nobody can rename or remove it while it is open.
UniqueHandle open_entry(const fs::path& path, DWORD access) {
    return UniqueHandle(::CreateFileW(path.c_str(), access | DELETE | FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

// An entry that could not be opened and one that could not be queried both give none, so callers
// need a single test after open_entry.
std::optional<BY_HANDLE_FILE_INFORMATION> information(const UniqueHandle& handle) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!handle.valid() || !::GetFileInformationByHandle(handle.get(), &info)) return std::nullopt;
    return info;
}

// A link or junction is neither a plain file nor a plain folder, so it fails the test whichever
// kind is asked for.
bool plain(const BY_HANDLE_FILE_INFORMATION& info, bool folder) {
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return false;
    return ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) == folder;
}

bool aged(const BY_HANDLE_FILE_INFORMATION& info, std::chrono::seconds min_age) {
    FILETIME now_time{};
    ::GetSystemTimeAsFileTime(&now_time);
    const auto ticks = [](FILETIME t) { return (std::uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime; };
    const std::uint64_t now = ticks(now_time), written = ticks(info.ftLastWriteTime);
    // A minimum age of 60 seconds is 600000000 ticks. A write time in the future counts as not
    // aged, and testing that first keeps the unsigned subtraction from wrapping.
    return written <= now && now - written >= static_cast<std::uint64_t>(min_age.count()) * 10'000'000;  // 100 ns
}

// The names in an open folder, listed through its handle: opening it again by its path would
// need shared delete, which the handle denies (Wine's listing asks for none and fails), and could
// list another folder. None when it cannot be listed.
std::optional<std::vector<std::wstring>> names_in(const UniqueHandle& folder) {
    std::vector<std::wstring> names;
    std::vector<LONGLONG> buffer(8192);  // 64 KiB, aligned as the records need
    // The first call starts the listing from the beginning; the later ones must use the other
    // class, or they would return the same names for ever.
    FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
    while (::GetFileInformationByHandleEx(folder.get(), kind, buffer.data(),
                                          static_cast<DWORD>(buffer.size() * sizeof(LONGLONG)))) {
        kind = FileIdBothDirectoryInfo;
        for (const auto* at = reinterpret_cast<const unsigned char*>(buffer.data());;) {
            const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
            // The name has no terminator and its length is in bytes: 10 bytes are 5 characters.
            std::wstring name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..") names.push_back(std::move(name));
            // Records are chained by byte distances, and 0 marks the last one in this buffer.
            if (entry->NextEntryOffset == 0) break;
            at += entry->NextEntryOffset;
        }
    }
    // Any other error means that the list is incomplete, and remove_stale_folder must not judge a
    // folder by part of its names.
    if (::GetLastError() != ERROR_NO_MORE_FILES) return std::nullopt;
    return names;
}

// The entry goes once its last handle is closed; a folder only when empty.
bool remove_on_close(const UniqueHandle& handle) {
    FILE_DISPOSITION_INFO disposition{TRUE};
    return ::SetFileInformationByHandle(handle.get(), FileDispositionInfo, &disposition, sizeof disposition);
}

void remove_stale_file(const fs::path& path, std::chrono::seconds min_age) {
    detail::at_race_point(detail::RacePoint::checked, path);
    const UniqueHandle file = open_entry(path, 0);
    const auto info = information(file);
    if (info && plain(*info, false) && aged(*info, min_age)) remove_on_close(file);
}

// Works in two passes. The first opens and checks every entry and returns at the first one that
// does not fit, with nothing marked yet, so a folder with foreign content stays whole. Only then
// does the second mark for deletion, from the inside out.
void remove_stale_folder(const fs::path& path, std::chrono::seconds min_age) {
    detail::at_race_point(detail::RacePoint::checked, path);
    const UniqueHandle folder = open_entry(path, FILE_LIST_DIRECTORY);
    const auto info = information(folder);
    if (!info || !plain(*info, true) || !aged(*info, min_age)) return;
    // While the folder is open it cannot be renamed or replaced, so `path` names what was checked.
    const auto names = names_in(folder);
    if (!names) return;
    // These handles stay open through the whole check, so no entry can be renamed or replaced
    // between its check and its removal.
    std::vector<UniqueHandle> files, subfolders;
    const std::string folder_name = utf8(path.filename().native());
    for (const std::wstring& name : *names) {
        if (!detail::named_after_folder(folder_name, utf8(name))) return;
        // Its own subfolders hold files only and are as stale as it is; open, they too keep their
        // names.
        const bool may_be_subfolder = detail::subfolder_named_after(folder_name, utf8(name));
        if (may_be_subfolder) detail::at_race_point(detail::RacePoint::checked, path / name);
        UniqueHandle entry = open_entry(path / name, may_be_subfolder ? FILE_LIST_DIRECTORY : 0);
        const auto entry_info = information(entry);
        if (!entry_info) return;
        if (!plain(*entry_info, false)) {
            // Whatever is not a plain file must be a subfolder with a fitting name and age; a
            // link, or a folder inside a subfolder, stops the removal.
            if (!may_be_subfolder || !plain(*entry_info, true) || !aged(*entry_info, min_age)) return;
            const auto inner = names_in(entry);
            if (!inner) return;
            for (const std::wstring& inner_name : *inner) {
                UniqueHandle file = open_entry(path / name / inner_name, 0);
                const auto file_info = information(file);
                if (!file_info || !plain(*file_info, false)) return;
                // Files of subfolders join the folder's own files in one list, so all of them are
                // closed before the first subfolder is marked.
                files.push_back(std::move(file));
            }
            detail::at_race_point(detail::RacePoint::opened, path / name);
            subfolders.push_back(std::move(entry));
            continue;
        }
        files.push_back(std::move(entry));
    }
    detail::at_race_point(detail::RacePoint::opened, path);
    // A folder goes only when empty: the files first, each with its last handle.
    for (const UniqueHandle& file : files) remove_on_close(file);
    // Closing is what removes the marked files; a subfolder marked before this would still count
    // as not empty.
    files.clear();
    for (const UniqueHandle& subfolder : subfolders) remove_on_close(subfolder);
    subfolders.clear();
    // Takes effect when the handle closes on return. If anything is left inside, the marking fails
    // and the folder stays.
    remove_on_close(folder);
}

}  // namespace

// The owner callback reads a process id out of a name; names without one, and those of running
// processes, are left alone.
void remove_stale_entries(const fs::path& dir, EntryKind kind, const NameOwner& owner,
                          std::chrono::seconds min_age) noexcept {
    try {
        std::error_code error;
        // Paths are collected first, so that nothing is removed while the folder is still being
        // listed. An error during the listing ends it, and the candidates found so far are still
        // handled.
        std::vector<fs::path> candidates;
        for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
            const std::u8string name = it->path().filename().u8string();
            const auto pid = owner(std::string(name.begin(), name.end()));
            if (pid && !process_running(*pid)) candidates.push_back(it->path());
        }
        for (const fs::path& path : candidates) {
            if (kind == EntryKind::folder) {
                remove_stale_folder(path, min_age);
            } else {
                remove_stale_file(path, min_age);
            }
        }
    } catch (...) {
        // Housekeeping: whatever stays is tried again next time.
    }
}

// Removes a file only if the parent of its path is the given folder. The two are compared by
// volume and file index, not by text, so different spellings of one folder match. A bare file name
// has an empty parent path, which cannot be opened, and gives elsewhere.
Result<FolderRemoval> remove_file_in_folder(const fs::path& folder, const fs::path& path) {
    const fs::path name = path.filename();
    if (name.empty() || name == L"." || name == L"..") return FolderRemoval::elsewhere;
    // Open without shared delete, the folder can be neither renamed nor replaced: until it is
    // closed, `folder` / `name` is a name in it.
    const UniqueHandle dir(::CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    const UniqueHandle parent(::CreateFileW(path.parent_path().c_str(), FILE_READ_ATTRIBUTES,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    const auto opened = information(dir), named = information(parent);
    if (!opened || !named || opened->dwVolumeSerialNumber != named->dwVolumeSerialNumber ||
        opened->nFileIndexHigh != named->nFileIndexHigh || opened->nFileIndexLow != named->nFileIndexLow) {
        return FolderRemoval::elsewhere;
    }
    detail::at_race_point(detail::RacePoint::checked, path);
    // Opened by way of `folder`, which is held in place, and not by `path`, whose parent may have
    // been redirected since the comparison.
    const UniqueHandle file = open_entry(folder / name, 0);
    if (!file.valid()) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) return FolderRemoval::missing;
        return fail(os_text(error));
    }
    const auto info = information(file);
    if (!info) return fail(os_text(::GetLastError()));
    if (!plain(*info, false)) return FolderRemoval::not_a_file;
    // The file goes when its handle closes on return.
    if (!remove_on_close(file)) return fail(os_text(::GetLastError()));
    return FolderRemoval::removed;
}

// Holds nothing here, and remove_stale_folder looks for no lock: a job's folder is kept by its
// running process or its age.
FolderHold FolderHold::take(const fs::path&) { return {}; }

FolderHold::~FolderHold() {}

}  // namespace velmora::platform

#endif
