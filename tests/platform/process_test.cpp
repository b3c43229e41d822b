// The process runner and platform services on POSIX systems (Windows: platform_windows_test.cpp).
#ifndef _WIN32

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/platform.h"
#include "support/standin_setup.h"

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using test::install_standin;
using test::ScratchDir;
using test::ScopedEnv;

// The stand-in body is shared by all three programs; "vulkaninfo" serves as a general child here.
constexpr const char* kChild = "vulkaninfo";

std::string read_text(const fs::path& path) {
    const auto bytes = test::read_bytes(path);
    return {bytes.begin(), bytes.end()};
}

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
        {"exit=3\nstderr=bad", 3, "", "bad"},
        {"exit=255", 255, "", ""},
        {"stdout=partial\nsignal=9", std::nullopt, "partial", ""},
        {"signal=15", std::nullopt, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        ScratchDir dir;
        const auto program = install_standin(dir.path(), kChild, c.behaviour);
        auto output = run_process(program, {});
        ASSERT_TRUE(output) << output.error();
        EXPECT_EQ(output->exit_code, c.exit_code);
        EXPECT_EQ(output->stdout_text, c.out);
        EXPECT_EQ(output->stderr_text, c.err);
    }
}

TEST(RunProcess, DrainsMegabytesOnBothStreamsWithoutStalling) {
    ScratchDir dir;
    const auto program = install_standin(dir.path(), kChild, "stdout_bytes=3000000\nstderr_bytes=5000000\nexit=1");
    auto output = run_process(program, {});
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(output->exit_code, 1);
    ASSERT_EQ(output->stdout_text.size(), 3000000u);
    ASSERT_EQ(output->stderr_text.size(), 5000000u);
    const std::string first_line = "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijk\n";
    EXPECT_EQ(output->stderr_text.substr(0, 64), first_line);
    EXPECT_EQ(output->stderr_text.substr(4999936, 64), first_line);
}

TEST(RunProcess, PassesArgumentsVerbatimWithoutAShell) {
    ScratchDir dir;
    const auto log = dir / "args.txt";
    const auto program = install_standin(dir.path(), kChild, "args_log=" + log.string());
    const std::vector<std::string> args = {"-i", "a file with blanks.png", "$HOME", "*", "'q'\"q\"", "", "ü;|&"};
    auto output = run_process(program, args);
    ASSERT_TRUE(output) << output.error();
    std::string expected;
    for (const auto& arg : args) expected += arg + "\n";
    EXPECT_EQ(read_text(log), expected + "\n");
}

TEST(RunProcess, RefusesAnArgumentHoldingANulCharacter) {
    ScratchDir dir;
    const auto log = dir / "args.txt";
    const auto program = install_standin(dir.path(), kChild, "args_log=" + log.string());
    const std::vector<std::string> args = {std::string("a\0b", 3)};
    auto output = run_process(program, args);
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error(), "Invalid argument");
    EXPECT_FALSE(fs::exists(log));
}

TEST(RunProcess, ReportsTheSystemTextWhenTheProgramCannotStart) {
    ScratchDir dir;
    test::write_text(dir / "not-executable", "#!/bin/sh\n");
    fs::permissions(dir / "not-executable", fs::perms::owner_read | fs::perms::owner_write);
    ScopedEnv path("PATH", dir.path().string());
    struct Case {
        fs::path program;
        std::optional<fs::path> search_first;
        const char* error;
    };
    const Case cases[] = {
        {dir / "missing", std::nullopt, "No such file or directory"},
        {"missing-tool", std::nullopt, "No such file or directory"},
        {"missing-tool", dir.path(), "No such file or directory"},
        {"", std::nullopt, "No such file or directory"},
        {dir / "not-executable", std::nullopt, "Permission denied"},
        {"not-executable", std::nullopt, "Permission denied"},
        {dir.path(), std::nullopt, "Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program.string());
        auto output = run_process(c.program, {}, {c.search_first});
        ASSERT_FALSE(output);
        EXPECT_EQ(output.error(), c.error);
    }
}

TEST(RunProcess, LooksForABareNameInTheSearchFolderFirstThenOnPath) {
    ScratchDir first, on_path, other;
    install_standin(first.path(), kChild, "stdout=first", "tool");
    install_standin(on_path.path(), kChild, "stdout=path", "tool");
    install_standin(on_path.path(), kChild, "stdout=path only", "only-on-path");
    ScopedEnv path("PATH", other.path().string() + ":" + on_path.path().string());
    struct Case {
        const char* name;
        std::optional<fs::path> search_first;
        const char* out;
    };
    const Case cases[] = {
        {"tool", first.path(), "first"},
        {"tool", std::nullopt, "path"},
        {"tool", other.path(), "path"},
        {"only-on-path", first.path(), "path only"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto output = run_process(c.name, {}, {c.search_first});
        ASSERT_TRUE(output) << output.error();
        EXPECT_EQ(output->stdout_text, c.out);
    }
}

TEST(RunProcess, ChildInheritsEnvironmentAndWorkingDirectory) {
    ScratchDir dir;
    const auto program = install_standin(dir.path(), kChild, "echo_env=VELMORA_PROBE\necho_cwd=1");
    ScopedEnv probe("VELMORA_PROBE", "inherited value");
    test::ScopedWorkingDir cwd(dir.path());
    auto output = run_process(program, {});
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(output->stdout_text, fs::current_path().string() + "\ninherited value\n");
}

// Children started at the same moment from several threads hold the same descriptors as a child
// started alone; a pipe end leaked into a sibling would keep the other runner waiting for its end.
TEST(RunProcess, ConcurrentChildrenInheritNoOtherDescriptors) {
    ScratchDir dir;
    constexpr int kThreads = 8;
    constexpr int kRounds = 5;
    const auto alone_log = dir / "fds_alone.txt";
    ASSERT_TRUE(run_process(install_standin(dir / "alone", kChild, "fds_log=" + alone_log.string()), {}));
    const std::string alone = read_text(alone_log);

    std::vector<fs::path> programs;
    for (int i = 0; i < kThreads; ++i) {
        const auto log = dir / ("fds_" + std::to_string(i) + ".txt");
        programs.push_back(install_standin(dir / std::to_string(i), kChild,
                                           "fds_log=" + log.string() + "\nstdout=" + std::to_string(i)));
    }
    std::vector<std::string> outputs(kThreads);
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                for (int round = 0; round < kRounds; ++round) {
                    auto output = run_process(programs[i], {});
                    outputs[i] += output ? output->stdout_text : "error: " + output.error();
                }
            });
        }
    }
    for (int i = 0; i < kThreads; ++i) {
        SCOPED_TRACE(i);
        std::string expected_output, expected_listing;
        for (int round = 0; round < kRounds; ++round) {
            expected_output += std::to_string(i);
            expected_listing += alone;
        }
        EXPECT_EQ(outputs[i], expected_output);
        EXPECT_EQ(read_text(dir / ("fds_" + std::to_string(i) + ".txt")), expected_listing);
    }
}

