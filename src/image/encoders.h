#pragma once
// Streaming forms of the PNG and JPEG encoders, shared by the in-memory and the file writers.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "image/file_format.h"
#include "image/raster_image.h"

namespace velmora::image::detail {

// Receives the encoded bytes in order; an error stops the encoder and is handed back unchanged.
using ByteSink = std::function<Status(std::span<const std::uint8_t>)>;

inline constexpr std::string_view kBadDimensions = "The Image's dimensions are either too small or too large";

std::string unsupported_layout(FileFormat format, PixelLayout layout);

Status encode_png_to(const RasterImage& image, const ByteSink& sink);
// `rgb8` must be Rgb8; `quality` is clamped to 1..100.
Status encode_jpeg_to(const RasterImage& rgb8, std::uint8_t quality, const ByteSink& sink);

// A file created (or emptied) for writing through an 8 KiB buffer; errors are the OS's own text.
class OutputFile {
public:
    static Result<OutputFile> create(const std::filesystem::path& path);
    OutputFile(OutputFile&& other) noexcept : file_(other.file_) { other.file_ = nullptr; }
    OutputFile& operator=(OutputFile&&) = delete;
    ~OutputFile();

    Status write(std::span<const std::uint8_t> bytes);
    // Flushes and closes; reports a failed flush.
    Status close();
    ByteSink sink() {
        return [this](std::span<const std::uint8_t> bytes) { return write(bytes); };
    }

private:
    explicit OutputFile(std::FILE* file) : file_(file) {}
    std::FILE* file_;
};

}  // namespace velmora::image::detail
