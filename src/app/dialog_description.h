#pragma once
// What each native dialog asks for: its kind, extension filters and initial name. Kept apart
// from the widgets so it can be checked without showing anything.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora::app {

struct DialogFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot
};

struct DialogDescription {
    enum class Kind { open_files, open_folder, save_file };
    Kind kind;
    std::vector<DialogFilter> filters;
    std::optional<std::filesystem::path> initial_name;
};

DialogDescription open_files_description();
DialogDescription open_folder_description();
DialogDescription save_file_description(const std::filesystem::path& filename);

// A filter as the file dialog writes it: "Images (*.jpg *.jpeg *.png *.webp)".
std::string name_filter_text(const DialogFilter& filter);

}  // namespace velmora::app
