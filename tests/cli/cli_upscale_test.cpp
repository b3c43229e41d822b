// `velmora_cli upscale` as a user runs it: a real process on real folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#ifndef _WIN32
#include "cli/shell_run.h"
#endif
#include "image/image_read.h"
#include "image/metadata.h"
#include "platform/platform.h"
#include "support/metadata_fixtures.h"
#include "support/standin_setup.h"
#include "support/written_bytes.h"
#include "upscale/job_helpers.h"

namespace velmora::cli {
namespace {

namespace fs = std::filesystem;

// The result of one run, in a form that also covers a program that never started: status -1 with
// the reason in `out`, so a failed check that prints `out` explains itself.
struct CliRun {
    int status = -1;  // the exit status; -1 when the program did not exit normally
    std::string out;  // standard output, then standard error
};

// Runs `velmora_cli upscale` through the platform's process runner with `tmp` as its temporary folder.
CliRun run_cli(std::vector<std::string> args, const fs::path& tmp) {
    // Must stay alive until the process has been started, as the child takes its environment from
    // this one.
    const test::ScopedEnv tmp_env(test::kTempDirVariable, test::utf8_text(tmp));
    args.insert(args.begin(), "upscale");
    const auto ran = platform::run_process(test::cli_path(), args);
    if (!ran) return {-1, ran.error()};
    // The two streams are captured apart and joined afterwards. Positions in `out` therefore tell
    // the order within one stream, but not whether a warning came before a progress line of the
    // other.
    return {ran->exit_code.value_or(-1), test::lf_lines(ran->stdout_text + ran->stderr_text)};
}

// Fills a folder with three pictures, one of them in a subfolder, and one text file. Several tests
// rely on these exact numbers ("3 of 3", "1 files skipped") and on the names, so a file added here
// changes what they expect.
class CliUpscaleTest : public ::testing::Test {
protected:
    CliUpscaleTest() {
        fs::create_directories(scratch_ / "tmp");
        fs::create_directories(scratch_ / "photos" / "nested");
        test::write_png(scratch_ / "photos" / "b.png", test::pattern(4, 3, image::PixelLayout::Rgba8));
        // A constructor cannot use the ASSERT macros, which return from the function, so the
        // result is checked with EXPECT and then guarded by hand before it is read.
        auto jpeg = test::jpeg_file_bytes(test::pattern(5, 2, image::PixelLayout::Rgb8), 90);
        EXPECT_TRUE(jpeg.has_value());
        if (jpeg) test::write_bytes(scratch_ / "photos" / "a.JPG", *jpeg);
        test::write_text(scratch_ / "photos" / "notes.txt", "not a picture");
        test::write_png(scratch_ / "photos" / "nested" / "deep.png", test::pattern(2, 2, image::PixelLayout::Rgb8));
    }

    // Keeps the program's temporary files inside the scratch folder but beside `photos`, where
    // they cannot be picked up as inputs.
    CliRun run(std::vector<std::string> args) const { return run_cli(args, scratch_ / "tmp"); }

