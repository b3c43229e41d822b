// upscale_batch through the real dispatch, on the processor.
#include "upscale/batch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "image/image_read.h"
#include "upscale/job_helpers.h"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;
using test::json;

// Every test works in its own scratch folder: pictures go under in, and the temp folder variable
// points at tmp, so working files stay inside the scratch folder as well.
class BatchTest : public ::testing::Test {
protected:
    // tmp_env_ is built from scratch_, which works because scratch_ is declared first. The two
    // folders are made in the body, after the variable is set and before a test can run a batch.
    BatchTest() : tmp_env_(test::kTempDirVariable, test::utf8_text(scratch_ / "tmp")) {
        fs::create_directories(scratch_ / "tmp");
        fs::create_directories(scratch_ / "in");
    }

    // Writes PNG bytes whatever extension the name carries, so "a.bmp" gives a PNG under a false
    // name. A second call with the same name replaces the picture.
    std::string input(const std::string& name, std::uint32_t w = 3, std::uint32_t h = 2) {
        const fs::path path = scratch_ / "in" / name;
        test::write_png(path, test::pattern(w, h, image::PixelLayout::Rgb8));
        return path.string();
    }

    // Holds only the fields these tests always need; target_size and output_format are added by
    // the test that varies them. force_cpu keeps the run off the engine, so the tests need none
    // installed.
    json request(json inputs, const fs::path& out) const {
        return {{"input_paths", std::move(inputs)},
                {"output_dir", out.string()},
                {"model", "realesrgan-x4plus"},
                {"scale", 2},
                {"force_cpu", true}};
    }

    // Each call gets a fresh host. A request that cannot be decoded and a batch that cannot start
    // both come back as the error of the Result, while a failed picture is reported inside the
    // value.
    Result<json> run(const json& req) const {
        return test::call(test::make_host({}), "upscale_batch", {{"request", req}});
    }

    // Must stay above tmp_env_: members are built in this order and destroyed in reverse, so the
    // folder exists for as long as the variable names it.
    test::ScratchDir scratch_;
    test::ScopedEnv tmp_env_;
};

TEST_F(BatchTest, EmptyListStillCreatesTheFolderWithParents) {
    // Three missing levels, so creating only the last one would fail.
    const fs::path out = scratch_ / "a" / "b" / "c";
    auto res = run(request(json::array(), out));
    ASSERT_TRUE(res.has_value()) << res.error();
    // Compares the whole object, so an extra or missing key fails too.
    EXPECT_EQ(*res, (json{{"total", 0}, {"success", 0}, {"failed", 0}, {"results", json::array()}, {"skipped", 0}}));
    EXPECT_TRUE(fs::is_directory(out));
}

