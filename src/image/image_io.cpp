/*
 * Defines the loading entry points for byte spans and paths so that each returns a failed Result
 * with the text "not implemented", without looking at its argument or opening a file.
 */
#include "image/image_io.h"

namespace velmora::image {

Result<RasterImage> decode_image_bytes(std::span<const std::uint8_t>) { return fail("not implemented"); }
Result<RasterImage> decode_image_as(std::span<const std::uint8_t>, FileFormat) { return fail("not implemented"); }
Result<RasterImage> load_image_file(const std::filesystem::path&) { return fail("not implemented"); }
Result<Dimensions> read_image_dimensions(const std::filesystem::path&) { return fail("not implemented"); }
Result<std::vector<std::uint8_t>> read_file_bytes(const std::filesystem::path&) { return fail("not implemented"); }

}  // namespace velmora::image
