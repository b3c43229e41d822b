/*
 * Backs the shared test helpers with real system calls: scratch folders, binary file I/O, UTF-8
 * path conversion, the system's own error texts, the id of an ended process, ageing of files and
 * lookup of test programs. The helpers build on one another: text is written through write_bytes,
 * and the error text functions go through system_text, which on Windows passes its wide text
 * through utf8_text. File helpers that fail throw, so a test ends at the broken setup and not at a
 * confusing later check. Probes such as can_make_symlinks and real_engine_dir answer through their
 * return value, so that a test can skip.
 */
#include "support/test_support.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>

#include <sys/wait.h>
#include <unistd.h>
#endif

#include "platform/platform.h"

namespace velmora::test {

ScratchDir::ScratchDir() {
    // The process id separates test programs running side by side, the counter separates objects
    // of one process even when two read the same clock tick, and the stamp helps when a later
    // process gets an id used before.
    static std::atomic<unsigned> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    path_ = std::filesystem::temp_directory_path() / ("velmora_test_" + std::to_string(platform::process_id()) + "_" +
                                                      std::to_string(stamp) + "_" + std::to_string(counter++));
    // This call accepts a folder that already exists, so freshness rests on the unique name alone.
    std::filesystem::create_directories(path_);
}

ScratchDir::~ScratchDir() {
    // With an error code, a failed removal, such as of a file still open on Windows, leaves the
    // folder behind; a throwing destructor would end the test program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    // Stream buffer iterators take every byte, white space included; an empty file gives an empty
    // vector.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // One check covers both steps: a stream that failed to open stays failed through the write.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

void write_text(const std::filesystem::path& path, const std::string& text) {
    // Going through the binary writer keeps "\n" a single byte on Windows too, so the file holds
    // exactly the given text.
    write_bytes(path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) out.push_back(entry.path());
    // Directory iteration has no defined order; sorting lets tests compare against a fixed list.
    std::sort(out.begin(), out.end());
    return out;
}

std::filesystem::path utf8_path(std::string_view text) {
    // The char8_t string tells the path that the bytes are UTF-8; from a plain std::string,
    // Windows would read them in the process's code page.
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string utf8_text(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

std::string system_text(int error) {
#ifdef _WIN32
    // Stays null when the system has no text for the code; the length is then 0 and the result is
    // empty.
    wchar_t* message = nullptr;
    // With ALLOCATE_BUFFER the call stores a pointer to its own buffer in `message`, hence the
    // cast of its address. IGNORE_INSERTS leaves placeholders such as %1 as they are, since no
    // arguments are passed.
    const DWORD length =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    std::wstring text(message ? message : L"", length);
    // The buffer belongs to the caller and comes from LocalAlloc; the text was copied out above.
    if (message) ::LocalFree(message);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
    // The wide string converts to a path on the way in, which is how it comes back as UTF-8.
    return utf8_text(text);
#else
    return std::system_category().message(error);
#endif
}

std::string file_not_found_text() {
#ifdef _WIN32
    return system_text(ERROR_FILE_NOT_FOUND);
#else
    return system_text(ENOENT);
#endif
}

std::uint32_t ended_process_id() {
#ifdef _WIN32
    // CreateProcessW may write to its command line, so this has to be a modifiable string and not
    // a literal.
    std::wstring command = L"cmd.exe /c exit 0";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                          &startup, &info)) {
        throw std::runtime_error("CreateProcessW failed");
    }
    ::WaitForSingleObject(info.hProcess, INFINITE);
    ::CloseHandle(info.hThread);
    // The handle stays open for the test program's life: while it is, Windows gives the id to no
    // other process, so it stays the id of an ended one.
    return info.dwProcessId;
#else
    const pid_t child = ::fork();
    // _exit skips the exit handlers and the flushing of output buffers that the child copied from
    // the test program, which would otherwise run or print twice.
    if (child == 0) ::_exit(0);
    if (child < 0) throw std::runtime_error("fork failed");
    int status = 0;
    // A signal can interrupt the wait, so it is repeated. Once it succeeds the child is reaped and
    // is not even a zombie any more.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return static_cast<std::uint32_t>(child);
#endif
}

namespace {

void set_age(const std::filesystem::path& path, std::chrono::seconds age) {
#ifdef _WIN32
    // MinGW's C++ library cannot set a folder's times (that needs backup semantics).
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    // A FILETIME is two 32-bit halves; joining them in 64 bits lets the subtraction borrow across.
    // An age of 60 s takes off 600,000,000 units.
    ULARGE_INTEGER when{};
    when.LowPart = now.dwLowDateTime;
    when.HighPart = now.dwHighDateTime;
    when.QuadPart -= static_cast<ULONGLONG>(age.count()) * 10'000'000ULL;  // 100 ns units
    const FILETIME time{when.LowPart, when.HighPart};
    HANDLE handle =
        ::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // The two null arguments leave the creation and last access times as they are.
    const bool set = handle != INVALID_HANDLE_VALUE && ::SetFileTime(handle, nullptr, nullptr, &time);
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    if (!set) throw std::runtime_error("cannot set the time of " + path.string());
#else
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - age);
#endif
}

}  // namespace

void age_by(const std::filesystem::path& path, std::chrono::seconds age) {
    if (std::filesystem::is_directory(path)) {
        // The iterator goes one level deep: direct entries are aged, then the folder itself.
        for (const auto& entry : std::filesystem::directory_iterator(path)) set_age(entry.path(), age);
    }
    set_age(path, age);
}

std::string folder_not_found_text() {
#ifdef _WIN32
    return system_text(ERROR_PATH_NOT_FOUND);
#else
    // POSIX reports a missing folder on the way with the same error as a missing file; Windows has
    // a code for each.
    return system_text(ENOENT);
#endif
}

std::string is_a_directory_text() {
#ifdef _WIN32
    return system_text(ERROR_DIRECTORY);
#else
    return system_text(EISDIR);
#endif
}

std::string lf_lines(std::string text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Drops a CR just when an LF follows: a lone CR stays, and "a\r\r\nb" becomes "a\r\nb".
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
    }
    return out;
}

