#pragma once
// The web-channel object "core" behind the page's `window.velmora` (ui/bridge.js): every page
// call goes to the same command dispatch the terminal front end uses, and each reply returns to
// its own call id. Reports of running jobs go out as the signal progressed(json).
#include <QObject>
#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <vector>

#include "commands/dispatch.h"

namespace velmora::app {

class Bridge : public QObject {
    Q_OBJECT
public:
    Bridge(engine::AppContext context, commands::Dialogs* dialogs, QObject* parent = nullptr);

    // For the program's end: tells every running job to stop and waits, at most `timeout`, until
    // no background task runs. Then removes the page's temporary results named by its single
    // runs. True when nothing runs any more.
    bool finish(std::chrono::milliseconds timeout);

    Q_INVOKABLE void call(int id, const QString& name, const QString& args_json);
    Q_INVOKABLE QString homeDir() const;
    Q_INVOKABLE QString join(const QString& dir, const QString& name) const;

signals:
    // Every page call as it comes in, before it runs; its reply follows as replied(id, ...).
    void called(int id, const QString& name, const QString& args_json);
    void replied(int id, bool ok, const QString& payload);
    void filesDropped(const QStringList& paths);
    void dragHovered();
    void dragCancelled();
    // One job report (progress or a batch file finished) as JSON text, in order with the replies.
    void progressed(const QString& json);

private:
    std::atomic<int> running_{0};  // background commands
    commands::Host host_;
    std::vector<std::filesystem::path> temp_outputs_;  // named by the page's upscale_image calls
};

}  // namespace velmora::app