    // Holds the inputs, the temporary folder and the results of one test; gtest builds a new
    // fixture object for each test.
    test::ScratchDir scratch_;
};

// Name order puts a.JPG first although its extension is in capitals, and the picture of the
// subfolder last. The progress lines show bare file names, while the subfolder is kept in the
// output path.
TEST_F(CliUpscaleTest, FolderOfMixedFilesUpscalesItsImagesInNameOrder) {
    const fs::path out = scratch_ / "results";
    const CliRun r = run({"--cpu", "--scale", "2", "--target", "none", "--format", "png", "-o", out.string(),
                          (scratch_ / "photos").string()});
    EXPECT_EQ(r.status, 0) << r.out;
    // The positions of the three progress lines stand for the order in which the pictures were
    // processed.
    const auto first = r.out.find("[1/3] a.JPG ...");
    const auto second = r.out.find("[2/3] b.png ...");
    const auto third = r.out.find("[3/3] deep.png ...");
    EXPECT_NE(first, std::string::npos) << r.out;
    EXPECT_NE(second, std::string::npos) << r.out;
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
    // The skipped file is notes.txt; it lowers neither the number of images nor the exit status.
    EXPECT_NE(r.out.find("1 files skipped"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("3 of 3 images written, 0 failed"), std::string::npos) << r.out;
    // The listing shows the subfolder itself and not what is in it, so the deep result needs a
    // check of its own.
    EXPECT_EQ(test::files_in(out), (std::vector<fs::path>{out / "a_upscaled.png", out / "b_upscaled.png", out / "nested"}));
    EXPECT_TRUE(fs::is_regular_file(out / "nested" / "deep_upscaled.png"));
    auto dims = image::read_image_dimensions(out / "b_upscaled.png");
    ASSERT_TRUE(dims.has_value()) << dims.error();
    EXPECT_EQ(*dims, (image::Dimensions{8, 6}));
}

#ifndef _WIN32
// The byte E9 is an accented e in Latin-1 but is not valid UTF-8 on its own. POSIX file names are
// plain bytes, so the result must carry the same byte and no replacement character.
TEST_F(CliUpscaleTest, NamesThatAreNotUtf8KeepTheirBytes) {
    const fs::path folder = scratch_ / "latin1";
    const std::string name = "caf\xe9";
    fs::create_directories(folder);
    test::write_png(folder / (name + ".png"), test::pattern(3, 2, image::PixelLayout::Rgb8));
    const fs::path out = scratch_ / "results";
    // The name reaches the program in two ways: found while listing a folder, and given directly
    // as an argument.
    for (const fs::path& given : {folder, folder / (name + ".png")}) {
        SCOPED_TRACE(given.string());
        const CliRun r =
            run({"--cpu", "--scale", "2", "--target", "none", "--format", "png", "-o", out.string(), given.string()});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(test::files_in(out), std::vector<fs::path>{out / (name + "_upscaled.png")});
        // Without this the second round would find the first round's result and pass even if it
        // wrote nothing.
        fs::remove_all(out);
    }
}
#endif

// Scale, fit and format are left out, so the defaults apply: 4 x 3 becomes 16 x 12 at x4 and is
// then fitted into 64 x 64. The borders make the result a full square, and the target size
// replaces "upscaled" in the name.
TEST_F(CliUpscaleTest, DefaultsFitIntoTheTargetAsJpeg) {
    const fs::path out = scratch_ / "results";
    const CliRun r = run({"--cpu", "--target", "64", "-o", out.string(), (scratch_ / "photos" / "b.png").string()});
    EXPECT_EQ(r.status, 0) << r.out;
    auto dims = image::read_image_dimensions(out / "b_64.jpg");
    ASSERT_TRUE(dims.has_value()) << r.out;
    EXPECT_EQ(*dims, (image::Dimensions{64, 64}));
}

// The portrait phone photo: stored 40 x 20 with Orientation 6, it comes out upright (40 x 80 at
// x2) with its profile and EXIF, or with --strip upright and without any metadata.
TEST_F(CliUpscaleTest, PortraitPhotoComesOutUprightWithItsMetadataUnlessStripped) {
    const test::MetaBytes profile = test::icc_profile(3000);
    test::MetaBytes segments = test::app1_exif(test::camera_exif(6, 40, 20));
    const test::MetaBytes icc = test::app2_icc(profile, 65519);
    // The EXIF and the profile segments are joined into one block, which is then spliced into an
    // ordinary JPEG.
    segments.insert(segments.end(), icc.begin(), icc.end());
    const fs::path photo = scratch_ / "phone.jpg";
    test::write_bytes(photo, test::splice_jpeg(*test::jpeg_file_bytes(test::pattern(40, 20, image::PixelLayout::Rgb8), 90),
                                               segments));
    // Both rounds use the same photo but separate output folders, so neither can read the other's
    // result.
    for (const bool strip : {false, true}) {
        SCOPED_TRACE(strip ? "--strip" : "kept");
        const fs::path out = scratch_ / (strip ? "stripped" : "kept");
        std::vector<std::string> args = {"--cpu", "--scale", "2", "--target", "none", "-o", out.string()};
        if (strip) args.push_back("--strip");
        args.push_back(photo.string());
        const CliRun r = run(args);
        ASSERT_EQ(r.status, 0) << r.out;
        const fs::path result = out / "phone_upscaled.jpg";
        // Orientation 6 asks for a quarter turn, so 40 x 20 becomes 20 x 40 and then 40 x 80 at
        // x2. An unreadable result counts as empty dimensions and fails the comparison.
        EXPECT_EQ(image::read_image_dimensions(result).value_or(image::Dimensions{}), (image::Dimensions{40, 80}));
        const image::ImageMetadata meta = image::read_image_metadata(test::read_bytes(result));
        // Comparing with `strip` tests both directions: metadata must be there when it is kept and
        // gone when it is stripped.
        EXPECT_EQ(meta.empty(), strip);
        EXPECT_EQ(meta.icc.empty(), strip);
        // The pixels are already turned, so the tag must read 1 (upright) in both rounds. A copied
        // 6 would make viewers turn the picture a second time.
        EXPECT_EQ(meta.orientation, 1);
    }
}

TEST_F(CliUpscaleTest, AnyFailedImageMakesTheExitStatusOne) {
    const fs::path out = scratch_ / "results";
    const std::string missing = (scratch_ / "gone.png").string();
    // The missing file comes first, so the result of b.png shows that one failure does not end the
    // run.
    const CliRun r =
        run({"--cpu", "--target", "none", "-o", out.string(), missing, (scratch_ / "photos" / "b.png").string()});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("Input not found: " + missing), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1 of 2 images written, 1 failed"), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(out / "b_upscaled.jpg"));

    // A plain file stands where the output folder should be, so the folder cannot be created. The
    // command line itself is well formed, which is why the status is 1 and not 2.
    const fs::path taken = scratch_ / "taken";
    test::write_text(taken, "a file, not a folder");
    const CliRun blocked = run({"--cpu", "-o", taken.string(), (scratch_ / "photos" / "b.png").string()});
    EXPECT_EQ(blocked.status, 1) << blocked.out;
    EXPECT_NE(blocked.out.find("Output-Ordner Fehler: "), std::string::npos) << blocked.out;
}

// a.JPG and a.png differ only in their extension, which the output name drops, so both lead to
// a_upscaled.jpg. This is only a warning: the run goes on and ends with status 0.
TEST_F(CliUpscaleTest, InputsSharingAStemAreNamedBeforeTheRun) {
    const fs::path out = scratch_ / "results";
    test::write_png(scratch_ / "photos" / "a.png", test::pattern(3, 3, image::PixelLayout::Rgb8));
    const CliRun r = run({"--cpu", "--target", "none", "-o", out.string(), (scratch_ / "photos").string()});
    EXPECT_EQ(r.status, 0) << r.out;
    // The warning gives both full paths in name order, then the bare name of the shared result.
    const std::string warning = "warning: " + (scratch_ / "photos" / "a.JPG").string() + " and " +
                                (scratch_ / "photos" / "a.png").string() + " both write a_upscaled.jpg";
    EXPECT_NE(r.out.find(warning), std::string::npos) << r.out;
#ifndef _WIN32
    // The order of the two streams shows only where they share one pipe, as in a shell.
    std::string command = "TMPDIR=" + test::shell_quoted(test::utf8_text(scratch_ / "tmp")) + " " +
                          test::shell_quoted(test::cli_path().string()) + " upscale --cpu --target none -o " +
                          test::shell_quoted(out.string() + "2") + " " +
                          test::shell_quoted((scratch_ / "photos").string());
    const test::ShellRun shell = test::run_shell(command);
    EXPECT_LT(shell.out.find(warning), shell.out.find("[1/3]")) << shell.out;
#endif
}

TEST_F(CliUpscaleTest, UsageErrorsExitWithTwo) {
    const std::string out = (scratch_ / "results").string();
    const std::string photo = (scratch_ / "photos" / "b.png").string();
    // In turn: no output folder, no input, values outside their choices or ranges (the fit names
    // are case-sensitive), an unknown option, and an option at the end without its value.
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
    // The index is printed on failure because the cases have no names.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const CliRun r = run(cases[i]);
        EXPECT_EQ(r.status, 2) << i << ": " << r.out;
        EXPECT_NE(r.out.find("velmora_cli upscale: "), std::string::npos) << r.out;
    }
    // The output folder must not exist after any of these runs: a usage error is found before
    // anything is created.
    EXPECT_FALSE(fs::exists(out));
    fs::create_directories(scratch_ / "empty");
    // The arguments are correct here, but the folder holds no image. That counts as a usage error
    // too, not as a successful run of zero pictures.
    const CliRun empty = run({"-o", out, (scratch_ / "empty").string()});
    EXPECT_EQ(empty.status, 2) << empty.out;
}

TEST_F(CliUpscaleTest, HelpDocumentsEveryOption) {
    const CliRun r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    // Looks only for the presence of each word; the exact wording is compared in the next test.
    for (const char* word : {"--model", "--scale", "--target", "--fit", "fill_black", "crop_center", "stretch",
                             "--format", "--quality", "--cpu", "--strip", "-o"}) {
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
    }
}

// The choices and defaults in the help and in the usage errors come from the option tables.
TEST_F(CliUpscaleTest, HelpAndChoiceErrorsAreExact) {
    const CliRun help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    // The whole text is compared, including line breaks and the final newline, so a new option,
    // choice or default has to be entered here as well. Standard error is part of `out`, so
    // nothing may be printed there either.
    EXPECT_EQ(help.out, R"(Usage: velmora_cli upscale [options] -o DIR FILE...

Enlarges every FILE and writes NAME_SUFFIX.EXT into DIR (created with its parents when
missing). SUFFIX is the target size, or "upscaled" without one. A FILE that is a folder
stands for the image files below it, in name order, each result in the same subfolder of
DIR; hidden files, files that are no image and links out of the folder are skipped.
The images run on the graphics engine when one is found next to the program (one engine
run for all of them), on the processor otherwise.

Options:
  -o, --output DIR     folder for the results (required)
  --model M            engine model (default realesrgan-x4plus; also realesrgan-x4plus-anime,
                       realesr-animevideov3-x4)
  --scale 2|4          enlargement factor (default 4)
  --target N|none      fit into an N x N square (default 3000); none keeps the enlarged size
  --fit MODE           fill_black (default): whole picture, black borders;
                       crop_center: fill the square, cut the overhang;
                       stretch: fill the square, ignore the aspect ratio;
                       none: keep the enlarged size (only drops transparency)
  --format jpg|png     output format (default jpg)
  --quality Q          JPEG quality 1-100 (default 95)
  --cpu                always enlarge on the processor, never start the engine
  --skip-existing      keep a result that is there already as a complete file (resume)
  --strip              write no metadata (colour profile, EXIF, XMP) into the results
  -h, --help           show this text

Exit status: 0 when every image was written, 1 when any failed, 2 for a usage error.
)");

    const std::string out = (scratch_ / "results").string();
    // Covers both spellings, "--format=webp" and the value as a separate word. In each case the
    // message quotes only the value, never the joined argument.
    const struct {
        std::vector<std::string> option;
        std::string error;
    } cases[] = {
        {{"--fit", "FILL_BLACK"}, "--fit takes fill_black, crop_center, stretch or none, not \"FILL_BLACK\""},
        {{"--format=webp"}, "--format takes jpg or png, not \"webp\""},
        {{"--scale", "3"}, "--scale takes 2 or 4, not \"3\""},
        {{"--quality", "101"}, "--quality takes a number from 1 to 100, not \"101\""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-o", out};
        args.insert(args.end(), c.option.begin(), c.option.end());
        // This file does not exist. Status 2 instead of the 1 for a missing input shows that the
        // options are checked first.
        args.push_back("photo.png");
        const CliRun r = run(args);
        EXPECT_EQ(r.status, 2);
        // Equality over the whole output means one error line and the hint, with no usage text
        // after them.
        EXPECT_EQ(r.out, "velmora_cli upscale: " + c.error + "\nTry 'velmora_cli upscale --help'.\n");
    }
}

}  // namespace
}  // namespace velmora::cli
