/*
 * Encodes images as PNG or JPEG into an OutputFile, which buffers the bytes and puts the file in
 * place only on close(). The whole-image functions create the file, register any metadata, then
 * run the encoder through finish(). PngFileWriter and JpegFileWriter do the same in steps:
 * create() starts the encoder, put_band() feeds it from the callers' threads, and close() finishes
 * the encoder before committing the file. Bytes flow from the encoder through the sink to
 * OutputFile::write, which slips the metadata in, and on through put().
 */
#include "image/image_write.h"

#include "base/failure.h"
#include "image/convert.h"
#include "image/image_read.h"
#include "image/image_write_detail.h"

namespace velmora::image {
namespace detail {

std::string unsupported_layout(FileFormat format, PixelLayout layout) {
    return "The encoder or decoder for " + std::string(display_name(format)) + " does not support the color type `" +
           std::string(layout_name(layout)) + "`";
}

namespace {
// Both the most that put() gathers and the size from which a single write bypasses the buffer.
constexpr std::size_t kBufferBytes = 8192;
}  // namespace

Result<OutputFile> OutputFile::create(const std::filesystem::path& path, bool flush_to_device,
                                      const std::atomic<bool>* stop) {
    // Checked before the new file is created, so a job already stopped does not touch the disk.
    if (stop && stop->load(std::memory_order_relaxed)) return fail(std::string(kWriteStopped));
    VELMORA_ASSIGN_OR_RETURN(auto file, platform::ReplacingFile::create(path, flush_to_device));
    OutputFile out(std::move(file));
    out.buffer_.reserve(kBufferBytes);
    out.stop_ = stop;
    return out;
}

Status OutputFile::stopped() const {
    // Relaxed order is enough: the flag is the only thing read, and no other data is published
    // through it.
    if (stop_ && stop_->load(std::memory_order_relaxed)) return fail(std::string(kWriteStopped));
    return {};
}

// `offset` counts the bytes handed to write(), not the inserted ones. There is one slot, so a
// second call replaces what is pending, and it must be filled before write() has gone past
// `offset`.
void OutputFile::insert_after(std::size_t offset, std::vector<std::uint8_t> bytes) {
    insert_at_ = offset;
    insert_ = std::move(bytes);
}

Status OutputFile::write(std::span<const std::uint8_t> bytes) {
    // The second bound keeps the subtraction below from wrapping. With the insert at 33, 30 bytes
    // written and 10 arriving, head is 3: three bytes go out, then the insert, then the other
    // seven.
    if (!insert_.empty() && written_ + bytes.size() >= insert_at_ && written_ <= insert_at_) {
        const std::size_t head = insert_at_ - written_;
        written_ += bytes.size();
        VELMORA_TRY(put(bytes.first(head)));
        // Taken out of insert_ before it is written, since an empty insert_ is the sign that
        // nothing is pending; the local keeps the bytes alive during put().
        const std::vector<std::uint8_t> inserted = std::move(insert_);
        insert_.clear();
        VELMORA_TRY(put(inserted));
        return put(bytes.subspan(head));
    }
    written_ += bytes.size();
    return put(bytes);
}

void insert_metadata(OutputFile& file, FileFormat format, const ImageMetadata* metadata, std::uint32_t width,
                     std::uint32_t height) {
    if (metadata == nullptr || metadata->empty()) return;
    if (format == FileFormat::Png) {
        // The offset is 8 bytes of signature plus an IHDR chunk of 4 + 4 + 13 + 4 = 25, so 33.
        file.insert_after(kPngHeaderBytes, png_metadata_chunks(*metadata, width, height));
    } else if (format == FileFormat::Jpeg) {
        // Here it is 2 bytes for SOI plus 18 for the JFIF segment, so 20.
        file.insert_after(kJpegHeaderBytes, jpeg_metadata_segments(*metadata, width, height));
    }
}

Status OutputFile::put(std::span<const std::uint8_t> bytes) {
    // With 8000 bytes held and 300 arriving, 8300 exceeds 8192: the 8000 are written out and the
    // 300 start the next fill. The buffer thus stays within its reserved size.
    if (buffer_.size() + bytes.size() > kBufferBytes && !buffer_.empty()) {
        VELMORA_TRY(stopped());
        VELMORA_TRY(file_.write(buffer_));
        buffer_.clear();
    }
    // The buffer is empty by now, as anything it held was written out above, so writing directly
    // keeps the bytes in order.
    if (bytes.size() >= kBufferBytes) {
        VELMORA_TRY(stopped());
        return file_.write(bytes);
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
}

Status OutputFile::close() {
    if (!buffer_.empty()) {
        VELMORA_TRY(file_.write(buffer_));
        buffer_.clear();
    }
    // Asked last, after the remaining bytes are written, so that a stop set during that write
    // still prevents the commit.
    VELMORA_TRY(stopped());
    return file_.commit();
}

}  // namespace detail

namespace {

using detail::OutputFile;

// Encodes into a new file and puts it in place; after a failure the file is dropped unused.
template <class Encode>
Status finish(OutputFile& file, Encode&& encode) {
    // A failed encode returns before close(), so the commit is not reached.
    VELMORA_TRY(guarded([&] { return encode(file.sink()); }));
    return file.close();
}

Status write_jpeg(const RasterImage& image, OutputFile& file, std::uint8_t quality) {
    if (image.layout() == PixelLayout::Rgb8)
        return finish(file, [&](const detail::ByteSink& sink) { return detail::encode_jpeg_to(image, quality, sink); });
    // The encoder takes Rgb8 only. Converting inside the lambda puts the conversion under the same
    // guarded call as the encoding, and the copy lives no longer than that call.
    return finish(file, [&](const detail::ByteSink& sink) {
        const RasterImage rgb8 = convert_to_rgb8(image);
        return detail::encode_jpeg_to(rgb8, quality, sink);
    });
}

}  // namespace

Status save_output_image(const RasterImage& image, const std::filesystem::path& path, OutputFormat format,
                         std::uint8_t quality, const std::atomic<bool>* stop, const ImageMetadata* metadata) {
    VELMORA_ASSIGN_OR_RETURN(auto file, OutputFile::create(path, true, stop));
    if (format == OutputFormat::png) {
        // Must come before the encoder runs, because the insert is triggered by the write that
        // reaches the end of the header.
        detail::insert_metadata(file, FileFormat::Png, metadata, image.width(), image.height());
        return finish(file, [&](const detail::ByteSink& sink) { return detail::encode_png_to(image, sink); });
    }
    detail::insert_metadata(file, FileFormat::Jpeg, metadata, image.width(), image.height());
    return write_jpeg(image, file, quality);
}

Status convert_to_jpeg(const std::filesystem::path& src, const std::filesystem::path& dst) {
    // The source is fully decoded before the output is created, so an unreadable source leaves no
    // trace at `dst`.
    VELMORA_ASSIGN_OR_RETURN(auto image, load_image_file(src));
    VELMORA_ASSIGN_OR_RETURN(auto file, OutputFile::create(dst));
    return write_jpeg(image, file, kDefaultJpegQuality);
}

Status write_image_file(const RasterImage& image, const std::filesystem::path& path, FileFormat format, FileRole role,
                        const std::atomic<bool>* stop) {
    // Refused before the file is created, so an unsupported format has no effect on the disk.
    if (format != FileFormat::Png && format != FileFormat::Jpeg) {
        return fail("The image format " + std::string(display_name(format)) + " is not supported");
    }
    VELMORA_ASSIGN_OR_RETURN(auto file, OutputFile::create(path, role == FileRole::user, stop));
    if (format == FileFormat::Png) {
        // Role by role: user is flushed, without index, compressed; temporary is not flushed,
        // indexed, compressed; intermediate is not flushed, indexed, stored.
        const PngIndex index = role == FileRole::user ? PngIndex::none : PngIndex::bands;
        const bool fast = role == FileRole::intermediate;
        return finish(file,
                      [&](const detail::ByteSink& sink) { return detail::encode_png_to(image, sink, index, fast); });
    }
    // No conversion takes place here, unlike in write_jpeg, so the image must already be Rgb8.
    return finish(
        file, [&](const detail::ByteSink& sink) { return detail::encode_jpeg_to(image, kDefaultJpegQuality, sink); });
}

// The member order is essential: sink holds the address of file, and encoder keeps a reference to
// sink, so each must be built before and destroyed after its user. For the same reason a Parts
// must not move once built, which is why the writer holds it by unique_ptr.
struct PngFileWriter::Parts {
    explicit Parts(OutputFile out, std::uint32_t width, std::uint32_t height, PixelLayout layout, PngIndex index,
                   bool fast)
        : file(std::move(out)), sink(file.sink()), encoder(width, height, layout, sink, index, fast) {}
    OutputFile file;
    detail::ByteSink sink;
    detail::PngBandEncoder encoder;
};

PngFileWriter::PngFileWriter(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
// Defined here because unique_ptr needs Parts to be a complete type to delete it.
PngFileWriter::~PngFileWriter() = default;

Result<std::unique_ptr<PngFileWriter>> PngFileWriter::create(const std::filesystem::path& path, std::uint32_t width,
                                                             std::uint32_t height, PixelLayout layout, FileRole role,
                                                             const std::atomic<bool>* stop,
                                                             const ImageMetadata* metadata) {
    return guarded([&]() -> Result<std::unique_ptr<PngFileWriter>> {
        VELMORA_ASSIGN_OR_RETURN(auto file, OutputFile::create(path, role == FileRole::user, stop));
        detail::insert_metadata(file, FileFormat::Png, metadata, width, height);
        const PngIndex index = role == FileRole::user ? PngIndex::none : PngIndex::bands;
        auto parts =
            std::make_unique<Parts>(std::move(file), width, height, layout, index, role == FileRole::intermediate);
        VELMORA_TRY(parts->encoder.start());
        // The constructor is private, so make_unique could not call it; plain new inside this
        // member can.
        return std::unique_ptr<PngFileWriter>(new PngFileWriter(std::move(parts)));
    });
}

std::size_t PngFileWriter::band_count() const { return parts_->encoder.band_count(); }
std::uint32_t PngFileWriter::band_first_row(std::size_t i) const { return parts_->encoder.band_first_row(i); }
std::uint32_t PngFileWriter::band_rows(std::size_t i) const { return parts_->encoder.band_rows(i); }

Status PngFileWriter::put_band(std::size_t i, const std::uint8_t* rows, std::size_t stride) {
    // No lock is taken here: threads putting different bands meet in the one shared encoder, which
    // does the ordering.
    return guarded([&] { return parts_->encoder.put_band(i, rows, stride); });
}

Status PngFileWriter::put_band(std::size_t i, const RowMaker& make) {
    return guarded([&] { return parts_->encoder.put_band(i, make); });
}

bool PngFileWriter::wait_for_room(std::size_t i, std::size_t ahead) { return parts_->encoder.wait_for_room(i, ahead); }
void PngFileWriter::abandon() { parts_->encoder.abandon(); }

Status PngFileWriter::close() {
    // The encoder's last bytes must reach the file before it is closed. After abandon() finish()
    // fails, so the commit below is not reached.
    VELMORA_TRY(guarded([&] { return parts_->encoder.finish(); }));
    return parts_->file.close();
}

// Depends on the same member order as PngFileWriter::Parts: file, then the sink pointing at it,
// then the encoder referring to that sink.
struct JpegFileWriter::Parts {
    Parts(OutputFile out, std::uint32_t width, std::uint32_t height, std::uint8_t quality, unsigned max_threads)
        : file(std::move(out)), sink(file.sink()), encoder(width, height, quality, sink, max_threads) {}
    OutputFile file;
    detail::ByteSink sink;
    detail::JpegBandEncoder encoder;
};

JpegFileWriter::JpegFileWriter(std::unique_ptr<Parts> parts, std::uint32_t width, std::uint32_t height)
    : parts_(std::move(parts)), width_(width), height_(height) {}
JpegFileWriter::~JpegFileWriter() = default;

Result<std::unique_ptr<JpegFileWriter>> JpegFileWriter::create(const std::filesystem::path& path,
                                                               std::uint32_t width, std::uint32_t height,
                                                               std::uint8_t quality, const std::atomic<bool>* stop,
                                                               unsigned max_threads, const ImageMetadata* metadata) {
    return guarded([&]() -> Result<std::unique_ptr<JpegFileWriter>> {
        VELMORA_ASSIGN_OR_RETURN(auto file, OutputFile::create(path, true, stop));
        // Registered before start(), which already writes the markers and so passes the insert
        // position.
        detail::insert_metadata(file, FileFormat::Jpeg, metadata, width, height);
        auto parts = std::make_unique<Parts>(std::move(file), width, height, quality, max_threads);
        VELMORA_TRY(parts->encoder.start());
        return std::unique_ptr<JpegFileWriter>(new JpegFileWriter(std::move(parts), width, height));
    });
}

std::size_t JpegFileWriter::band_count() const { return parts_->encoder.band_count(); }
std::uint32_t JpegFileWriter::band_first_row(std::size_t i) const { return parts_->encoder.band_first_row(i); }
std::uint32_t JpegFileWriter::band_rows(std::size_t i) const { return parts_->encoder.band_rows(i); }

Status JpegFileWriter::put_band(std::size_t i, const std::uint8_t* rows, std::size_t stride) {
    return guarded([&] { return parts_->encoder.put_band(i, rows, stride); });
}

Status JpegFileWriter::close() {
    // If a band or the sink has failed, this returns the error and the file is never put in place.
    VELMORA_TRY(guarded([&] { return parts_->encoder.finish(); }));
    return parts_->file.close();
}

}  // namespace velmora::image
