// The process runner and the services that describe the running program, on every system; what
// only Windows has (its console, program search by suffix) is in the cases marked for it, and in
// platform_windows_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <csignal>

#include <unistd.h>
#endif

#include "platform/platform.h"
#include "support/standin_setup.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using test::install_standin;
using test::ScopedEnv;
using test::ScratchDir;
using test::utf8_path;
using test::utf8_text;

// The stand-in body is shared by all three programs; "vulkaninfo" serves as a general child here.
constexpr const char* kChild = "vulkaninfo";
// Blanks, letters outside Latin-1 and one outside the BMP (a surrogate pair in UTF-16).
constexpr const char* kWideName = "Prüfung 日本 😀";

#ifdef _WIN32
constexpr const char* kPathSeparator = ";";
// Taken from the system at run time, so the comparison holds whatever language the system's
// messages use.
const std::string kInvalidArgumentText = test::system_text(ERROR_INVALID_PARAMETER);
#else
constexpr const char* kPathSeparator = ":";
const std::string kInvalidArgumentText = test::system_text(EINVAL);
#endif

std::string read_text(const fs::path& path) {
    const auto bytes = test::read_bytes(path);
    return {bytes.begin(), bytes.end()};
}

// Without a value, exit_code means that the child did not end by itself with a status. On POSIX
// that is a child ended by a signal, and what it wrote before must still arrive.
TEST(RunProcess, CapturesBothStreamsAndTheExitStatus) {
    struct Case {
        const char* behaviour;
        std::optional<int> exit_code;
        const char* out;
        const char* err;
    };
    const Case cases[] = {
        {"", 0, "", ""},
        {"stdout=one\\ntwo\nstderr=warn\\n", 0, "one\ntwo", "warn\n"},
        {"stdout=one\\r\\ntwo\nstderr=warn\\n", 0, "one\r\ntwo", "warn\n"},
        {"exit=3\nstderr=bad", 3, "", "bad"},
        {"exit=255", 255, "", ""},
#ifdef _WIN32
        {"text_mode=1\nstdout=one\\ntwo\\n\nstderr=warn\\n", 0, "one\r\ntwo\r\n", "warn\r\n"},
        {"exit=259", 259, "", ""},  // STILL_ACTIVE, read after the child has ended
        {"exit=3221225477", static_cast<int>(0xC0000005u), "", ""},
        {"stdout=partial\nsignal=9", 137, "partial", ""},
#else
        {"stdout=partial\nsignal=9", std::nullopt, "partial", ""},
        {"signal=15", std::nullopt, "", ""},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        ScratchDir dir;
        auto output = run_process(install_standin(dir.path(), kChild, c.behaviour), {});
        ASSERT_TRUE(output) << output.error();
        EXPECT_EQ(output->exit_code, c.exit_code);
        EXPECT_EQ(output->stdout_text, c.out);
        EXPECT_EQ(output->stderr_text, c.err);
    }
}

// The child fills standard output, then standard error, far beyond a pipe's buffer: reading one
// stream to its end before the other would leave both sides waiting.
TEST(RunProcess, DrainsMegabytesOnBothStreamsWithoutStalling) {
    ScratchDir dir;
    // The failing status together with the full output shows that a nonzero exit does not cut the
    // reading short.
    const auto program = install_standin(dir.path(), kChild, "stdout_bytes=3000000\nstderr_bytes=5000000\nexit=1");
    auto output = run_process(program, {});
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(output->exit_code, 1);
    // The sizes are asserted first because substr throws when its start lies beyond the end of the
    // text.
    ASSERT_EQ(output->stdout_text.size(), 3000000u);
    ASSERT_EQ(output->stderr_text.size(), 5000000u);
    // The pattern is 63 letters and a line feed, 64 bytes. Both totals are multiples of 64 (46875
    // and 78125 lines), so the last line starts at 3000000 - 64 = 2999936 and at 5000000 - 64 =
    // 4999936. A byte lost or doubled on the way would shift it.
    const std::string first_line = "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijk\n";
    EXPECT_EQ(output->stdout_text.substr(2999936, 64), first_line);
    EXPECT_EQ(output->stderr_text.substr(0, 64), first_line);
    EXPECT_EQ(output->stderr_text.substr(4999936, 64), first_line);
}

