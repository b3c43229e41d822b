// OpenEXR through the OpenEXR library: Rgba32F when the file has an alpha channel,
// otherwise Rgb32F (luminance/chroma files are converted to RGB by the library). The
// data window is read from the header here first, so no size is taken on trust.
#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include <Iex.h>
#include <ImfIO.h>
#include <ImfRgbaFile.h>

#include "image/decoder.h"

namespace velmora::image::detail {
namespace {

// Lets the library read the file from memory. It holds a view, not a copy, so the bytes must
// outlive the stream and the file opened on it.
class MemoryStream final : public Imf::IStream {
public:
    explicit MemoryStream(Bytes bytes) : Imf::IStream("memory"), bytes_(bytes) {}
    bool read(char c[], int n) override {
        // Compares with what is left instead of adding n to pos_, which could wrap. The pos_ test
        // comes first because seekg accepts any position, and the subtraction would underflow past
        // the end.
        if (n < 0 || pos_ > bytes_.size() || bytes_.size() - pos_ < static_cast<std::size_t>(n)) {
            throw Iex::InputExc("Unexpected end of file.");
        }
        std::memcpy(c, bytes_.data() + pos_, static_cast<std::size_t>(n));
        pos_ += static_cast<std::size_t>(n);
        // False only means that this read reached the end of the data; a short read has already
        // thrown.
        return pos_ < bytes_.size();
    }
    std::uint64_t tellg() override { return pos_; }
    void seekg(std::uint64_t pos) override { pos_ = pos; }

private:
    Bytes bytes_;
    std::uint64_t pos_ = 0;
};

struct Window {
    std::uint32_t width = 0, height = 0;
};

// Walks the first header's attributes to its data window.
Result<Window> read_window(Bytes b) {
    if (b.size() < 8 || load_le32(b.data()) != 20000630)
        return format_error(FileFormat::OpenExr, "not an OpenEXR file");
    std::size_t p = 8;
    // Reads a zero-terminated string and moves p past its terminator, or returns false with p
    // unchanged. It needs p <= b.size(), and at exactly the end it finds nothing and fails.
    auto read_string = [&](std::string_view& out) {
        const auto* start = b.data() + p;
        const auto* end = static_cast<const std::uint8_t*>(std::memchr(start, 0, b.size() - p));
        if (end == nullptr) return false;
        out = std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(end - start));
        p += out.size() + 1;
        return true;
    };
    for (;;) {
        std::string_view name, type;
        if (p >= b.size() || !read_string(name)) break;
        // An empty name marks the end of the header.
        if (name.empty()) break;
        // Each attribute is a name, a type, a 4-byte size and then that many bytes of value.
        if (!read_string(type) || b.size() - p < 4) break;
        const std::uint32_t size = load_le32(b.data() + p);
        p += 4;
        // Guards both the value reads and the skip at the loop's end, and so keeps p within the
        // data for the subtractions above.
        if (b.size() - p < size) break;
        if (name == "dataWindow") {
            if (type != "box2i" || size != 16) break;
            const auto x0 = static_cast<std::int32_t>(load_le32(b.data() + p));
            const auto y0 = static_cast<std::int32_t>(load_le32(b.data() + p + 4));
            const auto x1 = static_cast<std::int32_t>(load_le32(b.data() + p + 8));
            const auto y1 = static_cast<std::int32_t>(load_le32(b.data() + p + 12));
            // Both corners are inclusive, hence the + 1: 0 to 1919 is 1920 wide. The 64-bit
            // arithmetic holds even the span from the lowest to the highest 32-bit coordinate.
            const std::int64_t w = std::int64_t{x1} - x0 + 1;
            const std::int64_t h = std::int64_t{y1} - y0 + 1;
            if (w <= 0 || h <= 0 || w > 0x7fffffff || h > 0x7fffffff) {
                return format_error(FileFormat::OpenExr, "Invalid data window in image header.");
            }
            return Window{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
        }
        p += size;
    }
    return format_error(FileFormat::OpenExr, "Cannot read image file header: missing data window.");
}

}  // namespace

Result<Dimensions> exr_dimensions(Bytes bytes) {
    VELMORA_ASSIGN_OR_RETURN(const auto w, read_window(bytes));
    return Dimensions{w.width, w.height};
}

Result<RasterImage> decode_exr(Bytes bytes, DecodeBudget& budget) {
    VELMORA_ASSIGN_OR_RETURN(const auto window, read_window(bytes));
    constexpr std::uint32_t kStrip = 32;
    // The library's chunk table and a strip of half-float pixels besides the output.
    if (!budget.charge_working(std::uint64_t{window.height} * 8 + std::uint64_t{window.width} * kStrip * 8 * 2)) {
        return memory_limit();
    }
    // 12 bytes are the three colour floats. Whether there is alpha is known only after the library
    // has opened the file.
    if (!budget.charge_pixels(window.width, window.height, 12)) return memory_limit();
    // The library throws on bad data; decode_image_as words its exceptions.
    MemoryStream stream(bytes);
    // Zero threads keeps the library's decoding on the calling thread.
    Imf::RgbaInputFile file(stream, 0);
    const Imath::Box2i dw = file.dataWindow();
    const std::int64_t w = std::int64_t{dw.max.x} - dw.min.x + 1;
    const std::int64_t h = std::int64_t{dw.max.y} - dw.min.y + 1;
    // The budget was charged for the window read here, and the image and strip are sized by it, so
    // the library must agree on the size before it writes any pixels.
    if (w != window.width || h != window.height) return format_error(FileFormat::OpenExr, "inconsistent data window");
    const bool alpha = (file.channels() & Imf::WRITE_A) != 0;
    auto image = RasterImage(window.width, window.height, alpha ? PixelLayout::Rgba32F : PixelLayout::Rgb32F,
                             RasterImage::Init::uninitialized);
    if (alpha && !budget.charge_pixels(window.width, window.height, 4)) return memory_limit();
    std::vector<Imf::Rgba> strip(std::size_t{window.width} * kStrip);
    float* out = image.samples<float>();
    // Works in strips of 32 rows so that the half-float copy stays small: 70 rows are read as 32,
    // 32 and 6.
    for (std::int64_t y0 = 0; y0 < h; y0 += kStrip) {
        const std::int64_t rows = std::min<std::int64_t>(kStrip, h - y0);
        const int first = static_cast<int>(dw.min.y + y0);
        // The library addresses pixels by absolute coordinates.
        const std::ptrdiff_t origin = -static_cast<std::ptrdiff_t>(dw.min.x) -
                                      static_cast<std::ptrdiff_t>(first) * static_cast<std::ptrdiff_t>(w);
        // The library finds pixel (x, y) at base + x + y * w, so the base is shifted to put the
        // strip's first pixel at index 0. With min.x 10, first 100 and w 50, origin is -5010, and
        // 10 + 100 * 50 - 5010 = 0. That base usually lies outside the strip, so it is computed on
        // integers. It depends on first and must be set again for every strip.
        file.setFrameBuffer(reinterpret_cast<Imf::Rgba*>(reinterpret_cast<std::uintptr_t>(strip.data()) +
                                                         origin * static_cast<std::ptrdiff_t>(sizeof(Imf::Rgba))),
                            1, static_cast<std::size_t>(w));
        // The last row is inclusive, hence the - 1.
        file.readPixels(first, static_cast<int>(first + rows - 1));
        // Strip rows are w pixels apart without gaps, so one index covers them all; a shorter last
        // strip stops before the stale rows behind it.
        for (std::size_t i = 0; i < static_cast<std::size_t>(rows * w); ++i) {
            *out++ = strip[i].r;
            *out++ = strip[i].g;
            *out++ = strip[i].b;
            // Moves out by 4 floats a pixel instead of 3, in step with the layout chosen above.
            if (alpha) *out++ = strip[i].a;
        }
    }
    return image;
}

}  // namespace velmora::image::detail
