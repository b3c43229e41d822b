#pragma once
// The bytes the program writes into a file for a picture, for tests that need encoded pictures in
// memory: written through the real writers into a scratch folder and read back.
#include <cstdint>
#include <vector>

#include "base/result.h"
#include "image/image_write.h"
#include "support/test_support.h"

namespace velmora::test {

// A PNG as write_image_file writes it for `role`: the user's file, or with our band index.
inline Result<std::vector<std::uint8_t>> png_file_bytes(const image::RasterImage& picture,
                                                        image::FileRole role = image::FileRole::user) {
    ScratchDir dir;
    VELMORA_TRY(image::write_image_file(picture, dir / "picture.png", image::FileFormat::Png, role));
    return read_bytes(dir / "picture.png");
}

// A JPEG at `quality` as a job's final file (save_output_image).
inline Result<std::vector<std::uint8_t>> jpeg_file_bytes(const image::RasterImage& picture, std::uint8_t quality) {
    ScratchDir dir;
    VELMORA_TRY(image::save_output_image(picture, dir / "picture.jpg", image::OutputFormat::jpg, quality));
    return read_bytes(dir / "picture.jpg");
}

}  // namespace velmora::test
