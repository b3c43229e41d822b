// Folders in a batch, and a batch resumed: the command with real files on the processor.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "image/image_read.h"
#include "support/catalogue_tree.h"
#include "support/written_bytes.h"
#include "upscale/batch.h"
#include "upscale/job_helpers.h"

namespace velmora::upscale {
namespace {

namespace fs = std::filesystem;
using test::json;

// Checks how a batch turns folders into a list of images and where it writes their results. Each
// test fills a fresh scratch folder, hands the arguments to the batch code and compares the reply
// with the files left on disk. One test calls expand_batch_inputs directly, the others go through
// run(), which issues the upscale_batch command, mostly with arguments built by request(). The
// temporary folder variable points into the scratch folder while a test runs, so temporary files
// made through it go away with that folder.
class BatchFolderTest : public ::testing::Test {
protected:
    // The variable is set before the folder exists, so the body has to create it before a test
    // asks for a temporary file.
    BatchFolderTest() : tmp_env_(test::kTempDirVariable, test::utf8_text(scratch_ / "tmp")) {
        fs::create_directories(scratch_ / "tmp");
    }

    // `inputs` has to be a JSON array, also for one path. The fixed scale of 2 is what the
    // expected widths below rest on, and the png format is why each result ends in .png whatever
    // its source was.
    json request(json inputs, const fs::path& out) const {
        return {{"input_paths", std::move(inputs)},
                {"output_dir", test::utf8_text(out)},
                {"model", "realesrgan-x4plus"},
                {"scale", 2},
                {"output_format", "png"},
                {"force_cpu", true}};
    }
    Result<json> run(const json& args) const { return test::call(test::make_host({}), "upscale_batch", args); }

