#include "commands/copy_file.h"

#include <filesystem>
#include <system_error>

#include "image/image_write.h"
#include "upscale/path_text.h"

namespace velmora::commands {

Status copy_file(const std::string& src, const std::string& dst) {
    const auto source = upscale::path_from_utf8(src);
    const auto destination = upscale::path_from_utf8(dst);
    if (dst.ends_with(".jpg") || dst.ends_with(".jpeg")) return image::convert_to_jpeg(source, destination);
    std::error_code ec;
    std::filesystem::copy_file(source, destination, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return fail(ec.message());
    return {};
}

}  // namespace velmora::commands
