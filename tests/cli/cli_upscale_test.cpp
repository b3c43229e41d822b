// `velmora_cli upscale` as a user runs it: a real process on real folders.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifndef _WIN32
#include "cli/shell_run.h"
#endif
#include "image/image_io.h"
#include "platform/platform.h"
#include "support/standin_setup.h"
#include "upscale/job_helpers.h"

namespace velmora::cli {
namespace {

namespace fs = std::filesystem;

struct CliRun {
    int status = -1;  // the exit status; -1 when the program did not exit normally
    std::string out;  // standard output, then standard error
};

// Runs `velmora_cli upscale` through the platform's process runner with `tmp` as its temporary folder.
CliRun run_cli(std::vector<std::string> args, const fs::path& tmp) {
    const test::ScopedEnv tmp_env(test::kTempDirVariable, test::utf8_text(tmp));
    args.insert(args.begin(), "upscale");
    const auto ran = platform::run_process(test::cli_path(), args);
    if (!ran) return {-1, ran.error()};
    return {ran->exit_code.value_or(-1), test::lf_lines(ran->stdout_text + ran->stderr_text)};
}

class CliUpscaleTest : public ::testing::Test {
protected:
    CliUpscaleTest() {
        fs::create_directories(scratch_ / "tmp");
        fs::create_directories(scratch_ / "photos" / "nested");
        test::write_png(scratch_ / "photos" / "b.png", test::pattern(4, 3, image::PixelLayout::Rgba8));
        auto jpeg = image::encode_jpeg(test::pattern(5, 2, image::PixelLayout::Rgb8), 90);
        EXPECT_TRUE(jpeg.has_value());
        if (jpeg) test::write_bytes(scratch_ / "photos" / "a.JPG", *jpeg);
        test::write_text(scratch_ / "photos" / "notes.txt", "not a picture");
        test::write_png(scratch_ / "photos" / "nested" / "deep.png", test::pattern(2, 2, image::PixelLayout::Rgb8));
    }

    CliRun run(std::vector<std::string> args) const { return run_cli(args, scratch_ / "tmp"); }

