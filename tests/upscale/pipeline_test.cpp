// upscale_image end to end: real files, real codecs, stand-in tools through the real dispatch.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/job_control.h"
#include "engine/model_factor.h"
#include "image/image_read.h"
#include "image/resample.h"
#include "platform/file_io.h"
#include "platform/platform.h"
#include "upscale/batch.h"
#include "upscale/job_folders.h"
#include "upscale/job_helpers.h"

namespace velmora::upscale {
namespace {

namespace fs = std::filesystem;
using image::PixelLayout;
using test::json;

// A job's world: its own temporary folder, an empty program folder, no tools on PATH.
class PipelineTest : public ::testing::Test {
protected:
    // Both variables are redirected before a test body runs, so a tool installed on the machine
    // cannot be found through PATH and the job folders of other programs are out of sight.
    PipelineTest()
        : tmp_env_(test::kTempDirVariable, test::utf8_text(scratch_ / "tmp")),
          path_env_("PATH", (scratch_ / "bin").string()) {
        for (const char* dir : {"tmp", "bin", "app", "in", "out"}) fs::create_directories(scratch_ / dir);
        context_.resource_dir = scratch_ / "app";
        context_.executable_dir = scratch_ / "app";
    }

    // Writes a generated picture under the given name. The sizes in the tests are kept tiny and
    // uneven, so that exchanged sides or a wrong factor show in the result.
    fs::path input(const std::string& name, std::uint32_t w, std::uint32_t h, PixelLayout layout = PixelLayout::Rgb8) {
        const fs::path path = scratch_ / "in" / name;
        test::write_png(path, test::pattern(w, h, layout));
        return path;
    }

    // The smallest request the tests build on: scale 2, with no format, target, fit mode or
    // force_cpu. A test that needs one of those sets it on the returned object.
    json request(const fs::path& in, const std::string& out_name) const {
        return {{"input_path", in.string()},
                {"output_path", (scratch_ / "out" / out_name).string()},
                {"model", "realesrgan-x4plus"},
                {"scale", 2}};
    }

    // Goes through the command dispatch with a host built for this call. A failed job comes back
    // as an error in the result, for the test to inspect.
    Result<json> run(const json& req) const {
        return test::call(test::make_host(context_), "upscale_image", {{"request", req}});
    }

    // Lists what lies directly in the temporary folder. Despite the name this includes job
    // folders, so an empty list means that neither a stray file nor a folder was left.
    std::vector<fs::path> temp_files() const { return test::files_in(scratch_ / "tmp"); }

