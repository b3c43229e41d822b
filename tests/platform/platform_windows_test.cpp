// What only Windows has of the platform layer: the child's console, a program and its folders
// with UTF-16 names found through the system, and the saves' sweep by process id (the runner's
// tests for every system are in process_test.cpp).
#ifdef _WIN32

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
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

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t start = 0; start < text.size();) {
        const auto end = text.find('\n', start);
        out.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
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
