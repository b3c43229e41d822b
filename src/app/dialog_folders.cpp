/*
 * Picks a start folder for a dialog by trying the last one used for that kind, then pictures, then
 * home, and taking the first that is still a directory.
 */
#include "app/dialog_folders.h"

#include <system_error>

namespace velmora::app {
namespace {

bool is_folder(const std::optional<std::filesystem::path>& path) {
    // With an error code, a path that cannot be examined counts as no folder instead of throwing.
    std::error_code error;
    return path && !path->empty() && std::filesystem::is_directory(*path, error);
}

}  // namespace

DialogFolders::DialogFolders(std::optional<std::filesystem::path> pictures, std::optional<std::filesystem::path> home)
    : pictures_(std::move(pictures)), home_(std::move(home)) {}

std::optional<std::filesystem::path> DialogFolders::start(DialogDescription::Kind kind) const {
    // A folder removed since is passed over as well.
    if (const auto last = last_.find(kind); last != last_.end() && is_folder(last->second)) return last->second;
    if (is_folder(pictures_)) return pictures_;
    if (is_folder(home_)) return home_;
    return std::nullopt;
}

void DialogFolders::ended(DialogDescription::Kind kind, const std::filesystem::path& folder) {
    // An empty path keeps the folder remembered before.
    if (!folder.empty()) last_[kind] = folder;
}

}  // namespace velmora::app