// No shell sees the arguments; on Windows the runner quotes them so that the child's
// CommandLineToArgvW reads every one back whole.
TEST(RunProcess, PassesArgumentsVerbatimWithoutAShell) {
    ScratchDir dir;
    const auto log = dir / "args.txt";
    // The program's own path holds blanks and non-ASCII letters too, so it has to survive the
    // start just as the arguments do.
    const auto program =
        install_standin(dir.path() / "Program Files" / utf8_path(kWideName), kChild, "args_log=" + utf8_text(log));
    // The backslash cases matter for the Windows quoting: backslashes are plain characters unless
    // a quote follows them. "blank and trailing \" needs quotes because of its blanks, so its last
    // backslash has to be doubled or it would escape the closing quote. The empty argument must be
    // quoted as well, or it would vanish from the list. The entries with $HOME, * and %PATH% would
    // come back changed if a shell expanded them.
    const std::vector<std::string> args = {"plain",
                                           "two words",
                                           "tab\there",
                                           "",
                                           " ",
                                           "\"",
                                           "say \"hi\"",
                                           "ends in quote\"",
                                           "a\\b",
                                           "a\\\\b",
                                           "trailing\\",
                                           "trailing two\\\\",
                                           "blank and trailing \\",
                                           "\\\"",
                                           "\\\\\"",
                                           "\\\\server\\share\\",
                                           "C:\\Program Files\\Velmora\\",
                                           "%PATH% ^& | < > ! *?",
                                           "$HOME",
                                           "*",
                                           "'q'\"q\"",
                                           "ü;|&",
                                           kWideName,
                                           "-o"};
    auto output = run_process(program, args);
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(output->exit_code, 0);
    std::string expected;
    for (const auto& arg : args) expected += arg + "\n";
    EXPECT_EQ(read_text(log), expected + "\n");
}

TEST(RunProcess, RefusesAnArgumentHoldingANulCharacter) {
    ScratchDir dir;
    const auto log = dir / "args.txt";
    const auto program = install_standin(dir.path(), kChild, "args_log=" + utf8_text(log));
    // The length is given because the string would otherwise end at the NUL and hold just "a".
    const std::vector<std::string> args = {std::string("a\0b", 3)};
    auto output = run_process(program, args);
    // The system's interfaces take arguments as NUL-terminated text, so the child would receive
    // "a" in place of "a\0b". The runner has to refuse before the start, which the absent log
    // confirms.
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error(), kInvalidArgumentText);
    EXPECT_FALSE(fs::exists(log));
}

TEST(RunProcess, ReportsTheSystemTextWhenTheProgramCannotStart) {
    ScratchDir dir;
    // PATH holds just the scratch folder, so the bare names below cannot meet a program installed
    // on the machine.
    ScopedEnv path("PATH", utf8_text(dir.path()));
    struct Case {
        fs::path program;
        std::optional<fs::path> search_first;
        std::string error;
    };
    // Names with a folder are tried where they point, bare names go through the search. A missing
    // folder is compared with a text of its own, and an empty program name has to end as a file
    // not found, not as an attempt to run a folder.
    std::vector<Case> cases = {
        {dir / "missing.exe", std::nullopt, test::file_not_found_text()},
        {dir / "no such folder" / "tool.exe", std::nullopt, test::folder_not_found_text()},
        {"missing-tool", std::nullopt, test::file_not_found_text()},
        {"missing-tool", dir.path(), test::file_not_found_text()},
        {"", std::nullopt, test::file_not_found_text()},
    };
#ifndef _WIN32
    test::write_text(dir / "not-executable", "#!/bin/sh\n");
    // Without an execute bit the start fails with EACCES, even for the superuser.
    fs::permissions(dir / "not-executable", fs::perms::owner_read | fs::perms::owner_write);
    const std::string denied = test::system_text(EACCES);
    cases.push_back({dir / "not-executable", std::nullopt, denied});
    // The bare name is found on PATH but cannot be run: the error must stay "denied" and not turn
    // into "not found" once the search is over.
    cases.push_back({"not-executable", std::nullopt, denied});
    // A folder exists and may carry execute bits, yet it cannot be executed; the system answers
    // with EACCES here too.
    cases.push_back({dir.path(), std::nullopt, denied});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(utf8_text(c.program));
        auto output = run_process(c.program, {}, {c.search_first});
        ASSERT_FALSE(output);
        EXPECT_EQ(output.error(), c.error);
    }
