#pragma once
// Streaming forms of the PNG and JPEG encoders behind the file writers of image_write.h.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "image/file_format.h"
#include "image/image_write.h"
#include "image/metadata.h"
#include "image/raster_image.h"
#include "platform/file_io.h"

namespace velmora::image::detail {

// Receives the encoded bytes in order; an error stops the encoder and is handed back unchanged.
using ByteSink = std::function<Status(std::span<const std::uint8_t>)>;

inline constexpr std::string_view kRowsNotMade = "PNG band rows not made";
inline constexpr std::string_view kBadDimensions = "The Image's dimensions are either too small or too large";

std::string unsupported_layout(FileFormat format, PixelLayout layout);

// `fast`: rows unfiltered and stored uncompressed, for files we read back at once.
Status encode_png_to(const RasterImage& image, const ByteSink& sink, PngIndex index = PngIndex::none,
                     bool fast = false);

struct PngBand;  // one band's deflate data and checksum

// The PNG writer band by band: the picture's rows in bands of rows_per_band() (by its size only,
// so the bytes are those encode_png_to writes for the same pixels). put_band filters and
// compresses one band on the calling thread, from any thread and in any order, and writes it and
// the bands after it that are done; only bands done out of order are held. start() first, finish()
// once every band is in. A failure of the sink is returned by the put_band that met it and after.
class PngBandEncoder {
public:
    PngBandEncoder(std::uint32_t width, std::uint32_t height, PixelLayout layout, const ByteSink& sink, PngIndex index,
                   bool fast = false);
    ~PngBandEncoder();
    PngBandEncoder(const PngBandEncoder&) = delete;
    PngBandEncoder& operator=(const PngBandEncoder&) = delete;

    Status start();
    std::size_t band_count() const { return band_count_; }
    std::uint32_t band_first_row(std::size_t i) const;
    std::uint32_t band_rows(std::size_t i) const;
    // Rows of band i, `stride` bytes apart.
    Status put_band(std::size_t i, const std::uint8_t* rows, std::size_t stride);
    // make(first, count, dst, stride) writes picture rows [first, first + count) at dst; false
    // gives the band up.
    using RowMaker = std::function<bool(std::uint32_t, std::uint32_t, std::uint8_t*, std::size_t)>;
    // Band i with its rows made as they are needed, a few at a time for 8-bit layouts, so that
    // they are never all held at once. The same bytes as put_band. Fails with kRowsNotMade, the
    // band not put, when `make` gives up.
    Status put_band(std::size_t i, const RowMaker& make);
    // Waits until band i is fewer than `ahead` bands past the first one not yet written (or a
    // write failed), so that a producer holds only that many bands done out of order. Bands must be
    // started in order, each going on to put_band.
    // False once writing failed or was abandoned.
    bool wait_for_room(std::size_t i, std::size_t ahead);
    // Writes nothing more: put_band and finish fail from now on, and waiting threads go on.
    void abandon();
    Status finish();

private:
    struct State;
    PngBand take_spare();
    Status hand_over(std::size_t i, PngBand band);
    Status write_band(std::size_t i);
    std::uint32_t width_, height_;
    PixelLayout layout_;
    PngIndex index_;
    bool fast_;
    const ByteSink& sink_;
    std::uint32_t rows_per_band_ = 1;
    std::size_t band_count_ = 0;
    std::unique_ptr<State> state_;
};
// `rgb8` must be Rgb8; `quality` is clamped to 1..100. Bands of block rows are encoded on up to
// max_threads threads (0 = as many as the process may use); the bytes do not depend on it.
Status encode_jpeg_to(const RasterImage& rgb8, std::uint8_t quality, const ByteSink& sink, unsigned max_threads = 0);
// libjpeg-turbo's own serial encode with the same settings: the reference the bands must match.
Status encode_jpeg_serial_to(const RasterImage& rgb8, std::uint8_t quality, const ByteSink& sink);

// The JPEG writer band by band (Rgb8 rows): bands of band_rows(i) rows, a multiple of 8 but for the
// last, by the height and up to max_threads threads (0 = as many as the process may use); the
// bytes do not depend on them and are encode_jpeg_to's for the same pixels. put_band encodes one
// band on the calling thread, from any thread and in any order, and joins it and the bands after
// it that are done; only bands done out of order are held, as coded bits. start() first (it writes
// the markers), finish() once every band is in. put_band returns its band's failure or the sink's,
// and finish() the first of them in band order.
class JpegBandEncoder {
public:
    JpegBandEncoder(std::uint32_t width, std::uint32_t height, std::uint8_t quality, const ByteSink& sink,
                    unsigned max_threads = 0);
    ~JpegBandEncoder();
    JpegBandEncoder(const JpegBandEncoder&) = delete;
    JpegBandEncoder& operator=(const JpegBandEncoder&) = delete;

    Status start();
    std::size_t band_count() const;
    std::uint32_t band_first_row(std::size_t i) const;
    std::uint32_t band_rows(std::size_t i) const;
    // Rows of band i, `stride` bytes apart.
    Status put_band(std::size_t i, const std::uint8_t* rows, std::size_t stride);
    Status finish();

private:
    struct State;
    Status join(std::size_t i);
    std::uint32_t width_, height_;
    int quality_;
    const ByteSink& sink_;
    std::uint32_t rows_per_band_;
    std::unique_ptr<State> state_;
};

// A file written through an 8 KiB buffer that replaces `path` only when close() succeeds; dropped
// without close(), it leaves `path` as it was. Errors are the operating system's own text. Once
// `stop` is set, writing and closing fail with kWriteStopped and the file is not put in place.
class OutputFile {
public:
    static Result<OutputFile> create(const std::filesystem::path& path, bool flush_to_device = true,
                                     const std::atomic<bool>* stop = nullptr);

    Status write(std::span<const std::uint8_t> bytes);
    // `bytes` go into the file once `offset` bytes have been written, before the next ones.
    void insert_after(std::size_t offset, std::vector<std::uint8_t> bytes);
    // Writes what is buffered, flushes it to the device and moves the file into place.
    Status close();
    ByteSink sink() {
        return [this](std::span<const std::uint8_t> bytes) { return write(bytes); };
    }

private:
    explicit OutputFile(platform::ReplacingFile file) : file_(std::move(file)) {}
    Status stopped() const;
    Status put(std::span<const std::uint8_t> bytes);
    platform::ReplacingFile file_;
    const std::atomic<bool>* stop_ = nullptr;
    std::vector<std::uint8_t> buffer_;
    std::size_t written_ = 0;
    std::size_t insert_at_ = 0;
    std::vector<std::uint8_t> insert_;
};

// What our PNG and JPEG writers put first (signature and IHDR; SOI and the JFIF segment), after
// which metadata goes.
inline constexpr std::size_t kPngHeaderBytes = 33;
inline constexpr std::size_t kJpegHeaderBytes = 20;
// Has `metadata` (none: nothing) go into `file` after the header of a `format` file of
// width x height.
void insert_metadata(OutputFile& file, FileFormat format, const ImageMetadata* metadata, std::uint32_t width,
                     std::uint32_t height);

}  // namespace velmora::image::detail