TEST(PlatformServices, DescribeTheRunningProgram) {
    auto path = executable_path();
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(path->filename(), "platform_tests");
    EXPECT_TRUE(path->is_absolute());
    auto dir = executable_dir();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, path->parent_path());
    EXPECT_EQ(executable_suffix(), "");
    EXPECT_EQ(process_id(), static_cast<std::uint32_t>(::getpid()));
    EXPECT_TRUE(fs::is_directory(temp_dir()));
}

TEST(PlatformServices, HomeFolderFromHomeOrTheUserDatabase) {
    {
        ScopedEnv home("HOME", "/home/someone else");
        EXPECT_EQ(home_dir(), fs::path("/home/someone else"));
    }
    for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
        ScopedEnv home("HOME", value);
        const auto found = home_dir();
        ASSERT_TRUE(found);
        EXPECT_TRUE(found->is_absolute()) << *found;
    }
}

using Clock = std::chrono::steady_clock;

// Whether a process of that id still exists (a zombie counts: it was not waited for).
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// The id a stand-in wrote with pid_log, once it is there.
pid_t wait_for_pid(const fs::path& log) {
    for (int i = 0; i < 500; ++i) {
        std::error_code ec;
        if (fs::file_size(log, ec) > 0 && !ec) {
            const std::string text = read_text(log);
            if (text.back() == '\n') return static_cast<pid_t>(std::stol(text));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

TEST(RunProcess, HandsOverStandardErrorLinesAsTheyArrive) {
    struct Case {
        const char* behaviour;
        std::vector<std::string> lines;
    };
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
        options.stderr_line = [&](std::string_view line) {
            lines.emplace_back(line);
            times.push_back(Clock::now());
        };
        auto output = run_process(program, {}, options);
        const auto ended = Clock::now();
        ASSERT_TRUE(output) << output.error();
        EXPECT_EQ(lines, c.lines);
        EXPECT_FALSE(output->cancelled);
        if (lines.size() == 3 && lines[0] == "0.00%") {
            // The first line came while the child still had two tiles to go.
            EXPECT_GE(ended - times[0], std::chrono::milliseconds(250));
            EXPECT_EQ(output->stderr_text, "0.00%\n33.33%\n66.67%\n");
        }
    }
}

TEST(RunProcess, CancelEndsTheChildAtOnceAndWaitsForIt) {
    struct Case {
        const char* name;
        const char* behaviour;
        std::chrono::milliseconds grace;
        std::chrono::milliseconds at_least;  // the child must not be killed before its grace time
    };
    const Case cases[] = {
        {"terminated", "sleep_ms=30000", std::chrono::milliseconds(2000), std::chrono::milliseconds(0)},
        {"killed after the grace time", "ignore_term=1\nwait_ms=30000", std::chrono::milliseconds(300),
         std::chrono::milliseconds(300)},
        {"while it writes", "progress=100000\nprogress_ms=1", std::chrono::milliseconds(2000),
         std::chrono::milliseconds(0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const fs::path pid_log = dir / "pid";
        const auto program = install_standin(dir.path(), kChild, "pid_log=" + pid_log.string() + "\n" + c.behaviour);
        std::atomic<bool> cancel{false};
        ProcessOptions options;
        options.cancel = &cancel;
        options.terminate_grace = c.grace;
        options.stderr_line = [](std::string_view) {};
        Clock::time_point cancelled_at;
        pid_t child = -1;
        std::thread canceller([&] {
            child = wait_for_pid(pid_log);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            cancelled_at = Clock::now();
            cancel = true;
        });
        auto output = run_process(program, {}, options);
        const auto returned = Clock::now();
        canceller.join();
        ASSERT_TRUE(output) << output.error();
        EXPECT_TRUE(output->cancelled);
        EXPECT_EQ(output->exit_code, std::nullopt);
        ASSERT_GT(child, 0);
        EXPECT_FALSE(process_exists(child));
        EXPECT_GE(returned - cancelled_at, c.at_least);
        EXPECT_LT(returned - cancelled_at, c.at_least + std::chrono::milliseconds(1500));
    }
}

TEST(RunProcess, CancelledBeforeTheStartStartsNothing) {
    ScratchDir dir;
    const auto program = install_standin(dir.path(), kChild, "args_log=" + (dir / "args").string());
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

#endif
