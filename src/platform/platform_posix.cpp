#ifndef _WIN32

#include "platform/platform.h"
#include "platform/process_streams.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

std::string os_text(int error) { return std::system_category().message(error); }

// Closes the descriptor when it goes out of scope.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

bool is_executable_file(const fs::path& candidate, int& error) {
    struct stat info {};
    if (::stat(candidate.c_str(), &info) != 0) return false;
    if (!S_ISREG(info.st_mode)) return false;
    if (::access(candidate.c_str(), X_OK) != 0) {
        error = errno;
        return false;
    }
    return true;
}

// A name without a separator is looked for in `search_first`, then along PATH (as execvp does).
Result<fs::path> resolve_program(const fs::path& program, const ProcessOptions& options) {
    const std::string& text = program.native();
    if (text.empty()) return fail(os_text(ENOENT));
    if (text.find('/') != std::string::npos) return program;

    int error = ENOENT;
    if (options.search_first) {
        fs::path candidate = *options.search_first / program;
        if (is_executable_file(candidate, error)) return candidate;
    }
    const char* path_variable = std::getenv("PATH");
    std::string_view search = path_variable ? path_variable : "/bin:/usr/bin";
    while (true) {
        const auto colon = search.find(':');
        const std::string_view entry = search.substr(0, colon);
        fs::path candidate = (entry.empty() ? fs::path(".") : fs::path(entry)) / program;
        if (is_executable_file(candidate, error)) return candidate;
        if (colon == std::string_view::npos) break;
        search.remove_prefix(colon + 1);
    }
    return fail(os_text(error));
}

