#include "app/bridge.h"

#include <QMetaObject>
#include <algorithm>
#include <filesystem>
#include <thread>

#include "app/qt_path.h"
#include "platform/platform.h"
#include "wire/json_value.h"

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
            this, [this, text = qstring_from_utf8(json_text)] { emit progressed(text); }, Qt::QueuedConnection);
    };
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
    for (const std::filesystem::path& path : temp_outputs_) {
        wire::json::Value args = wire::json::Value::object();
        args.add("path", platform::path_to_utf8(path));
        commands::dispatch(host_, "remove_temp_output", wire::json::write(args), [](Result<std::string>) {});
    }
    temp_outputs_.clear();
    return idle;
}

void Bridge::call(int id, const QString& name, const QString& args_json) {
    const std::string name_text = utf8_from_qstring(name);
    const std::string args_text = utf8_from_qstring(args_json);
    if (auto output = commands::requested_temp_output(name_text, args_text)) {
        if (std::find(temp_outputs_.begin(), temp_outputs_.end(), *output) == temp_outputs_.end())
            temp_outputs_.push_back(std::move(*output));
    }
    emit called(id, name, args_json);
    // Replies of background commands come from the command's own thread; they are delivered on this
    // object's thread. The program never destroys the bridge while a task runs.
    commands::dispatch(host_, name_text, args_text, [this, id](Result<std::string> result) {
        const bool ok = result.has_value();
        QString payload = qstring_from_utf8(ok ? *result : result.error());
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
