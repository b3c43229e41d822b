#pragma once
// Reading back the PNGs our writer makes for the pipeline (a band index after the image data, one
// IDAT chunk a band) from the file as it goes, so that neither the file nor the picture is held
// whole: the bands' chunks are found in order on one thread, then read, inflated and unfiltered
// on any. Other PNGs
// are refused; their callers read them the usual way.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "image/metadata.h"
#include "image/raster_image.h"

namespace velmora::image {

class PngBandReader {
public:
    // Reads the signature and the header of the file; refuses any PNG not 8-bit RGB or RGBA.
    static Result<std::unique_ptr<PngBandReader>> open(const std::filesystem::path& path);
    ~PngBandReader();

    std::uint32_t width() const;
    std::uint32_t height() const;
    // The file's layout: Rgb8 or Rgba8.
    PixelLayout layout() const;
    std::size_t band_count() const;
    std::uint32_t band_first_row(std::size_t i) const;
    std::uint32_t band_rows(std::size_t i) const;

    // Finds the next band's chunk, bands in order: only its head is read. Fails for a file whose
    // chunks are not ours. One thread at a time, while decode_band runs on others.
    Status next_band();
    // Band i, found before: read, its CRC checked, inflated and unfiltered into band_rows(i) rows
    // at dst, `stride` bytes apart, as Rgb8 (RGBA loses its alpha). Any thread, any order; what
    // it works in is the reader's and is given back with it.
    Status decode_band(std::size_t i, std::uint8_t* dst, std::size_t stride) const;
    // Once every band is decoded: the stream's checksum, the band index and the end of the file.
    Status finish();

private:
    struct Parts;
    struct Scratch;
    class ScratchLease;
    explicit PngBandReader(std::unique_ptr<Parts> parts);
    Result<std::span<const std::uint8_t>> read_chunk(std::size_t i, std::vector<std::uint8_t>& buffer) const;
    std::optional<Status> copy_stored(std::size_t i, std::span<const std::uint8_t> chunk, std::uint8_t* dst,
                                      std::size_t stride, std::size_t row_bytes) const;
    std::unique_ptr<Parts> parts_;
};

// The whole picture of the reader's file as Rgb8, its bands decoded in parallel without the file
// being held; fails with kMemoryLimitText when the picture cannot be had.
Result<RasterImage> read_band_png(PngBandReader& reader);

// Copies one of our band files to `to` as a user's PNG (without the band index): the bytes the
// writer gives the same picture, with `metadata` after its header. Fails for any other file,
// leaving `to` as it was.
Status copy_png_without_index(const std::filesystem::path& from, const std::filesystem::path& to,
                              const std::atomic<bool>* stop = nullptr, const ImageMetadata* metadata = nullptr);

}  // namespace velmora::image