#ifdef _WIN32
    // The system's text names the program where its message has a place for it.
    test::write_text(dir / "not a program.exe", "text, not a program\r\n");
    // The second name has no suffix and is found through PATH as "not a program.exe". The error
    // must therefore name the file that was found, with its folder, and not the name that was
    // asked for.
    for (const fs::path& program : {dir / "not a program.exe", fs::path("not a program")}) {
        SCOPED_TRACE(utf8_text(program));
        auto output = run_process(program, {});
        ASSERT_FALSE(output);
        EXPECT_FALSE(output.error().empty());
        // "%1" is the place the system's message leaves for the program; finding it in the text
        // would mean that it was never filled in.
        EXPECT_EQ(output.error().find("%1"), std::string::npos) << output.error();
        EXPECT_NE(output.error().find(utf8_text(dir / "not a program.exe")), std::string::npos) << output.error();
    }
#endif
}

// The search folder comes first, then PATH; on Windows a bare name gets ".exe".
TEST(RunProcess, LooksForABareNameInTheSearchFolderFirstThenOnPath) {
    ScratchDir first, on_path, other;
    install_standin(first.path(), kChild, "stdout=first", "tool");
    install_standin(on_path.path(), kChild, "stdout=path", "tool");
    install_standin(on_path.path(), kChild, "stdout=path only", "only-on-path");
    // The empty folder stands first on PATH, so the search has to go on past an entry that lacks
    // the program.
    ScopedEnv path("PATH", utf8_text(other.path()) + kPathSeparator + utf8_text(on_path.path()));
    struct Case {
        const char* name;
        std::optional<fs::path> search_first;
        const char* out;
    };
    // "tool" exists in two folders with different output, which tells the copy that ran. The third
    // case gives a search folder without the program: the search must fall back to PATH rather
    // than fail.
    std::vector<Case> cases = {
        {"tool", first.path(), "first"},
        {"tool", std::nullopt, "path"},
        {"tool", other.path(), "path"},
        {"only-on-path", first.path(), "path only"},
    };
#ifdef _WIN32
    // A file named plainly "tool" in the search folder must be passed over on Windows, because the
    // bare name stands for "tool.exe"; the copy on PATH runs instead. A name that already ends in
    // ".exe" must not get a second suffix.
    ScratchDir suffixless;
    fs::copy_file(test::standins_dir() / "standin_vulkaninfo.exe", suffixless / "tool");
    cases.push_back({"tool.exe", first.path(), "first"});
    cases.push_back({"tool", suffixless.path(), "path"});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto output = run_process(c.name, {}, {c.search_first});
        ASSERT_TRUE(output) << output.error();
        EXPECT_EQ(output->stdout_text, c.out);
    }
}

TEST(RunProcess, ChildInheritsEnvironmentAndWorkingDirectory) {
    ScratchDir dir;
    const fs::path work = dir.path() / utf8_path(kWideName);
    fs::create_directories(work);
    const auto program = install_standin(dir.path(), kChild, "echo_env=VELMORA_PROBE\necho_cwd=1");
    ScopedEnv probe("VELMORA_PROBE", "Wert ä 日本 😀");
    test::ScopedWorkingDir cwd(work);
    auto output = run_process(program, {});
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(output->stdout_text, utf8_text(fs::current_path()) + "\nWert ä 日本 😀\n");
}

