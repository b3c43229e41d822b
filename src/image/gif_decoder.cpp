// GIF through giflib: the first frame, placed on the logical screen. Rgba8 when the frame
// has a transparent colour or leaves part of the screen uncovered, otherwise Rgb8.
#include <algorithm>
#include <cstring>
#include <vector>

#include <gif_lib.h>

#include "image/decoder.h"

namespace velmora::image::detail {
namespace {

// The read position giflib advances through on_read. pos stays at or below bytes.size(). It must
// outlive the GifFileType that points to it, so callers declare it before the GifHandle and it is
// destroyed after.
struct Source {
    Bytes bytes;
    std::size_t pos = 0;
};

// Copies what is left when giflib asks for more than remains, and returns that smaller count,
// which giflib takes as a failed read. With 10 bytes left and length 16 it returns 10, then 0 on
// the next call. A negative length counts as 0.
int on_read(GifFileType* gif, GifByteType* out, int length) {
    auto* src = static_cast<Source*>(gif->UserData);
    const std::size_t n =
        std::min<std::size_t>(static_cast<std::size_t>(std::max(length, 0)), src->bytes.size() - src->pos);
    std::memcpy(out, src->bytes.data() + src->pos, n);
    src->pos += n;
    return static_cast<int>(n);
}

// Owns the giflib object on each return path. Pass it by reference: a copy would close the same
// object twice.
struct GifHandle {
    GifFileType* gif = nullptr;
    ~GifHandle() {
        if (gif != nullptr) {
            int ignored = 0;
            DGifCloseFile(gif, &ignored);
        }
    }
};

std::unexpected<std::string> gif_error(int code) {
    // giflib returns null for a code it has no text for.
    const char* text = GifErrorString(code);
    return format_error(FileFormat::Gif, text != nullptr ? text : "unknown error");
}

// What the blocks before the first image say about it. The canvas is the logical screen, enlarged
// if the frame reaches past it.
struct FirstFrame {
    int transparent = NO_TRANSPARENT_COLOR;
    std::uint32_t canvas_width = 0;
    std::uint32_t canvas_height = 0;
};

// Reads up to and including the first image descriptor.
Result<FirstFrame> open_first_frame(GifHandle& h, Source& src) {
    int error = 0;
    h.gif = DGifOpen(&src, on_read, &error);
    if (h.gif == nullptr) return gif_error(error);
    FirstFrame frame;
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(h.gif, &type) == GIF_ERROR) return gif_error(h.gif->Error);
        if (type == TERMINATE_RECORD_TYPE) return format_error(FileFormat::Gif, "No image found in file");
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* ext = nullptr;
            if (DGifGetExtension(h.gif, &code, &ext) == GIF_ERROR) return gif_error(h.gif->Error);
            // ext[0] is the block's length and the data follows it; the graphics control data
            // takes 4 bytes.
            if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4) {
                GraphicsControlBlock gcb{};
                // Each later graphics control block overwrites the value, so the last one before
                // the image counts.
                if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) frame.transparent = gcb.TransparentColor;
            }
            // The remaining sub-blocks must be read until giflib gives null, or the next record
            // type would be taken from the middle of this extension.
            while (ext != nullptr) {
                if (DGifGetExtensionNext(h.gif, &ext) == GIF_ERROR) return gif_error(h.gif->Error);
            }
            continue;
        }
        if (type == IMAGE_DESC_RECORD_TYPE) {
            // Leaves the stream at the frame's pixel data, where decode_gif goes on with
            // DGifGetLine.
            if (DGifGetImageDesc(h.gif) == GIF_ERROR) return gif_error(h.gif->Error);
            const GifImageDesc& d = h.gif->Image;
            if (d.Width <= 0 || d.Height <= 0 || d.Left < 0 || d.Top < 0) {
                return format_error(FileFormat::Gif, "Invalid image descriptor");
            }
            // A screen 100 wide with a frame at Left 90 and Width 20 gives max(100, 110) = 110.
            // put_row relies on this to stay inside the image. The sum is made in long long so
            // that it cannot overflow int.
            frame.canvas_width = static_cast<std::uint32_t>(
                std::max<long long>(h.gif->SWidth, static_cast<long long>(d.Left) + d.Width));
            frame.canvas_height = static_cast<std::uint32_t>(
                std::max<long long>(h.gif->SHeight, static_cast<long long>(d.Top) + d.Height));
            return frame;
        }
    }
}

}  // namespace

