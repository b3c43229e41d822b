#pragma once
// Small helpers shared by the tests: a private scratch folder and file I/O.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::test {

// Whether the tests run under AddressSanitizer, whose shadow memory takes address space of its own.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// A fresh folder under the system temporary folder, removed when the object dies.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
void write_text(const std::filesystem::path& path, const std::string& text);
// The entries of `dir`, sorted.
std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir);
// Paths as UTF-8 text and back, the same on every system.
std::filesystem::path utf8_path(std::string_view text);
std::string utf8_text(const std::filesystem::path& path);
// The operating system's own text for an error number (errno, or a Windows error code).
std::string system_text(int error);
// What the process runner and the file services report for a file that does not exist, for a
// path through a folder that does not exist, and for a folder where a file was expected.
std::string file_not_found_text();
// The id of a process that has ended: a child of ours, started and waited for.
std::uint32_t ended_process_id();
// Sets the modification time of `path` and, for a folder, of everything in it, `age` back.
void age_by(const std::filesystem::path& path, std::chrono::seconds age);
std::string folder_not_found_text();
std::string is_a_directory_text();
// Whether this system's C++ library can make symbolic links (MinGW's cannot).
bool can_make_symlinks();
// `text` with CR LF line ends (a Windows program's text output) made LF.
std::string lf_lines(std::string text);
// The environment variables that name the temporary folder and the user's home folder.
#ifdef _WIN32
inline constexpr const char* kTempDirVariable = "TMP";
inline constexpr const char* kHomeVariable = "USERPROFILE";
#else
inline constexpr const char* kTempDirVariable = "TMPDIR";
inline constexpr const char* kHomeVariable = "HOME";
#endif
std::filesystem::path fixtures_dir();
std::filesystem::path standins_dir();
std::filesystem::path cli_path();
// The folder of a real engine with its models (../shared/engine beside the source tree), when
// it is there; tests that need it are skipped without it.
std::optional<std::filesystem::path> real_engine_dir();
inline constexpr const char* kNoRealEngine = "the real engine is not here (../shared/engine)";

}  // namespace velmora::test
