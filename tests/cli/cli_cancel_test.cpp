// velmora_cli stopped by SIGINT and SIGTERM while the engine runs, and its progress line on a
// terminal: a copy of the program in a folder of its own, with the stand-in engine beside it.
// POSIX only: the tests send signals and open a pseudo-terminal, which Windows does not have.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/standin_setup.h"
#include "upscale/job_helpers.h"

// Starts a private copy of the program as a real child process and checks what it prints and
// leaves behind, either after a stop signal or after a full run on a terminal. The fixture lays
// out program, model files and input pictures in a scratch folder; a test then installs an engine
// and calls start. Before signalling, a test waits for proof that the engine is at work: its pid
// log, or a progress line read from a pseudo-terminal. The child is reaped before the engine
// process and the folders are examined, because earlier they could still be changing.
extern char** environ;

namespace velmora::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A missing file reads as empty text, which lets wait_for_engine poll for the pid log before the
// engine has created it.
std::string text_of(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return {};
    const auto bytes = test::read_bytes(path);
    return {bytes.begin(), bytes.end()};
}

// Signal 0 delivers nothing and only tests the pid. ESRCH alone means gone: a refusal for lack of
// permission still proves a process, and so does a zombie that nobody has reaped yet.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

class CliCancelTest : public ::testing::Test {
protected:
    CliCancelTest() {
        // "bin" stays empty and becomes the child's whole PATH; "tmp" becomes its temporary
        // folder, so leftovers can be found there.
        for (const char* dir : {"tmp", "bin", "app/models", "in", "out"}) fs::create_directories(scratch_ / dir);
        fs::copy_file(test::cli_path(), cli());
        for (const char* ext : {".param", ".bin"}) {
            test::write_text(scratch_ / "app" / "models" / (std::string("realesrgan-x4plus") + ext), "weights");
        }
        engine_png_ = scratch_ / "engine.png";
        test::write_png(engine_png_, test::pattern(12, 8, image::PixelLayout::Rgb8));
        for (const char* name : {"a.png", "b.png"}) {
            test::write_png(scratch_ / "in" / name, test::pattern(3, 2, image::PixelLayout::Rgb8));
        }
    }

    fs::path cli() const { return scratch_ / "app" / "velmora_cli"; }
    fs::path pid_log() const { return scratch_ / "engine.pid"; }

    // The help.* lines give the engine's "-h" probe its own settings: exit 0, with no picture, pid
    // log, progress or wait. A pid in the log therefore comes from the upscaling run and not from
    // the probe.
    void install_engine(const std::string& behaviour) {
        test::install_standin(scratch_ / "app", "realesrgan-ncnn-vulkan",
                              "pid_log=" + pid_log().string() + "\ncopy=" + engine_png_.string() + "\n" + behaviour +
                                  "\nhelp.exit=0\nhelp.copy=\nhelp.pid_log=\nhelp.progress=\nhelp.wait_ms=\n");
    }