Result<Dimensions> gif_dimensions(Bytes bytes) {
    Source src{bytes};
    GifHandle h;
    VELMORA_ASSIGN_OR_RETURN(const auto frame, open_first_frame(h, src));
    return Dimensions{frame.canvas_width, frame.canvas_height};
}

Result<RasterImage> decode_gif(Bytes bytes, DecodeBudget& budget) {
    Source src{bytes};
    GifHandle h;
    VELMORA_ASSIGN_OR_RETURN(const auto frame, open_first_frame(h, src));
    const GifImageDesc& d = h.gif->Image;
    // The frame's own colour map takes precedence over the one for the whole screen.
    const ColorMapObject* map = d.ColorMap != nullptr ? d.ColorMap : h.gif->SColorMap;
    if (map == nullptr || map->Colors == nullptr) return format_error(FileFormat::Gif, "No color map");

    const auto fw = static_cast<std::uint32_t>(d.Width);
    const auto fh = static_cast<std::uint32_t>(d.Height);
    const bool covers = d.Left == 0 && d.Top == 0 && fw == frame.canvas_width && fh == frame.canvas_height;
    const bool alpha = frame.transparent != NO_TRANSPARENT_COLOR || !covers;
    // The line buffer holds one byte per pixel, so fw is its size; it is charged before the vector
    // is allocated.
    if (!budget.charge_working(fw)) return memory_limit();
    // Zeroed memory is needed, because uncovered and transparent pixels are not written later.
    auto image = allocate_image(frame.canvas_width, frame.canvas_height, alpha ? PixelLayout::Rgba8 : PixelLayout::Rgb8,
                                budget, RasterImage::Init::zero);
    if (!image) return image;

    std::vector<GifPixelType> line(fw);
    const unsigned ch = alpha ? 4 : 3;
    auto put_row = [&](std::uint32_t fy) {
        std::uint8_t* out = image->row(static_cast<std::uint32_t>(d.Top) + fy) + std::size_t(d.Left) * ch;
        for (std::uint32_t x = 0; x < fw; ++x, out += ch) {
            const int index = line[x];
            // Without a transparent colour the value is -1, which no byte index equals.
            if (index == frame.transparent) continue;  // stays (0, 0, 0, 0)
            // An index beyond the colour map leaves the colour black but is still made opaque in
            // Rgba8.
            if (index < map->ColorCount) {
                out[0] = map->Colors[index].Red;
                out[1] = map->Colors[index].Green;
                out[2] = map->Colors[index].Blue;
            }
            if (alpha) out[3] = 255;
        }
    };
    // Interlaced lines arrive in four passes and must be read in that order. For 10 rows the
    // passes fill 0 and 8, then 4, then 2 and 6, then 1, 3, 5, 7 and 9.
    if (d.Interlace) {
        static constexpr std::uint32_t kStart[4] = {0, 4, 2, 1};
        static constexpr std::uint32_t kStep[4] = {8, 8, 4, 2};
        for (int pass = 0; pass < 4; ++pass) {
            for (std::uint32_t y = kStart[pass]; y < fh; y += kStep[pass]) {
                if (DGifGetLine(h.gif, line.data(), d.Width) == GIF_ERROR) return gif_error(h.gif->Error);
                put_row(y);
            }
        }
    } else {
        for (std::uint32_t y = 0; y < fh; ++y) {
            if (DGifGetLine(h.gif, line.data(), d.Width) == GIF_ERROR) return gif_error(h.gif->Error);
            put_row(y);
        }
    }
    return image;
}

}  // namespace velmora::image::detail
