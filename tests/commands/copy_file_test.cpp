// copy_file through the real dispatch: re-encode for JPEG names, byte copy otherwise.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "image/image_read.h"
#include "upscale/job_helpers.h"

namespace velmora::commands {
namespace {

namespace fs = std::filesystem;
using test::json;

// Provides a 7 x 5 source with an alpha channel, so that a re-encoded copy (no alpha) can be told
// from a byte copy.
class CopyFileTest : public ::testing::Test {
protected:
    CopyFileTest() : src_(scratch_ / "src.png") {
        test::write_png(src_, test::pattern(7, 5, image::PixelLayout::Rgba8));
    }

    // Goes through the command's name and JSON arguments, so argument reading is tested along with
    // the copy.
    Result<json> copy(const fs::path& src, const fs::path& dst) const {
        return test::call(test::make_host({}), "copy_file", {{"src", src.string()}, {"dst", dst.string()}});
    }

    // Must be declared before `src_`: members are initialised in declaration order, and the path
    // of `src_` is built from this folder.
    test::ScratchDir scratch_;
    fs::path src_;
};

TEST_F(CopyFileTest, JpegNamesAreReencodedWithoutAlpha) {
    for (const char* name : {"out.jpg", "out.jpeg"}) {
        SCOPED_TRACE(name);
        auto res = copy(src_, scratch_ / name);
        ASSERT_TRUE(res.has_value()) << res.error();
        // Success carries no data; the reply is JSON null.
        EXPECT_EQ(*res, json(nullptr));
        const auto bytes = test::read_bytes(scratch_ / name);
        // Decoding strictly as JPEG proves the content was converted; the PNG bytes under a .jpg
        // name would fail here.
        auto decoded = image::decode_image_as(bytes, image::FileFormat::Jpeg);
        ASSERT_TRUE(decoded.has_value()) << decoded.error();
        EXPECT_EQ(decoded->layout(), image::PixelLayout::Rgb8);
        EXPECT_EQ(decoded->width(), 7u);
        EXPECT_EQ(decoded->height(), 5u);
    }
}

TEST_F(CopyFileTest, OtherNamesGetTheBytesUnchanged) {
    const auto original = test::read_bytes(src_);
    // Only a final ".jpg" or ".jpeg" in lower case, with its dot, leads to re-encoding. These
    // names each miss that narrowly, by capitals, a further extension, a missing dot or an extra
    // letter.
    for (const char* name : {"out.png", "out.JPG", "out.jpg.bak", "noext", "outjpg", "out.xjpeg"}) {
        SCOPED_TRACE(name);
        // An existing destination must be replaced completely, with nothing of the old text left.
        test::write_text(scratch_ / name, "old content, longer than nothing");
        auto res = copy(src_, scratch_ / name);
        ASSERT_TRUE(res.has_value()) << res.error();
        EXPECT_EQ(test::read_bytes(scratch_ / name), original);
    }
}

TEST_F(CopyFileTest, MissingSourceGivesTheSystemTextAndNoDestination) {
    // One name for the byte copy and one for the re-encoding: both ways must report the same
    // system text.
    for (const char* name : {"out.png", "out.jpg"}) {
        SCOPED_TRACE(name);
        auto res = copy(scratch_ / "missing.png", scratch_ / name);
        ASSERT_FALSE(res.has_value());
        EXPECT_EQ(res.error(), test::file_not_found_text());
        EXPECT_FALSE(fs::exists(scratch_ / name));
    }
}

// The source exists but cannot be decoded, so the failure comes after reading and must still leave
// no output file behind.
TEST_F(CopyFileTest, UndecodableSourceCreatesNoJpeg) {
    const fs::path fake = scratch_ / "fake.png";
    test::write_text(fake, "not a png");
    auto res = copy(fake, scratch_ / "out.jpg");
    ASSERT_FALSE(res.has_value());
    EXPECT_FALSE(fs::exists(scratch_ / "out.jpg"));
}

}  // namespace
}  // namespace velmora::commands