#ifdef _WIN32
// Pipe handles per listing of the stand-in's fds_log (inherited handles keep the caller's values,
// so only their number can be compared).
std::vector<std::size_t> pipe_counts(const std::string& log) {
    std::vector<std::size_t> counts(1, 0);
    for (std::size_t start = 0; start < log.size();) {
        const auto end = std::min(log.find('\n', start), log.size());
        if (end == start) counts.push_back(0);
        else ++counts.back();
        start = end + 1;
    }
    counts.pop_back();
    return counts;
}
#endif

#ifndef _WIN32
// A child holds its three standard streams and nothing else, even where the caller holds a
// descriptor without O_CLOEXEC.
TEST(RunProcess, AChildHoldsOnlyItsStandardStreams) {
    ScratchDir dir;
    int leaky[2];
    ASSERT_EQ(::pipe(leaky), 0);
    const auto log = dir / "fds.txt";
    const auto ran = run_process(install_standin(dir / "child", kChild, "fds_log=" + utf8_text(log)), {});
    ::close(leaky[0]);
    ::close(leaky[1]);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(read_text(log), "1\n2\n\n");
}
#endif

// Children started at the same moment from several threads hold what a child started alone holds
// (on Windows: only their own two pipe ends); a pipe end leaked into a sibling would keep the
// other runner waiting for that sibling's end.
TEST(RunProcess, ConcurrentChildrenInheritNothingOfEachOther) {
    ScratchDir dir;
    constexpr int kThreads = 8;
    constexpr int kRounds = 5;
#ifndef _WIN32
    const auto alone_log = dir / "fds_alone.txt";
    // Descriptor numbers can be compared directly on POSIX, so a child started while no other runs
    // supplies the reference listing.
    ASSERT_TRUE(run_process(install_standin(dir / "alone", kChild, "fds_log=" + utf8_text(alone_log)), {}));
    const std::string alone = read_text(alone_log);
#endif
    std::vector<fs::path> programs;
    for (int i = 0; i < kThreads; ++i) {
        const auto log = dir / ("fds_" + std::to_string(i) + ".txt");
        // A folder, a log and an output digit per thread keep the children apart, so a wrong
        // result can be traced to its thread.
        programs.push_back(install_standin(dir / std::to_string(i), kChild,
                                           "fds_log=" + utf8_text(log) + "\nstdout=" + std::to_string(i)));
    }
    // The strings exist before the threads start and a thread appends to its own element alone, so
    // no lock is needed.
    std::vector<std::string> outputs(kThreads);
    {
        // The jthreads join when this block ends; the outputs and logs must not be read before
        // that.
        std::vector<std::jthread> threads;
        for (int i = 0; i < kThreads; ++i) {
            // The index is captured by value because the loop changes it while the threads are
            // running.
            threads.emplace_back([&, i] {
                for (int round = 0; round < kRounds; ++round) {
                    auto output = run_process(programs[i], {});
                    // A failed run leaves its error in the text, so the comparison after the join
                    // shows it.
                    outputs[i] += output ? output->stdout_text : "error: " + output.error();
                }
            });
        }
    }
    for (int i = 0; i < kThreads; ++i) {
        SCOPED_TRACE(i);
        // Thread 3, for instance, must have collected "33333", one digit per round.
        EXPECT_EQ(outputs[i], std::string(kRounds, static_cast<char>('0' + i)));
        const std::string listing = read_text(dir / ("fds_" + std::to_string(i) + ".txt"));
#ifdef _WIN32
        // Five rounds append five listings to the log, with two pipe handles in each.
        EXPECT_EQ(pipe_counts(listing), std::vector<std::size_t>(kRounds, 2));
#else
        std::string expected_listing;
        for (int round = 0; round < kRounds; ++round) expected_listing += alone;
        EXPECT_EQ(listing, expected_listing);
#endif
    }
}

