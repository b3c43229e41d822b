#include "image/decoding_image.h"

#include <gtest/gtest.h>

#include "image/decode_fixtures.h"
#include "image/image_read.h"

namespace velmora::image {
namespace {

// Every file decodes as decode_image_bytes decodes it: JPEGs on their own thread, whole or cut
// short; any other file is left to the caller with its bytes.
TEST(DecodingImage, GivesWhatTheWholeDecodeGives) {
    for (const test::ImageFixture& f : test::image_fixtures()) {
        std::vector<test::Buffer> inputs = {f.bytes};
        if (f.format == FileFormat::Jpeg) inputs.emplace_back(f.bytes.begin(), f.bytes.begin() + f.bytes.size() / 2);
        for (const test::Buffer& bytes : inputs) {
            const auto expected = decode_image_bytes(bytes);
            std::vector<std::uint8_t> given = bytes;
            auto decoding = DecodingImage::start(std::move(given));
            if (f.format != FileFormat::Jpeg) {
                EXPECT_EQ(decoding, nullptr) << f.name;
                EXPECT_EQ(given, bytes) << f.name;
                continue;
            }
            ASSERT_NE(decoding, nullptr) << f.name;
            const RasterImage* rows = decoding->wait_rows(f.height);
            auto decoded = decoding->finish();
            ASSERT_EQ(decoded.has_value(), expected.has_value()) << f.name << " " << bytes.size();
            if (!expected) {
                EXPECT_EQ(rows, nullptr) << f.name;
                EXPECT_EQ(decoded.error(), expected.error()) << f.name;
                continue;
            }
            ASSERT_NE(rows, nullptr) << f.name;
            EXPECT_EQ(decoded->layout(), expected->layout()) << f.name;
            EXPECT_TRUE(std::equal(decoded->data(), decoded->data() + decoded->size_bytes(), expected->data(),
                                   expected->data() + expected->size_bytes()))
                << f.name;
        }
    }
}

// A decode nobody waits for is stopped and its thread joined.
TEST(DecodingImage, EndsWithoutBeingWaitedFor) {
    for (const test::ImageFixture& f : test::image_fixtures()) {
        if (f.format != FileFormat::Jpeg) continue;
        std::vector<std::uint8_t> bytes = f.bytes;
        EXPECT_NE(DecodingImage::start(std::move(bytes)), nullptr) << f.name;
    }
}

}  // namespace
}  // namespace velmora::image
