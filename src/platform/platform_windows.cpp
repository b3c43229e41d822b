#ifdef _WIN32

#include "platform/platform.h"
#include "platform/process_streams.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <cwchar>
#include <iterator>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include <shlobj.h>

#include "platform/windows_text.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

using windows::os_text;
using windows::utf8;
using windows::wide;

// The text of a failed start, with the program's path in place of the message's inserts
// ("%1 is not a valid Win32 application.").
std::string start_error_text(DWORD error, const fs::path& program) {
    // Whichever insert number a message uses, it finds the program's path, since all nine entries
    // point at the same string.
    DWORD_PTR inserts[9];  // %1 to %9
    std::fill(std::begin(inserts), std::end(inserts), reinterpret_cast<DWORD_PTR>(program.c_str()));
    wchar_t* message = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
    // through the cast pointer, so it has to be released with LocalFree. On failure `message`
    // stays null and the length is 0, which leads to the os_text fallback below.
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY, nullptr, error, 0,
        reinterpret_cast<wchar_t*>(&message), 0, reinterpret_cast<va_list*>(inserts));
    std::wstring text(message ? message : L"", length);
    if (message) ::LocalFree(message);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
    return text.empty() ? os_text(error) : utf8(text);
}

// Owns one kernel handle and cannot be copied, so no handle is closed twice. Null and
// INVALID_HANDLE_VALUE both mean there is nothing to close, because CreateFileW reports failure
// with the latter and other calls with null.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle_(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    HANDLE get() const { return handle_; }
    // For calls that store a new handle. It does not close a handle already held, so use it on an
    // empty object.
    HANDLE* out() { return &handle_; }
    void reset() {
        if (handle_ && handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
        handle_ = nullptr;
    }

private:
    HANDLE handle_ = nullptr;
};