TEST(PlatformServices, DescribeTheRunningProgram) {
    auto path = executable_path();
    ASSERT_TRUE(path) << path.error();
    // The expected name is that of the test program itself, so renaming the binary means changing
    // it here.
    EXPECT_EQ(path->filename(), "platform_tests" + executable_suffix());
    EXPECT_TRUE(path->is_absolute());
    auto dir = executable_dir();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, path->parent_path());
#ifdef _WIN32
    EXPECT_EQ(executable_suffix(), ".exe");
    EXPECT_EQ(process_id(), static_cast<std::uint32_t>(::GetCurrentProcessId()));
#else
    EXPECT_EQ(executable_suffix(), "");
    EXPECT_EQ(process_id(), static_cast<std::uint32_t>(::getpid()));
#endif
    EXPECT_TRUE(fs::is_directory(temp_dir()));
}

// The home folder is the environment's (HOME; on Windows USERPROFILE), else the system's own
// (the user database; on Windows the profile folder).
TEST(PlatformServices, HomeFolderFromTheEnvironmentOrTheSystem) {
#ifdef _WIN32
    constexpr const char* kHomeVariable = "USERPROFILE";
#else
    constexpr const char* kHomeVariable = "HOME";
#endif
    {
        ScratchDir dir;
        const fs::path home = dir.path() / utf8_path("Benutzer 😀");
        fs::create_directories(home);
        ScopedEnv variable(kHomeVariable, utf8_text(home));
        EXPECT_EQ(home_dir(), home);
    }
    // A missing value and an empty one must both lead to the system's folder; an empty text taken
    // as it is would give a path that is not absolute.
    for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
        ScopedEnv variable(kHomeVariable, value);
        const auto found = home_dir();
        ASSERT_TRUE(found);
        EXPECT_TRUE(found->is_absolute()) << utf8_text(*found);
#ifdef _WIN32
        // On POSIX the user database may name a home folder that does not exist, so its existence
        // is checked on Windows alone.
        EXPECT_TRUE(fs::is_directory(*found)) << utf8_text(*found);
#endif
    }
}

using Clock = std::chrono::steady_clock;

// Whether a process of that id still exists (on POSIX a zombie counts: it was not waited for).
bool process_exists(std::uint32_t pid) {
#ifdef _WIN32
    HANDLE handle = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!handle) return false;
    DWORD code = 0;
    // A process object outlives its process while someone holds a handle to it, so opening it
    // proves nothing yet and the exit code decides. A failed query counts as running, which makes
    // a test that expects an ended child fail rather than pass unnoticed.
    const bool running = !::GetExitCodeProcess(handle, &code) || code == STILL_ACTIVE;
    ::CloseHandle(handle);
    return running;
#else
    // Signal 0 is not delivered; the call merely checks the target. Errors other than ESRCH, such
    // as a missing permission, still mean that the process exists.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
#endif
}

