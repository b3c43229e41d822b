#include "commands/copy_file.h"

#include "image/image_write.h"
#include "platform/file_io.h"
#include "platform/path_text.h"

namespace velmora::commands {

Status copy_file(const std::filesystem::path& src, const std::filesystem::path& dst) {
    VELMORA_TRY(platform::check_path(src));
    VELMORA_TRY(platform::check_path(dst));
    const std::string named = platform::path_as_given(dst);
    if (named.ends_with(".jpg") || named.ends_with(".jpeg")) return image::convert_to_jpeg(src, dst);
    return platform::copy_regular_file(src, dst);
}

}  // namespace velmora::commands
