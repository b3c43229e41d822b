/*
 * Lets a worker thread ask the user for files and wait for the answer while the dialog itself runs
 * on the GUI thread. ask posts show_dialog to the thread that owns QtDialogs and blocks on a
 * future; closing the dialog fulfils the matching promise. An empty list stands for no choice,
 * which the single-path calls turn into nullopt. The GUI thread must be running its event loop, or
 * the posted dialog never appears.
 */
#include "app/qt_dialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QMetaObject>
#include <QStandardPaths>
#include <QThread>
#include <future>
#include <memory>

#include "app/qt_path.h"

namespace velmora::app {
namespace {

using Paths = std::vector<std::filesystem::path>;

QStringList name_filters(const DialogDescription& description) {
    QStringList filters;
    for (const auto& filter : description.filters) filters << qstring_from_utf8(name_filter_text(filter));
    return filters;
}

// Shows the dialog on the GUI thread and fulfils `answer` exactly once when it closes.
void show_dialog(QObject* owner, const std::shared_ptr<DialogFolders>& folders, const DialogDescription& description,
                 std::shared_ptr<std::promise<Paths>> answer) {
    auto* dialog = new QFileDialog(nullptr);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::NonModal);
    switch (description.kind) {
        case DialogDescription::Kind::open_files:
            dialog->setFileMode(QFileDialog::ExistingFiles);
            dialog->setAcceptMode(QFileDialog::AcceptOpen);
            break;
        case DialogDescription::Kind::open_folder:
            dialog->setFileMode(QFileDialog::Directory);
            dialog->setOption(QFileDialog::ShowDirsOnly);
            dialog->setAcceptMode(QFileDialog::AcceptOpen);
            break;
        case DialogDescription::Kind::save_file:
            dialog->setFileMode(QFileDialog::AnyFile);
            dialog->setAcceptMode(QFileDialog::AcceptSave);
            break;
    }
    if (!description.filters.empty()) dialog->setNameFilters(name_filters(description));
    if (const auto start = folders->start(description.kind)) dialog->setDirectory(qstring_from_path(*start));
    // After the folder: a bare name is taken inside it.
    if (description.initial_name) dialog->selectFile(qstring_from_path(*description.initial_name));

    // Both handlers below hold a copy of finish, so the flag is shared between them: a promise set
    // twice throws. A plain bool is enough because both run on the GUI thread.
    auto done = std::make_shared<bool>(false);
    auto finish = [answer, done](Paths paths) {
        if (*done) return;
        *done = true;
        answer->set_value(std::move(paths));
    };
    const DialogDescription::Kind kind = description.kind;
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, finish, folders, kind](int result) {
        Paths paths;
        if (result == QDialog::Accepted) {
            for (const QString& file : dialog->selectedFiles()) paths.push_back(path_from_qstring(file));
        }
        // The next dialog of this kind opens where this one ended: in the folder chosen, beside the
        // files chosen, or where the user left it on cancel.
        if (paths.empty()) {
            folders->ended(kind, path_from_qstring(dialog->directory().absolutePath()));
        } else {
            // A chosen folder is remembered itself, a file by its parent: after /pics/a.png the
            // next dialog of this kind starts in /pics.
            folders->ended(kind, kind == DialogDescription::Kind::open_folder ? paths.front() : paths.front().parent_path());
        }
        finish(std::move(paths));
    });
    // Answers the waiting thread if the dialog is destroyed without having finished. After a
    // normal close the flag is already set and this does nothing.
    QObject::connect(dialog, &QObject::destroyed, [finish] { finish({}); });
    QObject::connect(owner, &QObject::destroyed, dialog, &QWidget::close);
    // The mark by which cancel_all tells these dialogs from other top-level windows.
    dialog->setProperty("velmora_dialog", true);
    dialog->show();
}

}  // namespace

// The folders are held by shared pointer because an open dialog's handlers use them too and may
// outlive this object.
QtDialogs::QtDialogs(QObject* parent)
    : QObject(parent),
      folders_(std::make_shared<DialogFolders>(
          path_from_qstring(QStandardPaths::writableLocation(QStandardPaths::PicturesLocation)),
          path_from_qstring(QStandardPaths::writableLocation(QStandardPaths::HomeLocation)))) {}
QtDialogs::~QtDialogs() { cancel_all(); }

Paths QtDialogs::ask(const DialogDescription& description) {
    auto answer = std::make_shared<std::promise<Paths>>();
    auto future = answer->get_future();
    if (QThread::currentThread() == thread()) {
        // Never from the GUI thread itself: nothing would run the dialog while we waited.
        return {};
    }
    const bool posted = QMetaObject::invokeMethod(
        this, [this, description, answer] { show_dialog(this, folders_, description, answer); }, Qt::QueuedConnection);
    // Without a posted call nobody would fulfil the promise, and get would wait forever.
    if (!posted) return {};
    return future.get();
}

// Must run on the GUI thread, as it touches widgets. The dialogs have no parent, so they are found
// among the top-level widgets; closing one rejects it, and its waiting caller gets an empty list.
void QtDialogs::cancel_all() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->property("velmora_dialog").toBool()) widget->close();
    }
}

Paths QtDialogs::open_files() { return ask(open_files_description()); }

std::optional<std::filesystem::path> QtDialogs::open_folder() {
    auto paths = ask(open_folder_description());
    // Empty when the user cancelled, and also when ask could not show a dialog at all.
    if (paths.empty()) return std::nullopt;
    return paths.front();
}

std::optional<std::filesystem::path> QtDialogs::save_file(const std::filesystem::path& filename) {
    auto paths = ask(save_file_description(filename));
    if (paths.empty()) return std::nullopt;
    return paths.front();
}

}  // namespace velmora::app
