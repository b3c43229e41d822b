#pragma once
// A desktop notification (org.freedesktop.Notifications on Linux desktops, a tray balloon on
// Windows) whose click brings the window to the front.
#include <QObject>
#include <QSet>
#include <QString>

class QSystemTrayIcon;
class QWidget;

namespace velmora::app {

class DesktopNotice : public QObject {
    Q_OBJECT
public:
    explicit DesktopNotice(QWidget* window);
    ~DesktopNotice() override;

    // Nothing happens where the desktop has no notification service.
    void send(const QString& summary, const QString& body);

private slots:
    void on_action(uint id, const QString& action);

private:
    void bring_to_front();

    QWidget* window_;
    QSet<uint> sent_;  // ids of our notifications still shown
    QSystemTrayIcon* tray_ = nullptr;
};

}  // namespace velmora::app
