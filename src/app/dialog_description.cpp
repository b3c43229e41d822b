/*
 * Builds plain-data descriptions of the open, folder and save dialogs, and turns one filter into
 * the pattern text a file dialog shows.
 */
#include "app/dialog_description.h"

#include "commands/copy_file.h"

namespace velmora::app {

DialogDescription open_files_description() {
    return {DialogDescription::Kind::open_files, {{"Images", {"jpg", "jpeg", "png", "webp"}}}, std::nullopt};
}

DialogDescription open_folder_description() { return {DialogDescription::Kind::open_folder, {}, std::nullopt}; }

DialogDescription save_file_description(const std::filesystem::path& filename) {
    // Copied from the commands' own list, so the endings offered here follow it.
    const std::vector<std::string> jpeg(commands::kJpegExtensions.begin(), commands::kJpegExtensions.end());
    return {DialogDescription::Kind::save_file, {{"JPEG", jpeg}, {"PNG", {"png"}}}, filename};
}

std::string name_filter_text(const DialogFilter& filter) {
    std::string text = filter.name + " (";
    for (std::size_t i = 0; i < filter.extensions.size(); ++i) {
        // No space before the first pattern; an empty list gives "Name ()".
        if (i) text += ' ';
        text += "*." + filter.extensions[i];
    }
    return text + ")";
}

}  // namespace velmora::app
