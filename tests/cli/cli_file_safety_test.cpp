// Files under real processes: velmora_cli killed in the middle of writing, eight of them writing
// one path, and special files (FIFOs, devices) as inputs. POSIX only: the tests kill with
// signals, limit resources with setrlimit and make FIFOs, which Windows does not have.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "image/image_read.h"
#include "image/image_write.h"
#include "platform/file_io.h"
#include "support/written_bytes.h"
#include "upscale/job_helpers.h"

// Puts real program runs under conditions a single process cannot produce: a kill during the
// write, eight writers on one path, and inputs that block or never end. Each run is a Child, which
// starts the program on construction, collects its exit status through wait, and kills whatever
// still runs on destruction. The helpers call and upscale_args build the command words, and
// writes_into tells from the open descriptors when a run has reached its output. The tests then
// compare the output and temporary folders with what a complete or a refused job may leave.
extern char** environ;

namespace velmora::cli {
namespace {

namespace fs = std::filesystem;
using image::PixelLayout;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer reserves far more than 4 GiB of address space for its shadow memory, so under
// the limit set in Child an instrumented program could not even start.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::string text_of(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return {};
    const auto bytes = test::read_bytes(path);
    return std::string(bytes.begin(), bytes.end());
}

// One velmora_cli run with its own temporary folder and no tools on PATH; standard output and
// error go to files beside `logs`.
class Child {
public:
    // The program is already running when the constructor returns. Its log paths derive from
    // `logs`, so runs alive at the same time need different values there.
    Child(const std::vector<std::string>& words, const fs::path& tmp, const fs::path& logs)
        : out_(logs.string() + ".out"), err_(logs.string() + ".err") {
        std::vector<std::string> args = {test::cli_path().string()};
        args.insert(args.end(), words.begin(), words.end());
        // PATH names an empty folder beside the logs, so the program finds no helper tools on it.
        std::vector<std::string> env = {"TMPDIR=" + tmp.string(), "PATH=" + (logs.parent_path() / "no-tools").string()};
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            if (!entry.starts_with("TMPDIR=") && !entry.starts_with("PATH=")) env.push_back(entry);
        }
        // The arrays point into args and env, which must not grow from here on.
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        for (auto& e : env) envp.push_back(e.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        // Turned into strings before the fork, so the child needs no memory allocation to open its
        // logs.
        const std::string out = out_.string(), err = err_.string();
        pid_ = ::fork();
        if (pid_ == 0) {
            // A run that reads a device without end must run out of room, not take the machine's.
            if (!kSanitized) {
                // 4 << 30 bytes are 4 GiB; the size_t keeps the shift from overflowing an int.
                // Soft and hard limit are equal, so the program cannot raise its own, and the
                // limit stays in force across execve.
                const rlimit limit{std::size_t{4} << 30, std::size_t{4} << 30};
                ::setrlimit(RLIMIT_AS, &limit);
            }
            // A read from standard input meets the end of file at once and cannot wait for a
            // keyboard.
            const int in = ::open("/dev/null", O_RDONLY);
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(in, 0);
            ::dup2(o, 1);
            ::dup2(e, 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
    }
    // An ASSERT that leaves a test early still ends its process here. A child whose status is
    // known has been reaped, and its pid may belong to another process by now, so it is left
    // alone.
    ~Child() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            wait(std::chrono::seconds(60));
        }
    }
    // Two copies would both try to kill and reap the same pid.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // The exit status, or none when the child was still running at the deadline (it is then killed).
    std::optional<int> wait(Clock::duration limit) {
        const auto deadline = Clock::now() + limit;
        // A process can be reaped only once, so a repeated call returns the stored status without
        // asking the system again.
        while (!status_) {
            int raw = 0;
            const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
            if (done == pid_) {
                // Death by a signal is told as a shell does it: SIGKILL, number 9, becomes 128 + 9
                // = 137.
                status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                break;
            }
            // Checked only after waitpid, so a child that has already ended is reported properly
            // even when the limit has passed.
            if (Clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &raw, 0);
                // Marks the child as reaped for the destructor. A further wait would return this
                // -1 and not an empty value.
                status_ = -1;
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return status_;
    }
    std::string out() const { return text_of(out_); }
    std::string err() const { return text_of(err_); }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    fs::path out_, err_;
};

std::vector<std::string> call(const std::string& command, const json& args) { return {"call", command, args.dump()}; }

json upscale_args(const fs::path& in, const fs::path& out, const json& extra = json::object()) {
    json request = {{"input_path", in.string()},
                    {"output_path", out.string()},
                    {"model", "realesrgan-x4plus"},
                    {"scale", 2},
                    {"force_cpu", true}};
    // Entries of `extra` replace those of the same name, so {"scale", 4} overrides the 2 above;
    // new names such as "output_format" are added.
    request.update(extra);
    return {{"request", request}};
}

// Whether one of the process's open descriptors names something in `dir`.
bool writes_into(pid_t pid, const fs::path& dir) {
    std::error_code ec;
    // The closing slash keeps a sibling such as "out2" from matching "out".
    const std::string prefix = dir.string() + "/";
    // Linux shows each open descriptor as a link in this folder. If the process is gone, the error
    // code leaves an empty range and the answer is false.
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        // A descriptor may close between listing and reading; the failed read gives an empty path,
        // which does not match.
        std::error_code link_ec;
        if (fs::read_symlink(entry.path(), link_ec).string().starts_with(prefix)) return true;
    }
    return false;
}

class CliFileSafetyTest : public ::testing::Test {
protected:
    CliFileSafetyTest() {
        for (const char* dir : {"tmp", "in", "out", "logs/no-tools"}) fs::create_directories(scratch_ / dir);
    }
    fs::path logs(const std::string& name) const { return scratch_ / "logs" / name; }

