/*
 * Shows a desktop notification and raises the window when it is clicked: over the session bus
 * where D-Bus is built in, through the system tray on Windows, and not at all elsewhere. On the
 * bus, the service's reply gives the notice an id, which is kept in sent_ so that a later
 * ActionInvoked signal can be matched to it. Both ways end in bring_to_front().
 */
#include "app/desktop_notice.h"

#include <QApplication>
#include <QSystemTrayIcon>
#include <QWidget>

#include "app/app_description.h"
#include "app/qt_path.h"

#if defined(VELMORA_HAS_DBUS) && !defined(_WIN32)
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>
#define VELMORA_NOTICE_DBUS 1
#endif

namespace velmora::app {
namespace {

#ifdef VELMORA_NOTICE_DBUS
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
#endif

}  // namespace

DesktopNotice::DesktopNotice(QWidget* window) : QObject(window), window_(window) {
#ifdef VELMORA_NOTICE_DBUS
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        // The slot is looked up by its text at run time, so its name and argument types must stay
        // in step with on_action.
        bus.connect(kService, kPath, kService, QStringLiteral("ActionInvoked"), this,
                    SLOT(on_action(uint, QString)));
    }
#endif
}

DesktopNotice::~DesktopNotice() = default;

void DesktopNotice::send(const QString& summary, const QString& body) {
#ifdef VELMORA_NOTICE_DBUS
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("Notify"));
    // The "default" action is the click on the notice itself.
    const QStringList actions{QStringLiteral("default"), QStringLiteral("Anzeigen")};
    const QVariantMap hints{{QStringLiteral("desktop-entry"), qstring_from_utf8(app_id)},
                            {QStringLiteral("category"), QStringLiteral("transfer.complete")}};
    // Id 0 asks for a new notice instead of replacing one, and -1 leaves the display time to the
    // service.
    call << qstring_from_utf8(product_name) << uint{0} << qstring_from_utf8(app_id) << summary << body << actions
         << hints << int{-1};
    // Asynchronous, so a slow service does not hold up the interface; the id arrives later, in the
    // watcher.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* done) {
        const QDBusPendingReply<uint> reply = *done;
        if (reply.isValid()) sent_.insert(reply.value());
        done->deleteLater();
    });
#elif defined(_WIN32)
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
    if (!tray_) {
        tray_ = new QSystemTrayIcon(QApplication::windowIcon(), this);
        connect(tray_, &QSystemTrayIcon::messageClicked, this, &DesktopNotice::bring_to_front);
    }
    tray_->show();
    tray_->showMessage(summary, body, QSystemTrayIcon::Information);
#else
    (void)summary;
    (void)body;
#endif
}

void DesktopNotice::on_action(uint id, const QString& action) {
    // The signal can also report clicks on other programs' notices, whose ids were not recorded
    // here.
    if (!sent_.contains(id)) return;
    sent_.remove(id);
    if (action == QStringLiteral("default")) bring_to_front();
}

void DesktopNotice::bring_to_front() {
    // Only a minimized window is restored, since showNormal() would also undo a maximized one.
    if (window_->isMinimized()) window_->showNormal();
    window_->show();
    window_->raise();
    window_->activateWindow();
}

}  // namespace velmora::app
