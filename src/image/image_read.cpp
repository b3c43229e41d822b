/*
 * Turns encoded image bytes or a named file into a RasterImage, or into its dimensions alone.
 * Input in memory gets its format from the leading bytes, a file from its extension; either way
 * decoder_for maps that format to a pair of decode and dimensions functions. decode_image_as is
 * where the whole-image paths meet: it gives the decoder a fresh DecodeBudget and turns what is
 * thrown into an error Result. The banded JPEG and indexed PNG paths are shortcuts tried first,
 * with decode_image_as behind them when they yield nothing.
 */
#include "image/image_read.h"

#include <new>
#include <system_error>

#include "image/convert.h"
#include "image/decoder.h"
#include "image/png/png_format.h"
#include "image/png/png_parallel.h"
#include "platform/file_io.h"

namespace velmora::image {
namespace detail {

// Png with the detail "unknown error" gives "Format error decoding Png: unknown error".
std::string format_error_text(FileFormat format, std::string_view detail) {
    std::string text = "Format error decoding ";
    text += display_name(format);
    text += ": ";
    text += detail;
    return text;
}

// The budget is charged before anything is allocated, so a header that claims a huge picture is
// refused by arithmetic alone. A refused charge and a failed allocation give the caller the same
// memory_limit() error.
Result<RasterImage> allocate_image(std::uint32_t width, std::uint32_t height, PixelLayout layout, DecodeBudget& budget,
                                   RasterImage::Init init) {
    if (!budget.charge_pixels(width, height, bytes_per_pixel(layout))) return memory_limit();
    try {
        return RasterImage(width, height, layout, init);
    } catch (const std::bad_alloc&) {
        return memory_limit();
    }
}

std::optional<DecoderEntry> decoder_for(FileFormat format) {
    switch (format) {
        case FileFormat::Png: return DecoderEntry{decode_png, png_dimensions};
        case FileFormat::Jpeg: return DecoderEntry{decode_jpeg, jpeg_dimensions};
        case FileFormat::Gif: return DecoderEntry{decode_gif, gif_dimensions};
        case FileFormat::WebP: return DecoderEntry{decode_webp, webp_dimensions};
        case FileFormat::Pnm: return DecoderEntry{decode_pnm, pnm_dimensions};
        case FileFormat::Tiff: return DecoderEntry{decode_tiff, tiff_dimensions};
        case FileFormat::Tga: return DecoderEntry{decode_tga, tga_dimensions};
        case FileFormat::Dds: return DecoderEntry{decode_dds, dds_dimensions};
        case FileFormat::Bmp: return DecoderEntry{decode_bmp, bmp_dimensions};
        case FileFormat::Ico: return DecoderEntry{decode_ico, ico_dimensions};
        case FileFormat::Hdr: return DecoderEntry{decode_hdr, hdr_dimensions};
        case FileFormat::OpenExr: return DecoderEntry{decode_exr, exr_dimensions};
        case FileFormat::Farbfeld: return DecoderEntry{decode_farbfeld, farbfeld_dimensions};
        case FileFormat::Qoi: return DecoderEntry{decode_qoi, qoi_dimensions};
        // A format that can be recognised but has no decoder: the empty result becomes the
        // callers' "not supported" error, not "could not be determined".
        case FileFormat::Avif: break;
    }
    return std::nullopt;
}

}  // namespace detail

namespace {

using namespace detail;

std::unexpected<std::string> not_supported(FileFormat format) {
    return fail("The image format " + std::string(display_name(format)) + " is not supported");
}

std::unexpected<std::string> undetermined() { return fail("The image format could not be determined"); }

// The format named by a path's extension, or the error text of an unusable name.
Result<FileFormat> format_of_extension(const std::optional<std::string>& extension) {
    if (!extension) return undetermined();
    const auto format = format_from_extension(*extension);
    if (!format) {
        return fail("The file extension `." + *extension + "` was not recognized as an image format");
    }
    return *format;
}

}  // namespace

Result<RasterImage> decode_image_bytes(std::span<const std::uint8_t> bytes) {
    // first(n) requires n to be no more than the span's size, hence the min: a 5-byte input passes
    // on 5 bytes, an empty one an empty span.
    const auto format = guess_format(bytes.first(std::min<std::size_t>(bytes.size(), 16)));
    if (!format) return undetermined();
    return decode_image_as(bytes, *format);
}

Result<RasterImage> decode_image_bytes_in_bands(std::span<const std::uint8_t> bytes) {
    if (guess_format(bytes.first(std::min<std::size_t>(bytes.size(), 16))) == FileFormat::Jpeg) {
        try {
            // An empty result falls through just as an exception does, and the ordinary decode
            // then starts again from the same untouched bytes.
            if (auto image = detail::decode_jpeg_in_bands(bytes)) return std::move(*image);
        } catch (...) {
            // decoded the usual way below, which gives any failure its text
        }
    }
    return decode_image_bytes(bytes);
}

Result<Dimensions> image_bytes_dimensions(std::span<const std::uint8_t> bytes) {
    const auto format = guess_format(bytes.first(std::min<std::size_t>(bytes.size(), 16)));
    if (!format) return undetermined();
    const auto decoder = decoder_for(*format);
    if (!decoder) return not_supported(*format);
    return guarded([&] { return decoder->dimensions(bytes); });
}

unsigned least_bytes_per_pixel(std::span<const std::uint8_t> bytes) {
    if (guess_format(bytes.first(std::min<std::size_t>(bytes.size(), 16))) == FileFormat::Jpeg) {
        return detail::jpeg_bytes_per_pixel(bytes);
    }
    const auto ihdr = png::read_ihdr(bytes);
    if (!ihdr) return 1;
    // Grey, RGB, palette (as RGB), grey and alpha, RGBA; a tRNS chunk only adds alpha.
    constexpr unsigned kChannels[7] = {1, 0, 3, 3, 2, 0, 4};
    // The range test has to come first, as it keeps the index inside the table. The zero entries,
    // 1 and 5, are colour types PNG does not define.
    if (ihdr->colour >= 7 || kChannels[ihdr->colour] == 0) return 1;
    // Depths below 8 count as a whole byte per sample: 1-bit grey gives 1 * 1 = 1, a 4-bit palette
    // 3 * 1 = 3, 16-bit RGBA 4 * 2 = 8.
    return kChannels[ihdr->colour] * (ihdr->depth == 16 ? 2 : 1);
}

Result<RasterImage> decode_image_as(std::span<const std::uint8_t> bytes, FileFormat format) {
    const auto decoder = decoder_for(format);
    if (!decoder) return not_supported(format);
    DecodeBudget budget;
    // The order of the handlers matters: std::bad_alloc derives from std::exception, so behind the
    // general handler it would be reported as a format error instead of the memory limit.
    try {
        return decoder->decode(bytes, budget);
    } catch (const std::bad_alloc&) {
        return memory_limit();
    } catch (const std::exception& e) {
        return format_error(format, e.what());
    } catch (...) {
        return format_error(format, "unknown error");
    }
}

namespace {

struct NamedFile {
    FileFormat format;  // by the name's extension
    std::vector<std::uint8_t> bytes;
};

// Opens the file (the system's error first), then checks the name, then reads it.
Result<NamedFile> read_named_file(const std::filesystem::path& path) {
    VELMORA_ASSIGN_OR_RETURN(platform::InputFile file, platform::InputFile::open(path));
    // An unusable name ends here, after the open has succeeded but before any of the contents are
    // read into memory.
    VELMORA_ASSIGN_OR_RETURN(const FileFormat format, format_of_extension(path_extension(path)));
    VELMORA_ASSIGN_OR_RETURN(auto bytes, platform::read_all(file));
    return NamedFile{format, std::move(bytes)};
}

}  // namespace

Result<RasterImage> load_image_file(const std::filesystem::path& path) {
    VELMORA_ASSIGN_OR_RETURN(const NamedFile file, read_named_file(path));
    // The extension alone decides: JPEG data in a file named .png goes to the PNG decoder and is
    // not tried as anything else.
    return decode_image_as(file.bytes, file.format);
}

Result<RasterImage> load_image_file_rgb8(const std::filesystem::path& path) {
    VELMORA_ASSIGN_OR_RETURN(NamedFile file, read_named_file(path));
    if (file.format == FileFormat::Png) {
        detail::DecodeBudget budget;
        // An empty result means the shortcut did not apply or failed; the ordinary decode below
        // then runs with a budget of its own, so what was charged here does not count against it.
        if (auto direct = detail::decode_indexed_png(file.bytes, budget, 0, true)) {
            if (direct->layout() == PixelLayout::Rgb8) return std::move(*direct);
            return convert_to_rgb8(std::move(*direct));
        }
    }
    auto image = decode_image_as(file.bytes, file.format);
    if (!image) return image;
    file.bytes = {};
    return convert_to_rgb8(std::move(*image));
}

Result<Dimensions> read_image_dimensions(const std::filesystem::path& path) {
    VELMORA_ASSIGN_OR_RETURN(const NamedFile file, read_named_file(path));
    const auto decoder = decoder_for(file.format);
    if (!decoder) return not_supported(file.format);
    try {
        return decoder->dimensions(file.bytes);
    } catch (const std::bad_alloc&) {
        return memory_limit();
    } catch (const std::exception& e) {
        return format_error(file.format, e.what());
    }
}

Result<std::vector<std::uint8_t>> read_file_bytes(const std::filesystem::path& path) {
    return platform::read_regular_file(path);
}

}  // namespace velmora::image
