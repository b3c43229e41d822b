// InputFile::open_below: a file below a folder, opened once, so that what is read is what was
// checked.
#include <utility>
#include <vector>

#include "platform/file_io.h"

#ifdef _WIN32
#include "platform/windows_text.h"
#else
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/unique_fd.h"
#endif

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

// The names of `relative` without "." parts; empty when it is absolute or holds "..".
std::vector<fs::path> plain_parts(const fs::path& relative) {
    std::vector<fs::path> parts;
    if (relative.has_root_path()) return {};
    for (const auto& part : relative) {
        if (part == "..") return {};
        if (!part.empty() && part != ".") parts.push_back(part);
    }
    return parts;
}

}  // namespace

#ifndef _WIN32

namespace {

std::string os_text(int error) { return std::system_category().message(error); }

#ifdef O_PATH
constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;  // enough to look names up, needs no read right
#else
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

}  // namespace

Result<InputFile> InputFile::open_below(const fs::path& root, const fs::path& relative) {
    const auto parts = plain_parts(relative);
    if (parts.empty()) return fail(os_text(EINVAL));
    UniqueFd dir(::open(root.c_str(), kDirFlags));
    if (dir.get() < 0) return fail(os_text(errno));
    // Each folder and the file itself by name within the one before, never through a link.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const int next = ::openat(dir.get(), parts[i].c_str(), kDirFlags | O_NOFOLLOW);
        if (next < 0) return fail(os_text(errno));
        dir.reset(next);
    }
    // O_NONBLOCK: a FIFO without a writer is refused below, not waited on.
    UniqueFd file(::openat(dir.get(), parts.back().c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
    if (file.get() < 0) return fail(os_text(errno));
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return fail(os_text(errno));
    if (S_ISDIR(info.st_mode)) return fail(os_text(EISDIR));
    if (!S_ISREG(info.st_mode)) return fail(std::string(kNotARegularFile));
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags >= 0) ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
    return InputFile(file.release(), static_cast<std::uint64_t>(info.st_size));
}

#else

namespace {

using windows::os_text;

// The path the system resolved for an open handle, as \\?\C:\... or \\?\UNC\...
std::wstring final_path(HANDLE handle) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()),
                                                         FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) return {};
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(length);
    }
}

bool lies_below(const std::wstring& path, std::wstring root) {
    if (root.empty() || path.empty()) return false;
    if (root.back() != L'\\') root += L'\\';
    return path.size() > root.size() && ::CompareStringOrdinal(path.data(), static_cast<int>(root.size()), root.data(),
                                                               static_cast<int>(root.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

Result<InputFile> InputFile::open_below(const fs::path& root, const fs::path& relative) {
    const auto parts = plain_parts(relative);
    if (parts.empty()) return fail(os_text(ERROR_INVALID_NAME));
    HANDLE folder =
        ::CreateFileW(root.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder == INVALID_HANDLE_VALUE) return fail(os_text(::GetLastError()));
    const std::wstring root_path = final_path(folder);
    ::CloseHandle(folder);
    fs::path path = root;
    for (const auto& part : parts) path /= part;
    auto file = open(path);
    if (!file) return file;
    // Links are followed on opening; what counts is where the opened file really is.
    if (!lies_below(final_path(reinterpret_cast<HANDLE>(file->handle_)), root_path)) {
        return fail(os_text(ERROR_ACCESS_DENIED));
    }
    return file;
}

#endif

}  // namespace velmora::platform
