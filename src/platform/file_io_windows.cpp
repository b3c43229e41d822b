/*
 * Opens, reads and replaces files through Win32 calls. An input must be a file on disk, and its
 * size is taken once at opening, which bounds what both read calls hand out. Output goes through
 * create, any number of writes and one commit: the bytes collect in a named temporary file in the
 * destination's folder, which commit moves over the destination. A commit that fails after its
 * handle check discards the temporary file, and system errors are returned as the system's own
 * text.
 */
#ifdef _WIN32

#include "platform/file_io.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "platform/windows_text.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

using windows::os_text;

HANDLE as_handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
std::intptr_t from_handle(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }
// INVALID_HANDLE_VALUE is -1, which also marks a file already closed or discarded; a null handle
// counts as none too.
bool valid(std::intptr_t handle) { return handle != -1 && handle != 0; }

// Process 412 gets .vm_save_412_0.tmp, then .vm_save_412_1.tmp. The atomic counter keeps threads
// apart, and the process id has to stay in the name because replacing_file_owner reads it to find
// leftovers.
fs::path temporary_name(const fs::path& dir) {
    static std::atomic<std::uint64_t> counter{0};
    return dir / (L".vm_save_" + std::to_wstring(::GetCurrentProcessId()) + L"_" +
                  std::to_wstring(counter.fetch_add(1, std::memory_order_relaxed)) + L".tmp");
}

constexpr int kNameAttempts = 1 << 16;

}  // namespace

namespace detail {
// create uses named temporary files in every case here, so there is nothing to switch.
void allow_unnamed_files(bool) {}

// The owner would take the file's security descriptor; the folders swept (the per-user
// temporary folder, the user's output folders) are the user's own, so the dead process and the
// age decide.
bool owned_by_us(const fs::path&) { return true; }
}  // namespace detail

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
    // Asked of the open handle, not the path, so the folder bit and the size describe the very
    // file that will be read.
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info)) {
        // Taken before CloseHandle, which may overwrite the thread's last error.
        const DWORD error = ::GetLastError();
        ::CloseHandle(handle);
        return fail(os_text(error));
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        ::CloseHandle(handle);
        return fail(os_text(ERROR_DIRECTORY));
    }
    // The size comes in two 32-bit halves: high 1 and low 5 make 4294967301. Without widening
    // first, the shift would lose the high half.
    const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    return InputFile(from_handle(handle), size);
}

InputFile::~InputFile() {
    if (valid(handle_)) ::CloseHandle(as_handle(handle_));
}

Result<std::size_t> InputFile::read(std::span<std::uint8_t> buffer) {
    // ReadFile counts in 32 bits, so one call asks for at most 1 GiB and a larger buffer comes
    // back partly filled. The subtraction cannot wrap, as offset_ only grows by what was read
    // within size_.
    const auto want = static_cast<DWORD>(std::min<std::uint64_t>({buffer.size(), size_ - offset_, 1u << 30}));
    if (want == 0) return std::size_t{0};
    DWORD got = 0;
    if (!::ReadFile(as_handle(handle_), buffer.data(), want, &got, nullptr)) return fail(os_text(::GetLastError()));
    offset_ += got;
    // The file shrank after opening; moving to the end makes later calls return 0 without asking
    // the system again.
    if (got == 0) offset_ = size_;
    return static_cast<std::size_t>(got);
}

Result<std::size_t> InputFile::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
    if (offset >= size_) return std::size_t{0};
    const auto want = static_cast<DWORD>(std::min<std::uint64_t>({buffer.size(), size_ - offset, 1u << 30}));
    // The position travels with the call, split into halves: offset 4294967301 becomes Offset 5
    // and OffsetHigh 1. On a synchronous handle like this one ReadFile also moves the file
    // position, so a read() afterwards would go on from there.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (!::ReadFile(as_handle(handle_), buffer.data(), want, &got, &at)) {
        // With an explicit position, reading at the end is reported as an error and not as zero
        // bytes; a file that shrank must still look like a normal end.
        if (::GetLastError() == ERROR_HANDLE_EOF) return std::size_t{0};
        return fail(os_text(::GetLastError()));
    }
    return static_cast<std::size_t>(got);
}

