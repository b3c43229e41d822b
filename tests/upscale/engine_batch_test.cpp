// A batch through the real engine in its folder mode, against the same files run one by one.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/job_control.h"
#include "image/image_write.h"
#include "support/metadata_fixtures.h"
#include "support/written_bytes.h"
#include "upscale/batch.h"
#include "upscale/job_helpers.h"
#include "upscale/pipeline.h"

namespace velmora::upscale {
namespace {

namespace fs = std::filesystem;

// A Farbfeld picture: one the processor reads and the engine does not.
std::vector<std::uint8_t> farbfeld(std::uint32_t w, std::uint32_t h) {
    // Farbfeld starts with these eight letters, followed by width and height, with no checksum or
    // compression.
    std::vector<std::uint8_t> out = {'f', 'a', 'r', 'b', 'f', 'e', 'l', 'd'};
    for (std::uint32_t v : {w, h}) {
        // Highest byte first: 6 becomes 0, 0, 0, 6.
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
    for (std::uint32_t i = 0; i < w * h; ++i) {
        // Red and green vary with the pixel index and wrap at 256, so pixel 7 has red 280 - 256 =
        // 24. Blue is fixed and alpha is opaque.
        for (std::uint8_t c : {std::uint8_t(i * 40), std::uint8_t(i * 7), std::uint8_t(200), std::uint8_t(255)}) {
            // Samples have 16 bits. Writing the byte twice multiplies it by 257, so 255 becomes
            // the full 65535.
            out.push_back(c);
            out.push_back(c);
        }
    }
    return out;
}

// Runs the real engine from a private app folder, behind a script that logs its starts. The log
// lets a test tell one process for the whole batch from one per picture. Without a real engine the
// tests are skipped.
class EngineBatchTest : public ::testing::Test {
protected:
    // PATH names only the empty bin folder, so no engine installed on the machine can be picked up
    // through it. Both variables are built from scratch_, which is declared before them.
    EngineBatchTest()
        : tmp_env_(test::kTempDirVariable, test::utf8_text(scratch_ / "tmp")),
          path_env_("PATH", test::utf8_text(scratch_ / "bin")) {
        for (const char* dir : {"tmp", "bin", "in"}) fs::create_directories(scratch_ / dir);
    }

    void SetUp() override {
        const auto engine_dir = test::real_engine_dir();
        if (!engine_dir) GTEST_SKIP() << test::kNoRealEngine;
        const fs::path app = scratch_ / "app";
        // Install first, then move the binary aside, then write the script under its old name;
        // written earlier, the script would replace the engine itself.
        test::install_real_engine(*engine_dir, app);
        // The real engine behind a script that notes the id of each upscaling run: `exec` keeps it.
        fs::rename(app / "realesrgan-ncnn-vulkan", real_engine());
        // exec swaps the shell for the engine under the same process id, so the logged id is the
        // engine's own. Calls with -h are not logged. The script uses shell built-ins and a full
        // path only, because PATH leads to an empty folder.
        test::write_text(app / "realesrgan-ncnn-vulkan",
                         "#!/bin/sh\n[ \"$1\" = -h ] || echo $$ $* >> '" + pid_log().string() + "'\nexec '" +
                             real_engine().string() + "' \"$@\"\n");
        fs::permissions(app / "realesrgan-ncnn-vulkan", fs::perms::owner_all, fs::perm_options::add);
        context_.resource_dir = app;
        context_.executable_dir = app;
    }

    fs::path real_engine() const { return scratch_ / "app" / "engine.real"; }
    fs::path pid_log() const { return scratch_ / "engine.pids"; }
    // One entry per logged start, holding the process id and the arguments. No log file means the
    // engine has not run yet, which gives an empty list.
    std::vector<std::string> engine_runs() const {
        std::vector<std::string> ids;
        if (!fs::exists(pid_log())) return ids;
        const std::vector<std::uint8_t> bytes = test::read_bytes(pid_log());
        const std::string text(bytes.begin(), bytes.end());
        // Only lines closed by a newline count: "12 x", newline, "13 y", newline gives two
        // entries, and a tail still being written is left out.
        for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
            ids.push_back(text.substr(at, end - at));
        }
        return ids;
    }

    // The options are shared by the batch and the single runs it is compared with. Tests that need
    // another scale, size or format change them on the returned request.
    wire::BatchRequest request(std::vector<fs::path> inputs, const fs::path& out) const {
        wire::BatchRequest r;
        r.input_paths = std::move(inputs);
        r.output_dir = out;
        r.options = {.model = "realesr-animevideov3",
                     .scale = 4,
                     .target_size = 100,
                     .fit_mode = wire::FitMode::fill_black,
                     .output_format = image::OutputFormat::jpg,
                     .jpg_quality = 90,
                     .force_cpu = false};
        return r;
    }

    fs::path picture(const std::string& name, std::uint32_t w, std::uint32_t h, image::PixelLayout layout) {
        test::write_png(scratch_ / "in" / name, test::pattern(w, h, layout));
        return scratch_ / "in" / name;
    }

    // Declared before the two variables, whose values are paths inside it.
    test::ScratchDir scratch_;
    test::ScopedEnv tmp_env_;
    test::ScopedEnv path_env_;
    engine::AppContext context_;
};

// Mixes three pictures the engine reads with one only the processor reads and one that is no
// picture, placed between the good ones so that a mistake in matching outputs to inputs would
// show.
TEST_F(EngineBatchTest, OneEngineProcessWritesTheBytesOfPerImageRuns) {
    const fs::path broken = scratch_ / "in" / "broken.png";
    test::write_text(broken, "no picture at all");
    const fs::path foreign = scratch_ / "in" / "foreign.ff";
    test::write_bytes(foreign, farbfeld(6, 5));
    const std::vector<fs::path> inputs = {picture("a.png", 24, 18, image::PixelLayout::Rgb8), foreign,
                                          picture("b.png", 18, 24, image::PixelLayout::Rgba8), broken,
                                          picture("c.png", 20, 20, image::PixelLayout::Rgb8)};
    const fs::path out = scratch_ / "out";
    auto batch = upscale_batch(context_, request(inputs, out));
    ASSERT_TRUE(batch.has_value()) << batch.error();
    // Checked before the single runs below, which add lines to the same log.
    EXPECT_EQ(engine_runs().size(), 1u) << "one engine process for the batch";
    ASSERT_EQ(batch->results.size(), inputs.size());
    // Only broken.png fails; foreign.ff counts as a success through the processor.
    EXPECT_EQ(batch->success, 4u);

    const std::vector<std::size_t> on_engine = {0, 2, 4};
    for (std::size_t i : on_engine) {
        SCOPED_TRACE(inputs[i]);
        const wire::UpscaleResult& record = batch->results[i];
        EXPECT_EQ(record.mode, "gpu");
        // The same file name in another folder, so the single run takes the same output name and
        // does not overwrite the batch's file.
        const fs::path alone = scratch_ / "alone" / record.output_path.filename();
        fs::create_directories(alone.parent_path());
        auto single = run_upscale(context_, {inputs[i], alone, request(inputs, out).options});
        ASSERT_TRUE(single.has_value()) << single.error();
        EXPECT_EQ(single->mode, "gpu");
        // Bytes and not pixels, so the encoder settings have to agree as well.
        EXPECT_EQ(test::read_bytes(record.output_path), test::read_bytes(alone));
    }
    // The processor takes what the engine could not read, as after the engine's own run.
    EXPECT_EQ(batch->results[1].mode, "cpu");
    // The 6 x 5 picture comes out at the target size of 100, so the options also reach the
    // processor's path.
    EXPECT_EQ(batch->results[1].width, 100u);
    // value_or returns a temporary, which the const reference keeps alive to the end of the test.
    const std::string& reason = batch->results[3].error.value_or("");
    EXPECT_TRUE(reason.starts_with("GPU: Real-ESRGAN Fehler: ")) << reason;
    EXPECT_NE(reason.find(broken.string()), std::string::npos) << "the reason names the user's file: " << reason;
    EXPECT_NE(reason.find(" | CPU: "), std::string::npos) << reason;
    EXPECT_EQ(test::files_in(scratch_ / "tmp"), std::vector<fs::path>{}) << "the private folder is gone";
}

// The batch's engine sees a turned photo as stored; the photo comes out as it is shown all the same.
// A turned photo goes to the batch's one engine process as an upright copy, and comes out as
// when it runs alone, also where the engine's x4 is brought down to x2.
TEST_F(EngineBatchTest, ATurnedPhotoInTheBatchGoesToTheOneEngineUpright) {
    auto jpeg = test::jpeg_file_bytes(test::pattern(24, 16, image::PixelLayout::Rgb8), 90);
    ASSERT_TRUE(jpeg.has_value());
    const fs::path turned = scratch_ / "in" / "turned.jpg";
    // Orientation 6 means a quarter turn for display: stored as 24 x 16, shown as 16 x 24.
    test::write_bytes(turned, test::splice_jpeg(*jpeg, test::app1_exif(test::camera_exif(6, 24, 16))));
    const std::vector<fs::path> inputs = {picture("a.png", 24, 18, image::PixelLayout::Rgb8), turned};
    for (const std::uint8_t scale : {4, 2}) {
        SCOPED_TRACE(int{scale});
        const std::string tag = std::to_string(scale);
        wire::BatchRequest req = request(inputs, scratch_ / ("out" + tag));
        req.options.scale = scale;
        // Without a target size the scale alone sets the result: 64 x 96 at x4 and 32 x 48 at x2.
        req.options.target_size.reset();
        req.options.output_format = image::OutputFormat::png;
        // The log grows through both passes and also takes the single runs, so the batch is judged
        // by the difference.
        const std::size_t runs_before = engine_runs().size();
        auto batch = upscale_batch(context_, req);
        ASSERT_TRUE(batch.has_value()) << batch.error();
        EXPECT_EQ(engine_runs().size(), runs_before + 1) << "one engine process for the batch";
        const wire::UpscaleResult& record = batch->results[1];
        ASSERT_TRUE(record.success) << record.error.value_or("");
        EXPECT_EQ(record.mode, "gpu");
        EXPECT_EQ(record.width, 16u * scale);  // 16 x 24 as shown
        EXPECT_EQ(record.height, 24u * scale);
        fs::create_directories(scratch_ / ("alone" + tag));
        // The same photo and options outside a batch; the two files must match byte for byte.
        auto alone = run_upscale(context_, {turned, scratch_ / ("alone" + tag) / "turned.png", req.options});
        ASSERT_TRUE(alone.has_value()) << alone.error();
        EXPECT_EQ(test::read_bytes(record.output_path), test::read_bytes(alone->output_path));
    }
}

#ifdef __linux__  // the engine's processes are found through /proc
// Cancels from the first finished result, while the engine still has pictures of the same batch
// ahead of it.
TEST_F(EngineBatchTest, CancelEndsTheOneEngineProcessAndWritesNothingAfter) {
    std::vector<fs::path> inputs;
    for (const char* name : {"a.png", "b.png", "c.png", "d.png", "e.png", "f.png"}) {
        inputs.push_back(picture(name, 40, 40, image::PixelLayout::Rgb8));
    }
    engine::JobControl control;
    // Atomic, so the count holds whichever thread reports a result. Only the first report sees 0
    // and cancels; later ones would still be counted and fail the check below.
    std::atomic<std::size_t> finished{0};
    BatchObserver observer;
    observer.finished = [&](std::size_t, const wire::UpscaleResult&) {
        if (finished++ == 0) control.cancel();
    };
    const fs::path out = scratch_ / "out";
    auto batch = upscale_batch(context_, request(inputs, out), &observer, &control);
    ASSERT_FALSE(batch.has_value());
    EXPECT_EQ(batch.error(), engine::kCancelledText);
    EXPECT_EQ(engine_runs().size(), 1u);
    // Looks for the renamed binary, since after exec that is the program the process runs.
    EXPECT_EQ(test::processes_of(real_engine()), std::vector<int>{});
    EXPECT_EQ(finished.load(), 1u) << "no result is told after the cancel";
    // Results written before the cancel may stay, but not all six.
    EXPECT_LT(test::files_in(out).size(), inputs.size());
    // What stays has to be a whole picture; a file cut off in the middle of writing would have no
    // complete size.
    for (const fs::path& written : test::files_in(out)) {
        EXPECT_TRUE(complete_result_size(written).has_value()) << written;
    }
    // A cancelled batch clears its working folder like a finished one.
    EXPECT_EQ(test::files_in(scratch_ / "tmp"), std::vector<fs::path>{});
}
#endif

}  // namespace
}  // namespace velmora::upscale
