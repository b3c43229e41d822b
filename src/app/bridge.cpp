#include "app/bridge.h"

#include <QMetaObject>
#include <thread>

#include "platform/platform.h"
#include "upscale/path_text.h"

namespace velmora::app {

Bridge::Bridge(upscale::AppContext context, commands::Dialogs* dialogs, QObject* parent) : QObject(parent) {
    host_.context = std::move(context);
    host_.dialogs = dialogs;
    // A thread of its own for each background command: they mostly wait (for the user, or for
    // their jobs' own workers), and a thread that cannot start says so at once (std::system_error,
    // which dispatch answers as the call's reply), where a pool would drop the task silently.
    host_.background = [this](std::function<void()> task) {
        running_.fetch_add(1);
        try {
            std::thread([this, task = std::move(task)]() mutable {
                task();
                task = nullptr;  // nothing of the call is left once it no longer counts as running
                running_.fetch_sub(1);
            }).detach();
        } catch (...) {
            running_.fetch_sub(1);
            throw;
        }
    };
}

bool Bridge::busy() { return running_.load() > 0; }

void Bridge::call(int id, const QString& name, const QString& args_json) {
    const QByteArray name_text = name.toUtf8();
    const QByteArray args_text = args_json.toUtf8();
    // Replies of background commands come from a pool thread; they are delivered on this
    // object's thread. The program never destroys the bridge while a task runs.
    commands::dispatch(host_, std::string_view(name_text.constData(), name_text.size()),
                       std::string_view(args_text.constData(), args_text.size()),
                       [this, id](Result<std::string> result) {
                           const bool ok = result.has_value();
                           QString payload = QString::fromStdString(ok ? *result : result.error());
                           QMetaObject::invokeMethod(
                               this, [this, id, ok, payload] { emit replied(id, ok, payload); },
                               Qt::QueuedConnection);
                       });
}

QString Bridge::homeDir() const {
    const auto home = platform::home_dir();
    return home ? QString::fromStdString(upscale::path_to_utf8(*home)) : QString();
}

QString Bridge::join(const QString& dir, const QString& name) const {
    const auto joined = upscale::path_from_utf8(dir.toStdString()) / upscale::path_from_utf8(name.toStdString());
    return QString::fromStdString(upscale::path_to_utf8(joined));
}

}  // namespace velmora::app
