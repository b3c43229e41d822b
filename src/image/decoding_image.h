#pragma once
// A picture decoded on a thread of its own while its caller already works on the rows that are
// done, top to bottom. Only JPEG decodes so; the caller decodes any other file the usual way.
#include <cstdint>
#include <memory>
#include <vector>

#include "base/result.h"
#include "image/raster_image.h"

namespace velmora::image {

class DecodingImage {
public:
    // Starts decoding `bytes` (taken) when they are a JPEG; none, the bytes left as they were,
    // for any other file or when no thread can be started.
    static std::unique_ptr<DecodingImage> start(std::vector<std::uint8_t>&& bytes);
    // Stops a decode still running and waits for its thread.
    ~DecodingImage();
    DecodingImage(const DecodingImage&) = delete;
    DecodingImage& operator=(const DecodingImage&) = delete;

    // The picture, once its rows [0, rows) are decoded (the rest not yet written); null when the
    // decode failed or was stopped first. Any thread.
    const RasterImage* wait_rows(std::uint32_t rows);
    // Waits for the end of the decode: the whole picture, or the error decode_image_bytes gives
    // for the same bytes.
    Result<RasterImage> finish();

private:
    struct State;
    explicit DecodingImage(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace velmora::image
