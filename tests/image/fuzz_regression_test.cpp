// Inputs the fuzz targets once failed on (tests/fixtures/fuzz): each is decoded as the target
// does, under the sanitizers in the debug build, and must come back as a picture or a text.
#include <gtest/gtest.h>

#include <filesystem>

#include "image/image_read.h"
#include "support/test_support.h"

namespace velmora::image {
namespace {

TEST(FuzzRegressions, EveryFoundInputDecodesOrFailsWithAText) {
    int seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(test::fixtures_dir() / "fuzz")) {
        SCOPED_TRACE(entry.path().filename().string());
        const auto bytes = test::read_bytes(entry.path());
        const bool recognised =
            guess_format(std::span(bytes).first(std::min<std::size_t>(bytes.size(), 16))).has_value();
        const auto image = recognised ? decode_image_bytes(bytes) : decode_image_as(bytes, FileFormat::Tga);
        if (image) {
            EXPECT_EQ(image->size_bytes(),
                      std::size_t{image->width()} * image->height() * bytes_per_pixel(image->layout()));
        } else {
            EXPECT_FALSE(image.error().empty());
        }
        ++seen;
    }
    EXPECT_GT(seen, 0);
}

}  // namespace
}  // namespace velmora::image