// Quotes one argument the way the C runtime's command-line parser splits it again.
void append_quoted(std::wstring& line, const std::wstring& arg) {
    // An empty argument must be quoted or it would vanish from the child's argument list.
    // Backslashes in an unquoted argument are literal, as no quote follows them.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    // Each pass takes a run of backslashes and the character after it, because the parser gives
    // backslashes a special meaning only in front of a quote.
    for (auto it = arg.begin();; ++it) {
        std::size_t backslashes = 0;
        while (it != arg.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == arg.end()) {
            line.append(backslashes * 2, L'\\');
            break;
        }
        if (*it == L'"') {
            // Doubling keeps the backslashes and the extra one escapes the quote: \" becomes \\\".
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        line += *it;
    }
    line += L'"';
}

bool is_file(const fs::path& candidate) {
    const DWORD attributes = ::GetFileAttributesW(candidate.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// A bare name is looked for in `search_first`, then by the system's search (SearchPathW), with
// ".exe" added when the name has no extension.
Result<fs::path> resolve_program(const fs::path& program, const ProcessOptions& options) {
    if (program.empty()) return fail(os_text(ERROR_FILE_NOT_FOUND));
    // A name with a directory or a drive is used as given, with no search and no added extension;
    // CreateProcessW reports it if it does not exist.
    if (program.has_parent_path() || program.has_root_path()) return program;
    fs::path name = program;
    if (!name.has_extension()) name += L".exe";
    if (options.search_first && is_file(*options.search_first / name)) return *options.search_first / name;
    std::vector<wchar_t> buffer(32768);
    const DWORD length =
        ::SearchPathW(nullptr, program.c_str(), L".exe", static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
    // On success the length excludes the terminator. When the buffer is too small it is the size
    // needed, hence the second condition.
    if (length == 0 || length >= buffer.size()) return fail(os_text(ERROR_FILE_NOT_FOUND));
    return fs::path(std::wstring(buffer.data(), length));
}

// Reads a pipe to its end into `keep`; with a line sink, hands it each complete line as it arrives.
template <class Keep>
void read_all(HANDLE pipe, Keep& keep, detail::LineSplitter* lines = nullptr) {
    char buffer[65536];
    DWORD got = 0;
    while (::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        const std::string_view bytes(buffer, got);
        keep.add(bytes);
        if (lines) lines->add(bytes);
    }
    if (lines) lines->finish();
}

// How often the cancel flag and the time limit are looked at while the child runs.
constexpr DWORD kPollMs = 20;
// How long the pipes are still read once the child has exited and its job was ended: what is left
// in them, or a process that broke away from the job holding them.
constexpr DWORD kReadAfterExitMs = 500;

// A thread reading one pipe, whose blocked read can be given up.
class PipeReader {
public:
    explicit PipeReader(std::function<void()> read)
        : worker_([this, read = std::move(read)] {
              HANDLE self = nullptr;
              ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &self, 0, FALSE,
                                DUPLICATE_SAME_ACCESS);
              self_.store(self);
              read();
              done_.store(true);
          }) {}
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;
    ~PipeReader() { finish(); }
    // Waits a moment for the end of the pipe, then cancels the read until the thread has ended.
    void finish() {
        if (!worker_.joinable()) return;
        for (DWORD waited = 0; !done_.load() && waited < kReadAfterExitMs; waited += kPollMs) ::Sleep(kPollMs);
        while (!done_.load()) {
            if (const HANDLE self = self_.load()) ::CancelSynchronousIo(self);
            ::Sleep(kPollMs);
        }
        worker_.join();
        if (const HANDLE self = self_.load()) ::CloseHandle(self);
    }

private:
    std::atomic<bool> done_{false};
    std::atomic<HANDLE> self_{nullptr};
    std::thread worker_;
};

// A job object that ends every process in it when it is closed; null when none can be made.
// Nothing may break away from it. A process in it that crashes ends at once instead of waiting
// for someone to close Windows Error Reporting's dialog, which would hold up the job.
HANDLE make_job() {
    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    if (!job) return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
    if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        ::CloseHandle(job);
        return nullptr;
    }
    return job;
}

}  // namespace

Result<ProcessOutput> run_process(const fs::path& program, std::span<const std::string> args,
                                  const ProcessOptions& options) {
    VELMORA_ASSIGN_OR_RETURN(auto resolved, resolve_program(program, options));
    if (options.cancel.requested()) {
        ProcessOutput output;
        output.cancelled = true;
        return output;
    }

    std::wstring command_line;
    append_quoted(command_line, resolved.native());
    for (const std::string& arg : args) {
        if (arg.find('\0') != std::string::npos) return fail(os_text(ERROR_INVALID_PARAMETER));
        command_line += L' ';
        append_quoted(command_line, wide(arg));
    }

    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle out_read, out_write, err_read, err_write;
    if (!::CreatePipe(out_read.out(), out_write.out(), &inheritable, 0) ||
        !::CreatePipe(err_read.out(), err_write.out(), &inheritable, 0)) {
        return fail(os_text(::GetLastError()));
    }
    ::SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(err_read.get(), HANDLE_FLAG_INHERIT, 0);
    Handle null_input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                    OPEN_EXISTING, 0, nullptr));

    // Only these three handles are inherited, so concurrent spawns cannot leak pipe ends.
    HANDLE inherited[3] = {null_input.get(), out_write.get(), err_write.get()};
    SIZE_T list_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::vector<unsigned char> list_storage(list_size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_storage.data());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &list_size)) return fail(os_text(::GetLastError()));
    ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                nullptr);

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_input.get();
    startup.StartupInfo.hStdOutput = out_write.get();
    startup.StartupInfo.hStdError = err_write.get();
    startup.lpAttributeList = list;

    PROCESS_INFORMATION info{};
    // Started suspended, so that it is in its job before it can start anything itself.
    const BOOL started = ::CreateProcessW(
        resolved.c_str(), command_line.data(), nullptr, nullptr, TRUE,
        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED, nullptr,
        nullptr, &startup.StartupInfo, &info);
    const DWORD start_error = ::GetLastError();
    ::DeleteProcThreadAttributeList(list);
    if (!started) return fail(start_error_text(start_error, resolved));
    Handle process(info.hProcess), thread(info.hThread);
    // Without a job (before Windows 8 a process in a job could join no other) the child alone is
    // ended.
    Handle job(make_job());
    if (job.get() && !::AssignProcessToJobObject(job.get(), process.get())) job.reset();
    const auto end_all = [&] {
        if (job.get()) ::TerminateJobObject(job.get(), 1);
        else ::TerminateProcess(process.get(), 1);
    };
    if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
        // A child left suspended would be waited for forever.
        const DWORD error = ::GetLastError();
        end_all();
        ::WaitForSingleObject(process.get(), INFINITE);
        return fail(os_text(error));
    }
    out_write.reset();
    err_write.reset();
    null_input.reset();

    ProcessOutput output;
    detail::StreamHead out_keep(output.stdout_text, options.stdout_limit, output.stdout_truncated);
    detail::StreamTail err_keep(output.stderr_text, options.stderr_limit, output.stderr_truncated);
    detail::LineSplitter lines(options.stderr_line);
    PipeReader err_reader([&] { read_all(err_read.get(), err_keep, &lines); });
    PipeReader out_reader([&] { read_all(out_read.get(), out_keep); });
    const auto deadline =
        options.time_limit ? std::optional(std::chrono::steady_clock::now() + *options.time_limit) : std::nullopt;
    if (options.cancel || deadline) {
        while (::WaitForSingleObject(process.get(), kPollMs) == WAIT_TIMEOUT) {
            if (options.cancel.requested()) {
                output.cancelled = true;
            } else if (deadline && std::chrono::steady_clock::now() >= *deadline) {
                output.timed_out = true;
            } else {
                continue;
            }
            // No gentler way to end a console-less child; the pipes close with it.
            end_all();
            break;
        }
    }
    ::WaitForSingleObject(process.get(), INFINITE);
    end_all();  // whatever the child left running
    // A reader still blocked after that waits for a process outside the job: its read is given up.
    err_reader.finish();
    out_reader.finish();
    err_keep.finish();
    DWORD code = 0;
    // A child ended by TerminateProcess did not exit by itself: no exit code, as with a signal.
    if (!output.cancelled && !output.timed_out && ::GetExitCodeProcess(process.get(), &code)) {
        output.exit_code = static_cast<int>(code);
    }
    return output;
}

