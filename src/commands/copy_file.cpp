#include "commands/copy_file.h"

#include "image/image_write.h"
#include "platform/file_io.h"
#include "upscale/path_text.h"

namespace velmora::commands {

Status copy_file(const std::string& src, const std::string& dst) {
    for (const std::string* text : {&src, &dst}) {
        if (auto checked = upscale::check_path_text(*text); !checked) return checked;
    }
    const auto source = upscale::path_from_utf8(src);
    const auto destination = upscale::path_from_utf8(dst);
    if (dst.ends_with(".jpg") || dst.ends_with(".jpeg")) return image::convert_to_jpeg(source, destination);
    return platform::copy_regular_file(source, destination);
}

}  // namespace velmora::commands