// Spawn attributes that give the child the default signal dispositions and an empty mask,
// whatever the calling thread or a host toolkit has set (SIGPIPE ignored, signals blocked).
class SpawnAttributes {
public:
    SpawnAttributes() {
        ::posix_spawnattr_init(&attributes_);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int signal_number = 1; signal_number < 32; ++signal_number) {
            if (signal_number != SIGKILL && signal_number != SIGSTOP) sigaddset(&defaults, signal_number);
        }
        sigset_t empty;
        sigemptyset(&empty);
        ::posix_spawnattr_setsigdefault(&attributes_, &defaults);
        ::posix_spawnattr_setsigmask(&attributes_, &empty);
        // A group of its own (led by the child), so that ending it reaches what the child started.
        ::posix_spawnattr_setpgroup(&attributes_, 0);
        ::posix_spawnattr_setflags(&attributes_,
                                   POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
    const posix_spawnattr_t* get() const { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

class FileActions {
public:
    FileActions() { ::posix_spawn_file_actions_init(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

using Clock = std::chrono::steady_clock;

// How often the cancel flag, the time limit and the child's exit are looked at while it runs.
constexpr int kPollMs = 20;
// How long the pipes are still read once the child has exited and its group was killed: what is
// left in them, or a process that left the group holding them.
constexpr auto kReadAfterExit = std::chrono::milliseconds(500);

// Ends the child's process group on a cancel or when the time limit is over: SIGTERM first,
// SIGKILL once the grace time is over. Signals the group only while the child is not reaped, so
// that its id cannot have been taken by another process.
class Terminator {
public:
    Terminator(pid_t group, const ProcessOptions& options) : group_(group), options_(options) {
        if (options.time_limit) deadline_ = Clock::now() + *options.time_limit;
    }
    bool watching() const { return static_cast<bool>(options_.cancel) || deadline_.has_value(); }
    bool cancelled() const { return cancelled_; }
    bool timed_out() const { return timed_out_; }
    void step() {
        const auto now = Clock::now();
        if (!sent_term_) {
            if (options_.cancel.requested()) {
                cancelled_ = true;
            } else if (deadline_ && now >= *deadline_) {
                timed_out_ = true;
            } else {
                return;
            }
            ::kill(-group_, SIGTERM);
            sent_term_ = true;
            kill_at_ = now + options_.terminate_grace;
        } else if (!sent_kill_ && now >= kill_at_) {
            ::kill(-group_, SIGKILL);
            sent_kill_ = true;
        }
    }

private:
    pid_t group_;
    const ProcessOptions& options_;
    std::optional<Clock::time_point> deadline_;
    bool cancelled_ = false;
    bool timed_out_ = false;
    bool sent_term_ = false;
    bool sent_kill_ = false;
    Clock::time_point kill_at_{};
};

// Whether the child has exited, leaving it unreaped (a zombie keeps its id, and so its group's,
// from being reused); blocking waits for that. Errors other than EINTR count as exited.
bool child_exited(pid_t child, bool block, int& error) {
    siginfo_t info{};
    const int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
    if (::waitid(P_PID, static_cast<id_t>(child), &info, flags) != 0) {
        if (errno == EINTR) return false;
        error = errno;
        return true;
    }
    return info.si_pid == child;
}

// Reads both pipes while the child runs, so neither can fill up and stall it, and until each
// reports end of file; acts on cancel and time limit; once the child has exited, kills what is
// left of its group. Returns when the child has exited and the pipes are read (or given up).
Status supervise(pid_t child, Fd& out, Fd& err, const ProcessOptions& options, ProcessOutput& output,
                 Terminator& terminator) {
    detail::StreamHead out_text(output.stdout_text, options.stdout_limit, output.stdout_truncated);
    detail::StreamTail err_text(output.stderr_text, options.stderr_limit, output.stderr_truncated);
    detail::LineSplitter lines(options.stderr_line);
    char buffer[65536];
    Fd* fds[2] = {&out, &err};
    int wait_error = 0, read_error = 0;
    bool exited = false;
    Clock::time_point stop_reading_at{};
    while (true) {
        terminator.step();
        const bool pipes_open = out.get() >= 0 || err.get() >= 0;
        if (!exited && child_exited(child, !pipes_open && !terminator.watching(), wait_error)) {
            exited = true;
            if (wait_error == 0) ::kill(-child, SIGKILL);
            stop_reading_at = Clock::now() + kReadAfterExit;
        }
        if (!pipes_open) {
            if (exited) break;
            ::poll(nullptr, 0, kPollMs);
            continue;
        }
        if (exited && Clock::now() >= stop_reading_at) break;
        pollfd polled[2];
        nfds_t count = 0;
        int which[2];
        for (int i = 0; i < 2; ++i) {
            if (fds[i]->get() < 0) continue;
            polled[count] = {fds[i]->get(), POLLIN, 0};
            which[count++] = i;
        }
        if (::poll(polled, count, kPollMs) < 0) {
            if (errno == EINTR) continue;
            read_error = errno;
            out.reset();
            err.reset();
            continue;
        }
        for (nfds_t k = 0; k < count; ++k) {
            if (polled[k].revents == 0) continue;
            const int i = which[k];
            const ssize_t got = ::read(fds[i]->get(), buffer, sizeof buffer);
            if (got > 0) {
                const std::string_view bytes(buffer, static_cast<std::size_t>(got));
                if (i == 0) {
                    out_text.add(bytes);
                } else {
                    err_text.add(bytes);
                    lines.add(bytes);
                }
            } else if (got == 0 || errno != EINTR) {
                fds[i]->reset();
            }
        }
    }
    lines.finish();
    err_text.finish();
    if (wait_error != 0) return fail(os_text(wait_error));
    if (read_error != 0) return fail(os_text(read_error));
    return {};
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

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) {
        // The argument vector cannot carry a NUL; passing a shortened argument would run something else.
        if (arg.find('\0') != std::string::npos) return fail(os_text(EINVAL));
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    // O_CLOEXEC from the start: a child spawned by another thread at the same moment must not
    // inherit these ends, or our reads would wait for that child too.
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(os_text(errno));
    Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(os_text(errno));
    Fd err_read(err_pipe[0]), err_write(err_pipe[1]);
#ifdef F_SETPIPE_SZ
    // Larger pipes mean fewer wake-ups for a chatty child; refused sizes just keep the default.
    ::fcntl(out_read.get(), F_SETPIPE_SZ, 1 << 20);
    ::fcntl(err_read.get(), F_SETPIPE_SZ, 1 << 20);
#endif

    FileActions actions;
    ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(actions.get(), out_write.get(), STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(actions.get(), err_write.get(), STDERR_FILENO);
    // Nothing else: a descriptor some library (or a sanitizer's runtime) opened without
    // O_CLOEXEC in another thread would otherwise reach the child.
    ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
    SpawnAttributes attributes;

    pid_t child = -1;
    const int spawn_error =
        ::posix_spawn(&child, resolved.c_str(), actions.get(), attributes.get(), argv.data(), environ);
    if (spawn_error != 0) return fail(os_text(spawn_error));
    out_write.reset();
    err_write.reset();

    ProcessOutput output;
    Terminator terminator(child, options);
    const Status supervised = supervise(child, out_read, err_read, options, output, terminator);
    out_read.reset();
    err_read.reset();

    int wait_status = 0;
    while (::waitpid(child, &wait_status, 0) < 0) {
        if (errno != EINTR) return fail(os_text(errno));
    }
    VELMORA_TRY(supervised);
    output.cancelled = terminator.cancelled();
    output.timed_out = terminator.timed_out();
    if (WIFEXITED(wait_status)) output.exit_code = WEXITSTATUS(wait_status);
    return output;
}

Result<fs::path> executable_path() {
#if defined(__linux__)
    std::error_code error;
    fs::path path = fs::read_symlink("/proc/self/exe", error);
    if (error) return fail(error.message());
    return path;
#else
    return fail(os_text(ENOSYS));
#endif
}

fs::path temp_dir() {
    std::error_code error;
    fs::path path = fs::temp_directory_path(error);
    return error ? fs::path("/tmp") : path;
}

std::optional<fs::path> home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    std::string buffer(16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir) {
        return fs::path(found->pw_dir);
    }
    return std::nullopt;
}

std::string executable_suffix() { return ""; }

std::uint32_t process_id() { return static_cast<std::uint32_t>(::getpid()); }

bool process_running(std::uint32_t pid) {
    // 0 and negative ids would name process groups.
    if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return true;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

}  // namespace velmora::platform

#endif
