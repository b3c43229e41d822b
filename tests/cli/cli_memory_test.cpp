// Lack of memory in a real process: `velmora_cli call` under an address-space limit (prlimit),
// where allocations and thread starts fail. Every job still gets a text of its stage, and a
// batch gives every input its record. Not under the sanitizers, whose shadow memory needs more
// address space than any such limit leaves.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "upscale/job_helpers.h"

#ifndef _WIN32
#include "cli/shell_run.h"
#endif

#ifndef _WIN32  // prlimit and the shell are Linux tools
namespace velmora::cli {
namespace {

namespace fs = std::filesystem;
using test::json;

using LimitedRun = test::ShellRun;

// `processors` "all", or a list for taskset: every helper thread's stack and memory arena take
// address space too, so a limit means the same on any machine only on a fixed number of them.
LimitedRun call_limited(std::size_t megabytes, const std::string& name, const json& args, const fs::path& tmp,
                        const std::string& processors = "0,1") {
    const std::string pinned = processors == "all" ? "" : "taskset -c " + processors + " ";
    return test::run_shell("TMPDIR=" + test::shell_quoted(tmp.string()) + " " + pinned +
                           "prlimit --as=" + std::to_string(megabytes << 20) + " " +
                           test::shell_quoted(test::cli_path().string()) + " call " + name + " " +
                           test::shell_quoted(args.dump()));
}

// A batch of the small picture, the big one and the small one again, as JPEG files at x2.
json small_big_small(const fs::path& dir, std::size_t megabytes) {
    return {{"request",
             {{"input_paths", {(dir / "small.png").string(), (dir / "big.png").string(), (dir / "small.png").string()}},
              {"output_dir", (dir / ("out" + std::to_string(megabytes))).string()},
              {"model", "m"},
              {"scale", 2},
              {"output_format", "jpg"},
              {"force_cpu", true}}}};
}

// A stage prefix, then the text of the lack of memory; never the exception's name.
const std::regex kOutOfMemory("^(CPU Upscale: |Format-Konvertierung: |Post-Processing: ).*Memory limit exceeded$");

// 4000 x 4000 at x2: a 192 MB picture, within every limit of the program but not of the process.
// As a PNG it is written and copied band by band and never held whole (that fits in 300 MB);
// as a JPEG it is.
class CliMemory : public testing::Test {
protected:
    void SetUp() override {
        if (test::kSanitized) GTEST_SKIP() << "the sanitizers need the address space";
        if (std::system("prlimit --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "prlimit is missing";
        fs::create_directories(dir / "tmp");
        test::write_png(dir / "big.png", test::pattern(4000, 4000, image::PixelLayout::Rgb8));
        test::write_png(dir / "small.png", test::pattern(40, 30, image::PixelLayout::Rgba8));
    }
    test::ScratchDir dir;
};

TEST_F(CliMemory, JobsAndBatchesUnderAnAddressSpaceLimit) {
    for (const std::size_t megabytes : {200u, 300u}) {
        SCOPED_TRACE(std::to_string(megabytes) + " MB");
        const json single = {{"request",
                              {{"input_path", (dir / "big.png").string()},
                               {"output_path", (dir / "single.png").string()},
                               {"model", "m"},
                               {"scale", 2},
                               {"output_format", "jpg"},
                               {"force_cpu", true}}}};
        const LimitedRun job = call_limited(megabytes, "upscale_image", single, dir / "tmp");
        ASSERT_EQ(job.status, 1) << job.out;
        std::string text = job.out;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        EXPECT_TRUE(std::regex_match(text, kOutOfMemory)) << text;
        if (megabytes == 300) {
            json streamed = single;
            streamed["request"]["output_format"] = "png";
            const LimitedRun png = call_limited(megabytes, "upscale_image", streamed, dir / "tmp");
            ASSERT_EQ(png.status, 0) << png.out;
            EXPECT_EQ(json::parse(png.out)["width"], 8000);
        }

        const LimitedRun run = call_limited(megabytes, "upscale_batch", small_big_small(dir.path(), megabytes), dir / "tmp");
        ASSERT_EQ(run.status, 0) << run.out;
        const json reply = json::parse(run.out);
        EXPECT_EQ(reply["total"], 3);
        EXPECT_EQ(reply["success"], 2);
        ASSERT_EQ(reply["results"].size(), 3u);
        EXPECT_TRUE(reply["results"][0]["success"].get<bool>());
        EXPECT_TRUE(reply["results"][2]["success"].get<bool>());
        const std::string error = reply["results"][1]["error"].get<std::string>();
        EXPECT_TRUE(std::regex_match(error, kOutOfMemory)) << error;
    }
}

// On all processors, where the limit may run out while helper threads start and pick up their
// scratch: however little is left, the batch answers with every file's record and never dies.
TEST_F(CliMemory, ABatchOnAllProcessorsAnswersAtAnyLimit) {
    for (std::size_t megabytes = 120; megabytes <= 280; megabytes += 40) {
        SCOPED_TRACE(std::to_string(megabytes) + " MB");
        const LimitedRun run =
            call_limited(megabytes, "upscale_batch", small_big_small(dir.path(), megabytes), dir / "tmp", "all");
        ASSERT_EQ(run.status, 0) << run.out;
        const json reply = json::parse(run.out);
        EXPECT_EQ(reply["total"], 3);
        ASSERT_EQ(reply["results"].size(), 3u);
        EXPECT_TRUE(reply["results"][0]["success"].get<bool>()) << run.out;
    }
}

}  // namespace
}  // namespace velmora::cli
#endif