TEST_F(BatchTest, NamesFollowStemSuffixAndFormat) {
    // A null target_size or output_format is sent as an explicit JSON null and must act like a
    // field left out. written stays empty where no file is expected.
    struct Case {
        const char* name;
        json target_size;
        json output_format;
        std::string written;
        bool success = true;
    };
    // Only the last extension is cut: "holiday.final.png" has the stem "holiday.final".
    const std::string in = input("holiday.final.png");
    // The suffix is the target size when there is one (8 gives "_8"), otherwise "_upscaled". The
    // extension is png for the exact text "png" and jpg in the other rows.
    const Case cases[] = {
        {"defaults", nullptr, nullptr, "holiday.final_upscaled.jpg"},
        {"target and png", 8, "png", "holiday.final_8.png"},
        {"capital JPG", nullptr, "JPG", "holiday.final_upscaled.jpg"},
        {"webp", nullptr, "webp", "holiday.final_upscaled.jpg"},
        // The format text names no file: it only chooses the format.
        {"format with a dot", nullptr, "tar.gz", "holiday.final_upscaled.jpg"},
        {"format naming folders", nullptr, "x/../../png", "holiday.final_upscaled.jpg"},
        // A 0 x 0 picture cannot be encoded, and no file is left behind.
        {"target 0", 0, nullptr, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder per case, so the listing below sees the files of this case alone.
        const fs::path out = scratch_ / "out" / c.name;
        json req = request({in}, out);
        req["target_size"] = c.target_size;
        req["output_format"] = c.output_format;
        auto res = run(req);
        // The call succeeds even for target 0; the failure shows only in the record.
        ASSERT_TRUE(res.has_value()) << res.error();
        ASSERT_EQ((*res)["results"].size(), 1u);
        const json& record = (*res)["results"][0];
        EXPECT_EQ(record["success"], c.success) << record.dump();
        if (c.success) {
            EXPECT_EQ(record["output_path"], (out / c.written).string());
            // Comparing the full listing also catches a stray second file.
            EXPECT_EQ(test::files_in(out), std::vector<fs::path>{out / c.written});
        } else {
            EXPECT_TRUE(test::files_in(out).empty());
        }
    }
}

// Differs from the standard path stem where a path ends in a separator or a dot: "/img/sub/" gives
// "sub" and "/img/a/." gives "a". A leading dot starts no extension, and a path without a last
// name gives an empty stem.
TEST(BatchNameTest, StemRules) {
    const std::pair<const char*, const char*> cases[] = {
        {"/img/holiday.final.png", "holiday.final"},
        {"/img/cat", "cat"},
        {"/img/.hidden", ".hidden"},
        {"/img/file.", "file"},
        {"/img/a/.", "a"},
        {"/img/sub/", "sub"},
        {"/img/..", ""},
        {"/", ""},
        {"", ""},
        {"cat.webp", "cat"},
    };
    for (const auto& [path, stem] : cases)
        EXPECT_EQ(std::filesystem::path(upscale::batch_name_stem(path)), test::utf8_path(stem)) << path;
}

TEST_F(BatchTest, FailedInputsBecomeRecordsAndTheBatchGoesOn) {
    const fs::path out = scratch_ / "out";
    const std::string missing = (scratch_ / "in" / "missing.png").string();
    const std::string a_png = input("a.png", 3, 2);
    // Loses only ".png", so it does not collide with the two inputs whose stem is "a".
    const std::string a_jpg_named = input("a.jpg.png", 4, 2);  // stem "a.jpg"
    const std::string a_again = input("a.bmp", 5, 2);          // not a BMP, but decoded by content
    auto res = run(request({a_png, missing, a_jpg_named, a_again}, out));
    ASSERT_TRUE(res.has_value()) << res.error();
    EXPECT_EQ((*res)["total"], 4);
    EXPECT_EQ((*res)["success"], 3);
    EXPECT_EQ((*res)["failed"], 1);
    const json& results = (*res)["results"];
    ASSERT_EQ(results.size(), 4u);
    // The failed input keeps its place in the list, with an empty path and zero sizes.
    EXPECT_EQ(results[1], (json{{"success", false},
                                {"output_path", ""},
                                {"width", 0},
                                {"height", 0},
                                {"error", "Input not found: " + missing},
                                {"mode", nullptr}}));
    // a.png and a.bmp share the stem: the later one wins.
    EXPECT_EQ(results[0]["output_path"], (out / "a_upscaled.jpg").string());
    // Both records count as successes, so three successes leave two files.
    EXPECT_EQ(results[3]["output_path"], (out / "a_upscaled.jpg").string());
    EXPECT_EQ(results[2]["output_path"], (out / "a.jpg_upscaled.jpg").string());
    // The size shows whose picture remained: 5 x 2 at scale 2 is 10 x 4, whereas a.png would have
    // given 6 x 4.
    auto dims = image::read_image_dimensions(out / "a_upscaled.jpg");
    ASSERT_TRUE(dims.has_value()) << dims.error();
    EXPECT_EQ(*dims, (image::Dimensions{10, 4}));
}

TEST_F(BatchTest, OutputFolderThatCannotBeMadeIsAnError) {
    const fs::path file = scratch_ / "taken";
    test::write_text(file, "x");
    // Two ways to fail: the path itself is a file, or its parent is one.
    for (const fs::path& out : {file, file / "below"}) {
        SCOPED_TRACE(out.string());
        auto res = run(request({input("x.png")}, out));
        ASSERT_FALSE(res.has_value());
        EXPECT_TRUE(res.error().starts_with("Output-Ordner Fehler: ")) << res.error();
        // Some reason must follow the prefix.
        EXPECT_GT(res.error().size(), std::string("Output-Ordner Fehler: ").size());
    }
}

TEST_F(BatchTest, MissingScaleIsADecodingError) {
    // With no inputs, the missing field is the only thing that can go wrong.
    json req = request(json::array(), scratch_ / "out");
    req.erase("scale");
    auto res = run(req);
    ASSERT_FALSE(res.has_value());
    EXPECT_NE(res.error().find("missing field `scale`"), std::string::npos) << res.error();
    // The request is decoded before the folder is made, so a bad one leaves nothing on disk.
    EXPECT_FALSE(fs::exists(scratch_ / "out"));
}

}  // namespace
}  // namespace velmora::commands
