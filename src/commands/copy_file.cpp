/*
 * Puts a copy of a file at a destination, whose ending decides between re-encoding as JPEG and
 * copying the bytes.
 */
#include "commands/copy_file.h"

#include <algorithm>
#include <string>

#include "image/image_write.h"
#include "platform/file_io.h"
#include "platform/path_text.h"

namespace velmora::commands {

Status copy_file(const std::filesystem::path& src, const std::filesystem::path& dst) {
    const std::string named = platform::path_as_given(dst);
    // A dot in a folder name does no harm: "a.jpg/b" gives "jpg/b", which matches nothing.
    const auto dot = named.rfind('.');
    const std::string_view ending =
        dot == std::string::npos ? std::string_view() : std::string_view(named).substr(dot + 1);
    if (std::find(kJpegExtensions.begin(), kJpegExtensions.end(), ending) != kJpegExtensions.end()) {
        return image::convert_to_jpeg(src, dst);
    }
    return platform::copy_regular_file(src, dst);
}

}  // namespace velmora::commands