    // The order of these members matters. The two environment guards build their values from
    // scratch_, so it has to be constructed first; on the way out they restore the variables
    // before the folder is removed.
    test::ScratchDir scratch_;
    test::ScopedEnv tmp_env_;
    test::ScopedEnv path_env_;
    engine::AppContext context_;
};

TEST_F(PipelineTest, ForcedProcessorJobWritesTheEnlargedFileAndCleansUp) {
    json req = request(input("photo.png", 5, 3), "photo.png");
    req["force_cpu"] = true;
    req["output_format"] = "png";
    auto res = run(req);
    ASSERT_TRUE(res.has_value()) << res.error();
    // Compares the whole reply, so an added or missing key fails as well. The 5 x 3 input at scale
    // 2 gives 10 x 6, and a successful job carries a null error instead of leaving the key out.
    EXPECT_EQ(*res, (json{{"success", true},
                          {"output_path", (scratch_ / "out" / "photo.png").string()},
                          {"width", 10},
                          {"height", 6},
                          {"error", nullptr},
                          {"mode", "cpu"}}));
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(PipelineTest, NoEngineFoundRunsOnTheProcessorSilently) {
    const fs::path in = input("photo.png", 4, 4);
    testing::internal::CaptureStderr();
    auto res = run(request(in, "photo.jpg"));
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(res.has_value()) << res.error();
    EXPECT_EQ((*res)["mode"], "cpu");
    EXPECT_EQ((*res)["width"], 8);
    // Having no engine at all is a normal state and prints nothing. The warning line is for an
    // engine that was found and then failed.
    EXPECT_EQ(err, "");
}

TEST_F(PipelineTest, FinalPathTakesTheOutputExtension) {
    struct Case {
        std::string output_name;
        json output_format;
        std::string written;
    };
    // Only the last extension is replaced, so archive.tar.gz becomes archive.tar.jpg. A leading
    // dot starts a name and not an extension, hence .hidden.jpg, while the bare dot of "photo." is
    // replaced. The format is matched exactly: null, "webp" and the capitalised "PNG" all give
    // JPEG. The escaped bytes are UTF-8 and must come through unchanged.
    const Case cases[] = {
        {"photo.png", "jpg", "photo.jpg"},
        {"photo", "png", "photo.png"},
        {"archive.tar.gz", nullptr, "archive.tar.jpg"},
        {".hidden", nullptr, ".hidden.jpg"},
        {"photo.", "png", "photo.png"},
        {"cover.jpg", "PNG", "cover.jpg"},
        {"cover.png", "webp", "cover.jpg"},
        {"bild \xC3\xA4\xE2\x82\xAC.png", "png", "bild \xC3\xA4\xE2\x82\xAC.png"},
    };
    const fs::path in = input("in.png", 3, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output_name);
        json req = request(in, c.output_name);
        req["force_cpu"] = true;
        req["output_format"] = c.output_format;
        auto res = run(req);
        ASSERT_TRUE(res.has_value()) << res.error();
        const fs::path written = scratch_ / "out" / c.written;
        EXPECT_EQ((*res)["output_path"], written.string());
        EXPECT_TRUE(fs::exists(written));
        // Reading the size back shows that the file has a header the readers accept, and 3 x 2 at
        // scale 2 has to be 6 x 4.
        auto dims = image::read_image_dimensions(written);
        ASSERT_TRUE(dims.has_value()) << dims.error();
        EXPECT_EQ(*dims, (image::Dimensions{6, 4}));
        // The name as requested must not appear beside the corrected one. The cases share one
        // output folder, so their order counts: the first expects photo.png to be absent and has
        // to run before the second, which writes it.
        if (c.written != c.output_name) {
            EXPECT_FALSE(fs::exists(scratch_ / "out" / c.output_name));
        }
    }
}

TEST_F(PipelineTest, AlphaIsKeptOnlyWithoutATarget) {
    struct Case {
        const char* name;
        json target_size;
        json fit_mode;
        PixelLayout layout;
        image::Dimensions size;
    };
    // The middle case is the telling one: fit mode "none" leaves the 8 x 6 picture at its size,
    // yet the mere presence of a target drops the alpha channel. The nulls are sent as such and
    // count as not given.
    const Case cases[] = {
        {"no target", nullptr, nullptr, PixelLayout::Rgba8, {8, 6}},
        {"target, fit none", 100, "none", PixelLayout::Rgb8, {8, 6}},
        {"target, fill black", 10, nullptr, PixelLayout::Rgb8, {10, 10}},
    };
    const fs::path in = input("alpha.png", 4, 3, PixelLayout::Rgba8);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json req = request(in, "alpha.png");
        req["force_cpu"] = true;
        req["output_format"] = "png";
        req["target_size"] = c.target_size;
        req["fit_mode"] = c.fit_mode;
        auto res = run(req);
        ASSERT_TRUE(res.has_value()) << res.error();
        auto out = image::load_image_file(scratch_ / "out" / "alpha.png");
        ASSERT_TRUE(out.has_value()) << out.error();
        EXPECT_EQ(out->layout(), c.layout);
        EXPECT_EQ((image::Dimensions{out->width(), out->height()}), c.size);
        // The reply reports the size after fitting: 10 in the last case, not the 8 of the enlarged
        // picture.
        EXPECT_EQ((*res)["width"], c.size.width);
    }
}

TEST_F(PipelineTest, FillBlackCentresTheImageOnBlack) {
    // 8 x 2 at scale 2 is 16 x 4, already as wide as the target. The height leaves 16 - 4 = 12
    // rows, six above and six below. No fit mode is set, so this also pins down black filling as
    // the default.
    json req = request(input("wide.png", 8, 2), "wide.png");
    req["force_cpu"] = true;
    req["output_format"] = "png";
    req["target_size"] = 16;
    auto res = run(req);
    ASSERT_TRUE(res.has_value()) << res.error();
    auto out = image::load_image_file(scratch_ / "out" / "wide.png");
    ASSERT_TRUE(out.has_value()) << out.error();
    // Has to hold before pixels are read, because the helper below steps three bytes per pixel.
    ASSERT_EQ(out->layout(), PixelLayout::Rgb8);
    ASSERT_EQ(out->width(), 16u);
    ASSERT_EQ(out->height(), 16u);
    // 16 x 4 picture at rows 6..9: black above and below it.
    const auto pixel_sum = [&](std::uint32_t x, std::uint32_t y) {
        // The three bytes are promoted to int when added, so the sum cannot wrap; zero means that
        // all three channels are black.
        const std::uint8_t* p = out->row(y) + x * 3;
        return p[0] + p[1] + p[2];
    };
    // Rows 0 and 15 are the outer edges, 5 and 10 the rows that touch the picture. A picture
    // placed one row too high or too low would colour one of the inner two.
    for (std::uint32_t x = 0; x < 16; ++x) {
        EXPECT_EQ(pixel_sum(x, 0), 0);
        EXPECT_EQ(pixel_sum(x, 5), 0);
        EXPECT_EQ(pixel_sum(x, 10), 0);
        EXPECT_EQ(pixel_sum(x, 15), 0);
    }
    // A point inside the picture, so that a canvas left entirely black does not pass.
    EXPECT_GT(pixel_sum(8, 7), 0);
}

TEST_F(PipelineTest, MissingInputFailsBeforeAnythingRuns) {
    const fs::path missing = scratch_ / "in" / "nope.png";
    testing::internal::CaptureStderr();
    auto res = run(request(missing, "nope.jpg"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(res.has_value());
    // The message has no stage prefix, unlike failures inside a stage. Together with the empty
    // temporary folder this shows that the input is checked before a job folder remains behind.
    EXPECT_EQ(res.error(), "Input not found: " + missing.string());
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(PipelineTest, ProcessorFailuresCarryTheirStagePrefix) {
    const fs::path broken = scratch_ / "in" / "broken.png";
    // The file exists and has the right extension, so the job gets past the check for a missing
    // input and fails only when the picture is decoded.
    test::write_text(broken, "not an image");
    for (const auto& [force_cpu, prefix] :
         {std::pair{json(true), "CPU Upscale: "}, std::pair{json(nullptr), "CPU: "}}) {
        SCOPED_TRACE(prefix);
        // The prefix tells how the job came to the processor: "CPU Upscale: " when the request
        // forced it, "CPU: " when no engine was found. Neither way prints a warning, since no
        // engine has failed.
        json req = request(broken, "broken.jpg");
        req["force_cpu"] = force_cpu;
        testing::internal::CaptureStderr();
        auto res = run(req);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ASSERT_FALSE(res.has_value());
        EXPECT_TRUE(res.error().starts_with(std::string(prefix) + "Bild laden fehlgeschlagen: ")) << res.error();
    }
}

TEST_F(PipelineTest, WritingFailureKeepsTheTemporaryFile) {
    const fs::path in = input("photo.png", 3, 3);
    struct Case {
        json target_size;
        const char* prefix;
    };
    for (const Case& c : {Case{nullptr, "Format-Konvertierung: "}, Case{50, "Post-Processing: "}}) {
        SCOPED_TRACE(c.prefix);
        json req = request(in, "photo.png");
        // The upscaling itself succeeds; only the last step fails, because the output folder does
        // not exist. The prefix names the step that was writing: plain conversion without a
        // target, post-processing with one.
        req["output_path"] = (scratch_ / "no-such-folder" / "photo.png").string();
        req["force_cpu"] = true;
        req["target_size"] = c.target_size;
        // Counted anew in each round because the folder left by the first failure is still there
        // in the second: the count goes from 0 to 1, then from 1 to 2. It also shows that the
        // second job does not sweep the first one's fresh leftovers.
        const auto before = temp_files().size();
        auto res = run(req);
        ASSERT_FALSE(res.has_value());
        EXPECT_TRUE(res.error().starts_with(c.prefix)) << res.error();
        EXPECT_NE(res.error().find(test::folder_not_found_text()), std::string::npos) << res.error();
        const auto left = temp_files();
        ASSERT_EQ(left.size(), before + 1);
        EXPECT_TRUE(left.back().filename().string().starts_with("vm_tmp_"));
    }
}

TEST_F(PipelineTest, TargetTooLargeToHoldIsRefusedBeforeFitting) {
    const fs::path in = input("photo.png", 3, 3);
    struct Case {
        const char* fit_mode;
        std::uint32_t target;
        bool fits;
    };
    // 13377^2 * 3 bytes is just under 512 MiB, 13378^2 * 3 just over.
    for (const Case& c : {Case{"fill_black", 100000, false}, Case{"crop_center", 13378, false},
                          Case{"stretch", 4000000000u, false}, Case{"none", 100000, true}}) {
        SCOPED_TRACE(c.fit_mode);
        json req = request(in, "photo.png");
        req["force_cpu"] = true;
        // The target 4000000000 still fits into 32 bits, but its square times 3 is 4.8e19, more
        // than 64 bits can hold. It must be refused all the same. The mode "none" builds no
        // square, so there even a huge target is accepted.
        req["target_size"] = c.target;
        req["fit_mode"] = c.fit_mode;
        auto res = run(req);
        if (c.fits) {
            ASSERT_TRUE(res.has_value()) << res.error();
            EXPECT_EQ((*res)["width"], 6);
            continue;
        }
        ASSERT_FALSE(res.has_value());
        // The message gives the side that was asked for, not the size of the enlarged picture.
        const std::string side = std::to_string(c.target);
        EXPECT_EQ(res.error(), "Post-Processing: Bild zu groß: " + side + " × " + side + " px");
    }
}

TEST_F(PipelineTest, AJobRemovesTheFoldersOfKilledJobsOnly) {
    const std::string dead = std::to_string(test::ended_process_id());
    const std::string self = std::to_string(platform::process_id());
    // One minute beyond the limit, so the aged entries are past it for sure while the untouched
    // ones are well within it.
    const auto old = platform::kStaleAfter + std::chrono::minutes(1);
    struct Case {
        std::string name;
        bool aged;
        bool removed;
    };
    // An entry goes only if all conditions hold: it is a folder, its name has exactly the written
    // form, its process has ended and it is old enough. Each case that is kept breaks one of them.
    // The one with a zero before the process id shows that a number must be spelled as it would be
    // printed, not merely have the right value.
    const std::vector<Case> cases = {
        {"vm_tmp_1700000000123_" + dead + "_0", true, true},
        {"vm_tmp_0_" + dead + "_3", true, true},
        {"vm_tmp_1700000000123_" + dead + "_1", false, false},  // changed just now
        {"vm_tmp_1700000000123_" + self + "_0", true, false},   // a job of a process that runs
        {"vm_tmp_1700000000123_0" + dead + "_0", true, false},  // not a name we write
        {"vm_tmp_1700000000123_" + dead + "_0_", true, false},
        {"vm_tmp_1700000000123_" + dead, true, false},
        {"vm_tmp_x_" + dead + "_0", true, false},
        {"vm_tmp_1700000000123_" + dead + "_0.png", true, false},  // a file, not a job folder
    };
    for (const Case& c : cases) {
        const fs::path path = scratch_ / "tmp" / c.name;
        if (c.name.ends_with(".png")) {
            test::write_text(path, "png");
        } else {
            fs::create_directory(path);
            // With a file inside, the folder can only go if the sweep removes its contents as
            // well.
            test::write_text(path / (c.name + ".png"), "half a png");
        }
        // Ageing comes last, because writing a file into a folder renews the folder's modification
        // time.
        if (c.aged) test::age_by(path, old);
    }
    // The owner is the second number of the name, here 42. The same name with .png is that of the
    // file inside a job folder and yields no owner.
    EXPECT_EQ(job_temp_owner("vm_tmp_1700000000123_42_7"), 42u);
    EXPECT_EQ(job_temp_owner("vm_tmp_1700000000123_42_7.png"), std::nullopt);
    std::vector<fs::path> kept;
#ifndef _WIN32
    // A running job whose id the sweep cannot see (one in another pid namespace) holds its folder.
    auto elsewhere = create_job_temp();
    ASSERT_TRUE(elsewhere) << elsewhere.error();
    // The new name carries the ended process id and the folder is aged below, so by name and age
    // it would be swept. Only the hold taken by create_job_temp protects it; it survives the
    // rename and lasts as long as the variable elsewhere, which stays alive until after the job.
    kept.push_back(scratch_ / "tmp" / ("vm_tmp_1700000000123_" + dead + "_9"));
    fs::rename(elsewhere->dir, kept.back());
    test::write_text(kept.back() / (kept.back().filename().string() + ".png"), "half a png");
    test::age_by(kept.back(), old);
#endif

    json req = request(input("photo.png", 5, 3), "photo.png");
    // An ordinary job does the sweeping; the test calls no cleaning function itself.
    req["force_cpu"] = true;
    auto res = run(req);
    ASSERT_TRUE(res.has_value()) << res.error();
    EXPECT_EQ((*res)["success"], true);
    for (const Case& c : cases) {
        if (!c.removed) kept.push_back(scratch_ / "tmp" / c.name);
    }
    // The expected paths were gathered in a different order than the listing has. Comparing the
    // full lists then checks three things at once: the stale folders are gone, the others remain
    // and the job's own folder was removed.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(temp_files(), kept);
}

TEST_F(PipelineTest, JobsStartedTogetherKeepTheirOwnTemporaryFiles) {
    // Same millisecond or not, two jobs never share a folder.
    {
        auto first = create_job_temp();
        auto second = create_job_temp();
        ASSERT_TRUE(first && second);
        EXPECT_NE(first->dir, second->dir);
        EXPECT_EQ(first->png.parent_path(), first->dir);
        // The picture repeats the folder's name, so a leftover file can be matched to its job on
        // its own.
        EXPECT_EQ(first->png.filename().string(), first->dir.filename().string() + ".png");
        // A plain remove deletes a folder only when it is empty, so this relies on create_job_temp
        // having reserved the folder and named the PNG without creating it. Both must be gone for
        // the last check of this test.
        fs::remove(first->dir);
        fs::remove(second->dir);
    }
    EXPECT_EQ(temp_file_name(1700000000123, 42, 7), "vm_tmp_1700000000123_42_7.png");

    constexpr int kJobs = 4;
    std::vector<fs::path> inputs;
    // Each input has its own size, 20 x 10 up to 23 x 13. If two jobs mixed up their temporary
    // files, a result would have the size of another job.
    for (int i = 0; i < kJobs; ++i) inputs.push_back(input("in" + std::to_string(i) + ".png", 20 + i, 10 + i));
    // Sized before the threads start, so each thread writes only its own element and the vector
    // never moves while they run.
    std::vector<Result<json>> results(kJobs);
    std::vector<std::thread> threads;
    for (int i = 0; i < kJobs; ++i) {
        // The index is captured by value because the loop goes on changing it; the rest is
        // captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, i] {
            json req = request(inputs[i], "out" + std::to_string(i) + ".png");
            req["force_cpu"] = true;
            req["output_format"] = "png";
            results[i] = run(req);
        });
    }
    // All threads are joined before the first assertion. An ASSERT leaves the function at once,
    // and destroying a thread that is still joinable ends the whole program.
    for (auto& t : threads) t.join();
    for (int i = 0; i < kJobs; ++i) {
        ASSERT_TRUE(results[i].has_value()) << results[i].error();
        EXPECT_EQ((*results[i])["width"], 2 * (20 + i));
        EXPECT_EQ((*results[i])["height"], 2 * (10 + i));
    }
    EXPECT_TRUE(temp_files().empty());
}

// The engine stand-in next to the program, with a models folder, as shipped.
class PipelineEngineTest : public PipelineTest {
protected:
    PipelineEngineTest() {
        fs::create_directories(scratch_ / "app" / "models");
        for (const char* model : {"realesrgan-x4plus", "custom-model"}) {
            for (const char* ext : {".param", ".bin"}) {
                test::write_text(scratch_ / "app" / "models" / (std::string(model) + ext), "weights");
            }
        }
    }

    // `behaviour` for the upscale run; the "-h" probe of the detection always answers 0.
    void install_engine(const std::string& behaviour) {
        // The help lines come after the behaviour and blank out copying, logging and error output
        // for the probe. As a result args.log holds the arguments of the upscale run alone, which
        // engine_args relies on.
        test::install_standin(scratch_ / "app", "realesrgan-ncnn-vulkan",
                              behaviour + "\nhelp.exit=0\nhelp.copy=\nhelp.args_log=\nhelp.stderr=\n");
    }

    // A PNG the engine "produces": w x h, RGBA.
    fs::path engine_result(std::uint32_t w, std::uint32_t h) {
        // The path is fixed, so a test can load the same picture again to compare it with the
        // output. The alpha channel shows whether the pipeline kept all four channels.
        const fs::path path = scratch_ / "engine_result.png";
        test::write_png(path, test::pattern(w, h, PixelLayout::Rgba8));
        return path;
    }

    // Splits the log at line ends. An empty line becomes an empty string, so the log's closing
    // blank line adds one element; text after the last line end is dropped.
    std::vector<std::string> engine_args() const {
        std::vector<std::string> lines;
        const auto bytes = test::read_bytes(scratch_ / "args.log");
        std::string line;
        for (char c : bytes) {
            if (c == '\n') {
                lines.push_back(line);
                line.clear();
            } else {
                line += c;
            }
        }
        return lines;
    }
};

// A batch on the engine killed while the engine works leaves its folder with the inputs placed
// for the engine; once stale, the next job's sweep takes all of it.
TEST_F(PipelineEngineTest, AKilledEngineBatchsFolderIsSweptOnceStale) {
    const fs::path started = scratch_ / "engine.pid";
    // The long sleep keeps the engine at work while the test moves the folder. The probe gets no
    // sleep and writes no pid file, so detection returns at once and the appearance of engine.pid
    // means that the real run has started.
    test::install_standin(scratch_ / "app", "realesrgan-ncnn-vulkan",
                          "pid_log=" + test::utf8_text(started) +
                              "\nsleep_ms=60000\nhelp.pid_log=\nhelp.sleep_ms=\nhelp.exit=0\n"
                              "help.stderr=  -i input-path  input image path (jpg/png/webp) or directory\\n"
                              "  -v  verbose output\\n\n");
    wire::BatchRequest batch;
    batch.input_paths = {input("a.png", 4, 3), input("b.png", 3, 4)};
    batch.output_dir = scratch_ / "out";
    batch.options = {.model = "realesrgan-x4plus", .scale = 4, .output_format = image::OutputFormat::png};
    engine::JobControl control;
    std::thread job([&] { (void)upscale_batch(context_, batch, nullptr, &control); });
    // The wait has a limit, so an engine that never starts leads to a failed check and not to an
    // endless loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(started) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The folder as the kill leaves it: taken out of the job's reach before it ends and cleans up.
    std::vector<fs::path> folders = temp_files();
    // The whole batch works in a single job folder, not in one for each input.
    ASSERT_EQ(folders.size(), 1u);
    const fs::path killed = scratch_ / "killed";
    fs::rename(folders[0], killed);
    // Cancelling lets the join return without sitting out the engine's 60 seconds of sleep. The
    // empty temporary folder afterwards shows that the job copes with its folder having vanished.
    control.cancel();
    job.join();
    EXPECT_TRUE(temp_files().empty());
    std::size_t files = 0;
    // Counts regular files at any depth: one for each input, and nothing from the engine, which
    // was still asleep.
    for (const auto& entry : fs::recursive_directory_iterator(killed)) files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, batch.input_paths.size()) << "the inputs placed for the engine";

    // The folder needs its old name back, because the sweep takes the owner from it. The ageing
    // follows the rename, so that it is the last change made to the folder.
    fs::rename(killed, folders[0]);
    test::age_by(folders[0], platform::kStaleAfter + std::chrono::minutes(1));
    // Its process is gone (and with it the hold on the folder).
    const std::uint32_t self = platform::process_id(), dead = test::ended_process_id();
    // The name holds the id of this very test program, which is running, so the sweep would spare
    // the folder. The wrapper reports an ended process in its place and passes any other owner,
    // including none, through unchanged.
    const auto owner = [&](std::string_view name) {
        const auto pid = job_temp_owner(name);
        return pid == self ? dead : pid;
    };
    platform::remove_stale_entries(scratch_ / "tmp", platform::EntryKind::folder, owner, platform::kStaleAfter);
    EXPECT_TRUE(temp_files().empty());
    // Whatever was placed in the job folder, removing it must leave the user's own pictures where
    // they were.
    EXPECT_EQ(test::files_in(scratch_ / "in"), batch.input_paths);
}

TEST_F(PipelineEngineTest, ForcedProcessorNeitherProbesNorStartsTheEngine) {
    const fs::path log = scratch_ / "every_call.log";
    // Installed directly and not through install_engine, which turns logging off for the probe.
    // Here any call at all, "-h" included, would create the log, so its absence proves that the
    // engine was not even asked.
    test::install_standin(scratch_ / "app", "realesrgan-ncnn-vulkan", "args_log=" + log.string());
    json req = request(input("photo.png", 3, 2), "photo.jpg");
    req["force_cpu"] = true;
    auto res = run(req);
    ASSERT_TRUE(res.has_value()) << res.error();
    EXPECT_EQ((*res)["mode"], "cpu");
    EXPECT_FALSE(fs::exists(log));
}

TEST_F(PipelineEngineTest, EngineResultIsUsedAsItIs) {
    const fs::path in = input("photo.png", 3, 2);
    // 12 x 8 is the 3 x 2 input times 4. Model factor and requested scale agree, so nothing is
    // left to resample and the output must have exactly the engine's pixels, alpha included.
    install_engine("copy=" + engine_result(12, 8).string() + "\nargs_log=" + (scratch_ / "args.log").string());
    json req = request(in, "photo.png");
    req["scale"] = 4;
    req["output_format"] = "png";
    testing::internal::CaptureStderr();
    auto res = run(req);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(res.has_value()) << res.error();
    EXPECT_EQ((*res)["mode"], "gpu");
    EXPECT_EQ((*res)["success"], true);
    auto out = image::load_image_file(scratch_ / "out" / "photo.png");
    ASSERT_TRUE(out.has_value()) << out.error();
    auto expected = image::load_image_file(scratch_ / "engine_result.png");
    ASSERT_TRUE(expected.has_value());
    EXPECT_TRUE(std::ranges::equal(out->bytes(), expected->bytes()));

    auto args = engine_args();
    ASSERT_EQ(args.size(), 13u);  // twelve arguments and the log's empty line
    // The engine gets the user's own file, not a copy of it.
    EXPECT_EQ(args[1], in.string());
    // The engine writes into the job's own folder in the temporary folder.
    EXPECT_EQ(fs::path(args[3]).parent_path().parent_path(), scratch_ / "tmp");
    EXPECT_EQ(fs::path(args[3]).filename().string(), fs::path(args[3]).parent_path().filename().string() + ".png");
    EXPECT_TRUE(fs::path(args[3]).filename().string().starts_with("vm_tmp_"));
    // Both paths have been checked above, and the second has a generated name. Blanking them lets
    // the rest of the command line be compared as a whole, order included.
    args[1] = args[3] = "";
    EXPECT_EQ(args, (std::vector<std::string>{"-i", "", "-o", "", "-n", "realesrgan-x4plus", "-s", "4", "-m",
                                              (scratch_ / "app" / "models").string(), "-f", "png", ""}));
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(PipelineEngineTest, ModelRunsAtItsOwnFactorAndIsResampledToTheRequest) {
    // A x4 model asked for x2: the engine enlarges x4, the pipeline brings it to x2 (Lanczos-3).
    const fs::path in = input("photo.png", 5, 3);
    // 5 x 3 times the model's own 4 is 20 x 12. The request keeps scale 2 from the helper, so the
    // final file has to be 10 x 6.
    install_engine("copy=" + engine_result(20, 12).string() + "\nargs_log=" + (scratch_ / "args.log").string());
    json req = request(in, "photo.png");
    req["output_format"] = "png";
    auto res = run(req);
    ASSERT_TRUE(res.has_value()) << res.error();
    EXPECT_EQ((*res)["mode"], "gpu");
    EXPECT_EQ((*res)["width"], 10);
    EXPECT_EQ((*res)["height"], 6);
    const auto args = engine_args();
    // Guards the indexing below if the log is shorter than expected.
    ASSERT_GE(args.size(), 8u);
    EXPECT_EQ(args[6], "-s");
    EXPECT_EQ(args[7], "4");

    auto produced = image::load_image_file(scratch_ / "engine_result.png");
    ASSERT_TRUE(produced.has_value());
    // The expected picture comes from the same resampler applied to the engine's file, so equal
    // bytes show which kernel was used and that it ran once on the full-size result.
    const image::RasterImage expected = image::resample(*produced, 10, 6, image::ResampleKernel::lanczos3).value();
    auto out = image::load_image_file(scratch_ / "out" / "photo.png");
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(out->layout(), expected.layout());
    EXPECT_TRUE(std::ranges::equal(out->bytes(), expected.bytes()));
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(PipelineEngineTest, ModelWithoutAFactorRunsAtTheRequestedScale) {
    const fs::path in = input("photo.png", 5, 3);
    install_engine("copy=" + engine_result(15, 9).string() + "\nargs_log=" + (scratch_ / "args.log").string());
    json req = request(in, "photo.png");
    // The name gives no factor, so the engine is told the requested 3 directly and its 15 x 9
    // result, 5 x 3 times 3, already has the final size.
    req["model"] = "custom-model";
    req["scale"] = 3;
    auto res = run(req);
    ASSERT_TRUE(res.has_value()) << res.error();
    EXPECT_EQ((*res)["width"], 15);
    const auto args = engine_args();
    ASSERT_GE(args.size(), 8u);
    EXPECT_EQ(args[7], "3");
}

TEST_F(PipelineEngineTest, FailedEngineFallsBackToTheProcessorWithOneLine) {
    struct Case {
        const char* name;
        std::string behaviour;
        bool models;
        std::string reason;
    };
    const Case cases[] = {
        {"exit 1 with a message", "exit=1\nstderr=model not found\\n", true, "Real-ESRGAN Fehler: model not found\n"},
        {"exit 1, silent", "exit=1", true, "Real-ESRGAN Fehler: "},
        {"no models folder", "", false, "models/ Ordner nicht gefunden"},
    };
    const fs::path in = input("photo.png", 3, 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        install_engine(c.behaviour);
        // The folder is not put back, so the case without models has to stay last.
        if (!c.models) fs::remove_all(scratch_ / "app" / "models");
        const test::ScopedWorkingDir cwd(scratch_.path());  // no "models" in the working directory either
        testing::internal::CaptureStderr();
        auto res = run(request(in, "photo.jpg"));
        // The text must match to the byte. The engine's message keeps its own line end, so in the
        // first case a line break stands before the closing bracket.
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[Upscaler] GPU fehlgeschlagen (" + c.reason + "), nutze CPU...\n");
        // For the caller the job has succeeded: the failure shows only in the printed line and in
        // the mode. 3 pixels at scale 2 give a width of 6.
        ASSERT_TRUE(res.has_value()) << res.error();
        EXPECT_EQ((*res)["mode"], "cpu");
        EXPECT_EQ((*res)["width"], 6);
    }
}

TEST_F(PipelineEngineTest, EngineAndProcessorBothFailing) {
    const fs::path broken = scratch_ / "in" / "broken.png";
    test::write_text(broken, "not an image");
    install_engine("exit=1\nstderr=boom\\n");
    testing::internal::CaptureStderr();
    auto res = run(request(broken, "broken.jpg"));
    // The warning is printed when the engine fails, before it is known that the processor will
    // fail too.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[Upscaler] GPU fehlgeschlagen (Real-ESRGAN Fehler: boom\n), nutze CPU...\n");
    ASSERT_FALSE(res.has_value());
    // With both ways failing, the error joins the two reasons with a bar, engine first, so neither
    // cause is lost.
    EXPECT_TRUE(res.error().starts_with("GPU: Real-ESRGAN Fehler: boom\n | CPU: Bild laden fehlgeschlagen: "))
        << res.error();
}

// An engine that exits 0 without a file gives "Kein Output" and why, as far as it is known: what
// our readers say of an input that is no picture, else the engine's last words.
TEST_F(PipelineEngineTest, EngineThatWritesNothingGivesKeinOutputAndItsCause) {
    // The cases also fix what counts as a reason. Device lines, percentages and blank lines are
    // passed over, so "decode image x.png failed" is found although a progress line follows it.
    // For the text file the reader's verdict wins over the engine's message.
    const struct {
        const char* name;
        const char* content;  // none: a real 3 x 2 picture
        const char* engine;
        const char* error;
    } cases[] = {
        {"silent", nullptr, "", "Kein Output"},
        {"only progress and device lines", nullptr,
         "stderr=[0 llvmpipe]  queueC=0[1]\\n0.00%\\n  \\n", "Kein Output"},
        {"the engine says why", nullptr, "stderr=[0 llvmpipe]  queueC=0[1]\\ndecode image x.png failed\\n0.00%\\n",
         "Kein Output: decode image x.png failed"},
        {"a text file named .png", "not a picture", "stderr=decode image x.png failed\\n",
         "Kein Output: The image format could not be determined"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        install_engine(c.engine);
        fs::path in = scratch_ / "in" / "photo.png";
        if (c.content) {
            test::write_text(in, c.content);
        } else {
            in = input("photo.png", 3, 2);
        }
        testing::internal::CaptureStderr();
        auto res = run(request(in, "photo.jpg"));
        // No warning, because a clean exit without a file does not lead to the processor; only a
        // failing engine does.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ASSERT_TRUE(res.has_value()) << res.error();
        // This is a reply with success false, not an error result, so a caller has to look at the
        // flag too. Path and size are blank and the mode stays "gpu".
        EXPECT_EQ(*res, (json{{"success", false},
                              {"output_path", ""},
                              {"width", 0},
                              {"height", 0},
                              {"error", c.error},
                              {"mode", "gpu"}}));
        // The processor would have left its PNG behind.
        EXPECT_TRUE(temp_files().empty());
        EXPECT_TRUE(test::files_in(scratch_ / "out").empty());
    }
}

TEST_F(PipelineEngineTest, UnreadableTemporaryPngFailsTheFinalStage) {
    const fs::path garbage = scratch_ / "garbage.png";
    test::write_text(garbage, "\x89PNG but not really");
    install_engine("copy=" + garbage.string());
    const fs::path in = input("photo.png", 3, 2);
    for (const auto& [target, prefix] :
         {std::pair{json(nullptr), "Format-Konvertierung: "}, std::pair{json(100), "Post-Processing: "}}) {
        SCOPED_TRACE(prefix);
        json req = request(in, "photo.jpg");
        // Matches the model's own factor, so no resampling is due and the file is first opened in
        // the final stage whose prefix is expected.
        req["scale"] = 4;
        req["target_size"] = target;
        auto res = run(req);
        ASSERT_FALSE(res.has_value());
        EXPECT_TRUE(res.error().starts_with(prefix)) << res.error();
        // After the prefix there must be an actual reason.
        EXPECT_GT(res.error().size(), std::string(prefix).size());
    }
    // One leftover for each of the two failed jobs: a failure in the final stage keeps the
    // temporary folder here as well.
    EXPECT_EQ(temp_files().size(), 2u);
}

TEST(ModelFactorTest, ReadsTheFactorFromTheModelName) {
    // A factor counts only as "-x" and a digit from the accepted ones at the very end of the name.
    // So model-x2-v2 has none because more text follows, x2 lacks the dash, and x5 is not
    // accepted. An empty name is allowed and gives none.
    const std::pair<const char*, std::optional<std::uint8_t>> cases[] = {
        {"realesrgan-x4plus", 4},       {"realesrgan-x4plus-anime", 4},
        {"realesr-animevideov3-x4", 4}, {"realesr-animevideov3-x2", 2},
        {"realesr-animevideov3-x3", 3}, {"my-model", std::nullopt},
        {"model-x5", std::nullopt},     {"model-x2-v2", std::nullopt},
        {"x2", std::nullopt},           {"", std::nullopt},
    };
    for (const auto& [name, factor] : cases) EXPECT_EQ(engine::model_factor(name), factor) << name;
}

}  // namespace
}  // namespace velmora::upscale