    test::ScratchDir scratch_;
};

TEST_F(CliUpscaleTest, FolderOfMixedFilesUpscalesItsImagesInNameOrder) {
    const fs::path out = scratch_ / "results";
    const CliRun r = run({"--cpu", "--scale", "2", "--target", "none", "--format", "png", "-o", out.string(),
                       (scratch_ / "photos").string()});
    EXPECT_EQ(r.status, 0) << r.out;
    const auto first = r.out.find("[1/2] a.JPG ...");
    const auto second = r.out.find("[2/2] b.png ...");
    EXPECT_NE(first, std::string::npos) << r.out;
    EXPECT_NE(second, std::string::npos) << r.out;
    EXPECT_LT(first, second);
    EXPECT_NE(r.out.find("2 of 2 images written, 0 failed"), std::string::npos) << r.out;
    EXPECT_EQ(test::files_in(out), (std::vector<fs::path>{out / "a_upscaled.png", out / "b_upscaled.png"}));
    auto dims = image::read_image_dimensions(out / "b_upscaled.png");
    ASSERT_TRUE(dims.has_value()) << dims.error();
    EXPECT_EQ(*dims, (image::Dimensions{8, 6}));
}

#ifndef _WIN32
TEST_F(CliUpscaleTest, NamesThatAreNotUtf8KeepTheirBytes) {
    const fs::path folder = scratch_ / "latin1";
    const std::string name = "caf\xe9";
    fs::create_directories(folder);
    test::write_png(folder / (name + ".png"), test::pattern(3, 2, image::PixelLayout::Rgb8));
    const fs::path out = scratch_ / "results";
    for (const fs::path& given : {folder, folder / (name + ".png")}) {
        SCOPED_TRACE(given.string());
        const CliRun r = run({"--cpu", "--scale", "2", "--target", "none", "--format", "png", "-o", out.string(),
                              given.string()});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(test::files_in(out), std::vector<fs::path>{out / (name + "_upscaled.png")});
        fs::remove_all(out);
    }
}
#endif

TEST_F(CliUpscaleTest, DefaultsFitIntoTheTargetAsJpeg) {
    const fs::path out = scratch_ / "results";
    const CliRun r = run({"--cpu", "--target", "64", "-o", out.string(), (scratch_ / "photos" / "b.png").string()});
    EXPECT_EQ(r.status, 0) << r.out;
    auto dims = image::read_image_dimensions(out / "b_64.jpg");
    ASSERT_TRUE(dims.has_value()) << r.out;
    EXPECT_EQ(*dims, (image::Dimensions{64, 64}));
}

TEST_F(CliUpscaleTest, AnyFailedImageMakesTheExitStatusOne) {
    const fs::path out = scratch_ / "results";
    const std::string missing = (scratch_ / "gone.png").string();
    const CliRun r = run({"--cpu", "--target", "none", "-o", out.string(), missing,
                       (scratch_ / "photos" / "b.png").string()});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("Input not found: " + missing), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1 of 2 images written, 1 failed"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(out / "b_upscaled.jpg"));

    const fs::path taken = scratch_ / "taken";
    test::write_text(taken, "a file, not a folder");
    const CliRun blocked = run({"--cpu", "-o", taken.string(), (scratch_ / "photos" / "b.png").string()});
    EXPECT_EQ(blocked.status, 1) << blocked.out;
    EXPECT_NE(blocked.out.find("Output-Ordner Fehler: "), std::string::npos) << blocked.out;
}

TEST_F(CliUpscaleTest, InputsSharingAStemAreNamedBeforeTheRun) {
    const fs::path out = scratch_ / "results";
    test::write_png(scratch_ / "photos" / "a.png", test::pattern(3, 3, image::PixelLayout::Rgb8));
    const CliRun r = run({"--cpu", "--target", "none", "-o", out.string(), (scratch_ / "photos").string()});
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string warning = "warning: " + (scratch_ / "photos" / "a.JPG").string() + " and " +
                                (scratch_ / "photos" / "a.png").string() + " both write a_upscaled.jpg";
    EXPECT_NE(r.out.find(warning), std::string::npos) << r.out;
#ifndef _WIN32
    // The order of the two streams shows only where they share one pipe, as in a shell.
    std::string command = "TMPDIR=" + test::shell_quoted(test::utf8_text(scratch_ / "tmp")) + " " +
                          test::shell_quoted(test::cli_path().string()) + " upscale --cpu --target none -o " +
                          test::shell_quoted(out.string() + "2") + " " + test::shell_quoted((scratch_ / "photos").string());
    const test::ShellRun shell = test::run_shell(command);
    EXPECT_LT(shell.out.find(warning), shell.out.find("[1/3]")) << shell.out;
#endif
}

TEST_F(CliUpscaleTest, UsageErrorsExitWithTwo) {
    const std::string out = (scratch_ / "results").string();
    const std::string photo = (scratch_ / "photos" / "b.png").string();
    const std::vector<std::vector<std::string>> cases = {
        {photo},
        {"-o", out},
        {"-o", out, "--scale", "3", photo},
        {"-o", out, "--fit", "FILL_BLACK", photo},
        {"-o", out, "--format", "webp", photo},
        {"-o", out, "--quality", "0", photo},
        {"-o", out, "--target", "-5", photo},
        {"-o", out, "--frobnicate", photo},
        {"-o", out, photo, "--model"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const CliRun r = run(cases[i]);
        EXPECT_EQ(r.status, 2) << i << ": " << r.out;
        EXPECT_NE(r.out.find("velmora_cli upscale: "), std::string::npos) << r.out;
    }
    EXPECT_FALSE(fs::exists(out));
    fs::create_directories(scratch_ / "empty");
    const CliRun empty = run({"-o", out, (scratch_ / "empty").string()});
    EXPECT_EQ(empty.status, 2) << empty.out;
}

TEST_F(CliUpscaleTest, HelpDocumentsEveryOption) {
    const CliRun r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* word : {"--model", "--scale", "--target", "--fit", "fill_black", "crop_center", "stretch",
                             "--format", "--quality", "--cpu", "-o"}) {
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
    }
}

}  // namespace
}  // namespace velmora::cli