// The id a stand-in wrote with pid_log once it is there, or 0.
std::uint32_t wait_for_pid(const fs::path& log) {
    // 500 tries 10 ms apart give the child about five seconds to appear.
    for (int i = 0; i < 500; ++i) {
        std::error_code ec;
        // On failure file_size returns the largest value, which also passes the test for more than
        // zero, so the error code has to be looked at as well. The size check keeps back() away
        // from an empty text.
        if (fs::file_size(log, ec) > 0 && !ec) {
            const std::string text = read_text(log);
            // The line feed comes last and shows that the number is complete; without it, "12"
            // could be read while "1234" is still being written.
            if (text.back() == '\n') return static_cast<std::uint32_t>(std::stoul(text));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

TEST(RunProcess, HandsOverStandardErrorLinesAsTheyArrive) {
    struct Case {
        const char* behaviour;
        std::vector<std::string> lines;
    };
    // The second case fixes the line rules: CR LF and LF both end a line and are removed, an empty
    // line is still handed over, and so is a last line without an end. Standard output must not
    // reach the callback.
    const Case cases[] = {
        {"progress=3\nprogress_ms=150", {"0.00%", "33.33%", "66.67%"}},
        {"stderr=a\\r\\nb\\n\\nlast", {"a", "b", "", "last"}},
        {"stdout=not\\nthese\\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        ScratchDir dir;
        const auto program = install_standin(dir.path(), kChild, c.behaviour);
        std::vector<std::string> lines;
        std::vector<Clock::time_point> times;
        ProcessOptions options;
        // The test reads both vectors after the run without a lock, so it relies on no callback
        // coming once run_process has returned.
        options.stderr_line = [&](std::string_view line) {
            lines.emplace_back(line);
            times.push_back(Clock::now());
        };
        auto output = run_process(program, {}, options);
        const auto ended = Clock::now();
        ASSERT_TRUE(output) << output.error();
        EXPECT_EQ(lines, c.lines);
        EXPECT_FALSE(output->cancelled);
        // The size and the first text pick out the progress case. Two remaining tiles of 150 ms
        // make 300 ms, and the limit of 250 ms leaves 50 ms for inexact timing; lines handed over
        // at the end would give a gap near zero.
        if (lines.size() == 3 && lines[0] == "0.00%") {
            // The first line came while the child still had two tiles to go.
            EXPECT_GE(ended - times[0], std::chrono::milliseconds(250));
            // Handing the lines over does not take them out of the collected text.
            EXPECT_EQ(output->stderr_text, "0.00%\n33.33%\n66.67%\n");
        }
    }
}

// POSIX asks the child to end (SIGTERM) and kills it after the grace time; Windows ends it at once.
TEST(RunProcess, CancelEndsTheChildAtOnceAndWaitsForIt) {
    struct Case {
        const char* name;
        const char* behaviour;
        std::chrono::milliseconds grace;
        std::chrono::milliseconds at_least;  // the child must not be killed before its grace time
    };
    // The cases differ in how the child meets the cancel: asleep, ignoring SIGTERM so that the
    // kill has to follow, or writing a line about every millisecond while the runner is busy
    // reading.
    const Case cases[] = {
        {"terminated", "sleep_ms=30000", std::chrono::milliseconds(2000), std::chrono::milliseconds(0)},
#ifndef _WIN32
        {"killed after the grace time", "ignore_term=1\nwait_ms=30000", std::chrono::milliseconds(300),
         std::chrono::milliseconds(300)},
#endif
        {"while it writes", "progress=100000\nprogress_ms=1", std::chrono::milliseconds(2000),
         std::chrono::milliseconds(0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const fs::path pid_log = dir / "pid";
        const auto program = install_standin(dir.path(), kChild, "pid_log=" + utf8_text(pid_log) + "\n" + c.behaviour);
        std::atomic<bool> cancel{false};
        ProcessOptions options;
        // The options keep a pointer to the flag, so the flag has to outlive the run.
        options.cancel = &cancel;
        options.terminate_grace = c.grace;
        options.stderr_line = [](std::string_view) {};
        // These two are plain variables written by the canceller; reading them is sound after the
        // join and not before.
        Clock::time_point cancelled_at;
        std::uint32_t child = 0;
        std::thread canceller([&] {
            // Waiting for the id makes the cancel meet a child that is running and not one still
            // being started. Should no id appear, the flag is set all the same, so the run does
            // not last the child's 30 seconds.
            child = wait_for_pid(pid_log);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            cancelled_at = Clock::now();
            cancel = true;
        });
        auto output = run_process(program, {}, options);
        const auto returned = Clock::now();
        // The join must come before the first ASSERT: a failed one returns from the test, and
        // destroying a thread that is still joinable ends the whole program.
        canceller.join();
        ASSERT_TRUE(output) << output.error();
        EXPECT_TRUE(output->cancelled);
        EXPECT_EQ(output->exit_code, std::nullopt);
        ASSERT_NE(child, 0u);
        // On POSIX this also proves the wait, because a killed child that nobody waited for would
        // still be found as a zombie.
        EXPECT_FALSE(process_exists(child));
        EXPECT_GE(returned - cancelled_at, c.at_least);
        // For the cases with a grace time of 2000 ms the limit is 1500 ms, so the child must have
        // gone on the first request and not at the end of the grace time. The case that ignores
        // SIGTERM gets 300 + 1500 = 1800 ms.
        EXPECT_LT(returned - cancelled_at, c.at_least + std::chrono::milliseconds(1500));
    }
}

TEST(RunProcess, CancelledBeforeTheStartStartsNothing) {
    ScratchDir dir;
    const auto program = install_standin(dir.path(), kChild, "args_log=" + utf8_text(dir / "args"));
    std::atomic<bool> cancel{true};
    ProcessOptions options;
    options.cancel = &cancel;
    auto output = run_process(program, {}, options);
    ASSERT_TRUE(output) << output.error();
    EXPECT_TRUE(output->cancelled);
    EXPECT_FALSE(fs::exists(dir / "args"));
}

TEST(RunProcess, AFlagNeverSetChangesNothing) {
    ScratchDir dir;
    // The sleep keeps the child alive for a while, so the runner does wait with a flag it has to
    // watch.
    const auto program = install_standin(dir.path(), kChild, "exit=4\nstdout=out\nstderr=err\\n\nsleep_ms=100");
    std::atomic<bool> cancel{false};
    ProcessOptions options;
    options.cancel = &cancel;
    auto output = run_process(program, {}, options);
    ASSERT_TRUE(output) << output.error();
    EXPECT_FALSE(output->cancelled);
    EXPECT_EQ(output->exit_code, 4);
    EXPECT_EQ(output->stdout_text, "out");
    EXPECT_EQ(output->stderr_text, "err\n");
}

}  // namespace
}  // namespace velmora::platform

namespace velmora::platform {
namespace {

// A child that runs too long is ended as a cancelled one is; one that ends in time keeps its status.
TEST(RunProcess, ATimeLimitEndsAChildThatRunsLonger) {
    struct Case {
        const char* behaviour;
        bool timed_out;
        std::optional<int> exit_code;
    };
    const Case cases[] = {
        {"sleep_ms=30000", true, std::nullopt},
#ifndef _WIN32
        {"ignore_term=1\nsleep_ms=30000", true, std::nullopt},
#endif
        {"exit=3\nstdout=quick", false, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        ScratchDir dir;
        const auto program = install_standin(dir.path(), kChild, c.behaviour);
        ProcessOptions options;
        options.time_limit = std::chrono::milliseconds(300);
        options.terminate_grace = std::chrono::milliseconds(200);
        const auto started = Clock::now();
        auto output = run_process(program, {}, options);
        ASSERT_TRUE(output) << output.error();
        EXPECT_EQ(output->timed_out, c.timed_out);
        EXPECT_FALSE(output->cancelled);
        EXPECT_EQ(output->exit_code, c.exit_code);
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
    }
}

// Only the bounds are kept of what a child writes: the start of standard output, the end of
// standard error (where a failing program says why), and the first kMaxStderrLine bytes of a line.
TEST(RunProcess, KeepsTheStartOfStdoutTheEndOfStderrAndCutsLongLines) {
    ScratchDir dir;
    const std::size_t line_bytes = 3 * kMaxStderrLine + 5;
    const auto program = install_standin(dir.path(), kChild,
                                         "stdout_bytes=3000000\nstderr_bytes=5000000\nstderr_line_bytes=" +
                                             std::to_string(line_bytes) + "\nstderr_after=\\r\\nlast words\\n\nexit=1");
    std::vector<std::string> lines;
    ProcessOptions options;
    options.stdout_limit = 1000;
    options.stderr_limit = 100;
    options.stderr_line = [&](std::string_view line) { lines.emplace_back(line); };
    auto output = run_process(program, {}, options);
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(output->exit_code, 1);
    const std::string first_lines = "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijk\n";
    std::string expected_out;
    while (expected_out.size() < 1000) expected_out += first_lines;
    // Compared as a whole without printing megabytes on a failure.
    EXPECT_TRUE(output->stdout_text == expected_out.substr(0, 1000)) << output->stdout_text.size() << " bytes";
    EXPECT_TRUE(output->stdout_truncated);
    EXPECT_TRUE(output->stderr_text == std::string(100 - 13, 'x') + "\r\nlast words\n")
        << output->stderr_text.size() << " bytes";
    EXPECT_TRUE(output->stderr_truncated);
    ASSERT_EQ(lines.size(), 5000000 / 64 + 2);
    EXPECT_TRUE(lines[lines.size() - 2] == std::string(kMaxStderrLine, 'x')) << lines[lines.size() - 2].size();
    EXPECT_EQ(lines.back(), "last words");
}

// Whether a process still runs; on POSIX a killed one stays a zombie until whoever adopted it
// reaps it, which counts as ended.
bool process_alive(std::uint32_t pid) {
#ifdef _WIN32
    return process_exists(pid);
#else
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto paren = stat.rfind(')');
    const bool zombie = paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
    return process_exists(pid) && !zombie;
#endif
}

// What the child starts itself is in its process group (on Windows its job) and ends with it;
// only a process that left the group lives on, and its hold on the pipes does not keep the runner
// waiting. Windows' job lets nothing break away; a process outside it can still hold a pipe.
TEST(RunProcess, EndsWhatTheChildStartedWithIt) {
    struct Case {
        const char* name;
        std::string behaviour;
        bool cancel;
        bool grandchild_survives;
    };
    const std::vector<Case> cases = {
        {"cancelled", "grandchild_ms=30000\nsleep_ms=30000", true, false},
        {"exits, leaving it", "grandchild_ms=30000", false, false},
#ifdef _WIN32
        {"exits, it asked to leave the job", "grandchild_ms=30000\ngrandchild_session=1", false, false},
        {"exits, its standard error held outside the job",
         "grandchild_ms=30000\nstderr_holder=" + std::to_string(::GetCurrentProcessId()), false, false},
#else
        {"exits, it left the group", "grandchild_ms=30000\ngrandchild_session=1", false, true},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const fs::path pid_log = dir / "grandchild", holder_log = dir / "holder";
        const auto program = install_standin(dir.path(), kChild,
                                             "grandchild_pid_log=" + utf8_text(pid_log) +
                                                 "\nstderr_holder_log=" + utf8_text(holder_log) + "\n" + c.behaviour);
        std::atomic<bool> cancel{false};
        ProcessOptions options;
        options.cancel = &cancel;
        std::thread canceller([&] {
            if (!c.cancel) return;
            wait_for_pid(pid_log);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            cancel = true;
        });
        const auto started = Clock::now();
        auto output = run_process(program, {}, options);
        canceller.join();
#ifdef _WIN32
        if (fs::exists(holder_log)) {
            const auto held = static_cast<std::uintptr_t>(std::stoull(read_text(holder_log)));
            EXPECT_NE(held, 0u);
            if (held) ::CloseHandle(reinterpret_cast<HANDLE>(held));
        }
#endif
        ASSERT_TRUE(output) << output.error();
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
        EXPECT_EQ(output->cancelled, c.cancel);
        const std::uint32_t grandchild = wait_for_pid(pid_log);
        ASSERT_NE(grandchild, 0u);
        bool alive = process_alive(grandchild);
        for (int i = 0; i < 100 && alive && !c.grandchild_survives; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            alive = process_alive(grandchild);
        }
        EXPECT_EQ(alive, c.grandchild_survives);
#ifndef _WIN32
        if (alive) ::kill(static_cast<pid_t>(grandchild), SIGKILL);
#endif
    }
}

}  // namespace
}  // namespace velmora::platform
