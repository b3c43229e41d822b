/*
 * Holds an image as one packed block of samples whose meaning is given by a layout tag. The
 * constexpr helpers turn the tag into channel and sample sizes, and the image class derives its
 * row and total sizes from them, so allocation, row access and copying agree. Rows follow each
 * other without padding. Accessors do not check their arguments, so callers keep row numbers below
 * the height.
 */
#pragma once
// A decoded still image: owns its samples, moves cheaply, copies only on request.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

namespace velmora::image {

enum class PixelLayout : std::uint8_t { L8, La8, Rgb8, Rgba8, L16, La16, Rgb16, Rgba16, Rgb32F, Rgba32F };

// The switch has no default, so a compiler can warn when a new layout is not handled; the 0 after
// it is for values outside the enum.
constexpr unsigned channel_count(PixelLayout l) {
    switch (l) {
        case PixelLayout::L8:
        case PixelLayout::L16: return 1;
        case PixelLayout::La8:
        case PixelLayout::La16: return 2;
        case PixelLayout::Rgb8:
        case PixelLayout::Rgb16:
        case PixelLayout::Rgb32F: return 3;
        case PixelLayout::Rgba8:
        case PixelLayout::Rgba16:
        case PixelLayout::Rgba32F: return 4;
    }
    return 0;
}

constexpr unsigned bytes_per_sample(PixelLayout l) {
    switch (l) {
        case PixelLayout::L8:
        case PixelLayout::La8:
        case PixelLayout::Rgb8:
        case PixelLayout::Rgba8: return 1;
        case PixelLayout::L16:
        case PixelLayout::La16:
        case PixelLayout::Rgb16:
        case PixelLayout::Rgba16: return 2;
        case PixelLayout::Rgb32F:
        case PixelLayout::Rgba32F: return 4;
    }
    return 0;
}

// Rgba16 gives 4 * 2 = 8.
constexpr unsigned bytes_per_pixel(PixelLayout l) { return channel_count(l) * bytes_per_sample(l); }
// Relies on alpha being the second or fourth channel: counts of 2 and 4 have it, 1 and 3 do not.
constexpr bool has_alpha(PixelLayout l) { return channel_count(l) % 2 == 0; }
// Holds while the four-byte samples are the float ones; a 32-bit integer layout would break it.
constexpr bool is_float(PixelLayout l) { return bytes_per_sample(l) == 4; }

constexpr std::string_view layout_name(PixelLayout l) {
    switch (l) {
        case PixelLayout::L8: return "L8";
        case PixelLayout::La8: return "La8";
        case PixelLayout::Rgb8: return "Rgb8";
        case PixelLayout::Rgba8: return "Rgba8";
        case PixelLayout::L16: return "L16";
        case PixelLayout::La16: return "La16";
        case PixelLayout::Rgb16: return "Rgb16";
        case PixelLayout::Rgba16: return "Rgba16";
        case PixelLayout::Rgb32F: return "Rgb32F";
        case PixelLayout::Rgba32F: return "Rgba32F";
    }
    return "";
}

class RasterImage {
public:
    // uninitialized saves the clearing pass for callers that write each byte themselves.
    enum class Init { zero, uninitialized };

    RasterImage() = default;
    // Throws std::bad_alloc when the memory cannot be had; callers check sizes first.
    RasterImage(std::uint32_t width, std::uint32_t height, PixelLayout layout, Init init = Init::zero)
        : width_(width), height_(height), layout_(layout) {
        // Uses the three members set in the initialiser list above.
        const std::size_t n = size_bytes();
        // An image without pixels keeps a null samples_, so data() is then null.
        if (n != 0) {
            samples_ = init == Init::zero ? std::make_unique<std::uint8_t[]>(n)
                                          : std::make_unique_for_overwrite<std::uint8_t[]>(n);
        }
    }

    // Moving takes the samples but leaves the source its width and height, so empty() does not
    // tell that an image was moved from. Assign to it before reading it again.
    RasterImage(RasterImage&&) noexcept = default;
    RasterImage& operator=(RasterImage&&) noexcept = default;
    RasterImage(const RasterImage&) = delete;
    RasterImage& operator=(const RasterImage&) = delete;

    RasterImage clone() const {
        RasterImage copy(width_, height_, layout_, Init::uninitialized);
        // Skipped at size zero, as memcpy must not be given null pointers.
        if (size_bytes() != 0) std::memcpy(copy.data(), data(), size_bytes());
        return copy;
    }

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    PixelLayout layout() const { return layout_; }
    unsigned channels() const { return channel_count(layout_); }
    // Widened before multiplying, so that the product is not formed in 32 bits.
    std::size_t row_bytes() const { return std::size_t{width_} * bytes_per_pixel(layout_); }
    std::size_t size_bytes() const { return row_bytes() * height_; }
    bool empty() const { return width_ == 0 || height_ == 0; }

    std::uint8_t* data() { return samples_.get(); }
    const std::uint8_t* data() const { return samples_.get(); }
    std::uint8_t* row(std::uint32_t y) { return data() + y * row_bytes(); }
    const std::uint8_t* row(std::uint32_t y) const { return data() + y * row_bytes(); }
    std::span<std::uint8_t> bytes() { return {data(), size_bytes()}; }
    std::span<const std::uint8_t> bytes() const { return {data(), size_bytes()}; }

    // Typed view of the samples; T must match the layout's sample type.
    template <class T>
    T* samples() {
        return reinterpret_cast<T*>(data());
    }
    template <class T>
    const T* samples() const {
        return reinterpret_cast<const T*>(data());
    }

private:
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    PixelLayout layout_ = PixelLayout::Rgba8;
    std::unique_ptr<std::uint8_t[]> samples_;
};

}  // namespace velmora::image
