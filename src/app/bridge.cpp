#include "app/bridge.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaObject>
#include <thread>

#include "app/qt_path.h"
#include "platform/path_text.h"
#include "platform/platform.h"

namespace velmora::app {

Bridge::Bridge(engine::AppContext context, commands::Dialogs* dialogs, QObject* parent) : QObject(parent) {
    host_.context = std::move(context);
    host_.dialogs = dialogs;
    // A thread of its own for each background command: they mostly wait (for the user, or for
    // their jobs' own workers), and a thread that cannot start says so at once (std::system_error,
    // which dispatch answers as the call's reply), where Qt's thread pool would drop the task silently.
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
    // Reports come from the jobs' threads; like the replies they are delivered on this object's
    // thread, so a batch's file events reach the page before its reply.
    host_.events = [this](std::string json_text) {
        QMetaObject::invokeMethod(
            this, [this, text = QString::fromStdString(json_text)] { emit progressed(text); }, Qt::QueuedConnection);
    };
}

namespace {

// The output path of an upscale_image call (its request as an object or in array form).
QString requested_output(const QString& args_json) {
    const QJsonValue request = QJsonDocument::fromJson(args_json.toUtf8()).object().value(QStringLiteral("request"));
    const QJsonValue path =
        request.isArray() ? request.toArray().at(1) : request.toObject().value(QStringLiteral("output_path"));
    return path.toString();
}

}  // namespace

void Bridge::remember_temp_output(const QString& name, const QString& args_json) {
    if (name != QStringLiteral("upscale_image")) return;
    const QString output = requested_output(args_json);
    const std::string file_name = platform::path_to_utf8(path_from_qstring(output).filename());
    if (commands::is_temp_output_name(file_name) && !temp_outputs_.contains(output)) temp_outputs_ << output;
}

bool Bridge::finish(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    commands::cancel_all_jobs(host_);
    bool idle = commands::wait_until_idle(host_, timeout);
    // The last replies and the dialog tasks (their dialogs are closed by now).
    while (running_.load() > 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    idle = running_.load() == 0 && idle;
    // The page's single-run results live in the home folder; the command removes only those.
    for (const QString& path : std::as_const(temp_outputs_)) {
        const QByteArray args =
            QJsonDocument(QJsonObject{{QStringLiteral("path"), path}}).toJson(QJsonDocument::Compact);
        commands::dispatch(host_, "remove_temp_output", std::string_view(args.constData(), args.size()),
                           [](Result<std::string>) {});
    }
    temp_outputs_.clear();
    return idle;
}

void Bridge::call(int id, const QString& name, const QString& args_json) {
    const QByteArray name_text = name.toUtf8();
    const QByteArray args_text = args_json.toUtf8();
    remember_temp_output(name, args_json);
    emit called(id, name, args_json);
    // Replies of background commands come from the command's own thread; they are delivered on this
    // object's thread. The program never destroys the bridge while a task runs.
    commands::dispatch(host_, std::string_view(name_text.constData(), name_text.size()),
                       std::string_view(args_text.constData(), args_text.size()),
                       [this, id](Result<std::string> result) {
                           const bool ok = result.has_value();
                           QString payload = QString::fromStdString(ok ? *result : result.error());
                           QMetaObject::invokeMethod(
                               this, [this, id, ok, payload] { emit replied(id, ok, payload); }, Qt::QueuedConnection);
                       });
}

QString Bridge::homeDir() const {
    const auto home = platform::home_dir();
    return home ? qstring_from_path(*home) : QString();
}

QString Bridge::join(const QString& dir, const QString& name) const {
    return qstring_from_path(path_from_qstring(dir) / path_from_qstring(name));
}

}  // namespace velmora::app
