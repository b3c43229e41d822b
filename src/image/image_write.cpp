#include "image/image_write.h"

#include <cerrno>
#include <system_error>

#include "base/failure.h"
#include "image/convert.h"
#include "image/encoders.h"
#include "image/image_io.h"

namespace velmora::image {
namespace detail {

std::string unsupported_layout(FileFormat format, PixelLayout layout) {
    return "The encoder or decoder for " + std::string(display_name(format)) + " does not support the color type `" +
           std::string(layout_name(layout)) + "`";
}

namespace {
std::string os_error(int code) { return std::generic_category().message(code); }
}  // namespace

Result<OutputFile> OutputFile::create(const std::filesystem::path& path) {
    errno = 0;
#ifdef _WIN32
    std::FILE* f = ::_wfopen(path.c_str(), L"wb");
#else
    std::FILE* f = std::fopen(path.c_str(), "wb");
#endif
    if (f == nullptr) return fail(os_error(errno != 0 ? errno : EIO));
    std::setvbuf(f, nullptr, _IOFBF, 8192);
    return OutputFile(f);
}

OutputFile::~OutputFile() {
    if (file_ != nullptr) std::fclose(file_);
}

Status OutputFile::write(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return {};
    errno = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) return fail(os_error(errno != 0 ? errno : EIO));
    return {};
}

Status OutputFile::close() {
    std::FILE* f = file_;
    file_ = nullptr;
    errno = 0;
    if (std::fclose(f) != 0) return fail(os_error(errno != 0 ? errno : EIO));
    return {};
}

}  // namespace detail

namespace {

using detail::OutputFile;

// Runs an encoder; lack of memory inside it is its failure like any other.
template <class Encode>
Status run_encoder(Encode&& encode) {
    try {
        return encode();
    } catch (...) {
        return fail(current_exception_text());
    }
}

// Encodes into an open file; the encoder's failure wins over a failure to close.
template <class Encode>
Status finish(OutputFile& file, Encode&& encode) {
    Status encoded = run_encoder([&] { return encode(file.sink()); });
    Status closed = file.close();
    if (!encoded) return encoded;
    return closed;
}

Status write_jpeg(const RasterImage& image, OutputFile& file, std::uint8_t quality) {
    if (image.layout() == PixelLayout::Rgb8)
        return finish(file, [&](const detail::ByteSink& sink) { return detail::encode_jpeg_to(image, quality, sink); });
    return finish(file, [&](const detail::ByteSink& sink) {
        const RasterImage rgb8 = convert_to_rgb8(image);
        return detail::encode_jpeg_to(rgb8, quality, sink);
    });
}

Result<std::vector<std::uint8_t>> encode_to_memory(const auto& encode) {
    std::vector<std::uint8_t> out;
    const detail::ByteSink sink = [&out](std::span<const std::uint8_t> bytes) -> Status {
        out.insert(out.end(), bytes.begin(), bytes.end());
        return {};
    };
    if (Status s = run_encoder([&] { return encode(sink); }); !s) return fail(std::move(s.error()));
    return out;
}

}  // namespace

std::string output_extension(const std::optional<std::string>& output_format) {
    return output_format && *output_format == "png" ? "png" : "jpg";
}

Status save_output_image(const RasterImage& image, const std::filesystem::path& path, std::uint8_t quality) {
    const auto extension = path_extension(path);
    if (extension && *extension == "png") return write_image_file(image, path, FileFormat::Png);
    auto file = OutputFile::create(path);
    if (!file) return fail(std::move(file.error()));
    return write_jpeg(image, *file, quality);
}

Status convert_to_jpeg(const std::filesystem::path& src, const std::filesystem::path& dst) {
    auto image = load_image_file(src);
    if (!image) return fail(std::move(image.error()));
    auto file = OutputFile::create(dst);
    if (!file) return fail(std::move(file.error()));
    return write_jpeg(*image, *file, kDefaultJpegQuality);
}

Status write_image_file(const RasterImage& image, const std::filesystem::path& path, FileFormat format) {
    auto file = OutputFile::create(path);
    if (!file) return fail(std::move(file.error()));
    switch (format) {
        case FileFormat::Png:
            return finish(*file, [&](const detail::ByteSink& sink) { return detail::encode_png_to(image, sink); });
        case FileFormat::Jpeg:
            return finish(*file, [&](const detail::ByteSink& sink) {
                return detail::encode_jpeg_to(image, kDefaultJpegQuality, sink);
            });
        default:
            (void)file->close();
            return fail("The image format " + std::string(display_name(format)) + " is not supported");
    }
}

Result<std::vector<std::uint8_t>> encode_png(const RasterImage& image) {
    return encode_to_memory([&](const detail::ByteSink& sink) { return detail::encode_png_to(image, sink); });
}

Result<std::vector<std::uint8_t>> encode_jpeg(const RasterImage& rgb8, std::uint8_t quality) {
    return encode_to_memory([&](const detail::ByteSink& sink) { return detail::encode_jpeg_to(rgb8, quality, sink); });
}

}  // namespace velmora::image
