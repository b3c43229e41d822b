#pragma once
// The native file dialogs for the commands. Commands call them from their own threads; each dialog is
// shown without an owner and without blocking the window or other dialogs, on the GUI thread
// (where the platform requires dialogs to live), while the calling task waits for the answer.
#include <QObject>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "app/dialog_description.h"
#include "app/dialog_folders.h"
#include "commands/dispatch.h"

namespace velmora::app {

class QtDialogs : public QObject, public commands::Dialogs {
    Q_OBJECT
public:
    explicit QtDialogs(QObject* parent = nullptr);
    ~QtDialogs() override;

    std::vector<std::filesystem::path> open_files() override;
    std::optional<std::filesystem::path> open_folder() override;
    std::optional<std::filesystem::path> save_file(const std::filesystem::path& filename) override;

    // Closes every open dialog as cancelled, so no task waits for ever.
    void cancel_all();

private:
    std::vector<std::filesystem::path> ask(const DialogDescription& description);

    // Used on the GUI thread only; shared with the dialogs, which may close after us.
    std::shared_ptr<DialogFolders> folders_;
};

}  // namespace velmora::app
