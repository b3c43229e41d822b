#pragma once
// The web-channel object "core" behind the page's `window.velmora` (ui/bridge.js): every page
// call goes to the same command dispatch the terminal front end uses, and each reply returns to
// its own call id.
#include <QObject>
#include <QString>
#include <QStringList>
#include <atomic>

#include "commands/dispatch.h"

namespace velmora::app {

class Bridge : public QObject {
    Q_OBJECT
public:
    Bridge(upscale::AppContext context, commands::Dialogs* dialogs, QObject* parent = nullptr);

    // Background commands still running; the program does not wait for them when it ends.
    bool busy();

    Q_INVOKABLE void call(int id, const QString& name, const QString& args_json);
    Q_INVOKABLE QString homeDir() const;
    Q_INVOKABLE QString join(const QString& dir, const QString& name) const;

signals:
    void replied(int id, bool ok, const QString& payload);
    void filesDropped(const QStringList& paths);
    void dragHovered();
    void dragCancelled();

private:
    std::atomic<int> running_{0};  // background commands
    commands::Host host_;
};

}  // namespace velmora::app
