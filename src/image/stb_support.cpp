/*
 * Reads image sizes and decodes pixels through stb_image, fed from bytes already in memory. Each
 * of the three entry points asks stb for the size and channel count before anything is decoded;
 * the size query stops there, and the fit check tries its charges on a copy of the budget. The
 * decoder charges the real budget, allocates the result, then lets stb read through the callbacks,
 * whose shared reader records whether the data ran out. Only when stb succeeded, nothing overran
 * and both sizes agree are the pixels copied into the result.
 */
#include "image/stb_support.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <stb/stb_image.h>

namespace velmora::image::detail {
namespace {

// stb_image reads zeros past the end without complaint, and its HDR reader loops forever
// on a zero run length. Past the end the reader notes the overrun and hands out newlines,
// which end every header line and make every run progress, so stb finishes quickly.
struct Reader {
    Bytes bytes;
    std::size_t pos = 0;
    bool overran = false;
};

// Returns the number of bytes written to out, which may be short at the end of the data. With 100
// bytes and requests of 128, the first call copies 100 and the second sets overran and fills in
// 128 newlines.
int on_read(void* user, char* out, int size) {
    auto* r = static_cast<Reader*>(user);
    const std::size_t want = static_cast<std::size_t>(std::max(size, 0));
    if (r->pos >= r->bytes.size() && want > 0) {
        r->overran = true;
        std::memset(out, '\n', want);
        return size;
    }
    const std::size_t n = std::min(want, r->bytes.size() - r->pos);
    std::memcpy(out, r->bytes.data() + r->pos, n);
    r->pos += n;
    return static_cast<int>(n);
}

// Keeps pos between 0 and the data size, which the subtractions here and in on_read rely on.
// Skipping 20 from position 90 of 100 lands on 100 and sets overran; going back 30 from 10 lands
// on 0.
void on_skip(void* user, int n) {
    auto* r = static_cast<Reader*>(user);
    if (n < 0) {
        // Widened before the negation, as negating the smallest int would overflow.
        r->pos -= std::min<std::size_t>(r->pos, static_cast<std::size_t>(-static_cast<long long>(n)));
        return;
    }
    if (r->bytes.size() - r->pos < static_cast<std::size_t>(n)) {
        r->overran = true;
        r->pos = r->bytes.size();
        return;
    }
    r->pos += static_cast<std::size_t>(n);
}

int on_eof(void* user) {
    auto* r = static_cast<Reader*>(user);
    return r->pos >= r->bytes.size() ? 1 : 0;
}

constexpr stbi_io_callbacks kCallbacks{on_read, on_skip, on_eof};

struct StbFree {
    void operator()(void* p) const { stbi_image_free(p); }
};

std::string reason() {
    const char* text = stbi_failure_reason();
    return text != nullptr ? text : "unknown error";
}

PixelLayout layout_for(int comp, bool hdr) {
    if (hdr) return PixelLayout::Rgb32F;
    switch (comp) {
        case 1: return PixelLayout::L8;
        case 2: return PixelLayout::La8;
        case 3: return PixelLayout::Rgb8;
        default: return PixelLayout::Rgba8;
    }
}

}  // namespace

Result<Dimensions> stb_dimensions(Bytes bytes, FileFormat format) {
    int w = 0, h = 0, comp = 0;
    if (bytes.size() > 0x7fffffff) return format_error(format, "file too large");
    if (!stbi_info_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &comp) || w <= 0 || h <= 0) {
        return format_error(format, reason());
    }
    return Dimensions{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

Status stb_fits(Bytes bytes, FileFormat format, const DecodeBudget& budget) {
    int w = 0, h = 0, comp = 0;
    if (bytes.size() > 0x7fffffff) return format_error(format, "file too large");
    if (!stbi_info_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &comp) || w <= 0 || h <= 0) {
        return format_error(format, reason());
    }
    // Both charges go against the same copy, since the result and stb's buffer exist at the same
    // time.
    DecodeBudget probe = budget;
    const unsigned bpp = bytes_per_pixel(layout_for(comp, format == FileFormat::Hdr));
    if (!probe.charge_pixels(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), bpp) ||
        !probe.charge_working_pixels(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), bpp)) {
        return memory_limit();
    }
    return {};
}

Result<RasterImage> stb_decode(Bytes bytes, FileFormat format, DecodeBudget& budget) {
    int w = 0, h = 0, comp = 0;
    if (bytes.size() > 0x7fffffff) return format_error(format, "file too large");
    if (!stbi_info_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &comp) || w <= 0 || h <= 0) {
        return format_error(format, reason());
    }
    const bool hdr = format == FileFormat::Hdr;
    const PixelLayout layout = layout_for(comp, hdr);
    // stb's own buffer comes on top of ours.
    if (!budget.charge_working_pixels(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                                      bytes_per_pixel(layout))) {
        return memory_limit();
    }
    auto image = allocate_image(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), layout, budget);
    if (!image) return image;

    Reader reader{bytes};
    int lw = 0, lh = 0, lcomp = 0;
    // Asking for the layout's own channel count makes stb's buffer match the image whatever the
    // file holds.
    const int want = static_cast<int>(channel_count(layout));
    std::unique_ptr<void, StbFree> pixels(
        hdr ? static_cast<void*>(stbi_loadf_from_callbacks(&kCallbacks, &reader, &lw, &lh, &lcomp, want))
            : static_cast<void*>(stbi_load_from_callbacks(&kCallbacks, &reader, &lw, &lh, &lcomp, want)));
    if (!pixels) return format_error(format, reason());
    if (reader.overran) return format_error(format, "unexpected end of file");
    // The image was allocated from the size of a separate header pass; a different size here would
    // make the copy below run out of bounds.
    if (lw != w || lh != h) return format_error(format, "inconsistent image size");
    std::memcpy(image->data(), pixels.get(), image->size_bytes());
    return image;
}

}  // namespace velmora::image::detail
