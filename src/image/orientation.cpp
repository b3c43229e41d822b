#include "image/orientation.h"

#include <cstring>

namespace velmora::image {

RasterImage apply_orientation(const RasterImage& stored, std::uint16_t orientation) {
    if (orientation < 2 || orientation > 8) return stored.clone();
    const std::uint32_t w = stored.width(), h = stored.height();
    const bool swaps = orientation >= 5;
    RasterImage shown(swaps ? h : w, swaps ? w : h, stored.layout(), RasterImage::Init::uninitialized);
    const std::size_t bpp = bytes_per_pixel(stored.layout());
    // Shown pixel (x, y) comes from stored pixel (sx, sy).
    for (std::uint32_t y = 0; y < shown.height(); ++y) {
        std::uint8_t* out = shown.row(y);
        for (std::uint32_t x = 0; x < shown.width(); ++x, out += bpp) {
            std::uint32_t sx = x, sy = y;
            switch (orientation) {
                case 2: sx = w - 1 - x; break;
                case 3: sx = w - 1 - x; sy = h - 1 - y; break;
                case 4: sy = h - 1 - y; break;
                case 5: sx = y; sy = x; break;
                case 6: sx = y; sy = h - 1 - x; break;
                case 7: sx = w - 1 - y; sy = h - 1 - x; break;
                case 8: sx = w - 1 - y; sy = x; break;
            }
            std::memcpy(out, stored.row(sy) + sx * bpp, bpp);
        }
    }
    return shown;
}

}  // namespace velmora::image