bool can_make_symlinks() {
    const ScratchDir dir;
    std::error_code error;
    // The target need not exist, as a dangling link is enough. Trying it also catches a system
    // where the user lacks the right to make links.
    std::filesystem::create_symlink(dir / "target", dir / "link", error);
    return !error;
}

namespace {
// A relative path is taken from the test program's folder (cross builds cannot see the build tree's paths).
std::filesystem::path beside_program(const std::filesystem::path& path) {
    if (path.is_absolute()) return path;
    const auto program_dir = platform::executable_dir();
    // When the program's folder is not known, the path stays relative to the working directory.
    return program_dir ? (*program_dir / path).lexically_normal() : path;
}
}  // namespace

std::filesystem::path fixtures_dir() { return VELMORA_FIXTURES_DIR; }
std::filesystem::path standins_dir() { return beside_program(VELMORA_STANDINS_DIR); }
std::filesystem::path cli_path() { return beside_program(VELMORA_CLI_PATH); }

std::optional<std::filesystem::path> real_engine_dir() {
#ifdef VELMORA_ENGINE_DIR
    const std::filesystem::path dir = VELMORA_ENGINE_DIR;
    std::error_code ec;
    // With an error code, a missing folder counts as "not there" and does not throw. Both the
    // program and its models folder are required.
    if (std::filesystem::is_regular_file(dir / ("realesrgan-ncnn-vulkan" + platform::executable_suffix()), ec) &&
        std::filesystem::is_directory(dir / "models", ec)) {
        return dir;
    }
#endif
    return std::nullopt;
}

}  // namespace velmora::test
