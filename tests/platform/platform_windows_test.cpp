// The Windows side of the platform layer: command-line quoting, console, error texts, program
// search, and UTF-16 paths in every call that reaches the system.
#ifdef _WIN32

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string_view>
#include <thread>
#include <vector>

#include <windows.h>

#include "platform/file_io.h"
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

std::string read_text(const fs::path& path) {
    const auto bytes = test::read_bytes(path);
    return {bytes.begin(), bytes.end()};
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t start = 0; start < text.size();) {
        const auto end = text.find('\n', start);
        out.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

// The child splits its command line with CommandLineToArgvW; every argument must come back whole.
TEST(RunProcessWindows, QuotesArgumentsSoCommandLineToArgvWReadsThemBack) {
    ScratchDir dir;
    const auto log = dir / "args.txt";
    const auto program =
        install_standin(dir.path() / "Program Files" / utf8_path(kWideName), kChild, "args_log=" + utf8_text(log));
    const std::vector<std::string> args = {
        "plain", "two words", "tab\there", "", " ", "\"", "say \"hi\"", "ends in quote\"", "a\\b", "a\\\\b",
        "trailing\\", "trailing two\\\\", "blank and trailing \\", "\\\"", "\\\\\"", "\\\\server\\share\\",
        "C:\\Program Files\\Velmora\\", "%PATH% ^& | < > ! *?", kWideName, "-o"};
    auto output = run_process(program, args);
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(output->exit_code, 0);
    std::string expected;
    for (const auto& arg : args) expected += arg + "\n";
    EXPECT_EQ(read_text(log), expected + "\n");
}

TEST(RunProcessWindows, RefusesAnArgumentHoldingANulCharacter) {
    ScratchDir dir;
    const auto log = dir / "args.txt";
    const auto program = install_standin(dir.path(), kChild, "args_log=" + utf8_text(log));
    const std::vector<std::string> args = {std::string("a\0b", 3)};
    auto output = run_process(program, args);
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error(), test::system_text(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(fs::exists(log));
}

// CREATE_NO_WINDOW: a console of the child's own (a console program needs one) that shows no
// window. Without the flag the child would share the caller's console, or with DETACHED_PROCESS
// have none at all.
TEST(RunProcessWindows, GivesTheChildAConsoleOfItsOwnWithoutAWindow) {
    ScratchDir dir;
    auto output = run_process(install_standin(dir.path(), kChild, "echo_console=1"), {});
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(output->stdout_text, "window=0 processes=1\n");
}

TEST(RunProcessWindows, CapturesBothStreamsAndTheExitCode) {
    struct Case {
        const char* behaviour;
        int exit_code;
        const char* out;
        const char* err;
    };
    const Case cases[] = {
        {"", 0, "", ""},
        {"stdout=one\\r\\ntwo\nstderr=warn\\n", 0, "one\r\ntwo", "warn\n"},
        {"text_mode=1\nstdout=one\\ntwo\\n\nstderr=warn\\n", 0, "one\r\ntwo\r\n", "warn\r\n"},
        {"exit=3\nstderr=bad", 3, "", "bad"},
        {"exit=255", 255, "", ""},
        {"exit=259", 259, "", ""},  // STILL_ACTIVE, read after the child has ended
        {"exit=3221225477", static_cast<int>(0xC0000005u), "", ""},
        {"stdout=partial\nsignal=9", 137, "partial", ""},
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
TEST(RunProcessWindows, DrainsStandardOutputAndErrorTogether) {
    ScratchDir dir;
    const auto program = install_standin(dir.path(), kChild, "stdout_bytes=3000000\nstderr_bytes=5000000\nexit=1");
    auto output = run_process(program, {});
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(output->exit_code, 1);
    ASSERT_EQ(output->stdout_text.size(), 3000000u);
    ASSERT_EQ(output->stderr_text.size(), 5000000u);
    const std::string first_line = "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijk\n";
    EXPECT_EQ(output->stdout_text.substr(2999936, 64), first_line);
    EXPECT_EQ(output->stderr_text.substr(4999936, 64), first_line);
}

TEST(RunProcessWindows, ReportsTheSystemTextWhenTheProgramCannotStart) {
    ScratchDir dir;
    test::write_text(dir / "not a program.exe", "text, not a program\r\n");
    ScopedEnv path("PATH", utf8_text(dir.path()));
    struct Case {
        fs::path program;
        std::optional<fs::path> search_first;
        std::string error;
    };
    const Case cases[] = {
        {dir / "missing.exe", std::nullopt, test::system_text(ERROR_FILE_NOT_FOUND)},
        {dir / "no such folder" / "tool.exe", std::nullopt, test::system_text(ERROR_PATH_NOT_FOUND)},
        {"missing-tool", std::nullopt, test::system_text(ERROR_FILE_NOT_FOUND)},
        {"missing-tool", dir.path(), test::system_text(ERROR_FILE_NOT_FOUND)},
        {"", std::nullopt, test::system_text(ERROR_FILE_NOT_FOUND)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(utf8_text(c.program));
        auto output = run_process(c.program, {}, {c.search_first});
        ASSERT_FALSE(output);
        EXPECT_EQ(output.error(), c.error);
    }
    // The system's text names the program where its message has a place for it.
    for (const fs::path& program : {dir / "not a program.exe", fs::path("not a program")}) {
        SCOPED_TRACE(utf8_text(program));
        auto output = run_process(program, {});
        ASSERT_FALSE(output);
        EXPECT_FALSE(output.error().empty());
        EXPECT_EQ(output.error().find("%1"), std::string::npos) << output.error();
        EXPECT_NE(output.error().find(utf8_text(dir / "not a program.exe")), std::string::npos) << output.error();
    }
}

// A bare name gets ".exe"; the search folder comes first, then PATH, whose entries ';' separates.
TEST(RunProcessWindows, FindsABareNameWithItsExeSuffixBesideTheProgramThenOnPath) {
    ScratchDir first, on_path, other, suffixless;
    install_standin(first.path(), kChild, "stdout=first", "tool");
    install_standin(on_path.path(), kChild, "stdout=path", "tool");
    install_standin(on_path.path(), kChild, "stdout=path only", "only-on-path");
    fs::copy_file(test::standins_dir() / "standin_vulkaninfo.exe", suffixless / "tool");
    ScopedEnv path("PATH", utf8_text(other.path()) + ";" + utf8_text(on_path.path()));
    struct Case {
        const char* name;
        std::optional<fs::path> search_first;
        const char* out;
    };
    const Case cases[] = {
        {"tool", first.path(), "first"},
        {"tool.exe", first.path(), "first"},
        {"tool", std::nullopt, "path"},
        {"tool", other.path(), "path"},
        {"tool", suffixless.path(), "path"},
        {"only-on-path", first.path(), "path only"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto output = run_process(c.name, {}, {c.search_first});
        ASSERT_TRUE(output) << output.error();
        EXPECT_EQ(output->stdout_text, c.out);
    }
}

TEST(RunProcessWindows, ChildInheritsEnvironmentAndWorkingDirectoryInUtf16) {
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

// Pipe handles per listing of the stand-in's fds_log (inherited handles keep the caller's values,
// so only their number can be compared).
std::vector<std::size_t> pipe_counts(const std::string& log) {
    std::vector<std::size_t> counts(1, 0);
    for (const std::string& line : lines(log)) {
        if (line.empty()) counts.push_back(0);
        else ++counts.back();
    }
    counts.pop_back();
    return counts;
}

// Children started at the same moment from several threads hold only their own two pipe ends; a
// pipe end leaked into a sibling would keep the other runner waiting for that sibling's end.
TEST(RunProcessWindows, ConcurrentChildrenInheritNoOtherHandles) {
    ScratchDir dir;
    constexpr int kThreads = 8;
    constexpr int kRounds = 5;
    std::vector<fs::path> programs;
    for (int i = 0; i < kThreads; ++i) {
        const auto log = dir / ("fds_" + std::to_string(i) + ".txt");
        programs.push_back(install_standin(dir / std::to_string(i), kChild,
                                           "fds_log=" + utf8_text(log) + "\nstdout=" + std::to_string(i)));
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
        EXPECT_EQ(outputs[i], std::string(kRounds, static_cast<char>('0' + i)));
        EXPECT_EQ(pipe_counts(read_text(dir / ("fds_" + std::to_string(i) + ".txt"))),
                  std::vector<std::size_t>(kRounds, 2));
    }
}

TEST(RunProcessWindows, HandsOverLinesAndEndsACancelledChildAtOnce) {
    ScratchDir dir;
    {
        const auto program = install_standin(dir.path(), kChild, "stderr=a\\r\\nb\\nlast");
        std::vector<std::string> got;
        ProcessOptions options;
        options.stderr_line = [&](std::string_view line) { got.emplace_back(line); };
        auto output = run_process(program, {}, options);
        ASSERT_TRUE(output) << output.error();
        EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "last"}));
    }
    const fs::path pid_log = dir.path() / "pid";
    const auto program = install_standin(dir.path(), kChild, "pid_log=" + utf8_text(pid_log) + "\nsleep_ms=30000");
    std::atomic<bool> cancel{false};
    DWORD child = 0;
    std::thread canceller([&] {
        for (int i = 0; i < 1000 && child == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::error_code ec;
            if (fs::file_size(pid_log, ec) > 0 && !ec) {
                const std::string text = read_text(pid_log);
                if (!text.empty() && text.back() == '\n') child = static_cast<DWORD>(std::stoul(text));
            }
        }
        cancel = true;
    });
    ProcessOptions options;
    options.cancel = &cancel;
    const auto started = std::chrono::steady_clock::now();
    auto output = run_process(program, {}, options);
    canceller.join();
    ASSERT_TRUE(output) << output.error();
    EXPECT_TRUE(output->cancelled);
    EXPECT_EQ(output->exit_code, std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    ASSERT_NE(child, 0u);
    if (HANDLE handle = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, child)) {
        DWORD code = 0;
        EXPECT_TRUE(::GetExitCodeProcess(handle, &code));
        EXPECT_NE(code, static_cast<DWORD>(STILL_ACTIVE));
        ::CloseHandle(handle);
    }
}

TEST(PlatformServicesWindows, DescribeTheRunningProgram) {
    auto path = executable_path();
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(path->filename(), "platform_tests.exe");
    EXPECT_TRUE(path->is_absolute());
    auto dir = executable_dir();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, path->parent_path());
    EXPECT_EQ(executable_suffix(), ".exe");
    EXPECT_EQ(process_id(), static_cast<std::uint32_t>(::GetCurrentProcessId()));
}

// A program in a folder with non-ASCII letters finds itself through GetModuleFileNameW, and reads
// temporary and home folders with such names from the environment it inherited.
TEST(PlatformServicesWindows, ProgramAndFoldersWithNonAsciiNames) {
    ScratchDir dir;
    const fs::path app = dir.path() / utf8_path("Programme Ä") / utf8_path(kWideName);
    const fs::path temp = dir.path() / utf8_path("Temp Ü 日本");
    const fs::path home = dir.path() / utf8_path("Benutzer 😀");
    fs::create_directories(app);
    fs::create_directories(temp);
    fs::create_directories(home);
    const fs::path probe = app / "velmora probe.exe";
    fs::copy_file(test::standins_dir() / "platform_probe.exe", probe);
    ScopedEnv tmp("TMP", utf8_text(temp));
    ScopedEnv temp_variable("TEMP", utf8_text(temp));
    ScopedEnv profile("USERPROFILE", utf8_text(home));

    auto output = run_process(probe, {});
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(output->exit_code, 0) << output->stderr_text;
    const std::vector<std::string> expected = {utf8_text(probe), utf8_text(app), utf8_text(temp), utf8_text(home)};
    EXPECT_EQ(lines(output->stdout_text), expected);

    EXPECT_EQ(temp_dir(), temp);
    EXPECT_EQ(home_dir(), home);
}

TEST(PlatformServicesWindows, HomeFolderWithoutUserProfileComesFromTheSystem) {
    ScopedEnv profile("USERPROFILE", std::nullopt);
    const auto home = home_dir();
    ASSERT_TRUE(home);
    EXPECT_TRUE(home->is_absolute()) << utf8_text(*home);
    EXPECT_TRUE(fs::is_directory(*home)) << utf8_text(*home);
}

// Every ReplacingFile on Windows has a name: what dead processes left in the folder goes first.
TEST(PlatformServicesWindows, SavesSweepTheNamedFilesOfEndedProcesses) {
    const std::uint32_t ended = test::ended_process_id();
    EXPECT_TRUE(process_running(process_id()));
    EXPECT_FALSE(process_running(ended));
    ScratchDir dir;
    const auto old = kStaleAfter + std::chrono::minutes(1);
    const fs::path stale = dir / (".vm_save_" + std::to_string(ended) + "_0.tmp");
    const fs::path fresh = dir / (".vm_save_" + std::to_string(ended) + "_1.tmp");
    const fs::path live = dir / (".vm_save_" + std::to_string(process_id()) + "_900.tmp");
    for (const fs::path& p : {stale, fresh, live}) test::write_text(p, "partial");
    test::age_by(stale, old);
    test::age_by(live, old);
    {
        auto file = ReplacingFile::create(dir / "out.png");
        ASSERT_TRUE(file) << file.error();
        ASSERT_TRUE(file->commit());
    }
    std::vector<fs::path> kept = {fresh, live, dir / "out.png"};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(test::files_in(dir.path()), kept);
}

}  // namespace
}  // namespace velmora::platform

#endif