    // Must stay declared before tmp_env_: the variable's value is built from this path, and on the
    // way out the variable is restored before the folder is removed.
    test::ScratchDir scratch_;
    test::ScopedEnv tmp_env_;
};

TEST_F(BatchFolderTest, AFolderStandsForTheImagesBelowItInNameOrder) {
    const bool locked = true;
    const test::CatalogueTree tree = test::make_catalogue_tree(scratch_.path(), locked);
    std::vector<fs::path> expected;
    for (const fs::path& image : tree.images) expected.push_back(tree.root / image);
    const fs::path single = scratch_ / "single.png";
    test::write_png(single, test::pattern(2, 2, image::PixelLayout::Rgb8));

    // Declared outside the block so that the result outlives the guard. Only the expansion runs
    // with the capabilities set aside.
    Result<BatchInputs> inputs;
    {
#if defined(__linux__)
        test::WithoutReadOverride as_a_user;
#endif
        inputs = expand_batch_inputs({single, tree.root});
    }
    ASSERT_TRUE(inputs.has_value()) << inputs.error();
    std::vector<fs::path> subdirs;
    for (const fs::path& image : tree.images) subdirs.push_back(image.parent_path());
    // An empty list means the locked folder was read, so its picture q.png belongs to the expected
    // files.
    if (inputs->unreadable.empty()) {
        // Read after all (no permission bits, or root with its capabilities): it comes before top.jpg.
        expected.insert(expected.end() - 1, tree.root / "locked" / "q.png");
        subdirs.insert(subdirs.end() - 1, "locked");
    }
    // The first entry is the file named directly, checked apart from those of the tree.
    std::vector<fs::path> files(inputs->files.begin() + 1, inputs->files.end());
    EXPECT_EQ(inputs->files.front(), single);
    EXPECT_EQ(files, expected);
    // A file named directly has no subfolder, so its result belongs right in the output folder.
    EXPECT_EQ(inputs->subdirs.front(), fs::path());
    EXPECT_EQ(std::vector<fs::path>(inputs->subdirs.begin() + 1, inputs->subdirs.end()), subdirs);
    if (inputs->unreadable.empty()) {
        GTEST_LOG_(INFO) << "this process reads every folder (no permission bits, or root with its capabilities)";
        // The tree counts the locked folder as one skipped entry. Once it is read that one falls
        // away: with links 4 + 2 + 1 = 7 becomes 6.
        EXPECT_EQ(inputs->skipped, tree.skipped - 1);
    } else {
        EXPECT_EQ(inputs->unreadable, std::vector<fs::path>{tree.root / "locked"});
        EXPECT_EQ(inputs->skipped, tree.skipped);
    }
    // Gives the owner access again, without which an ordinary user could not empty the folder when
    // scratch_ is removed.
    fs::permissions(tree.root / "locked", fs::perms::owner_all);
}

TEST_F(BatchFolderTest, TheCommandMirrorsTheTreeSoSameNamesStayApart) {
    const test::CatalogueTree tree = test::make_catalogue_tree(scratch_.path());
    const fs::path out = scratch_ / "out";
    auto reply = run({{"request", request({test::utf8_text(tree.root)}, out)}});
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ((*reply)["total"], tree.images.size());
    EXPECT_EQ((*reply)["success"], tree.images.size());
    EXPECT_EQ((*reply)["skipped"], tree.skipped);
    for (std::size_t i = 0; i < tree.images.size(); ++i) {
        const fs::path& image = tree.images[i];
        // a/x.png and b/x.png become a/x_upscaled.png and b/x_upscaled.png, which would collide in
        // a flat output folder.
        const fs::path written = out / image.parent_path() / (image.stem().string() + "_upscaled.png");
        EXPECT_EQ((*reply)["results"][i]["output_path"], test::utf8_text(written));
        auto source = image::read_image_dimensions(tree.root / image);
        auto result = image::read_image_dimensions(written);
        ASSERT_TRUE(source && result) << written;
        EXPECT_EQ(result->width, source->width * 2) << written;
    }
}

// The page's way: the list first (expand_batch_inputs), then the batch over it with its subfolders.
TEST_F(BatchFolderTest, TheListedFilesRunWithTheirSubfoldersAsTheFolderWould) {
    const test::CatalogueTree tree = test::make_catalogue_tree(scratch_.path());
    auto listed = test::call(test::make_host({}), "expand_batch_inputs", {{"paths", {test::utf8_text(tree.root)}}});
    ASSERT_TRUE(listed.has_value()) << listed.error();
    json files = json::array(), subdirs = json::array();
    for (const fs::path& image : tree.images) {
        files.push_back(test::utf8_text(tree.root / image));
        // The generic form has forward slashes on every system, as in "a/deep".
        subdirs.push_back(image.parent_path().generic_string());
    }
    // Compares the whole reply, so an additional key would fail here too.
    EXPECT_EQ(*listed, (json{{"files", files}, {"subdirs", subdirs}, {"skipped", tree.skipped}}));

    // Resumed with the last three only: they land where the whole folder's run puts them.
    const json rest_files(files.end() - 3, files.end()), rest_subdirs(subdirs.end() - 3, subdirs.end());
    // Subfolders pair with inputs by position, so both lists are cut at the same place.
    auto reply = run({{"request", request(rest_files, scratch_ / "out")}, {"output_subdirs", rest_subdirs}});
    ASSERT_TRUE(reply.has_value()) << reply.error();
    auto whole = run({{"request", request({test::utf8_text(tree.root)}, scratch_ / "whole")}});
    ASSERT_TRUE(whole.has_value()) << whole.error();
    for (std::size_t i = 0; i < 3; ++i) {
        const fs::path part = test::utf8_path((*reply)["results"][i]["output_path"].get<std::string>());
        // The whole run's last three results: with five images, indexes 2, 3 and 4.
        const fs::path all = test::utf8_path((*whole)["results"][tree.images.size() - 3 + i]["output_path"].get<std::string>());
        EXPECT_EQ(part.lexically_relative(scratch_ / "out"), all.lexically_relative(scratch_ / "whole"));
    }
}

// What is at the result's place when a batch is started again with skip_existing.
TEST_F(BatchFolderTest, SkipExistingKeepsOnlyWholeResults) {
    const fs::path in = scratch_ / "in", out = scratch_ / "out";
    fs::create_directories(in);
    fs::create_directories(out);
    test::write_png(in / "pic.png", test::pattern(3, 2, image::PixelLayout::Rgb8));
    // 6 x 4 is what the 3 x 2 source gives at scale 2. The other pictures are 9 x 9, so a width of
    // 6 cannot come from them.
    auto whole = test::png_file_bytes(test::pattern(6, 4, image::PixelLayout::Rgb8));
    auto other = test::png_file_bytes(test::pattern(9, 9, image::PixelLayout::Rgb8));
    auto jpeg = test::jpeg_file_bytes(test::pattern(9, 9, image::PixelLayout::Rgb8), 90);
    ASSERT_TRUE(whole && other && jpeg);
    // Takes the 12-byte IEND chunk and 8 bytes before it, while the header with the dimensions
    // stays whole. Reading the size alone would not show the damage.
    const std::vector<std::uint8_t> cut(other->begin(), other->end() - 20);
    // The last two bytes are the end-of-image marker.
    const std::vector<std::uint8_t> cut_jpeg(jpeg->begin(), jpeg->end() - 2);
    const struct Case {
        const char* name;
        std::vector<std::uint8_t> there;  // empty: nothing there
        bool kept;
    } cases[] = {
        {"a whole result", *whole, true},
        {"a result cut short", cut, false},
        {"a JPEG without its end", cut_jpeg, false},
        {"no picture", {'h', 'i'}, false},
        {"nothing", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path result = out / "pic_upscaled.png";
        // Clears what the case before left, or "nothing" would find a whole result.
        fs::remove(result);
        if (!c.there.empty()) test::write_bytes(result, c.there);
        json args = {{"request", request({test::utf8_text(in / "pic.png")}, out)}, {"skip_existing", true}};
        auto reply = run(args);
        ASSERT_TRUE(reply.has_value()) << reply.error();
        const json& record = (*reply)["results"][0];
        EXPECT_EQ(record["success"], true);
        // The mode tells whether the job ran, which the width cannot: it is 6 either way.
        EXPECT_EQ(record["mode"], c.kept ? "existing" : "cpu");
        EXPECT_EQ(record["width"], 6);
        if (c.kept) {
            EXPECT_EQ(test::read_bytes(result), c.there);
        }
        auto size = image::read_image_dimensions(result);
        ASSERT_TRUE(size.has_value()) << size.error();
        EXPECT_EQ(size->width, 6u);
    }
}

TEST_F(BatchFolderTest, OutputSubfoldersMustStayBelowTheOutputFolder) {
    const fs::path in = scratch_ / "in";
    fs::create_directories(in);
    test::write_png(in / "pic.png", test::pattern(3, 2, image::PixelLayout::Rgb8));
    for (const char* subdir : {"../up", "/abs"}) {
        SCOPED_TRACE(subdir);
        auto reply = run({{"request", request({test::utf8_text(in / "pic.png")}, scratch_ / "out")},
                          {"output_subdirs", {subdir}}});
        // A bad subfolder fails the whole command, not just one record in the results.
        ASSERT_FALSE(reply.has_value());
        EXPECT_NE(reply.error().find("Unterordner muss relativ sein"), std::string::npos) << reply.error();
    }
    // The counterpart: a nested subfolder that does not exist yet is accepted and created.
    auto reply = run({{"request", request({test::utf8_text(in / "pic.png")}, scratch_ / "out")},
                      {"output_subdirs", {"x/y"}}});
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_TRUE(fs::is_regular_file(scratch_ / "out" / "x" / "y" / "pic_upscaled.png"));
}

}  // namespace
}  // namespace velmora::upscale