    test::ScratchDir scratch_;
};

TEST_F(CliFileSafetyTest, KilledWhileWritingTheOldOutputStaysIntact) {
    const fs::path in = scratch_ / "in" / "large.png";
    // At scale 4 this becomes 2800 x 2000 pixels, which gives the polling below a write long
    // enough to catch.
    test::write_png(in, test::pattern(700, 500, PixelLayout::Rgb8));
    const fs::path out = scratch_ / "out" / "result.jpg";
    test::write_bytes(out, *test::jpeg_file_bytes(test::pattern(30, 20, PixelLayout::Rgb8), 90));
    const auto old = test::read_bytes(out);

    {
        Child child(call("upscale_image", upscale_args(in, out, {{"scale", 4}})), scratch_ / "tmp", logs("killed"));
        const auto deadline = Clock::now() + std::chrono::seconds(120);
        bool seen = false;
        while (!seen && Clock::now() < deadline) {
            seen = writes_into(child.pid(), scratch_ / "out");
            if (!seen) {
                int raw = 0;
                // waitpid returns 0 as long as the child runs; another value means the chance to
                // kill it during the write has passed.
                ASSERT_EQ(::waitpid(child.pid(), &raw, WNOHANG), 0) << "the job ended before it was seen writing";
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        ASSERT_TRUE(seen) << "the job never started writing its output";
        ::kill(child.pid(), SIGKILL);
        EXPECT_EQ(child.wait(std::chrono::seconds(30)), 128 + SIGKILL);
    }
    EXPECT_EQ(test::read_bytes(out), old);
    // The file being written at the moment of the kill must not stay in the folder under any name.
    EXPECT_EQ(test::files_in(scratch_ / "out"), std::vector<fs::path>{out});
    // What the killed job leaves in the temporary folder is one folder closed to others.
    const auto left = test::files_in(scratch_ / "tmp");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].filename().string().starts_with("vm_tmp_"));
    EXPECT_TRUE(fs::is_directory(left[0]));
    // owner_all is 0700: read, write and search for the owner, nothing for group and others.
    EXPECT_EQ(fs::status(left[0]).permissions() & fs::perms::all, fs::perms::owner_all);

    // The next job writes the same output as if nothing had happened.
    Child again(call("upscale_image", upscale_args(in, out)), scratch_ / "tmp", logs("again"));
    ASSERT_EQ(again.wait(std::chrono::seconds(120)), 0) << again.err();
    auto dims = image::read_image_dimensions(out);
    ASSERT_TRUE(dims.has_value()) << dims.error();
    // upscale_args asks for scale 2 by default: 700 x 500 becomes 1400 x 1000.
    EXPECT_EQ(*dims, (image::Dimensions{1400, 1000}));
    EXPECT_EQ(test::files_in(scratch_ / "out"), std::vector<fs::path>{out});
    // Left alone while it could still be in use...
    EXPECT_EQ(test::files_in(scratch_ / "tmp"), left);

    // ... and removed by a later job once it has been untouched for long enough, its process gone.
    test::age_by(left[0], platform::kStaleAfter + std::chrono::minutes(1));
    Child later(call("upscale_image", upscale_args(in, out)), scratch_ / "tmp", logs("later"));
    ASSERT_EQ(later.wait(std::chrono::seconds(120)), 0) << later.err();
    // Empty means two things: the aged folder was removed, and this job cleared away its own.
    EXPECT_TRUE(test::files_in(scratch_ / "tmp").empty());
}

TEST_F(CliFileSafetyTest, EightProcessesOnOneOutputPathEachWriteACompleteFile) {
    constexpr int kJobs = 8;
    const fs::path out = scratch_ / "out" / "same.png";
    // Held by pointer because a Child can be neither copied nor moved, while a vector moves its
    // elements as it grows.
    std::vector<std::unique_ptr<Child>> children;
    for (int i = 0; i < kJobs; ++i) {
        const fs::path in = scratch_ / "in" / ("in" + std::to_string(i) + ".png");
        // The inputs are 300 to 307 pixels wide, so every result has its own width, 600 to 614 in
        // steps of 2, and the final file can be matched to one job.
        test::write_png(in, test::pattern(300 + i, 200, PixelLayout::Rgba8));
        // All eight are started before the first is waited for, so that their work overlaps.
        children.push_back(
            std::make_unique<Child>(call("upscale_image", upscale_args(in, out, {{"output_format", "png"}})),
                                    scratch_ / "tmp", logs("job" + std::to_string(i))));
    }
    std::set<std::uint32_t> widths;
    for (int i = 0; i < kJobs; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(children[i]->wait(std::chrono::seconds(120)), 0) << children[i]->err();
        const json reply = json::parse(children[i]->out());
        EXPECT_EQ(reply["success"], true);
        EXPECT_EQ(reply["output_path"], out.string());
        // Each job reports the size of its own picture, even if another job has replaced the file
        // since.
        EXPECT_EQ(reply["width"], 2 * (300 + i));
        EXPECT_EQ(reply["height"], 400);
        widths.insert(2 * (300 + i));
    }
    // The last rename wins: the file is one job's picture, whole.
    auto last = image::load_image_file(out);
    // Loading decodes the picture itself, which asks more of the file than a readable header.
    ASSERT_TRUE(last.has_value()) << last.error();
    EXPECT_TRUE(widths.contains(last->width()));
    EXPECT_EQ(last->height(), 400u);
    EXPECT_EQ(test::files_in(scratch_ / "out"), std::vector<fs::path>{out});
    EXPECT_TRUE(test::files_in(scratch_ / "tmp").empty());
}

TEST_F(CliFileSafetyTest, SpecialFilesAreRefusedAtOnce) {
    const fs::path fifo = scratch_ / "in" / "pipe.png";
    // Nobody opens the FIFO for writing, so a plain blocking open for reading would never return;
    // such a hang shows up as the 20 s timeout below.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string refused = "Keine reguläre Datei";
    struct Case {
        const char* name;
        std::vector<std::string> words;
        std::string error;
    };
    std::vector<Case> cases = {
        {"FIFO upscaled on the processor", call("upscale_image", upscale_args(fifo, scratch_ / "out" / "a.png")),
         "CPU Upscale: Datei lesen fehlgeschlagen: " + refused},
        {"FIFO upscaled, engine allowed",
         call("upscale_image", upscale_args(fifo, scratch_ / "out" / "a.png", {{"force_cpu", false}})),
         "CPU: Datei lesen fehlgeschlagen: " + refused},
        {"FIFO copied", call("copy_file", {{"src", fifo.string()}, {"dst", (scratch_ / "out" / "a.png").string()}}),
         refused},
        {"FIFO re-encoded", call("copy_file", {{"src", fifo.string()}, {"dst", (scratch_ / "out" / "a.jpg").string()}}),
         refused},
    };
    for (const char* device : {"/dev/zero", "/dev/urandom"}) {
        // A device this system lacks is passed over. The .png and .jpg targets repeat for devices
        // the two copy cases of the FIFO, copied and re-encoded.
        if (!fs::exists(device)) continue;
        cases.push_back(
            {device, call("copy_file", {{"src", device}, {"dst", (scratch_ / "out" / "d.png").string()}}), refused});
        cases.push_back(
            {device, call("copy_file", {{"src", device}, {"dst", (scratch_ / "out" / "d.jpg").string()}}), refused});
        cases.push_back({device, call("upscale_image", upscale_args(device, scratch_ / "out" / "d.png")),
                         "CPU Upscale: Datei lesen fehlgeschlagen: " + refused});
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // The logs are numbered, as the device names contain slashes and occur three times each.
        Child child(c.words, scratch_ / "tmp", logs("special" + std::to_string(i)));
        const auto status = child.wait(std::chrono::seconds(20));
        if (!status) {
            ADD_FAILURE() << "still running after 20 s";
            // wait has already killed the child, so the remaining cases can still run.
            continue;
        }
        EXPECT_EQ(*status, 1);
        // Standard error is compared whole, so an extra warning or a second message fails the case
        // too.
        EXPECT_EQ(child.err(), c.error + "\n");
        // Checked after every case, since several of them share an output name and a later one
        // could hide what an earlier one left.
        EXPECT_TRUE(test::files_in(scratch_ / "out").empty());
    }
    EXPECT_TRUE(test::files_in(scratch_ / "tmp").empty());
}

}  // namespace
}  // namespace velmora::cli

#endif  // _WIN32