    // Starts the copy with its own temporary folder and no tools on PATH; its output goes to
    // `stdout_fd` (a file of ours when -1). Returns the process id.
    pid_t start(const std::vector<std::string>& words, int stdout_fd = -1) {
        std::vector<std::string> args = {cli().string()};
        args.insert(args.end(), words.begin(), words.end());
        std::vector<std::string> env = {"TMPDIR=" + (scratch_ / "tmp").string(), "PATH=" + (scratch_ / "bin").string()};
        // The inherited TMPDIR and PATH are dropped, since a second entry of the same name would
        // leave it open which one the program sees.
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            if (!entry.starts_with("TMPDIR=") && !entry.starts_with("PATH=")) env.push_back(entry);
        }
        // These pointers refer into args and env, so both vectors must be complete by now; a later
        // push_back could move the strings. execve finds the end of each array by its null
        // pointer.
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        for (auto& e : env) envp.push_back(e.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        const std::string out = (scratch_ / "cli.out").string();
        const pid_t pid = ::fork();
        // The child only redirects its output and executes the copy. If that fails, _exit ends it
        // without running the test program's exit handlers, and 127 reaches wait_status.
        if (pid == 0) {
            // O_TRUNC empties the file on each start, so a case in a loop never finds the text of
            // the case before it.
            const int o = stdout_fd >= 0 ? stdout_fd : ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(o, 1);
            ::dup2(o, 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        return pid;
    }

    // Death by a signal gives -1, not 128 plus its number. An expected 130 or 143 is thus met only
    // if the program caught the signal, cleaned up and exited by itself.
    static int wait_status(pid_t pid) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    pid_t wait_for_engine() const {
        // Polls about 10 s in all. The closing newline shows that the number is complete: without
        // that check, "12" read from a half-written "1234" would name some other process.
        for (int i = 0; i < 1000; ++i) {
            const std::string text = text_of(pid_log());
            if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }

    test::ScratchDir scratch_;
    fs::path engine_png_;
};

TEST_F(CliCancelTest, StopSignalsEndTheEngineRemoveTemporaryFilesAndStartNoLaterFile) {
    struct Case {
        const char* name;
        int signal;
        bool call;  // `velmora_cli call upscale_image` instead of `velmora_cli upscale`
        // 128 plus the signal number: 128 + 2 = 130 for SIGINT, 128 + 15 = 143 for SIGTERM.
        int status;
        bool probe_hangs = false;  // the engine's "-h" probe never answers
    };
    const Case cases[] = {
        {"upscale, SIGINT", SIGINT, false, 130},
        {"upscale, SIGTERM", SIGTERM, false, 143},
        {"call, SIGTERM", SIGTERM, true, 143},
        {"upscale, SIGINT during the engine probe", SIGINT, false, 130, true},
        {"call, SIGTERM during the engine probe", SIGTERM, true, 143, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, wait_for_engine would return the previous case's pid at once.
        fs::remove(pid_log());
        if (c.probe_hangs) {
            // No help.* lines here, so the probe itself writes the pid log and then sleeps; the
            // signal arrives while the program still waits for the probe's answer.
            test::install_standin(scratch_ / "app", "realesrgan-ncnn-vulkan",
                                  "pid_log=" + pid_log().string() + "\nsleep_ms=30000");
        } else {
            install_engine("progress=1\nwait_ms=30000");
        }
        const test::json request = {{"input_path", (scratch_ / "in" / "a.png").string()},
                                    {"output_path", (scratch_ / "out" / "a.png").string()},
                                    {"model", "realesrgan-x4plus"},
                                    {"scale", 4}};
        // The upscale form gets two inputs, so that a "[2/2]" in the output would betray a second
        // file begun after the signal.
        const pid_t cli_pid = c.call
                                  ? start({"call", "upscale_image", test::json{{"request", request}}.dump()})
                                  : start({"upscale", "--target", "none", "-o", (scratch_ / "out").string(),
                                           (scratch_ / "in" / "a.png").string(), (scratch_ / "in" / "b.png").string()});
        const pid_t engine = wait_for_engine();
        ASSERT_GT(engine, 0) << text_of(scratch_ / "cli.out");
        // The log proves only that the engine has started; the pause gives the program time to
        // settle into waiting for it.
        std::this_thread::sleep_for(100ms);
        const auto sent = std::chrono::steady_clock::now();
        ::kill(cli_pid, c.signal);
        EXPECT_EQ(wait_status(cli_pid), c.status);
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 1900ms);  // SIGTERM did it, not the kill after 2 s
        // As a zombie counts as existing, the engine must have been reaped as well as ended.
        EXPECT_FALSE(process_exists(engine));
        const std::string out = text_of(scratch_ / "cli.out");
        EXPECT_NE(out.find("Abgebrochen"), std::string::npos) << out;
        EXPECT_EQ(out.find("[2/2]"), std::string::npos) << out;
        EXPECT_TRUE(test::files_in(scratch_ / "out").empty());
        EXPECT_TRUE(test::files_in(scratch_ / "tmp").empty());
    }
}

TEST_F(CliCancelTest, OnATerminalEachImageHasOneLineRedrawnWithItsProgress) {
    install_engine("progress=3\nprogress_ms=120");
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const pid_t pid = start({"upscale", "--target", "none", "--format", "png", "-o", (scratch_ / "out").string(),
                             (scratch_ / "in" / "a.png").string(), (scratch_ / "in" / "b.png").string()},
                            slave);
    ::close(slave);
    std::string out;
    char buffer[4096];
    // Reads until every slave descriptor is closed, which is why ours is closed right after the
    // start: kept open, it would block this loop for good. Reading comes before waiting, because a
    // child facing a full terminal buffer could not finish.
    for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    ::close(master);
    EXPECT_EQ(wait_status(pid), 0) << out;

    // Drawn over itself: carriage return and erase, never a new line until the image is done.
    for (const char* expected :
         {"\r\x1b[K[1/2] a.png    0 %  start", "\r\x1b[K[1/2] a.png    0 %  engine", "%  upscale ",
          "\r\x1b[K[2/2] b.png", "\r\x1b[K[1/2] a.png ...\r\n      done in", "2 of 2 images written, 0 failed"}) {
        EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out;
    }
    // "[1/2] a.png ..." has 15 characters and the carriage return is at offset 15, so the newline
    // is at offset 16. The first newline of the whole output must be that one.
    EXPECT_EQ(out.find('\n'), out.find("[1/2] a.png ...\r\n") + 16) << out;  // no line before it ends
    EXPECT_EQ(test::files_in(scratch_ / "out").size(), 2u);
}

// On a terminal with the real engine: the line follows its tiles, and SIGINT ends it mid-picture.
TEST_F(CliCancelTest, RealEngineProgressOnATerminalThenSigint) {
    const auto engine_dir = test::real_engine_dir();
    if (!engine_dir) GTEST_SKIP() << test::kNoRealEngine;
    test::install_real_engine(*engine_dir, scratch_ / "app");
    const fs::path engine = scratch_ / "app" / "realesrgan-ncnn-vulkan";
    test::write_png(scratch_ / "in" / "photo.png", test::pattern(260, 120, image::PixelLayout::Rgb8));  // six tiles

    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const pid_t pid =
        start({"upscale", "--model", "realesr-animevideov3", "--target", "none", "-o", (scratch_ / "out").string(),
               (scratch_ / "in" / "photo.png").string(), (scratch_ / "in" / "a.png").string()},
              slave);
    ::close(slave);
    // Read until the line shows a tile beyond the first: more than 0 % in the upscale stage.
    std::string out;
    char buffer[4096];
    std::vector<int> engines;
    for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) {
        out.append(buffer, static_cast<std::size_t>(n));
        // rfind takes the latest redraw. The four characters before the percent sign are the
        // padded number and a space: "  0 " at the start, " 17 " at 17 %.
        const auto at = out.rfind("%  upscale");
        if (at != std::string::npos && at >= 3 && out.substr(at - 4, 4) != "  0 ") {
            // The pid is taken while the engine is at work, so that the same process can be looked
            // up after the signal.
            engines = test::processes_of(engine);
            break;
        }
    }
    // Also fails when the program ended without showing progress, as the list is then still empty.
    ASSERT_EQ(engines.size(), 1u) << out;
    ::kill(pid, SIGINT);
    // Drains the terminal to its end, so the program can print its last lines without blocking.
    for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    ::close(master);
    EXPECT_EQ(wait_status(pid), 130) << out;
    EXPECT_NE(out.find("\r\x1b[K[1/2] photo.png    0 %  engine"), std::string::npos) << out;
    EXPECT_NE(out.find("Abgebrochen"), std::string::npos) << out;
    EXPECT_EQ(out.find("[2/2]"), std::string::npos) << out;
    EXPECT_FALSE(process_exists(engines[0]));
    // Looks beyond the pid noted earlier: no engine may have been started for the second picture
    // either.
    EXPECT_TRUE(test::processes_of(engine).empty());
    EXPECT_TRUE(test::files_in(scratch_ / "out").empty());
    EXPECT_TRUE(test::files_in(scratch_ / "tmp").empty());
}

}  // namespace
}  // namespace velmora::cli

#endif  // _WIN32
