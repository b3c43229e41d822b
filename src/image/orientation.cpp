/*
 * Turns a stored picture into its shown form by walking the stored pixels in a different order.
 * Each orientation comes down to a start pixel and two signed byte steps, so one tiled copy loop
 * serves them all. apply_orientation picks these three values and the pixel size, then copy_turned
 * fills the new image from them.
 */
#include "image/orientation.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "platform/scheduler.h"

namespace velmora::image {
namespace {

// Square tiles keep both the rows read and the rows written in cache while turning.
constexpr std::uint32_t kTile = 64;

// A nonzero Bpp gives memcpy a size fixed at compile time; 0 falls back to the run-time bpp.
template <std::size_t Bpp>
void copy_turned(const RasterImage& stored, RasterImage& shown, const std::uint8_t* origin, std::ptrdiff_t step_x,
                 std::ptrdiff_t step_y, std::size_t bpp) {
    // Rows of tiles on all threads: each writes rows of its own.
    const std::size_t tile_rows = (std::size_t{shown.height()} + kTile - 1) / kTile;
    (void)platform::parallel_for(tile_rows, [&](std::size_t band, unsigned) {
        const auto ty = static_cast<std::uint32_t>(band * kTile);
        // The last band is cut short: with 150 rows, band 2 covers rows 128 to 149.
        const std::uint32_t y_end = std::min(shown.height(), ty + kTile);
        for (std::uint32_t tx = 0; tx < shown.width(); tx += kTile) {
            const std::uint32_t x_end = std::min(shown.width(), tx + kTile);
            for (std::uint32_t y = ty; y < y_end; ++y) {
                std::uint8_t* out = shown.row(y) + std::size_t{tx} * bpp;
                const std::uint8_t* in = origin + static_cast<std::ptrdiff_t>(y) * step_y +
                                         static_cast<std::ptrdiff_t>(tx) * step_x;
                for (std::uint32_t x = tx; x < x_end; ++x, out += bpp, in += step_x) {
                    std::memcpy(out, in, Bpp == 0 ? bpp : Bpp);
                }
            }
        }
    });
    (void)stored;
}

}  // namespace

RasterImage apply_orientation(const RasterImage& stored, std::uint16_t orientation) {
    // An empty picture must leave here, since w - 1 or h - 1 below would wrap around at zero.
    if (orientation < 2 || orientation > 8 || stored.empty()) return stored.clone();
    const std::uint32_t w = stored.width(), h = stored.height();
    const bool swaps = orientation >= 5;
    RasterImage shown(swaps ? h : w, swaps ? w : h, stored.layout(), RasterImage::Init::uninitialized);
    const std::size_t bpp = bytes_per_pixel(stored.layout());
    // Signed, because the steps are negated below and added to a pointer.
    const auto px = static_cast<std::ptrdiff_t>(bpp);
    const auto row = static_cast<std::ptrdiff_t>(stored.row_bytes());
    // The stored pixel of shown (0, 0), and the steps through the stored picture for one shown
    // pixel to the right and one down.
    std::uint32_t ox = 0, oy = 0;
    std::ptrdiff_t step_x = px, step_y = row;
    switch (orientation) {
        case 2: ox = w - 1; step_x = -px; break;
        case 3: ox = w - 1; oy = h - 1; step_x = -px; step_y = -row; break;
        case 4: oy = h - 1; step_y = -row; break;
        case 5: step_x = row; step_y = px; break;
        // With a stored picture 4 wide and 3 high, shown (x, y) reads stored column y of row 2 -
        // x, so shown (2, 3) is stored column 3 of row 0.
        case 6: oy = h - 1; step_x = -row; step_y = px; break;
        case 7: ox = w - 1; oy = h - 1; step_x = -row; step_y = -px; break;
        case 8: ox = w - 1; step_x = row; step_y = -px; break;
    }
    const std::uint8_t* origin = stored.row(oy) + std::size_t{ox} * bpp;
    switch (bpp) {
        case 3: copy_turned<3>(stored, shown, origin, step_x, step_y, bpp); break;
        case 4: copy_turned<4>(stored, shown, origin, step_x, step_y, bpp); break;
        default: copy_turned<0>(stored, shown, origin, step_x, step_y, bpp); break;
    }
    return shown;
}

}  // namespace velmora::image
