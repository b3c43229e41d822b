#pragma once
// Where each kind of file dialog opens: the user's pictures folder (the home folder when there
// is none) the first time in a run, later where the last dialog of that kind ended.
#include <filesystem>
#include <map>
#include <optional>

#include "app/dialog_description.h"

namespace velmora::app {

class DialogFolders {
public:
    DialogFolders(std::optional<std::filesystem::path> pictures, std::optional<std::filesystem::path> home);

    // None when neither folder is known: the dialog's own default then.
    std::optional<std::filesystem::path> start(DialogDescription::Kind kind) const;
    // The dialog closed showing `folder` (the folder chosen, or holding the files chosen).
    void ended(DialogDescription::Kind kind, const std::filesystem::path& folder);

private:
    std::optional<std::filesystem::path> pictures_, home_;
    std::map<DialogDescription::Kind, std::filesystem::path> last_;
};

}  // namespace velmora::app
