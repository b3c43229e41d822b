/*
 * Checks fit_to_target against the slower reference resampler, on random Rgb8 pictures. One table
 * drives the geometry test: each row holds hand-worked sizes and offsets, small results are
 * compared whole with a picture built by expected_fit, and large ones only at chosen points. The
 * two remaining tests cover inputs that must come back unchanged and the stretch mode.
 */
#include "upscale/fit_to_target.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "image/resample.h"
#include "image/resample_reference.h"

namespace velmora::upscale {
namespace {

namespace ref = test::reference;
using image::PixelLayout;
using image::RasterImage;

// The scaled picture is (sw x sh); for fill_black it sits at (x, y) on a black canvas, for
// crop_center the result is its region starting at (x, y).
struct FitCase {
    wire::FitMode mode;
    std::uint32_t w, h, target;
    // The output size is listed apart from the target because a crop can come out one pixel short
    // of it, as 40x19 into 3000 does.
    std::uint32_t out_w, out_h, sw, sh, x, y;
};

RasterImage expected_fit(const RasterImage& src, const FitCase& c) {
    const RasterImage scaled = ref::resample(src, c.sw, c.sh, image::ResampleKernel::triangle);
    // The fill branch writes only the scaled rows, so the border is black only if a new
    // RasterImage starts zeroed.
    RasterImage out(c.out_w, c.out_h, PixelLayout::Rgb8);
    if (c.mode == wire::FitMode::fill_black) {
        for (std::uint32_t r = 0; r < c.sh; ++r)
            std::memcpy(out.row(c.y + r) + c.x * 3, scaled.row(r), scaled.row_bytes());
    } else {
        // Here the output row sets the length: the copy skips c.x pixels of three bytes each and
        // stops at the output width, dropping the columns on both sides.
        for (std::uint32_t r = 0; r < c.out_h; ++r)
            std::memcpy(out.row(r), scaled.row(c.y + r) + c.x * 3, out.row_bytes());
    }
    return out;
}

TEST(FitToTarget, GeometryAndPixels) {
    // Sizes and offsets are rounded down: 1920x1080 filled into 3000 gives 3000 * 1080 / 1920 =
    // 1687.5, so 1687 rows, and (3000 - 1687) / 2 = 656.5, so 656. The 19-pixel sides expect 2999
    // rather than 3000, and 10000x10 into 100 expects a height of 1 where rounding down would give
    // 0.
    const FitCase cases[] = {
        {wire::FitMode::fill_black, 1920, 1080, 3000, 3000, 3000, 3000, 1687, 0, 656},
        {wire::FitMode::crop_center, 1920, 1080, 3000, 3000, 3000, 5333, 3000, 1166, 0},
        {wire::FitMode::crop_center, 1080, 1920, 3000, 3000, 3000, 3000, 5333, 0, 1166},
        {wire::FitMode::fill_black, 19, 19, 3000, 3000, 3000, 2999, 2999, 0, 0},
        {wire::FitMode::crop_center, 40, 19, 3000, 3000, 2999, 6315, 2999, 1657, 0},
        {wire::FitMode::fill_black, 10000, 10, 100, 100, 100, 100, 1, 0, 49},
        {wire::FitMode::fill_black, 8, 5, 13, 13, 13, 13, 8, 0, 2},
        {wire::FitMode::fill_black, 5, 8, 13, 13, 13, 8, 13, 2, 0},
        {wire::FitMode::fill_black, 700, 1000, 40, 40, 40, 28, 40, 6, 0},
        {wire::FitMode::crop_center, 5, 8, 13, 13, 13, 13, 20, 0, 3},
        // Whole-factor enlargements cut out of the middle (repeating taps in a window).
        {wire::FitMode::crop_center, 10, 20, 40, 40, 40, 40, 80, 0, 20},
        {wire::FitMode::crop_center, 21, 7, 28, 28, 28, 84, 28, 28, 0},
        {wire::FitMode::fill_black, 30, 30, 30, 30, 30, 30, 30, 0, 0},
        {wire::FitMode::crop_center, 30, 30, 30, 30, 30, 30, 30, 0, 0},
    };
    std::uint32_t seed = 40;
    for (const FitCase& c : cases) {
        const RasterImage src = ref::random_image(c.w, c.h, PixelLayout::Rgb8, seed++);
        const RasterImage actual = fit_to_target(src.clone(), c.target, c.mode).value();
        const std::string what = std::string(c.mode == wire::FitMode::fill_black ? "fill_black " : "crop_center ") +
                                 std::to_string(c.w) + "x" + std::to_string(c.h) + " into " + std::to_string(c.target);
        ASSERT_EQ(actual.width(), c.out_w) << what;
        ASSERT_EQ(actual.height(), c.out_h) << what;
        // Resampling the whole picture with the reference is kept to results of at most 100,000
        // scaled pixels; 5333x3000 would be 16 million.
        if (std::uint64_t{c.sw} * c.sh <= 100'000) {
            EXPECT_TRUE(ref::same_pixels(expected_fit(src, c), actual)) << what;
            continue;
        }
        // Large: the picture's corners and middle against the plain formulas, and the border.
        const bool fill = c.mode == wire::FitMode::fill_black;
        const std::uint32_t pw = fill ? c.sw : c.out_w, ph = fill ? c.sh : c.out_h;
        // A point (u, v) counts from the visible picture's corner. Filling shifts it on the
        // result, cropping shifts it on the scaled picture: with x = 1166, u = 2999 is result
        // column 2999 and scaled column 4165.
        const std::uint32_t px = fill ? c.x : 0, py = fill ? c.y : 0;  // picture on the result
        const std::uint32_t sx = fill ? 0 : c.x, sy = fill ? 0 : c.y;  // result on the scaled picture
        for (const auto& [u, v] : {std::pair{0u, 0u}, std::pair{pw - 1, ph - 1}, std::pair{pw / 2, ph / 2},
                                   std::pair{pw - 1, 0u}, std::pair{0u, ph - 1}}) {
            for (unsigned ch = 0; ch < 3; ++ch) {
                const float want = ref::sample(src, c.sw, c.sh, image::ResampleKernel::triangle, sx + u, sy + v, ch);
                EXPECT_EQ(actual.row(py + v)[(px + u) * 3 + ch], want) << what << " at " << u << ',' << v;
            }
        }
        // Looks at one pixel just before and one just after the picture, above and below it or
        // else left and right. With both offsets zero there is no pixel before it, and c.y - 1
        // would wrap around. The OR is zero only when all six bytes are.
        if (fill && (c.x > 0 || c.y > 0)) {
            const std::uint8_t* before = c.y > 0 ? actual.row(c.y - 1) : actual.row(0) + (c.x - 1) * 3;
            const std::uint8_t* after = c.y > 0 ? actual.row(c.y + c.sh) : actual.row(0) + (c.x + c.sw) * 3;
            EXPECT_EQ(before[0] | before[1] | before[2] | after[0] | after[1] | after[2], 0) << what;
        }
    }
}

// When source and target are both 64x64, all three scaling modes must return the exact input
// bytes, with no resampling loss.
TEST(FitToTarget, SquareOfTheTargetSizeIsCopied) {
    for (const wire::FitMode mode : {wire::FitMode::fill_black, wire::FitMode::crop_center, wire::FitMode::stretch}) {
        const RasterImage src = ref::random_image(64, 64, PixelLayout::Rgb8, 9);
        EXPECT_TRUE(ref::same_pixels(src, fit_to_target(src.clone(), 64, mode).value()));
    }
}

TEST(FitToTarget, StretchIgnoresTheAspectAndNoneKeepsTheImage) {
    const RasterImage src = ref::random_image(192, 108, PixelLayout::Rgb8, 10);
    const RasterImage stretched = fit_to_target(src.clone(), 400, wire::FitMode::stretch).value();
    EXPECT_EQ(stretched.width(), 400u);
    EXPECT_EQ(stretched.height(), 400u);
    // The small picture is checked pixel by pixel, with width and height scaled by different
    // factors (19 to 23 and 7 to 23).
    const RasterImage small = ref::random_image(19, 7, PixelLayout::Rgb8, 11);
    EXPECT_TRUE(ref::same_pixels(ref::resample(small, 23, 23, image::ResampleKernel::triangle),
                                 fit_to_target(small.clone(), 23, wire::FitMode::stretch).value()));
    // The target of 3000 differs from both sides of the source, so an unchanged result shows that
    // none disregards it.
    EXPECT_TRUE(ref::same_pixels(src, fit_to_target(src.clone(), 3000, wire::FitMode::none).value()));
}

}  // namespace
}  // namespace velmora::upscale
