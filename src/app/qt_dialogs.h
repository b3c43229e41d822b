#pragma once
// The native file dialogs for the commands. Commands call them from pool threads; each dialog is
// shown without an owner and without blocking the window or other dialogs, on the GUI thread
// (where the platform requires dialogs to live), while the calling task waits for the answer.
#include <QObject>

#include "app/dialog_description.h"
#include "commands/dispatch.h"

namespace velmora::app {

class QtDialogs : public QObject, public commands::Dialogs {
    Q_OBJECT
public:
    explicit QtDialogs(QObject* parent = nullptr);
    ~QtDialogs() override;

    std::vector<std::string> open_files() override;
    std::optional<std::string> open_folder() override;
    std::optional<std::string> save_file(const std::string& filename) override;

    // Closes every open dialog as cancelled, so no task waits for ever.
    void cancel_all();

private:
    std::vector<std::string> ask(const DialogDescription& description);
};

}  // namespace velmora::app