Result<fs::path> executable_path() {
    // A path that does not fit is cut and the returned length equals the buffer size, so only a
    // smaller length proves it complete. Otherwise the buffer doubles and the call is repeated.
    std::vector<wchar_t> buffer(MAX_PATH);
    while (true) {
        const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return fail(os_text(::GetLastError()));
        if (length < buffer.size()) return fs::path(std::wstring(buffer.data(), length));
        buffer.resize(buffer.size() * 2);
    }
}

fs::path temp_dir() {
    std::error_code error;
    fs::path path = fs::temp_directory_path(error);
    if (error) return fs::path(L"C:\\Windows\\Temp");
    // GetTempPathW ends the folder with a separator.
    if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
    return path;
}

std::optional<fs::path> home_dir() {
    if (const wchar_t* profile = ::_wgetenv(L"USERPROFILE"); profile && *profile) return fs::path(profile);
    // The call allocates this string, and it must be freed even when the call fails; CoTaskMemFree
    // accepts null.
    wchar_t* profile = nullptr;
    std::optional<fs::path> found;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &profile)) && profile && *profile) {
        found = fs::path(profile);
    }
    ::CoTaskMemFree(profile);
    return found;
}

std::string executable_suffix() { return ".exe"; }

std::uint32_t process_id() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

bool process_running(std::uint32_t pid) {
    if (pid == 0) return true;
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    // Any other error, such as denied access, means the process may exist and counts as running.
    if (!process) return ::GetLastError() != ERROR_INVALID_PARAMETER;  // no such process
    DWORD code = 0;
    // An ended process can still be opened while someone holds a handle to it, so the exit code
    // decides. A failed query counts as running.
    const bool running = !::GetExitCodeProcess(process, &code) || code == STILL_ACTIVE;
    ::CloseHandle(process);
    return running;
}

}  // namespace velmora::platform

#endif
