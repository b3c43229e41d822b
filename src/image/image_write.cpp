#include "image/image_write.h"

namespace velmora::image {

std::string output_extension(const std::optional<std::string>& f) { return f && *f == "png" ? "png" : "jpg"; }
Status save_output_image(const RasterImage&, const std::filesystem::path&, std::uint8_t) { return fail("not implemented"); }
Status convert_to_jpeg(const std::filesystem::path&, const std::filesystem::path&) { return fail("not implemented"); }
Status write_image_file(const RasterImage&, const std::filesystem::path&, FileFormat) { return fail("not implemented"); }
Result<std::vector<std::uint8_t>> encode_png(const RasterImage&) { return fail("not implemented"); }
Result<std::vector<std::uint8_t>> encode_jpeg(const RasterImage&, std::uint8_t) { return fail("not implemented"); }

}  // namespace velmora::image