Result<ReplacingFile> ReplacingFile::create(const fs::path& destination, bool flush_to_device) {
    fs::path dir = destination.parent_path();
    if (dir.empty()) dir = L".";
    // A path ending in a separator, such as out\, names a folder and leaves no file name to
    // replace.
    if (destination.filename().empty()) return fail(os_text(ERROR_DIRECTORY));
    const DWORD attributes = ::GetFileAttributesW(destination.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) return fail(os_text(ERROR_DIRECTORY));
        // Refused before any temporary file exists, so the caller learns of it before producing
        // the data.
        if (attributes & FILE_ATTRIBUTE_READONLY) return fail(os_text(ERROR_ACCESS_DENIED));
    } else if (::GetLastError() != ERROR_FILE_NOT_FOUND && ::GetLastError() != ERROR_PATH_NOT_FOUND) {
        // Device names (CON, NUL, COM1) have no attributes to read; they are no files to replace.
        HANDLE probe = ::CreateFileW(destination.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
        // The probe asks for no access rights, only for the type. If it cannot be opened, that
        // decides nothing here and creation goes on.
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
    remove_stale_entries(dir, EntryKind::file, replacing_file_owner, kStaleAfter);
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
        // Only a taken name is worth another attempt; an error such as a missing folder would
        // repeat for all 65536 names.
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return fail(os_text(error));
    }
    return fail(os_text(ERROR_FILE_EXISTS));
}

// Closes before deleting, because the file was opened without sharing and could not be deleted
// while the handle is open. Calling it again does nothing, since both members are reset.
void ReplacingFile::discard() {
    if (valid(handle_)) ::CloseHandle(as_handle(handle_));
    handle_ = -1;
    if (!temporary_.empty()) ::DeleteFileW(temporary_.c_str());
    temporary_.clear();
}

Status ReplacingFile::write(std::span<const std::uint8_t> bytes) {
    if (!valid(handle_)) return fail(os_text(ERROR_INVALID_HANDLE));
    while (!bytes.empty()) {
        // WriteFile counts in 32 bits too, so 5 GiB go out as at least five calls; the loop also
        // carries on after a short write.
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD done = 0;
        if (!::WriteFile(as_handle(handle_), bytes.data(), chunk, &done, nullptr))
            return fail(os_text(::GetLastError()));
        bytes = bytes.subspan(done);
    }
    return {};
}

Status ReplacingFile::commit() {
    if (!valid(handle_)) return fail(os_text(ERROR_INVALID_HANDLE));
    if (flush_ && !::FlushFileBuffers(as_handle(handle_))) {
        // The text is built before discard(), whose own calls may change the last error.
        const Status failed = fail(os_text(::GetLastError()));
        discard();
        return failed;
    }
    ::CloseHandle(as_handle(handle_));
    // The handle has to be closed before the move, as it shares the file with nobody. Marking it
    // closed keeps discard() from closing it twice and makes a later write or commit fail.
    handle_ = -1;
    // Write-through makes the call return only after the move has reached the disk, matching the
    // flush above.
    const DWORD move_flags = MOVEFILE_REPLACE_EXISTING | (flush_ ? MOVEFILE_WRITE_THROUGH : 0);
    if (!::MoveFileExW(temporary_.c_str(), destination_.c_str(), move_flags)) {
        const Status failed = fail(os_text(::GetLastError()));
        discard();
        return failed;
    }
    // The temporary name is gone after the move; forgetting it leaves discard() nothing to delete.
    temporary_.clear();
    return {};
}

Result<fs::path> create_private_dir(const fs::path& parent, const std::function<std::string(std::uint64_t)>& name) {
    for (std::uint64_t n = 0; n < kNameAttempts; ++n) {
        const std::string text = name(n);
        // The name is taken as UTF-8; a plain std::string would be read in the process's code
        // page.
        fs::path dir = parent / fs::path(std::u8string(text.begin(), text.end()));
        // The per-user temporary folder's inherited permissions already keep others out.
        if (::CreateDirectoryW(dir.c_str(), nullptr)) return dir;
        const DWORD error = ::GetLastError();
        if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) return fail(os_text(error));
    }
    return fail(os_text(ERROR_FILE_EXISTS));
}

}  // namespace velmora::platform

#endif
