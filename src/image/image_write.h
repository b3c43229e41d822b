#pragma once
// Writing PNG and JPEG files with fixed encoder settings.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "image/file_format.h"
#include "image/metadata.h"
#include "image/output_format.h"
#include "image/raster_image.h"

namespace velmora::image {

inline constexpr std::uint8_t kDefaultJpegQuality = 95;

// Whether a PNG carries our private band index, with which our own reader decodes it in parallel.
enum class PngIndex { none, bands };

// Who a written file is for. The user's files carry standard PNG chunks only and are flushed to
// the device before they replace anything. The pipeline's temporary files (in the job's private
// folder) carry the band index and skip the flush: nothing reads them after a crash. Intermediate
// files are temporary files only ever read back and decoded again: their rows are stored as they
// are (filter None, deflate's stored blocks), for speed, not for size.
enum class FileRole { user, temporary, intermediate };

// Every writer below writes a new file beside `path` and moves it over `path` only when it is
// complete; on any failure `path` is left as it was and nothing else remains. A writer given
// `stop` ends early once it is set (a job cancelled meanwhile), failing with kWriteStopped.

inline constexpr std::string_view kWriteStopped = "Schreiben abgebrochen";

// The writers given `metadata` put it right after the file's header, made to describe the
// picture written (see png_metadata_chunks and jpeg_metadata_segments); none writes only pixels.

// A job's final file: PNG, or JPEG at `quality` (0 counts as 1, above 100 as 100), whatever the
// path's extension.
Status save_output_image(const RasterImage& image, const std::filesystem::path& path, OutputFormat format,
                         std::uint8_t quality, const std::atomic<bool>* stop = nullptr,
                         const ImageMetadata* metadata = nullptr);

// Decodes `src` by its extension and writes it as JPEG at quality 95.
Status convert_to_jpeg(const std::filesystem::path& src, const std::filesystem::path& dst);

Status write_image_file(const RasterImage& image, const std::filesystem::path& path, FileFormat format,
                        FileRole role = FileRole::user, const std::atomic<bool>* stop = nullptr);

// A PNG file written band by band as its rows are made, without the whole picture in memory: the
// bytes write_image_file writes for the same pixels and role. Bands come from any thread in any
// order (put_band is thread-safe); each is compressed on the calling thread and written once all
// before it are. close() puts the file in place; dropped without it, `path` is left as it was.
class PngFileWriter {
public:
    static Result<std::unique_ptr<PngFileWriter>> create(const std::filesystem::path& path, std::uint32_t width,
                                                         std::uint32_t height, PixelLayout layout,
                                                         FileRole role = FileRole::user,
                                                         const std::atomic<bool>* stop = nullptr,
                                                         const ImageMetadata* metadata = nullptr);
    ~PngFileWriter();

    std::size_t band_count() const;
    std::uint32_t band_first_row(std::size_t i) const;
    std::uint32_t band_rows(std::size_t i) const;
    // The band_rows(i) rows of band i, `stride` bytes apart, in the file's layout.
    Status put_band(std::size_t i, const std::uint8_t* rows, std::size_t stride);
    // make(first, count, dst, stride) writes picture rows [first, first + count) at dst; false
    // gives the band up, and put_band then fails with the band not put.
    using RowMaker = std::function<bool(std::uint32_t, std::uint32_t, std::uint8_t*, std::size_t)>;
    // Band i with its rows made a few at a time as they are compressed, so that they are never all
    // held at once. The same bytes.
    Status put_band(std::size_t i, const RowMaker& make);
    // Waits until band i is fewer than `ahead` bands past the first not yet written; bands started
    // in order, each put or the writer abandoned. Bounds the bands held done out of order. False
    // once writing failed or was abandoned.
    bool wait_for_room(std::size_t i, std::size_t ahead);
    // A band will not come: the file is not finished, and no thread waits for it any more.
    void abandon();
    Status close();

private:
    struct Parts;
    explicit PngFileWriter(std::unique_ptr<Parts> parts);
    std::unique_ptr<Parts> parts_;
};

// A JPEG file at `quality` written band by band as its Rgb8 rows are made: the bytes
// save_output_image writes for the same pixels. Bands of band_rows(i) rows (by the height and up
// to max_threads threads, 0 = all) come from any thread in any order (put_band is thread-safe);
// each is encoded on the calling thread and only its coded bits wait for the bands before it.
// close() puts the file in place; dropped without it, `path` is left as it was.
class JpegFileWriter {
public:
    static Result<std::unique_ptr<JpegFileWriter>> create(const std::filesystem::path& path, std::uint32_t width,
                                                          std::uint32_t height, std::uint8_t quality,
                                                          const std::atomic<bool>* stop = nullptr,
                                                          unsigned max_threads = 0,
                                                          const ImageMetadata* metadata = nullptr);
    ~JpegFileWriter();

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    std::size_t band_count() const;
    std::uint32_t band_first_row(std::size_t i) const;
    std::uint32_t band_rows(std::size_t i) const;
    // The band_rows(i) rows of band i, `stride` bytes apart.
    Status put_band(std::size_t i, const std::uint8_t* rows, std::size_t stride);
    Status close();

private:
    struct Parts;
    JpegFileWriter(std::unique_ptr<Parts> parts, std::uint32_t width, std::uint32_t height);
    std::unique_ptr<Parts> parts_;
    std::uint32_t width_, height_;
};

}  // namespace velmora::image
