#include "app/dialog_description.h"

namespace velmora::app {

DialogDescription open_files_description() {
    return {DialogDescription::Kind::open_files, {{"Images", {"jpg", "jpeg", "png", "webp"}}}, std::nullopt};
}

DialogDescription open_folder_description() { return {DialogDescription::Kind::open_folder, {}, std::nullopt}; }

DialogDescription save_file_description(const std::filesystem::path& filename) {
    return {DialogDescription::Kind::save_file, {{"JPEG", {"jpg", "jpeg"}}, {"PNG", {"png"}}}, filename};
}

std::string name_filter_text(const DialogFilter& filter) {
    std::string text = filter.name + " (";
    for (std::size_t i = 0; i < filter.extensions.size(); ++i) {
        if (i) text += ' ';
        text += "*." + filter.extensions[i];
    }
    return text + ")";
}

}  // namespace velmora::app
