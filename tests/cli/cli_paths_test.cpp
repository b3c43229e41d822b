// Names in any script and paths longer than Windows' old limit of 260 characters through whole
// jobs of the terminal front end: UTF-8 arguments and JSON in, the files found and written under
// exactly those names, UTF-8 out.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "image/image_read.h"
#include "platform/platform.h"
#include "upscale/job_helpers.h"

namespace velmora::cli {
namespace {

namespace fs = std::filesystem;
using test::utf8_path;
using test::utf8_text;

TEST(CliPaths, NonAsciiAndLongPathsThroughWholeJobs) {
    const test::ScratchDir scratch;
    fs::path dir = scratch.path();
    // Each folder name is 17 characters plus 40 repeats of its letter, and there are five levels
    // (a to e). That gives about 290 characters below the scratch folder, past 260 wherever that
    // folder lies, while each single name stays short enough for a file system.
    for (char c = 'a'; c < 'f'; ++c) dir /= utf8_path("Ordner_äöü_日本語_😀_" + std::string(40, c));
    fs::create_directories(dir);
    // Fails at once if the names are ever shortened, since the rest would then pass without
    // testing a long path.
    ASSERT_GT(dir.native().size(), 260u);
    const fs::path input = dir / utf8_path("Förmchen €.png");
    test::write_png(input, test::pattern(4, 3, image::PixelLayout::Rgb8));
    const fs::path out = dir / utf8_path("Ergebnisse_Σ");

    // With no target the enlarged size is kept, so 4 x 3 at x2 must give 8 x 6 and the name ends
    // in "_upscaled".
    const std::vector<std::string> upscale = {"upscale",  "--cpu",        "--scale",       "2",
                                              "--target", "none",         "--format",      "png",
                                              "-o",       utf8_text(out), utf8_text(input)};
    const auto ran = platform::run_process(test::cli_path(), upscale);
    ASSERT_TRUE(ran.has_value()) << ran.error();
    EXPECT_EQ(ran->exit_code, 0) << ran->stdout_text << ran->stderr_text;
    const fs::path written = out / utf8_path("Förmchen €_upscaled.png");
    // The program must print the path in the same UTF-8 bytes that name the file on disk.
    EXPECT_NE(ran->stdout_text.find(utf8_text(written)), std::string::npos) << ran->stdout_text;
    auto dims = image::read_image_dimensions(written);
    ASSERT_TRUE(dims.has_value()) << dims.error();
    EXPECT_EQ(*dims, (image::Dimensions{8, 6}));

    const fs::path jpeg = dir / utf8_path("Ausgabe_ß_🙂.jpg");
    // At x4 the picture would be 16 x 12; the 20 x 20 measured at the end shows that the fit into
    // the square ran as well.
    const nlohmann::json request = {{"input_path", utf8_text(input)},
                                    {"output_path", utf8_text(jpeg)},
                                    {"model", "realesrgan-x4plus"},
                                    {"scale", 4},
                                    {"force_cpu", true},
                                    {"target_size", 20},
                                    {"fit_mode", "fill_black"},
                                    {"output_format", "jpg"}};
    // dump() leaves non-ASCII characters as raw UTF-8 and does not escape them, so the names
    // themselves travel through the argument.
    const std::vector<std::string> call = {"call", "upscale_image", nlohmann::json{{"request", request}}.dump()};
    const auto called = platform::run_process(test::cli_path(), call);
    ASSERT_TRUE(called.has_value()) << called.error();
    EXPECT_EQ(called->exit_code, 0) << called->stderr_text;
    // Parsing without exceptions turns a broken answer into a discarded value, and the next check
    // can then print the text received.
    const auto reply = nlohmann::json::parse(called->stdout_text, nullptr, false);
    ASSERT_FALSE(reply.is_discarded()) << called->stdout_text;
    EXPECT_EQ(reply["output_path"], utf8_text(jpeg));
    dims = image::read_image_dimensions(jpeg);
    ASSERT_TRUE(dims.has_value()) << dims.error();
    EXPECT_EQ(*dims, (image::Dimensions{20, 20}));
}

}  // namespace
}  // namespace velmora::cli
